// JPEG 2000 (ITU-T T.800 | ISO/IEC 15444-1) decoding: raw codestreams and
// JP2 files (signature, header with image header, colour (colr),
// palette, component mapping and channel definition boxes, and the
// contiguous codestream box). Core coding system codestreams only; no encoder.
//
// DecodeCodestream and DecodeJP2 give the decoded component planes as an
// Image, and DecodeRows the same samples row by row without making planes
// (the DICOM decoder takes those); Decode and DecodeConfig are the
// registry's entries of "jp2" and "j2k", and ToImage turns an Image into a
// platform image (8- or 16-bit grey, 8- or 16-bit straight RGBA).
//
// Sizes a file controls are capped: at most format::MaxInputBytes of input,
// format::CheckSize on the image area, 4 × format::MaxPixels samples over
// all planes, 65535 tiles, 4,194,304 precincts per resolution and code-blocks
// per tile, and every buffer sized from the data goes through a
// format::Budget. Errors begin "jpeg2000: ".
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "pkg/base/error.hpp"
#include "pkg/base/result.hpp"
#include "rasterkit/image/image.hpp"
#include "rasterkit/jpeg2000/memory.hpp"
#include "rasterkit/platform/services.hpp"

namespace rasterkit::format {
class Budget;
}

namespace rasterkit::jpeg2000 {

enum ColourSpace { SpaceUnspecified = 0, SpaceSRGB = 1, SpaceGreyscale = 2, SpaceSYCC = 3, SpaceICC = 4 };

struct Colour {
  ColourSpace Space = SpaceUnspecified;
  int Alpha = -1;  // index of the opacity plane in Components, −1 for none
  bool Premultiplied = false;
};

// One decoded plane: Width × Height samples, row-major. Unsigned planes hold
// 0 … 2^Precision − 1, signed ones −2^(Precision−1) … 2^(Precision−1) − 1.
// Planes may be shared between Images (a palette mapping passes a plane
// through unchanged); a plane is a std::vector of int32_t whose large
// buffers are mapped with huge pages (memory.hpp).
//
// Inside the package a plane of few distinct rows and columns (a flat
// picture) is left unmade: while Data is null its samples are those of
// Classes, or, without that, every sample reads Fill, so a flat picture
// costs no plane memory. DecodeCodestream and DecodeJP2 always give Data;
// ToImage reads any of the three.
struct PlaneClasses {
  std::vector<int32_t> Rows, Columns;  // each row's and column's class
  int64_t Stride = 0;                  // column classes
  std::vector<int32_t> Values;         // sample (x, y) at Rows[y] × Stride + Columns[x]
};

struct Component {
  int64_t Width = 0, Height = 0;
  int DX = 1, DY = 1;
  int Precision = 0;
  bool Signed = false;
  std::shared_ptr<Plane> Data;
  int32_t Fill = 0;
  std::shared_ptr<const PlaneClasses> Classes;
};

struct Image {
  int64_t Width = 0, Height = 0;  // the image area on the reference grid
  std::vector<Component> Components;
  ::rasterkit::jpeg2000::Colour Colour;
  // The image area's origin on the reference grid (XOsiz, YOsiz).
  int64_t X0 = 0, Y0 = 0;
};

// The registry's decoders: a JP2 file (by its signature box) or a raw
// codestream, with a context that is never cancelled. When the pixels of
// each tile read samples of that tile alone (always without sub-sampled
// components, and with one tile), Decode makes no plane: each tile is
// written straight into the image's pixels, a large one by strips of rows,
// sub-sampled components repeated and palettes looked up row by row.
base::Result<std::shared_ptr<image::Image>> Decode(std::span<const uint8_t> data);
// From SIZ alone (a JP2 file's header is read and checked first): grey for
// one component, straight RGBA for more, 16-bit when component 0 has more
// than 8 bits.
base::Result<image::Config> DecodeConfig(std::span<const uint8_t> data);

// The context is asked before each tile and before each code-block; its
// error is returned unchanged.
base::Result<Image> DecodeCodestream(const platform::Context& ctx, std::span<const uint8_t> data);
base::Result<Image> DecodeJP2(const platform::Context& ctx, std::span<const uint8_t> data);

// Where DecodeRows hands a decode's samples, row by row, for callers that
// need no planes (the DICOM decoder's cells).
class SampleRows {
 public:
  virtual ~SampleRows() = default;
  // Before any sample: the Image that DecodeCodestream (DecodeJP2) would
  // return, without planes. An error ends the decode with it.
  virtual base::Error Begin(const Image& layout) = 0;
  // Samples [x, x + w) of row y of the image, rows[i] of Components[i], as
  // ToImage reads them at those pixels (a sub-sampled component's samples
  // repeated). Called from the decode's workers, for rows no other call
  // writes at the same time; every row of the image is handed over once,
  // by Put or Copy.
  virtual void Put(int64_t y, int64_t x, int64_t w, const int32_t* const* rows) const = 0;
  // Samples [x, x + w) of row to are those of row from.
  virtual void Copy(int64_t from, int64_t to, int64_t x, int64_t w) const = 0;
};

// DecodeJP2 when jp2, else DecodeCodestream, with the same errors, handing
// the samples to out: straight from each tile (a large one by strips of
// rows) when the pixels of each tile read that tile's samples alone, so
// no plane is made; otherwise from the planes, row by row.
base::Error DecodeRows(const platform::Context& ctx, std::span<const uint8_t> data, bool jp2, SampleRows& out);

// The platform image of a decoded Image: each pixel repeats the nearest
// component sample to its upper left, scaled to 16 bits; sYCC becomes RGB.
// Fails only when the pixels cannot be held.
base::Result<std::shared_ptr<image::Image>> ToImage(const Image& img);

// Enters "jp2" and "j2k" in the format registry (called by rasterkit::RegisterAll).
void Register();

}  // namespace rasterkit::jpeg2000

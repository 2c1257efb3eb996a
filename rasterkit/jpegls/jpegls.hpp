// The JPEG-LS decoder (ITU-T T.87, baseline): lossless and near-lossless
// coding, 2 to 16 bits a sample, 1 to 255 components with sampling factors,
// the three interleave modes, run mode, restart intervals, preset coding
// parameters, oversize dimensions and point transforms. Mapping tables
// (palettes) are refused. There is no encoder.
//
// The format has no magic: the generic decoder never picks it; the registry
// finds it as "jpeg-ls" by name and the ".jls" extension. The DICOM decoder
// calls DecodeImage on each compressed frame. Errors carry "jpegls: ".
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "pkg/base/result.hpp"
#include "rasterkit/image/bands.hpp"
#include "rasterkit/image/image.hpp"

namespace rasterkit::jpegls {

struct Component {
  int ID = 0;             // identifier in the frame header
  int Width = 0;          // ceil(image width × H / Hmax)
  int Height = 0;         // ceil(image height × V / Vmax)
  int H = 1, V = 1;       // sampling factors, 1 to 4
  // Width × Height samples, row by row: each reconstructed sample shifted
  // left by its scan's point transform. A component no scan names stays 0.
  std::vector<uint16_t> Data;
};

struct Image {
  int Width = 0, Height = 0;
  int Precision = 0;  // bits a sample, 2 to 16
  std::vector<Component> Components;  // in frame-header order

  // The platform image: 16-bit RGBA of components 0, 1 and 2 for three or
  // more components (no colour transform), else grey of component 0 (8-bit
  // for up to 8 bits a sample, 16-bit above); sub-sampled components are
  // repeated.
  base::Result<std::shared_ptr<image::Image>> ToImage() const;
};

// Decodes a whole JPEG-LS stream held in memory.
base::Result<Image> DecodeImage(std::span<const uint8_t> data);

// The registry's entries: Decode reads at most the first 1 GiB,
// DecodeConfig the first 1 MiB.
base::Result<std::shared_ptr<image::Image>> Decode(std::span<const uint8_t> data);
base::Result<image::Config> DecodeConfig(std::span<const uint8_t> data);

// Decode's picture handed to sink: a band of rows at a time as the scan
// decodes them when one scan codes every component at full size (the
// common photo: ILV 1 or 2, or grey), so the planes are never held; any
// other stream decoded whole and sent as one band. The same kind and pixels
// as Decode, and its errors (a failure after the first band leaves what the
// sink was given).
base::Error DecodeBands(std::span<const uint8_t> data, image::BandSink& sink);

// Adds the "jpeg-ls" format to the registry (with DecodeBands).
void Register();

}  // namespace rasterkit::jpegls

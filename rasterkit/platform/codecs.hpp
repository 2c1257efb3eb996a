// The platform's PNG, GIF and JPEG codecs (libpng, giflib, libjpeg-turbo)
// behind the decode and encode signatures of the format registry.
//
// libpng and libjpeg report failures by longjmp out of their calls; each
// wrapper keeps the setjmp and every library call that may jump inside small
// functions that hold no C++ objects, so nothing with a destructor is ever
// skipped. Every decoder applies format::CheckSize to the header's size and
// allocates pixels through a format::Budget; no entry point throws. Errors
// carry the codec's prefix ("png: ", "gif: ", "jpeg: "); data that end early
// wrap base::ErrUnexpectedEOF.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "pkg/base/error.hpp"
#include "pkg/base/result.hpp"
#include "rasterkit/image/image.hpp"
#include "rasterkit/image/ycbcr.hpp"

namespace rasterkit::platform {

namespace png {
// The image in the file's own kind: Gray, Gray16, Paletted (any bit depth,
// tRNS as palette alpha), RGBA for opaque 8-bit colour, NRGBA for 8-bit colour
// or grey with alpha (or tRNS), RGBA64 / NRGBA64 likewise for 16 bits.
// Interlaced files are read whole.
base::Result<std::shared_ptr<image::Image>> Decode(std::span<const uint8_t> data);
base::Result<image::Config> DecodeConfig(std::span<const uint8_t> data);
// Writes every kind at its own depth: Gray 8, Gray16 16, Paletted as a
// palette (with tRNS when an entry is not opaque), 8- and 16-bit colour as
// RGB when the image is opaque, else as straight RGBA. Premultiplied colours
// with partial alpha are written at 16 bits, where the straight form of every
// 8-bit premultiplied value reads back exactly. CMYK becomes 16-bit RGB (its
// colours are not multiples of 257), YCbCr 8-bit RGB.
base::Error Encode(std::vector<uint8_t>& out, const image::Image& img);
}  // namespace png

namespace gif {
// The first frame, as a Paletted image over the frame's rectangle (its
// local colour table, else the global one; the transparent index, if any,
// becomes a fully transparent entry). The configuration is the logical
// screen's size with the global colour table.
base::Result<std::shared_ptr<image::Image>> Decode(std::span<const uint8_t> data);
base::Result<image::Config> DecodeConfig(std::span<const uint8_t> data);
// A Paletted image of at most 256 colours is written with its palette (a
// fully transparent entry becomes the transparent index); any other image is
// reduced to 256 colours by giflib's median-cut quantiser.
base::Error Encode(std::vector<uint8_t>& out, const image::Image& img);
}  // namespace gif

namespace jpeg {
// True when the first frame header (SOFn) found is SOF0, SOF1 or SOF2 with
// 8-bit samples: the streams this decoder reads.
bool Readable(std::span<const uint8_t> data);
// Grey as Gray; YCbCr as YCbCr planes at the file's chroma ratio (4:4:4,
// 4:2:2, 4:2:0, 4:4:0, 4:1:1, 4:1:0; another layout is converted to RGBA);
// RGB as RGBA; Adobe CMYK and YCCK as CMYK with the stored inversion undone.
base::Result<std::shared_ptr<image::Image>> Decode(std::span<const uint8_t> data);
base::Result<image::Config> DecodeConfig(std::span<const uint8_t> data);

// A frame that Decode returns as YCbCr planes, decoded a row group at a
// time into rings of rows, for a caller that uses the rows as they come
// instead of holding the planes (the "jpeg" entry's smoothed bands).
struct RawRows {
  image::SubsampleRatio Ratio = image::SubsampleRatio::R444;
  int Width = 0, Height = 0;      // the picture
  const uint8_t* Plane[3] = {};  // Y, Cb, Cr: row r at Plane + (r mod RingRows) × Stride
  size_t Stride[3] = {};
  int RingRows[3] = {};   // three row groups of each plane
  int GroupRows[3] = {};  // plane rows a group brings
};
// accept is asked once, after the header, before any pixel memory; rows is
// called after each row group with the picture rows decoded so far (the
// last call with Height): the rings then hold the plane rows of the last
// three groups. False when the frame is not decoded as YCbCr planes or
// accept declined; Decode's errors, or rows' error unchanged.
base::Result<bool> DecodeRaw(std::span<const uint8_t> data, const std::function<bool(const RawRows&)>& accept,
                             const std::function<base::Error(const RawRows&, int through)>& rows);
inline constexpr int DefaultQuality = 90;
// Gray images as greyscale, every other kind as YCbCr 4:2:0 from its colour
// over black.
base::Error Encode(std::vector<uint8_t>& out, const image::Image& img, int quality = DefaultQuality);
}  // namespace jpeg

}  // namespace rasterkit::platform

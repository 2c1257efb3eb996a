// ZSoft PCX: 1-bit images of one to four planes and 2- and 4-bit images of
// one plane (header palette, or the default 16 colours when it is blank),
// 8-bit images with a 256-colour palette after the rows, and 24- and 32-bit
// images stored as three or four 8-bit planes. Run-length or raw rows; a run
// may cross from one scan line into the next. Numbers are little-endian.
//
// Decode reads at most format::MaxInputBytes of the data, applies
// format::CheckSize to the header and allocates through a format::Budget.
// Errors begin "pcx: "; data that end early wrap base::ErrUnexpectedEOF.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "pkg/base/error.hpp"
#include "pkg/base/result.hpp"
#include "rasterkit/image/image.hpp"

namespace rasterkit::pcx {

// Paletted for 1- to 8-bit files, RGBA for 24-bit, NRGBA for 32-bit.
base::Result<std::shared_ptr<image::Image>> Decode(std::span<const uint8_t> data);
// From the 128-byte header alone: Paletted (with the header palette) for 1-
// to 4-bit files, RGBA for 8- and 24-bit ones (the 8-bit palette lies at the
// end of the file), NRGBA for 32-bit.
base::Result<image::Config> DecodeConfig(std::span<const uint8_t> data);
// Gray images as 8-bit with a grey palette, Paletted as 8-bit with their
// palette (at most 256 colours), others as three planes (four with alpha
// unless the image is opaque). At most 32768 pixels a side.
base::Error Encode(std::vector<uint8_t>& out, const image::Image& img);

// Enters "pcx" in the format registry (called by rasterkit::RegisterAll).
void Register();

}  // namespace rasterkit::pcx

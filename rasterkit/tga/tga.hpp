// The TGA codec: colour-mapped, true-colour and grey images, raw or
// run-length encoded, in any of the four pixel orders, with the alpha rules
// of the TGA 2.0 extension area's attributes type. The encoder writes
// run-length encoded images with a TGA 2.0 footer.
//
// The format has no magic: the generic decoder never picks it; the registry
// finds it by name and extension. Errors carry the "tga: " prefix.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "pkg/base/error.hpp"
#include "pkg/base/result.hpp"
#include "rasterkit/image/image.hpp"

namespace rasterkit::tga {

// Decodes a whole file (at most format::MaxInputBytes bytes): a Paletted
// image for 8-bit colour maps of at most 256 entries from index 0, Gray for
// 8-bit grey, NRGBA for everything else.
base::Result<std::shared_ptr<image::Image>> Decode(std::span<const uint8_t> data);
// The size from the 18-byte header; the model is always NRGBA.
base::Result<image::Config> DecodeConfig(std::span<const uint8_t> data);
// Appends a run-length encoded TGA file to out: grey as type 11, paletted as
// type 9 with a 24-bit map, opaque colour as 24-bit and other colour as
// 32-bit type 10.
base::Error Encode(std::vector<uint8_t>& out, const image::Image& img);

// Adds the "tga" format to the registry.
void Register();

// The extension area's attributes type, or -1 when the file has no TGA 2.0
// footer and extension area.
int attributesType(std::span<const uint8_t> file);

}  // namespace rasterkit::tga

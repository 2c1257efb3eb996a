// The BMP codec: Windows bitmaps (40-byte header, its bit-field variants,
// V4 and V5), OS/2 1.x and 2.x bitmaps (bitmap arrays, of which the first
// bitmap is read; 1-D modified Huffman and RLE24), RLE8 and RLE4, 64-bit
// fixed-point pixels, and bitmaps that wrap a whole JPEG or PNG file.
//
// Every decoder applies format::CheckSize before it allocates pixels and
// allocates through a format::Budget; errors carry the "bmp: " prefix.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "pkg/base/error.hpp"
#include "pkg/base/result.hpp"
#include "rasterkit/image/image.hpp"

namespace rasterkit::bmp {

// The bytes DecodeConfig looks at: a bitmap-array header, a file header, a
// 124-byte information header, 16 bytes of bit fields and 256 palette entries.
inline constexpr size_t ConfigBytes = 14 + 14 + 124 + 16 + 256 * 4;

// Decodes a whole file (at most format::MaxInputBytes bytes). Uncompressed
// files of 1 to 8 bits, and RLE8/RLE4 files that set every pixel, give a
// Paletted image; 24-bit and 16/32-bit files without alpha give RGBA; alpha
// masks, 64-bit pixels and RLE files with gaps give NRGBA; embedded JPEG and
// PNG files give whatever the platform decoder returns.
base::Result<std::shared_ptr<image::Image>> Decode(std::span<const uint8_t> data);
// The colour model and size from the headers (reads ConfigBytes at most).
base::Result<image::Config> DecodeConfig(std::span<const uint8_t> data);
// Appends a BMP file to out: grey and paletted images as 8 bits with a
// palette, opaque images as 24 bits, others as 32 bits with a V5 header.
base::Error Encode(std::vector<uint8_t>& out, const image::Image& img);

// Adds the "bmp" format to the registry and the "BA" magic to the generic
// decoder.
void Register();

}  // namespace rasterkit::bmp

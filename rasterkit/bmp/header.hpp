// The parsed headers of one BMP file, shared by the decoder and its
// run-length and Huffman parts.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>

#include "pkg/base/result.hpp"
#include "rasterkit/format/format.hpp"
#include "rasterkit/image/image.hpp"

namespace rasterkit::bmp {

struct header {
  int width = 0;
  int height = 0;
  bool topDown = false;
  int bpp = 0;
  uint32_t compression = 0;
  bool os2 = false;
  std::array<uint32_t, 4> masks{};  // red, green, blue, alpha
  image::color::Palette palette;     // 2^bpp opaque colours for bpp <= 8
  uint32_t pixels = 0;               // offset of the pixel data in the file
  uint32_t pixelSize = 0;            // the information header's image size

  base::Error check() const;
  image::Config config() const;
  // RLE8, RLE4 and OS/2 RLE24: never fails on the data; an image that does
  // not cover every pixel keeps its gaps transparent.
  base::Result<std::shared_ptr<image::Image>> decodeRLE(std::span<const uint8_t> data, format::Budget& b) const;
  // OS/2 1-D modified Huffman, 1 bit a pixel.
  base::Result<std::shared_ptr<image::Image>> decodeHuffman(std::span<const uint8_t> data, format::Budget& b) const;
};

base::Result<header> parse(std::span<const uint8_t> data);

}  // namespace rasterkit::bmp

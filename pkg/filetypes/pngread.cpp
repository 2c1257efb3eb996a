/*
 * Decodes a PNG held in memory to 8-bit RGBA pixels plus its text entries, and scales an image
 * into a transparent square. The bytes are checked for the PNG signature, then libpng pulls them
 * through a small in-memory reader. libpng reports errors by longjmp, so a broken or oversized
 * image ends in one cleanup branch and comes out as no result. Pixel rows are packed without
 * padding, four bytes a pixel, and the scaler relies on that layout.
 */
#include "pkg/filetypes/pngread.hpp"

#include <png.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>

#include "pkg/filetypes/mimedb.hpp"

namespace filetypes {

namespace {

struct MemReader {
  const std::string* data;
  size_t pos = 0;
};

void readFromMemory(png_structp png, png_bytep out, png_size_t n) {
  auto* r = static_cast<MemReader*>(png_get_io_ptr(png));
  // The callback must fill all n bytes or not return: png_error jumps back to the setjmp in
  // decode.
  if (r->pos + n > r->data->size()) png_error(png, "truncated");
  std::memcpy(out, r->data->data() + r->pos, n);
  r->pos += n;
}

void quietWarning(png_structp, png_const_charp) {}

// Everything that may be destroyed by the longjmp lives outside this
// function, in the caller, so no C++ destructor is skipped.
bool decode(const std::string& bytes, PngFile& out, std::vector<png_bytep>& rows) {
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, quietWarning);
  if (!png) return false;
  png_infop info = png_create_info_struct(png);
  png_infop endInfo = png_create_info_struct(png);
  if (!info || !endInfo) {
    png_destroy_read_struct(&png, info ? &info : nullptr, endInfo ? &endInfo : nullptr);
    return false;
  }
  MemReader reader{&bytes, 0};
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, &endInfo);
    return false;
  }
  png_set_read_fn(png, &reader, readFromMemory);
  // Makes png_read_info fail on a larger side, before pixel memory is sized from the header.
  png_set_user_limits(png, maxImageSide, maxImageSide);
  png_read_info(png, info);
  const png_uint_32 w = png_get_image_width(png, info), h = png_get_image_height(png, info);
  const int colour = png_get_color_type(png, info);
  if (png_get_bit_depth(png, info) == 16) png_set_strip_16(png);
  if (colour == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
  if (colour == PNG_COLOR_TYPE_GRAY && png_get_bit_depth(png, info) < 8) png_set_expand_gray_1_2_4_to_8(png);
  if (png_get_valid(png, info, PNG_INFO_tRNS)) png_set_tRNS_to_alpha(png);
  if (colour == PNG_COLOR_TYPE_GRAY || colour == PNG_COLOR_TYPE_GRAY_ALPHA) png_set_gray_to_rgb(png);
  // Adds opaque alpha only where the steps above left none, so the rows end as RGBA.
  png_set_filler(png, 0xFF, PNG_FILLER_AFTER);
  png_set_interlace_handling(png);
  png_read_update_info(png, info);
  // The row pointers below assume w * 4 bytes a row; a longer row would overrun Pix.
  if (png_get_rowbytes(png, info) != static_cast<size_t>(w) * 4) png_error(png, "unexpected row size");
  out.image.Width = static_cast<int>(w);
  out.image.Height = static_cast<int>(h);
  out.image.Pix.resize(static_cast<size_t>(w) * h * 4);
  rows.resize(h);
  for (png_uint_32 y = 0; y < h; ++y) rows[y] = out.image.Pix.data() + static_cast<size_t>(y) * w * 4;
  png_read_image(png, rows.data());
  // Reads the chunks after the pixels, so text stored there lands in endInfo; on a repeated key
  // the later value wins.
  png_read_end(png, endInfo);
  for (png_infop i : {info, endInfo}) {
    png_textp text = nullptr;
    int n = 0;
    png_get_text(png, i, &text, &n);
    for (int k = 0; k < n; ++k) {
      if (text[k].key && text[k].text) out.text.insert_or_assign(text[k].key, std::string(text[k].text));
    }
  }
  png_destroy_read_struct(&png, &info, &endInfo);
  return true;
}

}  // namespace

std::optional<PngFile> readPNG(const std::string& path) {
  auto bytes = readSmallFile(path, maxImageFile);
  if (!bytes) return std::nullopt;
  return decodePNG(*bytes);
}

std::optional<PngFile> decodePNG(const std::string& bytes) {
  if (bytes.size() < 8 || png_sig_cmp(reinterpret_cast<png_const_bytep>(bytes.data()), 0, 8) != 0) return std::nullopt;
  PngFile out;
  std::vector<png_bytep> rows;
  if (!decode(bytes, out, rows) || out.image.Width <= 0 || out.image.Height <= 0) return std::nullopt;
  return out;
}

Image fitSquare(const Image& src, int size) {
  Image dst;
  if (size <= 0 || src.Width <= 0 || src.Height <= 0) return dst;
  dst.Width = dst.Height = size;
  dst.Pix.assign(static_cast<size_t>(size) * size * 4, 0);
  // The smaller ratio keeps the whole image inside: 200x100 into 64 gives scale 0.32, so 64x32
  // placed at ox 0, oy 16.
  const double scale = std::min(static_cast<double>(size) / src.Width, static_cast<double>(size) / src.Height);
  const int w = std::max(1, static_cast<int>(std::lround(src.Width * scale)));
  const int h = std::max(1, static_cast<int>(std::lround(src.Height * scale)));
  const int ox = (size - w) / 2, oy = (size - h) / 2;
  for (int y = 0; y < h; ++y) {
    int sy0 = static_cast<int>(static_cast<int64_t>(y) * src.Height / h);
    // A target row averages source rows from sy0 up to, not including, sy1: 100 rows into 32 give
    // 0-2, then 3-5. When enlarging, the max keeps one row, so n is never 0.
    int sy1 = std::max(sy0 + 1, static_cast<int>(static_cast<int64_t>(y + 1) * src.Height / h));
    for (int x = 0; x < w; ++x) {
      int sx0 = static_cast<int>(static_cast<int64_t>(x) * src.Width / w);
      int sx1 = std::max(sx0 + 1, static_cast<int>(static_cast<int64_t>(x + 1) * src.Width / w));
      uint64_t r = 0, g = 0, b = 0, a = 0, n = 0;
      for (int sy = sy0; sy < sy1; ++sy) {
        const uint8_t* p = src.Pix.data() + (static_cast<size_t>(sy) * src.Width + sx0) * 4;
        for (int sx = sx0; sx < sx1; ++sx, p += 4) {
          // Colour is weighted by alpha so clear pixels do not tint the edges: opaque red beside a
          // clear pixel stays 255 red, with alpha 255 / 2 = 127.
          r += uint64_t(p[0]) * p[3];
          g += uint64_t(p[1]) * p[3];
          b += uint64_t(p[2]) * p[3];
          a += p[3];
          ++n;
        }
      }
      uint8_t* d = dst.Pix.data() + (static_cast<size_t>(y + oy) * size + (x + ox)) * 4;
      if (a > 0) {
        d[0] = static_cast<uint8_t>(r / a);
        d[1] = static_cast<uint8_t>(g / a);
        d[2] = static_cast<uint8_t>(b / a);
      }
      d[3] = static_cast<uint8_t>(a / n);
    }
  }
  return dst;
}

}  // namespace filetypes

// Writes an enlarged contact sheet of the Prestel font's 96 shapes as a PNG,
// so the drawn shapes can be checked by eye:
//
//   prestelfont_sheet OUT.png
//
// 16 columns by 6 rows of codes 0x20-0x7F; each glyph is the rounded 12 x 20
// form, drawn at 4x on a dark cell and labelled with its code in the font's
// own figures at 1x. A second band below repeats them as white on blue.
#include <png.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "pkg/terminal/prestelfont.hpp"

namespace {

constexpr int kScale = 4;
constexpr int kLabelH = 24;
constexpr int kPad = 8;
constexpr int kCellW = terminal::kSAAFontWidth * kScale + kPad;
constexpr int kCellH = terminal::kSAAFontHeight * kScale + kLabelH + kPad;
constexpr int kCols = 16, kRowsPerBand = 6;

struct Image {
  int w, h;
  std::vector<uint8_t> rgb;
  void put(int x, int y, uint32_t c) {
    if (x < 0 || y < 0 || x >= w || y >= h) return;
    uint8_t* p = &rgb[(size_t(y) * w + x) * 3];
    p[0] = uint8_t(c >> 16), p[1] = uint8_t(c >> 8), p[2] = uint8_t(c);
  }
  void fill(int x0, int y0, int ww, int hh, uint32_t c) {
    for (int y = y0; y < y0 + hh; ++y)
      for (int x = x0; x < x0 + ww; ++x) put(x, y, c);
  }
};

void drawGlyph(Image& img, const terminal::SAAGlyph& g, int x0, int y0, int scale, uint32_t fg) {
  for (int r = 0; r < terminal::kSAAFontHeight; ++r)
    for (int c = 0; c < terminal::kSAAFontWidth; ++c)
      if (g[r] >> (terminal::kSAAFontWidth - 1 - c) & 1) img.fill(x0 + c * scale, y0 + r * scale, scale, scale, fg);
}

bool writePNG(const Image& img, const char* path) {
  FILE* f = std::fopen(path, "wbe");
  if (!f) return false;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    std::fclose(f);
    return false;
  }
  png_init_io(png, f);
  png_set_IHDR(png, info, img.w, img.h, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (int y = 0; y < img.h; ++y) png_write_row(png, const_cast<png_bytep>(&img.rgb[size_t(y) * img.w * 3]));
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return std::fclose(f) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUT.png\n", argv[0]);
    return 2;
  }
  auto shapes = terminal::tryParseSAAShapes(terminal::saaEnglishText());
  if (!shapes) {
    std::fprintf(stderr, "%s\n", shapes.error().Text().c_str());
    return 1;
  }
  Image img{kCols * kCellW + kPad, 2 * kRowsPerBand * kCellH + kPad, {}};
  img.rgb.assign(size_t(img.w) * img.h * 3, 0x40);
  const char* hex = "0123456789ABCDEF";
  for (int band = 0; band < 2; ++band)
    for (int i = 0; i < 96; ++i) {
      const int x = kPad + (i % kCols) * kCellW;
      const int y = kPad + (band * kRowsPerBand + i / kCols) * kCellH;
      const int code = 0x20 + i;
      const uint32_t bg = band == 0 ? 0x000000 : 0x0000FF, fg = band == 0 ? 0xFFFF00 : 0xFFFFFF;
      const char label[2] = {hex[code >> 4], hex[code & 15]};
      for (int k = 0; k < 2; ++k)
        drawGlyph(img, terminal::smoothSAA((*shapes)[label[k] - 0x20]), x + k * terminal::kSAAFontWidth, y, 1,
                  0xC0C0C0);
      img.fill(x, y + kLabelH, terminal::kSAAFontWidth * kScale, terminal::kSAAFontHeight * kScale, bg);
      drawGlyph(img, terminal::smoothSAA((*shapes)[i]), x, y + kLabelH, kScale, fg);
    }
  if (!writePNG(img, argv[1])) {
    std::fprintf(stderr, "%s: can't write the sheet\n", argv[1]);
    return 1;
  }
  return 0;
}

// Writes an enlarged contact sheet of the Prestel font's 96 shapes as a PNG,
// so the drawn shapes can be checked by eye:
//
//   prestelfont_sheet OUT.png
//   prestelfont_sheet OUT.png PAGE.vtx
//
// With a page file, draws the Prestel emulation's cells for that page
// instead (font glyphs, mosaics with their gaps, double height, conceal
// shown as background only), at 2x, so decoding and rendering can be
// checked by eye too.
//
// 16 columns by 6 rows of codes 0x20-0x7F; each glyph is the rounded 12 x 20
// form, drawn at 4x on a dark cell and labelled with its code in the font's
// own figures at 1x. A second band below repeats them as white on blue.
#include <png.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "pkg/terminal/videotex/prestel.hpp"
#include "pkg/terminal/videotex/prestelfont.hpp"
#include "pkg/terminal/videotex/videotex.hpp"

namespace {

constexpr int kScale = 4;
constexpr int kLabelH = 24;
constexpr int kPad = 8;
constexpr int kCellW = terminal::videotex::kSAAFontWidth * kScale + kPad;
constexpr int kCellH = terminal::videotex::kSAAFontHeight * kScale + kLabelH + kPad;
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

void drawGlyph(Image& img, const terminal::videotex::SAAGlyph& g, int x0, int y0, int scale, uint32_t fg) {
  for (int r = 0; r < terminal::videotex::kSAAFontHeight; ++r)
    for (int c = 0; c < terminal::videotex::kSAAFontWidth; ++c)
      if (g[r] >> (terminal::videotex::kSAAFontWidth - 1 - c) & 1) img.fill(x0 + c * scale, y0 + r * scale, scale, scale, fg);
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

uint32_t rgb(terminal::NRGBA c) { return uint32_t(c.R) << 16 | uint32_t(c.G) << 8 | c.B; }

// Draws one page cell at (x0, y0), cw x ch pixels.
void drawCell(Image& img, const terminal::Cell& c, int x0, int y0, int cw, int ch,
              const std::map<std::string, std::pair<int, bool>>& mosaics) {
  img.fill(x0, y0, cw, ch, rgb(c.Bg));
  if (c.Conceal) return;
  const uint32_t fg = rgb(c.Fg);
  if (auto m = mosaics.find(c.Text); m != mosaics.end()) {
    const auto [p, separated] = m->second;
    for (int part = 0; part < 6; ++part) {
      if (!(p >> part & 1)) continue;
      const int px = (part % 2) * cw / 2, py = (part / 2) * ch / 3;
      int w = cw / 2, h = (part / 2 + 1) * ch / 3 - py;
      if (separated) w -= std::max(1, cw / 8), h -= std::max(1, ch / 10);
      // Double height: the upper half shows the top of the shape stretched.
      img.fill(x0 + px, y0 + py, w, h, fg);
    }
    return;
  }
  auto rows = terminal::videotex::prestelFont()->Glyph(c.Text);
  if (!rows) return;
  const int sx = cw / terminal::videotex::kSAAFontWidth, sy = ch / terminal::videotex::kSAAFontHeight;
  for (int r = 0; r < terminal::videotex::kSAAFontHeight; ++r) {
    int src = r;
    if (c.Double == 1) src = r / 2;
    if (c.Double == 2) src = terminal::videotex::kSAAFontHeight / 2 + r / 2;
    for (int k = 0; k < terminal::videotex::kSAAFontWidth; ++k)
      if ((*rows)[src] >> (terminal::videotex::kSAAFontWidth - 1 - k) & 1) img.fill(x0 + k * sx, y0 + r * sy, sx, sy, fg);
  }
}

int drawPage(const char* out, const char* pagePath) {
  std::ifstream in(pagePath, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "%s: can't read the page\n", pagePath);
    return 1;
  }
  const std::string bytes((std::istreambuf_iterator<char>(in)), {});
  terminal::videotex::Prestel p(terminal::videotex::PrestelOptions{});
  (void)p.Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
  std::map<std::string, std::pair<int, bool>> mosaics;
  for (int sep = 0; sep < 2; ++sep)
    for (int pat = 1; pat < 64; ++pat) mosaics[std::string(terminal::videotex::MosaicText(uint8_t(pat), sep))] = {pat, sep != 0};
  constexpr int cw = terminal::videotex::kSAAFontWidth * 2, ch = terminal::videotex::kSAAFontHeight * 2;
  Image img{terminal::videotex::Prestel::kCols * cw, terminal::videotex::Prestel::kRows * ch, {}};
  img.rgb.assign(size_t(img.w) * img.h * 3, 0);
  for (int y = 0; y < terminal::videotex::Prestel::kRows; ++y)
    for (int x = 0; x < terminal::videotex::Prestel::kCols; ++x) drawCell(img, p.Cell(x, y), x * cw, y * ch, cw, ch, mosaics);
  if (!writePNG(img, out)) {
    std::fprintf(stderr, "%s: can't write the page\n", out);
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 && argc != 3) {
    std::fprintf(stderr, "usage: %s OUT.png [PAGE.vtx]\n", argv[0]);
    return 2;
  }
  if (argc == 3) return drawPage(argv[1], argv[2]);
  auto shapes = terminal::videotex::tryParseSAAShapes(terminal::videotex::saaEnglishText());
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
        drawGlyph(img, terminal::videotex::smoothSAA((*shapes)[label[k] - 0x20]), x + k * terminal::videotex::kSAAFontWidth, y, 1,
                  0xC0C0C0);
      img.fill(x, y + kLabelH, terminal::videotex::kSAAFontWidth * kScale, terminal::videotex::kSAAFontHeight * kScale, bg);
      drawGlyph(img, terminal::videotex::smoothSAA((*shapes)[i]), x, y + kLabelH, kScale, fg);
    }
  if (!writePNG(img, argv[1])) {
    std::fprintf(stderr, "%s: can't write the sheet\n", argv[1]);
    return 1;
  }
  return 0;
}

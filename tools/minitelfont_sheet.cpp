// Writes an enlarged contact sheet of the Minitel font's 128 glyphs as a PNG,
// so the drawn shapes can be checked by eye:
//
//   minitelfont_sheet OUT.png
//
// 16 columns by 8 rows of codes 0x00-0x7F; each glyph is drawn at 5x with
// its dots as square pixels (the Minitel cell is 8 x 10 dots at an aspect
// of 0.8, so its dots are square), labelled with its code in the font's own
// figures at 2x. A second band repeats the glyphs as white on blue. Below,
// a few lines of text are set at 2x through the font's keys, the way the
// view finds them, so letters can be judged in words; a character the font
// has no key for shows as a red box.
//
//   minitelfont_sheet OUT.png PAGE.vdt
//
// With a page file, draws the Minitel emulation's cells for that page at 2x
// instead: the font with double height and width, inverse, underline and
// masking, and the mosaics as blocks.
#include <png.h>

#include <cstdint>
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/terminal/videotex/minitelfont.hpp"
#include "pkg/terminal/videotex/teletel.hpp"
#include "pkg/terminal/videotex/videotex.hpp"

namespace {

namespace vt = terminal::videotex;

constexpr int kW = vt::kMinitelFontWidth, kH = vt::kMinitelFontHeight;
constexpr int kScale = 5;
constexpr int kLabelScale = 2;
constexpr int kLabelH = kH * kLabelScale + 4;
constexpr int kPad = 8;
constexpr int kCellW = kW * kScale + kPad;
constexpr int kCellH = kH * kScale + kLabelH + kPad;
constexpr int kCols = 16, kRowsPerBand = 8;
constexpr int kTextScale = 2;

// Lines of text set below the sheet: the alphabet, figures and signs, and
// French words with every accented letter and sign the font holds.
constexpr std::string_view kSample[] = {
    "ABCDEFGHIJKLMNOPQRSTUVWXYZ 0123456789",
    "abcdefghijklmnopqrstuvwxyz !\"#$%&'()*+,-./",
    ":;<=>?@[\\] ↑ ← → ↓ ° ± ÷ ¼ ½ ¾ £ █",
    "À Â É È Ê Ë Ç Œ à â é è ê ë î ï ô ù û ç œ",
    "Élève à côté, déjà reçu: où être? cœur",
    "Annuaire électronique 3615 - Guide",
    "⎸ ⎽⎽⎽ ─── ⎺⎺⎺ │ ⎹ jgpqy Çç",
};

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

template <typename Rows>
void drawRows(Image& img, const Rows& rows, int x0, int y0, int scale, uint32_t fg) {
  for (int r = 0; r < kH; ++r)
    for (int c = 0; c < kW; ++c)
      if (rows[r] >> (kW - 1 - c) & 1) img.fill(x0 + c * scale, y0 + r * scale, scale, scale, fg);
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

// The UTF-8 characters of s, one string each.
std::vector<std::string> characters(std::string_view s) {
  std::vector<std::string> out;
  for (size_t i = 0; i < s.size();) {
    const auto b = uint8_t(s[i]);
    const size_t n = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    out.emplace_back(s.substr(i, n));
    i += n;
  }
  return out;
}

uint32_t rgb(terminal::NRGBA c) { return uint32_t(c.R) << 16 | uint32_t(c.G) << 8 | c.B; }

// Draws one page cell at (x0, y0) with each font dot scale x scale pixels.
void drawCell(Image& img, const terminal::Cell& c, int x0, int y0, int scale,
              const std::map<std::string, std::pair<int, bool>>& mosaics) {
  const int cw = kW * scale, ch = kH * scale;
  uint32_t fg = rgb(c.Fg), bg = rgb(c.Bg);
  if (c.Reverse) std::swap(fg, bg);
  img.fill(x0, y0, cw, ch, bg);
  if (c.Conceal) return;
  if (auto m = mosaics.find(c.Text); m != mosaics.end()) {
    const auto [p, separated] = m->second;
    for (int part = 0; part < 6; ++part) {
      if (!(p >> part & 1)) continue;
      const int px = (part % 2) * cw / 2, py = (part / 2) * ch / 3;
      int w = cw / 2, h = (part / 2 + 1) * ch / 3 - py;
      if (separated) w -= std::max(1, cw / 8), h -= std::max(1, ch / 10);
      img.fill(x0 + px, y0 + py, w, h, fg);
    }
    return;
  }
  if (auto rows = vt::minitelFont()->Glyph(c.Text)) {
    // A dot of the cell comes from the glyph's half that the cell shows,
    // stretched twice in each doubled direction.
    for (int dy = 0; dy < kH; ++dy) {
      const int sy = c.Double == 0 ? dy : (c.Double - 1) * kH / 2 + dy / 2;
      for (int dx = 0; dx < kW; ++dx) {
        const int sx = c.Wide == 0 ? dx : (c.Wide - 1) * kW / 2 + dx / 2;
        if ((*rows)[sy] >> (kW - 1 - sx) & 1) img.fill(x0 + dx * scale, y0 + dy * scale, scale, scale, fg);
      }
    }
  }
  if (c.Underline && c.Double != 1) img.fill(x0, y0 + ch - scale, cw, scale, fg);
}

int drawPage(const char* out, const char* pagePath) {
  std::ifstream in(pagePath, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "%s: can't read the page\n", pagePath);
    return 1;
  }
  const std::string bytes((std::istreambuf_iterator<char>(in)), {});
  vt::Teletel t;
  (void)t.Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
  std::map<std::string, std::pair<int, bool>> mosaics;
  for (int sep = 0; sep < 2; ++sep)
    for (int pat = 1; pat < 64; ++pat) mosaics[std::string(vt::MosaicText(uint8_t(pat), sep))] = {pat, sep != 0};
  constexpr int scale = 2;
  Image img{vt::Teletel::kCols * kW * scale, vt::Teletel::kRows * kH * scale, {}};
  img.rgb.assign(size_t(img.w) * img.h * 3, 0);
  for (int y = 0; y < vt::Teletel::kRows; ++y)
    for (int x = 0; x < vt::Teletel::kCols; ++x)
      drawCell(img, t.Cell(x, y), x * kW * scale, y * kH * scale, scale, mosaics);
  if (!writePNG(img, out)) {
    std::fprintf(stderr, "%s: can't write the page\n", out);
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 && argc != 3) {
    std::fprintf(stderr, "usage: %s OUT.png [PAGE.vdt]\n", argv[0]);
    return 2;
  }
  if (argc == 3) return drawPage(argv[1], argv[2]);
  auto glyphs = vt::tryParseGlyphs(vt::ef9345G0Text());
  if (!glyphs) {
    std::fprintf(stderr, "%s\n", glyphs.error().Text().c_str());
    return 1;
  }
  const auto& font = vt::minitelFont();
  constexpr int kLines = int(std::size(kSample));
  constexpr int kTextTop = kPad + 2 * kRowsPerBand * kCellH + kPad;
  Image img{kCols * kCellW + kPad, kTextTop + kLines * kH * kTextScale + kPad, {}};
  img.rgb.assign(size_t(img.w) * img.h * 3, 0x40);
  const char* hex = "0123456789ABCDEF";
  for (int band = 0; band < 2; ++band)
    for (int code = 0; code < 128; ++code) {
      const int x = kPad + (code % kCols) * kCellW;
      const int y = kPad + (band * kRowsPerBand + code / kCols) * kCellH;
      const uint32_t bg = band == 0 ? 0x000000 : 0x0000FF, fg = band == 0 ? 0xFFFF00 : 0xFFFFFF;
      const char label[2] = {hex[code >> 4], hex[code & 15]};
      for (int k = 0; k < 2; ++k)
        drawRows(img, (*glyphs)[uint8_t(label[k])], x + k * kW * kLabelScale, y, kLabelScale, 0xC0C0C0);
      img.fill(x, y + kLabelH, kW * kScale, kH * kScale, bg);
      drawRows(img, (*glyphs)[code], x, y + kLabelH, kScale, fg);
    }
  const int cw = kW * kTextScale, ch = kH * kTextScale;
  img.fill(0, kTextTop - kPad / 2, img.w, kLines * ch + kPad, 0x000000);
  for (int line = 0; line < kLines; ++line) {
    int x = kPad;
    for (const std::string& c : characters(kSample[line])) {
      const int y = kTextTop + line * ch;
      if (auto rows = font->Glyph(c))
        drawRows(img, *rows, x, y, kTextScale, 0xFFFFFF);
      else if (c != " ")
        img.fill(x + 2, y + 2, cw - 4, ch - 4, 0xFF0000);
      x += cw;
    }
  }
  if (!writePNG(img, argv[1])) {
    std::fprintf(stderr, "%s: can't write the sheet\n", argv[1]);
    return 1;
  }
  return 0;
}

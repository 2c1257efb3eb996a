// Writes an enlarged contact sheet of a videotex font as a PNG, so the
// hand-drawn shapes can be checked by eye:
//
//   videotexfont_sheet prestel OUT.png
//   videotexfont_sheet minitel OUT.png
//
// 16 glyphs a row: the Prestel font's 96 shapes (codes 0x20-0x7F) in their
// rounded 12 x 20 form at 4x, or the Minitel font's 128 glyphs (codes
// 0x00-0x7F, 8 x 10 dots, square on the Minitel's screen) at 5x; each
// labelled with its code in the font's own figures, and a second band
// repeating them as white on blue. Below the Minitel sheet, a few lines of
// text are set at 2x through the font's keys, the way the view finds them,
// so letters can be judged in words; a character the font has no key for
// shows as a red box.
//
//   videotexfont_sheet prestel OUT.png PAGE.vtx
//   videotexfont_sheet minitel OUT.png PAGE.vdt
//
// With a page file, draws the emulation's cells for that page at 2x
// instead: the font with double height and width, inverse, underline and
// conceal (shown as background only), and the mosaics as blocks with their
// gaps.
#include <png.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/terminal/videotex/minitelfont.hpp"
#include "pkg/terminal/videotex/prestel.hpp"
#include "pkg/terminal/videotex/prestelfont.hpp"
#include "pkg/terminal/videotex/teletel.hpp"
#include "pkg/terminal/videotex/videotex.hpp"

namespace {

namespace vt = terminal::videotex;

constexpr int kPad = 8;
constexpr int kCols = 16;
constexpr int kTextScale = 2;
constexpr int kPageScale = 2;

// Glyph rows of one code: bit width - 1 is the leftmost dot.
using GlyphRows = std::vector<uint16_t>;

// What differs between the two fonts' sheets.
struct SheetFont {
  int width, height;
  int firstCode, codes;
  int scale, labelScale;
  // Every code's rows from the embedded text, or the text's error.
  std::function<base::Result<std::vector<GlyphRows>>()> glyphs;
  const std::shared_ptr<const terminal::PixelFont>& font;
  std::span<const std::string_view> sample;
  // The page's cells after the emulation has taken the file's bytes.
  std::function<std::vector<std::vector<terminal::Cell>>(std::span<const uint8_t>)> page;
};

template <typename Emulation>
std::vector<std::vector<terminal::Cell>> cellsOf(Emulation& e, std::span<const uint8_t> bytes) {
  (void)e.Write(bytes);
  std::vector<std::vector<terminal::Cell>> rows(Emulation::kRows);
  for (int y = 0; y < Emulation::kRows; ++y)
    for (int x = 0; x < Emulation::kCols; ++x) rows[y].push_back(e.Cell(x, y));
  return rows;
}

// Lines of text set below the Minitel sheet: the alphabet, figures and
// signs, and French words with every accented letter and sign the font holds.
constexpr std::string_view kMinitelSample[] = {
    "ABCDEFGHIJKLMNOPQRSTUVWXYZ 0123456789",
    "abcdefghijklmnopqrstuvwxyz !\"#$%&'()*+,-./",
    ":;<=>?@[\\] ↑ ← → ↓ ° ± ÷ ¼ ½ ¾ £ █",
    "À Â É È Ê Ë Ç Œ à â é è ê ë î ï ô ù û ç œ",
    "Élève à côté, déjà reçu: où être? cœur",
    "Annuaire électronique 3615 - Guide",
    "⎸ ⎽⎽⎽ ─── ⎺⎺⎺ │ ⎹ jgpqy Çç",
};

SheetFont prestel() {
  return {
      vt::kSAAFontWidth, vt::kSAAFontHeight, 0x20, 96, 4, 1,
      []() -> base::Result<std::vector<GlyphRows>> {
        auto shapes = vt::tryParseSAAShapes(vt::saaEnglishText());
        if (!shapes) return base::Fail(shapes.error());
        std::vector<GlyphRows> out;
        for (const vt::SAAShape& s : *shapes) {
          const vt::SAAGlyph g = vt::smoothSAA(s);
          out.emplace_back(g.begin(), g.end());
        }
        return out;
      },
      vt::prestelFont(), {},
      [](std::span<const uint8_t> bytes) {
        vt::Prestel p(vt::PrestelOptions{});
        return cellsOf(p, bytes);
      }};
}

SheetFont minitel() {
  return {
      vt::kMinitelFontWidth, vt::kMinitelFontHeight, 0x00, 128, 5, 2,
      []() -> base::Result<std::vector<GlyphRows>> {
        auto glyphs = vt::tryParseGlyphs(vt::ef9345G0Text());
        if (!glyphs) return base::Fail(glyphs.error());
        std::vector<GlyphRows> out;
        for (const vt::MinitelGlyph& g : *glyphs) out.emplace_back(g.begin(), g.end());
        return out;
      },
      vt::minitelFont(), kMinitelSample,
      [](std::span<const uint8_t> bytes) {
        vt::Teletel t;
        return cellsOf(t, bytes);
      }};
}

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
void drawRows(Image& img, const SheetFont& f, const Rows& rows, int x0, int y0, int scale, uint32_t fg) {
  for (int r = 0; r < f.height; ++r)
    for (int c = 0; c < f.width; ++c)
      if (rows[r] >> (f.width - 1 - c) & 1) img.fill(x0 + c * scale, y0 + r * scale, scale, scale, fg);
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
void drawCell(Image& img, const SheetFont& f, const terminal::Cell& c, int x0, int y0, int scale,
              const std::map<std::string, std::pair<int, bool>>& mosaics) {
  const int kW = f.width, kH = f.height;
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
  if (auto rows = f.font->Glyph(c.Text)) {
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

int drawPage(const SheetFont& f, const char* out, const char* pagePath) {
  std::ifstream in(pagePath, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "%s: can't read the page\n", pagePath);
    return 1;
  }
  const std::string bytes((std::istreambuf_iterator<char>(in)), {});
  const auto cells = f.page(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
  std::map<std::string, std::pair<int, bool>> mosaics;
  for (int sep = 0; sep < 2; ++sep)
    for (int pat = 1; pat < 64; ++pat) mosaics[std::string(vt::MosaicText(uint8_t(pat), sep))] = {pat, sep != 0};
  const int cw = f.width * kPageScale, ch = f.height * kPageScale;
  Image img{int(cells[0].size()) * cw, int(cells.size()) * ch, {}};
  img.rgb.assign(size_t(img.w) * img.h * 3, 0);
  for (size_t y = 0; y < cells.size(); ++y)
    for (size_t x = 0; x < cells[y].size(); ++x) drawCell(img, f, cells[y][x], int(x) * cw, int(y) * ch, kPageScale, mosaics);
  if (!writePNG(img, out)) {
    std::fprintf(stderr, "%s: can't write the page\n", out);
    return 1;
  }
  return 0;
}

int drawSheet(const SheetFont& f, const char* out) {
  auto glyphs = f.glyphs();
  if (!glyphs) {
    std::fprintf(stderr, "%s\n", glyphs.error().Text().c_str());
    return 1;
  }
  const int labelH = f.height * f.labelScale + 4;
  const int cellW = f.width * f.scale + kPad, cellH = f.height * f.scale + labelH + kPad;
  const int rowsPerBand = f.codes / kCols;
  const int lines = int(f.sample.size());
  const int textTop = kPad + 2 * rowsPerBand * cellH + kPad;
  Image img{kCols * cellW + kPad, lines ? textTop + lines * f.height * kTextScale + kPad : textTop - kPad, {}};
  img.rgb.assign(size_t(img.w) * img.h * 3, 0x40);
  const char* hex = "0123456789ABCDEF";
  for (int band = 0; band < 2; ++band)
    for (int i = 0; i < f.codes; ++i) {
      const int x = kPad + (i % kCols) * cellW;
      const int y = kPad + (band * rowsPerBand + i / kCols) * cellH;
      const int code = f.firstCode + i;
      const uint32_t bg = band == 0 ? 0x000000 : 0x0000FF, fg = band == 0 ? 0xFFFF00 : 0xFFFFFF;
      const char label[2] = {hex[code >> 4], hex[code & 15]};
      for (int k = 0; k < 2; ++k)
        drawRows(img, f, (*glyphs)[label[k] - f.firstCode], x + k * f.width * f.labelScale, y, f.labelScale, 0xC0C0C0);
      img.fill(x, y + labelH, f.width * f.scale, f.height * f.scale, bg);
      drawRows(img, f, (*glyphs)[i], x, y + labelH, f.scale, fg);
    }
  const int cw = f.width * kTextScale, ch = f.height * kTextScale;
  if (lines) img.fill(0, textTop - kPad / 2, img.w, lines * ch + kPad, 0x000000);
  for (int line = 0; line < lines; ++line) {
    int x = kPad;
    for (const std::string& c : characters(f.sample[line])) {
      const int y = textTop + line * ch;
      if (auto rows = f.font->Glyph(c))
        drawRows(img, f, *rows, x, y, kTextScale, 0xFFFFFF);
      else if (c != " ")
        img.fill(x + 2, y + 2, cw - 4, ch - 4, 0xFF0000);
      x += cw;
    }
  }
  if (!writePNG(img, out)) {
    std::fprintf(stderr, "%s: can't write the sheet\n", out);
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view which = argc > 1 ? argv[1] : "";
  if ((argc != 3 && argc != 4) || (which != "prestel" && which != "minitel")) {
    std::fprintf(stderr, "usage: %s prestel|minitel OUT.png [PAGE]\n", argv[0]);
    return 2;
  }
  const SheetFont f = which == "prestel" ? prestel() : minitel();
  return argc == 4 ? drawPage(f, argv[2], argv[3]) : drawSheet(f, argv[2]);
}

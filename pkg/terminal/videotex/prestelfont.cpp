#include "pkg/terminal/videotex/prestelfont.hpp"

#include <string>

#include <fmt/format.h>

#include "pkg/terminal/videotex/glyphtext.hpp"

namespace terminal::videotex {

extern const unsigned char prestelSAAEnglishText[];
extern const std::size_t prestelSAAEnglishText_size;

namespace {

constexpr int kCodes = 96;
constexpr int kRows = 9;
constexpr int kDots = 5;
constexpr GlyphTextFormat kFormat{"saa5050_english.txt", 0x20, 0x7F, kDots};

}  // namespace

std::string_view saaEnglishText() {
  return {reinterpret_cast<const char*>(prestelSAAEnglishText), prestelSAAEnglishText_size};
}

base::Result<SAAShapes> tryParseSAAShapes(std::string_view text) {
  SAAShapes shapes{};
  int code = -1;  // current code, none yet
  int rows = 0;   // rows given for the current code
  int seen = 0;   // code lines seen, a repeated code counting again
  auto read = readGlyphText(
      text, kFormat,
      [&](int value) -> base::Result<void> {
        if (code >= 0 && rows != kRows)
          return base::Fail(glyphTextError(kFormat, fmt::format("code {} hasn't 9 rows", code)));
        code = value;
        rows = 0;
        ++seen;
        return {};
      },
      [&](uint16_t bits) {
        if (rows >= kRows) return false;
        shapes[code - 0x20][rows++] = uint8_t(bits);
        return true;
      });
  if (!read) return base::Fail(read.error());
  if (seen != kCodes || rows != kRows)
    return base::Fail(glyphTextError(kFormat, fmt::format("{} glyphs, not 96", seen)));
  return shapes;
}

SAAShapes parseSAAShapes(std::string_view text) { return orStop(tryParseSAAShapes(text)); }

SAAGlyph smoothSAA(const SAAShape& shape) {
  SAAGlyph px{};
  auto lit = [&](int r, int c) { return (shape[r] >> (kDots - 1 - c)) & 1; };
  auto set = [&](int row, int col) { px[row] |= uint16_t(1u << (kSAAFontWidth - 1 - col)); };
  for (int r = 0; r < kRows; ++r)
    for (int c = 0; c < kDots; ++c)
      if (lit(r, c)) {
        set(2 * r + 2, 2 * c + 2), set(2 * r + 2, 2 * c + 3);
        set(2 * r + 3, 2 * c + 2), set(2 * r + 3, 2 * c + 3);
      }
  // Every square is judged on the unrounded dots, so the order of the
  // squares does not matter and added pixels never feed later decisions.
  for (int r = 0; r + 1 < kRows; ++r)
    for (int c = 0; c + 1 < kDots; ++c) {
      const bool tl = lit(r, c), tr = lit(r, c + 1), bl = lit(r + 1, c), br = lit(r + 1, c + 1);
      if (tr && bl && !tl && !br) {  // rising diagonal: fill the inner corners of TL and BR
        set(2 * r + 3, 2 * c + 3);
        set(2 * r + 4, 2 * c + 4);
      } else if (tl && br && !tr && !bl) {  // falling diagonal: inner corners of TR and BL
        set(2 * r + 3, 2 * c + 4);
        set(2 * r + 4, 2 * c + 3);
      }
    }
  return px;
}

std::string_view alphaGlyph(uint8_t code) {
  // One string per code, so cells and font keys share storage and rendering
  // a page never formats text.
  static constexpr std::string_view kAscii =
      " !\"#$%&'()*+,-./0123456789:;<=>?@ABCDEFGHIJKLMNOPQRSTUVWXYZ[\\]^_`abcdefghijklmnopqrstuvwxyz{|}~";
  switch (code) {
    case 0x23: return "£";
    case 0x5B: return "←";
    case 0x5C: return "½";
    case 0x5D: return "→";
    case 0x5E: return "↑";
    case 0x5F: return "#";
    case 0x60: return "–";  // U+2013 en dash
    case 0x7B: return "¼";
    case 0x7C: return "‖";  // U+2016 double vertical line
    case 0x7D: return "¾";
    case 0x7E: return "÷";
    default: break;
  }
  if (code >= 0x20 && code < 0x7F) return kAscii.substr(code - 0x20, 1);
  if (code < 0x20) return " ";
  return "█";
}

std::shared_ptr<const PixelFont> newPrestelFont() {
  const SAAShapes shapes = parseSAAShapes(saaEnglishText());
  auto font = std::make_shared<PixelFont>(kSAAFontWidth, kSAAFontHeight);
  for (int code = 0x20; code <= 0x7E; ++code) {
    const SAAGlyph g = smoothSAA(shapes[code - 0x20]);
    font->Add(std::string(alphaGlyph(uint8_t(code))), std::vector<uint16_t>(g.begin(), g.end()));
  }
  return font;
}

const std::shared_ptr<const PixelFont>& prestelFont() {
  static const std::shared_ptr<const PixelFont> font = newPrestelFont();
  return font;
}

}  // namespace terminal::videotex

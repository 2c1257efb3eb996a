#include "pkg/terminal/videotex/minitelfont.hpp"

#include <string>
#include <vector>

#include <fmt/format.h>

#include "pkg/terminal/videotex/glyphtext.hpp"

namespace terminal::videotex {

extern const unsigned char minitelEF9345G0Text[];
extern const std::size_t minitelEF9345G0Text_size;

const std::array<MinitelKey, 39> kMinitelKeys = {{
    {"↑", 0x5E},
    {"⎽", 0x5F},  // U+23BD horizontal scan line 9: the bottom bar
    {"─", 0x60},  // U+2500 box drawings light horizontal: the middle bar
    {"⎸", 0x7B},  // U+23B8 left vertical box line
    {"│", 0x7C},  // U+2502 box drawings light vertical
    {"⎹", 0x7D},  // U+23B9 right vertical box line
    {"⎺", 0x7E},  // U+23BA horizontal scan line 1: the top bar
    {"█", 0x7F},
    {"Â", 0x01}, {"É", 0x02}, {"£", 0x03}, {"â", 0x04}, {"Ç", 0x05}, {"Ë", 0x06},
    {"À", 0x07}, {"ù", 0x08}, {"È", 0x09}, {"Œ", 0x0A}, {"Ê", 0x0B}, {"←", 0x0C},
    {"î", 0x0D}, {"→", 0x0E}, {"↓", 0x0F}, {"°", 0x10}, {"±", 0x11}, {"é", 0x12},
    {"ë", 0x13}, {"ï", 0x14}, {"ç", 0x15}, {"û", 0x16}, {"à", 0x17}, {"÷", 0x18},
    {"è", 0x19}, {"œ", 0x1A}, {"ê", 0x1B}, {"¼", 0x1C}, {"½", 0x1D}, {"¾", 0x1E},
    {"ô", 0x1F},
}};

namespace {

constexpr int kCodes = 128;
constexpr GlyphTextFormat kFormat{"ef9345_g0.txt", 0x00, kCodes - 1, kMinitelFontWidth};

}  // namespace

std::string_view ef9345G0Text() {
  return {reinterpret_cast<const char*>(minitelEF9345G0Text), minitelEF9345G0Text_size};
}

base::Result<MinitelGlyphs> tryParseGlyphs(std::string_view text) {
  MinitelGlyphs glyphs{};
  std::array<int, kCodes> rows{};  // rows given so far, per code
  int code = -1;                   // current code, none yet
  auto read = readGlyphText(
      text, kFormat,
      [&](int value) -> base::Result<void> {
        // A code given again continues its rows where it left off.
        code = value;
        return {};
      },
      [&](uint16_t bits) {
        if (rows[code] >= kMinitelFontHeight) return false;
        glyphs[code][rows[code]++] = uint8_t(bits);
        return true;
      });
  if (!read) return base::Fail(read.error());
  for (int c = 0; c < kCodes; ++c)
    if (rows[c] != kMinitelFontHeight)
      return base::Fail(glyphTextError(kFormat, fmt::format("code {} hasn't 10 rows", c)));
  return glyphs;
}

MinitelGlyphs parseGlyphs(std::string_view text) { return orStop(tryParseGlyphs(text)); }

std::shared_ptr<const PixelFont> newMinitelFont() {
  const MinitelGlyphs glyphs = parseGlyphs(ef9345G0Text());
  auto font = std::make_shared<PixelFont>(kMinitelFontWidth, kMinitelFontHeight);
  // The font's masks are 16 bits wide with the leftmost dot at bit Width - 1,
  // which for 8 dots is the row byte as it stands.
  auto rowsOf = [&](uint8_t code) { return std::vector<uint16_t>(glyphs[code].begin(), glyphs[code].end()); };
  for (int code = 0x20; code <= 0x7E; ++code) font->Add(std::string(1, char(code)), rowsOf(uint8_t(code)));
  for (const MinitelKey& k : kMinitelKeys) font->Add(std::string(k.text), rowsOf(k.code));
  for (char c : kMinitelUnkeyedAscii) font->Remove(std::string_view(&c, 1));
  return font;
}

const std::shared_ptr<const PixelFont>& minitelFont() {
  static const std::shared_ptr<const PixelFont> font = newMinitelFont();
  return font;
}

}  // namespace terminal::videotex

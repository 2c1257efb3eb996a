// The Minitel's character shapes and the bitmap font its page is drawn with.
//
// The shapes live in an embedded text (minitelfont_ef9345_g0.txt): 128
// characters of 8 x 10 dots for the codes 0x00-0x7F, as the display
// processor draws its G0 set in 40-column mode. Codes 0x20-0x7F are the G0
// characters, with the Minitel's own shapes at 0x5E-0x60 and 0x7B-0x7F;
// codes 0x01-0x1F hold the accented letters and signs the Minitel shows for
// its G2 set. At start-up the text is parsed and every glyph is filed under
// the text a Minitel page cell carries, so the view can find it by key.
#pragma once

#include "pkg/terminal/videotex/family.hpp"

#include <array>
#include <cstdint>
#include <memory>
#include <string_view>

#include "pkg/base/result.hpp"
#include "pkg/terminal/types.hpp"

namespace terminal::videotex {

inline constexpr int kMinitelFontWidth = 8;
inline constexpr int kMinitelFontHeight = 10;

// One 8 x 10 glyph, top row first; in a row byte bit 7 is the leftmost dot.
using MinitelGlyph = std::array<uint8_t, kMinitelFontHeight>;
// The 128 glyphs of codes 0x00-0x7F, indexed by code.
using MinitelGlyphs = std::array<MinitelGlyph, 128>;

// A font key that is not the code's own ASCII character: the accented
// letters, signs and line-drawing characters, and the code whose glyph each
// is drawn with.
struct MinitelKey {
  std::string_view text;
  uint8_t code;
};

// The 39 keys beside ASCII, in code order of the Minitel's own shapes first
// (0x5E-0x60, 0x7B-0x7F), then 0x01-0x1F.
extern const std::array<MinitelKey, 39> kMinitelKeys;

// The ASCII characters that have no key: their codes show the Minitel's own
// shapes, which are filed under other texts (kMinitelKeys).
inline constexpr std::string_view kMinitelUnkeyedAscii = "^_`{|}~";

// Parses a glyph text in the format of the embedded one. A text that breaks
// the format gives the error whose message begins "ef9345_g0.txt: ".
base::Result<MinitelGlyphs> tryParseGlyphs(std::string_view text);

// As tryParseGlyphs, but a broken text stops the program with the message:
// the text is built into the program, so a failure here is a broken build,
// not bad input.
MinitelGlyphs parseGlyphs(std::string_view text);

// The embedded glyph text.
std::string_view ef9345G0Text();

// Builds the 8 x 10 font from the embedded text: 127 keys, the 88 ASCII
// characters 0x20-0x7E other than kMinitelUnkeyedAscii under their own
// codes, and the 39 of kMinitelKeys. Code 0x00 has no key. Stops the program
// when the embedded text is broken.
std::shared_ptr<const PixelFont> newMinitelFont();

// The font every Minitel emulation shares, built on the first call. The
// terminal package's start-up code calls it once before any session exists,
// so a broken text stops the program at start. Safe from any thread.
const std::shared_ptr<const PixelFont>& minitelFont();

}  // namespace terminal::videotex

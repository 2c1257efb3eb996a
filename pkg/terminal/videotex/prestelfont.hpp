// The Viewdata character generator's alphanumeric shapes (English set) and
// the bitmap font the Prestel page is drawn with.
//
// The shapes live in an embedded text (prestelfont_saa5050_english.txt): 96
// characters of 5 x 9 dots for the codes 0x20-0x7F. At start-up they are
// parsed, each shape is rounded to a 12 x 20 glyph the way the character
// generator smooths its diagonals, and the glyphs are filed under the text a
// Prestel page cell carries (alphaGlyph), so the view can find them by key.
#pragma once

#include "pkg/terminal/videotex/family.hpp"

#include <array>
#include <cstdint>
#include <memory>
#include <string_view>

#include "pkg/base/result.hpp"
#include "pkg/terminal/types.hpp"

namespace terminal::videotex {

// One 5 x 9 shape, top row first; in a row byte bit 4 is the leftmost dot.
using SAAShape = std::array<uint8_t, 9>;
// The 96 shapes of codes 0x20-0x7F, indexed by code - 0x20.
using SAAShapes = std::array<SAAShape, 96>;
// One rounded glyph: 20 row masks, bit 11 the leftmost of 12 columns.
using SAAGlyph = std::array<uint16_t, 20>;

inline constexpr int kSAAFontWidth = 12;
inline constexpr int kSAAFontHeight = 20;

// Parses a glyph text in the format of the embedded one. A text that breaks
// the format gives the error whose message begins "saa5050_english.txt: ".
base::Result<SAAShapes> tryParseSAAShapes(std::string_view text);

// As tryParseSAAShapes, but a broken text stops the program with the
// message: the text is built into the program, so a failure here is a broken
// build, not bad input.
SAAShapes parseSAAShapes(std::string_view text);

// Character rounding: each dot becomes a 2 x 2 block one dot in from the top
// left, and each diagonal pair of dots in a 2 x 2 square gets the two inner
// corner pixels that join it.
SAAGlyph smoothSAA(const SAAShape& shape);

// The text a Prestel page code stands for: ASCII for 0x20-0x7E except the
// English set's substitutions (0x23 "£", 0x5F "#", the arrows, fractions,
// dash, double bar and divide); 0x7F and above the full block "█".
std::string_view alphaGlyph(uint8_t code);

// The embedded glyph text.
std::string_view saaEnglishText();

// Builds the 12 x 20 font of codes 0x20-0x7E (95 glyphs; the block of 0x7F
// is drawn by the view as a shape) from the embedded text, keyed by
// alphaGlyph. Stops the program when the embedded text is broken.
std::shared_ptr<const PixelFont> newPrestelFont();

// The font every Prestel emulation shares, built on the first call. The
// terminal package's start-up code calls it once before any session exists,
// so a broken text stops the program at start. Safe from any thread.
const std::shared_ptr<const PixelFont>& prestelFont();

}  // namespace terminal::videotex

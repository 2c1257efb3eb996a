// Helpers shared by the videotex emulations (Prestel and Teletel): the eight
// colours of the videotex palette and the characters a mosaic cell shows.
#pragma once

#include "pkg/terminal/videotex/family.hpp"

#include <array>
#include <cstdint>
#include <string_view>

#include "pkg/terminal/types.hpp"

namespace terminal::videotex {

// Colour numbers 0-7: black, red, green, yellow, blue, magenta, cyan, white,
// all opaque. Cells carry them as explicit colours, never as the view's
// defaults.
inline constexpr std::array<NRGBA, 8> videotexPalette = {{
    {0, 0, 0, 255},
    {255, 0, 0, 255},
    {0, 255, 0, 255},
    {255, 255, 0, 255},
    {0, 0, 255, 255},
    {255, 0, 255, 255},
    {0, 255, 255, 255},
    {255, 255, 255, 255},
}};

// The code point of a 2 x 3 mosaic cell. p is the 6-bit pattern (bit 0 top
// left, 1 top right, 2 middle left, 3 middle right, 4 bottom left, 5 bottom
// right; higher bits are ignored). Pattern 0 is a space. Separated mosaics
// use the private code points U+F5100 + p, which the view draws as shapes
// with gaps; contiguous ones use the Unicode block sextants, whose run
// U+1FB00-U+1FB3B skips the three patterns that already exist as the left
// half, right half and full block (U+258C, U+2590, U+2588).
char32_t MosaicRune(uint8_t p, bool separated);

// MosaicRune as the UTF-8 text of a cell, from a table built once, so
// rendering a page allocates nothing.
std::string_view MosaicText(uint8_t p, bool separated);

}  // namespace terminal::videotex

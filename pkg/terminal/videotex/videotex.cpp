/*
 * Turns a six-bit mosaic pattern into its character, and keeps the UTF-8 text of all 128 pattern
 * and style pairs in a table filled on the first MosaicText call.
 */
#include "pkg/terminal/videotex/videotex.hpp"

#include <string>

#include "pkg/base/text.hpp"

namespace terminal::videotex {

char32_t MosaicRune(uint8_t p, bool separated) {
  p &= 0x3F;
  if (p == 0) return U' ';
  if (separated) return char32_t(0xF5100 + p);
  switch (p) {
    case 21: return U'\u258C';  // left column: left half block
    case 42: return U'\u2590';  // right column: right half block
    case 63: return U'\u2588';  // full block
    default: break;
  }
  // Each pattern the run skips moves later ones down by one: 20 gives U+1FB13, 22 gives U+1FB14,
  // 43 gives U+1FB28.
  char32_t r = char32_t(0x1FB00 + p - 1);
  if (p > 21) --r;
  if (p > 42) --r;
  return r;
}

namespace {

struct MosaicTable {
  // [separated][pattern]
  std::string text[2][64];
  MosaicTable() {
    for (int s = 0; s < 2; ++s)
      for (int p = 0; p < 64; ++p) text[s][p] = base::UTF8(MosaicRune(uint8_t(p), s != 0));
  }
};

}  // namespace

std::string_view MosaicText(uint8_t p, bool separated) {
  // The returned views point into this static table, so they stay valid after the call.
  static const MosaicTable table;
  return table.text[separated ? 1 : 0][p & 0x3F];
}

}  // namespace terminal::videotex

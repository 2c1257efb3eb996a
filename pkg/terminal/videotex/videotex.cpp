#include "pkg/terminal/videotex/videotex.hpp"

#include <string>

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
  char32_t r = char32_t(0x1FB00 + p - 1);
  if (p > 21) --r;
  if (p > 42) --r;
  return r;
}

int encodeUTF8(char32_t r, char* out) {
  if (r < 0x80) {
    out[0] = char(r);
    return 1;
  }
  if (r < 0x800) {
    out[0] = char(0xC0 | (r >> 6));
    out[1] = char(0x80 | (r & 0x3F));
    return 2;
  }
  if (r < 0x10000) {
    out[0] = char(0xE0 | (r >> 12));
    out[1] = char(0x80 | ((r >> 6) & 0x3F));
    out[2] = char(0x80 | (r & 0x3F));
    return 3;
  }
  out[0] = char(0xF0 | (r >> 18));
  out[1] = char(0x80 | ((r >> 12) & 0x3F));
  out[2] = char(0x80 | ((r >> 6) & 0x3F));
  out[3] = char(0x80 | (r & 0x3F));
  return 4;
}

namespace {

struct MosaicTable {
  // [separated][pattern]
  std::string text[2][64];
  MosaicTable() {
    for (int s = 0; s < 2; ++s)
      for (int p = 0; p < 64; ++p) {
        char buf[4];
        text[s][p].assign(buf, encodeUTF8(MosaicRune(uint8_t(p), s != 0), buf));
      }
  }
};

}  // namespace

std::string_view MosaicText(uint8_t p, bool separated) {
  static const MosaicTable table;
  return table.text[separated ? 1 : 0][p & 0x3F];
}

}  // namespace terminal::videotex

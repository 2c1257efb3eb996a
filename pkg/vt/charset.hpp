#pragma once
// The character sets the engine prints ASCII bytes with: DEC Special
// Graphics (the VT100 line-drawing set), designated with ESC ( 0, and the
// national replacement sets of the VT220.
#include <array>
#include <cstdint>

namespace vt {

inline char32_t DecGraphic(std::uint8_t b) {
  static constexpr char32_t kTable[32] = {
      0x00A0,  // _ blank
      0x25C6, 0x2592, 0x2409, 0x240C, 0x240D, 0x240A, 0x00B0, 0x00B1,  // ` a-g
      0x2424, 0x240B, 0x2518, 0x2510, 0x250C, 0x2514, 0x253C, 0x23BA,  // h-o
      0x23BB, 0x2500, 0x23BC, 0x23BD, 0x251C, 0x2524, 0x2534, 0x252C,  // p-w
      0x2502, 0x2264, 0x2265, 0x03C0, 0x2260, 0x00A3, 0x00B7,          // x-~
  };
  if (b >= 0x5F && b <= 0x7E) return kTable[b - 0x5F];
  return b;
}

// A national replacement set: the character printed for each byte 0x21-0x7E
// (0 where the byte stands for itself).
using NrcSet = std::array<char32_t, 0x5E>;
// The set designated by a final byte (after the aliases), or null.
const NrcSet* NrcSetOf(std::uint8_t final);
// The final byte after the aliases ('C' -> '5' and so on).
std::uint8_t NrcAlias(std::uint8_t final);

}  // namespace vt

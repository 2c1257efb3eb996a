#include "pkg/terminal/ibm/colours.hpp"

namespace terminal::ibm {

namespace {

constexpr std::array<NRGBA, 8> kColours = {{
    {0x00, 0x00, 0x00, 0xFF},  // F0 black (neutral)
    {0x58, 0x8C, 0xFF, 0xFF},  // F1 blue
    {0xFF, 0x45, 0x45, 0xFF},  // F2 red
    {0xFF, 0x6E, 0xD2, 0xFF},  // F3 pink
    {0x3C, 0xE6, 0x50, 0xFF},  // F4 green
    {0x40, 0xE0, 0xE8, 0xFF},  // F5 turquoise
    {0xFF, 0xF0, 0x46, 0xFF},  // F6 yellow
    {0xFF, 0xFF, 0xFF, 0xFF},  // F7 white (neutral)
}};

}  // namespace

std::optional<NRGBA> ibmColours(uint8_t code) {
  if (code < 0xF0 || code > 0xF7) return std::nullopt;
  return kColours[code - 0xF0];
}

const std::array<CursorHintEntry, 4>& cursorHint() {
  static const std::array<CursorHintEntry, 4> table = {{
      {"", std::nullopt},
      {"NUMERIC", ibmColours(kIBMTurquoise)},
      {"HIDDEN", ibmColours(kIBMRed)},
      {"BYPASS", ibmColours(kIBMBlue)},
  }};
  return table;
}

}  // namespace terminal::ibm

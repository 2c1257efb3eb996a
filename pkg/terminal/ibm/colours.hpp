// What the IBM 3270 and 5250 terminals share on screen: the IBM colour
// codes F0 to F7, and the cursor hints (a status-row word and a cursor
// colour for the kind of field under the cursor).
#pragma once

#include "pkg/terminal/ibm/family.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "pkg/terminal/types.hpp"

namespace terminal::ibm {

// The colour of an IBM colour code F0 to F7 (all opaque), or nothing for
// any other code.
std::optional<NRGBA> ibmColours(uint8_t code);

// Opaque black, the background of every drawn cell unless a colour says
// otherwise.
inline constexpr NRGBA kIBMBlack{0, 0, 0, 0xFF};

// The colours of the codes the terminals name.
inline constexpr uint8_t kIBMBlue = 0xF1, kIBMRed = 0xF2, kIBMGreen = 0xF4, kIBMTurquoise = 0xF5,
                         kIBMYellow = 0xF6, kIBMWhite = 0xF7;

// The kind of field under the cursor: 0 none, 1 numeric, 2 hidden
// (non-display), 3 bypass (protected).
struct CursorHintEntry {
  std::string_view Text;  // shown on the status row; empty for kind 0
  std::optional<NRGBA> Colour;
};
const std::array<CursorHintEntry, 4>& cursorHint();

}  // namespace terminal::ibm

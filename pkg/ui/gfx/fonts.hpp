// The font files embedded at build time (see fonts/LICENSES.md).
#pragma once

#include <cstddef>
#include <span>

namespace gfx::fonts {

// DejaVu Sans Mono Book and Bold: the monospaced family TerminalMono.
std::span<const unsigned char> MonoRegular();
std::span<const unsigned char> MonoBold();
// Material Icons Regular: the icon font.
std::span<const unsigned char> Icons();

}  // namespace gfx::fonts

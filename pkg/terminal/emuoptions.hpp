// The package's options for xterm emulations built from now on (scrollback
// limit and palette scheme), the graphics policy, and the colour tables they
// draw from: the default 256-colour table (16 base colours, a 6x6x6 cube and
// 24 greys) and the palette schemes "xterm", "vga", "tango" and "solarized".
//
// Threading: the current options are replaced as a whole and read as a whole
// (an atomic shared pointer); a reader never sees a half-written record.
// The tables are built once, on first use, and only read afterwards.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/terminal/types.hpp"

namespace terminal {

using Palette256 = std::array<NRGBA, 256>;

// Scrollback lines: the default and the accepted range.
inline constexpr int DefaultScrollback = 10000;
inline constexpr int MinScrollback = 100;
inline constexpr int MaxScrollback = 200000;

struct Options {
  // Scrollback lines an xterm keeps; 0 means DefaultScrollback.
  int Scrollback = 0;
  // "xterm", "vga", "tango" or "solarized"; empty means "xterm".
  std::string Palette;

  // Filled by SetOptions.
  std::shared_ptr<const Palette256> palette;
  std::optional<Colours> colours;
};

// Validates and installs new options; answers the warnings (none, one or
// two). Emulations built earlier keep the options they read.
std::vector<std::string> SetOptions(const Options& o);
// The options in force (the defaults until SetOptions is called).
std::shared_ptr<const Options> currentOptions();

struct GraphicsPolicy {
  bool Sixel = true;
  bool Kitty = true;
  int64_t MaxMemory = 0;  // kitty image bytes; 0 or less means 256 MiB
};
// The policy; nothing in the system changes it.
GraphicsPolicy graphicsPolicy();

// The default 256-colour table.
const Palette256& defaultPalette();
// The scheme's palette and default colours; false for an unknown name.
bool paletteScheme(std::string_view name, Palette256& pal, std::optional<Colours>& colours);

}  // namespace terminal

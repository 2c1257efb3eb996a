// Pointer shapes a host may ask for by name (OSC 22), as the view shows them.
#pragma once

#include <optional>
#include <string_view>

#include "pkg/ui/gfx/event.hpp"

namespace terminalview {

// The shape for a name; nothing for a name outside the table (the screen
// then falls back to its own choice).
std::optional<gfx::Cursor> cursorNamed(std::string_view name);

}  // namespace terminalview

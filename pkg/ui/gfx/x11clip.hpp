// Reading the X11 CLIPBOARD selection ourselves, for what SDL cannot read:
// SDL 2.26 gives up on selections that their owner sends in pieces (the
// INCR protocol of ICCCM 2.7.2), which owners use for large texts, so a
// paste of a few megabytes would arrive empty.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

namespace gfx {

// The clipboard's text as UTF8_STRING, at most max bytes (the rest is not
// read), through a connection of its own to the display of $DISPLAY, so
// that SDL's event queue is not touched. Nothing when there is no X display,
// no owner, the owner refuses the conversion or the time runs out. Blocks
// for at most timeout. The owner must not be this thread's own window (it
// could not answer): SDL reads its own selection.
std::optional<std::string> ReadX11Clipboard(size_t max, std::chrono::milliseconds timeout);
// The window that owns the CLIPBOARD selection now, 0 for none or no X display.
unsigned long X11ClipboardOwner();

}  // namespace gfx

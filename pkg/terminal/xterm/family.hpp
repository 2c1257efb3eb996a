// Included first by every header of pkg/terminal/xterm: the build defines
// QD_LINKS_TERMINAL_XTERM only for targets that link terminal_xterm, so a family below
// it (or any target that does not list it) fails here at compile time rather
// than reaching past the layering by accident.
#pragma once

#if !defined(QD_LINKS_TERMINAL_XTERM)
#error "pkg/terminal/xterm is not among this target's dependencies: link terminal_xterm (a lower family must not include it)"
#endif

// The xterm builds on the graphics family: its names are the xterm's too.
namespace terminal::graphics {}
namespace terminal::xterm {
using namespace terminal::graphics;
}  // namespace terminal::xterm

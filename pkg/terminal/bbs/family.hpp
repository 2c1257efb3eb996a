// Included first by every header of pkg/terminal/bbs: the build defines
// QD_LINKS_TERMINAL_BBS only for targets that link terminal_bbs, so a family
// below it (or any target that does not list it) fails here at compile time
// rather than reaching past the layering by accident.
#pragma once

#if !defined(QD_LINKS_TERMINAL_BBS)
#error "pkg/terminal/bbs is not among this target's dependencies: link terminal_bbs (a lower family must not include it)"
#endif

// ANSI-BBS builds on the xterm: its names are ANSI-BBS's too.
namespace terminal::xterm {}
namespace terminal::bbs {
using namespace terminal::xterm;
}  // namespace terminal::bbs

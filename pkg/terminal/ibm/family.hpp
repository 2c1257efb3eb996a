// Included first by every header of pkg/terminal/ibm: the build defines
// QD_LINKS_TERMINAL_IBM only for targets that link terminal_ibm, so a family
// below it (or any target that does not list it) fails here at compile time
// rather than reaching past the layering by accident.
#pragma once

#if !defined(QD_LINKS_TERMINAL_IBM)
#error "pkg/terminal/ibm is not among this target's dependencies: link terminal_ibm (a lower family must not include it)"
#endif

// The IBM terminals fall back on an xterm before record mode: its names are
// theirs too.
namespace terminal::xterm {}
namespace terminal::ibm {
using namespace terminal::xterm;
}  // namespace terminal::ibm

// Included first by every header of pkg/terminal/videotex: the build defines
// QD_LINKS_TERMINAL_VIDEOTEX only for targets that link terminal_videotex, so a family below
// it (or any target that does not list it) fails here at compile time rather
// than reaching past the layering by accident.
#pragma once

#if !defined(QD_LINKS_TERMINAL_VIDEOTEX)
#error "pkg/terminal/videotex is not among this target's dependencies: link terminal_videotex (a lower family must not include it)"
#endif

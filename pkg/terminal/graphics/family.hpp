// Included first by every header of pkg/terminal/graphics: the build defines
// QD_LINKS_TERMINAL_GRAPHICS only for targets that link terminal_graphics, so a family below
// it (or any target that does not list it) fails here at compile time rather
// than reaching past the layering by accident.
#pragma once

#if !defined(QD_LINKS_TERMINAL_GRAPHICS)
#error "pkg/terminal/graphics is not among this target's dependencies: link terminal_graphics (a lower family must not include it)"
#endif

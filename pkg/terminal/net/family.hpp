// Included first by every header of pkg/terminal/net: the build defines
// QD_LINKS_TERMINAL_NET only for targets that link terminal_net, so a family below
// it (or any target that does not list it) fails here at compile time rather
// than reaching past the layering by accident.
#pragma once

#if !defined(QD_LINKS_TERMINAL_NET)
#error "pkg/terminal/net is not among this target's dependencies: link terminal_net (a lower family must not include it)"
#endif

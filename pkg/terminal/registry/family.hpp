// Included first by every header of pkg/terminal/registry: the build defines
// QD_LINKS_TERMINAL_REGISTRY only for targets that link terminal_registry, so a family below
// it (or any target that does not list it) fails here at compile time rather
// than reaching past the layering by accident.
#pragma once

#if !defined(QD_LINKS_TERMINAL_REGISTRY)
#error "pkg/terminal/registry is not among this target's dependencies: link terminal_registry (a lower family must not include it)"
#endif

// The registry builds every emulation: their families' names are its own.
namespace terminal::xterm {}
namespace terminal::bbs {}
namespace terminal::videotex {}
namespace terminal::ibm {}
namespace terminal::registry {
using namespace terminal::xterm;
using namespace terminal::bbs;
using namespace terminal::videotex;
using namespace terminal::ibm;
}  // namespace terminal::registry

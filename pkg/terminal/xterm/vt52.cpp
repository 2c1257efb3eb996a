// The VT52 key codes. VT52 mode itself (the escape codes) is the engine's.
#include "pkg/terminal/xterm/vtfilter.hpp"

namespace terminal::xterm {

std::string_view vtFilter::vt52Key(Key k) {
  switch (k) {
    case KeyUp: return "\x1b" "A";
    case KeyDown: return "\x1b" "B";
    case KeyRight: return "\x1b" "C";
    case KeyLeft: return "\x1b" "D";
    case KeyHome: return "\x1b" "H";
    case KeyF1: return "\x1b" "P";
    case KeyF2: return "\x1b" "Q";
    case KeyF3: return "\x1b" "R";
    default: return {};
  }
}

}  // namespace terminal::xterm

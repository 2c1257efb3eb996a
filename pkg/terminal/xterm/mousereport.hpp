// xterm mouse and focus reports. The VT engine keeps the mouse and focus
// modes the host sets (DEC private modes 9, 1000-1006, 1015, 1016) with its
// other modes, so a full reset clears them with the rest; mouseModes is a
// copy of them taken when a report is due, and builds every report in the
// encoding the host asked for: X10 bytes, UTF-8 coordinates (1005), SGR
// (1006), urxvt (1015) or SGR pixels (1016).
//
// Threading: a value; the xterm takes it from the engine under the
// session's screen lock.
#pragma once

#include "pkg/terminal/xterm/family.hpp"

#include <array>
#include <cstdint>
#include <string>

#include "pkg/terminal/types.hpp"

namespace vt {
class Engine;
}

namespace terminal::xterm {

class mouseModes {
 public:
  // The tracked modes.
  enum Mode : uint8_t {
    X10 = 0,        // 9
    Normal,         // 1000
    Highlight,      // 1001, handled as normal tracking
    ButtonEvent,    // 1002
    AnyEvent,       // 1003
    FocusEvents,    // 1004
    UTF8Coords,     // 1005
    SGR,            // 1006
    URxvt,          // 1015
    SGRPixels,      // 1016
    modeCount,
  };

  // The modes the engine holds now.
  static mouseModes of(const vt::Engine& e);
  bool on(Mode m) const { return on_[m]; }
  // Any tracking mode (9, 1000, 1001, 1002, 1003) is on.
  bool tracking() const;
  // 1002 or 1003 is on.
  bool motion() const { return on_[ButtonEvent] || on_[AnyEvent]; }
  // The report for ev with cells of cellW x cellH pixels; empty when none
  // is due.
  std::string report(const MouseEvent& ev, int cellW, int cellH) const;

 private:
  std::array<bool, modeCount> on_{};
};

// "\x1b[<" b ";" c ";" r and 'm' for a release, else 'M'.
std::string sgrMouse(int b, int c, int r, bool release);
// The character n + 32 (at most U+07FF) in UTF-8.
std::string utf8Coord(int n);

}  // namespace terminal::xterm

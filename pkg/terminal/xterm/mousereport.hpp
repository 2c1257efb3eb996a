// xterm mouse and focus reports. The xterm emulation keeps its own table of
// the mouse and focus modes the host sets (DEC private modes 9, 1000-1006,
// 1015, 1016), taken from the raw host output before the byte filter, and
// builds every report itself in the encoding the host asked for: X10 bytes,
// UTF-8 coordinates (1005), SGR (1006), urxvt (1015) or SGR pixels (1016).
//
// Threading: no lock of its own; scan runs inside the xterm's Write and the
// queries and reports inside the session's calls, all under its screen lock.
#pragma once

#include "pkg/terminal/xterm/family.hpp"

#include <array>
#include <cstdint>
#include <span>
#include <string>

#include "pkg/terminal/types.hpp"

namespace terminal::xterm {

// Parameter bytes of one CSI ? sequence the scanner keeps; more are ignored.
inline constexpr size_t mouseMaxParams = 64;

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

  // Follows CSI ? Pm h and CSI ? Pm l through the host output of one write;
  // the scanner state carries over to the next.
  void scan(std::span<const uint8_t> p);
  bool on(Mode m) const { return on_[m]; }
  // Any tracking mode (9, 1000, 1001, 1002, 1003) is on.
  bool tracking() const;
  // 1002 or 1003 is on.
  bool motion() const { return on_[ButtonEvent] || on_[AnyEvent]; }
  // The report for ev with cells of cellW x cellH pixels; empty when none
  // is due.
  std::string report(const MouseEvent& ev, int cellW, int cellH) const;

 private:
  void apply(bool set);

  int state_ = 0;  // 0 idle, 1 after ESC, 2 after ESC [, 3 in ESC [ ? parameters
  std::array<char, mouseMaxParams> params_{};
  size_t np_ = 0;
  std::array<bool, modeCount> on_{};
};

// "\x1b[<" b ";" c ";" r and 'm' for a release, else 'M'.
std::string sgrMouse(int b, int c, int r, bool release);
// The character n + 32 (at most U+07FF) in UTF-8.
std::string utf8Coord(int n);

}  // namespace terminal::xterm

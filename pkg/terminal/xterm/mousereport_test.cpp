/*
 * Runs host mode sequences through a real engine and checks the reports and flags that mouseModes
 * then gives. after() writes a case's bytes to a fresh engine and returns the copied modes, so no
 * case depends on another. The first table pins the exact bytes for each encoding, and the second
 * pins which sequences set, clear or keep the modes.
 */
#include "pkg/terminal/xterm/mousereport.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pkg/vt/engine.hpp"

namespace terminal::xterm {
namespace {

// x and y are cells from 0, while reports count from 1; fx and fy are the position within the cell
// as a fraction of its size.
MouseEvent ev(MouseKind k, int button, int x, int y, Mod m = 0, float fx = 0, float fy = 0) {
  MouseEvent e;
  e.Kind = k;
  e.Button = button;
  e.X = x;
  e.Y = y;
  e.Mod = m;
  e.FX = fx;
  e.FY = fy;
  return e;
}

mouseModes after(std::string_view host) {
  vt::Engine e(80, 24);
  e.Close();
  e.Write(host);
  return mouseModes::of(e);
}

struct ReportCase {
  const char* modes;
  MouseEvent e;
  std::string want;
};

TEST(MouseReport, Table) {
  // Byte reports add 32 to the button code and 33 to a zero-based cell: wheel 0 is 64 + 32 = '`',
  // and column 222 gives 255, the last that fits a byte. Modifiers add 4, 8 and 16, except in mode
  // 9. In UTF-8, column 299 becomes 332, and larger values stop at U+07FF. In pixels, cell 2 at
  // half of width 8 is 16 + 4 + 1 = 21; a fraction of 1.0 stays at 24, inside the cell.
  const std::vector<ReportCase> cases = {
      {"\x1b[?1000h", ev(MousePress, 0, 0, 0), "\x1b[M !!"},
      {"\x1b[?1000h", ev(MouseRelease, 0, 0, 0), "\x1b[M#!!"},
      {"\x1b[?1000h", ev(MouseWheel, 0, 0, 0), "\x1b[M`!!"},
      {"\x1b[?1000h", ev(MouseMotion, 0, 0, 0), ""},
      {"\x1b[?1000;1006h", ev(MousePress, 0, 9, 4), "\x1b[<0;10;5M"},
      {"\x1b[?1000;1006h", ev(MouseRelease, 0, 9, 4), "\x1b[<0;10;5m"},
      {"\x1b[?1000;1006h", ev(MouseWheel, 1, 9, 4, ModCtrl), "\x1b[<81;10;5M"},
      {"\x1b[?9h", ev(MousePress, 2, 0, 0, ModShift), "\x1b[M\"!!"},
      {"\x1b[?9h", ev(MouseRelease, 2, 0, 0), ""},
      {"\x1b[?1002h", ev(MouseMotion, 0, 0, 0), "\x1b[M@!!"},
      {"\x1b[?1002h", ev(MouseMotion, -1, 0, 0), ""},
      {"\x1b[?1003h", ev(MouseMotion, -1, 0, 0), "\x1b[MC!!"},
      {"\x1b[?1000h", ev(MousePress, 0, 222, 0), std::string("\x1b[M ") + char(255) + "!"},
      {"\x1b[?1000h", ev(MousePress, 0, 223, 0), ""},
      {"\x1b[?1000;1015h", ev(MousePress, 0, 0, 0), "\x1b[32;1;1M"},
      {"\x1b[?1000;1015h", ev(MouseRelease, 1, 0, 0), "\x1b[35;1;1M"},
      {"\x1b[?1000;1005h", ev(MousePress, 0, 299, 0), "\x1b[M \xc5\x8c!"},
      {"\x1b[?1000;1005h", ev(MousePress, 0, 2015, 0), "\x1b[M \xdf\xbf!"},
      {"\x1b[?1000;1005h", ev(MousePress, 0, 5000, 0), "\x1b[M \xdf\xbf!"},
      {"\x1b[?1000;1016h", ev(MousePress, 0, 2, 1, 0, 0.5f, 0), "\x1b[<0;21;17M"},
      {"\x1b[?1000;1016h", ev(MousePress, 0, 2, 1, 0, 1.0f, 0), "\x1b[<0;24;17M"},
      {"\x1b[?1006h", ev(MousePress, 0, 0, 0), ""},
      {"\x1b[?1000h\x1b[?1000l", ev(MousePress, 0, 0, 0), ""},
      {"\x1b[?1000h", ev(MousePress, 1, 0, 0, ModShift | ModAlt | ModCtrl), "\x1b[M=!!"},
  };
  for (const auto& c : cases) {
    mouseModes m = after(c.modes);
    EXPECT_EQ(m.report(c.e, 8, 16), c.want) << "modes " << (c.modes + 3) << " kind " << int(c.e.Kind) << " x "
                                            << c.e.X;
  }
}

TEST(MouseReport, ModesFollowTheEngine) {
  struct ModeCase {
    const char* host;
    bool tracking, motion, focus;
  };
  // The sequence cut short must set nothing. "\x1b" "c" is split because a hex escape would take
  // the c as another digit.
  const ModeCase cases[] = {
      {"\x1b[?1002;1004h", true, true, true},
      {"\x1b[?10", false, false, false},
      {"\x1b[?1003h\x1b[?1003l", false, false, false},
      // A full reset clears them; leaving the alternate screen does not.
      {"\x1b[?1000;1004h\x1b" "c", false, false, false},
      {"\x1b[?1000;1004h\x1b[?1049h\x1b[?1049l", true, false, true},
      {"\x1b[?1000h\x1b[!p", true, false, false},
  };
  for (const auto& c : cases) {
    mouseModes m = after(c.host);
    EXPECT_EQ(m.tracking(), c.tracking) << c.host + 1;
    EXPECT_EQ(m.motion(), c.motion) << c.host + 1;
    EXPECT_EQ(m.on(mouseModes::FocusEvents), c.focus) << c.host + 1;
  }
}

}  // namespace
}  // namespace terminal::xterm

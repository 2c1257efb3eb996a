#include "pkg/terminal/xterm/mousereport.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace terminal::xterm {
namespace {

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
  mouseModes m;
  m.scan(std::span(reinterpret_cast<const uint8_t*>(host.data()), host.size()));
  return m;
}

struct reportCase {
  const char* modes;
  MouseEvent e;
  std::string want;
};

TEST(MouseReport, Table) {
  const std::vector<reportCase> cases = {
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

TEST(MouseReport, ScanSplitAcrossWrites) {
  mouseModes m;
  std::string a = "\x1b[?10", b = "00h";
  m.scan(std::span(reinterpret_cast<const uint8_t*>(a.data()), a.size()));
  EXPECT_FALSE(m.tracking());
  m.scan(std::span(reinterpret_cast<const uint8_t*>(b.data()), b.size()));
  EXPECT_TRUE(m.tracking());
  EXPECT_FALSE(m.motion());
}

TEST(MouseReport, EscapeRestartsScan) {
  // ESC ESC [ ? 1000 h: the filter treats the second ESC as the start, and so
  // must the scanner, or the two disagree about the mode.
  mouseModes m = after("\x1b\x1b[?1000h");
  EXPECT_TRUE(m.tracking());
  m = after("\x1b[?1002;1004h");
  EXPECT_TRUE(m.motion());
  EXPECT_TRUE(m.on(mouseModes::FocusEvents));
}

TEST(MouseReport, LongParameterListBounded) {
  std::string s = "\x1b[?" + std::string(200, ';') + "1000h";
  mouseModes m = after(s);
  EXPECT_FALSE(m.tracking()) << "parameters past the cap are ignored";
}

}  // namespace
}  // namespace terminal::xterm

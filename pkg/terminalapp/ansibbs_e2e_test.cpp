// PC ANSI art end to end: socat serves a small piece of art of this test on
// loopback; the real qdterminal, on an X server of its own, opens
// 'telnet://127.0.0.1:PORT?emulation=ansi-bbs'; a picture of the window is
// probed cell by cell. The art marks the first and the last cell of the
// 80 x 25 grid, so the grid's size and place are checked with its colours.
// The picture is kept as terminalapp-shots/ansibbs-art.ppm in the build
// folder for a person to look at.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cmath>
#include <memory>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "pkg/terminalapp/testsupport/e2e.hpp"
#include "pkg/terminalapp/testsupport/window.hpp"

namespace {

using namespace e2e;

// The xterm palette the session draws with.
constexpr uint32_t kBrightRed = 0xFF0000, kGreen = 0x00CD00, kBlue = 0x0000EE, kBrightYellow = 0xFFFF00,
                   kCyan = 0x00CDCD, kBrightMagenta = 0xFF00FF;

// Code page 437: DB full block, DF upper half block.
const std::string kArt =
    "\x1b[0m\x1b[2J\x1b[1;1H"
    "\x1b[1;31m\xDB\xDB\xDB\xDB\xDB\xDB\xDB\xDB\xDB\xDB"  // (0-9, 0) bold red: bright red blocks
    "\x1b[0;32m\xDB\xDB"                                 // (10-11, 0) green blocks
    "\x1b[44m  "                                         // (12-13, 0) blue background
    "\x1b[1;33;44m\xDF"                                  // (14, 0) bright yellow over blue
    "\x1b[13;40H\x1b[0;36m\xDB"                          // (39, 12) cyan block
    "\x1b[25;80H\x1b[1;35m\xDB"                          // (79, 24) bright magenta: the last cell
    "\x1b[0m\x1b[?25l";

// True once something listens on 127.0.0.1:port (read from /proc, so the
// one connection socat accepts is left for the terminal).
bool listening(int port) {
  const std::string local = fmt::format("0100007F:{:04X}", port);
  std::istringstream in(readFile("/proc/net/tcp"));
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string sl, addr, rem, st;
    f >> sl >> addr >> rem >> st;
    if (addr == local && st == "0A") return true;
  }
  return false;
}

// The grid in the window's picture, found from the ten bright red blocks
// of row 0, which fill their cells exactly.
struct Grid {
  double x0 = 0, y0 = 0, cw = 0;
  int ch = 0;
  bool ok = false;
  static Grid Find(const Picture& p) {
    Grid g;
    for (int y = 0; y < p.h && !g.ok; ++y) {
      int run = 0, start = -1;
      for (int x = 0; x <= p.w; ++x) {
        if (x < p.w && p.at(x, y) == kBrightRed) {
          if (run++ == 0) start = x;
          continue;
        }
        if (run >= 40) {
          int h = 0;
          while (p.at(start, y + h) == kBrightRed) h++;
          g.cw = run / 10.0, g.ch = h, g.x0 = start, g.y0 = y, g.ok = h > 4;
          break;
        }
        run = 0;
      }
    }
    return g;
  }
  // Pixels of colour c inside cell (col, row), its outermost pixel ring left
  // out (the cells' edges are rounded).
  int Count(const Picture& p, int col, int row, uint32_t c, int y0off = 0, int y1off = 0) const {
    int n = 0;
    for (int y = int(y0) + row * ch + 1 + y0off; y < int(y0) + (row + 1) * ch - 1 - y1off; ++y)
      for (int x = xa(col); x < xa(col + 1) - 2; ++x) n += p.at(x, y) == c;
    return n;
  }
  int Area(int col) const { return (xa(col + 1) - 2 - xa(col)) * (ch - 2); }
  int xa(int col) const { return int(std::lround(x0 + col * cw)) + 1; }
};

class AnsiBBSE2E : public WindowTest {
 protected:
  void SetUp() override { SetUpWindow("ansibbs"); }
  void TearDown() override {
    WindowTest::TearDown();
    socat.reset();
  }
  std::unique_ptr<Program> socat;
};

TEST_F(AnsiBBSE2E, ArtShowsOnTheEightyByTwentyFiveGrid) {
  const fs::path art = home / "art.ans";
  std::ofstream(art, std::ios::binary) << kArt;
  const int port = qdtest::LoopbackPort();
  ASSERT_NE(port, 0);
  // After the art the line stays open (an ended session would cover the
  // bottom row with its banner) until the terminal goes away.
  socat = std::make_unique<Program>(
      std::vector<std::string>{"/usr/bin/socat", fmt::format("TCP-LISTEN:{},bind=127.0.0.1,reuseaddr", port),
                               fmt::format("SYSTEM:cat '{}'; cat >/dev/null", art.string())},
      std::vector<std::string>{"PATH=/usr/bin:/bin"});
  ASSERT_NE(socat->pid(), 0);
  ASSERT_TRUE(waitFor([&] { return listening(port); })) << "socat does not listen";

  launch(fmt::format("telnet://127.0.0.1:{}?emulation=ansi-bbs", port));
  if (HasFatalFailure()) return;

  // The window is redrawn by the program's own frames; look until the last
  // cell is drawn (or give up after 30 s).
  Picture p;
  Grid g;
  waitFor([&] {
    p = shot("ansibbs-art.ppm");
    g = Grid::Find(p);
    return g.ok && g.Count(p, 79, 24, kBrightMagenta) > 0;
  });
  ASSERT_TRUE(g.ok) << "no bright red blocks on row 0";
  EXPECT_GT(g.cw, 4);
  // A PC cell is twice as high as it is wide.
  EXPECT_NEAR(g.cw / g.ch, 0.5, 0.08);

  for (int c = 0; c < 10; ++c) EXPECT_EQ(g.Count(p, c, 0, kBrightRed), g.Area(c)) << "bold red block " << c;
  for (int c : {10, 11}) EXPECT_EQ(g.Count(p, c, 0, kGreen), g.Area(c)) << "green block " << c;
  for (int c : {12, 13}) EXPECT_EQ(g.Count(p, c, 0, kBlue), g.Area(c)) << "blue background " << c;
  // The upper half block: bright yellow over the blue background.
  EXPECT_GT(g.Count(p, 14, 0, kBrightYellow), g.Area(14) / 3);
  EXPECT_GT(g.Count(p, 14, 0, kBlue), g.Area(14) / 3);
  EXPECT_EQ(g.Count(p, 14, 0, kBrightYellow, g.ch / 2 + 1, 0), 0) << "only on top";
  EXPECT_GT(g.Count(p, 14, 0, kBlue, g.ch / 2 + 1, 0), 0) << "blue below";
  EXPECT_EQ(g.Count(p, 39, 12, kCyan), g.Area(39)) << "cyan block mid-screen";
  // The last cell of the 80 x 25 grid, and nothing of it beyond.
  EXPECT_EQ(g.Count(p, 79, 24, kBrightMagenta), g.Area(79)) << "the last cell";
  EXPECT_EQ(g.Count(p, 80, 24, kBrightMagenta), 0);
  EXPECT_EQ(g.Count(p, 79, 25, kBrightMagenta), 0);
}

}  // namespace

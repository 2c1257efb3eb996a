// A Minitel page end to end: the real qdterminal, on an X server of its own,
// opens 'ws://127.0.0.1:PORT/' (Minitel is the default emulation of WebSocket
// addresses) against websocketd on loopback, which sends xtel's meteo.vdt
// page and then waits for one line from the terminal before it closes. A
// picture of the window (ImageMagick's import) is probed cell by cell: the
// page in the Minitel font, its mosaics and double height, the connection
// letter "C", and the Minitel soft keys; after Envoi (Enter) the server
// closes and the letter turns to "F". The pictures are kept as
// terminalapp-shots/minitel-page*.ppm in the build folder.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "pkg/terminalapp/testsupport/e2e.hpp"
#include "pkg/terminalapp/testsupport/window.hpp"

extern char** environ;

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using namespace e2e;

constexpr uint32_t kBlack = 0x000000, kRed = 0xFF0000, kBlue = 0x0000FF, kCyan = 0x00FFFF,
                   kWhite = 0xFFFFFF;
constexpr uint32_t kKey = 0x1E232E;  // the theme's card colour, which soft keys are filled with

// meteo.vdt's grid in the window's picture: rows 7-24 have cyan background
// from column 1 to 16, with nothing drawn on row 7 or in column 16.
struct Grid {
  double x0 = 0, y0 = 0, cw = 0, ch = 0;
  bool ok = false;
  static Grid Find(const Picture& p) {
    Grid g;
    // The longest cyan run is the panel's (the "ENVOI" and "SUITE" labels
    // on cyan are five cells wide); its first pixel row is row 7's.
    int cyanY = -1, cyanStart = -1, cyanRun = 0;
    for (int y = 0; y < p.h; ++y) {
      int run = 0;
      for (int x = 0; x <= p.w; ++x) {
        if (x < p.w && p.at(x, y) == kCyan) {
          run++;
          continue;
        }
        if (run > cyanRun + 2) cyanY = y, cyanStart = x - run, cyanRun = run;
        run = 0;
      }
    }
    if (cyanRun < 16 * 5) return g;
    if (cyanY < 0) return g;
    g.cw = cyanRun / 16.0;
    g.x0 = cyanStart - g.cw;
    // Down column 16, spaces on cyan from row 7 to row 24.
    const int x = int(g.x0 + 16.5 * g.cw);
    int h = 0;
    while (p.at(x, cyanY + h) == kCyan) h++;
    if (h < 18 * 6) return g;
    g.ch = h / 18.0;
    g.y0 = cyanY - 7 * g.ch;
    g.ok = true;
    return g;
  }
  // Pixels of colour c inside cell (col, row), its outermost pixel ring left
  // out (the cells' edges are rounded).
  int Count(const Picture& p, int col, int row, uint32_t c) const {
    int n = 0;
    for (int y = ya(row) + 1; y < ya(row + 1) - 1; ++y)
      for (int x = xa(col) + 1; x < xa(col + 1) - 1; ++x) n += p.at(x, y) == c;
    return n;
  }
  int Area(int col, int row) const { return (xa(col + 1) - xa(col) - 2) * (ya(row + 1) - ya(row) - 2); }
  int xa(int col) const { return int(std::lround(x0 + col * cw)); }
  int ya(int row) const { return int(std::lround(y0 + row * ch)); }
};

class MinitelE2E : public WindowTest {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists(QD_XTEL_PAGES "/meteo.vdt")) GTEST_FAIL() << "run scripts/install-deps for the pages";
    SetUpWindow("minitel");
  }
  void TearDown() override {
    WindowTest::TearDown();
    if (server) server->Stop();
  }
  std::unique_ptr<Program> server;  // websocketd
};

TEST_F(MinitelE2E, MeteoPageLetterAndSoftKeys) {
  const int port = qdtest::LoopbackPort();
  ASSERT_NE(port, 0);
  const std::string page = QD_XTEL_PAGES "/meteo.vdt";
  server = std::make_unique<Program>(
      std::vector<std::string>{"websocketd", "--address=127.0.0.1", fmt::format("--port={}", port), "--binary=true",
                               "--loglevel=error", "sh", "-c", fmt::format("cat '{}'; read x", page)},
      std::vector<std::string>{"PATH=/usr/bin:/bin"});
  ASSERT_NE(server->pid(), 0) << "websocketd did not start";
  // websocketd listens once it is up.
  ASSERT_TRUE(waitFor([&] { return accepting(port); }, 20s)) << "websocketd does not listen";

  launch(fmt::format("ws://127.0.0.1:{}/", port));
  if (HasFatalFailure()) return;

  // The window is redrawn by the program's own frames; look until the page
  // is on it, with the status letter (or give up after 30 s).
  Picture p;
  Grid g;
  auto end = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < end) {
    p = shot("minitel-page.ppm");
    g = Grid::Find(p);
    if (g.ok && g.Count(p, 38, 0, kWhite) > g.Area(38, 0) / 3 && g.Count(p, 20, 24, kRed) > 0) break;
    std::this_thread::sleep_for(200ms);
  }
  ASSERT_TRUE(g.ok) << "the page's cyan panel was not found";
  EXPECT_GT(g.cw, 5);
  EXPECT_GT(g.ch, 6);

  // The connection letter: "C", black on white, at column 38 of row 0.
  const int cBlack = g.Count(p, 38, 0, kBlack);
  EXPECT_GT(g.Count(p, 38, 0, kWhite), g.Area(38, 0) / 3) << "letter cell";
  EXPECT_GT(cBlack, 4) << "the letter C";
  // The logo's blue mosaics on black, rows 1-5.
  int blue = 0;
  for (int c = 1; c <= 16; ++c) blue += g.Count(p, c, 1, kBlue);
  EXPECT_GT(blue, 16 * g.Area(1, 1) / 4) << "logo mosaics";
  EXPECT_EQ(g.Count(p, 17, 1, kBlue), 0) << "right of the logo";
  // "Météo du département:" in double height, in inverse video (black
  // letters on red) over rows 3 and 4; "DEPT" on row 5 in normal size. The
  // space before it is all red.
  for (int c : {19, 21, 23}) {
    EXPECT_GT(g.Count(p, c, 3, kBlack), 2) << "upper half, column " << c;
    EXPECT_GT(g.Count(p, c, 4, kBlack), 2) << "lower half, column " << c;
    EXPECT_GT(g.Count(p, c, 3, kRed), g.Area(c, 3) / 3);
  }
  EXPECT_GT(g.Count(p, 19, 5, kBlack), 2) << "D of DEPT";
  EXPECT_GT(g.Count(p, 18, 3, kRed), g.Area(18, 3) / 2) << "the space before it";
  // Text on the cyan panel: "Le magazine" on row 9 in black.
  EXPECT_GT(g.Count(p, 3, 9, kBlack), 2) << "L of Le magazine";
  EXPECT_EQ(g.Count(p, 2, 9, kBlack), 0) << "the space before it";

  // The Minitel soft keys under the page: a row of at least a dozen buttons.
  EXPECT_GE(softKeyRow(p, g.ya(25), kKey), 12) << "the soft-key bar";

  // Envoi: the server's command reads its line and ends, websocketd closes
  // the connection, and the letter turns to "F".
  sh(fmt::format("DISPLAY={} xdotool windowfocus --sync {}", x->display, win));
  ASSERT_TRUE(sh(fmt::format("DISPLAY={} xdotool key Return", x->display)).has_value());
  bool changed = false;
  end = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < end && !changed) {
    p = shot("minitel-page-ended.ppm");
    const int n = g.Count(p, 38, 0, kBlack);
    changed = n > 4 && n != cBlack && g.Count(p, 38, 0, kWhite) > g.Area(38, 0) / 3;
    if (!changed) std::this_thread::sleep_for(200ms);
  }
  EXPECT_TRUE(changed) << "the letter did not turn to F";
}

}  // namespace

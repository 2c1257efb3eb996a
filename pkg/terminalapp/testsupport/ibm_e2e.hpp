// What the IBM terminals' end-to-end tests share: qdterminal on an X server
// of its own, pictures of its window, the grid found from the cursor, and
// text and soft keys read off the picture by colour.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "pkg/terminalapp/testsupport/e2e.hpp"
#include "pkg/terminalapp/testsupport/window.hpp"

namespace ibme2e {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using namespace e2e;

// The terminal's IBM colours (blue F1, white F7, yellow F6, turquoise F5)
// and the theme's card colour, which soft keys are filled with.
inline constexpr uint32_t kIBMBlue = 0x588CFF, kIBMWhite = 0xFFFFFF, kIBMYellow = 0xFFF046, kIBMTurquoise = 0x40E0E8;
inline constexpr uint32_t kKey = 0x1E232E;

// The terminal's grid in the window's picture, found from the cursor: while
// the window has the focus it fills its cell in the colour of the field
// under it, the only solid block of that colour on the screen.
struct Grid {
  double x0 = 0, y0 = 0, cw = 0, ch = 0;
  bool ok = false;
  // The cursor in colour c at (col, row).
  static Grid Find(const Picture& p, uint32_t c, int col, int row) {
    Grid g;
    auto solid = [&](int x, int y) {
      for (int dy = 0; dy < 10; ++dy)
        for (int dx = 0; dx < 4; ++dx)
          if (p.at(x + dx, y + dy) != c) return false;
      return true;
    };
    for (int y = 0; y < p.h && !g.ok; ++y)
      for (int x = 0; x < p.w && !g.ok; ++x) {
        if (!solid(x, y)) continue;
        int h = 0;
        while (p.at(x, y + h) == c) h++;
        // Cells are a whole number of pixels high and 0.56 of that wide.
        g.ch = h, g.cw = 0.56 * h, g.x0 = x - col * g.cw, g.y0 = y - row * g.ch;
        g.ok = h > 7;
      }
    return g;
  }
  // Pixels of cell (col, row) of the same hue as colour c, the cell's
  // outermost pixel ring left out. Small text is smoothed into the black,
  // so a hue is told by how the channels compare, not by their values.
  int Ink(const Picture& p, int col, int row, uint32_t c) const {
    const int want = hue(c);
    int n = 0;
    for (int y = ya(row) + 1; y < ya(row + 1) - 1; ++y)
      for (int x = xa(col) + 1; x < xa(col + 1) - 1; ++x) n += hue(p.at(x, y)) == want;
    return n;
  }
  // 0 dark or unclear, 1 white, 2 blue, 3 yellow, 4 green.
  static int hue(uint32_t v) {
    const int r = int(v >> 16 & 0xFF), g = int(v >> 8 & 0xFF), b = int(v & 0xFF);
    if (std::max({r, g, b}) <= 0x60) return 0;
    if (std::min({r, g, b}) > 0xA0 && std::max({r, g, b}) - std::min({r, g, b}) < 0x40) return 1;
    if (b > r + 0x30 && b > g + 0x10) return 2;
    if (r > b + 0x30 && g > b + 0x30 && std::abs(r - g) < 0x40) return 3;
    if (g > r + 0x30 && g > b + 0x30) return 4;
    return 0;
  }
  // Pixels of the cell that are not black: the weight of its character.
  int Lit(const Picture& p, int col, int row) const {
    int n = 0;
    for (int y = ya(row) + 1; y < ya(row + 1) - 1; ++y)
      for (int x = xa(col) + 1; x < xa(col + 1) - 1; ++x) {
        uint32_t v = p.at(x, y);
        n += std::max({v >> 16 & 0xFF, v >> 8 & 0xFF, v & 0xFF}) > 0x60;
      }
    return n;
  }
  int xa(int col) const { return int(std::lround(x0 + col * cw)); }
  int ya(int row) const { return int(std::lround(y0 + row * ch)); }
};

// qdterminal on an X server of its own, with pictures of its window.
class IBME2E : public WindowTest {
 protected:
  void SetUp() override { SetUpWindow("ibm"); }
  // Pictures until cond holds of one (or 30 s have gone); the last picture.
  // The grid is found once, from the cursor in colour c at (col, row).
  template <class F>
  Picture shootUntil(const std::string& keep, Grid& g, uint32_t c, int col, int row, F cond) {
    Picture p;
    auto end = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < end) {
      p = shot(keep);
      if (!g.ok) g = Grid::Find(p, c, col, row);
      if (g.ok && cond(p)) break;
      std::this_thread::sleep_for(200ms);
    }
    return p;
  }
  // Each character of text at (col, row) in colour c, a blank showing no
  // ink and any other character some.
  void expectText(const Picture& p, const Grid& g, int col, int row, std::string_view text, uint32_t c) {
    for (size_t i = 0; i < text.size(); ++i) {
      const int at = col + int(i);
      if (text[i] == ' ') {
        EXPECT_EQ(g.Lit(p, at, row), 0) << "blank at column " << at << " of row " << row << " (" << text << ")";
      } else {
        EXPECT_GT(g.Ink(p, at, row, c), 0) << "'" << text[i] << "' at column " << at << " of row " << row << " ("
                                           << text << ")";
      }
    }
  }
  // The widest row of soft-key buttons below the grid.
  int softKeys(const Picture& p, const Grid& g, int rows) {
    return softKeyRow(p, g.ya(rows), kKey);
  }
};

}  // namespace ibme2e

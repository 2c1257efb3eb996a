// A Prestel page end to end: the real qdterminal, on an X server of its
// own, opens 'telnet://127.0.0.1:PORT?emulation=prestel' against a loopback
// listener of this test that serves the test page and keeps the line open;
// a picture of the window (ImageMagick's import) is probed cell by cell.
// The picture is also kept as terminalapp-shots/prestel-page.ppm in the
// build folder for a person to look at.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stop_token>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "pkg/terminalapp/testsupport/e2e.hpp"
#include "pkg/terminalapp/testsupport/window.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using namespace e2e;

// Serves page to the first connection on a loopback port, then reads and
// drops what the terminal sends until the test ends, so that the session
// stays open (an ended session would cover the bottom row with its banner).
class PageServer {
 public:
  explicit PageServer(std::string page) {
    lfd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (lfd_ < 0 || ::bind(lfd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(lfd_, 4) != 0) return;
    socklen_t len = sizeof a;
    ::getsockname(lfd_, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    thread_ = std::jthread([this, page = std::move(page)](std::stop_token st) { serve(st, page); });
  }
  ~PageServer() {
    thread_.request_stop();
    if (thread_.joinable()) thread_.join();
    if (lfd_ >= 0) ::close(lfd_);
  }
  int port = 0;
  std::atomic<bool> served{false};

 private:
  void serve(std::stop_token st, const std::string& page) {
    int cfd = -1;
    while (!st.stop_requested() && cfd < 0) {
      pollfd p{lfd_, POLLIN, 0};
      if (::poll(&p, 1, 100) == 1) cfd = ::accept4(lfd_, nullptr, nullptr, SOCK_CLOEXEC);
    }
    if (cfd < 0) return;
    size_t off = 0;
    while (off < page.size()) {
      ssize_t n = ::send(cfd, page.data() + off, page.size() - off, MSG_NOSIGNAL);
      if (n <= 0) break;
      off += size_t(n);
    }
    served = off == page.size();
    char buf[4096];
    while (!st.stop_requested()) {
      pollfd p{cfd, POLLIN, 0};
      if (::poll(&p, 1, 100) == 1 && ::read(cfd, buf, sizeof buf) <= 0) break;
    }
    ::close(cfd);
  }
  int lfd_ = -1;
  std::jthread thread_;
};

constexpr uint32_t kBlack = 0x000000, kRed = 0xFF0000, kGreen = 0x00FF00, kYellow = 0xFFFF00, kBlue = 0x0000FF,
                   kCyan = 0x00FFFF, kWhite = 0xFFFFFF;
constexpr uint32_t kKey = 0x1E232E;  // the theme's card colour, which soft keys are filled with

// The page's grid in the window's picture, found from the ten red full
// blocks of row 1 (columns 1 to 10), which fill their cells exactly.
struct Grid {
  double x0 = 0, y0 = 0, cw = 0;
  int ch = 0;
  bool ok = false;
  static Grid Find(const Picture& p) {
    Grid g;
    for (int y = 0; y < p.h && !g.ok; ++y) {
      int run = 0, start = -1;
      for (int x = 0; x <= p.w; ++x) {
        if (x < p.w && p.at(x, y) == kRed) {
          if (run++ == 0) start = x;
          continue;
        }
        if (run >= 40) {  // ten blocks, each several pixels wide
          int h = 0;
          while (p.at(start, y + h) == kRed) h++;
          g.cw = run / 10.0, g.ch = h, g.x0 = start - g.cw, g.y0 = y - h, g.ok = h > 4;
          break;
        }
        run = 0;
      }
    }
    return g;
  }
  // Pixels of colour c inside cell (col, row), its outermost pixel ring left
  // out (the cells' edges are rounded).
  int Count(const Picture& p, int col, int row, uint32_t c) const {
    int n = 0;
    for (int y = int(y0) + row * ch + 1; y < int(y0) + (row + 1) * ch - 1; ++y)
      for (int x = xa(col); x < xa(col + 1) - 2; ++x) n += p.at(x, y) == c;
    return n;
  }
  // The number of pixels Count looks at in a cell.
  int Area(int col) const { return (xa(col + 1) - 2 - xa(col)) * (ch - 2); }
  int xa(int col) const { return int(std::lround(x0 + col * cw)) + 1; }
};

class PrestelE2E : public WindowTest {
 protected:
  void SetUp() override { SetUpWindow("prestel"); }
};

TEST_F(PrestelE2E, TestPageShowsItsCells) {
  std::string page = readFile(QD_PRESTEL_PAGE);
  ASSERT_FALSE(page.empty()) << QD_PRESTEL_PAGE;
  PageServer server(page);
  ASSERT_NE(server.port, 0);
  launch(fmt::format("telnet://127.0.0.1:{}?emulation=prestel", server.port));
  if (HasFatalFailure()) return;

  // The window is redrawn by the program's own frames; look until the page
  // is on it (or give up after 30 s).
  Picture p;
  Grid g;
  auto end = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < end) {
    p = shot("prestel-page.ppm");
    g = Grid::Find(p);
    if (g.ok && g.Count(p, 0, 23, kWhite) + g.Count(p, 1, 23, kWhite) > 0) break;
    std::this_thread::sleep_for(200ms);
  }
  ASSERT_TRUE(server.served) << "the page was not sent";
  ASSERT_TRUE(g.ok) << "no red blocks on row 1";
  EXPECT_GT(g.cw, 6);
  EXPECT_GT(g.ch, 8);

  // (1,0): a yellow "Q" on black.
  EXPECT_GT(g.Count(p, 1, 0, kYellow), 4) << "Q";
  EXPECT_GT(g.Count(p, 1, 0, kBlack), g.Area(1) / 3);
  // (1-10,1): full red blocks.
  for (int c = 1; c <= 10; ++c) EXPECT_EQ(g.Count(p, c, 1, kRed), g.Area(c)) << "red block " << c;
  // (13,1): a separated green block: green with black gaps.
  EXPECT_GT(g.Count(p, 13, 1, kGreen), g.Area(13) / 3);
  EXPECT_GT(g.Count(p, 13, 1, kBlack), 0) << "the separation gaps";
  // (2,2) and (2,3): the upper and lower halves of a cyan double-height "D".
  EXPECT_GT(g.Count(p, 2, 2, kCyan), 4) << "upper half of D";
  EXPECT_GT(g.Count(p, 2, 3, kCyan), 4) << "lower half of D";
  // Row 4: blue background from column 1, a yellow "Y" at (3,4), and the
  // black background again after "Yellow on blue".
  EXPECT_EQ(g.Count(p, 1, 4, kBlue), g.Area(1)) << "new background";
  EXPECT_GT(g.Count(p, 3, 4, kYellow), 4) << "Y";
  EXPECT_GT(g.Count(p, 3, 4, kBlue), g.Area(3) / 3);
  EXPECT_EQ(g.Count(p, 0, 4, kBlue), 0);
  EXPECT_EQ(g.Count(p, 25, 4, kBlue), 0) << "back to black";
  // Row 7: "#" shows as "£" at (6,7) and "_" as "#" at (16,7), in white.
  EXPECT_GT(g.Count(p, 6, 7, kWhite), 4) << "£";
  EXPECT_GT(g.Count(p, 16, 7, kWhite), 4) << "#";
  // Row 8: with hold on, the control cells show the held red block.
  EXPECT_EQ(g.Count(p, 1, 8, kRed), g.Area(1));
  EXPECT_GT(g.Count(p, 2, 8, kRed), g.Area(2) / 2) << "held mosaic in the hold cell";
  EXPECT_GT(g.Count(p, 3, 8, kRed) + g.Count(p, 3, 8, kGreen), g.Area(3) / 2) << "held mosaic after the colour change";
  // Row 23: "Key # to continue" in white.
  for (int c : {1, 2, 3, 5, 7, 8}) EXPECT_GT(g.Count(p, c, 23, kWhite), 4) << "row 23 column " << c;
  EXPECT_EQ(g.Count(p, 4, 23, kWhite), 0) << "the space after Key";

  // The Prestel soft keys under the page: a row of at least a dozen key
  // buttons (digits, * and #, Send, Home, arrows...).
  int keys = 0;
  for (int y = int(g.y0) + 24 * g.ch; y < p.h; ++y) {
    int n = 0, run = 0;
    for (int x = 0; x <= p.w; ++x) {
      if (x < p.w && p.at(x, y) == kKey) {
        run++;
        continue;
      }
      n += run >= 20;
      run = 0;
    }
    keys = std::max(keys, n);
  }
  EXPECT_GE(keys, 12) << "the soft-key bar";
}

}  // namespace

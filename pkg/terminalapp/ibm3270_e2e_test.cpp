// IBM 3270 sessions end to end: the real qdterminal, on an X server of its
// own, opens 'telnet://127.0.0.1:PORT?emulation=ibm-3278-N' against a real
// Hercules (no operating system loaded) whose console port serves its logo
// screen. A picture of the window (ImageMagick's import) is probed cell by
// cell: the protected labels in blue, the intensified values in bold white,
// the status row with the model and the cursor position, "X SYSTEM" after
// Enter (Hercules alone never answers), model 4's 24 × 80 screen in the top
// rows of its 80 × 44 grid, and the IBM soft keys. The pictures are kept as
// terminalapp-shots/ibm3270-*.ppm in the build folder.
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
#include <regex>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "pkg/terminalapp/e2e_testutil.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using namespace e2e;

// The terminal's IBM colours (blue F1, white F7, yellow F6) and the theme's
// card colour, which soft keys are filled with.
constexpr uint32_t kBlack = 0x000000, kIBMBlue = 0x588CFF, kIBMWhite = 0xFFFFFF, kIBMYellow = 0xFFF046;
constexpr uint32_t kKey = 0x1E232E;

int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int port = 0;
  socklen_t len = sizeof a;
  if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  if (fd >= 0) ::close(fd);
  return port;
}

// Hercules with one 3270 console (device 0010) on a loopback port, in a
// process group of its own that is killed whole at the end. It reads
// commands from its standard input, which a sleeping pipe keeps open.
class Hercules {
 public:
  explicit Hercules(const fs::path& dir) : dir_(dir) {
    port = freePort();
    if (port == 0) return;
    std::ofstream(dir / "herc.cnf") << "CPUSERIAL 000611\nCPUMODEL 3090\nMAINSIZE 16\nNUMCPU 1\n"
                                    << "ARCHMODE S/370\nCNSLPORT 127.0.0.1:" << port << "\n0010 3270\n";
    posix_spawnattr_t at;
    posix_spawnattr_init(&at);
    posix_spawnattr_setflags(&at, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&at, 0);
    std::vector<std::string> args = {"/bin/sh", "-c",
                                     "cd \"$0\" && sleep 600 | hercules -d -f herc.cnf >herc.log 2>&1", dir.string()};
    std::vector<std::string> env = {"PATH=/usr/bin:/bin", "HOME=" + dir.string()};
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], nullptr, &at, argv.data(), envp.data()) != 0) pid_ = 0;
    posix_spawnattr_destroy(&at);
  }
  ~Hercules() {
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  // Hercules says so in its log once the console port listens (a probe
  // connection would take the console device itself).
  bool Ready() {
    return pid_ > 0 && waitFor([&] { return log().find("Waiting for console connection") != std::string::npos; }, 30s);
  }
  // The version Hercules prints on its first line ("3.13").
  std::string Version() {
    std::smatch m;
    std::string l = log();
    return std::regex_search(l, m, std::regex("Hercules Version ([^ \r\n]+)")) ? m[1].str() : "";
  }
  std::string log() const { return readFile(dir_ / "herc.log"); }
  int port = 0;

 private:
  fs::path dir_;
  pid_t pid_ = 0;
};

// The terminal's grid in the window's picture, found from the cursor: at
// (0, 0) on a protected field it fills its cell in blue (the window has the
// focus), the only solid blue block on the screen.
struct Grid {
  double x0 = 0, y0 = 0, cw = 0, ch = 0;
  bool ok = false;
  static Grid Find(const Picture& p) {
    Grid g;
    auto solid = [&](int x, int y) {
      for (int dy = 0; dy < 10; ++dy)
        for (int dx = 0; dx < 4; ++dx)
          if (p.at(x + dx, y + dy) != kIBMBlue) return false;
      return true;
    };
    for (int y = 0; y < p.h && !g.ok; ++y)
      for (int x = 0; x < p.w && !g.ok; ++x) {
        if (!solid(x, y)) continue;
        int h = 0;
        while (p.at(x, y + h) == kIBMBlue) h++;
        // Cells are a whole number of pixels high and 0.56 of that wide.
        g.x0 = x, g.y0 = y, g.ch = h, g.cw = 0.56 * h;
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

class IBM3270E2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!sh("command -v hercules >/dev/null")) GTEST_FAIL() << "hercules is missing: run scripts/install-deps";
    x = std::make_unique<XServer>();
    if (x->display.empty()) GTEST_SKIP() << "Xvfb could not be started";
    home = fs::temp_directory_path() / fmt::format("qdt-ibm3270-{}", ::getpid());
    fs::create_directories(home / "herc");
  }
  void TearDown() override {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      for (int i = 0; i < 100 && ::waitpid(pid, nullptr, WNOHANG) != pid; ++i) std::this_thread::sleep_for(100ms);
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    herc.reset();
    x.reset();
    if (!home.empty()) fs::remove_all(home);
  }
  // Hercules, then qdterminal on its console port with this emulation.
  void open(const std::string& emulation) {
    herc = std::make_unique<Hercules>(home / "herc");
    ASSERT_NE(herc->port, 0);
    ASSERT_TRUE(herc->Ready()) << "Hercules does not listen:\n" << herc->log();
    std::vector<std::string> args = {QDTERMINAL_BINARY,
                                     fmt::format("telnet://127.0.0.1:{}?emulation={}", herc->port, emulation)};
    std::vector<std::string> env = {"HOME=" + home.string(), "PATH=/usr/bin:/bin", "DISPLAY=" + x->display,
                                    "LIBGL_ALWAYS_SOFTWARE=1"};
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    ASSERT_EQ(posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), envp.data()), 0);
    auto id = sh(fmt::format("DISPLAY={} timeout 30 xdotool search --sync --pid {} --name '^Quindle - Terminal$' | head -n1",
                             x->display, pid));
    ASSERT_TRUE(id && !id->empty()) << "no window";
    win = id->substr(0, id->find('\n'));
  }
  Picture shot(const std::string& keep) {
    Picture p;
    auto ppm = sh(fmt::format("DISPLAY={} import -window {} -depth 8 ppm:-", x->display, win));
    if (!ppm) return p;
    std::istringstream in(*ppm);
    std::string magic;
    int maxv = 0;
    in >> magic >> p.w >> p.h >> maxv;
    in.get();
    if (magic != "P6" || maxv != 255 || p.w <= 0 || p.h <= 0) return {};
    p.rgb.resize(size_t(p.w) * size_t(p.h) * 3);
    in.read(reinterpret_cast<char*>(p.rgb.data()), std::streamsize(p.rgb.size()));
    fs::create_directories(QD_SHOTS_DIR);
    std::ofstream(fs::path(QD_SHOTS_DIR) / keep, std::ios::binary) << *ppm;
    return p;
  }
  // Pictures until cond holds of one (or 30 s have gone); the last picture.
  template <class F>
  Picture shootUntil(const std::string& keep, Grid& g, F cond) {
    Picture p;
    auto end = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < end) {
      p = shot(keep);
      if (!g.ok) g = Grid::Find(p);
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
    int keys = 0;
    for (int y = g.ya(rows); y < p.h; ++y) {
      int n = 0, run = 0;
      for (int xx = 0; xx <= p.w; ++xx) {
        if (xx < p.w && p.at(xx, y) == kKey) {
          run++;
          continue;
        }
        n += run >= 20;
        run = 0;
      }
      keys = std::max(keys, n);
    }
    return keys;
  }
  std::unique_ptr<XServer> x;
  std::unique_ptr<Hercules> herc;
  fs::path home;
  pid_t pid = 0;
  std::string win;
};

TEST_F(IBM3270E2E, Model2ShowsHerculesLogoStatusRowAndSoftKeys) {
  open("ibm-3278-2");
  if (HasFatalFailure()) return;
  const std::string version = herc->Version();
  ASSERT_FALSE(version.empty()) << herc->log();

  // The logo screen is on once row 0's label and the status row's model are.
  Grid g;
  Picture p = shootUntil("ibm3270-model2.ppm", g, [&](const Picture& p) {
    return g.Ink(p, 1, 0, kIBMBlue) > 2 && g.Ink(p, 0, 24, kIBMBlue) > 2;
  });
  ASSERT_TRUE(g.ok) << "no cursor block at the top left";

  // Row 0: the protected label in blue, its intensified value in white.
  expectText(p, g, 1, 0, "Hercules Version  :", kIBMBlue);
  expectText(p, g, 21, 0, version + "  ", kIBMWhite);
  for (int c = 1; c <= 16; ++c) EXPECT_EQ(g.Ink(p, c, 0, kIBMWhite), 0) << "label column " << c;
  for (int c = 21; c < 21 + int(version.size()); ++c) EXPECT_EQ(g.Ink(p, c, 0, kIBMBlue), 0) << "value column " << c;
  // Bold: the value's "1" carries more weight than the status row's
  // regular "1" of "001/001".
  const size_t one = version.find('1');
  if (one != std::string::npos) {
    EXPECT_GT(g.Lit(p, 21 + int(one), 0), g.Lit(p, 74, 24)) << "the value is not bold";
  }
  // The status row: the model at column 0, the cursor position at 72, and
  // nothing at 9 while the keyboard is free.
  expectText(p, g, 0, 24, "3279-2", kIBMBlue);
  expectText(p, g, 72, 24, "001/001", kIBMBlue);
  for (int c = 9; c <= 16; ++c) EXPECT_EQ(g.Lit(p, c, 24), 0) << "status column " << c;

  EXPECT_GE(softKeys(p, g, 25), 10) << "the IBM soft keys";

  // Enter: the keyboard locks until the host answers, and Hercules alone
  // never does.
  sh(fmt::format("DISPLAY={} xdotool windowfocus --sync {}", x->display, win));
  ASSERT_TRUE(sh(fmt::format("DISPLAY={} xdotool key Return", x->display)).has_value());
  p = shootUntil("ibm3270-model2-enter.ppm", g,
                 [&](const Picture& p) { return g.Ink(p, 9, 24, kIBMYellow) > 2; });
  expectText(p, g, 9, 24, "X SYSTEM", kIBMYellow);
  expectText(p, g, 0, 24, "3279-2", kIBMBlue);
  expectText(p, g, 1, 0, "Hercules Version", kIBMBlue);
}

TEST_F(IBM3270E2E, Model4KeepsTheDefaultScreenInTheTopRows) {
  open("ibm-3278-4");
  if (HasFatalFailure()) return;
  Grid g;
  Picture p = shootUntil("ibm3270-model4.ppm", g, [&](const Picture& p) {
    return g.Ink(p, 1, 0, kIBMBlue) > 2 && g.Ink(p, 0, 43, kIBMBlue) > 2;
  });
  ASSERT_TRUE(g.ok) << "no cursor block at the top left";

  // Hercules' 24 × 80 Erase/Write fills rows 0 to 23: its labels down to
  // "Subchannel" on row 7, its copyright line on row 21.
  expectText(p, g, 1, 0, "Hercules Version  :", kIBMBlue);
  expectText(p, g, 1, 7, "Subchannel        :", kIBMBlue);
  EXPECT_GT(g.Ink(p, 12, 21, kIBMBlue), 2)
      << "the copyright line on row 21";
  // Rows 24 to 42 stay blank; the status row is the last.
  for (int r = 24; r < 43; ++r) {
    int lit = 0;
    for (int c = 0; c < 80; ++c) lit += g.Lit(p, c, r);
    EXPECT_EQ(lit, 0) << "row " << r;
  }
  expectText(p, g, 0, 43, "3279-4", kIBMBlue);
  expectText(p, g, 72, 43, "001/001", kIBMBlue);
  EXPECT_GE(softKeys(p, g, 44), 10) << "the IBM soft keys";
}

}  // namespace

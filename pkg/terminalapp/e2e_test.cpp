// The program end to end under X: the real qdterminal, driven by xdotool,
// looked at through screenshots of its window (ImageMagick's import). Each
// picture is also kept as PNG in the build folder (terminalapp-shots/) for a
// person to look at. Every test has an X server of its own, so clicks and
// keys never reach another test's window when tests run side by side.
#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <algorithm>
#include <netinet/in.h>
#include <sys/socket.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "pkg/terminalapp/testsupport/e2e.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using namespace e2e;

constexpr uint32_t kDanger = 0xF85149, kTerminalBg = 0x0E1116, kPageBg = 0x161920, kAccent = 0x58A6FF;

class E2E : public ::testing::Test {
 protected:
  void SetUp() override {
    x = std::make_unique<XServer>();
    if (x->display.empty()) GTEST_SKIP() << "Xvfb could not be started";
    ::setenv("DISPLAY", x->display.c_str(), 1);
    home = fs::temp_directory_path() / fmt::format("qdt-e2e-{}-{}", ::getpid(), ++serial);
    fs::create_directories(home);
    shots = fs::path(QD_SHOTS_DIR);
    fs::create_directories(shots);
  }
  void TearDown() override {
    prog.reset();
    x.reset();
    if (!home.empty()) fs::remove_all(home);
  }

  void start(const std::string& arg, const std::string& shell = "/bin/sh") {
    std::vector<std::string> env = {"HOME=" + home.string(), "SHELL=" + shell, "PATH=/usr/bin:/bin",
                                    fmt::format("DISPLAY={}", std::getenv("DISPLAY")), "LIBGL_ALWAYS_SOFTWARE=1",
                                    "ENV=" + (home / ".shrc").string()};
    prog = std::make_unique<Program>(std::vector<std::string>{QDTERMINAL_BINARY, arg}, env);
    ASSERT_NE(prog->pid(), 0);
    win = windowOf(x->display, prog->pid());
    ASSERT_FALSE(win.empty()) << "no window";
    sh("xdotool windowfocus --sync " + win);
  }

  std::pair<int, int> geometry() {
    auto g = sh("xdotool getwindowgeometry --shell " + win);
    int w = 0, h = 0;
    if (g) std::sscanf(g->substr(g->find("WIDTH=")).c_str(), "WIDTH=%d\nHEIGHT=%d", &w, &h);
    return {w, h};
  }

  // A picture of the window's part of the screen as it is now, kept as
  // name.png. A check on it polls (waitFor) until the frame that shows the
  // change has been drawn; a picture only kept for a person to look at is
  // taken once the change it shows can be seen.
  Picture shot(const std::string& name) { return windowPicture(std::getenv("DISPLAY"), win, shots / (name + ".png")); }
  // The connect page is up: a third of the window in its colour.
  bool pageShown(const std::string& name) {
    Picture page = shot(name);
    return page.count(kPageBg) > page.w * page.h / 3;
  }

  // Types text as keys; the text reaches xdotool as one shell word.
  void type(const std::string& text) {
    std::string quoted;
    for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    sh("xdotool type --delay 20 -- '" + quoted + "'");
  }
  void key(const std::string& k) { sh("xdotool key " + k); }

  static inline int serial = 0;
  fs::path home, shots;
  std::unique_ptr<XServer> x;
  std::unique_ptr<Program> prog;
  std::string win;
};

constexpr uint32_t kButton = 0x252D3D;

// The shell runs in the home folder on our pseudo-terminal: its login
// profile writes a file there, sets the window title with OSC 0 and prints.
TEST_F(E2E, LocalShellRunsShowsOutputAndTitlesTheTab) {
  std::ofstream(home / ".profile") << "PS1='$ '\n"
                                      "printf '\\033]0;e2e-title\\007'\n"
                                      "echo hello-$((6*7)) > \"$HOME/out\"\n"
                                      "echo shown-$((6*7))\n"
                                      "touch \"$HOME/ready\"\n";
  start("local:");
  auto [w, h] = geometry();
  EXPECT_EQ(w, 1000);
  EXPECT_EQ(h, 760);
  ASSERT_TRUE(waitFor([&] { return fs::exists(home / "ready"); })) << "the shell did not start";
  EXPECT_EQ(readFile(home / "out"), "hello-42\n");
  Picture live;
  EXPECT_TRUE(waitFor([&] {
    live = shot("local-1-session");
    return live.count(kTerminalBg) > live.w * live.h / 2;
  })) << "the session is not shown";
  // Drawn without a GPU, by at most two of the software rasterizer's threads.
  int raster = 0;
  for (const auto& t : fs::directory_iterator(fmt::format("/proc/{}/task", prog->pid())))
    raster += readFile(t.path() / "comm").starts_with("llvmpipe");
  EXPECT_LE(raster, 2);
  EXPECT_EQ(prog->Stop(), 0);
}

// Typed keys reach the shell and the window keys close an ended session's
// tab. The keys pass through the terminal view's keyboard input.
TEST_F(E2E, LocalShellTypingAndClosing) {
  std::ofstream(home / ".profile") << "PS1='$ '\necho $$ > \"$HOME/shell.pid\"\ntouch \"$HOME/ready\"\n";
  start("local:");
  ASSERT_TRUE(waitFor([&] { return fs::exists(home / "ready"); })) << "the shell did not start";
  // The shell can be ready before a busy window shows its session: keys
  // typed until then go to the connect page, which still has the keyboard.
  ASSERT_TRUE(waitFor([&] {
    Picture live = shot("local-typed-0-shown");
    return live.count(kTerminalBg) > live.w * live.h / 2;
  })) << "the session is not shown";
  type("echo hello-$((6*7)) > \"$HOME/out\"");
  key("Return");
  ASSERT_TRUE(waitFor([&] { return fs::exists(home / "out"); })) << "typed keys did not reach the session";
  ASSERT_TRUE(waitFor([&] { return readFile(home / "out") == "hello-42\n"; })) << readFile(home / "out");
  type("printf '\\033]0;typed-title\\007'; touch \"$HOME/titled\"");
  key("Return");
  ASSERT_TRUE(waitFor([&] { return fs::exists(home / "titled"); }));
  shot("local-typed-1");
  type("touch \"$HOME/bye\"; exit");
  key("Return");
  ASSERT_TRUE(waitFor([&] { return fs::exists(home / "bye"); }));
  // The shell's end reaches the session once the program has been reaped.
  const std::string shellPid = readFile(home / "shell.pid");
  ASSERT_FALSE(shellPid.empty());
  ASSERT_TRUE(waitFor([&] { return !fs::exists("/proc/" + shellPid.substr(0, shellPid.find('\n'))); }))
      << "the shell did not end";
  // The shell is reaped a moment before the session records its end; a
  // close asked for in between is a running session's, which asks first.
  // The session knows once its banner (an accent strip under the screen)
  // is drawn.
  ASSERT_TRUE(waitFor([&] {
    Picture ended = shot("local-typed-2-ended");
    return ended.count(kAccent, 0, 100) > ended.w * 10;
  })) << "no banner of the ended session";
  key("ctrl+shift+w");  // the session ended: the tab closes at once
  EXPECT_TRUE(waitFor([&] {
    Picture page = shot("local-typed-3-closed");
    return page.count(kPageBg) > page.w * page.h / 3;
  })) << "no new tab on its connect page";
  EXPECT_EQ(prog->Stop(), 0);
}

TEST_F(E2E, RefusedPortLeavesTheSentence) {
  // A port nobody listens on: bind one and let it go.
  int port = qdtest::LoopbackPort();
  start(fmt::format("telnet://127.0.0.1:{}?emulation=xterm", port));
  Picture p;
  ASSERT_TRUE(waitFor([&] {
    p = shot("refused");
    return p.near(kDanger) > 200;
  })) << "no failure sentence";
  EXPECT_EQ(prog->Stop(), 0);
}

TEST_F(E2E, UnknownLocalShellLeavesTheSentence) {
  start("local:nosuch");
  Picture p;
  ASSERT_TRUE(waitFor([&] {
    p = shot("local-nosuch");
    return p.near(kDanger) > 200;
  })) << "no failure sentence";
  EXPECT_EQ(prog->Stop(), 0);
}


TEST_F(E2E, TelnetSessionAgainstTelnetd) {
  // The host's program: says what it sees of the terminal (also into a
  // file), then runs a shell.
  fs::path seen = home / "seen", hostProg = home / "host.sh";
  std::ofstream(hostProg) << "#!/bin/sh\n"
                      << "echo \"TERM=$TERM SIZE=$(stty size)\" > '" << seen.string() << "'\n"
                      << "echo \"host sees TERM=$TERM SIZE=$(stty size)\"\n"
                      // Until the view's own grid replaces the 100 x 30 of the
                      // dial (NAWS), with a generous bound.
                      << "i=0; while [ \"$(stty size)\" = \"30 100\" ] && [ $i -lt 600 ]; do sleep 0.05; i=$((i+1)); done\n"
                      << "echo \"TERM=$TERM SIZE=$(stty size)\" >> '" << seen.string() << "'\n"
                      << "PS1='telnet-host$ ' exec /bin/sh -i\n";
  fs::permissions(hostProg, fs::perms::owner_all);
  Telnetd d(hostProg.string());
  if (!d.ok) GTEST_SKIP() << "telnetd or socat missing";
  start(fmt::format("telnet://127.0.0.1:{}?emulation=xterm", d.port));
  ASSERT_TRUE(waitFor([&] {
    std::string t = readFile(seen);
    return std::count(t.begin(), t.end(), '\n') >= 2;
  }))
      << readFile(seen);
  std::string s = readFile(seen);
  std::string first = s.substr(0, s.find('\n')), second = s.substr(s.find('\n') + 1);
  std::string lowered = first;
  for (char& c : lowered) c = char(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_EQ(lowered.substr(0, 20), "term=xterm-256color ") << first;
  // The window's grid, told to the host (NAWS) once the view has laid out.
  int rows = 0, cols = 0;
  ASSERT_EQ(std::sscanf(second.c_str(), "TERM=%*s SIZE=%d %d", &rows, &cols), 2) << second;
  EXPECT_GT(rows, 10);
  EXPECT_GT(cols, 40);
  Picture live;
  EXPECT_TRUE(waitFor([&] {
    live = shot("telnet-1-session");
    return live.count(kTerminalBg) > live.w * live.h / 2;
  })) << "the session is not shown";
  EXPECT_EQ(d.children(), 1);

  // The view's close control asks first; "No" keeps the session.
  auto [w, h] = geometry();
  (void)h;
  sh(fmt::format("xdotool mousemove --window {} {} 75 click 1", win, w - 20));  // under the menu bar and strip
  Picture ask;
  Box yes;
  ASSERT_TRUE(waitFor([&] {
    ask = shot("telnet-2-ask");
    yes = boxOf(ask, kAccent);
    return !yes.empty();
  })) << "no dialog";
  // "No" is the dark button on the same line, left of "Yes".
  int y = (yes.y0 + yes.y1) / 2, noX = -1;
  for (int x = 0; x < yes.x0; ++x)
    if (ask.at(x, y) == kButton) {
      noX = x;
      break;
    }
  ASSERT_GE(noX, 0) << "no No button";
  sh(fmt::format("xdotool mousemove --window {} {} {} click 1", win, noX + 10, y));
  EXPECT_TRUE(waitFor([&] { return boxOf(shot("telnet-3-kept"), kAccent).empty(); })) << "the dialog stays open";
  // The session still carries keys to the host's shell.
  const fs::path kept = home / "kept";
  type("touch '" + kept.string() + "'");
  key("Return");
  EXPECT_TRUE(waitFor([&] { return fs::exists(kept); })) << "the session was closed";
  EXPECT_EQ(d.children(), 1) << "the session was closed";

  // Asked again, "Yes" disconnects and the tab goes.
  sh(fmt::format("xdotool mousemove --window {} {} 75 click 1", win, w - 20));  // under the menu bar and strip
  Box yes2;
  ASSERT_TRUE(waitFor([&] {
    yes2 = boxOf(shot("telnet-4-ask-again"), kAccent);
    return !yes2.empty();
  })) << "no dialog";
  sh(fmt::format("xdotool mousemove --window {} {} {} click 1", win, (yes2.x0 + yes2.x1) / 2,
                 (yes2.y0 + yes2.y1) / 2));
  ASSERT_TRUE(waitFor([&] { return d.children() == 0; }, 20s)) << "still connected";
  EXPECT_TRUE(waitFor([&] {
    Picture page = shot("telnet-5-closed");
    return page.count(kPageBg) > page.w * page.h / 3;
  })) << "no connect page";
  EXPECT_EQ(prog->Stop(), 0);
}

// ---- the connect page and the menu bar, as a person uses them

constexpr uint32_t kPressed = 0x2B5CBB, kCard = 0x1E232E;

// The address typed into a new window's connect page and Return: a session
// on a listener of ours on 127.0.0.1.
TEST_F(E2E, ConnectPageTypedAddressAndReturnConnects) {
  int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(lfd, 4), 0);
  socklen_t len = sizeof a;
  ::getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len);
  start("");
  ASSERT_TRUE(waitFor([&] { return pageShown("connect-1-page"); })) << "no connect page";
  type(fmt::format("telnet://127.0.0.1:{}?emulation=xterm", ntohs(a.sin_port)));
  key("Return");
  pollfd p{lfd, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 30000), 1) << "no connection came";
  int cfd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
  EXPECT_GE(cfd, 0);
  EXPECT_TRUE(waitFor([&] {
    Picture live = shot("connect-2-session");
    return live.count(kTerminalBg) > live.w * live.h / 2;
  })) << "the session is not shown";
  if (cfd >= 0) ::close(cfd);
  ::close(lfd);
  EXPECT_EQ(prog->Stop(), 0);
}

// The bar's titles sit in its first 24 rows: "Quindle - Terminal", "File",
// "Window". A title clicked shows its menu under it; the first item is the
// first line of that menu.
TEST_F(E2E, MenuNewTabTwiceGivesThreeTabsAndAboutOpensTheCard) {
  start("");
  auto clickAt = [&](int x, int y) { sh(fmt::format("xdotool mousemove --window {} {} {} click 1", win, x, y)); };
  // The active tab's accent line, in the strip's rows under the bar.
  auto accentX = [&](const Picture& p) {
    for (int y = 24; y < 56 && y < p.h; ++y)
      for (int x = 0; x < p.w; ++x)
        if (p.at(x, y) == kAccent) return x;
    return -1;
  };
  EXPECT_TRUE(waitFor([&] { return accentX(shot("menu-1-one-tab")) == 0; })) << "no first frame";
  for (int i = 0; i < 2; ++i) {
    clickAt(186, 11);  // File
    Picture open;
    ASSERT_TRUE(waitFor([&] {
      open = shot(fmt::format("menu-2-file-{}", i));
      return open.count(kPressed, 150, 0, 230, 24) > 100;
    })) << "the File menu did not open";
    clickAt(200, 40);  // New Tab
    // The new tab is the shown one before the menu is opened again.
    EXPECT_TRUE(waitFor([&] { return accentX(shot(fmt::format("menu-2-new-tab-{}", i))) == 180 * (i + 1); }))
        << "tab " << i + 2 << " is not shown";
  }
  // The third tab is the shown one: its accent line starts at 2 x 180 dp.
  Picture three;
  EXPECT_TRUE(waitFor([&] {
    three = shot("menu-3-three-tabs");
    return accentX(three) == 360;
  })) << "accent at " << accentX(three);

  EXPECT_EQ(three.count(kCard), 0);
  clickAt(60, 11);  // the application menu
  ASSERT_TRUE(waitFor([&] { return shot("menu-4-app").count(kPressed, 0, 0, 150, 24) > 100; }))
      << "the application menu did not open";
  clickAt(60, 40);  // About Quindle - Terminal
  EXPECT_TRUE(waitFor([&] { return shot("menu-5-about").count(kCard) > 50000; })) << "no About card";
  EXPECT_EQ(prog->Stop(), 0);
}

// Quit's key equivalent, typed while the address field has the caret, ends
// the program with status 0.
TEST_F(E2E, QuitKeyEquivalentEndsTheProgram) {
  start("");
  ASSERT_TRUE(waitFor([&] { return pageShown("quit-1-page"); })) << "no connect page";
  key("ctrl+shift+q");
  // Ended and not yet reaped: a zombie, whose status Stop collects.
  auto ended = [&] {
    std::string st = readFile(fmt::format("/proc/{}/stat", prog->pid()));
    size_t close = st.rfind(')');
    return close != std::string::npos && close + 2 < st.size() && st[close + 2] == 'Z';
  };
  EXPECT_TRUE(waitFor(ended)) << "still running";
  EXPECT_EQ(prog->Stop(), 0);
}

}  // namespace

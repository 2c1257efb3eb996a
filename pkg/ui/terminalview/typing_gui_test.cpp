// The view's input in a real window under a private X server: keys typed and
// clicks made with xdotool reach programs on a pseudo-terminal through the
// xterm emulation, the copy shortcut fills the X clipboard as xclip reads
// it, and a paste from a 2 MiB clipboard is cut at 1 MiB.
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "pkg/ui/gfx/window.hpp"
#include "pkg/ui/gfx/testsupport/privatex.hpp"
#include "pkg/ui/terminalview/testsupport/fakes.hpp"
#include "pkg/ui/terminalview/testsupport/ptysession.hpp"

namespace terminalview {
namespace {

using namespace std::chrono_literals;
using testing::EndSession;
using testing::StartShell;
using testing::Th;

using privatex::sh;
using privatex::trimmed;

// One window with one view of a program on a pseudo-terminal. Each frame
// publishes the screen's rows, the selection and the grid's geometry for the
// driver thread, which types and clicks with xdotool.
class Typing : public ::testing::Test {
 protected:
  void SetUp() override {
    if (x.Display().empty()) GTEST_SKIP() << "Xvfb could not be started (scripts/install-deps)";
    if (trimmed(sh("command -v xdotool")).empty() || trimmed(sh("command -v xclip")).empty())
      GTEST_SKIP() << "xdotool or xclip is not installed (scripts/install-deps)";
    title = fmt::format("typing gui test {}", getpid());
  }
  void TearDown() override {
    EndSession(term, view);
    win.reset();
  }

  // Opens the window and starts cmd under sh -c on a 100 x 30 terminal.
  void Start(const std::string& cmd) {
    auto w = gfx::Window::Open({title, 800, 500, 300, 200, false, {0, 0, 0, 255}});
    ASSERT_TRUE(w.has_value()) << w.error().Text();
    win = std::move(*w);
    term = StartShell(cmd, [inv = win->Invalidator()] { inv->Invalidate(); });
    ASSERT_TRUE(term);
    view = View::New(term, "typing");
  }

  // Runs the window until driver returns (or a generous time has passed).
  void Run(const std::function<void()>& driver) {
    std::jthread d([&] {
      driver();
      {
        std::lock_guard lk(mu);
        finished = true;
      }
      win->Invalidator()->Invalidate();
    });
    auto start = std::chrono::steady_clock::now();
    auto r = win->Run([&](gfx::Context ctx) {
      view->Layout(Th(), ctx);
      terminal::ScreenSnapshot snap = term->Snapshot(0);
      std::lock_guard lk(mu);
      rows.clear();
      for (int r = 0; r < snap.Rows; r++) {
        std::string s;
        for (int c = 0; c < snap.Cols; c++)
          if (snap.At(c, r).Width != 0) s += snap.CellAt(c, r).Text;
        rows.push_back(trimmed(s));
      }
      selection = view->Selection();
      curX = snap.CursorX;
      curY = snap.CursorY;
      origin = view->Origin();
      cellW = view->CellW();
      cellH = view->CellH();
      titleH = view->TitleH();
      frames++;
      cv.notify_all();
      if (finished || std::chrono::steady_clock::now() - start > 240s) win->Close();
    });
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    d.join();
  }

  // Waits (driver thread) until pred holds for the published state.
  bool WaitFor(const std::function<bool()>& pred, std::chrono::seconds limit = 30s) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, limit, pred);
  }
  bool RowIs(int r, const std::string& s) { return r < int(rows.size()) && rows[size_t(r)] == s; }
  std::string Rows() {
    std::lock_guard lk(mu);
    std::string out;
    for (auto& r : rows)
      if (!r.empty()) out += r + "\n";
    return out;
  }
  // The window's id, with the keyboard focus given to it.
  std::string Focus() {
    std::string id = trimmed(sh(fmt::format("timeout 20 xdotool search --sync --name '^{}$' | head -n1", title)));
    sh("xdotool windowfocus --sync " + id + " 2>/dev/null");
    return id;
  }
  // Window coordinates of the middle of cell (c, r).
  std::pair<int, int> Cell(int c, int r) {
    std::lock_guard lk(mu);
    return {int(float(origin.X) + (float(c) + 0.5f) * cellW), titleH + origin.Y + r * cellH + cellH / 2};
  }

  // Declared first: the X server outlives the window.
  privatex::Server x;
  std::string title;
  std::unique_ptr<gfx::Window> win;
  std::shared_ptr<terminal::Term> term;
  std::unique_ptr<View> view;

  std::mutex mu;
  std::condition_variable cv;
  bool finished = false;
  std::vector<std::string> rows;
  std::string selection;
  gfx::Point origin;
  float cellW = 0;
  int cellH = 0, titleH = 0, frames = 0;
  int curX = -1, curY = -1;
};

TEST_F(Typing, AShellEchoesWhatIsTyped) {
  Start("PS1='$ ' exec sh -i");
  Run([&] {
    ASSERT_TRUE(WaitFor([&] { return RowIs(0, "$"); })) << Rows();
    Focus();
    sh("xdotool type --delay 20 'echo hi-$((6*7))'");
    ASSERT_TRUE(WaitFor([&] { return RowIs(0, "$ echo hi-$((6*7))"); })) << "the echo of the typing:\n" << Rows();
    sh("xdotool key Return");
    EXPECT_TRUE(WaitFor([&] { return RowIs(1, "hi-42") && RowIs(2, "$"); })) << Rows();
  });
}

// cat -v shows control bytes: Ctrl+C is ^C (0x03), Alt+a is ESC a once, F5
// is ESC [ 1 5 ~, and a shifted character arrives as its text.
TEST_F(Typing, KeysArriveAsTheirBytes) {
  Start("stty -icanon -isig -echo -ixon; echo ready; exec cat -v");
  Run([&] {
    ASSERT_TRUE(WaitFor([&] { return RowIs(0, "ready"); })) << Rows();
    Focus();
    sh("xdotool key ctrl+c alt+a F5");
    EXPECT_TRUE(WaitFor([&] { return RowIs(1, "^C^[a^[[15~"); })) << Rows();
    sh("xdotool type '@'");
    EXPECT_TRUE(WaitFor([&] { return RowIs(1, "^C^[a^[[15~@"); })) << Rows();
  });
}

TEST_F(Typing, DoubleAndTripleClickThenCopyFillTheClipboard) {
  Start("echo 'alpha beta gamma'; exec cat >/dev/null");
  std::string word, line;
  Run([&] {
    ASSERT_TRUE(WaitFor([&] { return RowIs(0, "alpha beta gamma"); })) << Rows();
    std::string id = Focus();
    auto [x, y] = Cell(7, 0);
    // A frame drawn between the presses of a loaded machine may stretch
    // them past the double-click time: the gesture is tried a few times.
    bool ok = false;
    for (int i = 0; i < 5 && !ok; i++) {
      sh(fmt::format("xdotool mousemove --window {} {} {} click --repeat 2 --delay 60 1", id, x, y));
      ok = WaitFor([&] { return selection == "beta"; }, 10s);
      if (!ok) sh(fmt::format("xdotool click 1"));  // a plain click clears it
    }
    ASSERT_TRUE(ok) << "double click selected \"" << selection << "\"";
    sh("xdotool key ctrl+shift+c");
    for (int i = 0; i < 50 && word != "beta"; i++) {
      word = sh("timeout 5 xclip -o -selection clipboard 2>/dev/null");
      if (word != "beta") std::this_thread::sleep_for(100ms);
    }
    ok = false;
    for (int i = 0; i < 5 && !ok; i++) {
      sh(fmt::format("xdotool mousemove --window {} {} {} click --repeat 3 --delay 60 1", id, x, y));
      ok = WaitFor([&] { return selection == "alpha beta gamma"; }, 10s);
    }
    ASSERT_TRUE(ok) << "triple click selected \"" << selection << "\"";
    sh("xdotool key super+c");  // Super is the Command key too
    for (int i = 0; i < 50 && line != "alpha beta gamma"; i++) {
      line = sh("timeout 5 xclip -o -selection clipboard 2>/dev/null");
      if (line != "alpha beta gamma") std::this_thread::sleep_for(100ms);
    }
  });
  EXPECT_EQ(word, "beta");
  EXPECT_EQ(line, "alpha beta gamma");
}

// vim with the mouse on: a click moves its cursor to the cell, and one
// wheel notch (a few cells of scrolling, at most five reports) scrolls it.
TEST_F(Typing, VimTakesClicksAndTheWheel) {
  if (trimmed(sh("command -v vim")).empty()) GTEST_SKIP() << "vim is not installed (scripts/install-deps)";
  std::string file = ::testing::TempDir() + fmt::format("vim-lines-{}", getpid());
  {
    std::ofstream f(file);
    for (int i = 1; i <= 300; i++) f << "line " << i << "\n";
  }
  Start(fmt::format("exec vim -u NONE -i NONE -n -c 'set mouse=a ttymouse=sgr' '{}'", file));
  int top = 0;
  Run([&] {
    ASSERT_TRUE(WaitFor([&] { return RowIs(0, "line 1") && curX == 0 && curY == 0; })) << Rows();
    std::string id = Focus();
    auto [x, y] = Cell(3, 9);
    sh(fmt::format("xdotool mousemove --window {} {} {} click 1", id, x, y));
    EXPECT_TRUE(WaitFor([&] { return curX == 3 && curY == 9; })) << "cursor at " << curX << "," << curY;
    sh("xdotool click 5");
    EXPECT_TRUE(WaitFor([&] { return !RowIs(0, "line 1"); })) << Rows();
    std::lock_guard lk(mu);
    if (!rows.empty() && rows[0].rfind("line ", 0) == 0) top = std::atoi(rows[0].c_str() + 5);
  });
  // vim scrolls three lines per report.
  EXPECT_GT(top, 1);
  EXPECT_LE(top, 1 + 3 * 5);
  EXPECT_EQ((top - 1) % 3, 0) << top;
  std::remove(file.c_str());
}

// 2 MiB on the clipboard: the program reads exactly the first 1048576 bytes.
TEST_F(Typing, APasteOfTwoMebibytesDeliversOne) {
  std::string dir = ::testing::TempDir();
  std::string in = dir + fmt::format("paste-in-{}", getpid()), out = dir + fmt::format("paste-out-{}", getpid());
  {
    std::ofstream f(in, std::ios::binary);
    std::string block(4096, 'p');
    for (int i = 0; i < 512; i++) f << block;
  }
  std::remove(out.c_str());
  Start(fmt::format("stty raw -echo; echo ready; exec cat > '{}'", out));
  off_t size = -1;
  Run([&] {
    ASSERT_TRUE(WaitFor([&] { return RowIs(0, "ready"); })) << Rows();
    Focus();
    // A small paste first: the whole path works.
    sh("printf hello | xclip -selection clipboard -i >/dev/null 2>&1");
    sh("xdotool key ctrl+shift+v");
    for (int i = 0; i < 100; i++) {
      struct stat st {};
      if (::stat(out.c_str(), &st) == 0 && st.st_size == 5) break;
      std::this_thread::sleep_for(100ms);
    }
    // xclip serves the selection from the background until the server ends.
    sh(fmt::format("xclip -selection clipboard -i '{}' >/dev/null 2>&1", in));
    sh("xdotool key ctrl+shift+v");
    // Until the program has read at least the mebibyte the paste is cut to
    // (under load it may take a while to begin); more would be a fault the
    // check below reports.
    const off_t want = 5 + 1048576;
    auto until = std::chrono::steady_clock::now() + 90s;
    while (std::chrono::steady_clock::now() < until) {
      struct stat st {};
      size = ::stat(out.c_str(), &st) == 0 ? st.st_size : -1;
      if (size >= want) break;
      std::this_thread::sleep_for(100ms);
    }
  });
  EXPECT_EQ(size, 5 + 1048576);
  std::remove(in.c_str());
  std::remove(out.c_str());
}

}  // namespace
}  // namespace terminalview

// The tab strip in a real window under an X server (xvfb-run), dragged and
// clicked with xdotool.
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "pkg/ui/gfx/testsupport/privatex.hpp"

#include "pkg/ui/gfx/window.hpp"
#include "pkg/ui/tabstrip/tabstrip.hpp"

namespace tabstrip {
namespace {

using namespace std::chrono_literals;

// A shell command's standard output without its closing line feed.
std::string sh(const std::string& cmd) { return privatex::trimmed(privatex::sh(cmd)); }

TEST(TabStripGUI, XdotoolDragsInAThreeTabWindow) {
  // A server of its own: the pointer and the clipboard are not shared
  // with the other GUI tests running beside this one.
  privatex::Server x;
  if (x.Display().empty()) GTEST_SKIP() << "Xvfb could not be started (scripts/install-deps)";
  if (sh("command -v xdotool").empty()) GTEST_SKIP() << "xdotool is not installed (scripts/install-deps)";
  std::string title = fmt::format("tabstrip gui test {}", getpid());
  auto w = gfx::Window::Open({title, 800, 300, 100, 100, false});
  ASSERT_TRUE(w) << w.error().Text();
  auto win = std::move(*w);
  auto th = theme::NewDarkTheme();

  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> log;
  bool drawn = false, finished = false;
  TabStrip s;
  s.Tabs = {{"one", true}, {"two", false}, {"three", false}};
  auto note = [&](std::string e) {
    std::lock_guard lk(mu);
    log.push_back(std::move(e));
    cv.notify_all();
  };
  s.OnSelect = [&](int i) { note(fmt::format("select {}", i)); };
  s.OnMove = [&](int a, int b) { note(fmt::format("move {} {}", a, b)); };
  s.OnDragOut = [&](int i, gfx::Point) { note(fmt::format("out {}", i)); };
  s.OnNew = [&] { note("new"); };

  std::jthread driver([&] {
    {
      std::unique_lock lk(mu);
      // Generous: a loaded machine renders the first frame slowly.
      cv.wait_for(lk, 120s, [&] { return drawn; });
    }
    std::string id = sh(fmt::format("timeout 20 xdotool search --sync --name '^{}$' | head -n1", title));
    sh("xdotool windowfocus --sync " + id + " 2>/dev/null");
    auto drag = [&](int x0, int y0, int x1, int y1, size_t want) {
      sh(fmt::format("xdotool mousemove --window {0} {1} {2} mousedown 1 sleep 0.05 mousemove --window {0} {3} {4} "
                     "sleep 0.05 mousemove --window {0} {5} {6} sleep 0.05 mouseup 1",
                     id, x0, y0, (x0 + x1) / 2, (y0 + y1) / 2, x1, y1));
      std::unique_lock lk(mu);
      cv.wait_for(lk, 60s, [&] { return log.size() >= want; });
    };
    drag(20, 15, 450, 15, 1);    // tab 0 over the third tab
    drag(400, 15, 100, 20, 2);   // the third tab over the first
    drag(200, 15, 200, 150, 3);  // tab 1 far below the strip
    drag(200, 15, 203, 15, 4);   // a click that moved 3 px
    sh(fmt::format("xdotool mousemove --window {} {} 15 click 1", id, 3 * 180 + 19));
    {
      std::unique_lock lk(mu);
      cv.wait_for(lk, 60s, [&] { return log.size() >= 5; });
      finished = true;
    }
    win->Invalidator()->Invalidate();
  });

  auto start = std::chrono::steady_clock::now();
  auto r = win->Run([&](gfx::Context ctx) {
    s.Layout(*th, ctx);
    std::lock_guard lk(mu);
    drawn = true;
    cv.notify_all();
    if (finished || std::chrono::steady_clock::now() - start > 300s) win->Close();
  });
  ASSERT_TRUE(r);
  driver.join();
  EXPECT_EQ(log, (std::vector<std::string>{"move 0 2", "move 2 0", "out 1", "select 1", "new"}));
}

}  // namespace
}  // namespace tabstrip

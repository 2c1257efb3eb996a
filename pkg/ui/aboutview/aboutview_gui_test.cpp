// The About card in a real window under an X server (xvfb-run): a
// Shift+double-click on the icon with xdotool, then Copy, puts the verbose
// text on the X clipboard, as xclip reads it.
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "pkg/ui/gfx/testsupport/privatex.hpp"

#include "pkg/ui/aboutview/aboutview.hpp"
#include "pkg/ui/gfx/record.hpp"
#include "pkg/ui/gfx/window.hpp"

namespace aboutview {
namespace {

using namespace std::chrono_literals;

using privatex::sh;
using privatex::trimmed;

TEST(CardGUI, ShiftDoubleClickThenCopyFillsTheClipboard) {
  // A server of its own: the pointer and the clipboard are not shared
  // with the other GUI tests running beside this one.
  privatex::Server x;
  if (x.Display().empty()) GTEST_SKIP() << "Xvfb could not be started (scripts/install-deps)";
  if (trimmed(sh("command -v xdotool")).empty() || trimmed(sh("command -v xclip")).empty())
    GTEST_SKIP() << "xdotool or xclip is not installed (scripts/install-deps)";
  std::string title = fmt::format("about gui test {}", getpid());
  auto w = gfx::Window::Open({title, 700, 500, 100, 100, false});
  ASSERT_TRUE(w) << w.error().Text();
  auto win = std::move(*w);
  auto th = theme::NewDarkTheme();
  const about::Info info{"Quindle - Terminal", "0.4.0.2131",
                         "Application:\n  qdterminal: 0.4.0.2131 (abc1234) 2026-01-31 09:05, built 2026-02-01 10:00\n",
                         "details"};

  Card card;
  card.Open();
  std::mutex mu;
  std::condition_variable cv;
  gfx::PointF icon{-1, -1}, copy{-1, -1};
  bool finished = false;

  std::string clip;
  std::jthread driver([&] {
    gfx::PointF at;
    {
      std::unique_lock lk(mu);
      // Generous: a loaded machine renders the first frame slowly.
      bool ok = cv.wait_for(lk, 120s, [&] { return icon.X >= 0; });
      at = icon;
      if (!ok) {
        ADD_FAILURE() << "no frame drew the icon";
        finished = true;
      }
    }
    if (finished) return win->Invalidator()->Invalidate();
    std::string id = trimmed(sh(fmt::format("timeout 20 xdotool search --sync --name '^{}$' | head -n1", title)));
    sh("xdotool windowfocus --sync " + id + " 2>/dev/null");
    // The window stamps a press when its loop handles it; on a loaded
    // machine a frame drawn between the two presses can stretch them past
    // the double-click interval, so the gesture is tried a few times.
    bool shown = false;
    for (int attempt = 0; attempt < 5 && !shown; attempt++) {
      sh(fmt::format("xdotool mousemove --window {} {} {} keydown shift click --repeat 2 --delay 60 1 keyup shift",
                     id, int(at.X), int(at.Y)));
      std::unique_lock lk(mu);
      shown = cv.wait_for(lk, 15s, [&] { return copy.X >= 0; });
    }
    {
      std::lock_guard lk(mu);
      at = copy;
      if (!shown) {
        ADD_FAILURE() << "the Shift double-click showed no Copy button";
        finished = true;
      }
    }
    if (finished) return win->Invalidator()->Invalidate();
    sh(fmt::format("xdotool mousemove --window {} {} {} click 1", id, int(at.X), int(at.Y)));
    // The clipboard is served by the window's loop, which is running.
    for (int i = 0; i < 100 && clip.empty(); i++) {
      clip = sh("timeout 5 xclip -o -selection clipboard 2>/dev/null");
      if (clip.empty()) std::this_thread::sleep_for(100ms);
    }
    {
      std::lock_guard lk(mu);
      finished = true;
    }
    win->Invalidator()->Invalidate();
  });

  auto start = std::chrono::steady_clock::now();
  auto r = win->Run([&](gfx::Context ctx) {
    card.Layout(*th, ctx, info);
    auto rec = gfx::Record(*ctx.Ops);
    std::lock_guard lk(mu);
    for (auto& im : rec.Images) icon = {(im.Dst.Min.X + im.Dst.Max.X) / 2, (im.Dst.Min.Y + im.Dst.Max.Y) / 2};
    for (auto& t : rec.Texts)
      if (t.Text == "Copy") copy = {t.Origin.X + 4, t.Origin.Y - 4};
    cv.notify_all();
    if (finished || std::chrono::steady_clock::now() - start > 300s) win->Close();
  });
  ASSERT_TRUE(r);
  driver.join();
  EXPECT_TRUE(card.DetailsShown());
  EXPECT_EQ(clip, info.Verbose);
}

}  // namespace
}  // namespace aboutview

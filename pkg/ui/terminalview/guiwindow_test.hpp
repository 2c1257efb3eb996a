// A real window for the view's GUI tests (xvfb-run with Mesa), with a
// watchdog that ends a test that goes wrong instead of letting it hang.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <thread>

#include "pkg/ui/gfx/window.hpp"
#include "pkg/ui/terminalview/view.hpp"

namespace terminalview::testing {

using namespace std::chrono_literals;

class GuiWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY") && !std::getenv("SDL_VIDEODRIVER"))
      GTEST_SKIP() << "no display: run under xvfb-run (scripts/run-tests does)";
    auto w = gfx::Window::Open({"Quindle - Terminal", 700, 420, 300, 200, false, {0, 0, 0, 255}});
    ASSERT_TRUE(w.has_value()) << w.error().Text();
    win = std::move(*w);
    watchdog = std::jthread([this, inv = win->Invalidator()](std::stop_token st) {
      std::mutex m;
      std::condition_variable_any cv;
      std::unique_lock lk(m);
      if (cv.wait_for(lk, st, 60s, [] { return false; }) || st.stop_requested()) return;
      expired = true;
      inv->Invalidate();
    });
  }
  void TearDown() override {
    watchdog.request_stop();
    if (watchdog.joinable()) watchdog.join();
  }
  // Runs the loop; f returns false to close the window.
  void run(const std::function<bool(gfx::Context)>& f) {
    auto r = win->Run([&](gfx::Context ctx) {
      if (expired || !f(ctx)) win->Close();
    });
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    EXPECT_FALSE(expired) << "the loop did not finish in time";
  }
  // Screenshots drawn with the window's own context.
  void UseWindowRenderer(View& v) {
    v.Offscreen = [w = win.get()](const gfx::Ops& ops, gfx::Point size) {
      return w->DrawToImage(ops, size, gfx::RGB(0));
    };
  }
  std::unique_ptr<gfx::Window> win;
  std::jthread watchdog;
  std::atomic<bool> expired{false};
};

}  // namespace terminalview::testing

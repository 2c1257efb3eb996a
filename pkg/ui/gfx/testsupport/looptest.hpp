// A real window for GUI tests (xvfb-run with Mesa), with a watchdog that ends
// a test that goes wrong instead of letting its loop hang.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <thread>

#include "pkg/ui/gfx/window.hpp"

namespace gfx::testing {

class LoopTest : public ::testing::Test {
 protected:
  // Opens the window (the test is skipped without a display); after limit
  // the loop is closed whatever the test does.
  void Open(const WindowOptions& o, std::chrono::seconds limit) {
    if (!std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY") && !std::getenv("SDL_VIDEODRIVER"))
      GTEST_SKIP() << "no display: run under xvfb-run (scripts/run-tests does)";
    auto w = Window::Open(o);
    ASSERT_TRUE(w.has_value()) << w.error().Text();
    win = std::move(*w);
    watchdog = std::jthread([this, limit, inv = win->Invalidator()](std::stop_token st) {
      std::mutex m;
      std::condition_variable_any cv;
      std::unique_lock lk(m);
      if (cv.wait_for(lk, st, limit, [] { return false; }) || st.stop_requested()) return;
      expired = true;
      inv->Invalidate();
    });
  }
  void TearDown() override {
    watchdog.request_stop();
    if (watchdog.joinable()) watchdog.join();
  }
  // Runs the loop; f returns false to close the window.
  void run(const std::function<bool(Context)>& f) {
    auto r = win->Run([&](Context ctx) {
      if (expired || !f(ctx)) win->Close();
    });
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    EXPECT_FALSE(expired) << "the loop did not finish in time";
  }

  std::unique_ptr<Window> win;
  std::jthread watchdog;
  std::atomic<bool> expired{false};
};

}  // namespace gfx::testing

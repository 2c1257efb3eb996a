// A real window for the view's GUI tests (xvfb-run with Mesa), with a
// watchdog that ends a test that goes wrong instead of letting it hang.
#pragma once

#include <gtest/gtest.h>

#include "pkg/ui/gfx/testsupport/looptest.hpp"
#include "pkg/ui/terminalview/view.hpp"

namespace terminalview::testing {

using namespace std::chrono_literals;

class GuiWindow : public gfx::testing::LoopTest {
 protected:
  void SetUp() override { Open({"Quindle - Terminal", 700, 420, 300, 200, false, {0, 0, 0, 255}}, 60s); }
  // Screenshots drawn with the window's own context.
  void UseWindowRenderer(View& v) {
    v.Offscreen = [w = win.get()](const gfx::Ops& ops, gfx::Point size) {
      return w->DrawToImage(ops, size, gfx::RGB(0));
    };
  }
};

}  // namespace terminalview::testing

// The screen of the X server in $DISPLAY as other programs see it, for tests
// of what a window presents: a window's pixels as the server holds them, and
// resizes that come from outside, as a window manager's would. Kept apart
// from the tests: Xlib's macros collide with our names.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "pkg/ui/gfx/image.hpp"

namespace gfx::testing {

class XScreen {
 public:
  // A connection of its own to $DISPLAY, watching the top-level window
  // titled title (found when first needed).
  explicit XScreen(std::string title);
  ~XScreen();
  XScreen(const XScreen&) = delete;
  XScreen& operator=(const XScreen&) = delete;

  // The window's pixels on the server (opaque); nothing without a display or
  // the window.
  std::optional<Image> Shot();
  // Asks the server to give the window this size (pixels); false without it.
  bool Resize(int w, int h);

  // Where the window lies on the root window, and the screen's size, once
  // it is mapped; nothing before.
  struct Placement {
    int x, y, w, h;
    int screenW, screenH;
  };
  std::optional<Placement> Placed();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace gfx::testing

// A clickable area: press and release inside it make a click; successive
// clicks within kMultiClick count up (double, triple click).
#pragma once

#include <chrono>
#include <string>

#include "pkg/ui/gfx/context.hpp"

namespace gfx {

inline constexpr std::chrono::milliseconds kMultiClick{400};

class Clickable {
 public:
  // Handles the events that reached the area since the last frame and
  // reports whether at least one click completed (taking it). Call it before
  // Layout in a frame to act on clicks first.
  bool Clicked(const Context& ctx);
  // The count of the last click: 1, 2, 3...
  int Clicks() const { return clicks_; }
  bool Hovered() const { return hovered_; }
  bool Pressed() const { return pressed_; }
  // Lays w out and makes its area clickable (with the pointing-hand shape).
  Dimensions Layout(const Context& ctx, const Widget& w);

  // Accessibility description of the control (for screen readers, where
  // the platform layer offers one).
  std::string Description;
  gfx::Tag Target() const { return tag_; }

 private:
  void update(const Context& ctx);
  gfx::Tag tag_ = gfx::Tag::New();
  bool hovered_ = false, pressed_ = false;
  int pending_ = 0, clicks_ = 0;
  std::chrono::steady_clock::time_point lastPress_{};
  Point size_;
};

}  // namespace gfx

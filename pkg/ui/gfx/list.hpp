// A scrolling list with a floating scroll indicator.
//
// Every element is measured each frame (the lists of this program hold a
// few hundred elements at most) and only the visible ones are drawn, clipped
// to the list. The wheel scrolls it; a finger dragged along it further than
// kTouchSlop scrolls it too (and cancels the press of the row it began on);
// the indicator floats over the content (it takes no room) and can be
// dragged. The state keeps the position from
// frame to frame and reports whether content lies beyond the end.
#pragma once

#include <functional>

#include "pkg/ui/gfx/color.hpp"
#include "pkg/ui/gfx/layout.hpp"

namespace gfx {

// How far (dp) a finger moves before a press on a list becomes a scroll.
inline constexpr float kTouchSlop = 8;

struct ListState {
  int Offset = 0;          // pixels scrolled from the start
  int Length = 0;          // total length of the content, last frame
  int Viewport = 0;        // visible length, last frame
  bool BeforeEnd = false;  // content lies beyond the visible end
  bool IndicatorHovered = false;
  // Scrolls to the end at the next layout.
  void ScrollToEnd() { toEnd_ = true; }

 private:
  friend struct List;
  bool toEnd_ = false;
  Tag tag_ = Tag::New();
  Tag bar_ = Tag::New();
  float dragFrom_ = -1;
  int dragOffset_ = 0;
  float touchFrom_ = -1;  // where a finger went down on the content
  int touchOffset_ = 0;
  bool touchScrolling_ = false;
};

// Sizes in dp; colours as drawn while the pointer is away and over it.
struct ScrollIndicator {
  NRGBA Color{0x8B, 0x94, 0x9E, 150};
  NRGBA HoverColor{0x8B, 0x94, 0x9E, 200};
  float MinLength = 38, Thickness = 6, Radius = 3;
  float MarginAlong = 2, MarginAcross = 2;
};

struct List {
  gfx::Axis Axis = gfx::Axis::Vertical;
  ScrollIndicator Indicator;
  Dimensions Layout(const Context& ctx, ListState& st, int count,
                    const std::function<Dimensions(Context, int)>& element) const;
};

}  // namespace gfx

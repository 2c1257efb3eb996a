// The strip of tabs along the top of the window: one fixed-width tab per
// open tab (title, a running dot, a close mark), a new-tab button after the
// last tab and, when OnAbout is set, an about button at the right end.
// Clicks and drags become calls of the callback fields: select, close, new
// tab, move a tab to another place, drag a tab out of the strip, about.
//
// Immediate-mode: the owner refills Tabs, Active and InputMode before every
// frame and acts on the callbacks, which run inside Layout on the UI thread.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "pkg/ui/gfx/clickable.hpp"
#include "pkg/ui/gfx/context.hpp"
#include "pkg/ui/gfx/list.hpp"
#include "pkg/ui/responsive/input.hpp"
#include "pkg/ui/theme/theme.hpp"

namespace tabstrip {

// Sizes in dp.
inline constexpr float kBarHeight = 30;
inline constexpr float kTabWidth = 180;
inline constexpr float kDragThreshold = 8;
// A drag released further than these from the strip drags the tab out.
inline constexpr float kBandBelow = 3 * kDragThreshold;
inline constexpr float kBandAbove = kDragThreshold;

struct TabInfo {
  std::string Title;
  bool Busy = false;  // the tab's session still runs: the running dot
};

// The pointer-event target of one tab position.
struct tabTag {
  int i = 0;
  gfx::Tag tag = gfx::Tag::New();
};

class TabStrip {
 public:
  std::vector<TabInfo> Tabs;
  int Active = 0;
  responsive::Input InputMode = responsive::Input::Pointer;

  // Each may be unset: its gesture then does nothing (an unset OnAbout also
  // hides the about button).
  std::function<void(int)> OnSelect;
  std::function<void(int)> OnClose;
  std::function<void()> OnNew;
  std::function<void(int from, int to)> OnMove;
  // The dragged tab and the release point: x from the left edge of the
  // list's visible area, y from the top of the strip, pixels.
  std::function<void(int, gfx::Point)> OnDragOut;
  std::function<void()> OnAbout;

  // Handles the last frame's input, calls the callbacks, draws the strip.
  // Returns (max width, bar height), or height 0 in a frame that called
  // OnClose (nothing is drawn then).
  gfx::Dimensions Layout(const theme::Theme& th, const gfx::Context& ctx);

 private:
  void grow();
  void pointer(int i, int w, int h, const gfx::Context& ctx);
  gfx::Dimensions layoutTab(const theme::Theme& th, int i, int w, int h, const gfx::Context& ctx);
  int target(float x, int w) const;

  gfx::ListState list_;
  std::vector<tabTag> tags_;
  std::vector<gfx::Clickable> closes_;
  gfx::Clickable newBtn_, aboutBtn_;
  int press_ = 0;
  gfx::PointF pressAt_, pointerAt_;  // list's visible coordinates
  bool dragging_ = false, pressed_ = false;
  int hovered_ = -1;
};

// One icon button of the strip: (h + 8 dp) x h, HoverBg under the pointer.
gfx::Dimensions iconButton(const theme::Theme& th, gfx::Clickable& click, const char* glyph, int h,
                           const gfx::Context& ctx);

}  // namespace tabstrip

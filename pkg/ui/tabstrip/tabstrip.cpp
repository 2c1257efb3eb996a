/*
 * Turns the pointer input since the last frame into callback calls and then draws the strip.
 * Layout handles the tabs from left to right, each close mark before the tab's own gestures, then
 * the two buttons, and draws last, so what a callback changes shows in the same frame. One set of
 * press, drag and hover fields serves the whole strip; pointer writes it and layoutTab reads it
 * for the colours, the cursor and the drop marker. These fields, like the event targets, go by tab
 * position and not by the tab's identity.
 */
#include "pkg/ui/tabstrip/tabstrip.hpp"

#include <algorithm>
#include <cmath>

#include "pkg/ui/gfx/layout.hpp"

namespace tabstrip {

void TabStrip::grow() {
  // Grows to the number of tabs and never shrinks: each position keeps its
  // target and close-click state.
  while (tags_.size() < Tabs.size()) {
    tabTag t;
    t.i = int(tags_.size());
    tags_.push_back(t);
  }
  // The check matters because resize would also cut the vector when there are fewer tabs than
  // before.
  if (closes_.size() < Tabs.size()) closes_.resize(Tabs.size());
}

// Gives the tab position under a visible x by adding the scroll offset and dividing by the tab
// width: with no scroll and 180 px tabs, 450 gives 2.5, so 2. With three tabs, 700 is held to 2
// and -5 to 0. The lower bound is applied last, so an empty strip gives 0 and not -1.
int TabStrip::target(float x, int w) const {
  int t = w > 0 ? int(std::trunc((x + float(list_.Offset)) / float(w))) : 0;
  t = std::min(t, int(Tabs.size()) - 1);
  return std::max(t, 0);
}

void TabStrip::pointer(int i, int w, int h, const gfx::Context& ctx) {
  const float s = float(list_.Offset);
  for (gfx::Event& ev : ctx.Events(tags_[i].tag)) {
    auto* p = std::get_if<gfx::PointerEvent>(&ev);
    if (!p) continue;
    // Event positions count from the tab's own left edge. This moves them to the list's visible
    // area, where positions over different tabs compare: 20 px into tab 1, unscrolled, is 200.
    gfx::PointF pt{float(i * w) - s + p->Position.X, p->Position.Y};
    switch (p->Kind) {
      case gfx::PointerKind::Cancel:
        pressed_ = dragging_ = false;
        break;
      case gfx::PointerKind::Press:
        press_ = i;
        pressAt_ = pointerAt_ = pt;
        pressed_ = true;
        dragging_ = false;
        break;
      case gfx::PointerKind::Drag: {
        if (!pressed_ || press_ != i) break;
        pointerAt_ = pt;
        float dx = pt.X - pressAt_.X, dy = pt.Y - pressAt_.Y, th = ctx.Metric.DpF(kDragThreshold);
        // Compares squares, which saves a root. A move of exactly the threshold is still a click,
        // and once set, dragging_ stays set even if the pointer comes back to where it started.
        if (dx * dx + dy * dy > th * th) dragging_ = true;
        break;
      }
      case gfx::PointerKind::Release: {
        if (!pressed_ || press_ != i) break;
        pressed_ = false;
        if (!dragging_) {
          if (OnSelect) OnSelect(i);
          break;
        }
        dragging_ = false;
        // With a 30 px bar at 1 px per dp, a release from y = -8 to y = 54 stays in the strip;
        // beyond that the tab is dragged out.
        if (pt.Y < -ctx.Metric.DpF(kBandAbove) || pt.Y > float(h) + ctx.Metric.DpF(kBandBelow)) {
          if (OnDragOut) OnDragOut(i, {int(std::trunc(pt.X)), int(std::trunc(pt.Y))});
          break;
        }
        int t = target(pt.X, w);
        if (t != i && OnMove) OnMove(i, t);
        break;
      }
      case gfx::PointerKind::Enter:
        hovered_ = i;
        break;
      case gfx::PointerKind::Leave:
        // The next tab's Enter may be handled before this Leave, and its hover must not be wiped.
        if (hovered_ == i) hovered_ = -1;
        break;
      default:
        break;
    }
  }
}

gfx::Dimensions iconButton(const theme::Theme& th, gfx::Clickable& click, const char* glyph, int h,
                           const gfx::Context& ctx) {
  // Layout reserves this same width, Dp(8) + h, for the about button, so the two must change
  // together.
  gfx::Point size{h + ctx.Dp(8), h};
  return click.Layout(ctx.With(gfx::Constraints::Exact(size)), [&](gfx::Context c) {
    if (click.Hovered()) gfx::FillRect(*c.Ops, gfx::Rect{{0, 0}, size}, theme::HoverBg);
    gfx::Align(c, gfx::Direction::Center, [&](gfx::Context c) {
      return theme::Icon(th, c, glyph, theme::TextSecondary, 18);
    });
    return gfx::Dimensions{size, 0};
  });
}

gfx::Dimensions TabStrip::layoutTab(const theme::Theme& th, int i, int w, int h, const gfx::Context& ctx) {
  const gfx::Rect r{{0, 0}, {w, h}};
  const TabInfo& tab = Tabs[i];
  const bool active = i == Active;
  gfx::NRGBA bg = active ? theme::Surface : i == hovered_ ? theme::HoverBg : theme::TabBg;
  gfx::NRGBA title = active ? theme::Text : theme::TextSecondary;

  ctx.Input(tags_[i].tag, r,
            gfx::MaskPress | gfx::MaskRelease | gfx::MaskDrag | gfx::MaskEnter | gfx::MaskLeave | gfx::MaskCancel);
  if (dragging_ && press_ == i) ctx.SetCursor(r, gfx::Cursor::Grabbing);

  gfx::FillRect(*ctx.Ops, r, bg);
  gfx::FillRect(*ctx.Ops, gfx::Rect{{0, 0}, {ctx.Dp(1), h}}, theme::Border);
  if (active) gfx::FillRect(*ctx.Ops, gfx::Rect{{0, 0}, {w, ctx.Dp(2)}}, theme::Accent);

  gfx::Context cc = ctx.With(gfx::Constraints::Exact(r.Max));
  gfx::Inset{0, 0, 10, 4}.Layout(cc, [&](gfx::Context c) {
    gfx::Flex row{gfx::Axis::Horizontal};
    row.Alignment = gfx::Alignment::Middle;
    std::vector<gfx::FlexChild> items;
    if (tab.Busy) {
      items.push_back(gfx::Rigid([&](gfx::Context c) {
        c.Constraints.Min = {0, 0};
        gfx::Label l = th.Label(theme::TextSmall, theme::Success);
        l.MaxLines = 1;
        return l.Layout(c, "\u25CF");
      }));
      items.push_back(gfx::Rigid(gfx::Spacer(6, 0)));
    }
    // Takes the width left by the dot and the close mark, so a long title is cut and the close
    // mark keeps its place.
    items.push_back(gfx::Flexed(1, [&](gfx::Context c) {
      c.Constraints.Min.Y = 0;
      gfx::Label l = th.Label(theme::TextSmall, title);
      l.MaxLines = 1;
      return l.Layout(c, theme::Plain(tab.Title));
    }));
    items.push_back(gfx::Rigid([&](gfx::Context c) {
      c.Constraints.Min = {0, 0};
      return closes_[i].Layout(c, [&](gfx::Context c) {
        return gfx::Inset::Uniform(3).Layout(c, [&](gfx::Context c) {
          return theme::Icon(th, c, "\uE5CD", theme::Muted, 15);
        });
      });
    }));
    return row.Layout(c, items);
  });

  // Uses the same target as the release, so the marker shows where the tab will land. It sits on
  // the far edge in the direction of the drag: tab 0 held over tab 2 marks the right edge of tab
  // 2.
  if (dragging_ && i != press_ && i == target(pointerAt_.X, w)) {
    int mw = ctx.Dp(3);
    gfx::Rect m = press_ > i ? gfx::Rect{{0, 0}, {mw, h}} : gfx::Rect{{w - mw, 0}, {w, h}};
    gfx::FillRect(*ctx.Ops, m, theme::Accent);
  }
  return {r.Max, 0};
}

gfx::Dimensions TabStrip::Layout(const theme::Theme& th, const gfx::Context& ctx) {
  if (tags_.empty()) hovered_ = -1;
  grow();
  const int maxW = ctx.Constraints.Max.X;
  int h = ctx.Dp(kBarHeight);
  if (InputMode == responsive::Input::Touch) h = std::max(h, ctx.Dp(responsive::kTouchTarget));
  const int w = ctx.Dp(kTabWidth);

  for (int i = 0; i < int(Tabs.size()); i++) {
    if (closes_[i].Clicked(ctx)) {
      if (OnClose) {
        OnClose(i);
        // The callback may have changed Tabs, so the positions still to be visited could mean
        // other tabs; the remaining input and the drawing are skipped.
        return {{maxW, 0}, 0};
      }
      // With OnClose unset, a click on the mark must not go on to select the tab.
      continue;
    }
    pointer(i, w, h, ctx);
  }
  // Clicked is called first, so the click is used up even when OnNew is unset.
  if (newBtn_.Clicked(ctx) && OnNew) OnNew();
  if (aboutBtn_.Clicked(ctx) && OnAbout) OnAbout();
  grow();  // a callback may have added tabs

  const int r = OnAbout ? ctx.Dp(8) + h : 0;
  gfx::FillRect(*ctx.Ops, gfx::Rect{{0, 0}, {maxW, h}}, theme::Bg);
  gfx::List l;
  l.Axis = gfx::Axis::Horizontal;
  const int n = int(Tabs.size());
  // The extra item is the new-tab button, which therefore scrolls with the tabs. The max keeps the
  // list's width from going negative in a very narrow window.
  l.Layout(ctx.With({{0, h}, {std::max(maxW - r, 0), h}}), list_, n + 1, [&](gfx::Context c, int k) {
    if (k < n) return layoutTab(th, k, w, h, c);
    return iconButton(th, newBtn_, "\uE145", h, c);
  });
  if (OnAbout) {
    auto off = gfx::PushOffset(*ctx.Ops, {maxW - r, 0});
    iconButton(th, aboutBtn_, "\uE88E", h, ctx);
  }
  return {{maxW, h}, 0};
}

}  // namespace tabstrip

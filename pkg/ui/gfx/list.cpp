/*
 * Scrolls a run of elements by turning pointer input into a pixel offset and drawing what falls
 * inside the view. A layout first applies the events gathered under the state's two tags, then
 * records every element to learn the total length, and only then clamps the offset, which may be
 * out of range until that point. Visible recordings are replayed under a clip, and the input areas
 * for the next events are registered last. ListState must persist between frames: it holds the
 * offset, the tags and the starting points of drags.
 */
#include "pkg/ui/gfx/list.hpp"

#include <algorithm>
#include <cmath>

namespace gfx {

Dimensions List::Layout(const Context& ctx, ListState& st, int count,
                        const std::function<Dimensions(Context, int)>& element) const {
  bool v = Axis == gfx::Axis::Vertical;
  auto mainOf = [&](Point p) { return v ? p.Y : p.X; };
  auto crossOf = [&](Point p) { return v ? p.X : p.Y; };
  auto make = [&](int main, int cross) { return v ? Point{cross, main} : Point{main, cross}; };
  const Constraints& cs = ctx.Constraints;
  int viewport = mainOf(cs.Max);

  // Input of the last frame: wheel over the list, drags of the indicator.
  for (Event& ev : ctx.Events(st.tag_)) {
    auto* p = std::get_if<PointerEvent>(&ev);
    if (!p) continue;
    float at = v ? p->Position.Y : p->Position.X;
    switch (p->Kind) {
      case PointerKind::Scroll:
        st.Offset += int(std::lround(v ? p->Scroll.Y : p->Scroll.X));
        break;
      case PointerKind::Press:
        if (p->Source == Source::Touch) st.touchFrom_ = at, st.touchOffset_ = st.Offset, st.touchScrolling_ = false;
        break;
      case PointerKind::Drag:
        // A negative start means no finger is down, so drags from other sources are ignored.
        if (st.touchFrom_ < 0) break;
        if (!st.touchScrolling_ && std::fabs(at - st.touchFrom_) >= ctx.Metric.DpF(kTouchSlop)) {
          st.touchScrolling_ = true;
          // Claiming the pointer takes the gesture away from the row it began on, whose press is
          // then cancelled.
          if (ctx.Queue) ctx.Queue->ClaimPointer(st.tag_);
        }
        // Measured from the press rather than from the previous event, so rounding does not build
        // up. A finger going from 80 to 40 with the offset at 45 gives 45 + 40 = 85.
        if (st.touchScrolling_) st.Offset = st.touchOffset_ - int(std::lround(at - st.touchFrom_));
        break;
      case PointerKind::Release:
      case PointerKind::Cancel:
        st.touchFrom_ = -1, st.touchScrolling_ = false;
        break;
      default:
        break;
    }
  }
  for (Event& ev : ctx.Events(st.bar_)) {
    auto* p = std::get_if<PointerEvent>(&ev);
    if (!p) continue;
    float at = v ? p->Position.Y : p->Position.X;
    if (p->Kind == PointerKind::Press) st.dragFrom_ = at, st.dragOffset_ = st.Offset;
    else if (p->Kind == PointerKind::Release || p->Kind == PointerKind::Cancel) st.dragFrom_ = -1;
    else if (p->Kind == PointerKind::Enter) st.IndicatorHovered = true;
    else if (p->Kind == PointerKind::Leave) st.IndicatorHovered = false;
    else if (p->Kind == PointerKind::Drag && st.dragFrom_ >= 0 && st.Viewport > 0 && st.Length > st.Viewport) {
      // One pixel of the indicator stands for this many pixels of content: 3 for a length of 300
      // in a view of 100.
      float perPx = float(st.Length) / float(st.Viewport);
      st.Offset = st.dragOffset_ + int(std::lround((at - st.dragFrom_) * perPx));
    }
  }

  struct Item {
    CallOp call;
    Dimensions d;
  };
  // A negative count is treated as an empty list.
  std::vector<Item> items(std::max(count, 0));
  int total = 0, cross = crossOf(cs.Min);
  for (int i = 0; i < count; i++) {
    Macro m = ctx.Ops->Record();
    // The main axis is practically unbounded, so an element takes its own length whatever the
    // view's size.
    Context c = ctx.With({make(0, crossOf(cs.Min)), make(1 << 24, crossOf(cs.Max))});
    items[i].d = element(c, i);
    items[i].call = m.Stop();
    total += mainOf(items[i].d.Size);
    cross = std::max(cross, crossOf(items[i].d.Size));
  }
  cross = std::min(cross, std::max(crossOf(cs.Max), crossOf(cs.Min)));
  // The list shrinks to short content but never below the minimum, and stops at the viewport. The
  // inner max keeps the clamp bounds in order.
  int shown = std::clamp(total, mainOf(cs.Min), std::max(viewport, mainOf(cs.Min)));
  // Deferred to here because the total is known only after measuring. The offset overshoots on
  // purpose; the clamp below brings it to total - shown.
  if (st.toEnd_) st.Offset = total, st.toEnd_ = false;
  st.Offset = std::clamp(st.Offset, 0, std::max(total - shown, 0));
  st.Length = total;
  st.Viewport = shown;
  st.BeforeEnd = st.Offset + shown < total;

  Point size = make(shown, cross);
  {
    auto clip = PushClip(*ctx.Ops, Rect{{0, 0}, size});
    int pos = -st.Offset;
    for (auto& it : items) {
      int len = mainOf(it.d.Size);
      // Elements that merely touch an edge are skipped. At offset 200 with rows of 30, row 5 ends
      // at -20 and is left out, while row 6 covers -20 to 10 and is drawn.
      if (pos + len > 0 && pos < shown) Place(ctx, make(pos, 0), it.call);
      pos += len;
    }
  }
  // Over the rows, passing everything through: the rows still get their
  // presses, and the list sees a finger that starts to scroll.
  ctx.Input(st.tag_, Rect{{0, 0}, size}, MaskScroll | MaskPress | MaskDrag | MaskRelease | MaskCancel, true);

  if (total > shown && shown > 0) {
    int along = ctx.Dp(Indicator.MarginAlong), across = ctx.Dp(Indicator.MarginAcross);
    int track = std::max(shown - 2 * along, 0);
    // The length is the visible fraction of the track, but not less than MinLength. With 300 of
    // content, 100 shown and margins of 2, the track is 96 and the fraction 32, so 38 is used.
    int len = std::max(ctx.Dp(Indicator.MinLength), int(std::lround(float(track) * shown / total)));
    // On a track shorter than MinLength the indicator fills the track, and track - len stays
    // nonnegative.
    len = std::min(len, track);
    // Offset 0 puts it at the near margin and the largest offset at the far one: 2 + 58 = 60,
    // ending at 98 in the example.
    int start = along + (total > shown ? int(std::lround(float(track - len) * st.Offset / float(total - shown))) : 0);
    int th = ctx.Dp(Indicator.Thickness);
    int crossPos = crossOf(size) - across - th;
    Point a = make(start, crossPos), b = make(start + len, crossPos + th);
    Rect bar{a, b};
    NRGBA col = (st.IndicatorHovered || st.dragFrom_ >= 0) ? Indicator.HoverColor : Indicator.Color;
    ctx.Ops->Add(FillRRectOp{RRect::Of(ToF(bar), ctx.Metric.DpF(Indicator.Radius)), col});
    auto off = PushOffset(*ctx.Ops, bar.Min);
    ctx.Input(st.bar_, Rect{{0, 0}, {bar.Dx(), bar.Dy()}},
              MaskPress | MaskRelease | MaskDrag | MaskEnter | MaskLeave | MaskCancel | MaskScroll);
  }
  return {size, 0};
}

}  // namespace gfx

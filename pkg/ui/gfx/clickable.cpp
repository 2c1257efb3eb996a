/*
 * Turns the pointer events sent to the area's tag into hover, press and click state. Clicked and
 * Layout both drain the queue through update, so finished clicks wait in pending_ until Clicked
 * takes them, one per call. A release is tested against the size that the last Layout stored.
 */
#include "pkg/ui/gfx/clickable.hpp"

namespace gfx {

void Clickable::update(const Context& ctx) {
  for (Event& ev : ctx.Events(tag_)) {
    auto* p = std::get_if<PointerEvent>(&ev);
    if (!p) continue;
    switch (p->Kind) {
      case PointerKind::Press:
        if (p->Changed != ButtonPrimary || (p->Buttons & ~ButtonPrimary)) break;
        pressed_ = true;
        // Presses at 0, 300 and 600 ms count 1, 2, 3; a gap of 400 ms or more starts again at 1.
        clicks_ = (p->Time - lastPress_ < kMultiClick && clicks_ > 0) ? clicks_ + 1 : 1;
        lastPress_ = p->Time;
        break;
      case PointerKind::Release:
        if (!pressed_ || p->Changed != ButtonPrimary) break;
        pressed_ = false;
        if (p->Position.X >= 0 && p->Position.Y >= 0 && p->Position.X < size_.X && p->Position.Y < size_.Y) pending_++;
        break;
      case PointerKind::Cancel:
        pressed_ = false;
        break;
      case PointerKind::Enter:
        hovered_ = true;
        break;
      case PointerKind::Leave:
        hovered_ = false;
        break;
      default:
        break;
    }
  }
}

bool Clickable::Clicked(const Context& ctx) {
  update(ctx);
  if (pending_ == 0) return false;
  pending_--;
  // Asks for another frame so the next waiting click is taken without new input.
  if (pending_ > 0) ctx.Invalidate();
  return true;
}

Dimensions Clickable::Layout(const Context& ctx, const Widget& w) {
  update(ctx);
  Dimensions d = w ? w(ctx) : Dimensions{ctx.Constraints.Min, 0};
  size_ = d.Size;
  Rect r{{0, 0}, d.Size};
  ctx.Input(tag_, r, MaskPress | MaskRelease | MaskEnter | MaskLeave | MaskCancel | MaskDrag);
  ctx.SetCursor(r, Cursor::Pointer);
  return d;
}

}  // namespace gfx

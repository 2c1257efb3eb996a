/*
 * Raises minimum sizes for touch and keeps the current input mode. Update reads the events
 * delivered to the area that Add registered under the same tag, so a press can change the mode
 * only after an Add.
 */
#include "pkg/ui/responsive/input.hpp"

#include <algorithm>

namespace responsive {

std::string String(Input in) { return in == Input::Touch ? "Touch" : "Pointer"; }

gfx::Context Grow(Input in, gfx::Context ctx) {
  if (in != Input::Touch) return ctx;
  gfx::Constraints& c = ctx.Constraints;
  // Capping at Max.Y keeps the minimum from passing the maximum: 20..30 becomes 30..30, not
  // 44..30.
  c.Min.Y = std::max(c.Min.Y, std::min(c.Max.Y, ctx.Dp(kTouchTarget)));
  return ctx;
}

gfx::Context GrowWidth(Input in, gfx::Context ctx) {
  if (in != Input::Touch) return ctx;
  gfx::Constraints& c = ctx.Constraints;
  c.Min.X = std::max(c.Min.X, std::min(c.Max.X, ctx.Dp(kTouchTarget)));
  return ctx;
}

Input InputTracker::Update(const gfx::Context& ctx) {
  for (const gfx::Event& e : ctx.Events(tag_)) {
    auto* p = std::get_if<gfx::PointerEvent>(&e);
    if (!p || p->Kind != gfx::PointerKind::Press) continue;
    input_ = p->Source == gfx::Source::Touch ? Input::Touch : Input::Pointer;
  }
  return input_;
}

void InputTracker::Add(const gfx::Context& ctx) const {
  ctx.Input(tag_, gfx::Rect{{0, 0}, ctx.Constraints.Max}, gfx::MaskPress, true);
}

}  // namespace responsive

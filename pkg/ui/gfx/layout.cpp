/*
 * Computes sizes and positions for nested widgets in two steps: each child is run into a recording
 * to learn its size, and the recording is replayed once its position is known. The containers
 * narrow the constraints for a child, record it, combine the sizes and then place the calls.
 * Replay follows the order of the children, even where measuring did not, so later children draw
 * on top. Baselines are distances up from a widget's bottom edge, so space added below a child
 * must be added to its baseline.
 */
#include "pkg/ui/gfx/layout.hpp"

#include <algorithm>
#include <cmath>

namespace gfx {

void Place(const Context& ctx, Point p, const CallOp& call) {
  // At the origin the offset would change nothing, so no transform is pushed.
  if (p == Point{}) {
    call.Add(*ctx.Ops);
    return;
  }
  auto t = PushOffset(*ctx.Ops, p);
  call.Add(*ctx.Ops);
}

namespace {
struct Recorded {
  CallOp Call;
  Dimensions Dims;
};
// Runs w under the constraints c and cuts its operations out of the list. The macro is stopped
// after the widget has run, otherwise its drawing would stay in place and be drawn again on
// replay. A null widget takes the minimum size and leaves an empty recording.
Recorded record(const Context& ctx, const Constraints& c, const Widget& w) {
  Macro m = ctx.Ops->Record();
  Dimensions d = w ? w(ctx.With(c)) : Dimensions{c.Min, 0};
  return {m.Stop(), d};
}
// Returns the top-left corner of inner within outer, one axis per switch. Directions not listed in
// a switch stay at 0, the left or top edge. An inner size larger than outer gives a negative
// offset.
Point alignIn(Direction d, Point outer, Point inner) {
  Point p{};
  switch (d) {
    case Direction::N: case Direction::S: case Direction::Center: p.X = (outer.X - inner.X) / 2; break;
    case Direction::NE: case Direction::E: case Direction::SE: p.X = outer.X - inner.X; break;
    default: break;
  }
  switch (d) {
    case Direction::W: case Direction::E: case Direction::Center: p.Y = (outer.Y - inner.Y) / 2; break;
    case Direction::SW: case Direction::S: case Direction::SE: p.Y = outer.Y - inner.Y; break;
    default: break;
  }
  return p;
}
}  // namespace

Dimensions Inset::Layout(const Context& ctx, const Widget& w) const {
  int t = ctx.Dp(Top), b = ctx.Dp(Bottom), l = ctx.Dp(Left), r = ctx.Dp(Right);
  Constraints c = ctx.Constraints;
  // The maximum is floored at 0 before the minimum is clamped to it, since std::clamp needs its
  // lower bound not to exceed the upper. With 6 and 8 pixels at the sides, a maximum of 100
  // becomes 86.
  c.Max.X = std::max(c.Max.X - l - r, 0);
  c.Max.Y = std::max(c.Max.Y - t - b, 0);
  c.Min.X = std::clamp(c.Min.X - l - r, 0, c.Max.X);
  c.Min.Y = std::clamp(c.Min.Y - t - b, 0, c.Max.Y);
  Recorded rec = record(ctx, c, w);
  Place(ctx, {l, t}, rec.Call);
  return {ctx.Constraints.Constrain({rec.Dims.Size.X + l + r, rec.Dims.Size.Y + t + b}), rec.Dims.Baseline + b};
}

Dimensions Align(const Context& ctx, Direction d, const Widget& w) {
  Constraints c = ctx.Constraints;
  c.Min = {0, 0};
  Recorded rec = record(ctx, c, w);
  Point size{std::max(ctx.Constraints.Min.X, rec.Dims.Size.X), std::max(ctx.Constraints.Min.Y, rec.Dims.Size.Y)};
  Point p = alignIn(d, size, rec.Dims.Size);
  Place(ctx, p, rec.Call);
  // Adds the gap under the child. A child 10 high placed at y 20 in a height of 50 has 20 below
  // it, so a baseline of 2 becomes 22.
  return {size, rec.Dims.Baseline + (size.Y - rec.Dims.Size.Y - p.Y)};
}

Dimensions Stack::Layout(const Context& ctx, const std::vector<StackChild>& children) const {
  Point maxSZ = ctx.Constraints.Min;
  // Indexed like children, so the two measuring passes can fill it out of order while drawing
  // keeps list order.
  std::vector<Recorded> recs(children.size());
  Constraints free{{0, 0}, ctx.Constraints.Max};
  for (size_t i = 0; i < children.size(); i++) {
    if (children[i].Expanded) continue;
    recs[i] = record(ctx, free, children[i].W);
    maxSZ.X = std::max(maxSZ.X, recs[i].Dims.Size.X);
    maxSZ.Y = std::max(maxSZ.Y, recs[i].Dims.Size.Y);
  }
  for (size_t i = 0; i < children.size(); i++) {
    if (!children[i].Expanded) continue;
    recs[i] = record(ctx, {maxSZ, ctx.Constraints.Max}, children[i].W);
    // An expanded child may still exceed its minimum; that raises the minimum of the expanded
    // children after it.
    maxSZ.X = std::max(maxSZ.X, recs[i].Dims.Size.X);
    maxSZ.Y = std::max(maxSZ.Y, recs[i].Dims.Size.Y);
  }
  int baseline = 0;
  for (size_t i = 0; i < children.size(); i++) {
    Point p = alignIn(Alignment, maxSZ, recs[i].Dims.Size);
    Place(ctx, p, recs[i].Call);
    // The first child with a nonzero baseline decides; 0 counts as having none.
    if (baseline == 0 && recs[i].Dims.Baseline != 0) baseline = recs[i].Dims.Baseline + maxSZ.Y - recs[i].Dims.Size.Y - p.Y;
  }
  return {maxSZ, baseline};
}

Dimensions Flex::Layout(const Context& ctx, const std::vector<FlexChild>& children) const {
  bool h = Axis == gfx::Axis::Horizontal;
  // These three helpers map between main/cross and X/Y, so the rest of the code serves rows and
  // columns alike.
  auto mainOf = [&](Point p) { return h ? p.X : p.Y; };
  auto crossOf = [&](Point p) { return h ? p.Y : p.X; };
  auto make = [&](int main, int cross) { return h ? Point{main, cross} : Point{cross, main}; };
  const Constraints& cs = ctx.Constraints;
  int mainMin = mainOf(cs.Min), mainMax = mainOf(cs.Max);
  int crossMin = crossOf(cs.Min), crossMax = crossOf(cs.Max);
  int remaining = mainMax, size = 0;
  float total = 0;
  std::vector<Recorded> recs(children.size());
  for (size_t i = 0; i < children.size(); i++) {
    if (children[i].Flex) {
      total += children[i].Weight;
      continue;
    }
    // A rigid child has no minimum along the main axis and may use what earlier rigid children
    // left. In a row of 100 with rigid widths 10 and 20, 70 remains for the flexed ones.
    recs[i] = record(ctx, {make(0, crossMin), make(remaining, crossMax)}, children[i].W);
    int sz = mainOf(recs[i].Dims.Size);
    size += sz;
    remaining = std::max(0, remaining - sz);
  }
  // A WeightSum above the real sum leaves space unshared: with 4, two children of weight 1 get 25
  // each out of 100.
  if (WeightSum != 0) total = WeightSum;
  int flexTotal = remaining;
  float fraction = 0;
  for (size_t i = 0; i < children.size(); i++) {
    if (!children[i].Flex) continue;
    int flexSize = 0;
    if (remaining > 0 && total > 0) {
      float child = float(flexTotal) * children[i].Weight / total;
      // The rounding error of one child is carried into the next, so that whole pixels add up.
      // Sharing 10 among three equal weights gives 3, then int(3.33 + 0.33 + 0.5) = 4, then 3.
      flexSize = int(child + fraction + 0.5f);
      fraction = child - float(flexSize);
      flexSize = std::min(flexSize, remaining);
    }
    // Minimum and maximum are equal on the main axis, so the share is exact, and 0 when nothing is
    // left.
    recs[i] = record(ctx, {make(flexSize, crossMin), make(flexSize, crossMax)}, children[i].W);
    int sz = mainOf(recs[i].Dims.Size);
    size += sz;
    remaining = std::max(0, remaining - sz);
  }
  int maxCross = crossMin, maxBaseline = 0;
  for (auto& r : recs) {
    maxCross = std::max(maxCross, crossOf(r.Dims.Size));
    // Here the value is the height above the baseline, the part that must line up at the top.
    if (h) maxBaseline = std::max(maxBaseline, r.Dims.Size.Y - r.Dims.Baseline);
  }
  // Only the minimum creates surplus; with a main minimum of 0, Spacing has no effect.
  int space = mainMin > size ? mainMin - size : 0;
  int n = int(children.size());
  int pos = 0;
  // Spacing is applied in three places: before the first child, between children and after the
  // last. For a surplus of 40, Evenly with three children puts 10 in each of four gaps; Around
  // with two puts 10, 20 and 10. Integer division drops any remainder.
  switch (Spacing) {
    case gfx::Spacing::Sides: pos += space / 2; break;
    case gfx::Spacing::Start: pos += space; break;
    case gfx::Spacing::Evenly: pos += space / (1 + n); break;
    case gfx::Spacing::Around: if (n > 0) pos += space / (n * 2); break;
    default: break;
  }
  for (int i = 0; i < n; i++) {
    const Dimensions& d = recs[i].Dims;
    int c = crossOf(d.Size), cross = 0;
    switch (Alignment) {
      case gfx::Alignment::End: cross = maxCross - c; break;
      case gfx::Alignment::Middle: cross = (maxCross - c) / 2; break;
      case gfx::Alignment::Baseline: if (h) cross = maxBaseline - (d.Size.Y - d.Baseline); break;
      default: break;
    }
    Place(ctx, make(pos, cross), recs[i].Call);
    pos += mainOf(d.Size);
    if (i < n - 1) {
      switch (Spacing) {
        case gfx::Spacing::Evenly: pos += space / (1 + n); break;
        case gfx::Spacing::Around: pos += space / n; break;
        case gfx::Spacing::Between: if (n > 1) pos += space / (n - 1); break;
        default: break;
      }
    }
  }
  // The space after the last child counts towards pos, because pos becomes the reported main size.
  switch (Spacing) {
    case gfx::Spacing::Sides: pos += space / 2; break;
    case gfx::Spacing::End: pos += space; break;
    case gfx::Spacing::Evenly: pos += space / (1 + n); break;
    case gfx::Spacing::Around: if (n > 0) pos += space / (n * 2); break;
    default: break;
  }
  Point sz = cs.Constrain(make(pos, maxCross));
  return {sz, h ? sz.Y - maxBaseline : 0};
}

Dimensions Empty(const Context& ctx) { return {ctx.Constraints.Min, 0}; }

// The sizes are captured by value and converted at layout time, so the widget can outlive this
// call and follows the metric in force then.
Widget Spacer(float wDp, float hDp) {
  return [wDp, hDp](Context ctx) { return Dimensions{ctx.Constraints.Constrain({ctx.Dp(wDp), ctx.Dp(hDp)}), 0}; };
}

}  // namespace gfx

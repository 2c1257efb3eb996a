/*
 * Measures every widget once by recording it, then replays the recordings at their final
 * positions. If all of them and their gaps fit the maximum width they share one line; otherwise
 * leading and trailing widgets are broken into separate lines. Measuring first lets one set of
 * recordings serve both arrangements.
 */
#include "pkg/ui/responsive/row.hpp"

#include <algorithm>

#include "pkg/ui/gfx/layout.hpp"

namespace responsive {

void place(const gfx::CallOp& call, const gfx::Dimensions&, const gfx::Context& ctx, gfx::Point p) {
  gfx::Place(ctx, p, call);
}

gfx::Dimensions Row::Layout(const gfx::Context& ctx) const {
  const int maxW = ctx.Constraints.Max.X;
  // The minimum is dropped so that each widget reports its natural size, not one stretched to the
  // row's minimum.
  gfx::Context measure = ctx.With(gfx::Constraints::Loose(ctx.Constraints.Max));
  auto record = [&](const gfx::Widget& w) {
    gfx::Macro m = ctx.Ops->Record();
    // An empty widget function counts as a zero-sized item, and still takes a gap.
    gfx::Dimensions d = w ? w(measure) : gfx::Dimensions{};
    return rowItem{m.Stop(), d};
  };
  std::vector<rowItem> lead, trail;
  lead.reserve(Leading.size());
  trail.reserve(Trailing.size());
  for (const auto& w : Leading) lead.push_back(record(w));
  for (const auto& w : Trailing) trail.push_back(record(w));

  const int g = ctx.Dp(Gap);
  const int n = int(lead.size() + trail.size());
  int total = 0, H = 0;
  for (auto* v : {&lead, &trail})
    for (auto& it : *v) total += it.dims.Size.X, H = std::max(H, it.dims.Size.Y);
  // Widths 50, 30, 40 and 20 with gap 5 need 140 + 15 = 155.
  int needed = n >= 2 ? total + g * (n - 1) : total;

  if (needed <= maxW) {
    int x = 0;
    for (auto& it : lead) {
      place(it.call, it.dims, ctx, {x, (H - it.dims.Size.Y) / 2});
      x += it.dims.Size.X + g;
    }
    // x has moved one gap past the last widget: 50 + 5 + 30 + 5 = 90, less 5, is 85.
    int leadW = lead.empty() ? 0 : x - g;
    int xr = maxW;
    // Placed from the right edge inwards, hence the reverse order; the last trailing widget ends
    // exactly at maxW.
    for (auto it = trail.rbegin(); it != trail.rend(); ++it) {
      xr -= it->dims.Size.X;
      place(it->call, it->dims, ctx, {xr, (H - it->dims.Size.Y) / 2});
      xr -= g;
    }
    return {{trail.empty() ? leadW : maxW, H}, 0};
  }

  // Wrapping: leading widgets into lines, then trailing ones into lines of
  // their own (right-aligned); a line always takes its first widget.
  const int rg = ctx.Dp(RowGap);
  int y = 0;
  auto lines = [&](std::vector<rowItem>& items, bool right) {
    size_t i = 0;
    while (i < items.size()) {
      size_t j = i + 1;
      int w = items[i].dims.Size.X, h = items[i].dims.Size.Y;
      while (j < items.size() && w + g + items[j].dims.Size.X <= maxW) {
        w += g + items[j].dims.Size.X;
        h = std::max(h, items[j].dims.Size.Y);
        j++;
      }
      int x = right ? maxW - w : 0;
      for (size_t k = i; k < j; k++) {
        place(items[k].call, items[k].dims, ctx, {x, y + (h - items[k].dims.Size.Y) / 2});
        x += items[k].dims.Size.X + g;
      }
      y += h + rg;
      i = j;
    }
  };
  lines(lead, false);
  lines(trail, true);
  // Each line added a row gap after itself, so the last one is taken off again.
  return {{maxW, std::max(y - rg, 0)}, 0};
}

}  // namespace responsive

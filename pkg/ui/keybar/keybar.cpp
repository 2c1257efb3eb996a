#include "pkg/ui/keybar/keybar.hpp"

#include <algorithm>

namespace keybar {

bool active(const Key& k) { return !k.Label.empty() && !k.Disabled && bool(k.Run); }

std::pair<gfx::NRGBA, gfx::NRGBA> colours(const Key& k) {
  if (active(k)) {
    if (k.Danger) return {theme::Danger, theme::Danger};
    return {theme::TextSecondary, theme::Text};
  }
  if (k.Danger) {
    gfx::NRGBA d = theme::Danger;
    d.A = 128;
    return {d, d};
  }
  return {theme::Muted, theme::Muted};
}

int cellColumns(int V, int G, int K, int count) {
  int div = std::min(V, K) + G;
  int n = (div > 0 && V + G > 0) ? (V + G) / div : 1;
  return std::clamp(n, 1, std::max(count, 1));
}

std::vector<spot> placeCells(const std::vector<bool>& breaks, int N, int* rows) {
  std::vector<spot> out;
  out.reserve(breaks.size());
  int col = 0, row = 0;
  for (bool brk : breaks) {
    if (col >= N || (brk && col != 0)) col = 0, row++;
    out.push_back({col, row});
    col++;
  }
  if (rows) *rows = breaks.empty() ? 0 : row + 1;
  return out;
}

void Bar::Update(const gfx::Context& ctx) {
  // clicks_ and shown_ always have the same length: both come from the
  // last Layout (or are both empty before the first).
  for (size_t i = 0; i < clicks_.size() && i < shown_.size(); i++) {
    while (clicks_[i].Clicked(ctx)) {
      if (!active(shown_[i])) continue;
      // A copy: the action may change what the bar holds.
      std::function<void()> run = shown_[i].Run;
      run();
      ctx.Invalidate();
    }
  }
}

gfx::Dimensions Bar::Layout(const theme::Theme& th, const gfx::Context& ctx) {
  Update(ctx);
  if (clicks_.size() != Keys.size()) {
    // All earlier click, hover and press state is dropped.
    clicks_ = std::vector<gfx::Clickable>(Keys.size());
  }
  shown_ = Keys;
  switch (Style) {
    case StyleTouch: return layoutTouch(th, ctx);
    case StyleCells: return layoutCells(th, ctx);
    default: return layoutDesktop(th, ctx);
  }
}

}  // namespace keybar

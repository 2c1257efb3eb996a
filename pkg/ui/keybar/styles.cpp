// The three layouts of the key bar: cells, desktop slots and the touch row.
#include <algorithm>

#include "pkg/ui/gfx/layout.hpp"
#include "pkg/ui/keybar/keybar.hpp"

namespace keybar {

namespace {

// Lays a one-line label out into a throw-away list: its size only.
gfx::Point measureLabel(const theme::Theme& th, const gfx::Context& ctx, float sizeSp, const std::string& text) {
  gfx::Ops scratch;
  // A practically unlimited width gives the label its natural size, neither wrapped nor cut by the
  // space at hand.
  gfx::Context c = ctx.WithOps(&scratch).With(gfx::Constraints::Loose({1 << 24, 1 << 24}));
  // Without a queue, measuring cannot take part in input handling.
  c.Queue = nullptr;
  gfx::Label l = th.Label(sizeSp, theme::Text);
  l.MaxLines = 1;
  return l.Layout(c, text).Size;
}

gfx::Dimensions oneLine(const theme::Theme& th, gfx::Context c, float sizeSp, gfx::NRGBA col, const std::string& s) {
  // Callers may pass an exact cell size; clearing the minimum lets the label report its own size,
  // which the centring in the rows depends on.
  c.Constraints.Min = {0, 0};
  gfx::Label l = th.Label(sizeSp, col);
  l.MaxLines = 1;
  return l.Layout(c, s);
}

gfx::Dimensions icon(const theme::Theme& th, gfx::Context c, float sizeSp, gfx::NRGBA col, const std::string& s) {
  c.Constraints.Min = {0, 0};
  return theme::Icon(th, c, s, col, sizeSp);
}

}  // namespace

// ---- cells

gfx::Dimensions Bar::layoutCells(const theme::Theme& th, const gfx::Context& ctx) {
  // Maps a position in the grid to an index in Keys. Labels A, empty, B give {0, 2}: the grid has
  // no hole, while Keys and clicks_ are still addressed by the original index.
  std::vector<int> taken;
  for (size_t i = 0; i < Keys.size(); i++)
    if (!Keys[i].Label.empty()) taken.push_back(int(i));
  // The height below counts rows - 1 gaps, so it needs at least one row.
  if (taken.empty()) return {};

  const int W = ctx.Constraints.Max.X;
  const int g = ctx.Dp(2), G = ctx.Dp(2);
  // K is the least cell width and R the tallest text; both are shared by the whole grid, so one
  // long label widens every cell.
  int K = ctx.Dp(44), R = 0;
  for (int i : taken) {
    gfx::Point s = measureLabel(th, ctx, theme::TextSmall, Keys[i].Label);
    // A fixed 22 dp is set aside for the icon and the gap after it instead of measuring the icon.
    int w = s.X + (Keys[i].Icon.empty() ? 0 : ctx.Dp(22));
    // At 1 px per dp, a text of 28 px gives 28 + 16 = 44, so only wider content raises K.
    K = std::max(K, w + 2 * ctx.Dp(8));
    R = std::max(R, s.Y);
  }
  R += 2 * ctx.Dp(5);
  if (InputMode == responsive::Input::Touch) R = std::max(R, ctx.Dp(44));

  const int V = W - 2 * g;
  const int N = cellColumns(V, G, K, int(taken.size()));
  // Only the N - 1 gaps between columns count. With V = 400, G = 2 and N = 8 this is 386 / 8 = 48,
  // and the 2 px left over stay free at the right.
  const int Wc = std::max((V - G * (N - 1)) / N, 0);
  // Indexed like taken, so a Break on a key without a label has no effect.
  std::vector<bool> breaks;
  for (int i : taken) breaks.push_back(Keys[i].Break);
  int rows = 0;
  std::vector<spot> spots = placeCells(breaks, N, &rows);

  // For g = G = 2, R = 20 and two rows: 4 + 40 + 2 = 46.
  const int H = 2 * g + R * rows + G * (rows - 1);
  gfx::FillRect(*ctx.Ops, gfx::Rect{{0, 0}, {W, H}}, theme::Surface);
  for (size_t k = 0; k < taken.size(); k++) {
    // Measured from the bar's corner, not from the previous cell, so each offset must end with its
    // own iteration.
    gfx::Point at{g + spots[k].col * (Wc + G), g + spots[k].row * (R + G)};
    auto off = gfx::PushOffset(*ctx.Ops, at);
    layoutCell(th, ctx.With(gfx::Constraints::Exact({Wc, R})), taken[k]);
  }
  return {{W, H}, 0};
}

// Draws the cell of Keys[i] at the exact size it is given. An active key is wrapped in its
// Clickable; an inactive one draws the same content without it and so offers nothing to click.
gfx::Dimensions Bar::layoutCell(const theme::Theme& th, const gfx::Context& ctx, int i) {
  const Key& k = Keys[i];
  gfx::Clickable& cl = clicks_[i];
  const bool on = active(k);
  auto [ic, lc] = colours(k);
  // The two colours are copied by name because a structured binding cannot be captured by a plain
  // [&] before C++20.
  auto content = [&, ic = ic, lc = lc](gfx::Context c) {
    gfx::NRGBA face = theme::CardBg;
    // Pressed and Active rank above hover, and an inactive key keeps the plain face even when
    // Active is set.
    if (on && (cl.Pressed() || k.Active)) face = theme::Pressed;
    else if (on && cl.Hovered()) face = theme::Hover(theme::CardBg);
    theme::FillRoundedBox(c, face, theme::RadiusSmall);
    gfx::Flex row{gfx::Axis::Horizontal};
    row.Alignment = gfx::Alignment::Middle;
    std::vector<gfx::FlexChild> items;
    if (!k.Icon.empty()) {
      items.push_back(gfx::Rigid([&](gfx::Context c) { return icon(th, c, theme::TextSmall, ic, k.Icon); }));
      items.push_back(gfx::Rigid(gfx::Spacer(5, 0)));
    }
    items.push_back(gfx::Rigid([&](gfx::Context c) { return oneLine(th, c, theme::TextSmall, lc, k.Label); }));
    gfx::Align(c, gfx::Direction::Center, [&](gfx::Context c) { return row.Layout(c, items); });
    // Reports the whole cell rather than the smaller centred row, so the clickable area covers the
    // face.
    return gfx::Dimensions{c.Constraints.Min, 0};
  };
  cl.Description = k.Label;
  if (!on) return content(ctx);
  return cl.Layout(ctx, content);
}

// ---- desktop

gfx::Dimensions Bar::layoutDesktop(const theme::Theme& th, const gfx::Context& ctx) {
  const int W = ctx.Constraints.Max.X;
  const int m = ctx.Dp(2);
  // The slots touch each other; the inset in layoutSlot makes the visible gap. W = 1200 gives 1196
  // / 10 = 119, with 6 px left at the right.
  const int slotW = std::max((W - 2 * m) / 10, 0);
  // The key of slot n is the last one whose F is n.
  int keyOf[11];
  // -1 marks a slot without a key. Entry 0 stays unused so that F indexes directly, and the range
  // test below keeps other values of F from writing outside the array.
  std::fill(std::begin(keyOf), std::end(keyOf), -1);
  for (size_t i = 0; i < Keys.size(); i++)
    if (Keys[i].F >= 1 && Keys[i].F <= 10) keyOf[Keys[i].F] = int(i);

  struct Slot {
    gfx::CallOp call;
    gfx::Dimensions d;
  };
  std::vector<Slot> slots;
  int tallest = 0;
  int maxH = std::max(ctx.Constraints.Max.Y - 2 * m, 0);
  for (int n = 1; n <= 10; n++) {
    // Each slot is recorded first, because the bar's height is known only after the tallest one,
    // and the background must be painted beneath them all.
    gfx::Macro rec = ctx.Ops->Record();
    gfx::Dimensions d = layoutSlot(th, ctx.With({{slotW, 0}, {slotW, maxH}}), n, keyOf[n]);
    slots.push_back({rec.Stop(), d});
    tallest = std::max(tallest, d.Size.Y);
  }
  const int H = tallest + 2 * m;
  gfx::FillRect(*ctx.Ops, gfx::Rect{{0, 0}, {W, H}}, theme::Surface);
  // n counts from 0 here, so F3 is n = 2; with W = 1200 and m = 2 it starts at 2 + 2 * 119 = 240.
  for (int n = 0; n < 10; n++) gfx::Place(ctx, {m + n * slotW, m}, slots[n].call);
  return {{W, H}, 0};
}

// key is an index in Keys, or -1 for an empty slot, which still shows its face and F number.
gfx::Dimensions Bar::layoutSlot(const theme::Theme& th, const gfx::Context& ctx, int n, int key) {
  return gfx::Inset{0, 0, 1, 1}.Layout(ctx, [&](gfx::Context c) {
    c = responsive::Grow(InputMode, c);
    const Key* k = key >= 0 ? &Keys[key] : nullptr;
    const bool on = k && active(*k);
    // The empty slots can share blank_ because they are never active and return before any
    // Clickable is laid out.
    gfx::Clickable& cl = k ? clicks_[key] : blank_;
    auto [ic, lc] = k ? colours(*k) : std::pair{theme::Muted, theme::Muted};
    auto body = [&, ic = ic, lc = lc](gfx::Context c) {
      return gfx::Stack{gfx::Direction::W}.Layout(
          c, {gfx::Expanded([&](gfx::Context c) {
                c.Constraints.Min.X = c.Constraints.Max.X;
                // Desktop faces react to hover only; a pressed or Active key gets no fill of its
                // own.
                return theme::FillRoundedBox(c, on && cl.Hovered() ? theme::Hover(theme::CardBg) : theme::CardBg,
                                             theme::RadiusSmall);
              }),
              gfx::Stacked([&](gfx::Context c) {
                c.Constraints.Min.X = c.Constraints.Max.X;
                return gfx::Inset{4, 4, 4, 2}.Layout(c, [&](gfx::Context c) {
                  gfx::Flex row{gfx::Axis::Horizontal};
                  row.Alignment = gfx::Alignment::Middle;
                  std::vector<gfx::FlexChild> items;
                  items.push_back(gfx::Rigid([&](gfx::Context c) {
                    return oneLine(th, c, theme::TextSmall, theme::Accent, "F" + std::to_string(n));
                  }));
                  if (k) {
                    items.push_back(gfx::Rigid(gfx::Spacer(4, 0)));
                    // An icon needs a label beside it; a key without a label shows just its F
                    // number.
                    if (!k->Icon.empty() && !k->Label.empty()) {
                      items.push_back(
                          gfx::Rigid([&](gfx::Context c) { return icon(th, c, theme::TextSmall, ic, k->Icon); }));
                      items.push_back(gfx::Rigid(gfx::Spacer(3, 0)));
                    }
                    // The label gets the width that the number and icon leave over, so a long one
                    // cannot push them out of the slot.
                    items.push_back(gfx::Flexed(1, [&](gfx::Context c) {
                      return oneLine(th, c, theme::TextSmall, lc, k->Label);
                    }));
                  }
                  // Vertically centred in a touch-grown slot.
                  return gfx::Align(c, gfx::Direction::W, [&](gfx::Context c) { return row.Layout(c, items); });
                });
              })});
    };
    if (k) cl.Description = k->Label;
    if (!on) return body(c);
    return cl.Layout(c, body);
  });
}

// ---- touch

gfx::Dimensions Bar::layoutTouchButton(const theme::Theme& th, const gfx::Context& ctx, int i) {
  // layoutTouch calls this twice per frame for each key, once to measure and once to draw, so the
  // size must come out the same both times.
  const Key& k = Keys[i];
  gfx::Clickable& cl = clicks_[i];
  const bool on = active(k);
  auto [ic, lc] = colours(k);
  const int h = ctx.Dp(44);
  auto body = [&, ic = ic, lc = lc](gfx::Context c) {
    // Replaces the caller's limits: the height is fixed and the width is free, so the button takes
    // its natural width and the row can tell whether it overflows.
    c.Constraints = {{0, h}, {1 << 24, h}};
    return gfx::Stack{gfx::Direction::Center}.Layout(
        c, {gfx::Expanded([&](gfx::Context c) {
              if (on && (cl.Pressed() || k.Active)) return theme::FillRoundedBox(c, theme::Pressed, theme::RadiusMedium);
              if (on && cl.Hovered()) return theme::FillRoundedBox(c, theme::HoverBg, theme::RadiusMedium);
              // An idle button paints no face and lets the bar's background show through.
              return gfx::Dimensions{c.Constraints.Min, 0};
            }),
            gfx::Stacked([&](gfx::Context c) {
              c.Constraints.Min = {0, h};
              return gfx::Inset{0, 0, 10, 10}.Layout(c, [&](gfx::Context c) {
                gfx::Flex row{gfx::Axis::Horizontal};
                row.Alignment = gfx::Alignment::Middle;
                std::vector<gfx::FlexChild> items;
                if (!k.Icon.empty()) {
                  items.push_back(gfx::Rigid([&](gfx::Context c) { return icon(th, c, 20, ic, k.Icon); }));
                  items.push_back(gfx::Rigid(gfx::Spacer(6, 0)));
                }
                items.push_back(gfx::Rigid([&](gfx::Context c) { return oneLine(th, c, theme::TextBody, lc, k.Label); }));
                return gfx::Align(c, gfx::Direction::Center, [&](gfx::Context c) { return row.Layout(c, items); });
              });
            })});
  };
  cl.Description = k.Label;
  if (!on) return body(ctx);
  return cl.Layout(ctx, body);
}

gfx::Dimensions Bar::layoutTouch(const theme::Theme& th, const gfx::Context& ctx) {
  const int W = ctx.Constraints.Max.X;
  const int pad = ctx.Dp(4), h = ctx.Dp(44);
  const int H = h + 2 * pad;
  gfx::FillRect(*ctx.Ops, gfx::Rect{{0, 0}, {W, H}}, theme::Surface);
  // Painted over the background, and at least 1 px thick where 1 dp would round to nothing.
  gfx::FillRect(*ctx.Ops, gfx::Rect{{0, 0}, {W, std::max(ctx.Dp(1), 1)}}, theme::Border);

  std::vector<int> taken;
  for (size_t i = 0; i < Keys.size(); i++)
    if (!Keys[i].Label.empty()) taken.push_back(int(i));
  const gfx::Point inner{std::max(W - 2 * pad, 0), h};
  auto off = gfx::PushOffset(*ctx.Ops, {pad, pad});
  gfx::Context ic = ctx.With(gfx::Constraints::Loose(inner));

  // Measure every button without drawing (or handling) it.
  int total = 0;
  {
    gfx::Ops scratch;
    gfx::Context mc = ic.WithOps(&scratch);
    mc.Queue = nullptr;
    for (size_t k = 0; k < taken.size(); k++) {
      total += layoutTouchButton(th, mc, taken[k]).Size.X;
      // Gaps count only between buttons: three of 80 px with pad 4 make 248.
      if (k > 0) total += pad;
    }
  }
  if (total <= inner.X) {
    // An inner width of 392 and a total of 248 leave 144, so the row starts at 72.
    int x = (inner.X - total) / 2;
    for (int i : taken) {
      auto o = gfx::PushOffset(*ctx.Ops, {x, 0});
      x += layoutTouchButton(th, ic, i).Size.X + pad;
    }
  } else {
    gfx::List l;
    l.Axis = gfx::Axis::Horizontal;
    // The list itself is rebuilt on each call, while list_ is a member and carries the scroll
    // state from frame to frame.
    l.Layout(ic.With(gfx::Constraints::Exact(inner)), list_, int(taken.size()), [&](gfx::Context c, int k) {
      gfx::Dimensions d = layoutTouchButton(th, c, taken[k]);
      // The gap is part of each item's width, as the list is told of no spacing.
      return gfx::Dimensions{{d.Size.X + pad, d.Size.Y}, 0};
    });
    // Drawn after the list so that it lies over the buttons, and only while more of them follow
    // past the right edge.
    if (list_.BeforeEnd) fadeEdge(ctx, inner);
  }
  return {{W, H}, 0};
}

// Coordinates start at the inner area's corner, so the caller's offset must still be in force. An
// inner width of 292 puts the fade from 260 to 292 at 1 px per dp.
void Bar::fadeEdge(const gfx::Context& ctx, gfx::Point inner) {
  int w = ctx.Dp(32);
  // The background colour with zero alpha, so only the opacity changes along the gradient and no
  // other tint shows.
  gfx::NRGBA clear = theme::Surface;
  clear.A = 0;
  gfx::RectF r{{float(inner.X - w), 0}, {float(inner.X), float(inner.Y)}};
  ctx.Ops->Add(gfx::FillRRectOp{gfx::RRect::Of(r, 0), gfx::LinearGradient{r.Min, {r.Max.X, r.Min.Y}, clear, theme::Surface}});
}

}  // namespace keybar

// Inline images and vector plots over the grid.
//
// The screen layout calls drawGraphics once per depth layer: 0 before the
// cell backgrounds, 1 between backgrounds and text, 2 over the text. All
// of it works in grid pixels (the frame has shifted drawing by the grid's
// origin), clipped to the grid, whose rectangle is also the plot area of
// vector plots. Images go through the view's image cache, so each is
// converted for the GPU once while it stays among the 16 most recently
// drawn.
#include "pkg/ui/terminalview/graphics.hpp"

#include <algorithm>
#include <cmath>

#include "pkg/ui/gfx/label.hpp"
#include "pkg/ui/terminalview/view.hpp"

namespace terminalview {

namespace {

// Rounds half away from zero into the int range.
int roundi(double v) { return int(std::lround(std::clamp(v, -1e9, 1e9))); }
// Cuts toward zero into the int range.
int cuti(double v) { return int(std::trunc(std::clamp(v, -1e9, 1e9))); }

gfx::NRGBA toGfx(terminal::NRGBA c) { return {c.R, c.G, c.B, c.A}; }

}  // namespace

gfx::Rect graphicCells(const terminal::Graphic& g, float cellW, int cellH) {
  return {{roundi(double(g.Col) * cellW), cuti(double(g.Line) * cellH)},
          {roundi(double(g.Col + int64_t(g.Cols)) * cellW), cuti((double(g.Line) + g.Rows) * cellH)}};
}

gfx::Rect imagePlacement(const terminal::Graphic& g, float cellW, int cellH) {
  gfx::Rect R = graphicCells(g, cellW, cellH);
  if (g.Size.X == 0 && g.Size.Y == 0) return R;
  double sx = 1, sy = 1;
  // An emulation that never learnt its cell size (either side 0) places in
  // the view's pixels.
  if (g.CellPx.X > 0 && g.CellPx.Y > 0 && g.Cols > 0 && g.Rows > 0) {
    sx = double(roundi(double(g.Cols) * cellW)) / (double(g.Cols) * g.CellPx.X);
    sy = double(cellH) / g.CellPx.Y;
  }
  int x = R.Min.X + cuti(g.Offset.X * sx), y = R.Min.Y + cuti(g.Offset.Y * sy);
  int w = std::max(1, cuti(g.Size.X * sx)), h = std::max(1, cuti(g.Size.Y * sy));
  return {{x, y}, {x + w, y + h}};
}

void strokeQuad(gfx::Path& p, const terminal::Stroke& s, gfx::PointF plot, int cellH) {
  float w = std::max(1.0f, s.Width * float(cellH));
  gfx::PointF p0{s.X0 * plot.X, s.Y0 * plot.Y}, p1{s.X1 * plot.X, s.Y1 * plot.Y};
  float dx = p1.X - p0.X, dy = p1.Y - p0.Y;
  float len = std::hypot(dx, dy);
  if (!(len >= 0.001f)) dx = 1, dy = 0, len = 1;  // a dot (or NaN ends) becomes a w x w square
  gfx::PointF u{dx / len, dy / len};
  gfx::PointF e = u * (w / 2), n = gfx::PointF{-u.Y, u.X} * (w / 2);
  p.MoveTo(p0 - e + n).LineTo(p1 + e + n).LineTo(p1 + e - n).LineTo(p0 - e - n).Close();
}

void drawStrokes(gfx::Ops& ops, std::span<const terminal::Stroke> strokes, gfx::PointF plot, int cellH) {
  for (size_t i = 0; i < strokes.size();) {
    const terminal::Stroke& first = strokes[i];
    gfx::Path p;
    size_t j = i;
    for (; j < strokes.size() && j - i < kMaxStrokesPerPath; j++) {
      if (strokes[j].Color != first.Color || strokes[j].Width != first.Width) break;
      strokeQuad(p, strokes[j], plot, cellH);
    }
    ops.Add(gfx::FillPathOp{std::move(p), toGfx(first.Color)});
    i = j;
  }
}

void View::drawGraphics(const theme::Theme& th, int layer, const gfx::Context& ctx,
                        const terminal::ScreenSnapshot& snap) {
  std::vector<const terminal::Graphic*> gs;
  for (const terminal::Graphic& g : snap.Graphics)
    if (layerOf(g.Z) == layer) gs.push_back(&g);
  if (gs.empty()) return;
  std::stable_sort(gs.begin(), gs.end(), [](const auto* a, const auto* b) { return a->Z < b->Z; });

  gfx::Ops& ops = *ctx.Ops;
  gfx::Point plot{roundi(double(snap.Cols) * cellW_), snap.Rows * cellH_};
  gfx::ClipStack clip = gfx::PushClip(ops, {{0, 0}, plot});
  gfx::PointF plotF = gfx::ToF(plot);
  for (const terminal::Graphic* g : gs) {
    if (g->Image && g->Cols > 0 && g->Rows > 0) drawImage(ctx, *g);
    for (const auto& block : g->Strokes.Blocks()) drawStrokes(ops, *block, plotF, cellH_);
    for (const terminal::GraphicText& t : g->Texts)
      drawGraphicText(th, t, plotF, ctx);
  }
}

void View::drawImage(const gfx::Context& ctx, const terminal::Graphic& g) {
  gfx::Rect r = imagePlacement(g, cellW_, cellH_);
  if (r.Empty()) return;
  gfx::ImagePtr img = images_.Get(g.Image);
  if (!img || img->Width() <= 0 || img->Height() <= 0) return;
  // Enlarged pictures (pixel art, sixels) keep sharp pixels; reduced ones,
  // even in one direction only, are sampled smoothly.
  bool enlarged = r.Dx() >= img->Width() && r.Dy() >= img->Height();
  ctx.Ops->Add(gfx::ImageOp{img, gfx::ToF(r), enlarged ? gfx::Filter::Nearest : gfx::Filter::Linear});
}

void View::drawGraphicText(const theme::Theme& th, const terminal::GraphicText& t, gfx::PointF plot,
                           const gfx::Context& ctx) {
  if (t.S.empty() || !(t.CharW > 0) || !(t.CharH > 0) || baseH_ <= 0 || baseW_ <= 0) return;
  // The size relative to the view's own cell, then the horizontal stretch
  // that gives the asked character width at that size.
  float s = std::max(0.1f, t.CharH * plot.Y / float(baseH_));
  float u = t.CharW * plot.X / (baseW_ * s);
  if (!(u > 0) || !std::isfinite(u) || !std::isfinite(s)) return;
  gfx::Ops& ops = *ctx.Ops;
  gfx::TransformStack at(ops, gfx::Affine{u, 1, float(cuti(t.X * plot.X)), float(cuti(t.Y * plot.Y))});
  gfx::Label l = th.Label(fontSize() * s, toGfx(t.Color));
  l.MaxLines = 1;
  int mw = cuti(double(t.CharW) * plot.X * double(t.S.size() + 2) / u) + 1;
  int mh = cuti(double(t.CharH) * plot.Y) + 2;
  l.Layout(ctx.With({{0, 0}, {std::max(mw, 0), std::max(mh, 0)}}), t.S);
}

}  // namespace terminalview

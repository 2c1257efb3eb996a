// Characters the view draws itself instead of taking them from a font:
// box-drawing lines, block elements, shades and mosaics (drawShape), and
// the dots of a fixed grid's bitmap font (View::glyphDots, fillRects).
#pragma once

#include <string_view>
#include <vector>

#include "pkg/terminal/types.hpp"
#include "pkg/ui/gfx/ops.hpp"

namespace terminalview {

// Draws text as a shape into the cell rectangle and returns true, or draws
// nothing and returns false when it is not one of the drawn characters.
bool drawShape(gfx::Ops& ops, std::string_view text, const gfx::Rect& cell, terminal::DoubleHeight D, gfx::NRGBA fg,
               gfx::NRGBA bg);

// Fills every rectangle with one path and one fill; nothing for none.
template <class Dots>
void fillRects(gfx::Ops& ops, const Dots& dots, gfx::NRGBA c) {
  if (dots.empty()) return;
  gfx::Path p;
  for (const auto& d : dots) {
    gfx::PointF a = gfx::ToF(d.R.Min), b = gfx::ToF(d.R.Max);
    p.MoveTo(a).LineTo({b.X, a.Y}).LineTo(b).LineTo({a.X, b.Y}).Close();
  }
  ops.Add(gfx::FillPathOp{std::move(p), c});
}

}  // namespace terminalview

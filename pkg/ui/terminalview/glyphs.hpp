// Characters the view draws itself instead of taking them from a font:
// box-drawing lines, block elements, shades and mosaics (drawShape), and
// the dots of a fixed grid's bitmap font (View::glyphDots, fillRects).
//
// Every shape is made of axis-aligned rectangles in whole pixels of the
// grid (only arcs and diagonals are stroked paths), computed from the
// cell's own rectangle, so neighbouring cells join without seams at any
// cell size. The functions keep no state; the tables are constant.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

#include "pkg/terminal/types.hpp"
#include "pkg/ui/gfx/ops.hpp"

namespace terminalview {

// Draws text as a shape into the cell rectangle and returns true, or draws
// nothing and returns false when it is not one of the drawn characters.
// D is the cell's double-height part: 1 draws the upper half of the shape
// of a cell twice as high, 2 its lower half.
bool drawShape(gfx::Ops& ops, std::string_view text, const gfx::Rect& cell, terminal::DoubleHeight D, gfx::NRGBA fg,
               gfx::NRGBA bg);
// drawShape without the double-height handling.
bool drawBox(gfx::Ops& ops, std::string_view text, const gfx::Rect& r, gfx::NRGBA fg, gfx::NRGBA bg);

// The code point of text when it is exactly one code point the view draws
// itself; 0 otherwise (several code points, a combining mark, bad UTF-8).
char32_t drawnRune(std::string_view text);

// Stroke widths of box-drawing lines for a drawing rectangle of height h
// (twice the cell height for a double-height half).
struct LineMetrics {
  int L = 1;     // light lines, arcs, diagonals
  int H = 2;     // heavy lines
  int Half = 0;  // L / 2
  int G = 2;     // the lines of a double arm lie G either side of the centre
  int Cx = 0, Cy = 0;
};
LineMetrics boxMetrics(const gfx::Rect& r);

// Arm weights of a box-drawing character: up, right, down, left; each
// 0 none, 1 light, 2 heavy, 3 double. Dashes: 2, 3 or 4 for dashed lines.
struct BoxArmSet {
  int Dashes = 0;
  bool Ok = false;
  std::array<uint8_t, 4> A{};
};
BoxArmSet boxArms(char32_t r);

// The six-bit pattern of the sextant U+1FB00 + k (bit i: column i % 2, row
// i / 2); the left column, the right column and the full block are skipped.
int sextantPattern(char32_t r);

// a + (b - a) * t per channel (alpha too), rounded half up.
gfx::NRGBA mix(gfx::NRGBA a, gfx::NRGBA b, float t);

// Fills r; nothing when it is empty.
void fill(gfx::Ops& ops, const gfx::Rect& r, gfx::NRGBA c);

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

// The geometry of inline images and vector plots over the grid: where a
// placed image lands at the view's cell size, and the outlines of a plot's
// lines. Pure functions; View::drawGraphics (graphics.cpp) draws with them.
#pragma once

#include <cstddef>
#include <span>

#include "pkg/terminal/types.hpp"
#include "pkg/ui/gfx/ops.hpp"

namespace terminalview {

// A plot's lines are filled as one path per run of equal colour and width,
// at most this many lines to a path.
inline constexpr size_t kMaxStrokesPerPath = 4096;

// The cells a graphic covers, in grid pixels.
gfx::Rect graphicCells(const terminal::Graphic& g, float cellW, int cellH);

// Where g's image is drawn: its cells when it has no size of its own, else
// its offset and size scaled from the cell size it was placed at (CellPx)
// to the view's. Empty when nothing should be drawn.
gfx::Rect imagePlacement(const terminal::Graphic& g, float cellW, int cellH);

// Appends one line of a plot as a closed quadrilateral: the segment widened
// to max(1, Width x cellH) pixels and lengthened by half of that at each
// end (square ends); a line of no length becomes a square. plot is the plot
// area's size in pixels.
void strokeQuad(gfx::Path& p, const terminal::Stroke& s, gfx::PointF plot, int cellH);

// Fills the strokes: one FillPathOp per run of equal colour and width, at
// most kMaxStrokesPerPath lines each.
void drawStrokes(gfx::Ops& ops, std::span<const terminal::Stroke> strokes, gfx::PointF plot, int cellH);

}  // namespace terminalview

/*
 * Builds snapshots from the emulation's own queries, laying a window of rows over a line space
 * where scrollback comes first and screen rows follow.
 */
#include "pkg/terminal/emulator.hpp"

#include <algorithm>

namespace terminal {

void Emulator::FillSnapshot(ScreenSnapshot& s, int scroll) {
  auto [cols, rows] = Size();
  s.Cols = cols;
  s.Rows = rows;
  s.AltScreen = AltScreen();
  const int S = ScrollbackLen();
  s.ScrollbackLen = S;
  auto [cx, cy] = Cursor();
  const int offset = SnapshotOffset(scroll, S, s.AltScreen);
  s.CursorX = cx;
  // Scrolling back pushes the cursor down: row 20 at offset 5 becomes 25, outside a 24-row grid
  // and so hidden.
  s.CursorY = cy + offset;
  if (auto c = CursorColour()) {
    s.CursorColour = *c;
    s.HasCursorColour = true;
  }
  const int top = S - offset;
  s.TopLine = top;
  // Every cell is written (the storage may hold the last frame's).
  s.Prepare(cols, rows);
  FillLines(s, top);
  KeepShownGraphics(s.Graphics, Graphics(), top, rows);
  if (auto fg = FixedGrid()) s.Grid = std::make_shared<const terminal::FixedGrid>(*fg);
}

void Emulator::FillLines(CellGrid& g, int first) {
  const int S = ScrollbackLen();
  const int rows = Size().second;
  for (int i = 0; i < g.Rows; i++) {
    const int line = first + i;
    if (line < 0 || line >= S + rows) {
      std::ranges::fill(g.Row(i), SnapCell{});
      continue;
    }
    for (int x = 0; x < g.Cols; x++) g.Put(x, i, line < S ? ScrollbackCell(x, line) : Cell(x, line - S));
  }
}

}  // namespace terminal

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
  s.CursorY = cy + offset;
  if (auto c = CursorColour()) {
    s.CursorColour = *c;
    s.HasCursorColour = true;
  }
  const int top = S - offset;
  s.TopLine = top;
  const size_t width = static_cast<size_t>(std::max(cols, 0));
  s.Cells.resize(static_cast<size_t>(std::max(rows, 0)));
  for (int i = 0; i < rows; i++) {
    // Line top + i of the line space: a scrollback line below S, else a
    // screen row.
    auto& row = s.Cells[size_t(i)];
    row.resize(width);
    const int line = top + i;
    for (int x = 0; x < cols; x++) {
      if (line < 0 || line >= S + rows) row[size_t(x)] = terminal::Cell{};
      else row[size_t(x)] = line < S ? ScrollbackCell(x, line) : Cell(x, line - S);
    }
  }
  KeepShownGraphics(s.Graphics, Graphics(), top, rows);
  if (auto fg = FixedGrid()) s.Grid = std::make_shared<const terminal::FixedGrid>(*fg);
}

}  // namespace terminal

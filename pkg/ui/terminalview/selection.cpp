// The selection as text and on screen: copy to the clipboard, the selected
// columns of a line, and the overlays drawn over the cells (selection, the
// current find match, the underline of the link under the pointer).
#include <algorithm>

#include "pkg/ui/terminalview/view.hpp"

namespace terminalview {

std::string View::Selection() {
  if (!sel_.set) return {};
  return Term->SelectedText(sel_.anchor, sel_.head);
}

void View::copySelection(const gfx::Context& ctx) {
  std::string text = Selection();
  if (!text.empty()) ctx.WriteClipboard(text);
}

std::optional<std::pair<int, int>> View::selectedCols(int line, int cols) const {
  if (!sel_.set) return std::nullopt;
  auto [s, e] = terminal::Order(sel_.anchor, sel_.head);
  if (line < s.Line || line > e.Line) return std::nullopt;
  int first = line == s.Line ? s.Col : 0;
  int last = line == e.Line ? e.Col : cols - 1;
  if (last < first) return std::nullopt;
  return std::pair{first, last};
}

void View::drawOverlays(const gfx::Context& ctx, const terminal::ScreenSnapshot& snap) {
  gfx::Ops& ops = *ctx.Ops;
  int cols = snap.Cols;
  for (int i = 0; i < snap.Rows; i++) {
    int row = int(i), L = snap.TopLine + row;
    if (auto sc = selectedCols(L, cols)) gfx::FillRect(ops, cellRect(sc->first, sc->second - sc->first + 1, row), theme::SelectionFill);
    if (find_.open && find_.matched && L == find_.from.Line)
      gfx::FillRect(ops, cellRect(find_.from.Col, find_.to.Col - find_.from.Col + 1, row), theme::FindMatch);
    if (!hoverLink_.empty() && L == hoverLine_) {
      int t = std::max(cellH_ / 14, 1);
      std::span<const terminal::SnapCell> cells = snap.Row(i);
      for (size_t j = 0; j < cells.size(); j++) {
        if (snap.Link(cells[j]) != hoverLink_) continue;
        gfx::Rect r = cellRect(int(j), 1, row);
        gfx::FillRect(ops, {{r.Min.X, r.Max.Y - 2 * t}, {r.Max.X, r.Max.Y - t}}, theme::Accent);
      }
    }
  }
}

}  // namespace terminalview

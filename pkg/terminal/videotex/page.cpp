#include "pkg/terminal/videotex/page.hpp"

namespace terminal::videotex {

// Videotex cells are narrower than square: 0.8 of their height.
constexpr float kPageAspect = 0.8f;

videotexPage::videotexPage(int cols, int rows, std::shared_ptr<const PixelFont> font)
    : cells_(rows, std::vector<terminal::Cell>(cols)), cols_(cols), rows_(rows), font_(std::move(font)) {}

base::Error videotexPage::Close() {
  std::call_once(closeOnce_, [this] { input_.close(); });
  return {};
}

std::optional<terminal::FixedGrid> videotexPage::FixedGrid() {
  return terminal::FixedGrid{cols_, rows_, kPageAspect, font_};
}

terminal::Cell videotexPage::Cell(int x, int y) {
  if (x < 0 || x >= cols_ || y < 0 || y >= rows_) return BlankCell();
  refresh();
  return cells_[y][x];
}

terminal::Cell videotexPage::ScrollbackCell(int, int) {
  terminal::Cell c;  // no scrollback: a space with no style at all
  c.FgDefault = false;
  c.BgDefault = false;
  return c;
}

void videotexPage::refresh() {
  if (!dirty_.load(std::memory_order_acquire)) return;
  std::lock_guard lk(renderMu_);
  if (!dirty_.load(std::memory_order_relaxed)) return;
  render();
  dirty_.store(false, std::memory_order_release);
}

}  // namespace terminal::videotex

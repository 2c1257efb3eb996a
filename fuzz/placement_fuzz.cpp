// libFuzzer target: the graphics placement layer driven by an input-chosen
// sequence of host actions over a small screen with scrollback: sixel
// images decoded from input bytes and placed, text written under them,
// scrolling, erases of every kind, screen switches, resizes and cell-size
// changes. The lists must stay within their bounds, every placement must
// keep its shape, and Graphics must hand out only whole images.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <span>
#include <vector>

#include "pkg/terminal/graphics/placement.hpp"

namespace {

class Screen : public terminal::graphics::GraphicsScreen {
 public:
  Screen() { clear(); }
  bool altScreen() override { return alt; }
  int scrollbackLen() override { return static_cast<int>(sb.size()); }
  void setScrollbackCapacity(int lines) override {
    while (static_cast<int>(sb.size()) > lines) sb.pop_front();
  }
  std::pair<int, int> size() override { return {cols, rows}; }
  std::pair<int, int> cursor() override { return {cx, cy}; }
  terminal::Cell cell(int x, int y) override {
    if (x < 0 || y < 0 || x >= cols || y >= rows) std::abort();  // the layer asks only on the screen
    return grid[y][x];
  }
  void write(std::span<const uint8_t> bytes) override {
    for (uint8_t b : bytes) {
      if (b == '\r') cx = 0;
      if (b == '\n') lineFeed();
    }
  }
  void lineFeed() {
    if (cy < rows - 1) {
      cy++;
      return;
    }
    if (!alt) sb.push_back(grid.front());
    grid.pop_front();
    grid.emplace_back(cols, terminal::Cell{});
  }
  void clear() { grid.assign(rows, std::vector<terminal::Cell>(cols, terminal::Cell{})); }

  int cols = 20, rows = 8, cx = 0, cy = 0;
  bool alt = false;
  std::deque<std::vector<terminal::Cell>> grid, sb;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Screen scr;
  terminal::graphics::PlacementLayer pl(scr, 30);
  size_t i = 0;
  auto next = [&]() -> uint8_t { return i < size ? data[i++] : 0; };
  while (i < size) {
    const uint8_t op = next();
    switch (op % 9) {
      case 0: {
        int x = next() % scr.cols, y = next() % scr.rows;
        scr.grid[y][x].Text = std::string(1, static_cast<char>('a' + next() % 26));
        break;
      }
      case 1:
        for (int n = next() % 40; n > 0; n--) scr.lineFeed();
        break;
      case 2: {
        size_t len = std::min<size_t>(next(), size - i);
        pl.sixel(std::span(data + i, len), op & 0x10, 16 + (op >> 5));
        i += len;
        break;
      }
      case 3: pl.erase(next() % 6, static_cast<int8_t>(next())); break;
      case 4: pl.afterChunk(); break;
      case 5:
        scr.alt = !scr.alt;
        scr.clear();
        break;
      case 6:
        scr.cols = 1 + next() % 30;
        scr.rows = 1 + next() % 12;
        scr.clear();
        scr.cx = std::min(scr.cx, scr.cols - 1);
        scr.cy = std::min(scr.cy, scr.rows - 1);
        pl.resized();
        break;
      case 7: pl.setCellPixels(static_cast<int8_t>(next()) / 4, static_cast<int8_t>(next()) / 4); break;
      default:
        scr.cx = next() % scr.cols;
        scr.cy = next() % scr.rows;
        break;
    }
    for (bool alt : {false, true}) {
      const auto& l = pl.layer().list(alt);
      if (l.size() > terminal::graphics::gfxMaxPlacements) std::abort();
      for (const auto& p : l) {
        if (!p->img || p->cols < 1 || p->rows < 1) std::abort();
        if (p->id == 0) {
          if (p->snap.size() != size_t(p->cols) * p->rows || p->erased.size() != p->snap.size()) std::abort();
          if (p->img->Width != p->cols * p->cellW || p->img->Height != p->rows * p->cellH) std::abort();
        }
      }
    }
    for (const auto& g : pl.Graphics()) {
      if (!g.Image || g.Image->Pix.size() < size_t(g.Image->Stride) * g.Image->Height) std::abort();
    }
  }
  return 0;
}

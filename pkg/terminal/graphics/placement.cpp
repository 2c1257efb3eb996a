/*
 * Turns decoded sixel images into grid placements and keeps them matched to the text as the host
 * writes, erases, scrolls and resizes. A sixel placement carries a snapshot of the cells under it;
 * after each chunk the layer compares that snapshot with the screen and cuts out the cells that
 * changed. Scrolling moves no placement, because main-screen lines are absolute and only the count
 * of dropped lines advances. Drawing converts those lines back to the session's line space and
 * asks the kitty hooks for relative positions and current frames.
 */
#include "pkg/terminal/graphics/placement.hpp"

#include <algorithm>
#include <string>

#include "pkg/terminal/graphics/sixel.hpp"
#include "pkg/terminal/graphics/tektronix.hpp"

namespace terminal::graphics {

// ---- placed and gfxLayer ------------------------------------------------

void placed::clear(std::span<const Rect> rects) {
  if (id != 0 || !img || rects.empty()) return;
  RGBA copy = RGBA::CopyOf(*img);
  if (copy.Empty()) return;
  for (const Rect& r : rects) Fill(copy, r, NRGBA{});
  img = copy.ToBitmap();
}

// Evicts from the front, where the oldest are, but counts first and erases once. With 65 small
// placements drop reaches 1 and the newest 64 remain; the newest stays even when it alone exceeds
// the pixel budget.
void gfxLayer::add(bool isAlt, std::shared_ptr<placed> p) {
  PlacedList& l = list(isAlt);
  l.push_back(std::move(p));
  int64_t total = 0;
  for (const auto& q : l) total += q->pixels();
  size_t drop = 0;
  while (l.size() - drop > 1 && (l.size() - drop > gfxMaxPlacements || total > gfxMaxPixels)) {
    total -= l[drop]->pixels();
    drop++;
  }
  l.erase(l.begin(), l.begin() + static_cast<ptrdiff_t>(drop));
}

void gfxLayer::removeIf(const std::function<bool(const placed&)>& pred) {
  for (PlacedList* l : {&main, &alt}) {
    std::erase_if(*l, [&](const std::shared_ptr<placed>& p) { return pred(*p); });
  }
}

void gfxLayer::removeImage(uint32_t id) {
  removeIf([id](const placed& p) { return p.id == id; });
}

void gfxLayer::removePlacement(uint32_t id, uint32_t placementId) {
  removeIf([id, placementId](const placed& p) { return p.id == id && p.placement == placementId; });
}

bool gfxLayer::uses(uint32_t id) const {
  for (const PlacedList* l : {&main, &alt}) {
    for (const auto& p : *l) {
      if (p->id == id) return true;
    }
  }
  return false;
}

void gfxLayer::prune() {
  std::erase_if(main, [this](const std::shared_ptr<placed>& p) { return p->line + p->rows <= dropped; });
}

void gfxLayer::eraseRows(PlacedList& l, int64_t from, int64_t to) {
  // Both ends are inclusive, and one shared row is enough to remove the whole placement.
  std::erase_if(l, [&](const std::shared_ptr<placed>& p) { return p->line <= to && p->line + p->rows - 1 >= from; });
}

// ---- PlacementLayer -----------------------------------------------------

void PlacementLayer::setCellPixels(int w, int h) {
  if (w <= 0 || h <= 0) return;
  cellW_ = w;
  cellH_ = h;
}

void PlacementLayer::syncAlt() {
  bool alt = screen_.altScreen();
  if (alt == wasAlt_) return;
  g_.alt.clear();
  wasAlt_ = alt;
}

// Trimming lowers the scrollback length and raises dropped by the same amount, so this sum, and
// with it each placement's row on the screen, does not jump.
int64_t PlacementLayer::screenTop() {
  if (screen_.altScreen()) return 0;
  return screen_.scrollbackLen() + g_.dropped;
}

void PlacementLayer::afterChunk() {
  syncAlt();
  eraseOverwritten();
  int64_t L = screen_.scrollbackLen();
  if (L > scrollback_) {
    // Trim in one step and reopen the slack, so that the engine's scrollback
    // stays between the limit and the limit + gfxScrollbackSlack lines.
    g_.dropped += L - scrollback_;
    // The first call cuts the scrollback to the limit and the second gives the slack back. With a
    // limit of 100 and 200 lines held, dropped grows by 100 and screenTop() stays the same.
    screen_.setScrollbackCapacity(scrollback_);
    screen_.setScrollbackCapacity(scrollback_ + gfxScrollbackSlack);
    L = scrollback_;
  } else if (L < g_.lastSB) {
    g_.dropped += g_.lastSB - L;  // the host cleared the scrollback
  }
  g_.lastSB = L;
  g_.prune();
}

void PlacementLayer::sixel(std::span<const uint8_t> body, bool sdm, int registers) {
  auto img = decodeSixel(body, registers);
  if (!img) return;
  place(*img, sdm);
}

std::shared_ptr<placed> PlacementLayer::place(const RGBA& image, bool sdm) {
  syncAlt();
  auto [width, height] = screen_.size();
  auto [cx, cy] = screen_.cursor();
  const int c = sdm ? 0 : std::clamp(cx, 0, std::max(width - 1, 0));
  // Crops at the right edge instead of wrapping: at column 78 of 80 with 8-pixel cells, 16 pixels
  // of a wider image remain. The 64-bit product cannot overflow.
  const int64_t shownW = std::min<int64_t>(image.Width(), int64_t{width - c} * cellW_);
  const int h = image.Height();
  if (shownW <= 0 || h <= 0 || image.Empty()) return nullptr;

  // Rounds up to whole cells, so 20 x 20 pixels on 8 x 16 cells become 3 x 2 cells, a 24 x 32
  // bitmap. The side check below runs before the sizes are narrowed to int.
  const int64_t cols = (shownW + cellW_ - 1) / cellW_;
  const int64_t rows = (int64_t{h} + cellH_ - 1) / cellH_;
  if (cols * cellW_ > MaxImageSide || rows * cellH_ > MaxImageSide) return nullptr;
  RGBA padded = RGBA::New(static_cast<int>(cols * cellW_), static_cast<int>(rows * cellH_), AlphaMode::Premultiplied);
  if (padded.Empty()) return nullptr;
  Copy(padded, {0, 0}, image.SubImage({0, 0, static_cast<int>(shownW), h}));

  auto p = std::make_shared<placed>();
  p->img = padded.ToBitmap();
  p->col = c;
  // The line is fixed before the newlines below are written; computed after them, it would include
  // the scrolling they cause.
  p->line = screenTop() + (sdm ? 0 : cy);
  p->cols = static_cast<int>(cols);
  p->rows = static_cast<int>(rows);
  p->cellW = cellW_;
  p->cellH = cellH_;
  p->snap.resize(static_cast<size_t>(cols * rows));
  p->erased.assign(static_cast<size_t>(cols * rows), 0);
  snapshot(*p);
  g_.add(wasAlt_, p);

  if (!sdm) {
    // Below the image, at column 0, scrolling as needed; the placement's
    // absolute line stays, so it scrolls up with the text.
    std::string moves(static_cast<size_t>(rows) + 1, '\n');
    // One carriage return and then one newline per image row: 2 rows give "\r\n\n", which takes
    // the cursor from row 2 to row 4.
    moves[0] = '\r';
    screen_.write(std::span(reinterpret_cast<const uint8_t*>(moves.data()), moves.size()));
  }
  return p;
}

void PlacementLayer::snapshot(placed& p) {
  if (p.snap.empty()) return;
  auto [width, height] = screen_.size();
  const int64_t top = screenTop();
  for (int r = 0; r < p.rows; r++) {
    const int64_t y = p.line + r - top;
    // Cells outside the screen keep ok false. eraseOverwritten() takes their baseline when they
    // first come into view.
    if (y < 0 || y >= height) continue;
    for (int c = 0; c < p.cols; c++) {
      const int x = p.col + c;
      if (x < 0 || x >= width) continue;
      p.snap[static_cast<size_t>(r) * p.cols + c] = cellSnap{screen_.cell(x, static_cast<int>(y)), true};
    }
  }
}

// Compares each visible, uncut cell with its snapshot and clears the changed ones in one pass per
// image, so the bitmap is copied at most once per call. Rows already in the scrollback are skipped
// and keep their state.
void PlacementLayer::eraseOverwritten() {
  auto [width, height] = screen_.size();
  const int64_t top = screenTop();
  std::vector<Rect> rects;
  for (const auto& sp : shown()) {
    placed& p = *sp;
    if (p.id != 0 || p.snap.empty()) continue;
    rects.clear();
    for (int r = 0; r < p.rows; r++) {
      const int64_t y = p.line + r - top;
      if (y < 0 || y >= height) continue;
      for (int c = 0; c < p.cols; c++) {
        const int x = p.col + c;
        if (x < 0 || x >= width) continue;
        const size_t i = static_cast<size_t>(r) * p.cols + c;
        if (p.erased[i]) continue;
        cellSnap& s = p.snap[i];
        if (!s.ok) {
          // First sight of this cell: its text becomes the baseline and cuts nothing. An image
          // placed on the last row has its lower rows recorded this way after the screen has
          // scrolled.
          s = cellSnap{screen_.cell(x, static_cast<int>(y)), true};
          continue;
        }
        if (screen_.sameCell(x, static_cast<int>(y), s.c)) continue;
        p.erased[i] = 1;
        rects.push_back(Rect::XYWH(c * p.cellW, r * p.cellH, p.cellW, p.cellH));
      }
    }
    p.clear(rects);
  }
}

void PlacementLayer::clearSixelCells(int row, int from, int to) {
  const int64_t abs = screenTop() + row;
  std::vector<Rect> rects;
  for (const auto& sp : shown()) {
    placed& p = *sp;
    if (p.id != 0 || p.snap.empty()) continue;
    if (abs < p.line || abs >= p.line + p.rows) continue;
    const int r = static_cast<int>(abs - p.line);
    rects.clear();
    // Clips the inclusive range to the image's columns; when the two do not meet, the loop does
    // not run. Marking cells erased keeps eraseOverwritten() from cutting them again.
    for (int x = std::max(from, p.col); x <= std::min(p.col + p.cols - 1, to); x++) {
      const int c = x - p.col;
      const size_t i = static_cast<size_t>(r) * p.cols + c;
      if (p.erased[i]) continue;
      p.erased[i] = 1;
      rects.push_back(Rect::XYWH(c * p.cellW, r * p.cellH, p.cellW, p.cellH));
    }
    p.clear(rects);
  }
}

void PlacementLayer::erase(uint8_t kind, int n) {
  // The screen may have switched since the last chunk, and shown() must pick the right list before
  // anything is erased.
  syncAlt();
  auto [width, height] = screen_.size();
  auto [cx, cy] = screen_.cursor();
  switch (kind) {
    case gfxEraseReset:
      g_.main.clear();
      g_.alt.clear();
      if (kitty_) kitty_->reset();
      return;
    case gfxEraseDisplay: {
      const int64_t T = screenTop();
      switch (n) {
        case 0: gfxLayer::eraseRows(shown(), T + cy, T + height - 1); break;
        case 1: gfxLayer::eraseRows(shown(), T, T + cy); break;
        case 2: gfxLayer::eraseRows(shown(), T, T + height - 1); break;
        case 3:
          // Judged by the first row alone: an image starting two lines above the screen goes even
          // if its lower rows are visible.
          std::erase_if(g_.main, [T](const std::shared_ptr<placed>& p) { return p->line < T; });
          break;
        default: break;
      }
      if (kitty_) kitty_->pruneRelatives();
      return;
    }
    case gfxEraseLine:
      if (n == 1) clearSixelCells(cy, 0, cx);
      else if (n == 2) clearSixelCells(cy, 0, width - 1);
      else clearSixelCells(cy, cx, width - 1);
      return;
    case gfxEraseChars:
      // Clamped to the last column: a count of 3 at column 78 of 80 cuts columns 78 and 79.
      if (n > 0) clearSixelCells(cy, cx, std::min(cx + n - 1, width - 1));
      else clearSixelCells(cy, cx, width - 1);
      return;
    case gfxEraseLines:
      for (int r = cy; r <= n && r < height; r++) clearSixelCells(r, 0, width - 1);
      return;
    default: return;
  }
}

void PlacementLayer::resized() {
  // Only the screen now shown can be read: a placement of the other list
  // gets unset cells, taken afresh when its screen is shown again, rather
  // than the cells of the wrong screen.
  for (bool isAlt : {false, true}) {
    for (const auto& sp : g_.list(isAlt)) {
      placed& p = *sp;
      if (p.snap.empty()) continue;
      std::fill(p.snap.begin(), p.snap.end(), cellSnap{});
      // The erased flags are not reset, so cells already cut stay cut after a resize.
      if (isAlt == wasAlt_) snapshot(p);
    }
  }
}

std::vector<Graphic> PlacementLayer::Graphics() {
  if (tek_ && tek_->on) return tek_->graphics();
  std::vector<Graphic> out;
  const PlacedList& l = shown();
  out.reserve(l.size());
  const int64_t sb = wasAlt_ ? screen_.scrollbackLen() : 0;
  if (kitty_) {
    for (const auto& p : l) {
      if (p->rel) {
        // One call serves the whole list, so the loop stops at the first relative placement.
        kitty_->prepareOrigins();
        break;
      }
    }
  }
  for (const auto& sp : l) {
    const placed& p = *sp;
    int col = p.col;
    int64_t line = p.line;
    if (p.rel) {
      auto o = kitty_ ? kitty_->origin(p) : std::nullopt;
      // Without a position the placement is left out of this drawing but stays in the list.
      if (!o) continue;
      col = o->first;
      line = o->second;
    }
    Graphic g;
    g.Image = p.img;
    if (p.id != 0 && kitty_) {
      if (auto frame = kitty_->frameImage(p)) g.Image = std::move(frame);
    }
    g.Col = col;
    g.Line = static_cast<int>(wasAlt_ ? line + sb : line - g_.dropped);
    g.Cols = p.cols;
    g.Rows = p.rows;
    g.Offset = p.offset;
    g.Size = p.size;
    g.CellPx = {cellW_, cellH_};
    g.Z = p.z;
    out.push_back(std::move(g));
  }
  if (kitty_) kitty_->placeholderGraphics(out);
  return out;
}

}  // namespace terminal::graphics

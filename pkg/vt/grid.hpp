#pragma once
// Lines of cells: a screen (Grid, rows in a ring with a moving zero so that a
// full-screen scroll is index arithmetic) and the scrollback (Scrollback, a
// ring of lines that takes a screen line's storage by swap, so that at steady
// state scrolling allocates nothing).
#include <algorithm>
#include <cstddef>
#include <utility>
#include <vector>

#include "pkg/vt/cell.hpp"

namespace vt {

struct Line {
  std::vector<PackedCell> cells;
  bool wrapped = false;  // autowrap continued this line onto the next
  bool dirty = true;     // changed since the damage was last cleared

  void Fill(int from, int to, PackedCell blank) {  // [from, to)
    for (int i = from; i < to; ++i) cells[std::size_t(i)] = blank;
    dirty = true;
  }
  void Reset(int cols, PackedCell blank) {
    if (cells.size() == std::size_t(cols)) std::fill(cells.begin(), cells.end(), blank);
    else cells.assign(std::size_t(cols), blank);
    wrapped = false;
    dirty = true;
  }
};

class Grid {
 public:
  Grid() = default;
  Grid(int cols, int rows, PackedCell blank) { Reset(cols, rows, blank); }

  void Reset(int cols, int rows, PackedCell blank) {
    cols_ = cols;
    rows_ = rows;
    zero_ = 0;
    lines_.assign(std::size_t(rows), Line{});
    for (auto& l : lines_) l.Reset(cols, blank);
    all_dirty_ = true;
  }

  int cols() const { return cols_; }
  int rows() const { return rows_; }

  Line& row(int r) {
    int i = zero_ + r;
    if (i >= rows_) i -= rows_;
    return lines_[std::size_t(i)];
  }
  const Line& row(int r) const { return const_cast<Grid*>(this)->row(r); }
  PackedCell& at(int x, int y) { return row(y).cells[std::size_t(x)]; }

  // Row 0 becomes the last row; every other row moves up by one.
  void Rotate() {
    if (++zero_ == rows_) zero_ = 0;
    all_dirty_ = true;
  }
  void SwapRows(int a, int b) {
    std::swap(row(a), row(b));
    row(a).dirty = row(b).dirty = true;
  }

  // Damage per line: a frame redraws only the rows that changed.
  bool Damaged(int r) const { return all_dirty_ || row(r).dirty; }
  void DamageAll() { all_dirty_ = true; }
  void ClearDamage() {
    all_dirty_ = false;
    for (auto& l : lines_) l.dirty = false;
  }

  // Takes the rows out in screen order (the ring unrolled), for a resize.
  std::vector<Line> TakeLines() {
    std::vector<Line> out;
    out.reserve(lines_.size());
    for (int r = 0; r < rows_; ++r) out.push_back(std::move(row(r)));
    lines_.clear();
    return out;
  }
  void SetLines(std::vector<Line> lines, int cols) {
    lines_ = std::move(lines);
    rows_ = int(lines_.size());
    cols_ = cols;
    zero_ = 0;
    all_dirty_ = true;
  }

 private:
  int cols_ = 0, rows_ = 0, zero_ = 0;
  std::vector<Line> lines_;
  bool all_dirty_ = true;
};

class Scrollback {
 public:
  std::size_t size() const { return size_; }
  std::size_t capacity() const { return capacity_; }

  // Line i, 0 the oldest.
  const Line& at(std::size_t i) const {
    std::size_t j = head_ + i;
    if (j >= lines_.size()) j -= lines_.size();
    return lines_[j];
  }

  // Moves the content of `line` in as the newest line and leaves `line` with
  // recycled storage of `cols` blank cells (the oldest line's when full).
  void Push(Line& line, int cols, PackedCell blank) {
    if (capacity_ == 0) {
      line.Reset(cols, blank);
      return;
    }
    if (size_ < capacity_) {
      lines_.emplace_back();
      std::swap(lines_.back(), line);
      ++size_;
    } else {
      std::swap(lines_[head_], line);
      if (++head_ == lines_.size()) head_ = 0;
    }
    line.Reset(cols, blank);
  }

  // Drops the oldest lines beyond n.
  void SetCapacity(std::size_t n) {
    Linearize();
    if (size_ > n) {
      lines_.erase(lines_.begin(), lines_.begin() + std::ptrdiff_t(size_ - n));
      size_ = n;
    }
    if (lines_.capacity() > 2 * n + 64) lines_.shrink_to_fit();
    capacity_ = n;
  }

  void Clear() {
    std::vector<Line>().swap(lines_);
    head_ = size_ = 0;
  }

 private:
  void Linearize() {
    if (head_ == 0) return;
    std::rotate(lines_.begin(), lines_.begin() + std::ptrdiff_t(head_), lines_.end());
    head_ = 0;
  }

  std::vector<Line> lines_;  // lines_.size() == size_
  std::size_t head_ = 0;     // index of the oldest line
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

}  // namespace vt

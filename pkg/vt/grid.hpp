#pragma once
// Lines of cells: a screen (Grid, rows in a ring with a moving zero so that a
// full-screen scroll is index arithmetic) and the scrollback (Scrollback, a
// ring of compactly stored lines whose storage is reused once it is full, so
// that at steady state scrolling allocates nothing).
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
    if (to > from) FillCells(cells.data() + from, std::size_t(to - from), blank);
    dirty = true;
  }
  void Reset(int cols, PackedCell blank) {
    if (cells.size() == std::size_t(cols)) FillCells(cells.data(), cells.size(), blank);
    else cells.assign(std::size_t(cols), blank);
    wrapped = false;
    dirty = true;
  }
  // Swaps the storage, not the cells (the generic std::swap would move
  // each vector three times).
  friend void swap(Line& a, Line& b) noexcept {
    a.cells.swap(b.cells);
    std::swap(a.wrapped, b.wrapped);
    std::swap(a.dirty, b.dirty);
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
    Line& x = row(a);
    Line& y = row(b);
    swap(x, y);
    x.dirty = y.dirty = true;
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

// A line of the scrollback, stored compactly: one 32-bit word per cell for
// its text and width, and one record per run of cells that share a style
// (colours, attributes, link), so a typical line costs about 4 bytes a cell.
class StoredLine {
 public:
  int width() const { return int(text_.size()); }
  bool wrapped() const { return wrapped_; }
  std::size_t runs() const { return runs_.size(); }  // style records kept

  struct Run {
    std::uint16_t start;
    std::uint16_t flags;  // attributes and underline style; width is per cell
    std::uint16_t extra;
    Color fg, bg;
  };

  // Keeps the cells of l. The runs are gathered in scratch first so that a
  // line's run list is allocated once, at its exact size.
  void Store(const Line& l, std::vector<Run>& scratch) {
    StoreCells<false>(l.cells.data(), l.cells.size(), l.wrapped, scratch, nullptr, {});
  }
  // Store, leaving l blank as Line::Reset does, in the same pass over its
  // cells: the line that scrolls off the top is the one that comes back
  // blank at the bottom.
  void StoreAndBlank(Line& l, std::vector<Run>& scratch, PackedCell blank) {
    StoreCells<true>(l.cells.data(), l.cells.size(), l.wrapped, scratch, l.cells.data(), blank);
    l.wrapped = false;
    l.dirty = true;
  }

  // Cell x on its own: a search of the runs for x's style.
  PackedCell Cell(int x) const {
    // The last run that starts at or before x.
    auto it = std::upper_bound(runs_.begin(), runs_.end(), x, [](int v, const Run& r) { return v < r.start; });
    return Unpack(*(it - 1), text_[std::size_t(x)]);
  }

  // Calls f(x, cell) for cells 0 to n - 1 in order (n at most width()):
  // the runs are walked beside the cells, so a whole line costs no search.
  template <class F>
  void ForEachCell(int n, F&& f) const {
    n = std::min(n, width());
    std::size_t r = 0;
    for (int x = 0; x < n;) {
      const Run& run = runs_[r++];
      const int end = r < runs_.size() ? std::min(n, int(runs_[r].start)) : n;
      for (; x < end; ++x) f(x, Unpack(run, text_[std::size_t(x)]));
    }
  }

  // Calls f(grapheme id) and g(extra id) for every interned id it holds.
  template <class F, class G>
  void ForEachId(F f, G g) const {
    for (std::uint32_t t : text_)
      if (t & kGrapheme) f(t & kValueMask);
    for (const Run& r : runs_)
      if (r.extra) g(r.extra);
  }

 private:
  // Four cells at a time in SSE2 registers: whether any of them changes the
  // style is one test (each cell XORed with the one before, masked to the
  // style), and only then is each pair compared on its own; the four text
  // words and flag words are gathered with shuffles. Scrollback pushes are
  // the heaviest part of scrolling output. A field-by-field loop took about
  // three times as long, and a compare of each cell against a running style
  // kept in a lambda's capture twice this: the compiler kept that style in
  // memory. With kBlank the cells read are overwritten with blank (to is
  // in), so every compare uses the cells held in registers. Where the
  // processor has AVX2 the cells go eight at a time first (StoreEights).
  template <bool kBlank>
  void StoreCells(const PackedCell* in, std::size_t n, bool wrapped, std::vector<Run>& scratch, PackedCell* to,
                  PackedCell blank) {
    text_.resize(n);  // within the reused capacity at steady state
    scratch.clear();
    wrapped_ = wrapped;
    std::uint32_t* out = text_.data();
    const __m128i mask = _mm_set_epi32(int(0xFFFF0000u | std::uint16_t(~PackedCell::kWidthMask)), -1, -1, 0);
    const __m128i width = _mm_set1_epi32(PackedCell::kWidthMask);
    const __m128i zero = _mm_setzero_si128();
    const __m128i fill = CellVec(blank);
    if (n == 0) {
      runs_.clear();
      return;
    }
    __m128i prev = CellVec(in[0]);
    scratch.push_back(RunOf(0, in[0]));
    // Whether b's style is a's (text and width masked off).
    auto same = [&](__m128i a, __m128i b) {
      return _mm_movemask_epi8(_mm_cmpeq_epi32(_mm_and_si128(_mm_xor_si128(a, b), mask), zero)) == 0xFFFF;
    };
    // The tail of cells equal to the last one (mostly the blanks after a
    // line's text), found from the end four cells at a time: it is stored
    // as one repeated text word and at most one run, and cells that already
    // are the blank are not written again.
    const __m128i last = CellVec(in[n - 1]);
    auto equal = [](__m128i a, __m128i b) { return _mm_movemask_epi8(_mm_cmpeq_epi32(a, b)) == 0xFFFF; };
    std::size_t stop = n & ~std::size_t(3);  // where the cells of four end
    bool tail = true;
    for (std::size_t x = stop; x + 1 < n; ++x) tail = tail && equal(CellVec(in[x]), last);
    if (tail) {
      for (; stop >= 4; stop -= 4) {
        const __m128i e = _mm_and_si128(
            _mm_and_si128(_mm_cmpeq_epi32(CellVec(in[stop - 4]), last), _mm_cmpeq_epi32(CellVec(in[stop - 3]), last)),
            _mm_and_si128(_mm_cmpeq_epi32(CellVec(in[stop - 2]), last), _mm_cmpeq_epi32(CellVec(in[stop - 1]), last)));
        if (_mm_movemask_epi8(e) != 0xFFFF) break;
      }
    }
    std::size_t x = 0;
    if (stop >= 8 && CellsWithAVX2()) x = StoreEights<kBlank>(in, stop & ~std::size_t(7), out, to, blank, prev, scratch);
    for (; x < stop; x += 4) {
      const __m128i a = CellVec(in[x]), b = CellVec(in[x + 1]), c = CellVec(in[x + 2]), d = CellVec(in[x + 3]);
      if constexpr (kBlank) {
        PutCell(to + x, fill);
        PutCell(to + x + 1, fill);
        PutCell(to + x + 2, fill);
        PutCell(to + x + 3, fill);
      }
      const __m128i changes = _mm_or_si128(_mm_or_si128(_mm_xor_si128(a, prev), _mm_xor_si128(b, a)),
                                           _mm_or_si128(_mm_xor_si128(c, b), _mm_xor_si128(d, c)));
      if (_mm_movemask_epi8(_mm_cmpeq_epi32(_mm_and_si128(changes, mask), zero)) != 0xFFFF) {
        if (!same(prev, a)) OpenRun(x, a, scratch);
        if (!same(a, b)) OpenRun(x + 1, b, scratch);
        if (!same(b, c)) OpenRun(x + 2, c, scratch);
        if (!same(c, d)) OpenRun(x + 3, d, scratch);
      }
      prev = d;
      // Words 0 (the texts) and 3 (flags and extra) of the four cells.
      const __m128 ab = _mm_shuffle_ps(_mm_castsi128_ps(a), _mm_castsi128_ps(b), _MM_SHUFFLE(3, 0, 3, 0));
      const __m128 cd = _mm_shuffle_ps(_mm_castsi128_ps(c), _mm_castsi128_ps(d), _MM_SHUFFLE(3, 0, 3, 0));
      __m128i text = _mm_castps_si128(_mm_shuffle_ps(ab, cd, _MM_SHUFFLE(2, 0, 2, 0)));
      const __m128i flags = _mm_castps_si128(_mm_shuffle_ps(ab, cd, _MM_SHUFFLE(3, 1, 3, 1)));
      // A grapheme id (the tag is the sign bit) trades the cell's tag bit
      // for the stored line's.
      if (_mm_movemask_ps(_mm_castsi128_ps(text)) != 0) {
        const __m128i tag = _mm_set1_epi32(int(PackedCell::kGraphemeTag));
        text = _mm_or_si128(_mm_andnot_si128(tag, text),
                            _mm_and_si128(_mm_srai_epi32(text, 31), _mm_set1_epi32(int(kGrapheme))));
      }
      text = _mm_or_si128(text, _mm_slli_epi32(_mm_and_si128(flags, width), kWidthShift - PackedCell::kWidthShift));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + x), text);
    }
    if (tail && x < n) {
      if (x > 0 && !same(prev, last)) OpenRun(x, last, scratch);
      const std::uint32_t word = TextWord(in[n - 1]);  // read before the blanking below
      std::size_t i = x;
      for (const __m128i words = _mm_set1_epi32(int(word)); i + 4 <= n; i += 4)
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), words);
      for (; i < n; ++i) out[i] = word;
      if constexpr (kBlank) {
        if (!equal(last, fill)) FillCells(to + x, n - x, blank);
      }
      x = n;
    }
    for (; x < n; ++x) {
      const PackedCell c = in[x];
      const __m128i cur = CellVec(c);
      if constexpr (kBlank) PutCell(to + x, fill);
      if (x > 0 && !same(prev, cur)) OpenRun(x, cur, scratch);
      prev = cur;
      out[x] = TextWord(c);
    }
    // Most lines have one or two runs: copied here rather than by a call to
    // memmove.
    runs_.resize(scratch.size());
    for (std::size_t i = 0; i < scratch.size(); ++i) runs_[i] = scratch[i];
  }

  // The cells [0, stop) (stop a multiple of 8) eight at a time, two to a
  // 256-bit register, as the four-cell loop of StoreCells does them: the
  // eight are tested at once against the style of the cell before them
  // (prev, the last cell of the run open), and only a block that changes
  // style is walked cell by cell; the text and flag words are gathered in
  // two 128-bit halves and put in order with one permute. Answers stop;
  // prev is left at the last cell.
  template <bool kBlank>
  __attribute__((target("avx2"))) static std::size_t StoreEights(const PackedCell* in, std::size_t stop,
                                                                  std::uint32_t* out, PackedCell* to,
                                                                  const PackedCell& blank, __m128i& prev,
                                                                  std::vector<Run>& scratch) {
    const __m256i mask = _mm256_broadcastsi128_si256(
        _mm_set_epi32(int(0xFFFF0000u | std::uint16_t(~PackedCell::kWidthMask)), -1, -1, 0));
    const __m256i width = _mm256_set1_epi32(PackedCell::kWidthMask);
    const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
    const __m256i tag = _mm256_set1_epi32(int(PackedCell::kGraphemeTag));
    const __m256i grapheme = _mm256_set1_epi32(int(kGrapheme));
    const __m128i mask128 = _mm256_castsi256_si128(mask);
    __m256i fill;
    if constexpr (kBlank) fill = _mm256_broadcastsi128_si256(CellVec(blank));
    __m128i p = prev;
    for (std::size_t x = 0; x < stop; x += 8) {
      const __m256i* src = reinterpret_cast<const __m256i*>(in + x);
      const __m256i a = _mm256_loadu_si256(src), b = _mm256_loadu_si256(src + 1), c = _mm256_loadu_si256(src + 2),
                    d = _mm256_loadu_si256(src + 3);
      const __m256i run = _mm256_broadcastsi128_si256(p);
      const __m256i changes = _mm256_or_si256(_mm256_or_si256(_mm256_xor_si256(a, run), _mm256_xor_si256(b, run)),
                                              _mm256_or_si256(_mm256_xor_si256(c, run), _mm256_xor_si256(d, run)));
      if (!_mm256_testz_si256(changes, mask)) {
        for (std::size_t i = x; i < x + 8; ++i) {
          const __m128i cur = CellVec(in[i]);
          if (_mm_movemask_epi8(_mm_cmpeq_epi32(_mm_and_si128(_mm_xor_si128(cur, p), mask128),
                                                _mm_setzero_si128())) != 0xFFFF)
            OpenRun(i, cur, scratch);
          p = cur;
        }
      }
      p = _mm256_extracti128_si256(d, 1);
      // Per 128-bit half: texts (word 0) and flags (word 3) of cells
      // x, x+2, x+4, x+6 in the low half and x+1, x+3, x+5, x+7 in the high.
      const __m256 ab = _mm256_shuffle_ps(_mm256_castsi256_ps(a), _mm256_castsi256_ps(b), _MM_SHUFFLE(3, 0, 3, 0));
      const __m256 cd = _mm256_shuffle_ps(_mm256_castsi256_ps(c), _mm256_castsi256_ps(d), _MM_SHUFFLE(3, 0, 3, 0));
      __m256i text = _mm256_castps_si256(_mm256_shuffle_ps(ab, cd, _MM_SHUFFLE(2, 0, 2, 0)));
      const __m256i flags = _mm256_castps_si256(_mm256_shuffle_ps(ab, cd, _MM_SHUFFLE(3, 1, 3, 1)));
      if (_mm256_movemask_ps(_mm256_castsi256_ps(text)) != 0)
        text = _mm256_or_si256(_mm256_andnot_si256(tag, text), _mm256_and_si256(_mm256_srai_epi32(text, 31), grapheme));
      text = _mm256_or_si256(text, _mm256_slli_epi32(_mm256_and_si256(flags, width), kWidthShift - PackedCell::kWidthShift));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + x), _mm256_permutevar8x32_epi32(text, order));
      if constexpr (kBlank) {
        __m256i* dst = reinterpret_cast<__m256i*>(to + x);
        _mm256_storeu_si256(dst, fill);
        _mm256_storeu_si256(dst + 1, fill);
        _mm256_storeu_si256(dst + 2, fill);
        _mm256_storeu_si256(dst + 3, fill);
      }
    }
    prev = p;
    return stop;
  }

  // The stored text word of cell c: its code point or grapheme id, and its
  // width.
  static std::uint32_t TextWord(const PackedCell& c) {
    const std::uint32_t t = c.is_grapheme() ? ((c.text & ~PackedCell::kGraphemeTag) | kGrapheme) : c.text;
    return t | (std::uint32_t(c.width()) << kWidthShift);
  }

  // The cell of text word t in run r's style.
  static PackedCell Unpack(const Run& r, std::uint32_t t) {
    PackedCell c;
    c.text = (t & kGrapheme) ? ((t & kValueMask) | PackedCell::kGraphemeTag) : (t & kValueMask);
    c.fg = r.fg;
    c.bg = r.bg;
    c.flags = std::uint16_t(r.flags | ((t >> kWidthShift & 3) << PackedCell::kWidthShift));
    c.extra = r.extra;
    return c;
  }

  static Run RunOf(std::size_t x, const PackedCell& c) {
    return Run{std::uint16_t(x), std::uint16_t(c.flags & ~PackedCell::kWidthMask), c.extra, c.fg, c.bg};
  }
  static void OpenRun(std::size_t x, __m128i cell, std::vector<Run>& scratch) {
    PackedCell c;
    PutCell(&c, cell);
    scratch.push_back(RunOf(x, c));
  }

  static constexpr std::uint32_t kValueMask = (1u << 21) - 1;  // code point or grapheme id
  static constexpr std::uint32_t kGrapheme = 1u << 21;
  static constexpr int kWidthShift = 22;
  std::vector<std::uint32_t> text_;
  std::vector<Run> runs_;
  bool wrapped_ = false;
};

class Scrollback {
 public:
  std::size_t size() const { return size_; }
  std::size_t capacity() const { return capacity_; }

  // Line i, 0 the oldest.
  const StoredLine& at(std::size_t i) const {
    std::size_t j = head_ + i;
    if (j >= lines_.size()) j -= lines_.size();
    return lines_[j];
  }

  // Copies `line` in as the newest line; when full, the oldest line's
  // storage is reused, so at steady state this allocates nothing.
  void Push(const Line& line) {
    if (capacity_ == 0) return;
    Newest().Store(line, scratch_);
  }
  // Push, then line.Reset(cols, blank), in one pass over the cells.
  void PushAndBlank(Line& line, int cols, PackedCell blank) {
    if (capacity_ == 0 || line.cells.size() != std::size_t(cols)) {
      Push(line);
      line.Reset(cols, blank);
      return;
    }
    Newest().StoreAndBlank(line, scratch_, blank);
  }

  // Drops the oldest lines beyond n. Dropping only moves the ring's start:
  // the dropped lines' slots stay for the next pushes to reuse, so trimming
  // a few lines off a long scrollback costs nothing per line kept.
  void SetCapacity(std::size_t n) {
    if (size_ > n) {
      head_ += size_ - n;
      if (head_ >= lines_.size()) head_ -= lines_.size();
      size_ = n;
    }
    capacity_ = n;
    if (lines_.size() > 2 * n + 64) {
      Linearize();
      lines_.resize(size_);
      lines_.shrink_to_fit();
    }
  }

  void Clear() {
    std::vector<StoredLine>().swap(lines_);
    head_ = size_ = 0;
  }

 private:
  // The slot for a new newest line, counted in: a new slot while the ring
  // grows, else the oldest line's (which drops out).
  StoredLine& Newest() {
    if (size_ == lines_.size() && size_ < capacity_) {
      Linearize();
      lines_.emplace_back();
    }
    std::size_t pos = head_ + size_;
    if (pos >= lines_.size()) pos -= lines_.size();
    if (size_ < capacity_) {
      ++size_;
    } else if (++head_ == lines_.size()) {
      head_ = 0;
    }
    return lines_[pos];
  }

  // Moves the oldest line to slot 0 (the free slots end up last).
  void Linearize() {
    if (head_ == 0) return;
    std::rotate(lines_.begin(), lines_.begin() + std::ptrdiff_t(head_), lines_.end());
    head_ = 0;
  }

  // A ring of slots: the lines are the size_ slots from head_ on (wrapping
  // round); the other slots are free, kept for reuse.
  std::vector<StoredLine> lines_;
  std::vector<StoredLine::Run> scratch_;
  std::size_t head_ = 0;           // index of the oldest line
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

}  // namespace vt

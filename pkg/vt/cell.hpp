#pragma once
// Cells: the packed form kept in the grid and scrollback (PackedCell, 16 bytes)
// and the self-contained value handed to callers (Cell), which owns its text
// and link so that it stays valid whatever the engine does afterwards.
#include <emmintrin.h>
#include <immintrin.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "pkg/vt/color.hpp"

namespace vt {

enum class Underline : std::uint8_t { None = 0, Single, Double, Curly, Dotted, Dashed };

// Attribute bits of a cell (SGR, ECMA-48 8.3.117).
enum Attr : std::uint16_t {
  kBold = 1 << 0,
  kFaint = 1 << 1,
  kItalic = 1 << 2,
  kBlink = 1 << 3,       // slow blink, SGR 5
  kRapidBlink = 1 << 4,  // SGR 6
  kReverse = 1 << 5,
  kConceal = 1 << 6,
  kStrike = 1 << 7,
};

// The style of a cell or of the pen: colours and attributes.
struct Style {
  Color fg, bg, underline_color;
  std::uint16_t attrs = 0;
  Underline underline = Underline::None;

  bool has(Attr a) const { return (attrs & a) != 0; }
  friend bool operator==(const Style&, const Style&) = default;
};

// A cell as callers see it. Text is the grapheme cluster in UTF-8, empty for a
// cell never written or erased; width is 1 or 2, and 0 for the right half of a
// wide character. Link is the OSC 8 hyperlink target, empty for none.
struct Cell {
  std::string text;
  int width = 1;
  std::string link;
  Style style;

  friend bool operator==(const Cell&, const Cell&) = default;
};

// The packed cell. `text` is a code point (0 for empty) or, with kGraphemeTag,
// the id of an interned multi-code-point cluster; `flags` holds the attribute
// bits, the underline style and the width; `extra` is the id of the interned
// (hyperlink, underline colour) pair, 0 for none. Equal packed cells are equal
// cells, since interned ids are unique per content.
struct PackedCell {
  static constexpr std::uint32_t kGraphemeTag = 0x80000000u;
  static constexpr int kUnderlineShift = 8;
  static constexpr std::uint16_t kUnderlineMask = 0x7 << kUnderlineShift;
  static constexpr int kWidthShift = 11;
  static constexpr std::uint16_t kWidthMask = 0x3 << kWidthShift;
  static constexpr std::uint16_t kAttrMask = 0xFF;
  // Guarded against selective erases (DECSCA, or SPA/EPA); not a style.
  static constexpr std::uint16_t kProtected = 1 << 13;

  std::uint32_t text = 0;
  Color fg, bg;
  std::uint16_t flags = 1 << kWidthShift;
  std::uint16_t extra = 0;

  int width() const { return (flags & kWidthMask) >> kWidthShift; }
  void set_width(int w) { flags = std::uint16_t((flags & ~kWidthMask) | (w << kWidthShift)); }
  Underline underline() const { return Underline((flags & kUnderlineMask) >> kUnderlineShift); }
  bool is_grapheme() const { return (text & kGraphemeTag) != 0; }
  bool empty() const { return text == 0; }
  bool is_protected() const { return (flags & kProtected) != 0; }

  friend bool operator==(const PackedCell&, const PackedCell&) = default;
};
static_assert(sizeof(PackedCell) == 16, "a grid cell must stay 16 bytes");

// A packed cell as one SSE2 register: the hot loops (printing a run, erasing,
// storing a line in the scrollback) move whole cells with one load or store
// instead of a store per field. (GCC declares __m128i may_alias.)
inline __m128i CellVec(const PackedCell& c) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(&c)); }
inline void PutCell(PackedCell* dst, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), v); }

// Whether the cell loops that have an AVX2 form (the scrollback's packing of
// a line, printed ASCII) use it, which the processor is asked once; the
// tests turn it off to hold the SSE2 loops against them.
inline bool& CellsWithAVX2() {
  static bool on = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return on;
}

// n copies of c from dst on.
inline void FillCells(PackedCell* dst, std::size_t n, const PackedCell& c) {
  const __m128i v = CellVec(c);
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    PutCell(dst + i, v);
    PutCell(dst + i + 1, v);
    PutCell(dst + i + 2, v);
    PutCell(dst + i + 3, v);
  }
  for (; i < n; ++i) PutCell(dst + i, v);
}

}  // namespace vt

// The cell loops that move whole cells: a line stored into the scrollback and
// read back, runs of ASCII printed with the pen, and blank fills. They work
// four cells at a time, so each is checked at every length around a multiple
// of four and at every starting column.
#include <gtest/gtest.h>

#include <random>

#include "pkg/vt/engine.hpp"
#include "pkg/vt/grid.hpp"

namespace vt {
namespace {

PackedCell RandomCell(std::mt19937& rng) {
  PackedCell c;
  switch (rng() % 4) {
    case 0: c.text = 0; break;
    case 1: c.text = 0x20 + rng() % 0x5F; break;
    case 2: c.text = 0x4E00 + rng() % 0x5000; break;
    default: c.text = PackedCell::kGraphemeTag | (1 + rng() % ((1u << 21) - 1)); break;  // an interned cluster
  }
  const Color colors[] = {Color::Default(), Color::Basic(1), Color::Palette(200), Color::RGB(1, 2, 3)};
  c.fg = colors[rng() % 4];
  c.bg = colors[rng() % 4];
  // Attributes, underline, the protection bit; the width is set after.
  const std::uint16_t flag_bits[] = {0, kBold, kItalic | kStrike, 2 << PackedCell::kUnderlineShift,
                                     PackedCell::kProtected};
  c.flags = flag_bits[rng() % 5];
  c.set_width(int(rng() % 3));
  c.extra = std::uint16_t(rng() % 3 == 0 ? 1 + rng() % 1000 : 0);
  return c;
}

// A style changes where anything but the text and the width changes.
int StyleChanges(const Line& l) {
  int runs = 0;
  for (std::size_t x = 0; x < l.cells.size(); ++x) {
    PackedCell a = l.cells[x], b = x ? l.cells[x - 1] : PackedCell{};
    a.text = b.text = 0;
    a.set_width(0);
    b.set_width(0);
    if (x == 0 || !(a == b)) ++runs;
  }
  return runs;
}

TEST(StoredLine, KeepsEveryCellAndOneRunPerStyle) {
  std::mt19937 rng(7);
  std::vector<StoredLine::Run> scratch;
  for (int cols : {1, 2, 3, 4, 5, 7, 8, 9, 12, 13, 100, 101}) {
    // Long runs of one style, a new style at every cell, and every mix.
    for (int style_every : {1, 2, 3, 5, 1000}) {
      SCOPED_TRACE(::testing::Message() << cols << " columns, a style every " << style_every);
      Line l;
      l.cells.resize(std::size_t(cols));
      l.wrapped = cols % 2 == 1;
      PackedCell style = RandomCell(rng);
      for (int x = 0; x < cols; ++x) {
        if (x % style_every == 0) style = RandomCell(rng);
        PackedCell c = style;
        const PackedCell t = RandomCell(rng);  // text and width vary within a run
        c.text = t.text;
        c.set_width(t.width());
        l.cells[std::size_t(x)] = c;
      }
      // Stored as it is, and stored while it is blanked in the same pass
      // (the row that scrolls off comes back blank): the same stored line.
      for (bool blank_it : {false, true}) {
        SCOPED_TRACE(blank_it ? "stored and blanked" : "stored");
        StoredLine s;
        const PackedCell blank = RandomCell(rng);
        Line kept = l;
        if (blank_it) {
          kept.dirty = false;
          s.StoreAndBlank(kept, scratch, blank);
          EXPECT_FALSE(kept.wrapped);
          EXPECT_TRUE(kept.dirty);
          for (int x = 0; x < cols; ++x) EXPECT_TRUE(kept.cells[std::size_t(x)] == blank) << "column " << x;
        } else {
          s.Store(l, scratch);
        }
        ASSERT_EQ(s.width(), cols);
        EXPECT_EQ(s.wrapped(), l.wrapped);
        for (int x = 0; x < cols; ++x) {
          const PackedCell got = s.Cell(x), want = l.cells[std::size_t(x)];
          EXPECT_EQ(got.text, want.text) << "column " << x;
          EXPECT_EQ(got.flags, want.flags) << "column " << x;
          EXPECT_TRUE(got == want) << "column " << x;
        }
        // One run per change of style: a line of one style costs one run, and
        // no cell opens a run it does not need.
        EXPECT_EQ(s.runs(), std::size_t(StyleChanges(l)));
      }
    }
  }
}

TEST(StoredLine, ReusedSlotForgetsTheLongerLine) {
  std::mt19937 rng(8);
  std::vector<StoredLine::Run> scratch;
  Line wide, narrow;
  wide.cells.resize(13);
  for (auto& c : wide.cells) c = RandomCell(rng);
  narrow.cells.assign(5, PackedCell{});
  StoredLine s;
  s.Store(wide, scratch);
  s.Store(narrow, scratch);
  ASSERT_EQ(s.width(), 5);
  EXPECT_EQ(s.runs(), 1u);
  for (int x = 0; x < 5; ++x) EXPECT_TRUE(s.Cell(x) == PackedCell{}) << "column " << x;
}

TEST(LineFill, EveryLengthAndStart) {
  PackedCell blank;
  blank.bg = Color::Palette(9);
  const PackedCell mark{'m', Color::Basic(2), Color::Basic(3), 1 << PackedCell::kWidthShift, 0};
  for (int from = 0; from < 6; ++from) {
    for (int to = from; to <= 14; ++to) {
      Line l;
      l.cells.assign(14, mark);
      l.Fill(from, to, blank);
      for (int x = 0; x < 14; ++x)
        EXPECT_TRUE(l.cells[std::size_t(x)] == (x >= from && x < to ? blank : mark))
            << "fill [" << from << ", " << to << ") column " << x;
    }
  }
}

// Runs of ASCII of every length from every column, printed with a styled pen
// over cells of another style: each printed cell gets its own character and
// the pen's style, and the cells around the run stay as they were.
TEST(PrintAscii, RunsOfEveryLengthKeepTheirNeighbours) {
  const std::string text = "abcdefghijklmnopq";
  for (int start = 0; start < 5; ++start) {
    for (int len = 1; len <= 13; ++len) {
      SCOPED_TRACE(::testing::Message() << len << " characters from column " << start);
      Engine e(20, 2);
      e.Write("\x1b[4;45m" + std::string(20, '.') + "\x1b[m\x1b[H");
      e.Write("\x1b[1" + std::string(";38;2;10;20;30m") + "\x1b[1;" + std::to_string(start + 1) + "H" +
              text.substr(0, std::size_t(len)));
      for (int x = 0; x < 20; ++x) {
        auto c = e.GetCell(x, 0);
        ASSERT_TRUE(c);
        const bool printed = x >= start && x < start + len;
        EXPECT_EQ(c->text, printed ? text.substr(std::size_t(x - start), 1) : ".") << "column " << x;
        EXPECT_EQ(c->width, 1) << "column " << x;
        if (printed) {
          EXPECT_EQ(c->style.fg, Color::RGB(10, 20, 30)) << "column " << x;
          EXPECT_EQ(c->style.bg, Color::Default()) << "column " << x;
          EXPECT_EQ(c->style.attrs, kBold) << "column " << x;
          EXPECT_EQ(c->style.underline, Underline::None) << "column " << x;
        } else {
          EXPECT_EQ(c->style.bg, Color::Basic(5)) << "column " << x;
          EXPECT_EQ(c->style.underline, Underline::Single) << "column " << x;
        }
      }
      EXPECT_EQ(e.Cursor().col, start + len);
    }
  }
}

}  // namespace
}  // namespace vt

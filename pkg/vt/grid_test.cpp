// The cell loops that move whole cells: a line stored into the scrollback and
// read back (cell by cell, and whole as VisitLine reads it), runs of ASCII
// printed with the pen, and blank fills. They work four cells at a time, so
// each is checked at every length around a multiple of four and at every
// starting column.
#include <gtest/gtest.h>

#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "pkg/base/text.hpp"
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

// The cell loops with an AVX2 form run once with it, where the processor has
// AVX2, and once without (SSE2, four cells at a time); the processor's
// answer comes back after each test.
class CellLoops : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (GetParam() && !was_) GTEST_SKIP() << "no AVX2 on this processor";
    CellsWithAVX2() = GetParam();
  }
  void TearDown() override { CellsWithAVX2() = was_; }

 private:
  const bool was_ = CellsWithAVX2();
};
INSTANTIATE_TEST_SUITE_P(Paths, CellLoops, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "AVX2" : "SSE2"; });

// The packing loops (eight cells at a time, then the four-cell loop for the
// rest; or the four-cell loop alone).
TEST_P(CellLoops, StoredLineKeepsEveryCellAndOneRunPerStyle) {
  std::mt19937 rng(7);
  std::vector<StoredLine::Run> scratch;
  for (int cols : {1, 2, 3, 4, 5, 7, 8, 9, 12, 13, 15, 16, 17, 20, 24, 100, 101}) {
    // Long runs of one style, a new style at every cell, and every mix;
    // ending in a tail of equal cells of every length (the blank the line
    // is blanked with, a cell of the last run's style, or another cell).
    for (int style_every : {1, 2, 3, 5, 8, 9, 1000})
    for (int tail : {0, 1, 2, 3, 4, 5, 8, 9, cols / 2, cols - 1, cols})
    for (int tail_kind : {0, 1, 2}) {
      if (tail > cols) continue;
      SCOPED_TRACE(::testing::Message() << cols << " columns, a style every " << style_every << ", a tail of " << tail
                                        << " of kind " << tail_kind);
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
      const PackedCell blank = RandomCell(rng);
      PackedCell tail_cell = tail_kind == 0 ? blank : tail_kind == 1 ? style : RandomCell(rng);
      for (int x = cols - tail; x < cols; ++x) l.cells[std::size_t(x)] = tail_cell;
      // Stored as it is, and stored while it is blanked in the same pass
      // (the row that scrolls off comes back blank): the same stored line.
      for (bool blank_it : {false, true}) {
        SCOPED_TRACE(blank_it ? "stored and blanked" : "stored");
        StoredLine s;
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
        // The walk over the runs hands over the same cells, in order, and
        // stops at the count asked for or at the line's end.
        for (int n : {0, 1, cols / 2, cols - 1, cols, cols + 3}) {
          int next = 0;
          s.ForEachCell(n, [&](int x, const PackedCell& got) {
            ASSERT_EQ(x, next) << "walk of " << n;
            ASSERT_LT(x, cols) << "walk of " << n;
            EXPECT_TRUE(got == l.cells[std::size_t(x)]) << "walk of " << n << ", column " << x;
            ++next;
          });
          EXPECT_EQ(next, std::max(0, std::min(n, cols))) << "walk of " << n;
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

// A cell as VisitLine hands it over, made into the caller's cell.
Cell FromVisited(const Engine::VisitedCell& v) {
  Cell c;
  if (v.cluster) c.text = std::string(v.cluster_text);
  else if (v.cp) base::AppendUTF8(c.text, v.cp);
  c.width = v.width;
  c.link = std::string(v.link_text);
  c.style = v.style;
  return c;
}

std::string Describe(const Cell& c) {
  std::ostringstream o;
  o << ::testing::PrintToString(c.text) << " width " << c.width << " link " << ::testing::PrintToString(c.link)
    << std::hex << " fg " << c.style.fg.bits << " bg " << c.style.bg.bits << " underline colour "
    << c.style.underline_color.bits << " attrs " << c.style.attrs << " underline " << int(c.style.underline);
  return o.str();
}

// Lines read whole through VisitLine (the scrollback's runs walked in
// order, a link looked up once per run of cells that share it) against the
// same lines read cell by cell (a search of the runs per cell). Random
// output with a style change every few characters, wide characters,
// clusters, links and underline colours scrolls off screens of changing
// widths, so stored lines are narrower and wider than the screen.
TEST(VisitLine, EqualsTheCellByCellPath) {
  const std::vector<std::string> pieces = {
      "a", "word ", "xy z", "  ", "\xc3\xa9", "\xce\xb1\xce\xb2",          // Latin, Greek
      "\xe4\xb8\xad", "\xe6\x96\x87", "\xf0\x9f\x98\x80",               // CJK, emoji (wide)
      "e\xcc\x81", "\xf0\x9f\x91\x8d\xf0\x9f\x8f\xbd",                  // clusters: mark, skin tone
      "\xf0\x9f\x91\xa8\xe2\x80\x8d\xf0\x9f\x91\xa9",                  // ZWJ sequence
      "\r\n", "\n", "\x1b[K", "\x1b[2;5H", "\x1b[4X",                  // lines, erases, moves
      "\x1b[31m", "\x1b[1;4:3m", "\x1b[38;5;200;48;2;1;2;3m", "\x1b[7m",  // styles
      "\x1b[58;5;9m", "\x1b[59m", "\x1b[m",                                // underline colour
      "\x1b]8;;http://a/\x1b\\", "\x1b]8;id=2;http://b/\x07", "\x1b]8;;\x1b\\",  // links
  };
  std::mt19937 rng(66);
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE(::testing::Message() << "round " << round);
    Engine e(7 + int(rng() % 20), 3);
    e.Close();
    e.SetScrollbackCapacity(60);
    for (int step = 0; step < 6; ++step) {
      std::string s;
      for (int i = 0; i < 150; ++i) s += pieces[rng() % pieces.size()];
      e.Write(s);
      e.Resize(4 + int(rng() % 30), 2 + int(rng() % 3));
    }
    ASSERT_GT(e.ScrollbackLen(), 20u);
    const std::size_t lines = e.ScrollbackLen() + std::size_t(e.Rows());
    for (std::size_t i = 0; i < lines; ++i) {
      const bool stored = i < e.ScrollbackLen();
      const int width = stored ? e.ScrollbackWidth(i) : e.Cols();
      for (int cols : {width / 2, width, width + 5}) {
        std::vector<Cell> whole;
        ASSERT_TRUE(e.VisitLine(i, cols, [&](int x, const Engine::VisitedCell& v) {
          ASSERT_EQ(x, int(whole.size()));
          whole.push_back(FromVisited(v));
        }));
        ASSERT_EQ(int(whole.size()), std::min(cols, width)) << "line " << i << ", " << cols << " columns";
        for (int x = 0; x < int(whole.size()); ++x) {
          const auto one = stored ? e.ScrollbackCell(x, i) : e.GetCell(x, int(i - e.ScrollbackLen()));
          ASSERT_TRUE(one);
          EXPECT_TRUE(whole[std::size_t(x)] == *one) << "line " << i << ", column " << x << ": "
                                                     << Describe(whole[std::size_t(x)]) << " against " << Describe(*one);
        }
      }
    }
    EXPECT_FALSE(e.VisitLine(lines, 10, [](int, const Engine::VisitedCell&) {}));
  }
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
// the pen's style, and the cells around the run stay as they were. Short
// runs are written at the cursor, longer ones through the run loop, both
// eight cells at a time where AVX2 is used, four otherwise.
TEST_P(CellLoops, PrintedAsciiRunsOfEveryLengthKeepTheirNeighbours) {
  const std::string text = "abcdefghijklmnopqrstuvwxyz";
  constexpr int kCols = 32;
  for (int start = 0; start < 5; ++start) {
    for (int len = 1; len <= 26; ++len) {
      SCOPED_TRACE(::testing::Message() << len << " characters from column " << start);
      Engine e(kCols, 2);
      e.Write("\x1b[4;45m" + std::string(kCols, '.') + "\x1b[m\x1b[H");
      e.Write("\x1b[1" + std::string(";38;2;10;20;30m") + "\x1b[1;" + std::to_string(start + 1) + "H" +
              text.substr(0, std::size_t(len)));
      for (int x = 0; x < kCols; ++x) {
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

// Background colour erase, scroll regions and the scrollback, the alternate
// screens, soft and full reset, resizing.
#include <deque>
#include <random>

#include <gtest/gtest.h>

#include "pkg/vt/engine.hpp"
#include "pkg/vt/testsupport/screen.hpp"

namespace vt {
namespace {

using testing::Screen;
using testing::ScrollbackText;

// Index 0 is the oldest line, so the list reads from top to bottom as the lines were printed.
std::vector<std::string> Scrollback(const Engine& e) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < e.ScrollbackLen(); ++i) out.push_back(ScrollbackText(e, i));
  return out;
}

// Each case sets a background, erases or shifts, and looks at one cell that must have become
// blank. The x and y count from 0, while the positions in the sequences count from 1.
TEST(BackgroundColorErase, ErasedCellsTakeTheBackground) {
  struct Case {
    const char* name;
    std::string input;
    int x, y;
    Color bg;
  };
  // The cell is chosen where the blank appears: DCH at the first column pulls the line left, so
  // the new blank is at the right edge, column 4, while ICH opens it at column 0. In the
  // scrolled-in case the first two line feeds only move down and the third brings in row 2.
  const Case cases[] = {
      {"ED 2", "\x1b[41m\x1b[2J", 4, 2, Color::Basic(1)},
      {"EL", "abc\x1b[44m\x1b[1;2H\x1b[K", 3, 0, Color::Basic(4)},
      {"ECH", "abc\x1b[48;5;100m\x1b[1;1H\x1b[2X", 1, 0, Color::Palette(100)},
      {"ICH", "abc\x1b[42m\x1b[1;1H\x1b[@", 0, 0, Color::Basic(2)},
      {"DCH", "abc\x1b[42m\x1b[1;1H\x1b[P", 4, 0, Color::Basic(2)},
      {"scrolled-in line", "\x1b[43m\n\n\n", 2, 2, Color::Basic(3)},
      {"IL", "\x1b[45m\x1b[L", 4, 0, Color::Basic(5)},
      {"erased cells keep no other attribute", "\x1b[1;4;45m\x1b[2J", 0, 0, Color::Basic(5)},
      {"default background erases to default", "\x1b[41m\x1b[49m\x1b[2J", 0, 0, Color::Default()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Engine e(5, 3);
    e.Write(c.input);
    auto cell = e.GetCell(c.x, c.y);
    EXPECT_EQ(cell->style.bg, c.bg);
    // An erased cell holds no text at all, not a space.
    EXPECT_EQ(cell->text, "");
    EXPECT_EQ(cell->style.attrs, 0);
    EXPECT_EQ(cell->style.underline, Underline::None);
  }
}

TEST(ScrollRegions, FeedTheScrollbackOnlyFromTheFirstRow) {
  struct Case {
    const char* name;
    std::string input;
    std::vector<std::string> screen, scrollback;
  };
  // A region homes the cursor, so in the second case "1" and "2" fill rows 0 and 1 and "3" scrolls
  // only those, leaving the third row blank. SU by 99 feeds three lines, one for each row of the
  // screen, not 99.
  const Case cases[] = {
      {"full screen", "1\r\n2\r\n3\r\n4", {"2", "3", "4"}, {"1"}},
      {"region from the first row", "\x1b[1;2r1\r\n2\r\n3", {"2", "3", ""}, {"1"}},
      {"region below the first row", "\x1b[2;3r\x1b[2;1Ha\r\nb\r\nc", {"", "b", "c"}, {}},
      {"alternate screen", "\x1b[?1049h1\r\n2\r\n3\r\n4", {"2", "3", "4"}, {}},
      {"SU", "1\r\n2\x1b[2S", {"", "", ""}, {"1", "2"}},
      {"SU larger than the screen", "1\r\n2\r\n3\x1b[99S", {"", "", ""}, {"1", "2", "3"}},
      {"SD", "1\r\n2\x1b[T", {"", "1", "2"}, {}},
      {"DL never feeds", "1\r\n2\x1b[1;1H\x1b[M", {"2", "", ""}, {}},
      {"left and right margins never feed", "1\r\n2\r\n3\x1b[?69h\x1b[1;2s\x1b[3;1H\n", {"2", "3", ""}, {}},
      {"ED 3 clears the scrollback", "1\r\n2\r\n3\r\n4\x1b[3J", {"2", "3", "4"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Engine e(5, 3);
    e.Write(c.input);
    // Screen and scrollback are checked together, so a line that is lost, or kept in both, is
    // noticed.
    EXPECT_EQ(Screen(e), c.screen);
    EXPECT_EQ(Scrollback(e), c.scrollback);
  }
}

TEST(ScrollRegions, WrappedLinesKeepTheirCells) {
  Engine e(4, 2);
  // Twelve letters on four columns make three lines for two rows, so only "abcd" scrolls off. The
  // last "l" fills its line without scrolling again, because the wrap waits for the next
  // character.
  e.Write("\x1b[31mabcdefghijkl");
  ASSERT_EQ(e.ScrollbackLen(), 1u);
  EXPECT_EQ(ScrollbackText(e, 0), "abcd");
  EXPECT_EQ(e.ScrollbackCell(0, 0)->style.fg, Color::Basic(1));
  // A line index past the end gives no value, unlike a column past the end.
  EXPECT_FALSE(e.ScrollbackCell(0, 1).has_value());
  EXPECT_EQ(e.ScrollbackCell(100, 0)->text, "");  // beyond the line: blank
}

TEST(Scrollback, CapacityDropsTheOldest) {
  Engine e(5, 2);
  e.SetScrollbackCapacity(3);
  // Seven lines on two rows push out 1 to 5, and a capacity of 3 keeps the last three.
  e.Write("1\r\n2\r\n3\r\n4\r\n5\r\n6\r\n7");
  EXPECT_EQ(Scrollback(e), (std::vector<std::string>{"3", "4", "5"}));
  // Lowering the capacity drops the oldest lines at once, without waiting for the next push.
  e.SetScrollbackCapacity(2);
  EXPECT_EQ(Scrollback(e), (std::vector<std::string>{"4", "5"}));
  EXPECT_EQ(e.ScrollbackCapacity(), 2u);
  // Raising it brings nothing back: 4 and 5 are still there, and the next two line feeds add 6 and
  // 7.
  e.SetScrollbackCapacity(10);
  e.Write("\r\n8\r\n9");
  EXPECT_EQ(Scrollback(e), (std::vector<std::string>{"4", "5", "6", "7"}));
  e.SetScrollbackCapacity(0);
  e.Write("\r\nA");
  EXPECT_EQ(e.ScrollbackLen(), 0u);
}

// The scrollback ring against a plain list: lines pushed and capacities
// raised and lowered in a random order keep the same lines in the same order.
TEST(Scrollback, RingAgreesWithAListUnderRandomCapacities) {
  // With one row, each line feed pushes exactly the line just written, and the step numbers have
  // at most four digits, so none wraps on eight columns.
  Engine e(8, 1);
  std::deque<std::string> model;
  std::size_t cap = 5;
  e.SetScrollbackCapacity(cap);
  std::mt19937 rng(7);
  for (int step = 0; step < 3000; ++step) {
    if (rng() % 8 == 0) {
      // From 0 to 11, so the ring is also emptied and started again from nothing.
      cap = rng() % 12;
      e.SetScrollbackCapacity(cap);
      while (model.size() > cap) model.pop_front();
    } else {
      std::string line = std::to_string(step);
      e.Write(line + "\r\n");
      if (cap > 0) {
        model.push_back(line);
        if (model.size() > cap) model.pop_front();
      }
    }
    // Comparing after every step stops at the first one where the two differ.
    ASSERT_EQ(Scrollback(e), std::vector<std::string>(model.begin(), model.end())) << "step " << step;
  }
}

TEST(AlternateScreen, Table) {
  struct Case {
    const char* name;
    std::string input;
    std::vector<std::string> screen;
    bool alt;
    int cx, cy;
  };
  // The cursor column tells which modes save it. After 47 and 1047 it stays at 3, where "alt"
  // ended. 1049 brings it back to 2, after "ab", so "c" lands there and leaves it at 3. A second
  // 1049 while already on the alternate screen must not save over the first position.
  const Case cases[] = {
      {"47 shows the alternate screen", "main\x1b[?47h\x1b[Halt", {"alt", "", ""}, true, 3, 0},
      {"47 reset shows the main screen again", "main\x1b[?47h\x1b[Halt\x1b[?47l", {"main", "", ""}, false, 3, 0},
      {"47 keeps the alternate content", "\x1b[?47h\x1b[Halt\x1b[?47l\x1b[?47h", {"alt", "", ""}, true, 3, 0},
      {"1047 clears it when leaving", "\x1b[?1047h\x1b[Halt\x1b[?1047l\x1b[?1047h", {"", "", ""}, true, 3, 0},
      {"1049 saves and restores the cursor", "ab\x1b[?1049h\x1b[3;3Hx\x1b[?1049lc", {"abc", "", ""}, false, 3, 0},
      {"1049 clears the alternate screen", "\x1b[?1049hold\x1b[?1049l\x1b[?1049h", {"", "", ""}, true, 0, 0},
      {"the cursor is shared by 47", "\x1b[2;2H\x1b[?47hx", {"", " x", ""}, true, 2, 1},
      {"1049 twice keeps the first saved cursor", "ab\x1b[?1049h\x1b[3;3H\x1b[?1049h\x1b[?1049lc", {"abc", "", ""},
       false, 3, 0},
      {"1049 reset on the main screen does nothing", "ab\x1b[?1049lc", {"abc", "", ""}, false, 3, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Engine e(10, 3);
    e.Write(c.input);
    EXPECT_EQ(Screen(e), c.screen);
    EXPECT_EQ(e.AltScreen(), c.alt);
    EXPECT_EQ(e.Cursor().col, c.cx);
    EXPECT_EQ(e.Cursor().row, c.cy);
  }
}

TEST(AlternateScreen, SavedCursorKeepsTheRendition) {
  Engine e(10, 3);
  // 1049 saves red along with the cursor; the green set on the alternate screen is dropped on the
  // way back, so "x" is red.
  e.Write("\x1b[31m\x1b[?1049h\x1b[32m\x1b[?1049lx");
  EXPECT_EQ(e.GetCell(0, 0)->style.fg, Color::Basic(1));
}

TEST(Reset, SoftVersusFull) {
  struct Case {
    const char* name;
    std::string input;
    std::vector<std::string> screen;
    int cx, cy;
    bool alt, autowrap, origin, cursor_visible;
    std::size_t scrollback;
  };
  // In the region case the line feed on the last row scrolls the whole screen, which it would not
  // do into the scrollback with the old region. A line feed keeps the column, so "2" lands under
  // and right of "1", and two lines have scrolled off. Setting origin mode moves the cursor to the
  // region's top, row 1, and DECSTR leaves it there.
  const Case cases[] = {
      {"DECSTR keeps the screen and the cursor", "abc\x1b[?7l\x1b[?25l\x1b[!p", {"abc", "", ""}, 3, 0, false, true,
       false, true, 0},
      {"DECSTR keeps the alternate screen", "\x1b[?1049hx\x1b[!p", {"x", "", ""}, 1, 0, true, true, false, true, 0},
      {"DECSTR forgets the region", "\x1b[2;3r\x1b[!p\x1b[3;1H\n1\n2", {"", "1", " 2"}, 2, 2, false, true, false,
       true, 2},
      {"DECSTR turns origin mode off", "\x1b[2;3r\x1b[?6h\x1b[!p", {"", "", ""}, 0, 1, false, true, false, true, 0},
      {"RIS clears and homes", "abc\x1b[?7l\x1b" "c", {"", "", ""}, 0, 0, false, true, false, true, 0},
      {"RIS leaves the alternate screen", "\x1b[?1049hx\x1b" "c", {"", "", ""}, 0, 0, false, true, false, true, 0},
      {"RIS keeps the scrollback", "1\r\n2\r\n3\r\n4\x1b" "c", {"", "", ""}, 0, 0, false, true, false, true, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Engine e(5, 3);
    e.Write(c.input);
    EXPECT_EQ(Screen(e), c.screen);
    EXPECT_EQ(e.Cursor().col, c.cx);
    EXPECT_EQ(e.Cursor().row, c.cy);
    EXPECT_EQ(e.AltScreen(), c.alt);
    EXPECT_EQ(e.Mode(7, true), c.autowrap);
    EXPECT_EQ(e.Mode(6, true), c.origin);
    EXPECT_EQ(e.CursorVisible(), c.cursor_visible);
    EXPECT_EQ(e.ScrollbackLen(), c.scrollback);
  }
}

TEST(Reset, RenditionAndSavedCursor) {
  Engine e(5, 3);
  // The cursor is saved at the bottom with bold and red, then DECSTR runs before the restore. If
  // it left the saved state alone, "x" would appear on the third row in bold red.
  e.Write("\x1b[1;31m\x1b[3;3H\x1b" "7\x1b[!p\x1b" "8x");
  auto c = e.GetCell(0, 0);  // DECSTR made the saved cursor home
  EXPECT_EQ(c->text, "x");
  EXPECT_EQ(c->style.fg, Color::Default());
  EXPECT_FALSE(c->style.has(kBold));
  e.Write("\x1b[?1h\x1b" "c");
  EXPECT_FALSE(e.Mode(1, true));
}

TEST(Resize, NeverPullsLinesBackFromTheScrollback) {
  Engine e(5, 3);
  e.Write("1\r\n2\r\n3\r\n4");
  ASSERT_EQ(e.ScrollbackLen(), 1u);
  // The two new rows are added blank at the bottom, and the cursor stays on the line it was on.
  e.Resize(5, 5);
  EXPECT_EQ(e.ScrollbackLen(), 1u);
  EXPECT_EQ(Screen(e), (std::vector<std::string>{"2", "3", "4", "", ""}));
  EXPECT_EQ(e.Cursor().row, 2);
}

TEST(Resize, ShrinkingDropsBlankLinesBelowTheCursorFirst) {
  Engine e(5, 5);
  e.Write("1\r\n2");
  // The cursor is on row 1, so the three blank rows below it are enough to drop and nothing has to
  // scroll off.
  e.Resize(5, 2);
  EXPECT_EQ(Screen(e), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(e.ScrollbackLen(), 0u);
  e.Write("\r\n3\r\n4");
  e.Resize(5, 1);  // the cursor row stays; lines above it go to the scrollback
  EXPECT_EQ(Screen(e), (std::vector<std::string>{"4"}));
  EXPECT_EQ(Scrollback(e), (std::vector<std::string>{"1", "2", "3"}));
  EXPECT_EQ(e.Cursor().row, 0);
}

TEST(Resize, ColumnsCutAndPad) {
  Engine e(6, 2);
  // The wide character fills columns 4 and 5, the last two.
  e.Write("abcd\xe4\xb8\xad");
  e.Resize(5, 2);  // the wide character loses its right half: it goes
  EXPECT_EQ(Screen(e), (std::vector<std::string>{"abcd", ""}));
  // The cursor was at the old right edge and is pulled back to the last column that still exists.
  EXPECT_EQ(e.Cursor().col, 4);
  e.Resize(8, 2);
  // Column 6 is index 5, so index 4, where the cut character stood, shows as a blank between
  // "abcd" and "xyz".
  e.Write("\x1b[1;6Hxyz");
  EXPECT_EQ(Screen(e), (std::vector<std::string>{"abcd xyz", ""}));
}

TEST(Resize, ResetsTheRegionAndKeepsTabStopsForNewColumns) {
  Engine e(10, 4);
  e.Write("\x1b[2;3r");
  e.Resize(20, 4);
  // Row 4 lies below the old region, where a line feed would scroll nothing; a line in the
  // scrollback shows that the region is gone.
  e.Write("\x1b[4;1H\n");  // the whole screen scrolls now
  EXPECT_EQ(e.ScrollbackLen(), 1u);
  // The stops are at columns 8 and 16, the second one only in the columns added by the resize. Two
  // tabs reach 16 and the "x" moves the cursor to 17.
  e.Write("\r\t\tx");
  EXPECT_EQ(e.Cursor().col, 17);
}

TEST(Resize, ClampsToLimits) {
  // Sizes of zero or less become 1, so there is always a cell for the cursor.
  Engine e(0, -5);
  EXPECT_EQ(e.Cols(), 1);
  EXPECT_EQ(e.Rows(), 1);
  e.Resize(1 << 30, 1 << 30);
  EXPECT_EQ(e.Cols(), kMaxColumns);
  EXPECT_EQ(e.Rows(), kMaxRows);
}

TEST(Damage, TracksChangedRows) {
  Engine e(5, 3);
  // Damage is cleared first so that only the write below can mark a row.
  e.ClearDamage();
  // The cursor leaves row 0 for row 1, and moving it away must not mark the row it left.
  e.Write("\x1b[2;1Hx");
  EXPECT_FALSE(e.RowDamaged(0));
  EXPECT_TRUE(e.RowDamaged(1));
  EXPECT_FALSE(e.RowDamaged(2));
  e.ClearDamage();
  e.Write("\x1b[3;1H\n");  // a scroll moves every row
  EXPECT_TRUE(e.RowDamaged(0));
  EXPECT_TRUE(e.RowDamaged(2));
}

}  // namespace
}  // namespace vt

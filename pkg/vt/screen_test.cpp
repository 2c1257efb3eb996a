// Table tests of the control-function families that change the screen.
#include <gtest/gtest.h>

#include "pkg/vt/engine.hpp"
#include "pkg/vt/testsupport/screen.hpp"

namespace vt {
namespace {

using testing::Screen;

// Runs short scripts of text and control sequences on small screens and compares the rows and the
// cursor they leave. RunCases gives each Case a new engine and sends its input in a single Write,
// so cases share no state and marks can still join their base. The tests that look at cell widths,
// the pending-wrap flag, the character set or clusters across writes drive an Engine directly.
struct Case {
  const char* name;
  int cols, rows;
  std::string input;
  std::vector<std::string> screen;  // rows, trailing blank rows may be left out
  // Counted from zero, while the sequences count from one: after CUP 3;4 and one printed character
  // the cursor is at cx 4, cy 2.
  int cx, cy;
};

void RunCases(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Engine e(c.cols, c.rows);
    e.Write(c.input);
    // The cases are const, so the padding is done on a copy; resize adds an empty string for each
    // row the case left out, which is how a blank row reads back.
    auto want = c.screen;
    want.resize(std::size_t(c.rows));
    EXPECT_EQ(Screen(e), want);
    EXPECT_EQ(e.Cursor().col, c.cx);
    EXPECT_EQ(e.Cursor().row, c.cy);
  }
}

// A case that prints in the last column ends with the cursor still there, as in the clamped CUP,
// where 99;99 on a 10 by 5 screen gives 9, 4 both before and after the x. Some literals are split
// after the ESC because the next character is a hex digit, which the escape would otherwise
// swallow.
TEST(CursorMotion, Table) {
  RunCases({
      {"CUP", 10, 5, "\x1b[3;4Hx", {"", "", "   x"}, 4, 2},
      {"CUP without parameters homes", 10, 5, "\x1b[3;4H\x1b[Hx", {"x"}, 1, 0},
      {"CUP clamps to the screen", 10, 5, "\x1b[99;99Hx", {"", "", "", "", "         x"}, 9, 4},
      {"CUU stops at the top", 10, 5, "\x1b[3;1H\x1b[10Ax", {"x"}, 1, 0},
      {"CUD CUF CUB", 10, 5, "\x1b[2B\x1b[5C\x1b[2Dx", {"", "", "   x"}, 4, 2},
      {"zero count moves one", 10, 5, "\x1b[3;3H\x1b[0Ax", {"", "  x"}, 3, 1},
      {"CNL and CPL go to column one", 10, 5, "ab\x1b[2Ec\x1b[1Fd", {"ab", "d", "c"}, 1, 1},
      {"CHA and VPA", 10, 5, "\x1b[5G\x1b[3dx", {"", "", "    x"}, 5, 2},
      {"HPR and VPR", 10, 5, "\x1b[2a\x1b[2ex", {"", "", "  x"}, 3, 2},
      {"BS stops at the left edge", 10, 5, "\b\bx", {"x"}, 1, 0},
      {"CR LF", 10, 5, "ab\r\ncd", {"ab", "cd"}, 2, 1},
      {"DECSC DECRC", 10, 5, "\x1b[2;3H\x1b" "7\x1b[5;5H\x1b" "8x", {"", "  x"}, 3, 1},
      {"SCOSC SCORC", 10, 5, "\x1b[2;3H\x1b[s\x1b[H\x1b[ux", {"", "  x"}, 3, 1},
      {"DECRC without a save homes", 10, 5, "\x1b[3;3H\x1b" "8x", {"x"}, 1, 0},
      {"IND at the bottom scrolls", 10, 3, "a\r\nb\r\nc\x1b" "Dd", {"b", "c", " d"}, 2, 2},
      {"RI at the top scrolls down", 10, 3, "a\x1bMb", {" b", "a"}, 2, 0},
      {"NEL", 10, 3, "ab\x1b" "Ec", {"ab", "c"}, 1, 1},
      {"LF keeps the column", 10, 3, "ab\ncd", {"ab", "  cd"}, 4, 1},
  });
}

// None of these erasures moves the cursor, so the expected position is the one set by the CUP
// before them. The cursor's own cell is included in both directions: from column 3 of abcdef, EL 0
// leaves ab and EL 1 leaves def. ECH counts from the cursor and is cut at the line's end, so it
// does not reach the next row.
TEST(Erase, Table) {
  RunCases({
      {"EL 0", 10, 3, "abcdef\x1b[1;3H\x1b[K", {"ab"}, 2, 0},
      {"EL 1", 10, 3, "abcdef\x1b[1;3H\x1b[1K", {"   def"}, 2, 0},
      {"EL 2", 10, 3, "abcdef\x1b[1;3H\x1b[2K", {""}, 2, 0},
      {"ED 0", 10, 3, "abc\r\ndef\r\nghi\x1b[2;2H\x1b[J", {"abc", "d"}, 1, 1},
      {"ED 1", 10, 3, "abc\r\ndef\r\nghi\x1b[2;2H\x1b[1J", {"", "  f", "ghi"}, 1, 1},
      {"ED 2 keeps the cursor", 10, 3, "abc\r\ndef\r\nghi\x1b[2;2H\x1b[2J", {}, 1, 1},
      {"ECH", 10, 3, "abcdef\x1b[1;2H\x1b[3X", {"a   ef"}, 1, 0},
      {"ECH past the end of the line", 10, 3, "abcdef\x1b[1;5H\x1b[99X", {"abcd"}, 4, 0},
      {"ECH does not wrap", 10, 3, "abcdef\r\nxyz\x1b[1;9H\x1b[9X", {"abcdef", "xyz"}, 8, 0},
      {"DECSED is ED", 10, 3, "abc\r\ndef\x1b[1;2H\x1b[?J", {"a"}, 1, 0},
  });
}

// Cells or lines pushed past the edge are lost, and counts larger than the space left are cut to
// it. With the region 2 to 3, DL 5 blanks just those two rows and d stays on row 4. IL does
// nothing when the cursor is outside the region.
TEST(InsertDelete, Table) {
  RunCases({
      {"ICH", 10, 4, "abcdef\x1b[1;2H\x1b[2@", {"a  bcdef"}, 1, 0},
      {"ICH pushes cells off the edge", 10, 4, "abcdefghij\x1b[1;1H\x1b[3@", {"   abcdefg"}, 0, 0},
      {"ICH larger than the line", 10, 4, "abcdef\x1b[1;3H\x1b[999@", {"ab"}, 2, 0},
      {"DCH", 10, 4, "abcdef\x1b[1;2H\x1b[2P", {"adef"}, 1, 0},
      {"DCH larger than the line", 10, 4, "abcdef\x1b[1;2H\x1b[999P", {"a"}, 1, 0},
      {"IL", 10, 4, "a\r\nb\r\nc\r\nd\x1b[2;1H\x1b[L", {"a", "", "b", "c"}, 0, 1},
      {"DL", 10, 4, "a\r\nb\r\nc\r\nd\x1b[2;1H\x1b[2M", {"a", "d"}, 0, 1},
      {"IL keeps the cursor column", 10, 4, "ab\x1b[L", {"", "ab"}, 2, 0},
      {"IL outside the region does nothing", 10, 4, "a\r\nb\r\nc\r\nd\x1b[2;3r\x1b[4;1H\x1b[L", {"a", "b", "c", "d"}, 0, 3},
      {"IL inside the region", 10, 4, "a\r\nb\r\nc\r\nd\x1b[2;3r\x1b[2;1H\x1b[L", {"a", "", "b", "d"}, 0, 1},
      {"DL inside the region", 10, 4, "a\r\nb\r\nc\r\nd\x1b[2;3r\x1b[2;1H\x1b[5M", {"a", "", "", "d"}, 0, 1},
  });
}

// With the region 2 to 4 in origin mode, CUP row 1 is screen row 2 and row 9 is held at row 4.
// DECSLRM needs mode 69 first, since CSI s without it saves the cursor. With margins 3 to 6,
// inserting at column 4 of 0123456789 pushes out the 5 and leaves 6789 in place. A line feed at
// the region's bottom also shifts only the columns between the margins.
TEST(MarginsOrigin, Table) {
  RunCases({
      {"origin mode CUP is relative to the region", 10, 5, "\x1b[2;4r\x1b[?6h\x1b[1;1Hx", {"", "x"}, 1, 1},
      {"origin mode clamps to the region", 10, 5, "\x1b[2;4r\x1b[?6h\x1b[9;1Hx", {"", "", "", "x"}, 1, 3},
      {"origin mode VPA", 10, 5, "\x1b[2;4r\x1b[?6h\x1b[2dx", {"", "", "x"}, 1, 2},
      {"setting origin mode homes to the region", 10, 5, "\x1b[3;4r\x1b[?6hx", {"", "", "x"}, 1, 2},
      {"DECSTBM homes the cursor", 10, 5, "abc\x1b[2;4rx", {"xbc"}, 1, 0},
      {"invalid region is ignored", 10, 3, "\x1b[3;2r1\r\n2\r\n3\r\n4", {"2", "3", "4"}, 1, 2},
      {"LF at the region bottom scrolls the region", 10, 5, "1\r\n2\r\n3\r\n4\r\n5\x1b[2;4r\x1b[4;1H\n",
       {"1", "3", "4", "", "5"}, 0, 3},
      {"LF below the region at the last row stays", 10, 5, "1\r\n2\r\n3\r\n4\r\n5\x1b[1;3r\x1b[5;1H\nx",
       {"1", "2", "3", "4", "x"}, 1, 4},
      {"CUD stops at the region bottom", 10, 5, "\x1b[2;3r\x1b[2;1H\x1b[9Bx", {"", "", "x"}, 1, 2},
      {"DECSLRM wraps at the right margin to the left margin", 10, 3, "\x1b[?69h\x1b[3;6s\x1b[1;3Habcdefgh",
       {"  abcd", "  efgh"}, 5, 1},
      {"ICH stays inside the margins", 10, 3, "0123456789\x1b[?69h\x1b[3;6s\x1b[1;4H\x1b[@", {"012 346789"}, 3, 0},
      {"DCH stays inside the margins", 10, 3, "0123456789\x1b[?69h\x1b[3;6s\x1b[1;4H\x1b[P", {"01245 6789"}, 3, 0},
      {"scrolling inside left and right margins", 10, 3, "abcdef\r\nghijkl\r\nmnopqr\x1b[?69h\x1b[2;4s\x1b[3;2H\n",
       {"ahijef", "gnopkl", "m   qr"}, 1, 2},
      {"without DECLRMM CSI s saves the cursor", 10, 3, "\x1b[2;2H\x1b[s\x1b[3;3H\x1b[ux", {"", " x"}, 2, 1},
  });
}

// In zero-based columns the default stops used here are 8 and 16, and with no stop ahead HT goes
// to the last column, 19. Clearing the stop at 8 therefore sends a tab from the left edge to 16.
// The HTS case clears every stop first, so that only the new one at column 4 can catch the tab.
TEST(Tabs, Table) {
  RunCases({
      {"default stops every eight", 20, 2, "\tx", {"        x"}, 9, 0},
      {"HT stops at the last column", 20, 2, "\t\t\t\tx", {"                   x"}, 19, 0},
      {"HTS", 20, 2, "\x1b[3g\x1b[5G\x1bH\r\tx", {"    x"}, 5, 0},
      {"TBC 0 clears one stop", 20, 2, "\x1b[9G\x1b[g\r\tx", {"                x"}, 17, 0},
      {"TBC 3 clears all", 20, 2, "\x1b[3g\tx", {"                   x"}, 19, 0},
      {"CHT", 20, 2, "\x1b[2Ix", {"                x"}, 17, 0},
      {"CBT", 20, 2, "\x1b[18G\x1b[Zx", {"                x"}, 17, 0},
      {"CBT stops at the first column", 20, 2, "\x1b[5G\x1b[3Zx", {"x"}, 1, 0},
      {"DECST8C restores the stops", 20, 2, "\x1b[3g\x1b[?5W\tx", {"        x"}, 9, 0},
  });
}

// Filling the last column leaves the cursor on it and only marks a wrap as due, so abcde on five
// columns ends at 4, 0 and the f then starts the next row. A cursor move drops the mark: BS goes
// from column 4 to 3, and the X replaces d, not e.
TEST(PendingWrap, Table) {
  RunCases({
      {"the cursor waits in the last column", 5, 3, "abcde", {"abcde"}, 4, 0},
      {"the next character wraps", 5, 3, "abcdef", {"abcde", "f"}, 1, 1},
      {"CR cancels the wrap", 5, 3, "abcde\rX", {"Xbcde"}, 1, 0},
      {"BS cancels the wrap and moves left", 5, 3, "abcde\bX", {"abcXe"}, 4, 0},
      {"CUP cancels the wrap", 5, 3, "abcde\x1b[1;5HX", {"abcdX"}, 4, 0},
      {"LF cancels the wrap and keeps the column", 5, 3, "abcde\nX", {"abcde", "    X"}, 4, 1},
      {"without autowrap the last column is overwritten", 5, 3, "\x1b[?7labcdefg", {"abcdg"}, 4, 0},
      {"wrap at the bottom scrolls", 5, 2, "abcde12345x", {"12345", "x"}, 1, 1},
      {"a long run wraps line after line", 5, 4, "abcdefghijklm", {"abcde", "fghij", "klm"}, 3, 2},
  });
}

// A wide character takes two columns but appears once in the row text, so cx runs ahead of the
// number of characters shown. No half may be left alone: overwriting, deleting or pushing out one
// half turns the other into a blank. For ICH at a right half, both halves become blanks around the
// inserted cell and b moves from column 3 to 4. A wide character dropped for lack of room must
// take its marks with it, or they would fill a cell of their own.
TEST(WideCharacters, Table) {
  RunCases({
      {"two columns each", 5, 3, "\xe4\xb8\xad\xe6\x96\x87", {"\xe4\xb8\xad\xe6\x96\x87"}, 4, 0},
      {"no room in the last column wraps", 5, 3, "abcd\xe4\xb8\xad", {"abcd", "\xe4\xb8\xad"}, 2, 1},
      {"a wide character can end in the last column", 5, 3, "abc\xe4\xb8\xadx", {"abc\xe4\xb8\xad", "x"}, 1, 1},
      {"writing the right half blanks the left", 5, 3, "\xe4\xb8\xad\x1b[1;2Hx", {" x"}, 2, 0},
      {"writing the left half blanks the right", 5, 3, "\xe4\xb8\xad\x1b[1;1Hx", {"x"}, 1, 0},
      {"without autowrap a wide character in the last column is dropped", 5, 3, "\x1b[?7labcd\xe4\xb8\xad",
       {"abcd"}, 4, 0},
      {"a mark after a dropped wide character goes with it", 5, 3, "\x1b[?7labce\n\xe4\xb8\xad\xcc\x81",
       {"abce"}, 4, 1},
      {"ICH cuts a wide character at the edge", 5, 3, "ab\xe4\xb8\xad\x1b[1;1H\x1b[2@", {"  ab"}, 0, 0},
      {"ICH at a left half moves the character whole", 6, 3, "a\xe4\xb8\xad\x1b[1;2H\x1b[@", {"a \xe4\xb8\xad"}, 1, 0},
      {"ICH at a right half splits the character", 6, 3, "a\xe4\xb8\xad" "b\x1b[1;3H\x1b[@", {"a   b"}, 2, 0},
      {"DCH on a right half", 5, 3, "\xe4\xb8\xad" "ab\x1b[1;2H\x1b[P", {" ab"}, 1, 0},
      {"ECH on a right half", 5, 3, "\xe4\xb8\xad" "a\x1b[1;2H\x1b[X", {"  a"}, 1, 0},
      {"EL from a right half", 5, 3, "a\xe4\xb8\xad\x1b[1;3H\x1b[K", {"a"}, 2, 0},
      {"a combining mark joins its base", 5, 3, "e\xcc\x81x", {"e\xcc\x81x"}, 2, 0},
      {"emoji are wide", 5, 3, "\xf0\x9f\x98\x80x", {"\xf0\x9f\x98\x80x"}, 3, 0},
      {"an emoji ZWJ sequence is one cell", 5, 3, "\xf0\x9f\x91\xa9\xe2\x80\x8d\xf0\x9f\x92\xbbx",
       {"\xf0\x9f\x91\xa9\xe2\x80\x8d\xf0\x9f\x92\xbbx"}, 3, 0},
      {"VS16 widens a pictograph", 5, 3, "\xe2\x9d\xa4\xef\xb8\x8fx", {"\xe2\x9d\xa4\xef\xb8\x8fx"}, 3, 0},
      {"a flag is two columns", 5, 3, "\xf0\x9f\x87\xa9\xf0\x9f\x87\xaax", {"\xf0\x9f\x87\xa9\xf0\x9f\x87\xaax"}, 3, 0},
      {"a control ends the cluster", 5, 3, "e\x1b[C\xcc\x81", {"e \xcc\x81"}, 3, 0},
      {"a placeholder with its diacritics is one cell", 5, 3,
       "\xf4\x8e\xbb\xae\xcc\x85\xcc\x8d\xf4\x8e\xbb\xae\xcc\x85Z",
       {"\xf4\x8e\xbb\xae\xcc\x85\xcc\x8d\xf4\x8e\xbb\xae\xcc\x85Z"}, 3, 0},
      {"a zero-width space takes no cell", 5, 3, "a\xe2\x80\x8b" "b", {"ab"}, 2, 0},
  });
}

// The left half carries the full width of 2 and the right half 0, while an untouched blank cell
// counts as 1.
TEST(WideCharacters, WidthsOfCells) {
  Engine e(5, 2);
  e.Write("\xe4\xb8\xad");
  EXPECT_EQ(e.GetCell(0, 0)->width, 2);
  EXPECT_EQ(e.GetCell(1, 0)->width, 0);
  EXPECT_EQ(e.GetCell(2, 0)->width, 1);
}

TEST(Grapheme, ClusterEndsWithTheWrite) {
  Engine e(5, 2);
  e.Write("e");
  e.Write("\xcc\x81");  // a mark that arrives in a later write starts a new cell
  EXPECT_EQ(e.GetCell(0, 0)->text, "e");
  EXPECT_EQ(e.GetCell(1, 0)->text, "\xcc\x81");
  EXPECT_EQ(e.GetCell(1, 0)->width, 1);
  EXPECT_EQ(e.Cursor().col, 2);
}

// The mark takes no column, so it must join the e in the last cell without setting off the wrap
// that is due, and that wrap must still be due afterwards.
TEST(Grapheme, MarkAfterWrapPendingJoinsTheLastCell) {
  Engine e(3, 2);
  e.Write("abe\xcc\x81");
  EXPECT_EQ(e.GetCell(2, 0)->text, "e\xcc\x81");
  EXPECT_TRUE(e.WrapPending());
}

// All the marks go in one write because a cluster does not grow across writes. Kept whole, the
// text would be 2001 bytes; marks beyond the limit must not spill into new cells, so the cursor
// stays at column 1.
TEST(Grapheme, ZalgoTextIsBounded) {
  Engine e(5, 2);
  std::string s = "a";
  for (int i = 0; i < 1000; ++i) s += "\xcc\x81";
  e.Write(s);
  EXPECT_LE(e.GetCell(0, 0)->text.size(), kMaxGraphemeBytes);
  EXPECT_EQ(e.Cursor().col, 1);
}

// The same letter q is a line while DEC graphics are in G0 and a plain q once ASCII is back. Each
// line character is three bytes long but one column wide, which gives cx 4.
TEST(DecGraphics, LineDrawing) {
  RunCases({
      {"ESC ( 0 draws lines", 10, 2, "\x1b(0lqk\x1b(Bq", {"\xe2\x94\x8c\xe2\x94\x80\xe2\x94\x90q"}, 4, 0},
  });
  Engine e(4, 2);
  e.Write("\x1b(0");
  EXPECT_EQ(e.G0(), Charset::DecGraphics);
  e.Write("\x1b(B");
  EXPECT_EQ(e.G0(), Charset::ASCII);
}

// The count is of further copies: one a and REP 5 make six, four on the first row and two on the
// next. A carriage return does not clear the remembered character.
TEST(Repeat, Table) {
  RunCases({
      {"REP repeats the last character", 10, 2, "ab\x1b[3b", {"abbbb"}, 5, 0},
      {"REP wraps", 4, 3, "a\x1b[5b", {"aaaa", "aa"}, 2, 1},
      {"REP after a control still repeats", 10, 2, "a\r\x1b[2b", {"aa"}, 2, 0},
  });
}

// The x is overwritten too, and the cursor leaves the second row for the top left corner.
TEST(Alignment, DECALN) {
  RunCases({{"ESC # 8 fills with E and homes", 3, 2, "\x1b[2;2Hx\x1b#8", {"EEE", "EEE"}, 0, 0}});
}

}  // namespace
}  // namespace vt

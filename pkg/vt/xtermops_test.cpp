// Table tests of the xterm control functions beyond the VT100 core:
// rectangular areas, protection, column insertion and deletion, DECBI and
// DECFI, margins on the index functions, reverse wraparound, XTSAVE and
// XTRESTORE, and the reports behind them. Each case is fed whole and then
// one byte per write: a sequence split anywhere must act the same.
#include <gtest/gtest.h>

#include "pkg/vt/engine.hpp"
#include "pkg/vt/testsupport/screen.hpp"

namespace vt {
namespace {

using testing::Screen;
using testing::WriteBytewise;

// One table row: the size of a fresh terminal, the bytes it is sent, and the screen and cursor
// they must leave. Expected rows are written without trailing blanks, so "abcde" on ten columns
// stands for five letters and five empty cells.
struct Case {
  const char* name;
  int cols, rows;
  std::string input;
  std::vector<std::string> screen;  // rows; trailing blank rows may be left out
  // Zero-based column and row, whereas the positions inside the input count from 1: a cursor put
  // at "\x1b[1;5H" is expected at 4, 0. With a wrap pending the cursor still stands on the last
  // column, so five letters on five columns give 4, not 5.
  int cx, cy;
};

// Runs each case twice, on a new engine each time, so no mode, margin or saved title can leak from
// one run into the next. The checks are EXPECT, not ASSERT: one wrong case reports screen and
// cursor together and the rest of the table still runs.
void RunCases(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    for (bool bytewise : {false, true}) {
      // The checks below are shared by all the tables, so the trace is what tells which case
      // failed and in which way of feeding.
      SCOPED_TRACE(std::string(c.name) + (bytewise ? " (byte by byte)" : ""));
      Engine e(c.cols, c.rows);
      if (bytewise) WriteBytewise(e, c.input);
      else e.Write(c.input);
      auto want = c.screen;
      // Fills the rows a case left out with empty strings, since the comparison needs one entry
      // per screen row. An empty list therefore means a wholly blank screen.
      want.resize(std::size_t(c.rows));
      EXPECT_EQ(Screen(e), want);
      EXPECT_EQ(e.Cursor().col, c.cx);
      EXPECT_EQ(e.Cursor().row, c.cy);
    }
  }
}

// Three rows of five letters to cut into. It leaves the cursor on row 2 after the last letter:
// column 5 on a ten-column screen, column 4 with a wrap pending on a five-column one. Being a
// std::string, it can be joined to a literal with +.
const std::string kABC = "abcde\r\nfghij\r\nklmno";

// Areas are given as top, left, bottom, right; DECFRA puts the character code first, so 35;2;2;3;4
// fills rows 2 to 3, columns 2 to 4 with '#'. DECCRA adds a source page, then the target's top,
// left and page. The cursor must stay where the text left it. In the overlap case "abc" moves one
// column right to give "aabc"; copying cell by cell from the left without reading the source first
// would give "aaaa".
TEST(Rectangles, Table) {
  RunCases({
      {"DECFRA fills with the character", 10, 4, "\x1b[35;2;2;3;4$x", {"", " ###", " ###"}, 0, 0},
      {"DECFRA ignores a control as the character", 10, 4, "\x1b[10;1;1;2;2$x", {}, 0, 0},
      {"DECFRA defaults cover the screen", 3, 2, "\x1b[43$x", {"+++", "+++"}, 0, 0},
      {"DECFRA counts from the margins in origin mode", 4, 5, "\x1b[2;4r\x1b[?6h\x1b[35;1;1;9;9$x",
       {"", "####", "####", "####"}, 0, 1},
      {"DECERA", 10, 3, kABC + "\x1b[2;2;3;3$z", {"abcde", "f  ij", "k  no"}, 5, 2},
      {"DECERA with bottom above top does nothing", 10, 3, kABC + "\x1b[3;1;2;5$z", {"abcde", "fghij", "klmno"},
       5, 2},
      {"DECERA is cut at the screen's edge", 5, 3, kABC + "\x1b[3;4;9;99$z", {"abcde", "fghij", "klm"}, 4, 2},
      {"DECSERA keeps DECSCA cells", 10, 3, "a\x1b[1\"qb\x1b[0\"qc\x1b[1;1;1;3${", {" b"}, 3, 0},
      {"DECSERA erases a guarded area", 10, 3, "a\x1b" "Vb\x1bWc\x1b[1;1;1;3${", {}, 3, 0},
      {"DECCRA copies", 10, 4, "ab\r\ncd\x1b[1;1;2;2;1;3;4;1$v", {"ab", "cd", "   ab", "   cd"}, 2, 1},
      {"DECCRA with overlap reads the source first", 10, 2, "abc\x1b[1;1;1;3;1;1;2;1$v", {"aabc"}, 3, 0},
      {"DECCRA is cut at the screen's edge", 10, 2, "abc\x1b[1;1;1;3;1;1;9;1$v", {"abc     ab"}, 3, 0},
      {"DECCRA source defaults to the screen", 3, 2, "abcde\x1b[;;;;;2;2$v", {"abc", "dab"}, 2, 1},
  });
}

// Two kinds of protection that must not be mixed up. DECSCA cells survive the selective erases,
// DECSED and DECSEL, but not plain ED. Cells written between ESC V and ESC W survive ED, EL and
// ECH, but not DECSEL. DECSERA, in the table above, follows the selective rule. DECSCA 0, 2 and an
// omitted parameter all end the protection for the text that follows.
TEST(Protection, Table) {
  RunCases({
      {"ED keeps a guarded area", 10, 2, "ab\x1bVc\x1bW\x1b[H\x1b[J", {"  c"}, 0, 0},
      {"ED erases DECSCA cells", 10, 2, "a\x1b[1\"qb\x1b[H\x1b[J", {}, 0, 0},
      {"DECSED keeps DECSCA cells", 10, 2, "a\x1b[1\"qb\x1b[0\"qc\r\nd\x1b[H\x1b[?J", {" b"}, 0, 0},
      {"DECSED 1 keeps DECSCA cells", 10, 2, "\x1b[1\"qa\x1b[2\"qb\r\nc\x1b[?1J", {"a"}, 1, 1},
      {"DECSEL ignores a guarded area", 10, 2, "a\x1bVb\x1bW\x1b[?2K", {}, 2, 0},
      {"DECSEL 0 keeps DECSCA cells", 10, 2, "a\x1b[1\"qb\x1b[\"qc\x1b[H\x1b[?K", {" b"}, 0, 0},
      {"EL keeps a guarded area", 10, 2, "a\x1bVb\x1bWc\x1b[2K", {" b"}, 3, 0},
      {"ECH keeps a guarded area", 10, 2, "a\x1bVb\x1bWc\x1b[H\x1b[3X", {" b"}, 0, 0},
      {"SGR 0 keeps the protection", 10, 2, "\x1b[1\"q\x1b[0mab\x1b[H\x1b[?K", {"ab"}, 0, 0},
      {"DECSTR ends the protection", 10, 2, "\x1b[1\"q\x1b[!pab\x1b[H\x1b[?K", {}, 0, 0},
  });
}

// Columns move only between the margins, in every row of the region. With columns 1 to 4 and the
// cursor on column 2, DECIC turns "abcde" into "a bce": b and c move right, d falls off at the
// margin and e stays. Mode 69 has to be set before the margins, as CSI s otherwise saves the
// cursor. ESC 6 and ESC 9 are split into two literals because a hex escape in C++ swallows every
// hex digit after it.
TEST(Columns, Table) {
  RunCases({
      {"DECIC", 10, 3, kABC + "\x1b[1;2H\x1b[2'}", {"a  bcde", "f  ghij", "k  lmno"}, 1, 0},
      {"DECDC", 10, 3, kABC + "\x1b[1;2H\x1b[2'~", {"ade", "fij", "kno"}, 1, 0},
      {"DECIC inside the margins", 10, 3, kABC + "\x1b[1;2r\x1b[?69h\x1b[1;4s\x1b[1;2H\x1b['}",
       {"a bce", "f ghj", "klmno"}, 1, 0},
      {"DECDC inside the margins", 10, 3, kABC + "\x1b[1;2r\x1b[?69h\x1b[1;4s\x1b[1;2H\x1b['~",
       {"acd e", "fhi j", "klmno"}, 1, 0},
      {"DECIC outside the margins does nothing", 10, 3, kABC + "\x1b[?69h\x1b[1;4s\x1b[1;5H\x1b['}",
       {"abcde", "fghij", "klmno"}, 4, 0},
      {"DECBI at the left margin shifts right", 10, 2, "abcde\x1b[1;1H\x1b" "6", {" abcde"}, 0, 0},
      {"DECBI moves left", 10, 2, "abc\x1b" "6", {"abc"}, 2, 0},
      {"DECBI left of the margin moves", 10, 2, "\x1b[?69h\x1b[3;5s\x1b[1;2H\x1b" "6", {}, 0, 0},
      {"DECBI shifts only the region", 10, 3, kABC + "\x1b[?69h\x1b[2;4s\x1b[2;3r\x1b[2;2H\x1b" "6",
       {"abcde", "f ghj", "k lmo"}, 1, 1},
      {"DECFI at the right margin shifts left", 5, 2, "abcde\x1b" "9", {"bcde"}, 4, 0},
      {"DECFI moves right", 10, 2, "ab\x1b" "9", {"ab"}, 3, 0},
  });
}

// Scrolling by an index function depends on the column as well as the row: outside the left and
// right margins the cursor stays on the edge row and nothing moves. Inside them only the cells
// between the margins scroll, so a line feed under "abcdef" with margins 2 to 4 lifts "bcd" one
// row and leaves "a   ef".
TEST(Margins, Table) {
  RunCases({
      {"IND outside the left and right margins does not scroll", 10, 3,
       "\x1b[?69h\x1b[2;5s\x1b[3;2Hx\x1b[3;8H\x1b" "D", {"", "", " x"}, 7, 2},
      {"LF inside the margins scrolls only them", 10, 3, "\x1b[3;1Habcdef\x1b[?69h\x1b[2;4s\x1b[3;2H\n",
       {"", " bcd", "a   ef"}, 1, 2},
      {"VT and FF act as LF", 10, 3, "\x1b[3;1Habcdef\x1b[?69h\x1b[2;4s\x1b[3;2H\x0b\x0c",
       {" bcd", "", "a   ef"}, 1, 2},
      {"NEL left of the margins does not scroll", 10, 3, "\x1b[3;1Habc\x1b[?69h\x1b[2;4s\x1b[3;1H\x1b" "E",
       {"", "", "abc"}, 0, 2},
      {"NEL right of the margins goes to the left margin without scrolling", 10, 3,
       "\x1b[3;3Hx\x1b[?69h\x1b[2;5s\x1b[3;8H\x1b" "E", {"", "", "  x"}, 1, 2},
      {"RI outside the margins does not scroll", 10, 3, "\x1b[?69h\x1b[2;5sx\x1b[1;8H\x1bM", {"x"}, 7, 0},
      {"RI inside the margins scrolls only them", 10, 2, "abcdef\x1b[?69h\x1b[2;4s\x1b[1;2H\x1bM",
       {"a   ef", " bcd"}, 1, 0},
      {"CBT passes the left margin", 20, 2, "\x1b[?69h\x1b[5;18s\x1b[1;12H\x1b[2Z", {}, 0, 0},
      {"CBT stops at a tab stop", 20, 2, "\x1b[1;12H\x1b[Z", {}, 8, 0},
  });
}

// Most cases print a letter after the move, which shows where the cursor really was and whether a
// wrap was pending. For the CUB case, "abcd" from column 4 of five ends at column 2 of row 1; four
// steps back go through 1 and 0, then 4 and 3 of the row above. With reverse wrap a backspace uses
// up a pending wrap without moving, so X replaces e; without it, X replaces d.
TEST(Wraparound, Table) {
  RunCases({
      {"BS with reverse wrap goes up a row", 10, 3, "\x1b[?45h\x1b[2;1H\bx", {"         x"}, 9, 0},
      {"reverse wrap needs autowrap", 10, 3, "\x1b[?7l\x1b[?45h\x1b[2;1H\bx", {"", "x"}, 1, 1},
      {"reverse wrap from the top margin to the bottom one", 10, 3, "\x1b[?1045h\x1b[2;3r\x1b[2;1H\bx",
       {"", "", "         x"}, 9, 2},
      {"reverse wrap to the right margin", 10, 3, "\x1b[?45h\x1b[?69h\x1b[3;6s\x1b[2;1H\bx",
       {"     x"}, 5, 0},
      {"reverse wrap cancels a pending wrap in place", 5, 2, "\x1b[?45habcde\bX", {"abcdX"}, 4, 0},
      {"BS from a pending wrap moves left", 5, 2, "abcde\bX", {"abcXe"}, 4, 0},
      {"CUB with reverse wrap goes up rows", 5, 3, "\x1b[1;4Habcd\x1b[?45h\x1b[4D", {"   ab", "cd"}, 3, 0},
      {"CUB without reverse wrap stops", 5, 3, "\x1b[2;3H\x1b[9Dx", {"", "x"}, 1, 1},
      {"no left and right margins below level 4", 10, 2, "\x1b[63\"p\x1b[?69h\x1b[5;6s\x1b[1;5Habc", {"    abc"},
       7, 0},
      {"left and right margins at level 4", 10, 2, "\x1b[64\"p\x1b[?69h\x1b[5;6s\x1b[1;5Habc", {"    ab", "    c"},
       5, 1},
      {"DECSTR ends reverse wrap", 10, 3, "\x1b[?45h\x1b[!p\x1b[2;1H\bx", {"", "x"}, 1, 1},
      {"BS without reverse wrap stops", 10, 3, "\x1b[2;1H\bx", {"", "x"}, 1, 1},
      {"DECRC leaves autowrap as it is", 5, 2, "\x1b" "7\x1b[?7l\x1b" "8abcdefgh", {"abcdh"}, 4, 0},
      {"XTRESTORE sets back a saved mode", 5, 2, "\x1b[?7s\x1b[?7l\x1b[?7rabcdefg", {"abcde", "fg"}, 2, 1},
      {"XTRESTORE of an unsaved mode does nothing", 5, 2, "\x1b[?7l\x1b[?7rabcdefg", {"abcdg"}, 4, 0},
      {"tab with mode 41 wraps first", 10, 2, "\x1b[?41hxxxxxxxxxx\t1", {"xxxxxxxxxx", "        1"}, 9, 1},
      {"tab without mode 41 keeps the pending wrap", 10, 2, "xxxxxxxxxx\t2", {"xxxxxxxxxx", "2"}, 1, 1},
  });
}

TEST(XtermReplies, Table) {
  struct Reply {
    const char* name;
    std::string input;
    // The answers to all requests in the input, joined in order; an empty string means that none
    // may be sent.
    std::string reply;
  };
  // The DECRQCRA checksum is 0x10000 less the sum of the character codes: "ab" gives 0x61 + 0x62 =
  // 0xC3, hence FF3D, and 1920 blank cells count 0x20 each, 0xF000 together, hence 1000. DECRQSS
  // answers start with 1 for a known setting and 0 for an unknown one. In DECRQM answers 1 is set,
  // 2 reset, 3 permanently set and 4 permanently reset.
  const Reply cases[] = {
      {"DECRQCRA of two characters", "ab\x1b[1;0;1;1;1;2*y", "\x1bP1!~FF3D\x1b\\"},
      {"DECRQCRA counts an empty cell as a space", "\x1b[5;0;3;3;3;3*y", "\x1bP5!~FFE0\x1b\\"},
      {"DECRQCRA defaults to the whole screen", "\x1b[*y", "\x1bP0!~1000\x1b\\"},
      {"DECRQCRA in origin mode", "\x1b[2;3r\x1b[?6hx\x1b[7;0;1;1;1;1*y", "\x1bP7!~FF88\x1b\\"},
      {"DECRQSS SGR", "\x1b[1;4;31;102m\x1bP$qm\x1b\\", "\x1bP1$r0;1;4;31;102m\x1b\\"},
      {"DECRQSS SGR palette and direct", "\x1b[38;5;200;48;2;1;2;3m\x1bP$qm\x1b\\",
       "\x1bP1$r0;38;5;200;48;2;1;2;3m\x1b\\"},
      {"DECRQSS DECSTBM", "\x1b[2;5r\x1bP$qr\x1b\\", "\x1bP1$r2;5r\x1b\\"},
      {"DECRQSS DECSLRM", "\x1b[?69h\x1b[3;4s\x1bP$qs\x1b\\", "\x1bP1$r3;4s\x1b\\"},
      {"DECRQSS DECSCA", "\x1b[1\"q\x1bP$q\"q\x1b\\", "\x1bP1$r1\"q\x1b\\"},
      {"DECRQSS DECSCUSR", "\x1b[4 q\x1bP$q q\x1b\\", "\x1bP1$r4 q\x1b\\"},
      {"DECRQSS DECSCL", "\x1b[63;1\"p\x1bP$q\"p\x1b\\", "\x1bP1$r63;1\"p\x1b\\"},
      {"DECRQSS status line settings", "\x1bP$q$}\x1b\\\x1bP$q$~\x1b\\", "\x1bP1$r0$}\x1b\\\x1bP1$r0$~\x1b\\"},
      {"DECRQSS of an unknown setting", "\x1bP$qx\x1b\\", "\x1bP0$r\x1b\\"},
      {"other DCS strings are not answered", "\x1bPq#0~\x1b\\\x1bP1$tx\x1b\\", ""},
      {"a DCS string cut by CAN is not answered", "\x1bP$q\x18m\x1b\\", ""},
      {"DSR printer", "\x1b[?15n", "\x1b[?13n"},
      {"DSR user-defined keys", "\x1b[?25n", "\x1b[?20n"},
      {"DSR keyboard", "\x1b[?26n", "\x1b[?27;1n"},
      {"DSR locator", "\x1b[?55n\x1b[?56n", "\x1b[?50n\x1b[?57;0n"},
      {"DSR macro space", "\x1b[?62n", "\x1b[0*{"},
      {"DSR memory checksum", "\x1b[?63;7n", "\x1bP7!~0000\x1b\\"},
      {"DSR data integrity and sessions", "\x1b[?75n\x1b[?85n", "\x1b[?70n\x1b[?83n"},
      {"window state and size", "\x1b[11t\x1b[13t\x1b[19t", "\x1b[1t\x1b[3;0;0t\x1b[9;24;80t"},
      {"title and icon reports", "\x1b]2;t1\x07\x1b]1;i1\x07\x1b[21t\x1b[20t", "\x1b]lt1\x1b\\\x1b]Li1\x1b\\"},
      {"title stacks pop separately", "\x1b]0;a\x07\x1b[22;0t\x1b]0;b\x07\x1b[23;1t\x1b[20t\x1b[21t",
       "\x1b]La\x1b\\\x1b]lb\x1b\\"},
      {"a part restored drops the part saved with it",
       "\x1b]0;a\x07\x1b[22t\x1b]0;b\x07\x1b[23;1t\x1b[23;2t\x1b[20t\x1b[21t", "\x1b]La\x1b\\\x1b]lb\x1b\\"},
      {"parts saved apart are restored together",
       "\x1b]1;i\x07\x1b]2;t\x07\x1b[22;1t\x1b[22;2t\x1b]0;b\x07\x1b[23t\x1b[20t\x1b[21t",
       "\x1b]Li\x1b\\\x1b]lt\x1b\\"},
      {"popping both empties an entry saved whole",
       "\x1b]0;a\x07\x1b[22t\x1b]0;b\x07\x1b[23t\x1b]0;c\x07\x1b[23t\x1b[20t\x1b[21t", "\x1b]Lc\x1b\\\x1b]lc\x1b\\"},
      {"title stack pops both", "\x1b]0;a\x07\x1b[22t\x1b]0;b\x07\x1b[23t\x1b[20t\x1b[21t",
       "\x1b]La\x1b\\\x1b]la\x1b\\"},
      {"titles set in hex", "\x1b[>0t\x1b]2;6162\x07\x1b]2;6\x07\x1b[>0T\x1b[21t", "\x1b]lab\x1b\\"},
      {"titles reported in hex", "\x1b]0;ab\x07\x1b[>1t\x1b[21t\x1b[20t", "\x1b]l6162\x1b\\\x1b]L6162\x1b\\"},
      {"RIS ends the hex title modes", "\x1b[>0;1t\x1b" "c\x1b]2;ab\x07\x1b[21t", "\x1b]lab\x1b\\"},
      {"DECRQM KAM can be set", "\x1b[2h\x1b[2$p\x1b[2l\x1b[2$p", "\x1b[2;1$y\x1b[2;2$y"},
      {"DECRQM SRM", "\x1b[12$p", "\x1b[12;2$y"},
      {"DECRQM permanently reset ANSI modes", "\x1b[1$p\x1b[19$p", "\x1b[1;4$y\x1b[19;4$y"},
      {"no DECRQM below level 3", "\x1b[62;1\"p\x1b[4$p\x1b[?7$p\x1b[63\"p\x1b[4$p", "\x1b[4;2$y"},
      {"DECRQM DECHCCM permanently reset", "\x1b[?60$p", "\x1b[?60;4$y"},
      {"DECRQM DECARM permanently set", "\x1b[?8l\x1b[?8$p", "\x1b[?8;3$y"},
      {"DECRQM DECNCSM", "\x1b[?95h\x1b[?95$p", "\x1b[?95;1$y"},
      {"DECRQM reverse wrap", "\x1b[?45$p\x1b[?1045h\x1b[?1045$p", "\x1b[?45;2$y\x1b[?1045;1$y"},
      {"DECRC keeps autowrap off", "\x1b" "7\x1b[?7l\x1b" "8\x1b[?7$p", "\x1b[?7;2$y"},
      {"XTRESTORE", "\x1b[?1h\x1b[?1;2004s\x1b[?1l\x1b[?2004h\x1b[?1;2004r\x1b[?1$p\x1b[?2004$p",
       "\x1b[?1;1$y\x1b[?2004;2$y"},
  };
  for (const auto& c : cases) {
    for (bool bytewise : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (bytewise ? " (byte by byte)" : ""));
      // The size shows in the answers: the report "9;24;80" and the checksum of the whole screen
      // depend on it.
      Engine e(80, 24);
      testing::Replies r(e);
      if (bytewise) WriteBytewise(e, c.input);
      else e.Write(c.input);
      EXPECT_EQ(r.Take(), c.reply);
    }
  }
}

// A DCS string longer than the engine reads is dropped, and the engine
// carries on with what follows.
TEST(XtermReplies, LongDcsDropped) {
  Engine e(80, 24);
  testing::Replies r(e);
  // The checksum request at the end proves two things at once. FF88 is 0x10000 - 0x78, so the
  // first cell holds the x and none of the m's were printed, which would have given FF93. Nothing
  // stands before it in the answers, so the long request itself got no reply.
  e.Write("\x1bP$q" + std::string(1000, 'm') + "\x1b\\x\x1b[1;0;1;1;1;1*y");
  EXPECT_EQ(r.Take(), "\x1bP1!~FF88\x1b\\");
}

}  // namespace
}  // namespace vt

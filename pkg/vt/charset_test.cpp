// The VT state the engine owns beside its screen: character sets (G0-G3,
// shifts, DEC Special Graphics, the national replacement sets), insert and
// new-line modes, and VT52 mode. Each case is fed whole and byte by byte, and
// checked on the screen and the cursor, which is what the host sees.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pkg/vt/engine.hpp"
#include "pkg/vt/testsupport/screen.hpp"

namespace vt {
namespace {

using testing::RowText;

struct StateCase {
  const char* name;
  std::string in;
  std::vector<std::string> rows;  // the first rows of the screen
  CursorPos cursor{-1, -1};       // checked when set
  std::vector<std::string> replies{};
  int cols = 20, rows_n = 6;
};

void PrintTo(const StateCase& c, std::ostream* os) { *os << c.name; }

const std::vector<StateCase>& stateCases() {
  static const std::vector<StateCase> cases = {
      // Character sets.
      {"GermanBracket", "\x1b(K[", {"Ä"}},
      {"GermanAllReplacements", "\x1b(K[\\]{|}~@", {"ÄÖÜäöüß§"}},
      {"BritishPound", "\x1b(A#$", {"£$"}},
      {"DecGraphics", "\x1b(0qx\x1b(Bq", {"─│q"}},
      {"ShiftOutG1Graphics", "\x1b)0\x0eq\x0fq", {"─q"}},
      {"SingleShiftCoversOneCharacter", "\x1b*K\x1bN[[", {"Ä["}},
      {"FinnishThroughAlias", "\x1b(C[", {"Ä"}},
      {"IntermediateSelectsAscii", "\x1b(K\x1b(%5[", {"["}},
      {"UnknownFinalSelectsAscii", "\x1b(K\x1b(j[", {"["}},
      {"NinetySixSetIntoG1", "\x1b-A\x0e#\x0f#", {"£#"}},
      {"LockingShiftG2", "\x1b*R\x1bn@\x1b[0m\x0f@", {"à@"}},
      {"CursorRestoreWithoutSaveSelectsAscii", "\x1b(0q\x1b" "8q", {"q"}, {1, 0}},
      {"CursorRestoreBringsCharsetsBack", "\x1b(0\x1b" "7\x1b(Bq\x1b" "8q", {"─"}},
      {"ScoRestoreBringsCharsetsBack", "\x1b(0\x1b[s\x1b(Bq\x1b[uq", {"─"}},
      {"AltScreenSavesPerScreen", "\x1b(K\x1b[?1049h\x1b(B[\x1b[?1049l[", {"Ä"}},
      {"SoftResetSelectsAscii", "\x1b)0\x0e\x1b*K\x1b[!pq[", {"q["}},
      {"FullResetSelectsAscii", "\x1b(0\x1b" "cq", {"q"}},
      // Insert mode: the rest of the line moves right before the text.
      {"InsertModeMakesRoom", "xyz\x1b[H\x1b[4hab", {"abxyz"}, {2, 0}},
      {"InsertModeWide", "xy\x1b[H\x1b[4h中", {"中xy"}, {2, 0}},
      // (Fed byte by byte, the mark starts a cell of its own: the engine
      // closes a cluster at the end of each write.)
      {"InsertModeMarkJoins", "xy\x1b[H\x1b[4he\xcc\x81", {"e\xcc\x81xy"}},
      {"InsertModeNationalSet", "xy\x1b[H\x1b[4h\x1b(K[", {"Äxy"}},
      {"ResetClearsInsertMode", "\x1b[4h\x1b" "cxy\x1b[Hab", {"ab"}},
      {"SoftResetClearsInsertMode", "\x1b[4h\x1b[!pxy\x1b[Hab", {"ab"}},
      // New-line mode: LF, VT and FF return to the first column too.
      {"NewLineMode", "ab\x1b[20h\ncd\x0b" "e", {"ab", "cd", "e"}, {1, 2}},
      {"WithoutNewLineMode", "ab\ncd", {"ab", "  cd"}},
      {"SoftResetKeepsNewLineMode", "\x1b[20h\x1b[!pab\ncd", {"ab", "cd"}},
      // VT52 mode.
      {"VT52CursorAddress", "\x1b[?2l\x1bY%*x", {"", "", "", "", "", "          x"}, {11, 5}, {}, 20, 8},
      {"VT52RowOutsideGrid", "\x1b[4;4H\x1b[?2l\x1bY~*x", {"", "", "", "          x"}, {11, 3}},
      {"VT52ControlAsColumn", "\x1b[4;8H\x1b[?2l\x1bY%\rx", {"", "", "", "", "", "       x"}, {8, 5}, {}, 20, 8},
      {"VT52Identify", "\x1b[?2l\x1bZ", {}, {}, {"\x1b/Z"}},
      {"VT52Graphics", "\x1b[?2l\x1b" "Fa\x1bGa\x1b" "F]", {"▒a]"}},
      {"VT52ControlsDroppedOrActing", "\x1b[?2lab\x0b\x0c\x7f\x08\x09x\x0ay\x0dz", {"ab      x", "z        y"}},
      {"VT52LineFeedIgnoresNewLineMode", "\x1b[20h\x1b[?2lab\ncd", {"ab", "  cd"}},
      {"VT52Escapes", "\x1b[3;3H\x1b[?2l\x1b" "A\x1b" "Dx\x1bHy\x1b" "B\x1bIz\x1b" "c", {"yz", " x"}, {2, 0}},
      {"VT52EraseEscapes", "abc\x1b[2;1Hdef\x1b[1;2H\x1b[?2l\x1bK\x1b" "B\x1bJ", {"a"}},
      {"VT52NeverWraps", "\x1b[?2labcdefghijklmnopqrstuvwxyz", {"abcdefghijklmnopqrsz"}, {19, 0}},
      {"VT52LeaveRestoresAutowrap", "\x1b[?2l\x1b<abcdefghijklmnopqrstuvwxyz", {"abcdefghijklmnopqrst", "uvwxyz"}},
      {"VT52LeaveKeepsHostNoWrap", "\x1b[?7l\x1b[?2l\x1b<abcdefghijklmnopqrstuvwxyz", {"abcdefghijklmnopqrsz"}},
      {"VT52LeaveAfterGraphics", "\x1b[?2l\x1b" "Fa\x1b<a", {"▒a"}},
      {"VT52LeavesCharsetsAlone", "\x1b(K\x1b[?2l[\x1b<[", {"[Ä"}},
      {"VT52KeepsInsertModeForLater", "xyz\x1b[H\x1b[4h\x1b[?2la\x1b<b", {"abyz"}},
      {"VT52Utf8Text", "\x1b[?2l\xc3\xa9\xe4\xb8\xad", {"é中"}},
      {"VT52RestOfSequenceApplies", "\x1b[?2;7l\x1b<abcdefghijklmnopqrstuvwxyz", {"abcdefghijklmnopqrsz"}},
  };
  return cases;
}

class EngineState : public ::testing::TestWithParam<StateCase> {};

TEST_P(EngineState, WholeAndByteByByte) {
  const StateCase& c = GetParam();
  for (bool bytewise : {false, true}) {
    SCOPED_TRACE(bytewise ? "byte by byte" : "whole");
    Engine e(c.cols, c.rows_n);
    std::vector<std::string> replies;
    e.SetReplyHandler([&](std::string_view r) { replies.emplace_back(r); });
    if (bytewise) {
      for (char ch : c.in) e.Write(std::string_view(&ch, 1));
    } else {
      e.Write(c.in);
    }
    for (std::size_t y = 0; y < c.rows.size(); ++y) EXPECT_EQ(RowText(e, int(y)), c.rows[y]) << "row " << y;
    if (c.cursor.col >= 0) {
      EXPECT_EQ(e.Cursor().col, c.cursor.col);
      EXPECT_EQ(e.Cursor().row, c.cursor.row);
    }
    EXPECT_EQ(replies, c.replies);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, EngineState, ::testing::ValuesIn(stateCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// The state the owner reads (key encoding, reports) is the state printing
// uses: one copy, changed by the same sequences.
TEST(EngineState, QueriesFollowTheSequences) {
  Engine e(20, 6);
  e.Write("\x1b[4;20h\x1b)0\x1b*K\x0e\x1b" "O");
  EXPECT_TRUE(e.Mode(4, false));
  EXPECT_TRUE(e.Mode(20, false));
  EXPECT_EQ(e.Designated(1), '0');
  EXPECT_EQ(e.Designated(2), 'K');
  EXPECT_EQ(e.GL(), 1);
  EXPECT_EQ(e.SingleShift(), 3);
  e.Write("\x1b[?2l");
  EXPECT_TRUE(e.VT52());
  EXPECT_TRUE(e.Mode(7, true)) << "the host's autowrap setting is kept for the return";
  e.Write("\x1b" "c");
  EXPECT_TRUE(e.VT52()) << "a full reset is not recognised in VT52 mode";
  e.Write("\x1b<\x1b" "c");
  EXPECT_FALSE(e.VT52());
  EXPECT_FALSE(e.Mode(4, false));
  EXPECT_FALSE(e.Mode(20, false));
  for (int g = 0; g < 4; ++g) EXPECT_EQ(e.Designated(g), 'B') << g;
  EXPECT_EQ(e.GL(), 0);
  EXPECT_EQ(e.SingleShift(), 0);
}

// WriteVT52 takes the bytes up to ESC < and leaves the rest to the caller.
TEST(EngineState, WriteVT52StopsAfterLeaving) {
  Engine e(20, 6);
  const std::string_view in = "ab\x1b<\x1b[1m";
  const auto* p = reinterpret_cast<const std::uint8_t*>(in.data());
  EXPECT_EQ(e.WriteVT52(std::span(p, in.size())), 0u) << "not in VT52 mode";
  e.Write("\x1b[?2l");
  EXPECT_EQ(e.WriteVT52(std::span(p, in.size())), 4u);
  EXPECT_FALSE(e.VT52());
  EXPECT_EQ(RowText(e, 0), "ab");
}

}  // namespace
}  // namespace vt

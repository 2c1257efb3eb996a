// Operator input on Screen: typing with the field checks and locks, insert
// mode, the cursor moves, the erase keys and the attention keys.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "pkg/terminal/ibm/tn3270/ebcdic.hpp"
#include "pkg/terminal/ibm/tn3270/screen.hpp"
#include "pkg/terminal/ibm/tn3270/testsupport/hex.hpp"

namespace tn3270 {
namespace {

using testutil::hex;
using testutil::hexText;

// A 24 × 80 screen with these fields on row 0:
//   0 protected "TITLE" (1-5), 10 unprotected 11-15, 16 protected "AB" (17-18),
//   20 unprotected numeric 21-24, 25 protected to the end of the buffer.
Screen formatted() {
  // Default and alternate sizes are the same, so the buffer has 1920 positions, 0 to 1919,
  // whichever erase command runs.
  Screen s(24, 80, 24, 80);
  s.Extended = true;
  auto fa = [&](int p, uint8_t a) {
    // The cell is emptied first, so an attribute position holds a null character and default
    // colours; text() relies on FA, not on Char, to tell it from a null.
    s.Buf[p] = Cell{};
    s.Buf[p].FA = true;
    s.Buf[p].Attr = a;
  };
  // 0x20 is the protected bit and 0x10 the numeric bit. The only unprotected fields therefore
  // start at 11 and 21, and those two positions are the tab stops that the expected cursors below
  // refer to.
  fa(0, 0x20);
  fa(10, 0x00);
  fa(16, 0x20);
  fa(20, 0x10);
  fa(25, 0x20);
  const std::u32string title = U"TITLE";
  // Text goes straight into Buf rather than through Type, which would lock on a protected field
  // and would move the cursor.
  for (size_t i = 0; i < title.size(); ++i) s.Buf[1 + i].Char = FromRune(title[i]).first;
  s.Buf[17].Char = 0xC1;
  s.Buf[18].Char = 0xC2;
  // The first position of the first unprotected field; a case that sets no cursor of its own
  // starts here.
  s.Cursor = 11;
  return s;
}

// With no field attribute in the buffer there is nothing to tab to and no protection, so these
// cases exercise the home and wrap rules over the whole buffer.
Screen unformatted() {
  Screen s(24, 80, 24, 80);
  s.Extended = true;
  return s;
}

// Positions from..to as text: "." for a null, "|" for a field attribute.
std::string text(const Screen& s, int from, int to) {
  // Both ends are included: 10 to 15 gives six characters, the attribute at 10 and the five
  // positions of its field.
  std::string out;
  for (int p = from; p <= to; ++p) {
    const Cell& c = s.Buf[p];
    // Tested before the null check, because an attribute cell also has Char 0 and would otherwise
    // show as ".".
    if (c.FA) out += '|';
    else if (c.Char == 0) out += '.';
    else out += static_cast<char>(toRune(c.Char));
  }
  return out;
}

// Each character passes the same checks as a single Type call. Once one of them locks the
// keyboard, the rest change nothing, and the case sees the state left by the first refusal.
void typeText(Screen& s, std::u32string_view t) {
  for (char32_t r : t) s.Type(r);
}

// One row of the table: make builds a fresh screen, act works on it, and the remaining members are
// the state expected afterwards. Rows are aggregate initialised, so the order of members matters,
// and insert can be left out when it should be false.
struct InputCase {
  const char* name;
  std::function<Screen()> make;
  std::function<void(Screen&)> act;
  int cursor;              // the cursor afterwards
  const char* lock;        // LockReason afterwards ("" unlocked)
  int from, to;            // the positions compared
  const char* want;        // their text
  bool insert = false;     // insert mode afterwards
};

// GoogleTest finds this by argument-dependent lookup and prints the case name in a failure instead
// of the raw bytes of the struct.
void PrintTo(const InputCase& c, std::ostream* os) { *os << c.name; }

class InputTest : public testing::TestWithParam<InputCase> {};

// Every case checks cursor, lock, text and insert mode together, so a key that gives the right
// text but moves the cursor or leaves a lock still fails.
TEST_P(InputTest, Acts) {
  const auto& c = GetParam();
  Screen s = c.make();
  c.act(s);
  EXPECT_EQ(s.Cursor, c.cursor);
  EXPECT_EQ(s.LockReason, c.lock);
  // Locked and LockReason have to agree: a reason without a lock, or a lock without a reason,
  // fails here. The std::string makes this a comparison of contents, not of pointers.
  EXPECT_EQ(s.Locked, std::string(c.lock) != "");
  EXPECT_EQ(text(s, c.from, c.to), c.want);
  EXPECT_EQ(s.Insert, c.insert);
}

// Expected cursors follow from 80 columns and the two tab stops. "hello" fills 11-15, the next
// cell is the attribute at 16, so the cursor jumps to 21. Up from 5 gives 5 - 80 + 1920 = 1845.
// NewLine from 85, in row 1, gives 160, the start of row 2. MoveTo takes the column first: (79,
// 23) is 23 * 80 + 79 = 1919.
const InputCase kInputCases[] = {
    // Locks and what Reset frees.
    {"TypeOnFieldAttributeLocksProt", formatted, [](Screen& s) { s.Cursor = 10; s.Type(U'x'); }, 10, "PROT", 10, 15,
     "|....."},
    {"TypeInProtectedFieldLocksProt", formatted, [](Screen& s) { s.Cursor = 2; s.Type(U'x'); }, 2, "PROT", 0, 6,
     "|TITLE."},
    {"ResetFreesProt", formatted, [](Screen& s) { s.Cursor = 2; s.Type(U'x'); s.Reset(); s.Cursor = 11; s.Type(U'x'); },
     12, "", 10, 15, "|x...."},
    {"LetterInNumericFieldLocksNum", formatted, [](Screen& s) { s.Cursor = 21; s.Type(U'A'); }, 21, "NUM", 20, 24,
     "|...."},
    {"NumericFieldTakesDigitsPeriodMinus", formatted, [](Screen& s) { s.Cursor = 21; typeText(s, U"-1.2"); }, 11, "",
     20, 25, "|-1.2|"},
    {"NumericFieldTakesDupAndFieldMark", formatted, [](Screen& s) { s.Cursor = 21; s.Dup(); s.FieldMark(); }, 23, "",
     20, 24, "|*;.."},
    {"LockedTypingDoesNothing", formatted, [](Screen& s) { s.Cursor = 21; s.Type(U'A'); s.Type(U'1'); }, 21, "NUM", 20,
     24, "|...."},
    {"ResetWhileSystemOnlyEndsInsert", formatted, [](Screen& s) { s.AID(kAIDEnter); s.Insert = true; s.Reset(); }, 11,
     "SYSTEM", 10, 15, "|....."},
    {"SystemIgnoresTypingErasingAndAIDs", formatted,
     [](Screen& s) {
       // The only key that acts: it puts "a" at 11 and moves the cursor to 12. After the AID
       // below, the keys up to the end of the lambda must leave both as they are.
       s.Type(U'a');
       s.AID(kAIDEnter);
       s.Type(U'b');
       s.Erase();
       s.Delete();
       s.EraseEOF();
       s.EraseInput();
       // A refused attention key gives an empty result, so a caller has nothing to send to the
       // host a second time.
       EXPECT_FALSE(s.AID(kAIDEnter));
     },
     12, "SYSTEM", 10, 15, "|a...."},
    {"MovesWorkWhileLocked", formatted, [](Screen& s) { s.AID(kAIDEnter); s.Tab(); s.Right(); }, 22, "SYSTEM", 10, 10,
     "|"},
    // Typing and insert mode.
    {"LastCharacterJumpsToNextUnprotectedField", formatted, [](Screen& s) { typeText(s, U"hello"); }, 21, "", 10, 16,
     "|hello|"},
    {"LastCharacterOfLastFieldWrapsToFirst", formatted, [](Screen& s) { s.Cursor = 21; typeText(s, U"1234"); }, 11,
     "", 20, 25, "|1234|"},
    {"InsertShiftsTheFieldRight", formatted,
     [](Screen& s) { typeText(s, U"abc"); s.Cursor = 11; s.Insert = true; s.Type(U'x'); }, 12, "", 10, 16, "|xabc.|",
     true},
    {"InsertIntoFullFieldLocksMore", formatted,
     [](Screen& s) { typeText(s, U"abcde"); s.Cursor = 12; s.Insert = true; s.Type(U'x'); }, 12, "MORE", 10, 16,
     "|abcde|", true},
    {"NoGraphicByteTypesQuestionMark", formatted, [](Screen& s) { s.Type(U'\u4e2d'); s.Type(U'\r'); }, 13, "", 10, 15,
     "|??..."},
    // Cursor moves.
    {"TabToNextUnprotectedField", formatted, [](Screen& s) { s.Tab(); }, 21, "", 0, 0, "|"},
    {"TabWrapsToFirstField", formatted, [](Screen& s) { s.Cursor = 22; s.Tab(); }, 11, "", 0, 0, "|"},
    {"TabOnUnformattedGoesHome", unformatted, [](Screen& s) { s.Cursor = 500; s.Tab(); }, 0, "", 0, 0, "."},
    {"BackTabInsideFieldToItsStart", formatted, [](Screen& s) { s.Cursor = 13; s.BackTab(); }, 11, "", 0, 0, "|"},
    {"BackTabFromFieldStartToPreviousField", formatted, [](Screen& s) { s.Cursor = 21; s.BackTab(); }, 11, "", 0, 0,
     "|"},
    {"BackTabFromProtectedToPreviousField", formatted, [](Screen& s) { s.Cursor = 17; s.BackTab(); }, 11, "", 0, 0,
     "|"},
    {"BackTabFromFirstFieldWraps", formatted, [](Screen& s) { s.BackTab(); }, 21, "", 0, 0, "|"},
    {"BackTabOnUnformattedGoesHome", unformatted, [](Screen& s) { s.Cursor = 500; s.BackTab(); }, 0, "", 0, 0, "."},
    {"HomeToFirstUnprotectedField", formatted, [](Screen& s) { s.Cursor = 900; s.Home(); }, 11, "", 0, 0, "|"},
    {"HomeOnUnformattedToZero", unformatted, [](Screen& s) { s.Cursor = 900; s.Home(); }, 0, "", 0, 0, "."},
    {"NewLineFromLastRowToFirstUnprotected", formatted, [](Screen& s) { s.Cursor = 23 * 80 + 5; s.NewLine(); }, 11,
     "", 0, 0, "|"},
    {"NewLineOnUnformattedToNextRow", unformatted, [](Screen& s) { s.Cursor = 85; s.NewLine(); }, 160, "", 0, 0, "."},
    {"UpWrapsRoundTheBuffer", unformatted, [](Screen& s) { s.Cursor = 5; s.Up(); }, 1845, "", 0, 0, "."},
    {"DownWrapsRoundTheBuffer", unformatted, [](Screen& s) { s.Cursor = 1845; s.Down(); }, 5, "", 0, 0, "."},
    {"LeftWrapsRoundTheBuffer", unformatted, [](Screen& s) { s.Cursor = 0; s.Left(); }, 1919, "", 0, 0, "."},
    {"RightWrapsRoundTheBuffer", unformatted, [](Screen& s) { s.Cursor = 1919; s.Right(); }, 0, "", 0, 0, "."},
    {"MoveToInside", unformatted, [](Screen& s) { s.MoveTo(79, 23); }, 1919, "", 0, 0, "."},
    {"MoveToOutsideKeepsCursor", unformatted, [](Screen& s) { s.Cursor = 7; s.MoveTo(80, 0); s.MoveTo(0, 24); }, 7,
     "", 0, 0, "."},
    // Erase keys.
    {"DeleteShiftsFieldLeft", formatted, [](Screen& s) { typeText(s, U"abcd"); s.Cursor = 12; s.Delete(); }, 12, "",
     10, 16, "|acd..|"},
    {"DeleteOnProtectedLocksProt", formatted, [](Screen& s) { s.Cursor = 17; s.Delete(); }, 17, "PROT", 16, 19,
     "|AB."},
    {"DeleteOnUnformattedShiftsToEndOfBuffer", unformatted,
     [](Screen& s) { typeText(s, U"abc"); s.Cursor = 1919; s.Type(U'z'); s.Cursor = 1; s.Delete(); }, 1, "", 0, 3,
     "ac.."},
    {"EraseBacksUpAndDeletes", formatted, [](Screen& s) { typeText(s, U"abc"); s.Erase(); }, 13, "", 10, 16,
     "|ab...|"},
    {"EraseAtFieldStartDoesNothing", formatted, [](Screen& s) { s.Erase(); }, 11, "", 10, 16, "|.....|"},
    {"EraseEOFBlanksToFieldEnd", formatted, [](Screen& s) { typeText(s, U"abcd"); s.Cursor = 12; s.EraseEOF(); }, 12,
     "", 10, 16, "|a....|"},
    {"EraseEOFOnProtectedLocksProt", formatted, [](Screen& s) { s.Cursor = 3; s.EraseEOF(); }, 3, "PROT", 0, 6,
     "|TITLE."},
    {"EraseInputBlanksUnprotectedFields", formatted,
     [](Screen& s) {
       // Fills part of both unprotected fields, so that the erase has to reach the one the cursor
       // is not in. "AB" at 17-18 must survive, and the cursor must return to 11 from 23.
       typeText(s, U"abc");
       s.Cursor = 21;
       typeText(s, U"12");
       s.EraseInput();
     },
     11, "", 10, 25, "|.....|AB.|....|"},
};

// GoogleTest needs test names that are unique and made of letters, digits and underscores, so the
// name member of a new case has to keep to that.
INSTANTIATE_TEST_SUITE_P(Screen, InputTest, testing::ValuesIn(kInputCases),
                         [](const testing::TestParamInfo<InputCase>& i) { return std::string(i.param.name); });

// Typing marks only the field at 10 as modified, so the untouched field at 20 is absent from the
// reply, and the nulls at 13-15 are left out. Addresses are two 6-bit codes: 13 is 0 and 13, sent
// as 40 4d, and 11 is 0 and 11, sent as 40 4b.
TEST(AID, EnterSendsCursorAndModifiedFieldsAndLocksSystem) {
  Screen s = formatted();
  for (char32_t r : std::u32string_view(U"ab")) s.Type(r);
  auto r = s.AID(kAIDEnter);
  ASSERT_TRUE(r);
  // AID, cursor 13, SBA 11, "ab".
  EXPECT_EQ(hexText(*r), "7d 40 4d 11 40 4b 81 82");
  EXPECT_TRUE(s.Locked);
  EXPECT_EQ(s.LockReason, "SYSTEM");
  EXPECT_EQ(s.aid, kAIDEnter);
}

TEST(AID, ShortReadKeysSendTheAIDAlone) {
  for (uint8_t a : {kAIDPA1, kAIDPA2, kAIDPA3}) {
    // A new screen for each key, since the first attention key locks the keyboard and would make
    // the next one return nothing.
    Screen s = formatted();
    // Leaves a modified field behind, which shows that the one-byte reply comes from the key and
    // not from an empty screen.
    s.Type(U'a');
    auto r = s.AID(a);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, std::vector<uint8_t>{a});
  }
}

TEST(AID, ClearOnA32RowScreenLeavesTheDefaultNullBuffer) {
  Screen s(24, 80, 32, 80);
  s.Extended = true;
  // The address 5d 7f is 29 * 64 + 63 = 1919, the last cell of a 24-row screen, so "AB" lands at
  // 1920 and 1921, which exist only in the 32-row buffer.
  ASSERT_TRUE(s.Process(hex("7e c3 11 5d 7f 1d 20 c1 c2")));  // EWA, a field at 1919, "AB"
  ASSERT_EQ(s.Rows, 32);
  // Past the end of the 1920-cell buffer that Clear goes back to; a cursor left here would index
  // outside it.
  s.Cursor = 2000;
  s.Insert = true;
  auto r = s.AID(kAIDClear);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, std::vector<uint8_t>{0x6D});
  EXPECT_EQ(s.Rows, 24);
  EXPECT_EQ(s.Cols, 80);
  EXPECT_EQ(s.Buf.size(), 1920u);
  // Compares whole cells, so the attribute at 1919, which lies inside the smaller buffer, must be
  // gone too.
  for (const Cell& c : s.Buf) ASSERT_EQ(c, Cell{});
  EXPECT_EQ(s.Cursor, 0);
  EXPECT_FALSE(s.Insert);
  EXPECT_EQ(s.LockReason, "SYSTEM");
  // A Write with keyboard restore frees it.
  ASSERT_TRUE(s.Process(hex("f1 02")));
  // The second byte of the Write is its control character; bit 0x02 in it restores the keyboard
  // even though no orders follow.
  EXPECT_FALSE(s.Locked);
}

}  // namespace
}  // namespace tn3270

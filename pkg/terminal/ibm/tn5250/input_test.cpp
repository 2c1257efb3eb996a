// Operator input on the 5250 Screen: the field checks and their operator
// errors, the field keys, cursor movement, Reset, Help and the AID keys with
// their read replies.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "pkg/terminal/ibm/tn5250/testsupport/screenrun.hpp"

namespace tn5250 {
namespace {

using testbuild::Bytes;
using testbuild::Cmds;
using testbuild::e;
using testbuild::ebcdic;
using testutil::expectReply;
using testutil::hexText;
using testutil::run;

// An input field at (row, col) of the attribute (1-based), the field's data
// from the next column.
struct Spec {
  int row, col;
  uint16_t ffw;
  int len;
  uint8_t attr = 0x24;
};

// An unlocked 24 × 80 display with these input fields, the cursor on the
// first; header, when given, is the Start of Header's parameters.
Screen display(const std::vector<Spec>& fields, const Bytes& header = {}) {
  Screen s(false);
  Cmds c;
  c.clearUnit().wtd(0x00, 0x08);
  if (!header.empty()) c.soh(header);
  for (const Spec& f : fields) c.sba(f.row, f.col).sf(f.ffw, f.attr, f.len);
  auto p = run(s, c);
  EXPECT_FALSE(p.Err) << (p.Err ? p.Err->Error() : "");
  EXPECT_FALSE(s.Locked) << s.LockReason;
  return s;
}

// The field's bytes.
Bytes data(const Screen& s, int i) {
  const Field& f = s.Fields.at(size_t(i));
  return Bytes(s.Buf.begin() + f.Start, s.Buf.begin() + f.Start + f.Len);
}

void typeText(Screen& s, std::u32string_view t) {
  for (char32_t r : t) s.Type(r);
}

struct ErrorCase {
  std::string name;
  std::vector<Spec> fields;
  std::function<void(Screen&)> act;
  std::string code;
};

void PrintTo(const ErrorCase& c, std::ostream* os) { *os << c.name; }

class OperatorErrors : public ::testing::TestWithParam<ErrorCase> {};

// Each refused key locks with its code, counts an alarm, turns insert mode
// off, blocks further typing; Help then answers flags 01 with the code
// packed as decimal, and Reset frees the keyboard.
TEST_P(OperatorErrors, LockAndHelpAnswersThePackedCode) {
  const ErrorCase& c = GetParam();
  Screen s = display(c.fields);
  const int alarms = s.Alarm;
  c.act(s);
  EXPECT_TRUE(s.Locked);
  EXPECT_EQ(s.LockReason, c.code);
  EXPECT_EQ(s.Alarm, alarms + 1);
  EXPECT_FALSE(s.Insert);
  EXPECT_FALSE(s.Type(U'1')) << "typing while locked";
  s.FieldExit();
  EXPECT_EQ(s.LockReason, c.code) << "Field Exit while locked";
  ASSERT_TRUE(s.takeReplies().empty());

  s.Help();
  auto r = s.takeReplies();
  ASSERT_EQ(r.size(), 1u);
  const uint8_t d[4] = {uint8_t(c.code[0] - '0'), uint8_t(c.code[1] - '0'), uint8_t(c.code[2] - '0'),
                        uint8_t(c.code[3] - '0')};
  expectReply(r[0], {0x01, 0x00, {uint8_t(d[0] << 4 | d[1]), uint8_t(d[2] << 4 | d[3])}});

  s.Reset();
  EXPECT_FALSE(s.Locked);
  EXPECT_EQ(s.LockReason, "");
}

const Spec kPlain{2, 1, 0x4000, 5};

INSTANTIATE_TEST_SUITE_P(
    Input, OperatorErrors,
    ::testing::Values(
        ErrorCase{"BypassField_0004", {{2, 1, 0x6000, 5}, {3, 1, 0x4000, 5}}, [](Screen& s) { s.MoveTo(1, 1); s.Type(U'a'); },
                  "0004"},
        ErrorCase{"FeatureField_0004", {{2, 1, 0x4600, 5}}, [](Screen& s) { s.Type(U'a'); }, "0004"},
        ErrorCase{"NoField_0005", {kPlain}, [](Screen& s) { s.MoveTo(40, 10); s.Type(U'a'); }, "0005"},
        ErrorCase{"FieldExitNoField_0005", {kPlain}, [](Screen& s) { s.MoveTo(40, 10); s.FieldExit(); }, "0005"},
        ErrorCase{"MandatoryEnter_0007", {kPlain, {3, 1, 0x4008, 5}}, [](Screen& s) { s.AID(0xF1); }, "0007"},
        ErrorCase{"LettersOnly_0008", {{2, 1, 0x4100, 5}}, [](Screen& s) { s.Type(U'1'); }, "0008"},
        ErrorCase{"NumbersOnly_0009", {{2, 1, 0x4300, 5}}, [](Screen& s) { s.Type(U'a'); }, "0009"},
        ErrorCase{"DigitsOnly_0010", {{2, 1, 0x4500, 5}}, [](Screen& s) { s.Type(U'+'); }, "0010"},
        ErrorCase{"SignPosition_0011", {{2, 1, 0x4700, 5}}, [](Screen& s) { s.MoveTo(5, 1); s.Type(U'1'); },
                  "0011"},
        ErrorCase{"NoRoomToInsert_0012", {kPlain},
                  [](Screen& s) {
                    typeText(s, U"abcd");
                    s.Type(U'e');  // the last position: on to the next field, itself
                    s.Insert = true;
                    s.Type(U'x');
                  },
                  "0012"},
        ErrorCase{"FieldMinusAlphabetic_0016", {kPlain}, [](Screen& s) { s.FieldMinus(); }, "0016"},
        ErrorCase{"DupNotEnabled_0019", {kPlain}, [](Screen& s) { s.Dup(); }, "0019"},
        ErrorCase{"NotOnDisplay_0027", {kPlain}, [](Screen& s) { s.Type(U'\u20AC'); }, "0027"}),
    [](const ::testing::TestParamInfo<ErrorCase>& i) { return i.param.name; });

// "12" then "-" in a signed-numeric field of 5: right-adjusted with nulls,
// the minus in the sign position; the read replies give the last digit a
// negative zone and drop the sign position.
TEST(Input, SignedNumericFieldMinusAndReplies) {
  struct {
    uint8_t cmd;
    Bytes field;
  } cases[] = {{0x52, {0x40, 0x40, 0xF1, 0xD2}}, {0x82, {0x00, 0x00, 0xF1, 0xD2}}};
  for (const auto& c : cases) {
    Screen s = display({{2, 1, 0x4700, 5}});
    typeText(s, U"12-");
    EXPECT_EQ(hexText(data(s, 0)), "00 00 f1 f2 60");
    EXPECT_FALSE(s.Locked);
    EXPECT_EQ(hexText(s.readReply(c.cmd, 0xF1)),
              hexText(testbuild::readReply(s.Cursor / 80 + 1, s.Cursor % 80 + 1, 0xF1, testbuild::mdtField(2, 2, c.field))
                          .data))
        << int(c.cmd);
  }
  // Read Input Fields: the same four bytes, nulls as blanks.
  Screen s = display({{2, 1, 0x4700, 5}});
  typeText(s, U"12-");
  auto r = s.readReply(0x42, 0xF1);
  EXPECT_EQ(hexText(Bytes(r.begin() + 3, r.end())), "40 40 f1 d2");
}

// Field Exit in a right-adjust field: blank fill (6) and zero fill (5).
TEST(Input, FieldExitRightAdjusts) {
  struct {
    uint16_t ffw;
    const char* want;
  } cases[] = {{0x4006, "40 40 40 f1 f2"}, {0x4005, "f0 f0 f0 f1 f2"}, {0x4000, "f1 f2 00 00 00"}};
  for (const auto& c : cases) {
    Screen s = display({{2, 1, c.ffw, 5}, {3, 1, 0x4000, 5}});
    typeText(s, U"12");
    s.FieldExit();
    EXPECT_EQ(hexText(data(s, 0)), c.want) << std::hex << c.ffw;
    EXPECT_EQ(s.Cursor, s.Fields[1].Start) << "on to the next field";
    EXPECT_TRUE(s.Fields[0].Modified());
  }
}

TEST(Input, InsertRefusedLeavesTheFieldAsItWas) {
  Screen s = display({kPlain});
  typeText(s, U"abcde");
  const Bytes before = data(s, 0);
  s.MoveTo(1, 1);
  s.Insert = true;
  EXPECT_FALSE(s.Type(U'x'));
  EXPECT_EQ(s.LockReason, "0012");
  EXPECT_EQ(data(s, 0), before);
  // With room: the bytes move right.
  Screen t = display({kPlain});
  typeText(t, U"abc");
  t.MoveTo(1, 1);
  t.Insert = true;
  EXPECT_TRUE(t.Type(U'x'));
  EXPECT_EQ(data(t, 0), (Bytes{e('x'), e('a'), e('b'), e('c'), 0x00}));
}

// The last character of an auto-enter field sends the read reply at once
// while a read command waits; a mandatory-enter field left unmodified
// refuses the Enter with 0007 and takes the cursor.
TEST(Input, AutoEnterAndMandatoryEnter) {
  Screen s = display({{2, 1, 0x4080, 2}});
  run(s, Cmds().read(0x52, 0x00, 0x00));
  typeText(s, U"ab");
  auto r = s.takeReplies();
  ASSERT_EQ(r.size(), 1u);
  expectReply(r[0], testbuild::readReply(2, 3, 0xF1, testbuild::mdtField(2, 2, ebcdic("ab"))));
  EXPECT_EQ(s.LockReason, "SYSTEM");

  Screen m = display({{2, 1, 0x4080, 2}, {4, 1, 0x4008, 3}});
  run(m, Cmds().read(0x52, 0x00, 0x00));
  typeText(m, U"ab");
  EXPECT_TRUE(m.takeReplies().empty());
  EXPECT_EQ(m.LockReason, "0007");
  EXPECT_EQ(m.Cursor, m.Fields[1].Start);
}

TEST(Input, TabBackTabAndErase) {
  // No input fields: Tab and BackTab leave the cursor.
  Screen none = display({{2, 1, 0x6000, 5}});
  none.MoveTo(10, 10);
  none.Tab();
  none.BackTab();
  EXPECT_EQ(none.Cursor, 10 * 80 + 10);

  Screen s = display({{2, 1, 0x4000, 5}, {3, 1, 0x6000, 5}, {4, 1, 0x4000, 5}});
  const int a = s.Fields[0].Start, c = s.Fields[2].Start;
  s.MoveTo(50, 20);
  s.Tab();
  EXPECT_EQ(s.Cursor, a) << "Tab after the last field wraps to the first";
  s.Tab();
  EXPECT_EQ(s.Cursor, c) << "Tab skips the bypass field";
  s.BackTab();
  EXPECT_EQ(s.Cursor, a);
  s.BackTab();
  EXPECT_EQ(s.Cursor, c) << "BackTab before the first field wraps to the last";
  s.Right();
  s.BackTab();
  EXPECT_EQ(s.Cursor, c) << "inside a field: to its start";

  // Erase at a field's first position only moves one left.
  typeText(s, U"xy");
  s.MoveTo(1, 3);
  const Bytes before = data(s, 2);
  s.Erase();
  EXPECT_EQ(s.Cursor, c - 1);
  EXPECT_EQ(data(s, 2), before);
  // Inside: one left and the rest closes up.
  s.MoveTo(2, 3);
  s.Erase();
  EXPECT_EQ(data(s, 2), (Bytes{e('y'), 0, 0, 0, 0}));
  // Left from position 0 wraps to the last.
  s.MoveTo(0, 0);
  s.Left();
  EXPECT_EQ(s.Cursor, 24 * 80 - 1);
}

// Start of Header bytes 4 to 6 = 00 00 01: F1 sends no field data, F2 does.
TEST(Input, HeaderCommandKeySwitches) {
  for (uint8_t aid : {0x31, 0x32}) {
    Screen s = display({kPlain}, {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01});
    typeText(s, U"a");
    run(s, Cmds().read(0x52, 0x00, 0x00));
    s.AID(aid);
    auto r = s.takeReplies();
    ASSERT_EQ(r.size(), 1u);
    Bytes want = aid == 0x31 ? Bytes{} : testbuild::mdtField(2, 2, ebcdic("a"));
    expectReply(r[0], testbuild::readReply(2, 3, aid, want));
  }
}

// Reset puts back the error row as it was before the first Write Error Code.
TEST(Input, ResetRestoresTheErrorRow) {
  Screen s = display({kPlain});
  run(s, Cmds().wtd(0x00, 0x08).sba(24, 1).text("STATUS"));
  const Bytes row24 = testutil::row(s, 24);
  run(s, Cmds().writeErrorCode(ebcdic("FIRST")));
  run(s, Cmds().writeErrorCode(ebcdic("SECOND")));
  EXPECT_EQ(s.LockReason, "ERROR");
  EXPECT_NE(testutil::row(s, 24), row24);
  s.Reset();
  EXPECT_FALSE(s.Locked);
  EXPECT_EQ(testutil::row(s, 24), row24);
  // A SYSTEM lock stays; only insert mode goes.
  s.AID(0xF1);
  s.Insert = true;
  s.Reset();
  EXPECT_EQ(s.LockReason, "SYSTEM");
  EXPECT_FALSE(s.Insert);
}

TEST(Input, AttentionAndSysReqWhileLocked) {
  Screen s(false);  // locked SYSTEM
  s.Attention();
  s.SysReq();
  auto r = s.takeReplies();
  ASSERT_EQ(r.size(), 2u);
  expectReply(r[0], {0x40, 0x00, {}});
  expectReply(r[1], {0x04, 0x00, {}});
}

TEST(Input, MonocaseDupDeleteAndFieldEnd) {
  Screen s = display({{2, 1, 0x5020, 6}});  // Dup enabled, monocase
  typeText(s, U"ab");
  EXPECT_EQ(data(s, 0), (Bytes{e('A'), e('B'), 0, 0, 0, 0}));
  s.FieldEnd();
  EXPECT_EQ(s.Cursor, s.Fields[0].Start + 2);
  s.MoveTo(1, 1);
  s.Delete();
  EXPECT_EQ(data(s, 0), (Bytes{e('B'), 0, 0, 0, 0, 0}));
  s.MoveTo(2, 1);
  s.Dup();
  EXPECT_EQ(data(s, 0), (Bytes{e('B'), 0x1C, 0x1C, 0x1C, 0x1C, 0x1C}));
  EXPECT_FALSE(s.Locked);
}

}  // namespace
}  // namespace tn5250

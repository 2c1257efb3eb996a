// Write To Display orders, Start of Field and Write Structured Field.
#include <gtest/gtest.h>

#include "pkg/terminal/ibm/tn5250/testsupport/recordbuilder.hpp"
#include "pkg/terminal/ibm/tn5250/screen.hpp"
#include "pkg/terminal/ibm/tn5250/testsupport/screenrun.hpp"

namespace tn5250 {
namespace {

using testbuild::Bytes;
using testbuild::Cmds;
using testbuild::e;
using testbuild::ebcdic;
using testutil::expectReply;
using testutil::run;
using testutil::unlocked;

// p counts from 0. On 80 columns row r, column c is (r − 1) × 80 + c − 1, so row 2 column 1 is 80.
Bytes at(const Screen& s, int p, int n) { return Bytes(s.Buf.begin() + p, s.Buf.begin() + p + n); }

// The attribute would fall on −1 and is not stored. The field covers 0 to 4, and the ending
// attribute lands on 5.
TEST(StartOfField, Row1Column0DefinesAFieldAtPositionZero) {
  Screen s = unlocked();
  auto p = run(s, Cmds().wtd(0x00, 0x00).sba(1, 0).sf(0x4000, 0x24, 5).text("AB"));
  ASSERT_FALSE(p.Err) << p.Err->Error();
  ASSERT_EQ(s.Fields.size(), 1u);
  EXPECT_EQ(s.Fields[0].Start, 0);
  EXPECT_EQ(s.Fields[0].Len, 5);
  EXPECT_EQ(s.Fields[0].Attr, 0x24);
  EXPECT_EQ(at(s, 0, 2), ebcdic("AB"));  // no attribute anywhere before it
  EXPECT_EQ(s.Buf[5], 0x20);
}

// The first attribute is at 80 and the field at 81 to 85, but the text runs on to 88. The second
// attribute replaces the F at 86, and G and H remain as the content of the second field, which
// ends at 89.
TEST(StartOfField, TwoWithoutSBAFollowTheFirstFieldsEnd) {
  Screen s = unlocked();
  auto p = run(s, Cmds().wtd(0x00, 0x00).sba(2, 1).sf(0x4000, 0x20, 5).text("ABCDEFGH").sf(0x4000, 0x24, 3));
  ASSERT_FALSE(p.Err) << p.Err->Error();
  ASSERT_EQ(s.Fields.size(), 2u);
  EXPECT_EQ(s.Fields[0].Start, 81);
  EXPECT_EQ(s.Buf[86], 0x24);
  EXPECT_EQ(s.Fields[1].Start, 87);
  EXPECT_EQ(at(s, 81, 5), ebcdic("ABCDE"));
  EXPECT_EQ(at(s, 87, 2), ebcdic("GH"));
  EXPECT_EQ(s.Buf[90], 0x20);
}

// The output-only attribute is at 160 and its five positions are 161 to 165, so the input field's
// attribute goes to 166 and its data starts at 167.
TEST(StartOfField, OutputOnlyDefinesNoFieldAndDoesNotLock) {
  Screen s = unlocked();
  auto p = run(s, Cmds().wtd(0x00, 0x00).sba(3, 1).sfOut(0x22, 5).text("XY").sf(0x4000, 0x20, 2));
  ASSERT_FALSE(p.Err) << p.Err->Error();
  EXPECT_EQ(s.Buf[160], 0x22);
  EXPECT_EQ(at(s, 161, 2), ebcdic("XY"));
  // The next field's attribute follows the output-only one's positions.
  EXPECT_EQ(s.Buf[166], 0x20);
  ASSERT_EQ(s.Fields.size(), 1u);
  EXPECT_EQ(s.Fields[0].Start, 167);

  // Needs a display of its own, because the input field above has locked the first one.
  Screen t = unlocked();
  run(t, Cmds().wtd(0x00, 0x00).sba(3, 1).sfOut(0x22, 5));
  EXPECT_FALSE(t.Locked);
  EXPECT_TRUE(t.Fields.empty());
}

TEST(StartOfField, RedefinitionChangesWordAndAttributeOnly) {
  Screen s = unlocked();
  run(s, Cmds().wtd(0x00, 0x00).sba(2, 1).sf(0x4000, 0x20, 5, {0x8101}));
  EXPECT_TRUE(s.Locked);
  // Unlocks again, so that the Locked check below shows that a redefinition locks too.
  run(s, Cmds().wtd(0x00, 0x08));
  auto p = run(s, Cmds().wtd(0x00, 0x00).sba(2, 1).sf(0x4800, 0x24, 10).sf(0x4000, 0x20, 2));
  ASSERT_FALSE(p.Err) << p.Err->Error();
  ASSERT_EQ(s.Fields.size(), 2u);
  // The length 10 and the absent control words of the second order are not taken over: 5 and 8101
  // remain.
  EXPECT_EQ(s.Fields[0], (Field{81, 5, 0x4800, {0x8101}, 0x24}));
  EXPECT_TRUE(s.masterMDT);
  EXPECT_TRUE(s.Locked);
  // The old end (85) placed the next field.
  EXPECT_EQ(s.Buf[86], 0x20);
  EXPECT_EQ(s.Fields[1].Start, 87);
}

// Row 24 column 70 is position 1909, so the data covers 1910 to 1919. Cell 1919 is still zero
// because the ending attribute has no position left to go to.
TEST(StartOfField, FieldAtTheLastPositionHasNoEndingAttribute) {
  Screen s = unlocked();
  auto p = run(s, Cmds().wtd(0x00, 0x00).sba(24, 70).sf(0x4000, 0x20, 10, {0x1234, 0x5678}));
  ASSERT_FALSE(p.Err) << p.Err->Error();
  ASSERT_EQ(s.Fields.size(), 1u);
  EXPECT_EQ(s.Fields[0].last(), 1919);
  EXPECT_EQ(s.Fields[0].FCW, (std::vector<uint16_t>{0x1234, 0x5678}));
  EXPECT_EQ(s.Buf[1919], 0x00);
}

// The query reply promises 256 input fields; the table never holds more, so a
// Save Screen reply always fits in one record.
TEST(StartOfField, TableCappedAt256Fields) {
  Screen s = unlocked();
  Cmds w;
  w.wtd(0x00, 0x00).sba(1, 1);
  // Each field takes an attribute and one data cell, so 256 of them fill 0 to 511 and the last
  // ending attribute is at 512. Sixteen control words apiece make the table large for the Save
  // Screen check below.
  for (int i = 0; i < kMaxFields; ++i) w.sf(0x4000, 0x20, 1, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16});
  auto p = run(s, w);
  ASSERT_FALSE(p.Err) << p.Err->Error();
  ASSERT_EQ(s.Fields.size(), size_t(kMaxFields));

  // Row 7 column 33 is 512, just past the last field, so the order check passes and the cap is
  // what refuses it. The message names the data position, 513, which is column 34.
  p = run(s, Cmds().wtd(0x00, 0x00).sba(7, 33).sf(0x4000, 0x20, 1));
  ASSERT_TRUE(p.Err);
  EXPECT_EQ(p.Err->Code, 0x10050126u);
  EXPECT_EQ(p.Err->Msg, "more than 256 fields at row 7 column 34");
  EXPECT_EQ(s.Fields.size(), size_t(kMaxFields));

  // Redefining a field does not grow the table.
  p = run(s, Cmds().wtd(0x00, 0x00).sba(1, 1).sf(0x4800, 0x21, 1));
  EXPECT_FALSE(p.Err);

  p = run(s, Cmds().esc(0x02));
  ASSERT_EQ(p.Replies.size(), 1u);
  EXPECT_LE(p.Replies[0].Data.size(), kMaxReplyData);
  EXPECT_TRUE(EncodeRecord(p.Replies[0]));

  // Start of Header empties the table.
  p = run(s, Cmds().wtd(0x00, 0x00).soh({0}).sba(7, 33).sf(0x4000, 0x20, 1));
  // The same address that was refused above is accepted once the table is empty.
  EXPECT_FALSE(p.Err);
  EXPECT_EQ(s.Fields.size(), 1u);
}

struct EaCase {
  const char* name;
  Bytes types;
  bool erases;
};

class EraseToAddress : public testing::TestWithParam<EaCase> {};

// The text fills 80 to 87 and the order covers 81 to 83. Z then lands on 84 over the E in both
// outcomes, which shows that the address moves even when nothing is erased.
TEST_P(EraseToAddress, OnlyAllAttributesErases) {
  Screen s = unlocked();
  auto p = run(s, Cmds().wtd(0x00, 0x00).sba(2, 1).text("ABCDEFGH").sba(2, 2).ea(2, 4, GetParam().types).text("Z"));
  ASSERT_FALSE(p.Err) << p.Err->Error();
  Bytes want = GetParam().erases ? Bytes{e('A'), 0, 0, 0, e('Z'), e('F')} : ebcdic("ABCDZF");
  EXPECT_EQ(at(s, 80, 6), want);
}

// X'FF' counts wherever it stands in the list, here also in third place; four other types together
// do not replace it.
INSTANTIATE_TEST_SUITE_P(Table, EraseToAddress,
                         testing::Values(EaCase{"Types01", {0x01}, false}, EaCase{"TypesFF", {0xFF}, true},
                                         EaCase{"Types01_03_FF", {0x01, 0x03, 0xFF}, true},
                                         EaCase{"FourTypes", {0x01, 0x02, 0x03, 0x04}, false}),
                         [](const auto& i) { return std::string(i.param.name); });

// Row 2 column 3 is 82: Q is written there once and R follows at 83.
TEST(RepeatToAddress, ToTheWriteAddressItselfWritesOneCharacter) {
  Screen s = unlocked();
  auto p = run(s, Cmds().wtd(0x00, 0x00).sba(2, 3).ra(2, 3, e('Q')).text("R"));
  ASSERT_FALSE(p.Err) << p.Err->Error();
  EXPECT_EQ(at(s, 81, 4), (Bytes{0, e('Q'), e('R'), 0}));

  // Both ends are included: columns 1 to 10 make ten characters, and the eleventh cell stays zero.
  p = run(s, Cmds().wtd(0x00, 0x00).sba(3, 1).ra(3, 10, 0x5C));
  ASSERT_FALSE(p.Err);
  EXPECT_EQ(at(s, 160, 11), (Bytes{0x5C, 0x5C, 0x5C, 0x5C, 0x5C, 0x5C, 0x5C, 0x5C, 0x5C, 0x5C, 0}));
}

// The first two orders must leave the address at 80. The transparent bytes 04 and 11 would end the
// command or set an address if they were read as orders.
TEST(Orders, TransparentDataWEAAndWDSF) {
  Screen s = unlocked();
  auto p = run(s, Cmds().wtd(0x00, 0x00).sba(2, 1).wea(0x01, 0x02).wdsf({0xD9, 0x51, 0x00}).td({0x04, 0x11, 0x01})
                      .text("A"));
  ASSERT_FALSE(p.Err) << p.Err->Error();
  EXPECT_EQ(at(s, 80, 4), (Bytes{0x04, 0x11, 0x01, e('A')}));
  p = run(s, Cmds().wtd(0x00, 0x00).raw({0x15, 0x00, 0x00}).text("B"));  // a WDSF length below 2 skips nothing
  EXPECT_FALSE(p.Err);
  // With no Set Buffer Address the write address begins at 0.
  EXPECT_EQ(s.Buf[0], e('B'));
}

// cursor is a 0-based position, and startLocked picks a new Screen, which these cases rely on
// being locked.
struct CursorCase {
  const char* name;
  bool startLocked;
  Cmds orders;  // after the WTD command and its control characters
  uint8_t cc1, cc2;
  int cursor;
  bool locked;
};

class WriteToDisplayCursor : public testing::TestWithParam<CursorCase> {};

TEST_P(WriteToDisplayCursor, HomeAndMoveCursor) {
  const auto& c = GetParam();
  Screen s = c.startLocked ? Screen(false) : unlocked();
  // A start value other than 0 tells a cursor that stayed from one sent to position 0.
  s.Cursor = 1;
  Cmds w;
  w.wtd(c.cc1, c.cc2).raw(c.orders.bytes());
  auto p = run(s, w);
  ASSERT_FALSE(p.Err) << p.Err->Error();
  EXPECT_EQ(s.Cursor, c.cursor);
  EXPECT_EQ(s.Locked, c.locked);
}

// Row 5 column 5 is 4 × 80 + 4 = 324, and row 6 column 6 is 405. In the first-input-field case the
// field at 81 has format word 6000 and is passed over as bypass, so the cursor goes to 161.
INSTANTIATE_TEST_SUITE_P(
    Table, WriteToDisplayCursor,
    testing::Values(
        CursorCase{"Locked0008ToInsertCursor", true, Cmds().ic(5, 5), 0x00, 0x08, 324, false},
        CursorCase{"Locked0048Stays", true, Cmds().ic(5, 5), 0x00, 0x48, 1, false},
        CursorCase{"Locked0048MoveCursor", true, Cmds().ic(5, 5).mc(6, 6), 0x00, 0x48, 405, false},
        CursorCase{"Locked0008MoveCursorWins", true, Cmds().ic(5, 5).mc(6, 6), 0x00, 0x08, 405, false},
        CursorCase{"Locked0008FirstInputField", true,
                   Cmds().sba(2, 1).sf(0x6000, 0x20, 3).sba(3, 1).sf(0x4000, 0x20, 3), 0x00, 0x08, 161, false},
        CursorCase{"Locked0008NoFieldsToZero", true, Cmds(), 0x00, 0x08, 0, false},
        CursorCase{"Unlocked0000Stays", false, Cmds().ic(5, 5), 0x00, 0x00, 1, false},
        CursorCase{"UnlockedLockingCC1GoesHome", false, Cmds().ic(5, 5), 0x20, 0x00, 324, true},
        CursorCase{"UnlockedMoveCursor", false, Cmds().mc(2, 2), 0x00, 0x00, 81, false}),
    [](const auto& i) { return std::string(i.param.name); });

// The display is new and has had no Write To Display, so the query is answered without one.
TEST(WriteStructuredField, QueryReplyNarrowAndWide) {
  for (bool wide : {false, true}) {
    Screen s(wide);
    auto p = run(s, Cmds().wsf(0xD9, 0x70, {0x00}));
    ASSERT_FALSE(p.Err);
    ASSERT_EQ(p.Replies.size(), 1u);
    expectReply(p.Replies[0], testbuild::queryReply(wide));
    EXPECT_EQ(p.Replies[0].Data.size(), 61u);
  }
}

// The single reply of 24 × 80 = 1920 bytes belongs to the command after the structured field; the
// ignored type adds none.
TEST(WriteStructuredField, OtherTypesIgnoredAndNextCommandRuns) {
  Screen s(false);
  auto p = run(s, Cmds().wsf(0xD9, 0x71, {1, 2, 3}).esc(0x62));
  ASSERT_FALSE(p.Err);
  ASSERT_EQ(p.Replies.size(), 1u);
  EXPECT_EQ(p.Replies[0].Data.size(), 1920u);
}

}  // namespace
}  // namespace tn5250

// Records, commands, control characters, Write Error Code and Roll.
#include "pkg/terminal/ibm/tn5250/screen.hpp"

#include <gtest/gtest.h>

#include "pkg/terminal/ibm/tn5250/testsupport/recordbuilder.hpp"
#include "pkg/terminal/ibm/tn5250/testsupport/screenrun.hpp"

namespace tn5250 {
namespace {

using testbuild::Bytes;
using testbuild::Cmds;
using testbuild::ebcdic;
using testutil::expectReply;
using testutil::row;
using testutil::run;
using testutil::unlocked;

// The second case pins the zero padding: 0x12A has three digits and must print as 0000012A, so a
// plain hex conversion without a width of eight would fail here.
TEST(DataError, PrintsMessageAndEightDigitCode) {
  EXPECT_EQ((DataError{0x10050122, "row 30 column 1 is off the 24×80 screen"}).Error(),
            "tn5250: row 30 column 1 is off the 24×80 screen (10050122)");
  EXPECT_EQ((DataError{0x0000012A, "x"}).Error(), "tn5250: x (0000012A)");
}

// text is the detail that follows the sentinel's own text. The test puts "tn5250: bad record
// header: " in front of it, so a case states just the part that differs.
struct HeaderCase {
  const char* name;
  Bytes rec;
  std::string text;
};

class RecordHeader : public testing::TestWithParam<HeaderCase> {};

// Checks both ways a caller can look at the failure: by identity, through the wrapped sentinel,
// and by the exact text. Rewording a message in ParseRecord therefore means changing the table
// below too.
TEST_P(RecordHeader, FailsWrappingErrBadRecord) {
  auto r = ParseRecord(GetParam().rec);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrBadRecord));
  EXPECT_EQ(r.error().Text(), "tn5250: bad record header: " + GetParam().text);
}

// Patches a copy of b, so each case starts from a well-formed record and spoils one thing in it.
// The indexes are not checked and must lie inside b.
Bytes withBytes(Bytes b, std::initializer_list<std::pair<size_t, uint8_t>> set) {
  for (auto [i, v] : set) b[i] = v;
  return b;
}

// Keeps the first n bytes. An n above the size would pad with zeros instead, because resize works
// in both directions.
Bytes cut(Bytes b, size_t n) {
  b.resize(n);
  return b;
}

// An empty gds record is 10 bytes long. The variable header starts at index 6 and its length byte
// counts itself, so 4 ends exactly at byte 10. A value of 3 is too short to reach the opcode, and
// 5 would need an eleventh byte. LengthSaysTwelve has one data byte, so it is 11 bytes long while
// its length field claims 12.
INSTANTIATE_TEST_SUITE_P(
    Table, RecordHeader,
    testing::Values(
        HeaderCase{"NineBytes", cut(testbuild::gds(0, 0), 9), "9 bytes"},
        HeaderCase{"Empty", {}, "0 bytes"},
        HeaderCase{"LengthSaysTwelve", withBytes(testbuild::gds(0, 0, {0x04}), {{1, 12}}), "length 12, record 11 bytes"},
        HeaderCase{"RecordType12A1", withBytes(testbuild::gds(0, 0), {{3, 0xA1}}), "record type 12a1"},
        HeaderCase{"VariableHeader3", withBytes(testbuild::gds(0, 0), {{6, 3}}), "variable header length 3"},
        HeaderCase{"VariableHeaderPastEnd", withBytes(testbuild::gds(0, 0), {{6, 5}}), "variable header length 5"}),
    [](const auto& i) { return std::string(i.param.name); });

// The variable header is 6 bytes here, two more than usual, so the commands start at 6 + 6 = 12
// and AA BB is skipped. The flags and opcode keep their places at 7 and 9. The fillers 99 99 and
// 77 show that the values of the reserved bytes are ignored.
TEST(ParseRecord, TakesFlagsOpcodeAndCommandsAfterVariableHeader) {
  Bytes rec = {0x00, 0x0E, 0x12, 0xA0, 0x99, 0x99, 0x06, 0x80, 0x77, 0x03, 0xAA, 0xBB, 0x04, 0x40};
  auto r = ParseRecord(rec);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->Header, (Header{0x80, 0x03}));
  EXPECT_EQ(Bytes(r->Data.begin(), r->Data.end()), (Bytes{0x04, 0x40}));
}

// Four data bytes and the 10-byte header give a length of 14, hex 0E. The limit is tested from
// both sides: kMaxReplyData + 10 is 65535, the largest value two bytes hold, and one byte more
// must be refused rather than wrap to a length of 0.
TEST(EncodeRecord, FramesWithLengthAndRefusesWhatDoesNotFit) {
  auto r = EncodeRecord(Reply{Header{0x80, 0x00}, {0x10, 0x05, 0x01, 0x2A}});
  ASSERT_TRUE(r);
  EXPECT_EQ(testutil::hexText(*r), "00 0e 12 a0 00 00 04 80 00 00 10 05 01 2a");
  EXPECT_TRUE(EncodeRecord(Reply{Header{}, Bytes(kMaxReplyData, 0)}));
  EXPECT_FALSE(EncodeRecord(Reply{Header{}, Bytes(kMaxReplyData + 1, 0)}));
}

// Records with no command bytes act through the opcode alone. 0A is answered with an empty reply
// of the same opcode, 0B turns the message light on and sounds the alarm once, 0C turns the light
// off, and 03 has nothing to answer.
TEST(Process, OpcodeOnlyRecords) {
  Screen s(false);
  auto p = run(s, {}, 0x0A);
  EXPECT_FALSE(p.Err);
  ASSERT_EQ(p.Replies.size(), 1u);
  expectReply(p.Replies[0], {0x00, 0x0A, {}});

  p = run(s, {}, 0x0B);
  EXPECT_TRUE(p.Replies.empty());
  EXPECT_TRUE(s.MessageWaiting);
  EXPECT_EQ(s.Alarm, 1);
  run(s, {}, 0x0C);
  EXPECT_FALSE(s.MessageWaiting);
  EXPECT_TRUE(run(s, {}, 0x03).Replies.empty());
}

// A read with no AID queued stays pending in readCmd. Opcode 0A has to clear it, or a later key
// would answer a read the host has already withdrawn.
TEST(Process, CancelInviteDropsWaitingRead) {
  Screen s(false);
  run(s, Cmds().read(0x42, 0x00, 0x00));
  EXPECT_EQ(s.readCmd, 0x42);
  run(s, {}, 0x0A);
  EXPECT_EQ(s.readCmd, 0);
}

// The order shows in the lock: Clear Unit locks the keyboard and the 08 in the second control
// character then frees it, so running them the other way round would leave it locked. Row 2 column
// 1 is position (2 − 1) × 80 + 0 = 80.
TEST(Process, RunsCommandsInOrder) {
  Screen s(false);
  auto p = run(s, Cmds().clearUnit().wtd(0x00, 0x08).sba(2, 1).text("HI"));
  EXPECT_FALSE(p.Err);
  EXPECT_EQ(s.Buf[80], testbuild::e('H'));
  EXPECT_FALSE(s.Locked);
}

// cmds is the whole data part of the record. code is expected twice, in the returned error and in
// the bytes of the negative response.
struct CmdErrCase {
  const char* name;
  bool wide;
  Bytes cmds;
  uint32_t code;
  std::string msg;
};

class CommandErrors : public testing::TestWithParam<CmdErrCase> {};

// The negative response is looked up with back(), because replies queued before the failure come
// ahead of it.
TEST_P(CommandErrors, NegativeResponseCarriesTheCode) {
  const auto& c = GetParam();
  Screen s(c.wide);
  auto p = run(s, c.cmds);
  ASSERT_TRUE(p.Err);
  EXPECT_EQ(p.Err->Code, c.code);
  EXPECT_EQ(p.Err->Msg, c.msg);
  ASSERT_FALSE(p.Replies.empty());
  expectReply(p.Replies.back(), testbuild::negativeResponse(c.code));
  // Process moves the queue into its result. A reply left in out would be sent a second time with
  // the next record.
  EXPECT_TRUE(s.out.empty());
}

// The attribute takes row 1 column 1 and the 79 data positions fill columns 2 to 80. SFOutOfOrder
// then puts an attribute at column 10, so its field would start at column 11, inside this one.
Cmds field80() { return Cmds().wtd(0, 0).sba(1, 1).sf(0x4000, 0x20, 79); }

// Several cases sit one step past a limit. In SFRunsOff the attribute is at column 70 of the last
// row, so columns 71 to 80 leave room for 10 positions and not 11. In SFPastEnd the second
// attribute lands on the last position, with none left for data. The Erase to Address length
// counts itself, so no types give 1 and five give 6. Row1Col0 is refused for what follows the
// address: row 1 column 0 is tolerated when Start of Field comes next. TDShort announces 5 bytes
// and brings one.
INSTANTIATE_TEST_SUITE_P(
    Table, CommandErrors,
    testing::Values(
        CmdErrCase{"NoEsc", false, {0x40}, 0x10030101, "X'40' where a command's ESC should be"},
        CmdErrCase{"EndsAfterEsc", false, {0x04}, 0x10050130, "the data stream ends too soon"},
        CmdErrCase{"UnknownCommand", false, {0x04, 0x99}, 0x10030101, "command X'99'"},
        CmdErrCase{"ClearUnitAltNarrow", false, Cmds().clearUnitAlt(0x00), 0x10030105,
                   "Clear Unit Alternate X'00' (this display is 24×80 only)"},
        CmdErrCase{"ClearUnitAlt01Wide", true, Cmds().clearUnitAlt(0x01), 0x10030105,
                   "Clear Unit Alternate X'01' (this display is 24×80 and 27×132)"},
        CmdErrCase{"ClearUnitAltShort", true, {0x04, 0x20}, 0x10050130, "the data stream ends too soon"},
        CmdErrCase{"UnknownOrder", false, Cmds().wtd(0, 0).raw({0x05}), 0x10030101, "order X'05'"},
        CmdErrCase{"SBAOffScreen", false, Cmds().wtd(0, 0).sba(25, 1), 0x10050122,
                   "row 25 column 1 is off the 24×80 screen"},
        CmdErrCase{"SBAColumnZero", false, Cmds().wtd(0, 0).sba(2, 0), 0x10050122,
                   "row 2 column 0 is off the 24×80 screen"},
        CmdErrCase{"Row1Col0ThenChar", false, Cmds().wtd(0, 0).sba(1, 0).text("A"), 0x10050122,
                   "row 1 column 0 not followed by Start of Field"},
        CmdErrCase{"EALength1", false, Cmds().wtd(0, 0).ea(2, 1, {}), 0x10050122, "Erase to Address length 1"},
        CmdErrCase{"EALength6", false, Cmds().wtd(0, 0).ea(2, 1, {1, 2, 3, 4, 5}), 0x10050122,
                   "Erase to Address length 6"},
        CmdErrCase{"EABackwards", false, Cmds().wtd(0, 0).sba(3, 1).ea(2, 1, {0xFF}), 0x10050123,
                   "Erase to Address before the current address"},
        CmdErrCase{"RABackwards", false, Cmds().wtd(0, 0).sba(3, 1).ra(2, 1, 0x40), 0x10050123,
                   "Repeat to Address before the current address"},
        CmdErrCase{"SFPastEnd", false, Cmds().wtd(0, 0).sba(24, 79).sf(0x4000, 0x20, 1).sf(0x4000, 0x20, 1),
                   0x10050126, "Start of Field past the end of the screen"},
        CmdErrCase{"SFOutOfOrder", false, Cmds(field80()).sba(1, 10).sf(0x4000, 0x20, 5), 0x10050126,
                   "fields out of order at row 1 column 11"},
        CmdErrCase{"SFLengthZero", false, Cmds().wtd(0, 0).sba(1, 1).sf(0x4000, 0x20, 0), 0x10050128,
                   "a field of 0 at row 1 column 2 runs off the screen"},
        CmdErrCase{"SFRunsOff", false, Cmds().wtd(0, 0).sba(24, 70).sf(0x4000, 0x20, 11), 0x10050128,
                   "a field of 11 at row 24 column 71 runs off the screen"},
        CmdErrCase{"SF17ControlWords", false,
                   Cmds().wtd(0, 0).sba(1, 1).sf(0x4000, 0x20, 5, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15,
                                                                   16, 17}),
                   0x10050129, "more than 16 field control words"},
        CmdErrCase{"WritePastEnd", false, Cmds().wtd(0, 0).sba(24, 80).text("AB"), 0x1005012A,
                   "writing past the end of the screen"},
        CmdErrCase{"TDPastEnd", false, Cmds().wtd(0, 0).sba(24, 80).text("A").td({0x40}), 0x1005012A,
                   "writing past the end of the screen"},
        CmdErrCase{"TDShort", false, Cmds().wtd(0, 0).raw({0x10, 0x00, 0x05, 0x40}), 0x10050130,
                   "the data stream ends too soon"},
        CmdErrCase{"SOHLength0", false, Cmds().wtd(0, 0).soh({}), 0x1005012B, "Start of Header length 0"},
        CmdErrCase{"SOHLength8", false, Cmds().wtd(0, 0).soh(Bytes(8, 0)), 0x1005012B, "Start of Header length 8"},
        CmdErrCase{"Roll2In5To6", false, Cmds().roll(false, 2, 5, 6), 0x1005012C, "Roll of 2 lines in rows 5 to 6"},
        CmdErrCase{"RollTop0", false, Cmds().roll(true, 1, 0, 6), 0x1005012C, "Roll of 1 lines in rows 0 to 6"},
        CmdErrCase{"RollBottom25", false, Cmds().roll(true, 1, 2, 25), 0x1005012C, "Roll of 1 lines in rows 2 to 25"},
        CmdErrCase{"WSFLength3", false, Cmds().esc(0xF3).raw({0x00, 0x03, 0xD9}), 0x10050111,
                   "structured field length 3"},
        CmdErrCase{"WSFClassD0", false, Cmds().wsf(0xD0, 0x70), 0x10050111, "structured field class X'D0'"},
        CmdErrCase{"WECInsertCursorOff", false, Cmds().writeErrorCode({0x13, 30, 1}), 0x10050122,
                   "row 30 column 1 is off the 24×80 screen"},
        CmdErrCase{"RestoreGarbage", false, Cmds().esc(0x12).raw({0x02}), 0x10050130,
                   "Restore Screen data that Save Screen didn't make"}),
    [](const auto& i) { return std::string(i.param.name); });

// The code goes out high byte first, so 0x1005012A reads the same in the reply as in the error
// text.
TEST(Process, NegativeResponseBytesAreTheCodeDigits) {
  Screen s(false);
  auto p = run(s, Cmds().wtd(0, 0).sba(24, 80).text("AB"));
  ASSERT_EQ(p.Replies.size(), 1u);
  EXPECT_EQ(testutil::hexText(p.Replies[0].Data), "10 05 01 2a");
}

// Read Screen (62) queues its reply before the X'40' fails as a missing ESC, which gives two
// replies in that order. The first can be compared with the Buf of the end because nothing is
// written after the read.
TEST(Process, FailureKeepsEarlierRepliesAndChangesAndStopsTheRecord) {
  Screen s(false);
  auto p = run(s, Cmds().wtd(0x00, 0x00).sba(2, 1).text("AB").esc(0x62).raw({0x40}).clearUnit());
  ASSERT_TRUE(p.Err);
  ASSERT_EQ(p.Replies.size(), 2u);
  expectReply(p.Replies[0], {0x00, 0x00, s.Buf});
  expectReply(p.Replies[1], testbuild::negativeResponse(0x10030101));
  EXPECT_EQ(s.Buf[80], testbuild::e('A'));  // the Clear Unit after the failure did not run
}

// rows and cols are the size expected afterwards. A refused command must leave the 24 × 80 the
// display started with.
struct CuaCase {
  const char* name;
  bool wide;
  uint8_t byte;
  bool ok;
  int rows, cols;
};

class ClearUnitAlternate : public testing::TestWithParam<CuaCase> {};

// The display starts unlocked, so the lock seen afterwards comes from the command. Clearing leaves
// attribute 20 at position 0 and the cursor just after it, and moves the error row to the last row
// of the new size, 0-based: 26 for 27 rows.
TEST_P(ClearUnitAlternate, SizesAndErrors) {
  const auto& c = GetParam();
  Screen s = unlocked(c.wide);
  auto p = run(s, Cmds().clearUnitAlt(c.byte));
  EXPECT_EQ(!p.Err, c.ok);
  EXPECT_EQ(s.Rows, c.rows);
  EXPECT_EQ(s.Cols, c.cols);
  EXPECT_EQ(s.Buf.size(), size_t(c.rows * c.cols));
  if (c.ok) {
    EXPECT_EQ(s.Buf[0], 0x20);
    EXPECT_EQ(s.Cursor, 1);
    EXPECT_TRUE(s.Locked);
    EXPECT_EQ(s.LockReason, "SYSTEM");
    EXPECT_EQ(s.errRow, c.rows - 1);
  }
}

INSTANTIATE_TEST_SUITE_P(Table, ClearUnitAlternate,
                         testing::Values(CuaCase{"Wide00", true, 0x00, true, 27, 132},
                                         CuaCase{"Wide80", true, 0x80, true, 27, 132},
                                         CuaCase{"Wide01", true, 0x01, false, 24, 80},
                                         CuaCase{"Narrow00", false, 0x00, false, 24, 80},
                                         CuaCase{"Narrow80", false, 0x80, false, 24, 80}),
                         [](const auto& i) { return std::string(i.param.name); });

// 0D is 08 + 04 + 01: unlock, alarm and message light on. Clear Unit must undo the size, the text
// and the unlocking, but not the light or the alarm count. Of the 1920 positions 1919 are null, as
// position 0 holds the attribute.
TEST(ClearUnit, BackToDefaultSizeLockedKeepsMessageLightAndAlarm) {
  Screen s = unlocked(true);
  run(s, Cmds().clearUnitAlt(0x00).wtd(0x00, 0x0D).sba(5, 5).text("X"));
  ASSERT_EQ(s.Rows, 27);
  EXPECT_TRUE(s.MessageWaiting);
  EXPECT_EQ(s.Alarm, 1);
  run(s, Cmds().clearUnit());
  EXPECT_EQ(s.Rows, 24);
  EXPECT_EQ(s.Cols, 80);
  EXPECT_TRUE(s.MessageWaiting);
  EXPECT_EQ(s.Alarm, 1);
  EXPECT_EQ(s.LockReason, "SYSTEM");
  EXPECT_EQ(std::count(s.Buf.begin(), s.Buf.end(), 0), 24 * 80 - 1);
}

// Fields A (input, MDT set), B (input, MDT clear) and C (bypass, MDT set),
// each holding three characters, on an unlocked display.
Screen threeFields() {
  Screen s = unlocked();
  // 4800 is 4000 with the MDT bit 0800, and 6800 adds the bypass bit 2000. Start of Field leaves
  // the address on the first data position, so each text fills its own field, from positions 81,
  // 161 and 241. Host text does not set MDT, which is why B stays clear.
  auto p = run(s, Cmds()
                      .wtd(0x00, 0x08)
                      .sba(2, 1).sf(0x4800, 0x20, 3).text("AAA")
                      .sba(3, 1).sf(0x4000, 0x20, 3).text("BBB")
                      .sba(4, 1).sf(0x6800, 0x20, 3).text("CCC"));
  EXPECT_FALSE(p.Err);
  EXPECT_FALSE(s.Locked);
  return s;
}

// The flags are the state expected after the control character. B's MDT has no column because it
// starts clear and no case sets it, and C's data has none because it stays in every case.
struct CcCase {
  uint8_t cc1;
  bool locks, clearA, clearB, mdtA, mdtC, master;
};

class ControlCharacter1 : public testing::TestWithParam<CcCase> {};

TEST_P(ControlCharacter1, LockResetAndClear) {
  const auto& c = GetParam();
  Screen s = threeFields();
  // Start of Field with MDT on has raised the master flag. Without this check, the rows expecting
  // false could pass with a flag that was never set.
  ASSERT_TRUE(s.masterMDT);
  // 40 as the second control character holds none of the bits 01 to 08, so it does not unlock and
  // the lock made by the first one stays visible.
  auto p = run(s, Cmds().wtd(c.cc1, 0x40));
  ASSERT_FALSE(p.Err);
  EXPECT_EQ(s.Locked, c.locks);
  // The length 3 is that of each field in threeFields.
  auto fieldBytes = [&](int i) { return Bytes(s.Buf.begin() + s.Fields[i].Start, s.Buf.begin() + s.Fields[i].Start + 3); };
  EXPECT_EQ(fieldBytes(0), c.clearA ? Bytes(3, 0) : ebcdic("AAA"));
  EXPECT_EQ(fieldBytes(1), c.clearB ? Bytes(3, 0) : ebcdic("BBB"));
  EXPECT_EQ(fieldBytes(2), ebcdic("CCC"));  // bypass fields are never cleared
  EXPECT_EQ(s.Fields[0].Modified(), c.mdtA);
  EXPECT_FALSE(s.Fields[1].Modified());
  EXPECT_EQ(s.Fields[2].Modified(), c.mdtC);
  EXPECT_EQ(s.masterMDT, c.master);
}

// The top three bits choose the case. 20 just locks; 40 also resets MDT in input fields, and 60 in
// bypass fields too. 80 clears modified input fields, A0 clears all input fields and resets their
// MDT, C0 joins 80 with 40, and E0 joins A0 with 60. The master flag drops only when no field
// keeps its MDT: after A0 it stays up because C is still modified. 1F shows that the low five bits
// do nothing.
INSTANTIATE_TEST_SUITE_P(Table, ControlCharacter1,
                         testing::Values(CcCase{0x00, false, false, false, true, true, true},
                                         CcCase{0x20, true, false, false, true, true, true},
                                         CcCase{0x40, true, false, false, false, true, true},
                                         CcCase{0x60, true, false, false, false, false, false},
                                         CcCase{0x80, true, true, false, true, true, true},
                                         CcCase{0xA0, true, true, true, false, true, true},
                                         CcCase{0xC0, true, true, false, false, true, true},
                                         CcCase{0xE0, true, true, true, false, false, false},
                                         CcCase{0x1F, false, false, false, true, true, true}),
                         [](const auto& i) { return fmt::format("cc1_{:02X}", i.param.cc1); });

// 80 clears data but resets no MDT, so the flag must not be worked out again from the fields. If
// it were, field A, still modified, would turn it back on.
TEST(ControlCharacter1, MasterMDTLeftAloneWithoutReset) {
  Screen s = threeFields();
  s.masterMDT = false;  // as if the flag and the fields disagreed
  run(s, Cmds().wtd(0x80, 0x40));
  EXPECT_FALSE(s.masterMDT);
}

TEST(ControlCharacter2, MessageLightAlarmAndUnlock) {
  Screen s(false);
  run(s, Cmds().wtd(0x00, 0x03));  // 01 wins over 02
  EXPECT_TRUE(s.MessageWaiting);
  EXPECT_TRUE(s.Locked);
  run(s, Cmds().wtd(0x00, 0x02));
  EXPECT_FALSE(s.MessageWaiting);
  // Alarm counts and is not a flag, so two requests in one record are both kept.
  run(s, Cmds().wtd(0x00, 0x04).wtd(0x00, 0x04));
  EXPECT_EQ(s.Alarm, 2);
  run(s, Cmds().wtd(0x00, 0x08));
  EXPECT_FALSE(s.Locked);
  EXPECT_EQ(s.LockReason, "");

  // The message ends at the next ESC, which is how the Write To Display behind it is still found.
  // Its 08 frees a SYSTEM lock but must leave an ERROR lock in place.
  run(s, Cmds().writeErrorCode(ebcdic("BAD")).wtd(0x00, 0x08));
  EXPECT_TRUE(s.Locked);
  EXPECT_EQ(s.LockReason, "ERROR");
}

// A new Screen is locked with SYSTEM, and the read itself frees it although its second control
// character has no 08. No reply is due until an AID comes.
TEST(ReadCommands, FreeSystemLockAndWait) {
  for (uint8_t cmd : {0x42, 0x52, 0x82}) {
    Screen s(false);
    auto p = run(s, Cmds().read(cmd, 0x00, 0x00));
    EXPECT_FALSE(p.Err);
    EXPECT_TRUE(p.Replies.empty());
    EXPECT_FALSE(s.Locked);
    EXPECT_EQ(s.readCmd, cmd);
  }
  // The same read must not lift an ERROR lock, or the operator could type on without resetting the
  // message.
  Screen s(false);
  run(s, Cmds().writeErrorCode(ebcdic("E")).read(0x42, 0x00, 0x00));
  EXPECT_EQ(s.LockReason, "ERROR");
}

struct QueuedCase {
  const char* name;
  uint8_t cmd, cc2;
  bool replies;
};

class QueuedAID : public testing::TestWithParam<QueuedCase> {};

// The state is that of Enter pressed before the host asked. The read takes the queued AID in
// either case: it answers with it at once and leaves no read waiting, or drops it and waits for a
// new key.
TEST_P(QueuedAID, ReadCommandAnswersOrDrops) {
  const auto& c = GetParam();
  Screen s = threeFields();
  s.Cursor = 81;  // row 2 column 2
  s.Locked = true;
  s.LockReason = "SYSTEM";
  s.aidQueued = true;
  s.aidCode = 0xF1;
  auto p = run(s, Cmds().read(c.cmd, 0x00, c.cc2));
  ASSERT_FALSE(p.Err);
  EXPECT_FALSE(s.aidQueued);
  if (!c.replies) {
    EXPECT_TRUE(p.Replies.empty());
    EXPECT_EQ(s.readCmd, c.cmd);
    return;
  }
  EXPECT_EQ(s.readCmd, 0);
  ASSERT_EQ(p.Replies.size(), 1u);
  Bytes fields;
  // Read MDT gives each modified field with its address, bypass field C included, and leaves out
  // B. Read Input below sends the data of the three fields in a row, without addresses and
  // whatever their MDT.
  if (c.cmd == 0x52) {
    fields = testbuild::mdtField(2, 2, ebcdic("AAA"));
    Bytes bypass = testbuild::mdtField(4, 2, ebcdic("CCC"));
    fields.insert(fields.end(), bypass.begin(), bypass.end());
  }
  if (c.cmd == 0x42) fields = ebcdic("AAABBBCCC");
  expectReply(p.Replies[0], testbuild::readReply(2, 2, 0xF1, fields));
}

// The 08 bit, unlock, makes the difference between the two Read MDT cases: with it the early key
// is discarded, without it the key answers the read.
INSTANTIATE_TEST_SUITE_P(Table, QueuedAID,
                         testing::Values(QueuedCase{"ReadMDT_00_08_Drops", 0x52, 0x08, false},
                                         QueuedCase{"ReadMDT_00_00_Answers", 0x52, 0x00, true},
                                         QueuedCase{"ReadInput_00_00_Answers", 0x42, 0x00, true}),
                         [](const auto& i) { return std::string(i.param.name); });

// These three reads carry no control characters and answer at once, so each needs its own reply,
// in command order. With no key pressed, the AID in the first two is 00. The screen reply is the
// bare buffer, with opcode 00 and no cursor or AID in front.
TEST(ReadCommands, ImmediateAndScreen) {
  Screen s = threeFields();
  s.Cursor = 0;
  auto p = run(s, Cmds().esc(0x72).esc(0x83).esc(0x62));
  ASSERT_FALSE(p.Err);
  ASSERT_EQ(p.Replies.size(), 3u);
  expectReply(p.Replies[0], testbuild::readReply(1, 1, 0x00, ebcdic("AAABBBCCC")));
  Bytes mdt = testbuild::mdtField(2, 2, ebcdic("AAA"));
  Bytes c = testbuild::mdtField(4, 2, ebcdic("CCC"));
  mdt.insert(mdt.end(), c.begin(), c.end());
  expectReply(p.Replies[1], testbuild::readReply(1, 1, 0x00, mdt));
  expectReply(p.Replies[2], {0x00, 0x00, s.Buf});
}

// The second message must not save the row again, or a later restore would bring back FIRST
// instead of OLD. It must also blank the row before writing: TWO laid over FIRST would otherwise
// leave TWOST.
TEST(WriteErrorCode, TwoInARowKeepTheFirstSavedRow) {
  Screen s = unlocked();
  run(s, Cmds().wtd(0x00, 0x08).sba(24, 1).text("OLD"));
  Bytes before = row(s, 24);
  auto p = run(s, Cmds().writeErrorCode(ebcdic("FIRST")).writeErrorCode(ebcdic("TWO")));
  ASSERT_FALSE(p.Err);
  EXPECT_EQ(s.errSaved, before);
  Bytes want(80, 0);
  Bytes two = ebcdic("TWO");
  std::copy(two.begin(), two.end(), want.begin());
  EXPECT_EQ(row(s, 24), want);
  EXPECT_TRUE(s.Locked);
  EXPECT_EQ(s.LockReason, "ERROR");
}

// Command 22 takes two more bytes before the message. Insert Cursor to row 5 column 6 gives 4 × 80
// + 5 = 325. The row holds 80 of the 100 characters, but the other 20 must be consumed as well, or
// the first of them would be taken for a missing ESC and Clear Format Table would not be reached.
TEST(WriteErrorCode, InsertCursorAndOverlongMessageToWindow) {
  Screen s = unlocked();
  s.Insert = true;
  Bytes msg = {0x13, 5, 6};
  Bytes longText(100, 0xC1);
  msg.insert(msg.end(), longText.begin(), longText.end());
  auto p = run(s, Cmds().esc(0x22).raw({0x00, 0x00}).raw(msg).clearFormatTable());
  ASSERT_FALSE(p.Err);
  EXPECT_EQ(s.Cursor, 4 * 80 + 5);
  EXPECT_EQ(row(s, 24), Bytes(80, 0xC1));
  EXPECT_FALSE(s.Insert);
  EXPECT_EQ(s.LockReason, "ERROR");
}

// The fourth header byte is the error row counted from 1, while errRow counts from 0: 3 becomes 2,
// and the message starts at position 160. Row 25 does not exist on this display, so it falls back
// to the last row, 23.
TEST(WriteErrorCode, StartOfHeaderChoosesTheRow) {
  Screen s = unlocked();
  run(s, Cmds().wtd(0x00, 0x00).soh({0, 0, 0, 3}).writeErrorCode(ebcdic("E")));
  EXPECT_EQ(s.errRow, 2);
  EXPECT_EQ(s.Buf[160], testbuild::e('E'));
  run(s, Cmds().wtd(0x00, 0x00).soh({0, 0, 0, 25}));
  EXPECT_EQ(s.errRow, 23);
}

struct RollCase {
  const char* name;
  bool down;
  int lines, top, bottom;
  const char* rows;  // rows 1 to 6 afterwards, one letter each
};

class Roll : public testing::TestWithParam<RollCase> {};

// Each row gets its own letter in column 2, so the string read back shows where every row went.
TEST_P(Roll, MovesInsideTheRegion) {
  const auto& c = GetParam();
  Screen s = unlocked();
  Cmds w;
  w.wtd(0x00, 0x00);
  for (int r = 1; r <= 6; ++r) w.sba(r, 2).text(std::string(1, char('A' + r - 1)));
  run(s, w);
  auto p = run(s, Cmds().roll(c.down, c.lines, c.top, c.bottom));
  ASSERT_FALSE(p.Err);
  std::string got;
  for (int r = 1; r <= 6; ++r) got += char(s.Buf[size_t((r - 1) * 80 + 1)] - 0xC1 + 'A');
  EXPECT_EQ(got, c.rows);
  EXPECT_FALSE(s.Locked);
}

// Rows left behind keep their old content and are not blanked. Down 1 in rows 2 to 4 moves B to
// row 3 and C to row 4, and row 2 still shows B. Up 2 in rows 2 to 5 copies D and E to rows 2 and
// 3, and both also stay in 4 and 5. Rows outside the region never change. Up 5 in six rows moves
// just the last one, F, to the top.
INSTANTIATE_TEST_SUITE_P(Table, Roll,
                         testing::Values(RollCase{"ZeroLines", true, 0, 2, 5, "ABCDEF"},
                                         RollCase{"Down1Rows2To4", true, 1, 2, 4, "ABBCEF"},
                                         RollCase{"Up2Rows2To5", false, 2, 2, 5, "ADEDEF"},
                                         RollCase{"Down1Rows5To6", true, 1, 5, 6, "ABCDEE"},
                                         RollCase{"Up5Rows1To6", false, 5, 1, 6, "FBCDEF"}),
                         [](const auto& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace tn5250

namespace tn5250 {
namespace {

// Start of Header bytes 4 to 6 switch command keys to send no field data:
// F1 to F8 in byte 6, F9 to F16 in byte 5, F17 to F24 in byte 4.
TEST(ReadCommands, CommandKeySwitchesOfStartOfHeader) {
  struct Case {
    uint8_t aid;
    bool data;
  };
  // The lowest bit of a switch byte belongs to the lowest key of its group. 01 in byte 6 switches
  // F1 (31), 01 in byte 5 switches F9 (39), and 80 in byte 4 switches F24 (BC). F2 (32) and F13
  // (B1) have their bits clear and send data. Enter (F1) and Clear (BD) are no command keys: Enter
  // sends data and Clear does not, whatever the switches say.
  for (auto [aid, data] : {Case{0x31, false}, Case{0x32, true}, Case{0x39, false}, Case{0xBC, false},
                           Case{0xB1, true}, Case{0xF1, true}, Case{0xBD, false}}) {
    Screen s = unlocked();
    run(s, testbuild::Cmds().wtd(0x00, 0x00).soh({0, 0, 0, 0, 0x80, 0x01, 0x01}).sba(2, 1).sf(0x4800, 0x20, 3).text(
               "AAA"));
    s.Cursor = 0;
    s.aidQueued = true;
    s.aidCode = aid;
    auto p = run(s, testbuild::Cmds().read(0x42, 0x00, 0x00));
    ASSERT_EQ(p.Replies.size(), 1u);
    // Row, column and AID take 3 bytes, and the field adds 3 more when its data is sent.
    EXPECT_EQ(p.Replies[0].Data.size(), data ? 6u : 3u) << fmt::format("AID {:02X}", aid);
  }
}

}  // namespace
}  // namespace tn5250

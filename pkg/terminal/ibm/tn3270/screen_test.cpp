/*
 * Drives a Screen with host records written as hex text and compares the resulting cells, cursor,
 * lock, AID and reply bytes with exact values. Records that must succeed go through run, while the
 * error tests call Process themselves to look at the error text. A test usually sends several
 * records to one Screen, and a plain Write keeps the cells, the cursor and the SA attributes it
 * does not touch, so the order of the records matters. In the coded addresses the low six bits of
 * the two bytes form the position: 40 C5 is 5, and 5D 7F is 29 × 64 + 63 = 1919.
 */
#include "pkg/terminal/ibm/tn3270/screen.hpp"

#include <gtest/gtest.h>

#include "pkg/terminal/ibm/tn3270/testsupport/hex.hpp"

namespace tn3270 {
namespace {

using testutil::hex;
using testutil::hexText;

// Char, GE and Attrs stay zero, so comparing a cell with this also proves that no character or
// extended attribute was left in it.
Cell field(uint8_t attr) {
  Cell c;
  c.FA = true;
  c.Attr = attr;
  return c;
}

// The Attrs argument is in the order Highlight, Fg, Bg: {0, 0xF2, 0} is a foreground of F2 and
// nothing else.
Cell chr(uint8_t ch, bool ge = false, Attrs a = {}) {
  Cell c;
  c.Char = ch;
  c.GE = ge;
  c.Attrs = a;
  return c;
}

// A model 2 screen as the terminal makes it: 24 × 80 both ways, extended.
Screen model2() {
  Screen s(24, 80, 24, 80);
  s.Extended = true;
  return s;
}

// Runs a record and fails the test on an error.
std::vector<uint8_t> run(Screen& s, std::string_view record) {
  // A failed record is reported but does not stop the test: the caller gets an empty reply and
  // carries on with whatever the record did before its error.
  auto r = s.Process(hex(record));
  EXPECT_TRUE(r) << record << ": " << (r ? "" : r.error().Text());
  return r ? *r : std::vector<uint8_t>{};
}

struct AddrCase {
  const char* name;
  uint8_t a, b;
  int want;  // -1: the reserved-flags error
};

// Found by GoogleTest through argument-dependent lookup, so a failing case is shown by its name
// instead of a dump of its bytes.
void PrintTo(const AddrCase& c, std::ostream* os) { *os << c.name; }

class DecodeAddrTest : public testing::TestWithParam<AddrCase> {};

TEST_P(DecodeAddrTest, Decodes) {
  const auto& c = GetParam();
  auto r = DecodeAddr(c.a, c.b);
  if (c.want < 0) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), fmt::format("tn3270: reserved address flags in {:02x} {:02x}", c.a, c.b));
    EXPECT_FALSE(Is(r.error(), ErrBadDataStream));
  } else {
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, c.want);
  }
}

// The top two bits of the first byte choose the decoding. 00 50 is plain binary 80, while C1 40
// drops its flag bits and gives 1 × 64 + 0 = 64. The names become part of the test names, so they
// must be unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Addresses, DecodeAddrTest,
    testing::Values(AddrCase{"binary_00_50", 0x00, 0x50, 80}, AddrCase{"coded_40_C1", 0x40, 0xC1, 1},
                    AddrCase{"coded_5D_7F_last_of_model2", 0x5D, 0x7F, 1919},
                    AddrCase{"coded_C1_40_high_bits_11", 0xC1, 0x40, 64},
                    AddrCase{"binary_3F_FF", 0x3F, 0xFF, 16383}, AddrCase{"reserved_80_40", 0x80, 0x40, -1},
                    AddrCase{"reserved_BF_FF", 0xBF, 0xFF, -1}),
    [](const auto& info) { return std::string(info.param.name); });

// The sizes lie on both sides of the switch at 4096 cells, whose last address, 4095, still fits in
// twelve bits. The form follows the buffer size and not the address: even address 7 must go out as
// binary when the size is 8192.
TEST(EncodeAddr, RoundTripsThroughDecodeAtBothWidths) {
  for (int size : {1920, 3564, 4096, 8192}) {
    for (int a = 0; a < size; a += 7) {
      auto e = encodeAddr(a, size);
      auto d = DecodeAddr(e[0], e[1]);
      ASSERT_TRUE(d);
      EXPECT_EQ(*d, a) << "size " << size;
      if (size <= 4096) EXPECT_NE(e[0] >> 6, 0) << "12-bit coded expected";
      else EXPECT_EQ(e[0] >> 6, 0) << "14-bit binary expected";
    }
  }
  EXPECT_EQ(encodeAddr(0, 1920), (std::array<uint8_t, 2>{0x40, 0x40}));
  EXPECT_EQ(encodeAddr(1919, 1920), (std::array<uint8_t, 2>{0x5D, 0x7F}));
}

// text is what follows the prefix of ErrBadDataStream, which the test adds itself.
struct ErrCase {
  const char* name;
  const char* record;
  const char* text;
};

void PrintTo(const ErrCase& c, std::ostream* os) { *os << c.name; }

class ProcessErrorTest : public testing::TestWithParam<ErrCase> {};

TEST_P(ProcessErrorTest, FailsWithTheText) {
  const auto& c = GetParam();
  Screen s = model2();
  auto r = s.Process(hex(c.record));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), std::string("tn3270: bad data stream: ") + c.text);
  EXPECT_TRUE(Is(r.error(), ErrBadDataStream));
}

// Apart from the unknown command, the records begin with a Write and the control character C3, so
// the failure comes from the orders. SFE_pairs_short announces two pairs, four bytes, and supplies
// three. MF_on_a_character has a complete pair but addresses position 5, which holds no field
// attribute. 5E 40 is 30 × 64 = 1920, the first address outside a buffer of 1920 cells.
INSTANTIATE_TEST_SUITE_P(
    Errors, ProcessErrorTest,
    testing::Values(ErrCase{"unknown_command", "99 c3", "command 99"},
                    ErrCase{"GE_last", "f1 c3 08", "GE cut short"}, ErrCase{"SF_last", "f1 c3 1d", "SF cut short"},
                    ErrCase{"SA_one_byte", "f1 c3 28 42", "SA cut short"},
                    ErrCase{"SFE_no_count", "f1 c3 29", "SFE/MF cut short"},
                    ErrCase{"MF_no_count", "f1 c3 2c", "SFE/MF cut short"},
                    ErrCase{"SFE_pairs_short", "f1 c3 29 02 c0 60 41", "SFE/MF pairs cut short"},
                    ErrCase{"MF_on_a_character", "f1 c3 11 40 c5 2c 01 c0 60", "MF at 5, not a field attribute"},
                    ErrCase{"RA_no_character", "f1 c3 3c 40 40", "RA cut short"},
                    ErrCase{"SBA_one_byte", "f1 c3 11 40", "address cut short"},
                    ErrCase{"EUA_no_address", "f1 c3 12", "address cut short"},
                    ErrCase{"RA_one_byte", "f1 c3 3c 40", "address cut short"},
                    ErrCase{"SBA_1920_coded", "f1 c3 11 5e 40", "address 1920 past the buffer"},
                    ErrCase{"EUA_past_binary", "f1 c3 12 3f ff", "address 16383 past the buffer"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Process, ReservedAddressFlagsFailWithoutTheSentinel) {
  Screen s = model2();
  auto r = s.Process(hex("f1 c3 11 80 40"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "tn3270: reserved address flags in 80 40");
}

TEST(Process, EmptyRecordAndNoOperationDoNothing) {
  Screen s = model2();
  // A character placed beforehand makes an unwanted erase visible; on a blank screen it would go
  // unnoticed.
  s.Buf[3].Char = 0xC1;
  auto before = s.Buf;
  EXPECT_TRUE(run(s, "").empty());
  EXPECT_TRUE(run(s, "03 c1 c2").empty());
  EXPECT_EQ(s.Buf, before);
}

TEST(Process, WriteAloneChangesNothingAndEraseWriteAloneKeepsTheLock) {
  Screen s = model2();
  s.lock("SYSTEM");
  s.Buf[7].Char = 0xC1;
  s.Cursor = 9;
  auto before = s.Buf;
  // A Write without its control character is accepted and has no effect, under both of its command
  // codes.
  for (const char* w : {"01", "f1"}) run(s, w);
  EXPECT_EQ(s.Buf, before);
  EXPECT_EQ(s.Cursor, 9);
  EXPECT_TRUE(s.Locked);

  // Leaves the default size first, so that the return to 24 × 80 shows the erase half of the
  // command took place. With no control character there is nothing to restore the keyboard, and
  // the lock stays.
  s.resize(27, 132);
  run(s, "f5");
  EXPECT_EQ(s.Rows, 24);
  EXPECT_EQ(s.Cols, 80);
  EXPECT_EQ(s.Buf, std::vector<Cell>(1920));
  EXPECT_EQ(s.Cursor, 0);
  EXPECT_TRUE(s.Locked);
  EXPECT_EQ(s.LockReason, "SYSTEM");
}

TEST(Process, EraseWriteAlternateTakesTheAlternateSize) {
  Screen s(24, 80, 27, 132);
  for (const char* ewa : {"0d", "7e"}) {
    // Goes back to the default size in each round; otherwise the second command code would start
    // at 27 × 132 and prove nothing.
    run(s, "f5");
    run(s, std::string(ewa) + " c3 c1");
    EXPECT_EQ(s.Rows, 27);
    EXPECT_EQ(s.Cols, 132);
    EXPECT_EQ(s.size(), 3564);
    EXPECT_EQ(s.Buf[0].Char, 0xC1);
  }
}

TEST(Process, WriteControlCharacter) {
  Screen s = model2();
  run(s, "f5 00 1d c1 c1 1d 60");  // an unprotected field with MDT, a protected one
  s.lock("SYSTEM");
  s.aid = 0x7D;

  run(s, "f1 00");  // nothing asked
  EXPECT_TRUE(s.Locked);
  EXPECT_EQ(s.Alarm, 0);
  EXPECT_EQ(s.Buf[0].Attr, 0xC1);

  // Bit 01 clears the MDT bit of the field attributes: C1 becomes C0, while 60 never had the bit
  // and stays as it is.
  run(s, "f1 01");  // reset MDT
  EXPECT_EQ(s.Buf[0].Attr, 0xC0);
  EXPECT_EQ(s.Buf[2].Attr, 0x60);

  run(s, "f1 04");  // alarm
  EXPECT_EQ(s.Alarm, 1);
  EXPECT_TRUE(s.Locked);

  // Bit 02 releases the lock, empties its reason and puts the AID back to none pending.
  run(s, "f1 02");  // keyboard restore
  EXPECT_FALSE(s.Locked);
  EXPECT_EQ(s.LockReason, "");
  EXPECT_EQ(s.aid, 0x60);

  // Alarm and restore still act when the orders fail.
  s.lock("SYSTEM");
  // 06 is alarm (04) and restore (02) together. C1 is stored at the cursor, position 0, replacing
  // the field attribute there, before the GE order with no code after it fails the record.
  auto r = s.Process(hex("f1 06 c1 08"));
  EXPECT_FALSE(r);
  EXPECT_EQ(s.Alarm, 2);
  EXPECT_FALSE(s.Locked);
  EXPECT_EQ(s.Buf[0].Char, 0xC1) << "orders before the error stay";
}

TEST(Orders, AddressingInsertCursorAndWriteAtTheCursor) {
  Screen s = model2();
  // The first address is binary (00 50 is 80) and the second coded (40 C1 is 1), so one record may
  // mix both forms. C2 fills position 1 and moves the address to 2, which is where 13 then sets
  // the cursor.
  run(s, "f1 00 11 00 50 c1 11 40 c1 c2 13");
  EXPECT_EQ(s.Buf[80].Char, 0xC1);
  EXPECT_EQ(s.Buf[1].Char, 0xC2);
  EXPECT_EQ(s.Cursor, 2);
  run(s, "f1 00 c3 c4");  // no SBA: begins at the cursor, which stays
  EXPECT_EQ(s.Buf[2].Char, 0xC3);
  EXPECT_EQ(s.Buf[3].Char, 0xC4);
  EXPECT_EQ(s.Cursor, 2);
  run(s, "f1 00 11 5d 7f c5 c6");  // wraps from the last position to 0
  EXPECT_EQ(s.Buf[1919].Char, 0xC5);
  EXPECT_EQ(s.Buf[0].Char, 0xC6);
}

TEST(Orders, SetAttributeLastsUntilAnErasingWriteOrType00) {
  Screen s = model2();
  // Types 42, 41 and 45 set foreground, highlight and background one at a time, and each keeps
  // what the others set. Type 99 is skipped together with its value byte, so C2 is still read as a
  // character.
  run(s, "f1 00 28 42 f2 28 41 f4 28 45 f1 c1 28 99 00 c2");
  Attrs want{0xF4, 0xF2, 0xF1};
  EXPECT_EQ(s.Buf[0].Attrs, want);
  EXPECT_EQ(s.Buf[1].Attrs, want) << "unknown SA type ignored";
  run(s, "f1 00 11 40 c5 c3");  // a later plain Write keeps sa
  EXPECT_EQ(s.Buf[5].Attrs, want);
  run(s, "f1 00 28 00 f7 c3");  // type 00 clears all three
  EXPECT_EQ(s.Buf[0].Attrs, Attrs{});
  run(s, "f1 00 28 42 f2");
  run(s, "f5 00 c1");
  EXPECT_EQ(s.Buf[0].Attrs, Attrs{}) << "an erasing write clears sa";
}

TEST(Orders, StartFieldExtendedAndModifyField) {
  Screen s = model2();
  // The four pairs are C0 (the attribute byte), 42, 41 and the unknown 77. The SA foreground F5
  // set just before stays in force through the later plain Writes, so the SFE and SF checks below
  // also show that it is not copied into a field attribute.
  run(s, "f1 00 c1 28 42 f5 11 40 40 29 04 c0 60 42 f4 41 f2 77 99 c2");
  // This reference into Buf stays good only while the buffer is not resized, which is why plain
  // Writes alone may follow.
  Cell& fa = s.Buf[0];
  EXPECT_TRUE(fa.FA);
  EXPECT_EQ(fa.Attr, 0x60);
  EXPECT_EQ(fa.Attrs, (Attrs{0xF2, 0xF4, 0x00})) << "SFE takes no character attributes, ignores type 77";
  EXPECT_EQ(s.Buf[1].Char, 0xC2);
  run(s, "f1 00 11 40 40 2c 02 45 f1 c0 e1 c3");
  EXPECT_EQ(fa.Attr, 0xE1);
  EXPECT_EQ(fa.Attrs, (Attrs{0xF2, 0xF4, 0xF1})) << "MF keeps what it does not name";
  EXPECT_EQ(s.Buf[1].Char, 0xC3) << "MF moves on one position";
  run(s, "f1 00 11 40 40 29 00");
  EXPECT_EQ(s.Buf[0], field(0)) << "SFE with no pairs: attribute 0";
  run(s, "f1 00 11 40 40 1d f0");
  EXPECT_EQ(s.Buf[0], field(0xF0)) << "SF has no extended attributes";
}

TEST(Orders, GraphicEscape) {
  Screen s = model2();
  // The escape covers one code only: AD gets GE and the current SA foreground, and C1 after it is
  // an ordinary character again.
  run(s, "f1 00 28 42 f6 08 ad c1");
  EXPECT_EQ(s.Buf[0], chr(0xAD, true, {0, 0xF6, 0}));
  EXPECT_EQ(s.Buf[1].Char, 0xC1);
  EXPECT_FALSE(s.Buf[1].GE);
}

// Field at 0 unprotected (40) holding C1 × 9, protected FA at 10 (60), an
// unprotected field at 20 (40) running to the end.
Screen fields() {
  Screen s = model2();
  // The second attribute needs no address, since nine characters after position 0 end at 9. 40 D4
  // is 20. No order sets the cursor, so it stays at 0 and a later Write without an address starts
  // there.
  run(s, "f5 00 1d 40 c1 c1 c1 c1 c1 c1 c1 c1 c1 1d 60 11 40 d4 1d 40");
  return s;
}

TEST(Orders, ProgramTabAfterACharacterClearsTheRestOfTheField) {
  Screen s = fields();
  // C9 goes to position 2 and the tab then nulls 3 to 9, stopping at the attribute at 10. It
  // passes over that protected field to the one at 20.
  run(s, "f1 00 11 40 c2 c9 05 c8");
  EXPECT_EQ(s.Buf[1].Char, 0xC1);
  EXPECT_EQ(s.Buf[2].Char, 0xC9);
  for (int p = 3; p < 10; ++p) EXPECT_EQ(s.Buf[p], Cell{}) << p;
  EXPECT_TRUE(s.Buf[10].FA);
  EXPECT_EQ(s.Buf[21].Char, 0xC8) << "PT lands on the first position of the next unprotected field";
}

TEST(Orders, ProgramTabAfterAnAddressClearsNothing) {
  Screen s = fields();
  // The same tab directly after an address only moves, so the old characters from 3 to 9 survive.
  run(s, "f1 00 11 40 c3 05 c8");
  for (int p = 1; p < 10; ++p) EXPECT_EQ(s.Buf[p].Char, 0xC1) << p;
  EXPECT_EQ(s.Buf[21].Char, 0xC8);
}

TEST(Orders, ProgramTabInTheLastUnprotectedFieldGoesToZero) {
  Screen s = fields();
  s.Cursor = 7;
  // 40 D9 is 25, inside the last field. The next unprotected field is only found by wrapping, and
  // the tab then stops at 0, not at 1 as nextUnprotected would give. The cursor starts at 7 so
  // that the 0 must come from this record.
  run(s, "f1 00 11 40 d9 05 13");
  EXPECT_EQ(s.Cursor, 0);
}

TEST(Orders, EraseUnprotectedToAddress) {
  Screen s = fields();
  // The stop address is exclusive: from 3 to 40 C5, which is 5, positions 3 and 4 are erased.
  run(s, "f1 00 11 40 d5 c4 c4 11 40 c3 12 40 c5");  // C4 at 21, 22; erase 3 and 4
  EXPECT_EQ(s.Buf[2].Char, 0xC1);
  EXPECT_EQ(s.Buf[3], Cell{});
  EXPECT_EQ(s.Buf[4], Cell{});
  EXPECT_EQ(s.Buf[5].Char, 0xC1);
  EXPECT_EQ(s.Buf[21].Char, 0xC4);

  // A protected field's characters stay; field attributes stay.
  run(s, "f1 00 11 40 4b c7 c7");  // C7 at 11, 12 inside the protected field
  run(s, "f1 00 11 40 c5 12 40 c5 13");  // stop = current: the whole buffer
  EXPECT_EQ(s.Cursor, 5);
  for (int p : {1, 2, 5, 9, 21, 22, 1919}) EXPECT_EQ(s.Buf[p], Cell{}) << p;
  EXPECT_EQ(s.Buf[11].Char, 0xC7);
  EXPECT_EQ(s.Buf[12].Char, 0xC7);
  for (int p : {0, 10, 20}) EXPECT_TRUE(s.Buf[p].FA) << p;
}

// The field governing a position, and the next unprotected field, may lie
// far away: hundreds of positions back, or round the end of the buffer.
TEST(Orders, FarFieldsGovernEraseAndProgramTab) {
  Screen s = model2();
  // Gives an address as hex text, coded for 1920 cells, to be spliced into a record.
  auto at = [](int p) { auto a = encodeAddr(p, 1920); return testutil::hexText({a[0], a[1]}); };
  // Sets up a protected field at 300 with C1 at 900 and 901, and an unprotected one at 1000 with
  // C2 at 1500 and 1501.
  run(s, "f1 00 11 " + at(300) + " 1d 60 11 " + at(900) + " c1 c1 11 " + at(1000) + " 1d 40 11 " + at(1500) +
             " c2 c2");
  run(s, "f1 00 11 " + at(900) + " 12 " + at(902) + " 11 " + at(1500) + " 12 " + at(1502));
  EXPECT_EQ(s.Buf[900].Char, 0xC1) << "protected by the field at 300";
  EXPECT_EQ(s.Buf[1500], Cell{}) << "unprotected by the field at 1000";
  // PT from 1900 wraps round to the field at 1000, which lies before: 0.
  s.Cursor = 7;
  run(s, "f1 00 11 " + at(1900) + " 05 13");
  EXPECT_EQ(s.Cursor, 0);
  // PT from 400 finds the field at 1000, 600 positions on.
  run(s, "f1 00 11 " + at(400) + " 05 13");
  EXPECT_EQ(s.Cursor, 1001);
  // A field attribute written in the same record is seen by the next PT.
  run(s, "f1 00 11 " + at(1200) + " 1d 40 11 " + at(1100) + " 05 13");
  EXPECT_EQ(s.Cursor, 1201);
  run(s, "f1 00 11 " + at(1200) + " c1 11 " + at(1100) + " 05 13");
  EXPECT_EQ(s.Cursor, 0) << "the field at 1200 was overwritten by a character";
  // After a far search, field attributes written and overwritten later in
  // the record still count.
  run(s, "f1 00 11 " + at(400) + " 05 11 " + at(1600) + " 1d 40 11 " + at(1450) + " 05 13");
  EXPECT_EQ(s.Cursor, 1601);
  run(s, "f1 00 11 " + at(400) + " 05 11 " + at(1600) + " c1 11 " + at(1450) + " 05 13");
  EXPECT_EQ(s.Cursor, 0);
  // Both remaining fields, at 300 and 1000, are now protected, so the tab finds no target and goes
  // to 0.
  run(s, "f1 00 11 " + at(400) + " 05 11 " + at(1000) + " 2c 01 c0 60 11 " + at(300) + " 05 13");
  EXPECT_EQ(s.Cursor, 0) << "MF protected the field at 1000";
}

TEST(Orders, RepeatToAddress) {
  Screen s = fields();
  // Fills 2, 3 and 4, stopping before 5, and the repeated character takes the SA attributes like
  // one written singly.
  run(s, "f1 00 28 42 f2 11 40 c2 3c 40 c5 5c");
  for (int p = 2; p < 5; ++p) EXPECT_EQ(s.Buf[p], chr(0x5C, false, {0, 0xF2, 0})) << p;
  EXPECT_EQ(s.Buf[5].Char, 0xC1);
  run(s, "f1 00 11 40 c5 3c 40 c6 08 ad");  // a GE character
  EXPECT_EQ(s.Buf[5], chr(0xAD, true, {0, 0xF2, 0}));
  // Stop = current: every position, field attributes included.
  run(s, "f1 00 28 00 00 11 40 c5 3c 40 c5 c9 13");
  for (int p = 0; p < 1920; ++p) ASSERT_EQ(s.Buf[p], chr(0xC9)) << p;
  EXPECT_EQ(s.Cursor, 5);
  // A lone 08 at the end fills with 08 as an ordinary character.
  run(s, "f1 00 11 40 40 3c 40 c3 08");
  EXPECT_EQ(s.Buf[2], chr(0x08));
}

TEST(Terms, GoverningProtectedNextUnprotectedAndMDT) {
  Screen u = model2();
  EXPECT_FALSE(u.Formatted());
  EXPECT_EQ(u.governing(5), -1);
  EXPECT_FALSE(u.isProtected(5));
  EXPECT_EQ(u.nextUnprotected(5), -1);
  u.setMDT(5);
  EXPECT_EQ(u.Buf, std::vector<Cell>(1920));

  Screen s = fields();  // unprotected FA at 0, protected FA at 10, unprotected FA at 20
  EXPECT_TRUE(s.Formatted());
  EXPECT_EQ(s.governing(5), 0);
  EXPECT_EQ(s.governing(15), 10);
  EXPECT_EQ(s.governing(1919), 20);
  EXPECT_TRUE(s.isProtected(0)) << "a field attribute itself";
  EXPECT_FALSE(s.isProtected(5));
  EXPECT_TRUE(s.isProtected(15));
  // Position 0 is itself the start of an unprotected field, but the search begins after it and
  // skips the protected one at 10.
  EXPECT_EQ(s.nextUnprotected(0), 21);
  EXPECT_EQ(s.nextUnprotected(25), 1) << "wraps round";
  // The bit goes into the attribute governing 30, the one at 20: 40 becomes 41.
  s.setMDT(30);
  EXPECT_EQ(s.Buf[20].Attr, 0x41);
  // A field attribute followed by another one is an empty field: skipped.
  ASSERT_TRUE(s.Process(hex("f1 00 11 40 d5 1d 60")));
  EXPECT_EQ(s.nextUnprotected(5), 1);
}

TEST(EraseAllUnprotected, FormattedAndUnformatted) {
  Screen s = fields();
  run(s, "f1 00 11 40 d4 1d c1 c4 c4 11 40 40 1d 41");  // MDT on both unprotected fields
  s.lock("SYSTEM");
  s.aid = 0x7D;
  // Erases the unprotected characters, clears both MDT bits (41 to 40, C1 to C0), moves the cursor
  // to the first unprotected position, and releases the lock and the AID.
  run(s, "6f");
  for (int p : {1, 9, 21, 22}) EXPECT_EQ(s.Buf[p], Cell{}) << p;
  EXPECT_EQ(s.Buf[0].Attr, 0x40);
  EXPECT_EQ(s.Buf[20].Attr, 0xC0);
  EXPECT_EQ(s.Cursor, 1);
  EXPECT_FALSE(s.Locked);
  EXPECT_EQ(s.aid, 0x60);

  Screen u = model2();
  run(u, "f1 00 c1 c2 11 40 c5 13");
  run(u, "0f");
  EXPECT_EQ(u.Buf, std::vector<Cell>(1920));
  EXPECT_EQ(u.Cursor, 0);
}

TEST(Reads, ShortReadAndReadModifiedAll) {
  Screen s = fields();
  run(s, "f1 00 11 40 d4 1d c1 c4 00 c4 11 40 c5 13");  // field at 20 modified: C4, null, C4
  s.aid = 0x6C;  // PA1
  // With a PA key pending, Read Modified sends the AID alone, while Read Modified All adds the
  // cursor address and the modified fields. The field is addressed by its first data position, 21
  // (40 D5), and the null between the two C4 is dropped.
  EXPECT_EQ(hexText(run(s, "f6")), "6c");
  EXPECT_EQ(hexText(run(s, "06")), "6c");
  EXPECT_EQ(hexText(run(s, "6e")), "6c 40 c5 11 40 d5 c4 c4");
  EXPECT_EQ(hexText(run(s, "0e")), "6c 40 c5 11 40 d5 c4 c4");
  s.aid = 0x7D;
  EXPECT_EQ(hexText(run(s, "f6")), "7d 40 c5 11 40 d5 c4 c4");
}

TEST(Reads, ReadModifiedOfAnUnformattedScreen) {
  Screen s = model2();
  s.Buf[0].Char = 0xC1;
  s.Buf[1].Char = 0xC2;
  s.aid = 0x7D;
  // Without fields there is no 11 and no address before the data, and the nulls filling the rest
  // of the buffer are not sent.
  EXPECT_EQ(hexText(run(s, "f6")), "7d 40 40 c1 c2");
}

TEST(Reads, ASingleModifiedFieldRunsRoundTheBuffer) {
  Screen s = model2();
  // The field starts at 6 and runs through 1919 to 4, so C3 and C4 at 0 and 1 are its last
  // characters and follow C2 under the one address 40 C6.
  run(s, "f1 00 11 40 c5 1d 41 c1 11 5d 7f c2 c3 c4");  // FA at 5; C1 at 6; C2 at 1919, C3 C4 at 0, 1
  s.aid = 0x7D;
  EXPECT_EQ(hexText(run(s, "f6")), "7d 40 40 11 40 c6 c1 c2 c3 c4");
}

// The host must read back the character it wrote: a GE character goes back
// with its 08, as in Read Buffer.
TEST(Reads, ReadModifiedSendsGraphicEscapeCharactersWithTheirEscape) {
  Screen s = model2();
  run(s, "f1 00 1d 41 c1 08 ad");
  s.aid = 0x7D;
  EXPECT_EQ(hexText(run(s, "f6")), "7d 40 40 11 40 c1 c1 08 ad");
  Screen u = model2();
  run(u, "f1 00 08 ad c1");
  u.aid = 0x7D;
  EXPECT_EQ(hexText(run(u, "f6")), "7d 40 40 08 ad c1");
}

TEST(Reads, ReadBufferInFieldAndExtendedFieldMode) {
  Screen s(1, 8, 1, 8);
  s.Extended = true;
  run(s, "f5 00 1d 60 c1 08 ad 29 02 c0 c1 42 f4 11 40 c6 13");
  // Unlike Read Modified, this reply keeps the nulls, so the host can count positions. Field mode
  // sends the second attribute as a plain 1D C1 and leaves out its foreground F4.
  EXPECT_EQ(hexText(run(s, "f2")), "60 40 c6 1d 60 c1 08 ad 1d c1 00 00 00 00");
  EXPECT_EQ(hexText(run(s, "02")), "60 40 c6 1d 60 c1 08 ad 1d c1 00 00 00 00");
  s.replyMode = 1;
  EXPECT_EQ(hexText(run(s, "f2")), "60 40 c6 29 01 c0 60 c1 08 ad 29 02 c0 c1 42 f4 00 00 00 00");
  // A foreground of 00 is the default and is left out of the reply, so the count is 3: C0, 41 and
  // 45.
  run(s, "f1 00 11 40 40 2c 03 41 f1 45 f2 42 00");
  EXPECT_EQ(hexText(run(s, "f2")), "60 40 c6 29 03 c0 60 41 f1 45 f2 c1 08 ad 29 02 c0 c1 42 f4 00 00 00 00");
}

}  // namespace
}  // namespace tn3270

// The IBM 5250 terminal driven through its Emulator face: host bytes in by
// Write, host-bound bytes out by Read, the grid and status row by Cell.
#include "pkg/terminal/ibm/ibm5250.hpp"

#include <gtest/gtest.h>

#include "pkg/terminal/ibm/colours.hpp"
#include "pkg/terminal/ibm/testsupport/hostio.hpp"
#include "pkg/terminal/ibm/tn5250/testsupport/recordbuilder.hpp"

namespace terminal::ibm {
namespace {

using namespace testutil;
using tn5250::testbuild::Bytes;
using tn5250::testbuild::Cmds;
using tn5250::testbuild::ebcdic;
using tn5250::testbuild::gds;

NRGBA colour(uint8_t code) { return *ibmColours(code); }

std::shared_ptr<IBM5250> in5250(bool wide = false) {
  auto e = NewIBM5250(wide);
  write(*e, kNegotiation);
  EXPECT_TRUE(e->in5250());
  drain(*e);
  return e;
}

void put(IBM5250& e, const Cmds& c, uint8_t opcode = 0x00) { record(e, gds(0x00, opcode, c)); }

// An unlocked display with a numeric-only field at row 2 (1-based) column 2
// and an alphanumeric one at row 3 column 2, each of 5; the cursor on the
// first.
std::shared_ptr<IBM5250> withFields(bool wide = false) {
  auto e = in5250(wide);
  put(*e, Cmds().clearUnit().wtd(0x00, 0x08).sba(2, 1).sf(0x4300, 0x24, 5).sba(3, 1).sf(0x4000, 0x24, 5));
  EXPECT_FALSE(e->screen().Locked);
  drain(*e);
  return e;
}

TEST(IBM5250, NVTModeBeforeNegotiation) {
  auto e = NewIBM5250(false);
  write(*e, "48 65 6c 6c 6f 0d 0a 41");  // "Hello\r\nA"
  EXPECT_FALSE(e->in5250());
  EXPECT_FALSE(e->MouseTracking());
  EXPECT_EQ(rowText(*e, 0, 0, 4), "Hello");
  EXPECT_EQ(e->Cursor(), std::pair(1, 1));
  EXPECT_EQ(rowText(*e, 24, 0, 3), "NVT ");
  EXPECT_EQ(e->Cell(0, 24).Fg, colour(kIBMBlue));
  EXPECT_FALSE(e->CursorColour());
  expectFallbackOnBlack(*e);
  // A CR at the end of a key's bytes reaches the host as CR NUL; CR LF stays.
  e->Key(KeyEnter, 0);
  EXPECT_EQ(hexText(await(*e, 2)), "0d 00");
  e->Paste("a\r\nb");
  EXPECT_EQ(hexText(await(*e, 4)), "61 0d 0a 62");
}

struct Variant {
  bool wide;
  int cols, rows;
  std::string ttype, model;
};

void PrintTo(const Variant& v, std::ostream* os) { *os << (v.wide ? "wide" : "narrow"); }

class VariantTest : public testing::TestWithParam<Variant> {};

// The terminal type answered, the grid, and the status row's texts at their
// columns (0, 9, n − 32, n − 24, n − 20 and n − 8).
TEST_P(VariantTest, NegotiationGridAndStatusRow) {
  const Variant& v = GetParam();
  auto e = NewIBM5250(v.wide);
  write(*e, "fffd18 fffa1801fff0");
  Bytes want = {0xFF, 0xFB, 0x18, 0xFF, 0xFA, 0x18, 0x00};
  want.insert(want.end(), v.ttype.begin(), v.ttype.end());
  want.insert(want.end(), {0xFF, 0xF0});
  EXPECT_EQ(hexText(drain(*e)), hexText(want));
  write(*e, "fffd19fffb19 fffd00fffb00");
  ASSERT_TRUE(e->in5250());
  EXPECT_TRUE(e->MouseTracking());
  EXPECT_EQ(e->Size(), std::pair(v.cols, v.rows));
  auto g = e->FixedGrid();
  ASSERT_TRUE(g);
  EXPECT_EQ(g->Cols, v.cols);
  EXPECT_EQ(g->Rows, v.rows);
  EXPECT_FLOAT_EQ(g->Aspect, 0.56f);

  const int n = v.cols, s = v.rows - 1;
  EXPECT_EQ(rowText(*e, s, 0, int(v.model.size()) - 1), v.model);
  EXPECT_EQ(rowText(*e, s, 9, 16), "X SYSTEM");
  EXPECT_EQ(e->Cell(9, s).Fg, colour(kIBMYellow));
  EXPECT_EQ(rowText(*e, s, n - 8, n - 2), "001/002");
  EXPECT_EQ(e->Cell(n - 8, s).Fg, colour(kIBMBlue));

  // Unlocked with the cursor in a numeric field, a message waiting and
  // insert mode on.
  put(*e, Cmds().wtd(0x00, 0x09).sba(2, 1).sf(0x4300, 0x24, 5), 0x0B);
  e->Key(KeyInsert, 0);
  EXPECT_EQ(rowText(*e, s, 9, 16), "        ");
  EXPECT_EQ(rowText(*e, s, n - 32, n - 26), "NUMERIC");
  EXPECT_EQ(rowText(*e, s, n - 24, n - 23), "MW");
  EXPECT_EQ(e->Cell(n - 24, s).Fg, colour(kIBMYellow));
  EXPECT_EQ(rowText(*e, s, n - 20, n - 19), "IM");
  EXPECT_EQ(rowText(*e, s, n - 8, n - 2), "002/002");
  EXPECT_EQ(e->CursorColour(), cursorHint()[1].Colour);

  // An operator error: "X II", the code and its text, over the field word on
  // an 80-column row (the 0011 line is 45 characters long).
  e->Key(KeyInsert, 0);
  put(*e, Cmds().wtd(0x00, 0x08).sba(3, 1).sf(0x4700, 0x24, 5));
  MouseEvent click;
  click.X = 5;  // the signed field's sign position
  click.Y = 2;
  e->Mouse(click);
  e->Text("1");
  const std::string line = "X II 0011 sign position: use Field+ or Field-";
  ASSERT_EQ(line.size(), 45u);
  EXPECT_EQ(rowText(*e, s, 9, 53), line);
  EXPECT_EQ(e->Cell(53, s).Fg, colour(kIBMYellow));
  e->Key(KeyEscape, 0);
  EXPECT_EQ(rowText(*e, s, 9, 12), "    ");
  // A host error message: "X II" alone.
  put(*e, Cmds().writeErrorCode(ebcdic("BAD")));
  EXPECT_EQ(rowText(*e, s, 9, 13), "X II ");
  e->Close();
}

INSTANTIATE_TEST_SUITE_P(IBM5250, VariantTest,
                         testing::Values(Variant{false, 80, 25, "IBM-3179-2", "3179-2"},
                                         Variant{true, 132, 28, "IBM-3477-FC", "3477-FC"}));

// Attribute 22 draws white, 2A red blinking, 27 hides its characters (which
// stay in the display).
TEST(IBM5250, Attributes) {
  auto e = in5250();
  put(*e, Cmds().wtd(0x00, 0x08).sba(1, 1).raw({0x22}).text("W").raw({0x2A}).text("R").raw({0x27}).text("H"));
  EXPECT_EQ(rowText(*e, 0, 0, 5), " W R  ");
  EXPECT_EQ(e->Cell(1, 0).Fg, colour(kIBMWhite));
  EXPECT_FALSE(e->Cell(1, 0).Blink);
  EXPECT_EQ(e->Cell(3, 0).Fg, colour(kIBMRed));
  EXPECT_TRUE(e->Cell(3, 0).Blink);
  EXPECT_EQ(e->screen().Buf[5], 0xC8);
  EXPECT_EQ(e->Cell(3, 0).Bg, kIBMBlack);
  EXPECT_FALSE(e->Cell(3, 0).FgDefault);
  // The table itself: 3A blue, 25 reverse underlined green, 3F hidden.
  EXPECT_EQ(attr5250()[0x3A - 0x20].Colour, kIBMBlue);
  EXPECT_TRUE(attr5250()[0x25 - 0x20].Reverse && attr5250()[0x25 - 0x20].Underline);
  EXPECT_TRUE(attr5250()[0x3F - 0x20].NonDisplay);
  EXPECT_EQ(operatorErrors().size(), 11u);
}

// "X PROG" after a bad header and after a record that fails in Process
// (with its negative response sent); the next good record clears it.
TEST(IBM5250, ProgramCheckUntilTheNextGoodRecord) {
  auto e = in5250();
  const int s = 24;
  record(*e, "00 05 12 a0 00");
  EXPECT_EQ(rowText(*e, s, 9, 14), "X PROG");
  EXPECT_TRUE(drain(*e).empty());
  put(*e, Cmds().wtd(0x00, 0x08));
  EXPECT_EQ(rowText(*e, s, 9, 14), "      ");
  put(*e, Cmds().raw({0x04, 0x99}));
  EXPECT_EQ(rowText(*e, s, 9, 14), "X PROG");
  EXPECT_EQ(e->Cell(9, s).Fg, colour(kIBMYellow));
  EXPECT_EQ(hexText(drain(*e)), "00 0e 12 a0 00 00 04 80 00 00 10 03 01 01 ff ef");
  put(*e, Cmds().wtd(0x00, 0x08));
  EXPECT_EQ(rowText(*e, s, 9, 14), "      ");
}

// A read reply of three bytes is a 13-byte record; FF inside a reply is
// doubled.
TEST(IBM5250, ReplyFraming) {
  auto e = in5250();
  put(*e, Cmds().wtd(0x00, 0x08).read(0x52, 0x00, 0x00));
  e->Key(KeyEnter, 0);
  EXPECT_EQ(hexText(drain(*e)), "00 0d 12 a0 00 00 04 00 00 03 01 01 f1 ff ef");
  put(*e, Cmds().wtd(0x00, 0x08).sba(1, 2).raw({0xFF}).esc(0x62));
  auto out = drain(*e);
  ASSERT_GT(out.size(), 14u);
  EXPECT_EQ(hexText(Bytes(out.begin() + 10, out.begin() + 13)), "20 ff ff");
  EXPECT_EQ(hexText(Bytes(out.end() - 2, out.end())), "ff ef");
  EXPECT_EQ(out.size(), 10u + 80 * 24 + 1 + 2);
}

// Shift+F3 sends AID B3, Alt+F3 sends 33, Ctrl+Shift+Enter runs Field Exit,
// and the rest of the key table's AIDs.
TEST(IBM5250, KeyTable) {
  struct {
    Key k;
    Mod m;
    uint8_t aid;
  } cases[] = {{KeyF3, ModShift, 0xB3}, {KeyF3, ModAlt, 0x33}, {KeyF12, 0, 0x3C},     {KeyPageUp, 0, 0xF4},
               {KeyPageDown, 0, 0xF5},  {'c', ModAlt, 0xBD},  {'p', ModCtrl, 0xF6}, {KeyEnter, ModCtrl, 0xF1}};
  for (const auto& c : cases) {
    auto e = in5250();
    put(*e, Cmds().wtd(0x00, 0x08).read(0x42, 0x00, 0x00));
    e->Key(c.k, c.m);
    auto out = drain(*e);
    ASSERT_EQ(out.size(), 15u) << int(c.aid);
    EXPECT_EQ(out[12], c.aid);
  }
  auto e = withFields();
  e->Text("12");
  e->Key(KeyEnter, ModCtrl | ModShift);
  EXPECT_EQ(e->screen().Cursor, e->screen().Fields[1].Start) << "Field Exit moved on";
  EXPECT_TRUE(drain(*e).empty());
  // Attention, System Request and Help go out while locked.
  e->Key(KeyEscape, ModShift);
  e->Key('s', ModAlt);
  EXPECT_EQ(hexText(drain(*e)), "00 0a 12 a0 00 00 04 40 00 00 ff ef 00 0a 12 a0 00 00 04 04 00 00 ff ef");
}

// Paste: a line feed (or a lone CR, or CR LF) is Field Exit, a Tab moves to
// the next field, other controls are left out.
TEST(IBM5250, PasteTypesFieldsWithTheMend) {
  auto e = withFields();
  e->Paste("12\nab");
  const auto& s = e->screen();
  EXPECT_EQ(hexText(Bytes(s.Buf.begin() + s.Fields[0].Start, s.Buf.begin() + s.Fields[0].Start + 5)),
            "f1 f2 00 00 00");
  EXPECT_EQ(hexText(Bytes(s.Buf.begin() + s.Fields[1].Start, s.Buf.begin() + s.Fields[1].Start + 2)), "81 82");
  EXPECT_FALSE(s.Locked);

  // "3", a lone CR (Field Exit: on to the second field), "4", a control
  // (left out), a Tab (wrapping to the first field) and "5".
  auto f = withFields();
  f->Paste("3\r4\x01\t5");
  const auto& t = f->screen();
  EXPECT_FALSE(t.Locked) << t.LockReason;
  EXPECT_EQ(hexText(Bytes(t.Buf.begin() + t.Fields[0].Start, t.Buf.begin() + t.Fields[0].Start + 2)), "f5 00");
  EXPECT_EQ(hexText(Bytes(t.Buf.begin() + t.Fields[1].Start, t.Buf.begin() + t.Fields[1].Start + 2)), "f4 00");
}

// The wide variant shows a 24 × 80 display in the top-left part of its
// 132 by 28 grid; after Clear Unit Alternate the display fills it.
TEST(IBM5250, WideBeforeAndAfterClearUnitAlternate) {
  auto e = in5250(true);
  put(*e, Cmds().wtd(0x00, 0x08).sba(24, 79).raw({0x22}).text("Z").ic(24, 80));
  EXPECT_EQ(rowText(*e, 23, 79, 79), "Z");
  EXPECT_EQ(rowText(*e, 0, 80, 131), std::string(52, ' '));
  EXPECT_EQ(rowText(*e, 26, 0, 131), std::string(132, ' '));
  EXPECT_EQ(rowText(*e, 27, 124, 130), "024/080");

  put(*e, Cmds().clearUnitAlt(0x00).wtd(0x00, 0x08).sba(27, 131).raw({0x22}).text("Y").ic(27, 132));
  EXPECT_EQ(e->screen().Cols, 132);
  EXPECT_EQ(rowText(*e, 26, 131, 131), "Y");
  EXPECT_EQ(rowText(*e, 27, 124, 130), "027/132");
}

TEST(IBM5250, RendersOncePerChange) {
  auto e = withFields();
  const int before = e->renders();
  for (int i = 0; i < 3; ++i) (void)rowText(*e, 0, 0, 79);
  EXPECT_EQ(e->renders(), before + 1);
  e->Text("1");
  for (int i = 0; i < 3; ++i) (void)rowText(*e, 24, 0, 79);
  EXPECT_EQ(e->renders(), before + 2);
  // NVT-mode input does not change the 5250 grid.
  auto n = NewIBM5250(false);
  (void)n->Cell(0, 0);
  const int r = n->renders();
  n->Text("x");
  (void)n->Cell(0, 0);
  EXPECT_EQ(n->renders(), r);
}

// A host that provokes replies but never reads leaves at most the cap
// waiting; the operator's own keys still go out.
TEST(IBM5250, HostRepliesAreCapped) {
  auto e = in5250();
  Cmds many;
  for (int i = 0; i < 200; ++i) many.esc(0x62);  // Read Screen: ~1.9 KB each
  for (int i = 0; i < 5; ++i) put(*e, many);
  EXPECT_LE(e->queued(), kIBMMaxQueuedAnswers);
  const size_t full = e->queued();
  e->Key(KeyEscape, ModShift);
  EXPECT_EQ(e->queued(), full + 12) << "Attention is the operator's";
}

}  // namespace
}  // namespace terminal::ibm

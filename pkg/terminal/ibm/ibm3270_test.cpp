// The IBM 3270 terminal driven through its Emulator face: host bytes in by
// Write, host-bound bytes out by Read, the grid and status row by Cell.
#include "pkg/terminal/ibm/ibm3270.hpp"

#include <dirent.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "pkg/terminal/ibm/colours.hpp"
#include "pkg/terminal/ibm/tn3270/screen.hpp"
#include "pkg/terminal/ibm/testsupport/hostio.hpp"

namespace terminal::ibm {
namespace {

using namespace testutil;
using Clock = std::chrono::steady_clock;

// Drains the replies to the negotiation before returning, so a test that compares host-bound bytes
// sees only what its own records and keys produced.
std::shared_ptr<IBM3270> in3270(int model = 2) {
  auto e = NewIBM3270(model);
  write(*e, kNegotiation);
  EXPECT_TRUE(e->in3270());
  drain(*e);
  return e;
}

// The lookup is dereferenced unchecked, so pass only codes that the colour map holds.
NRGBA colour(uint8_t code) { return *ibmColours(code); }

// Cell() and Cursor() take or give column before row, while rowText() takes the row and then the
// first and last column, both included. "Hello" is therefore row 0, columns 0 to 4, and the cursor
// after the lone "A" on row 1 is (1, 1).
TEST(IBM3270, NVTModeBeforeNegotiation) {
  auto e = NewIBM3270(2);
  write(*e, "48 65 6c 6c 6f 0d 0a 41");  // "Hello\r\nA"
  EXPECT_FALSE(e->in3270());
  EXPECT_FALSE(e->MouseTracking());
  EXPECT_EQ(rowText(*e, 0, 0, 4), "Hello");
  EXPECT_EQ(rowText(*e, 1, 0, 0), "A");
  EXPECT_EQ(e->Cursor(), std::pair(1, 1));
  EXPECT_EQ(rowText(*e, 24, 0, 3), "NVT ");
  EXPECT_EQ(e->Cell(0, 24).Fg, colour(kIBMBlue));
  EXPECT_FALSE(e->CursorColour());
  expectFallbackOnBlack(*e);
}

// The grid has one row more than the 3270 screen, for the status row, and posCol is cols - 8: 72
// at 80 columns, 124 at 132.
struct ModelCase {
  int model;
  int cols, rows;   // the grid, status row included
  std::string ttype;
  int posCol;       // where "001/001" starts
};

void PrintTo(const ModelCase& c, std::ostream* os) { *os << "model " << c.model; }

class ModelTest : public testing::TestWithParam<ModelCase> {};

TEST_P(ModelTest, GridTerminalTypeAndStatusRow) {
  const auto& c = GetParam();
  auto e = NewIBM3270(c.model);
  EXPECT_EQ(e->Size(), std::pair(c.cols, c.rows));
  auto g = e->FixedGrid();
  ASSERT_TRUE(g);
  EXPECT_EQ(g->Cols, c.cols);
  EXPECT_EQ(g->Rows, c.rows);
  EXPECT_FLOAT_EQ(g->Aspect, 0.56f);
  EXPECT_FALSE(g->Font);
  EXPECT_TRUE(e->AltScreen());

  // IAC DO TERMINAL-TYPE, then the subnegotiation asking for the name. The answer must be IAC WILL
  // TERMINAL-TYPE followed by the name inside its own subnegotiation, which is how the host learns
  // the model.
  write(*e, "fffd18 fffa1801fff0");
  auto sent = drain(*e);
  std::string want = "fffb18fffa1800";
  for (char ch : c.ttype) want += fmt::format("{:02x}", static_cast<unsigned char>(ch));
  want += "fff0";
  EXPECT_EQ(hexText(sent), hexText(hex(want)));
  // DO and WILL for END-OF-RECORD (19) and then for BINARY (00). With both options agreed in both
  // directions the emulation has to be in 3270 mode.
  write(*e, "fffd19fffb19 fffd00fffb00");
  ASSERT_TRUE(e->in3270());
  EXPECT_TRUE(e->MouseTracking());

  const int status = c.rows - 1;
  // Model 9 stands for an unsupported number: it is expected to behave as model 2 in grid,
  // terminal type and status row.
  std::string name = fmt::format("3279-{}", c.model == 9 ? 2 : c.model);
  EXPECT_EQ(rowText(*e, status, 0, static_cast<int>(name.size()) - 1), name);
  EXPECT_EQ(rowText(*e, status, c.posCol, c.posCol + 6), "001/001");
  EXPECT_EQ(e->Cell(c.posCol, status).Fg, colour(kIBMBlue));
  EXPECT_EQ(e->Cell(c.posCol, status).Bg, kIBMBlack);
  // Outside the grid: a blank in the default colours.
  EXPECT_EQ(e->Cell(c.cols, 0), terminal::Cell{});
  // The grid's last valid row is rows - 1, the status row, so this is the first row past the end.
  EXPECT_EQ(e->Cell(0, c.rows), terminal::Cell{});
  EXPECT_EQ(e->Cell(-1, 0), terminal::Cell{});
}

INSTANTIATE_TEST_SUITE_P(Models, ModelTest,
                         testing::Values(ModelCase{2, 80, 25, "IBM-3279-2-E", 72}, ModelCase{3, 80, 33, "IBM-3279-3-E", 72},
                                         ModelCase{4, 80, 44, "IBM-3279-4-E", 72},
                                         ModelCase{5, 132, 28, "IBM-3279-5-E", 124},
                                         ModelCase{9, 80, 25, "IBM-3279-2-E", 72}),
                         [](const testing::TestParamInfo<ModelCase>& i) { return fmt::format("Model{}", i.param.model); });

// The hint and the insert mark are placed from the right edge, at cols - 32 and cols - 21: 48 and
// 59 at 80 columns, 100 and 111 at 132. The lock text keeps its fixed column 9 at both widths.
TEST(IBM3270, StatusRowColumnsAt80And132) {
  for (auto [model, hint, ins] : {std::tuple{2, 48, 59}, std::tuple{5, 100, 111}}) {
    auto e = in3270(model);
    // A numeric unprotected field at 0, the cursor in it, insert on, and the
    // keyboard locked by a refused letter.
    record(*e, "f5 c2 11 40 40 1d 50 13");
    // Insert is pressed before the letter that locks the keyboard, so the test does not depend on
    // what a locked keyboard does with the key.
    e->Key(KeyInsert, 0);
    e->Text("x");
    const int status = e->Size().second - 1;
    EXPECT_EQ(rowText(*e, status, 9, 13), "X NUM") << model;
    EXPECT_EQ(e->Cell(9, status).Fg, colour(kIBMYellow));
    EXPECT_EQ(rowText(*e, status, hint, hint + 6), "NUMERIC") << model;
    EXPECT_EQ(rowText(*e, status, ins, ins + 4), "^ INS") << model;
    // The field attribute takes address 0 and the cursor stands at 1. Positions are shown from
    // one, hence row 001, column 002.
    EXPECT_EQ(rowText(*e, status, e->Size().first - 8, e->Size().first - 1), "001/002 ") << model;
    EXPECT_EQ(e->CursorColour(), colour(kIBMTurquoise));
  }
}

// Each byte of a buffer address gives its low six bits: 40 4a is 0 * 64 + 10, and 40 d4 is 0 * 64
// + 20.
TEST(IBM3270, CursorHintsByField) {
  auto e = in3270();
  // Protected at 0, non-display unprotected at 10, plain unprotected at 20.
  record(*e, "f5 c2 11 40 40 1d 60 11 40 4a 1d 4c 11 40 d4 1d 40");
  // The texts are padded to seven characters so that each comparison also proves that nothing of
  // the previous, longer hint was left behind.
  struct {
    int at;
    const char* text;
    std::optional<NRGBA> colour;
  } cases[] = {{5, "BYPASS ", colour(kIBMBlue)}, {12, "HIDDEN ", colour(kIBMRed)}, {22, "       ", std::nullopt}};
  for (const auto& c : cases) {
    e->Mouse(MouseEvent{.X = c.at, .Y = 0, .Kind = MousePress, .Button = 0});
    EXPECT_EQ(e->Cursor(), std::pair(c.at, 0));
    EXPECT_EQ(rowText(*e, 24, 48, 54), c.text);
    EXPECT_EQ(e->CursorColour(), c.colour);
  }
  // Other buttons, and a press on the status row, leave the cursor alone.
  e->Mouse(MouseEvent{.X = 3, .Y = 0, .Kind = MousePress, .Button = 2});
  e->Mouse(MouseEvent{.X = 3, .Y = 24, .Kind = MousePress, .Button = 0});
  e->Mouse(MouseEvent{.X = 3, .Y = 0, .Kind = MouseRelease, .Button = 0});
  // Still column 22, where the last case of the loop put the cursor.
  EXPECT_EQ(e->Cursor(), std::pair(22, 0));
}

struct ColourCase {
  const char* name;
  const char* record;  // the Erase/Write; "C1" lands at column 1 of row 0
  uint8_t fg;
  bool bold;
  std::string text;
  NRGBA bg = kIBMBlack;
  bool underline = false;
};

void PrintTo(const ColourCase& c, std::ostream* os) { *os << c.name; }

class ColourTest : public testing::TestWithParam<ColourCase> {};

// Column 1 is examined because the field attribute takes up column 0; the unformatted case sends a
// blank (40) there instead, so that its character lands in the same cell.
TEST_P(ColourTest, Draws) {
  const auto& c = GetParam();
  auto e = in3270();
  record(*e, c.record);
  terminal::Cell cell = e->Cell(1, 0);
  EXPECT_EQ(cell.Text, c.text);
  EXPECT_EQ(cell.Fg, colour(c.fg));
  EXPECT_EQ(cell.Bg, c.bg);
  EXPECT_EQ(cell.Bold, c.bold);
  EXPECT_EQ(cell.Underline, c.underline);
  EXPECT_FALSE(cell.FgDefault);
  EXPECT_FALSE(cell.BgDefault);
  // The field attribute itself is a blank.
  EXPECT_EQ(e->Cell(0, 0).Text, " ");
}

// Orders used in the records: 1d starts a field with one attribute byte. 29 03 starts one with
// three type and value pairs, here c0 60 (protected), 42 f3 (colour) and 41 f4 (underscore). 28
// sets a single character property, 42 for the foreground and 45 for the background, and overrides
// what the field gives. 08 takes the next byte from the graphic character set.
INSTANTIATE_TEST_SUITE_P(
    Fields, ColourTest,
    testing::Values(ColourCase{"ProtectedBlue", "f5 02 1d 60 c1", kIBMBlue, false, "A"},
                    ColourCase{"UnprotectedGreen", "f5 02 1d 40 c1", kIBMGreen, false, "A"},
                    ColourCase{"UnprotectedIntensifiedBoldRed", "f5 02 1d c8 c1", kIBMRed, true, "A"},
                    ColourCase{"ProtectedIntensifiedBoldWhite", "f5 02 1d e8 c1", kIBMWhite, true, "A"},
                    ColourCase{"NonDisplayBlank", "f5 02 1d 4c c1", kIBMGreen, false, " "},
                    ColourCase{"UnformattedGreen", "f5 02 40 c1", kIBMGreen, false, "A"},
                    ColourCase{"SAYellowInProtectedField", "f5 02 1d 60 28 42 f6 c1", kIBMYellow, false, "A"},
                    ColourCase{"FieldColourAndHighlight", "f5 02 29 03 c0 60 42 f3 41 f4 c1", 0xF3, false, "A",
                               kIBMBlack, true},
                    ColourCase{"CharacterBackground", "f5 02 1d 60 28 45 f2 c1", kIBMBlue, false, "A",
                               colour(kIBMRed)},
                    ColourCase{"BackgroundOutsideTheMapIsBlack", "f5 02 1d 60 28 45 09 c1", kIBMBlue, false, "A"},
                    ColourCase{"GraphicEscapeBoxCorner", "f5 02 1d 60 08 c5", kIBMBlue, false, "\u250c"},
                    ColourCase{"DupShownAsStar", "f5 02 1d 60 1c", kIBMBlue, false, "*"}),
    [](const testing::TestParamInfo<ColourCase>& i) { return std::string(i.param.name); });

TEST(IBM3270, FailedRecordShowsProgUntilAGoodOne) {
  auto e = in3270();
  record(*e, "f5 c2 11 40 40 1d 40");  // unlocked, a field to type into
  record(*e, "f1 02 11");              // SBA cut short
  EXPECT_EQ(rowText(*e, 24, 9, 14), "X PROG");
  EXPECT_EQ(e->Cell(9, 24).Fg, colour(kIBMYellow));
  EXPECT_TRUE(drain(*e).empty()) << "no reply to a failed record";
  // Even locked, the error wins.
  e->Key(KeyEnter, 0);
  // The two trailing blanks prove that no part of "X SYSTEM" shows behind the shorter text.
  EXPECT_EQ(rowText(*e, 24, 9, 16), "X PROG  ");
  // One empty Write ends both states: it succeeds, which clears the error, and its control
  // character 02 restores the keyboard that Enter locked.
  record(*e, "f1 02");
  EXPECT_EQ(rowText(*e, 24, 9, 16), "        ");
}

TEST(IBM3270, EnterLocksSystemAndEscapeLeavesIt) {
  auto e = in3270();
  record(*e, "f5 c2 11 40 40 1d 40 13");
  e->Text("hi");
  e->Key(KeyEnter, 0);
  // The attribute is at 0, "hi" at 1 and 2, the cursor at 3. So the reply is Enter's code 7d,
  // cursor address 40 c3, then 11 40 c1 for the field's start at 1, "hi" in EBCDIC as 88 89, and
  // IAC EOR.
  EXPECT_EQ(hexText(drain(*e)), "7d 40 c3 11 40 c1 88 89 ff ef");
  EXPECT_EQ(rowText(*e, 24, 9, 16), "X SYSTEM");
  // Escape does not lift this lock; the row stays as it is until the host's Write with keyboard
  // restore below.
  e->Key(KeyEscape, 0);
  EXPECT_EQ(rowText(*e, 24, 9, 16), "X SYSTEM");
  // Enter on a locked keyboard sends nothing.
  e->Key(KeyEnter, 0);
  e->Key(KeyF3, 0);
  EXPECT_TRUE(drain(*e).empty());
  record(*e, "f1 02");
  EXPECT_EQ(rowText(*e, 24, 9, 16), "        ");
}

// The interrupt is the bare TELNET command IAC IP, with no IAC EOR after it since it is not a
// record. Unlike Enter it leaves the keyboard unlocked.
TEST(IBM3270, CtrlASendsInterruptAlone) {
  auto e = in3270();
  e->Key('a', ModCtrl);
  EXPECT_EQ(hexText(drain(*e)), "ff f4");
  EXPECT_FALSE(e->screen().Locked);
}

struct KeyCase {
  const char* name;
  terminal::Key key;
  Mod mod;
  const char* sent;  // what reaches the host, hex
};

void PrintTo(const KeyCase& c, std::ostream* os) { *os << c.name; }

class AIDKeyTest : public testing::TestWithParam<KeyCase> {};

// The field is empty and unmodified with the cursor at 1, so a full reply is just the key's code,
// cursor address 40 c1 and IAC EOR. The PA keys and Clear send their code alone, and an empty
// expectation means nothing may go out.
TEST_P(AIDKeyTest, Sends) {
  const auto& c = GetParam();
  auto e = in3270();
  record(*e, "f5 c2 11 40 40 1d 40 13");
  e->Key(c.key, c.mod);
  EXPECT_EQ(hexText(drain(*e)), c.sent);
}

// Shift adds 12 to a function key, and Alt turns F1 to F3 into PA keys. Alt+F4 has no PA key to
// reach and stays PF4.
INSTANTIATE_TEST_SUITE_P(
    Keys, AIDKeyTest,
    testing::Values(KeyCase{"Enter", KeyEnter, 0, "7d 40 c1 ff ef"}, KeyCase{"PF1", KeyF1, 0, "f1 40 c1 ff ef"},
                    KeyCase{"PF12", KeyF12, 0, "7c 40 c1 ff ef"}, KeyCase{"PF13", KeyF1, ModShift, "c1 40 c1 ff ef"},
                    KeyCase{"PF24", KeyF12, ModShift, "4c 40 c1 ff ef"}, KeyCase{"PA1", KeyF1, ModAlt, "6c ff ef"},
                    KeyCase{"PA3", KeyF3, ModAlt, "6b ff ef"}, KeyCase{"AltF4IsPF4", KeyF4, ModAlt, "f4 40 c1 ff ef"},
                    KeyCase{"PageUpIsPF7", KeyPageUp, 0, "f7 40 c1 ff ef"},
                    KeyCase{"PageDownIsPF8", KeyPageDown, ModCtrl, "f8 40 c1 ff ef"},
                    KeyCase{"SysReq", 's', ModAlt, "f0 40 c1 ff ef"}, KeyCase{"Clear", KeyEscape, ModShift, "6d ff ef"},
                    KeyCase{"ShiftEnterIsNewLine", KeyEnter, ModShift, ""},
                    KeyCase{"PlainLetterKeyDoesNothing", 'x', 0, ""}),
    [](const testing::TestParamInfo<KeyCase>& i) { return std::string(i.param.name); });

TEST(IBM3270, EditingKeys) {
  auto e = in3270();
  // Unprotected fields at 1-9 and 11-19, protected after.
  record(*e, "f5 c2 11 40 40 1d 40 11 40 4a 1d 40 11 40 d4 1d 60 11 40 c1 13");
  // Bound by reference, so every later read of s.Cursor sees the effect of the keys pressed before
  // it.
  auto& s = e->screen();
  // "abcd" fills 1 to 4 and leaves the cursor at 5. Two Lefts put it on the "c" at 3, which Delete
  // removes, and the space is then inserted at the same place.
  e->Text("abcd");
  e->Key(KeyLeft, 0);
  e->Key(KeyLeft, 0);
  e->Key(KeyDelete, 0);  // "abd"
  e->Key(KeyInsert, 0);
  e->Key(KeySpace, 0);   // "ab d"
  e->Key(KeyEnd, 0);
  EXPECT_EQ(s.Cursor, 5);
  e->Key(KeyBackspace, 0);  // "ab "
  e->Key('d', ModAlt);      // Dup
  e->Key(KeyTab, 0);
  EXPECT_EQ(s.Cursor, 11);
  e->Key('f', ModAlt);  // Field Mark
  e->Key(KeyTab, ModShift);
  // The first back tab returns to the start of the field the cursor is in, from 12 to 11; only the
  // second, already at a start, goes to the previous field.
  EXPECT_EQ(s.Cursor, 11);
  e->Key(KeyTab, ModShift);
  EXPECT_EQ(s.Cursor, 1);
  e->Key(KeyRight, 0);
  e->Key(KeyDelete, ModCtrl);  // Erase EOF from 2
  // Erasing from 2 also removed the Dup, so column 1 keeps "a", columns 2 to 10 are blank (10 is
  // the next field's attribute) and the Field Mark shows as ";" at 11.
  EXPECT_EQ(rowText(*e, 0, 1, 12), "a         ; ");
  e->Key(KeyHome, 0);
  EXPECT_EQ(s.Cursor, 1);
  e->Key(KeyDown, 0);
  EXPECT_EQ(s.Cursor, 81);
  e->Key(KeyUp, 0);
  e->Key('e', ModCtrl);  // Erase Input
  EXPECT_EQ(rowText(*e, 0, 1, 12), "            ");
  EXPECT_TRUE(s.Insert);  // only Reset and the AIDs end insert mode
}

// An FF inside a record would read as the start of a TELNET command, so the sender has to write it
// twice.
TEST(IBM3270, ReplyByteFFIsDoubled) {
  auto e = in3270();
  record(*e, "f5 c2 ff");  // the character FF at 0
  record(*e, "f2");        // Read Buffer
  auto sent = drain(*e);
  // AID 60, cursor 40 40, then FF doubled, nulls, and IAC EOR.
  ASSERT_GE(sent.size(), 7u);
  EXPECT_EQ(hexText({sent.begin(), sent.begin() + 5}), "60 40 40 ff ff");
  EXPECT_EQ(hexText({sent.end() - 2, sent.end()}), "ff ef");
  // Three bytes of code and cursor, the doubled FF, the other 1919 of the 1920 positions as nulls,
  // and IAC EOR: 1926 in all.
  EXPECT_EQ(sent.size(), 3u + 2u + 1919u + 2u);
}

TEST(IBM3270, AnswersBeyondTheCapAreDropped) {
  auto e = in3270();
  record(*e, "f5 c2");
  // Nothing reads the queue meanwhile. Each answer is 3 + 1920 + 2 = 1925 bytes, so 2000 of them
  // come to 3,850,000.
  for (int i = 0; i < 2000; ++i) record(*e, "f2");
  EXPECT_LE(e->queued(), kIBMMaxQueuedAnswers);
  // An answer is shorter than 2000 bytes, so the queue must have filled to within one answer of
  // the cap before others were dropped.
  EXPECT_GT(e->queued(), kIBMMaxQueuedAnswers - 2000);
  // The operator's own keys still go out.
  e->Key('a', ModCtrl);
  auto sent = drain(*e);
  EXPECT_EQ(hexText({sent.end() - 2, sent.end()}), "ff f4");
}

// TELNET sends a carriage return as CR LF or CR NUL. The lengths given to await count the added
// NUL: "ab\r" goes in as three bytes and comes out as four.
TEST(IBM3270, NVTHostBoundBytesGetNULAfterALoneCR) {
  auto e = NewIBM3270(2);
  e->Text("ab\r");
  EXPECT_EQ(hexText(await(*e, 4)), "61 62 0d 00");
  e->Text("x\r\ny");
  EXPECT_EQ(hexText(await(*e, 4)), "78 0d 0a 79");
  e->Key(KeyEnter, 0);
  EXPECT_EQ(hexText(await(*e, 2)), "0d 00");
  e->Text("\xc3\xbf");  // ÿ: UTF-8 C3 BF, no FF to double
  EXPECT_EQ(hexText(await(*e, 2)), "c3 bf");
}

TEST(IBM3270, PasteEndsLinesAndSkipsControls) {
  auto e = in3270();
  // Unprotected fields at the start of rows 0, 1, 2 and at column 40 of row 2.
  record(*e, "f5 c2 11 40 40 1d 40 11 c1 50 1d 40 11 c2 60 1d 40 11 c3 c8 1d 40 11 c3 f0 1d 60 11 40 c1 13");
  // CR LF counts as one line end. Were it two, "D" would land in row 2 and not row 1.
  e->Paste("AB\r\nD");
  EXPECT_EQ(rowText(*e, 0, 1, 3), "AB ");
  EXPECT_EQ(rowText(*e, 1, 1, 2), "D ");
  // A lone CR ends the line too, a Tab goes to the next field, and other
  // controls are skipped rather than typed as "?".
  e->Paste("E\rF\tG\x07H");
  // "E" follows the "D" of the first paste, because the cursor was left there.
  EXPECT_EQ(rowText(*e, 1, 1, 3), "DE ");
  EXPECT_EQ(rowText(*e, 2, 1, 2), "F ");
  EXPECT_EQ(rowText(*e, 2, 41, 43), "GH ");
  // Text, unlike paste, types a control as "?".
  e->Text("\r");
  EXPECT_EQ(rowText(*e, 2, 41, 44), "GH? ");
}

TEST(IBM3270, Model5DefaultScreenFillsTheTopLeft) {
  auto e = in3270(5);
  record(*e, "f5 c2 11 40 40 c1 11 5d 7f c2");  // A at 0, B at 1919 (row 23, column 79)
  EXPECT_EQ(e->Cell(0, 0).Text, "A");
  // The address is split by the default screen's 80 columns, 23 * 80 + 79. Split by the grid's 132
  // it would have landed on row 14, column 71.
  EXPECT_EQ(e->Cell(79, 23).Text, "B");
  EXPECT_EQ(e->Cell(80, 0).Text, " ");
  EXPECT_EQ(e->Cell(0, 1).Text, " ");
  EXPECT_EQ(e->Cell(131, 26).Text, " ");
  EXPECT_EQ(e->Cell(131, 26).Fg, colour(kIBMGreen));
  EXPECT_EQ(rowText(*e, 27, 124, 130), "001/001");
  // Erase/Write Alternate takes the whole grid.
  record(*e, "7e c2 11 f7 6b c3");  // 12-bit address 3563, the last of 27 × 132
  // The same cell that was blank under the default size is now in reach: 26 * 132 + 131 is 3563.
  EXPECT_EQ(e->Cell(131, 26).Text, "C");
}

TEST(IBM3270, RendersOncePerChange) {
  auto e = in3270();
  record(*e, "f5 c2 11 40 40 1d 40");
  // Taken after the record, which only marks the picture as stale; the first Cell() call draws it.
  const int before = e->renders();
  for (int y = 0; y < 25; ++y)
    for (int x = 0; x < 80; ++x) e->Cell(x, y);
  // All 2000 cells come from one drawing. A picture drawn per cell, or per row, would fail here.
  EXPECT_EQ(e->renders(), before + 1);
  e->Cell(0, 0);
  EXPECT_EQ(e->renders(), before + 1);
  e->Text("a");
  e->Cell(0, 0);
  e->Cell(5, 5);
  EXPECT_EQ(e->renders(), before + 2);
}

TEST(IBM3270, CloseLeavesNoThreadAndEndsRead) {
  const int before = baseline();
  {
    // The inner block destroys the emulation before the thread count is compared.
    auto e = NewIBM3270(3);
    EXPECT_GT(threads(), before);
    e->Key(KeyEnter, 0);
    std::thread reader([&] {
      uint8_t buf[64];
      while (e->Read(buf)) {
      }
    });
    // Close has to come before the join: the reader leaves its loop only when Read reports the
    // end, which Close brings about. The second call below checks that closing again returns no
    // error either.
    EXPECT_FALSE(e->Close());
    reader.join();
    EXPECT_FALSE(e->Close());
  }
  EXPECT_EQ(threads(), before);
}

TEST(IBM3270, BackToNVTKeepsBothScreens) {
  auto e = in3270();
  record(*e, "f5 c2 c1");
  // IAC WONT BINARY. Losing one direction is enough to leave 3270 mode, and the matching WILL
  // brings back the old screen without the host sending it again.
  write(*e, "fffc00");  // the host withdraws BINARY
  EXPECT_FALSE(e->in3270());
  EXPECT_EQ(rowText(*e, 24, 0, 3), "NVT ");
  write(*e, "fffb00");
  EXPECT_TRUE(e->in3270());
  EXPECT_EQ(e->Cell(0, 0).Text, "A");
}

}  // namespace
}  // namespace terminal::ibm

/*
 * Checks the Viewdata emulation by feeding host bytes to a fresh page and comparing the cursor,
 * the cells, the reported state or the bytes queued for the host with fixed expectations. Two
 * paths meet in that object: host output goes in through `Write` and is seen through `Cell`, while
 * keys, text and enquiry answers are taken out through `Read`. The helpers wrap both paths, and
 * draining the queue closes it, so a drained object gives no further input results. Most
 * expectations depend on an attribute taking a cell of its own, which shifts the text after it one
 * column to the right. The threaded tests join their workers before looking at what those wrote.
 */
#include "pkg/terminal/videotex/prestel.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "pkg/base/testsupport/blocked.hpp"
#include "pkg/terminal/videotex/prestelfont.hpp"
#include "pkg/terminal/videotex/videotex.hpp"

namespace terminal::videotex {
namespace {

using namespace std::string_literals;

// Requires the whole input to be consumed in one call. The fatal assertion only leaves this
// helper, so the calling test runs on after a failure. A literal passed directly ends at its first
// zero byte; a `std::string` keeps its zeros, which the random input test relies on.
void feed(Prestel& p, std::string_view bytes) {
  auto n = p.Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, bytes.size());
}

// The host form of a serial attribute given as its page byte: ESC, byte - 0x40.
std::string attr(uint8_t page) { return {'\x1b', char(page - 0x40)}; }

// Every host-bound byte queued so far (closes the queue to drain it).
std::string drain(Prestel& p) {
  // `Read` waits while the queue is open and empty, so without the close the loop would hang after
  // the last byte. Bytes queued before the close are still delivered, then end of file follows.
  p.Close();
  std::string out;
  uint8_t buf[64];
  for (;;) {
    auto n = p.Read(buf);
    if (!n) {
      // End of file is the one error accepted as the end; another error fails the test but still
      // returns what was collected.
      EXPECT_TRUE(base::Is(n.error(), base::ErrEOF));
      return out;
    }
    out.append(reinterpret_cast<char*>(buf), *n);
  }
}

// Joins the UTF-8 text of the 40 cells. An offset into the result equals a column only while the
// cells before it hold ASCII, as a character such as the pound sign takes two bytes.
std::string rowText(Prestel& p, int row) {
  std::string s;
  for (int x = 0; x < Prestel::kCols; ++x) s += p.Cell(x, row).Text;
  return s;
}

// Short option names for designated initialisers: `Opt{.plus = true}` leaves the other fields off
// or empty, and the implicit conversion yields the options the constructor takes.
struct Opt {
  bool eight = false, plus = false, lower = false;
  std::string identity = {};
  operator PrestelOptions() const {
    PrestelOptions o;
    o.EightBit = eight;
    o.Plus = plus;
    o.ShowLowerRow = lower;
    o.Identity = identity;
    return o;
  }
};

// Sets the cursor callback alone; the other members of `Callbacks` keep their defaults.
Callbacks onCursor(std::function<void(bool)> f) {
  Callbacks cb;
  cb.CursorVisible = std::move(f);
  return cb;
}

const NRGBA kBlack = videotexPalette[0], kRed = videotexPalette[1], kGreen = videotexPalette[2],
            kYellow = videotexPalette[3], kWhite = videotexPalette[7];

// ---- Decoding ------------------------------------------------------------

struct At {
  // An expected cell: `x` is the column, `y` the row, and only the text is compared.
  int x, y;
  std::string text;
};

// One decoding example. `cursor` is column first, then row, the reverse of the order in which a
// cursor address sends them.
struct DecodeCase {
  const char* name;
  bool plus;
  std::string bytes;
  std::pair<int, int> cursor;
  std::vector<At> cells;
};

TEST(PrestelDecode, CursorAndPageTable) {
  // A form feed clears and homes, then 24 x 40 = 960 letters fill the page exactly and leave the
  // cursor back at the top left, so the next character replaces the first.
  const std::string page960 = "\x0c"s + std::string(960, 'A');
  // An address is 0x1F, a row byte and a column byte. With base 0x40, 0x57 0x67 is row 23, column
  // 39; with the Plus base 0x41, 0x58 0x67 is row 23, column 38. A repeat count is the byte less
  // 0x40, on top of the character already placed: 0x7F gives 63 more, so 64 letters fill row 0 and
  // end at column 24 of row 1. In the parity case the bytes reduce to 0x41, 0x20, 0x5B and then
  // ESC 0x41, four cells in all.
  const std::vector<DecodeCase> cases = {
      {"961st character wraps to the top left", false, page960 + "B", {1, 0}, {{0, 0, "B"}, {39, 23, "A"}, {1, 0, "A"}}},
      {"LF on row 23 goes to row 0", false, "\x0b\x0a", {0, 0}, {}},
      {"VT on row 0 goes to row 23", false, "\x0b", {0, 23}, {}},
      {"BS at the top left goes to the bottom right", false, "\x08", {39, 23}, {}},
      {"HT at the end of a row", false, "\x1f\x40\x67\x09", {0, 1}, {}},
      {"HT at the last cell wraps", false, "\x1f\x57\x67\x09", {0, 0}, {}},
      {"CR", false, "abc\x0d", {0, 0}, {{2, 0, "c"}}},
      {"RS homes", false, "\x1f\x45\x45\x1e", {0, 0}, {}},
      {"FF clears and homes", false, "abc\x1f\x45\x45xyz\x0c", {0, 0}, {{0, 0, " "}, {5, 5, " "}}},
      {"CAN clears to the end of the row", false, "abcdef\x08\x08\x08\x18", {3, 0}, {{2, 0, "c"}, {3, 0, " "}, {5, 0, " "}}},
      {"ESC 0x41 stores an attribute cell", false, "\x1b\x41", {1, 0}, {{0, 0, " "}}},
      {"ESC 0x30 stores nothing", false, "\x1b\x30", {0, 0}, {{0, 0, " "}}},
      {"ESC then a control takes the control as the sequence byte", false, "\x1b\x0a", {0, 0}, {}},
      {"US in Prestel is based at 0x40", false, "abc\x1f\x41\x41", {1, 1}, {}},
      {"US in Prestel Plus is based at 0x41", true, "abc\x1f\x41\x41", {0, 0}, {}},
      {"US row -1 in Prestel Plus is ignored", true, "abc\x1f\x40\x40", {3, 0}, {}},
      {"US row 24 is ignored", false, "abc\x1f\x58\x40", {3, 0}, {}},
      {"US column 40 is ignored", false, "abc\x1f\x40\x68", {3, 0}, {}},
      {"US takes controls as its bytes", false, "abc\x1f\x0d\x0d", {3, 0}, {}},
      {"US with bytes far above the page", false, "abc\x1f\x7f\x7f", {3, 0}, {}},
      {"REP in Prestel Plus repeats", true, "A\x12\x43", {4, 0}, {{0, 0, "A"}, {3, 0, "A"}, {4, 0, " "}}},
      {"REP in Prestel is ignored", false, "A\x12\x43", {2, 0}, {{0, 0, "A"}, {1, 0, "C"}}},
      {"CR forgets the character to repeat", true, "A\x0d\x12\x43", {0, 0}, {{0, 0, "A"}, {1, 0, " "}}},
      {"an attribute forgets the character to repeat", true, "A\x1b\x41\x12\x43", {2, 0}, {{2, 0, " "}}},
      {"REP count below 0x40 repeats nothing and is consumed", true, "A\x12\x30", {1, 0}, {{1, 0, " "}}},
      {"REP count is at most 63", true, "A\x12\x7f", {24, 1}, {{39, 0, "A"}, {23, 1, "A"}, {24, 1, " "}}},
      {"REP wraps past the last cell", true, "\x1f\x58\x67Z\x12\x42", {1, 0}, {{38, 23, "Z"}, {39, 23, "Z"}, {0, 0, "Z"}}},
      {"the parity bit is stripped", false, "\xc1\xa0\xdb\x9b\x41", {4, 0}, {{0, 0, "A"}, {1, 0, " "}, {2, 0, "\u2190"}, {3, 0, " "}}},
  };
  for (const auto& c : cases) {
    // A fresh page for each case, so no decoder state or repeatable character carries over.
    Prestel p(Opt{.plus = c.plus});
    feed(p, c.bytes);
    EXPECT_EQ(p.Cursor(), c.cursor) << c.name;
    for (const auto& at : c.cells) EXPECT_EQ(p.Cell(at.x, at.y).Text, at.text) << c.name << " at " << at.x << "," << at.y;
  }
}

// A colour is a set-after attribute: the cell holding the code keeps the row's starting white and
// the following cell is the first red one.
TEST(PrestelDecode, EscapeAttributeActsOnTheRestOfTheRow) {
  Prestel p(PrestelOptions{});
  feed(p, "\x1b\x41X");  // ESC 0x41 stores alphanumeric red (0x81)
  EXPECT_EQ(p.Cell(1, 0).Text, "X");
  EXPECT_EQ(p.Cell(1, 0).Fg, kRed);
  EXPECT_EQ(p.Cell(0, 0).Fg, kWhite);
}

TEST(PrestelDecode, ProfileSequenceSwitchesPlus) {
  struct Case {
    const char* name;
    bool startPlus;
    std::string bytes;
    bool wantPlus;
  };
  // The profile byte 0x64 turns Plus on and 0x63 turns it off, but only once the closing 0x40 has
  // arrived. The failing sequences must leave the starting value as it was.
  const Case cases[] = {
      {"switch on", false, "\x1b\x25\x44\x64\x40", true},
      {"switch off", true, "\x1b\x25\x44\x63\x40", false},
      {"on then off", false, "\x1b\x25\x44\x64\x40\x1b\x25\x44\x63\x40", false},
      {"wrong last byte", false, "\x1b\x25\x44\x64\x41", false},
      {"unknown profile", true, "\x1b\x25\x44\x65\x40", true},
      {"not D", false, "\x1b\x25\x45\x64\x40", false},
  };
  for (const auto& c : cases) {
    Prestel p(Opt{.plus = c.startPlus});
    feed(p, c.bytes);
    EXPECT_EQ(p.Plus(), c.wantPlus) << c.name;
  }
  // The switch applies to the bytes that follow: addressing changes base.
  Prestel p(PrestelOptions{});
  // With the base now 0x41, 0x42 0x42 means row 1, column 1. Under the old base 0x40 it would be
  // row 2, column 2.
  feed(p, "\x1b\x25\x44\x64\x40\x1f\x42\x42");
  EXPECT_EQ(p.Cursor(), (std::pair{1, 1}));
  // "not D": the byte after ESC % is consumed, the rest are characters.
  Prestel q(PrestelOptions{});
  feed(q, "\x1b\x25\x45\x64\x40");
  EXPECT_EQ(rowText(q, 0).substr(0, 2), "d@");
}

TEST(PrestelDecode, EightBitKeepsHighBytes) {
  Prestel p(Opt{.eight = true});
  // Four cells are filled: 0x91, 0x7F and 0xC1 as they come, then 0x43 as a letter, since 0x12 is
  // ignored while Plus is off. Were bit 7 stripped, 0x91 would become the control 0x11, which
  // takes no cell, and the cursor would stop at column 3.
  feed(p, "\x91\x7f\xc1\x12\x43");  // mosaic red, block, a kept byte (no repeat afterwards)
  EXPECT_EQ(p.Cell(1, 0).Text, "\u2588");
  EXPECT_EQ(p.Cell(1, 0).Fg, kRed);
  EXPECT_EQ(p.Cell(2, 0).Text, " ");  // 0xC1 shows as an attribute cell
  EXPECT_EQ(p.Cursor(), (std::pair{4, 0}));
}

TEST(PrestelDecode, SplitWritesDecodeAsOne) {
  // Covers the multi-byte sequences in one stream: addresses, attributes, a profile switch and a
  // repeat. The repeat works only because the switch came before it, and the second address, 0x43
  // 0x43, is row 2, column 2 under the Plus base.
  std::string page = "\x0c\x1f\x41\x42" + attr(0x81) + "Red" + attr(0x9D) + attr(0x92) + "\x7f\x35" + "\x1b\x25\x44\x64\x40" +
                     "A\x12\x45" + "\x1f\x43\x43" + attr(0x8D) + "Big";
  Prestel whole(PrestelOptions{}), split(PrestelOptions{});
  feed(whole, page);
  // One byte per call ends a write inside each sequence, so the decoder state has to survive from
  // one `Write` to the next.
  for (char ch : page) feed(split, std::string_view(&ch, 1));
  EXPECT_EQ(whole.Cursor(), split.Cursor());
  for (int y = 0; y < Prestel::kRows; ++y)
    for (int x = 0; x < Prestel::kCols; ++x) ASSERT_EQ(whole.Cell(x, y), split.Cell(x, y)) << x << "," << y;
}

TEST(PrestelDecode, HostouputNeverLeavesThePageOrCrashes) {
  // The fixed seed gives the same bytes on each run, so a failure can be repeated.
  std::mt19937 rng(16);
  for (bool eight : {false, true})
    for (bool plus : {false, true}) {
      Prestel p(Opt{.eight = eight, .plus = plus, .identity = "ID"});
      std::string chunk(4096, '\0');
      // 64 rounds of 4096 bytes make 262144 random bytes for each pair of options. Nobody reads
      // the queue meanwhile, so the enquiry answers also pile up against their cap.
      for (int round = 0; round < 64; ++round) {
        for (char& ch : chunk) ch = char(rng());
        feed(p, chunk);
        auto [x, y] = p.Cursor();
        ASSERT_TRUE(x >= 0 && x < Prestel::kCols && y >= 0 && y < Prestel::kRows);
      }
      // A cell with nothing to show still holds a space, so an empty text would mean a cell the
      // renderer had missed.
      for (int y = 0; y < Prestel::kRows; ++y)
        for (int x = 0; x < Prestel::kCols; ++x) ASSERT_FALSE(p.Cell(x, y).Text.empty());
    }
}

TEST(PrestelDecode, EnquiryAnswersAreBounded) {
  // The default identity is empty, so an enquiry queues nothing.
  Prestel silent(PrestelOptions{});
  feed(silent, "\x05");
  EXPECT_EQ(drain(silent), "");

  Prestel p(Opt{.identity = "QT1"});
  feed(p, "\x05");
  feed(p, "\x05");
  EXPECT_EQ(drain(p), "QT1QT1");

  // A host that asks faster than anyone reads gets no more than the cap.
  Prestel flood(Opt{.identity = "QT1"});
  // 100000 enquiries ask for 300000 bytes of answers, far beyond the cap of 4096.
  feed(flood, std::string(100000, '\x05'));
  const std::string got = drain(flood);
  EXPECT_LE(got.size(), kPrestelMaxQueuedAnswers);
  // The lower bound leaves room for one three-byte answer that no longer fits: 1365 answers make
  // 4095 bytes and another would make 4098.
  EXPECT_GE(got.size(), kPrestelMaxQueuedAnswers - 3);
}

// ---- Rendering -----------------------------------------------------------

TEST(PrestelRender, MosaicsAndAlphanumerics) {
  // `col` is the column inspected in row 0, which equals the number of attribute and character
  // cells before it.
  struct Case {
    const char* name;
    std::string bytes;
    int col;
    std::string text;
    NRGBA fg;
  };
  // Mosaic codes can be checked with `mosaicPattern`: 0x21 gives 1, the top left sixth; 0x60 gives
  // 0x20, the bottom right one; 0x35 gives 0x15, bits 0, 2 and 4, the three left sixths that make
  // the left half; 0x7F gives 0x3F, all six. Bit 5 of the code is not part of the pattern, which
  // leaves the capitals free to show as letters.
  const Case cases[] = {
      {"mosaic red full block", attr(0x91) + "\x7f", 1, "\u2588", kRed},
      {"separated full block", attr(0x91) + attr(0x9A) + "\x7f", 2, "\U000F513F", kRed},
      {"contiguous again", attr(0x91) + attr(0x9A) + attr(0x99) + "\x7f", 3, "\u2588", kRed},
      {"alphanumeric red 0x7F is the block text", attr(0x81) + "\x7f", 1, "\u2588", kRed},
      {"mosaic top left sixth", attr(0x92) + "\x21", 1, "\U0001FB00", kGreen},
      {"mosaic bottom right sixth from bit 6", attr(0x92) + "\x60", 1, "\U0001FB1E", kGreen},
      {"mosaic left half", attr(0x92) + "\x35", 1, "\u258C", kGreen},
      {"capitals show through mosaics", attr(0x92) + "Q", 1, "Q", kGreen},
      {"0x5F shows as #", "\x5f", 0, "#", kWhite},
      {"0x23 shows as the pound sign", "\x23", 0, "\u00a3", kWhite},
      {"attribute cell is a space", attr(0x83), 0, " ", kWhite},
  };
  for (const auto& c : cases) {
    Prestel p(PrestelOptions{});
    feed(p, c.bytes);
    const Cell cell = p.Cell(c.col, 0);
    EXPECT_EQ(cell.Text, c.text) << c.name;
    EXPECT_EQ(cell.Fg, c.fg) << c.name;
    EXPECT_EQ(cell.Bg, kBlack) << c.name;
    // Cells inside the page carry explicit colours, even plain white on black, and do not fall
    // back to the terminal's defaults.
    EXPECT_FALSE(cell.FgDefault || cell.BgDefault) << c.name;
    EXPECT_EQ(cell.Width, 1) << c.name;
  }
}

TEST(PrestelRender, HeldMosaics) {
  Prestel p(PrestelOptions{});
  // Columns: 0 mosaic red, 1 block, 2 hold, 3 mosaic green, 4 letter, 5 release, 6 mosaic yellow.
  // The attribute cells from 2 to 6 show whether a mosaic is being held at that point.
  feed(p, attr(0x91) + "\x7f" + attr(0x9E) + attr(0x92) + "A" + attr(0x9F) + attr(0x93));
  EXPECT_EQ(p.Cell(2, 0).Text, "\u2588");  // hold acts at its own cell
  EXPECT_EQ(p.Cell(2, 0).Fg, kRed);
  EXPECT_EQ(p.Cell(3, 0).Text, "\u2588");  // the colour change shows the held block in the old colour
  EXPECT_EQ(p.Cell(3, 0).Fg, kRed);
  EXPECT_EQ(p.Cell(4, 0).Text, "A");       // a capital leaves the held mosaic alone
  EXPECT_EQ(p.Cell(5, 0).Text, "\u2588");  // release acts after its own cell
  EXPECT_EQ(p.Cell(5, 0).Fg, kGreen);
  EXPECT_EQ(p.Cell(6, 0).Text, " ");

  struct Case {
    const char* name;
    std::string bytes;
    int col;
    std::string text;
  };
  // The glyph is held as it was drawn: in the separated case the block at column 2 is stored
  // before 0x99 at column 3 goes back to contiguous, so column 4 repeats the separated form. In
  // the alphanumeric case hold is still on at column 4, but the colour at column 3 has emptied
  // what it would show.
  const Case cases[] = {
      {"nothing held", attr(0x9E) + attr(0x91), 1, " "},
      {"held keeps its separated flag", attr(0x91) + attr(0x9A) + "\x7f" + attr(0x99) + attr(0x9E), 4, "\U000F513F"},
      {"alphanumeric colour drops the held mosaic", attr(0x91) + "\x7f" + attr(0x9E) + attr(0x81) + attr(0x92), 4, " "},
      {"normal height drops it at its own cell", attr(0x91) + "\x7f" + attr(0x9E) + attr(0x8C), 3, " "},
      {"blank mosaic is held too", attr(0x91) + "\x7f\x20" + attr(0x9E), 3, " "},
      {"a new row starts with nothing held", attr(0x91) + "\x7f" + attr(0x9E) + "\x0d\x0a" + attr(0x9E), 0, " "},
  };
  for (const auto& c : cases) {
    Prestel q(PrestelOptions{});
    feed(q, c.bytes);
    // Each case ends on the row it examines, so the cursor gives that row: 1 for the case with a
    // line feed, 0 for the others.
    const int row = q.Cursor().second;
    EXPECT_EQ(q.Cell(c.col, row).Text, c.text) << c.name;
  }
}

TEST(PrestelRender, Backgrounds) {
  Prestel p(PrestelOptions{});
  // Columns: 0 yellow, 1 new background, 2 and 3 letters, 4 black background, 5 and 6 letters. The
  // new background copies the foreground in force, which is why the letters are yellow on yellow.
  feed(p, attr(0x83) + attr(0x9D) + "ab" + attr(0x9C) + "cd");
  EXPECT_EQ(p.Cell(0, 0).Bg, kBlack);
  EXPECT_EQ(p.Cell(1, 0).Bg, kYellow);  // new background acts at its own cell
  EXPECT_EQ(p.Cell(3, 0).Bg, kYellow);
  EXPECT_EQ(p.Cell(3, 0).Fg, kYellow);
  EXPECT_EQ(p.Cell(4, 0).Bg, kBlack);  // black background too
  EXPECT_EQ(p.Cell(39, 0).Bg, kBlack);
  feed(p, "\x0d\x0a" + attr(0x86) + attr(0x9D));
  // With no later attribute in the row, the background runs on to the last column, over cells
  // nothing was written to.
  EXPECT_EQ(p.Cell(39, 1).Bg, videotexPalette[6]);
  EXPECT_EQ(p.Cell(0, 2).Bg, kBlack);  // each row starts black
}

TEST(PrestelRender, FlashAndSteady) {
  Prestel p(PrestelOptions{});
  // Flash at column 0 is set-after, so its own cell is steady; steady at column 3 is set-at, so
  // the blinking stops on that cell already.
  feed(p, attr(0x88) + "ab" + attr(0x89) + "c");
  EXPECT_FALSE(p.Cell(0, 0).Blink);
  EXPECT_TRUE(p.Cell(1, 0).Blink);
  EXPECT_TRUE(p.Cell(2, 0).Blink);
  EXPECT_FALSE(p.Cell(3, 0).Blink);
  EXPECT_FALSE(p.Cell(4, 0).Blink);
}

TEST(PrestelRender, ConcealAndReveal) {
  Prestel p(PrestelOptions{});
  feed(p, "a" + attr(0x98) + "secret" + attr(0x82) + "b");
  auto concealed = [&] {
    std::vector<bool> v;
    for (int x = 0; x < 10; ++x) v.push_back(p.Cell(x, 0).Conceal);
    return v;
  };
  // Conceal at column 1 is set-at and hides its own cell. The colour at column 8 ends it, but only
  // from the next cell on, so column 8 is still hidden and the letter at column 9 is not.
  const std::vector<bool> hidden = {false, true, true, true, true, true, true, true, true, false};
  const std::vector<bool> none(10, false);
  EXPECT_EQ(concealed(), hidden);
  // The page has already been read once here, so the toggle must show in cells that were rendered
  // before it.
  p.Key('r', ModCtrl);
  EXPECT_TRUE(p.Revealed());
  EXPECT_EQ(concealed(), none);
  p.Key('r', ModCtrl);
  EXPECT_EQ(concealed(), hidden);
  EXPECT_EQ(drain(p), "");  // reveal sends nothing
}

TEST(PrestelRender, DoubleHeight) {
  Prestel p(PrestelOptions{});
  // Row 0 holds red, double height, then the letters at columns 2 and 3. Row 1 gets text of its
  // own, which must not show through.
  feed(p, attr(0x81) + attr(0x8D) + "Hi" + "\x1f\x41\x40" + "lower row text" + "\x1f\x42\x40" + "third");
  EXPECT_EQ(p.Cell(1, 0).Double, 0);  // double height acts after its cell
  EXPECT_EQ(p.Cell(2, 0).Double, 1);
  EXPECT_EQ(p.Cell(2, 0).Text, "H");
  // The row below shows lower halves under the upper halves...
  const Cell lower = p.Cell(2, 1);
  EXPECT_EQ(lower.Double, 2);
  EXPECT_EQ(lower.Text, "H");
  EXPECT_EQ(lower.Fg, kRed);
  EXPECT_EQ(p.Cell(3, 1).Text, "i");
  EXPECT_EQ(p.Cell(39, 1).Double, 2);  // the rest of the row was double too (spaces)
  // ...and blanks in the colours above elsewhere, whatever it holds.
  const Cell blank = p.Cell(0, 1);
  EXPECT_EQ(blank.Text, " ");
  EXPECT_EQ(blank.Double, 0);
  EXPECT_EQ(blank.Fg, kWhite);
  EXPECT_EQ(blank.Bg, kBlack);
  EXPECT_FALSE(blank.FgDefault);
  EXPECT_EQ(p.Cell(1, 1).Fg, kRed);  // above the 0x8D cell: red, set by 0x81
  // The row under the lower halves renders normally.
  EXPECT_EQ(rowText(p, 2).substr(0, 5), "third");
  EXPECT_EQ(p.Cell(0, 2).Double, 0);
}

TEST(PrestelRender, DoubleHeightShowLowerRowKeepsTheRow) {
  Prestel p(Opt{.lower = true});
  // Double height starts at column 3 of row 0. Row 1 therefore keeps its own cells 0 to 2, while
  // the `w` at column 3 gives way to the lower half of the `H`. Its own double-height code at
  // column 4 and the `q` at column 5 are covered too.
  feed(p, "ab" + attr(0x8D) + "Hi" + "\x1f\x41\x40" + "xyzw" + attr(0x8D) + "q");
  EXPECT_EQ(p.Cell(0, 1).Text, "x");
  EXPECT_EQ(p.Cell(0, 1).Double, 0);
  EXPECT_EQ(p.Cell(3, 1).Text, "H");
  EXPECT_EQ(p.Cell(3, 1).Double, 2);
  EXPECT_EQ(p.Cell(2, 1).Text, "z");
  // Its own double-height code does not make upper halves there.
  EXPECT_EQ(p.Cell(5, 1).Double, 2);
  EXPECT_EQ(p.Cell(5, 2).Double, 0);
}

TEST(PrestelRender, DoubleHeightOnTheLastRowStaysUpper) {
  Prestel p(PrestelOptions{});
  // Row 23 has no row below it to carry the lower halves.
  feed(p, "\x1f\x57\x40" + attr(0x8D) + "Z");
  EXPECT_EQ(p.Cell(1, 23).Double, 1);
  EXPECT_EQ(p.Cell(1, 0).Double, 0);  // no wrap to the top
  // Overwrites only the attribute at column 0. The letter beside it was not sent again, yet it
  // changes height, because the look of a row is worked out from its stored codes.
  feed(p, "\x1f\x57\x40" + attr(0x8C));
  EXPECT_EQ(p.Cell(1, 23).Double, 0);
}

TEST(PrestelRender, CellsOutsideThePageAreBlankDefaults) {
  Prestel p(PrestelOptions{});
  // Gives the page a coloured background, so that a cell outside it taking its colours from a
  // neighbour would be noticed.
  feed(p, attr(0x83) + attr(0x9D) + "x");
  for (auto [x, y] : {std::pair{40, 0}, {0, 24}, {-1, 0}, {0, -1}}) {
    EXPECT_EQ(p.Cell(x, y), BlankCell()) << x << "," << y;
    EXPECT_TRUE(p.Cell(x, y).FgDefault);
  }
  // The page does not scroll, so there is no history and a history cell is a blank.
  const Cell sb = p.ScrollbackCell(0, 0);
  EXPECT_EQ(sb.Text, " ");
  EXPECT_EQ(p.ScrollbackLen(), 0);
}

TEST(PrestelRender, ConcurrentReadersRenderOnce) {
  Prestel p(PrestelOptions{});
  feed(p, attr(0x91) + "\x7f" + attr(0x9E) + attr(0x8D) + "Hello");
  // The expected cell comes from a second object, so that nothing has read `p` before the threads
  // start and its first rendering falls to them. Column 4 of row 1 is the lower half of the `H`,
  // so it also depends on the row above.
  const Cell want = [&] {
    Prestel q(PrestelOptions{});
    feed(q, attr(0x91) + "\x7f" + attr(0x9E) + attr(0x8D) + "Hello");
    return q.Cell(4, 1);
  }();
  std::vector<std::jthread> readers;
  std::vector<Cell> got(4);
  for (int i = 0; i < 4; ++i)
    readers.emplace_back([&, i] {
      for (int y = 0; y < Prestel::kRows; ++y)
        for (int x = 0; x < Prestel::kCols; ++x) (void)p.Cell(x, y);
      // Each thread writes its own element, so the vector needs no lock.
      got[i] = p.Cell(4, 1);
    });
  // Destroying the threads joins them; the results may be read only after that.
  readers.clear();
  for (const auto& c : got) EXPECT_EQ(c, want);
}

// ---- Keys, text and the host-bound queue ----------------------------------

TEST(PrestelInput, Keys) {
  // An empty `want` means that the key sends nothing.
  struct Case {
    const char* name;
    terminal::Key key;
    terminal::Mod mod;
    std::string want;
  };
  // Plain letters send nothing here because typed characters reach the host through `Text`. Ctrl+r
  // sends nothing because it is the local reveal toggle.
  const Case cases[] = {
      {"Enter is the # key", KeyEnter, 0, "\x5f"},
      {"Shift+Enter is CR", KeyEnter, ModShift, "\x0d"},
      {"Ctrl+Enter is still #", KeyEnter, ModCtrl, "\x5f"},
      {"Backspace", KeyBackspace, 0, "\x08"},
      {"Left", KeyLeft, 0, "\x08"},
      {"Right", KeyRight, 0, "\x09"},
      {"Down", KeyDown, 0, "\x0a"},
      {"Up", KeyUp, 0, "\x0b"},
      {"Home", KeyHome, 0, "\x1e"},
      {"Home with Alt", KeyHome, ModAlt, "\x1e"},
      {"r alone", 'r', 0, ""},
      {"Ctrl+r", 'r', ModCtrl, ""},
      {"F1", KeyF1, 0, ""},
      {"Escape", KeyEscape, 0, ""},
      {"a", 'a', 0, ""},
  };
  for (const auto& c : cases) {
    Prestel p(PrestelOptions{});
    p.Key(c.key, c.mod);
    EXPECT_EQ(drain(p), c.want) << c.name;
  }
}

TEST(PrestelInput, TextAndPaste) {
  struct Case {
    const char* name;
    std::string text;
    std::string want;
  };
  // A typed # becomes 0x5F and a pound sign 0x23, matching the way the page shows those codes; a
  // character with no Viewdata code is dropped. A broken sequence loses only its own bytes, so the
  // space after 0xC3 survives. The last `b` of the overlong case stands in a literal of its own,
  // since a hexadecimal escape would otherwise take it as another digit.
  const Case cases[] = {
      {"hash, pound and an accented letter", "#\u00a3\u00e9", "\x5f\x23"},
      {"printable ASCII", "*00 Ab~", "*00 Ab~"},
      {"controls dropped", "a\nb\tc\x7f", "abc"},
      {"malformed UTF-8 dropped", "a\xff\xc3 b\xe2\x82", "a b"},
      // Overlong forms, a surrogate and a value past U+10FFFF spell no
      // character: "\xc1\x81" is not an 'A', nor "\xe0\x80\xaa" a '*'.
      {"overlong and out-of-range forms dropped", "\xc1\x81\xe0\x80\xaa\xed\xa0\x80\xf4\x90\x80\x80" "b", "b"},
      {"nothing left", "\u20ac", ""},
  };
  for (const auto& c : cases) {
    // Two objects, because draining one closes its queue; typed and pasted text must give the same
    // bytes.
    Prestel p(PrestelOptions{}), q(PrestelOptions{});
    p.Text(c.text);
    q.Paste(c.text);
    EXPECT_EQ(drain(p), c.want) << c.name;
    EXPECT_EQ(drain(q), c.want) << c.name;
  }
}

TEST(PrestelInput, ReadAfterCloseDrainsThenEnds) {
  Prestel p(PrestelOptions{});
  p.Text("1234567890");
  EXPECT_FALSE(p.Close());
  // A second close is harmless and reports no error either.
  EXPECT_FALSE(p.Close());
  uint8_t buf[4];
  auto n = p.Read(buf);
  ASSERT_TRUE(n);
  // The buffer is smaller than the queue, so the read returns four bytes and leaves the other six
  // in order for the next one.
  EXPECT_EQ(*n, 4u);
  EXPECT_EQ(drain(p), "567890");
  // Closing ends only the host-bound side; host output is still decoded afterwards.
  feed(p, "still decoded");
  EXPECT_EQ(p.Cell(0, 0).Text, "s");
}

TEST(PrestelInput, CloseWakesABlockedRead) {
  Prestel p(PrestelOptions{});
  // Starts as a success value, so the failure expected below can only come from the reader.
  base::Result<size_t> got = 0;
  std::atomic<pid_t> readerTid{0};
  std::jthread reader([&] {
    readerTid = qdtest::ThreadId();
    uint8_t buf[16];
    got = p.Read(buf);
  });
  // Close once the read waits, so that it is the close that wakes it.
  EXPECT_TRUE(qdtest::BlockedIn(readerTid));
  p.Close();
  // The join makes the reader's plain write to `got` visible here.
  reader.join();
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::Is(got.error(), base::ErrEOF));
}

TEST(PrestelInput, TextBesideHostOutputFromAnotherThread) {
  // The telesoftware downloader replies through Text from its timer task,
  // outside the session's lock, while host output is being decoded.
  Prestel p(PrestelOptions{});
  std::string got;
  // Reads until the close, when the failed result ends the loop.
  std::jthread reader([&] {
    uint8_t buf[256];
    while (auto n = p.Read(buf)) got.append(reinterpret_cast<char*>(buf), *n);
  });
  {
    // The inner block joins this thread before the close, so all 1000 replies are queued by then.
    std::jthread replies([&] {
      for (int i = 0; i < 1000; ++i) p.Text("*00#");
    });
    for (int i = 0; i < 1000; ++i) feed(p, "\x1b\x41text\x0d\x0a");
  }
  p.Close();
  reader.join();
  // 1000 replies of four bytes each; # turns into the single byte 0x5F, so the length stays the
  // same. The host output holds no enquiry and adds nothing to the count.
  ASSERT_EQ(got.size(), 4000u);
  EXPECT_EQ(got.substr(0, 4), "*00_");
}

TEST(PrestelCallbacks, CursorVisibility) {
  Prestel p(PrestelOptions{});
  std::vector<bool> reports;
  p.SetCallbacks(onCursor([&](bool on) { reports.push_back(on); }));
  // Setting callbacks reports the hidden state at once, before host output arrives.
  EXPECT_EQ(reports, (std::vector<bool>{false}));
  feed(p, "\x11");
  feed(p, "\x11");
  // Only changes are reported: the second 0x14 repeats the hidden state and adds no entry, just as
  // the second 0x11 did above.
  feed(p, "\x14\x14\x11");
  EXPECT_EQ(reports, (std::vector<bool>{false, true, false, true}));
  // New callbacks forget what was reported and hear "hidden" at once.
  p.SetCallbacks(onCursor([&](bool on) { reports.push_back(on); }));
  EXPECT_EQ(reports.back(), false);
  // Unset callbacks are fine.
  Prestel q(PrestelOptions{});
  // Calling an empty `std::function` throws, so unset members must be tested before use.
  q.SetCallbacks(Callbacks{});
  feed(q, "\x11\x14");
}

// ---- The grid and its font -------------------------------------------------

TEST(PrestelGrid, FixedGridWithTheSharedFont) {
  Prestel p(PrestelOptions{}), q(Opt{.plus = true});
  auto grid = p.FixedGrid();
  ASSERT_TRUE(grid);
  EXPECT_EQ(grid->Cols, 40);
  EXPECT_EQ(grid->Rows, 24);
  EXPECT_FLOAT_EQ(grid->Aspect, 0.8f);
  ASSERT_TRUE(grid->Font);
  // The same font object is shared by two pages with different options, not merely an equal one.
  EXPECT_EQ(grid->Font, q.FixedGrid()->Font);
  EXPECT_EQ(p.Size(), (std::pair{40, 24}));
  EXPECT_FALSE(p.AltScreen());
  EXPECT_FALSE(p.MouseTracking());
  EXPECT_TRUE(p.Graphics().empty());
  // The grid belongs to the service, so a resize leaves the size as it was.
  p.Resize(80, 25);
  EXPECT_EQ(p.Size(), (std::pair{40, 24}));
}

TEST(PrestelGrid, FontKeysAreThePageTexts) {
  const auto& font = prestelFont();
  EXPECT_EQ(font->Width, 12);
  EXPECT_EQ(font->Height, 20);
  // One glyph for each code from 0x20 to 0x7E: 0x7E - 0x20 + 1 = 95.
  EXPECT_EQ(font->GlyphCount(), 95u);
  for (std::string_view key : {"#", "\u00a3", "\u2190", "\u00bd", "\u2192", "\u2191", "\u2013", "\u00bc", "\u2016",
                               "\u00be", "\u00f7", " ", "A", "z"})
    EXPECT_TRUE(font->Glyph(key)) << key;
  // Glyphs are keyed by the text a cell shows, not by its code: 0x5F is found under "#" and 0x5B
  // under the left arrow, so the ASCII characters of those codes have no entry. The full block has
  // none either.
  for (std::string_view key : {"_", "\u2588", "\x7f", "[", "\\", "]", "^", "`", "{", "|", "}", "~"})
    EXPECT_FALSE(font->Glyph(key)) << key;
  const SAAShapes shapes = parseSAAShapes(saaEnglishText());
  // The shapes start at code 0x20, so the pound sign, code 0x23, is entry 3. Its smoothed form
  // must match the font's rows in both content and length.
  const SAAGlyph pound = smoothSAA(shapes[0x23 - 0x20]);
  auto rows = font->Glyph("\u00a3");
  ASSERT_TRUE(rows);
  EXPECT_TRUE(std::equal(rows->begin(), rows->end(), pound.begin(), pound.end()));
  // Every text a page cell shows from 0x20-0x7E has a glyph.
  for (int code = 0x20; code <= 0x7E; ++code) EXPECT_TRUE(font->Glyph(alphaGlyph(uint8_t(code)))) << code;
}

}  // namespace
}  // namespace terminal::videotex

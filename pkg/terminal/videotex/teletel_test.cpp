/*
 * Checks the Teletel emulation from the outside: host bytes go in through Write, and the rendered
 * cells, the cursor and the host-bound queue are compared with what is expected. Most decoding
 * rules are rows of one table, played into a new emulation both whole and a byte at a time,
 * because decoder state has to survive a split between writes. A second group covers keys, text,
 * callbacks, reveal and the connection letter. The last group replays page files from disk in
 * different splits and compares some of them with stored screen texts. Reading the queue closes
 * the emulation, so a test feeds its input first and drains afterwards.
 */
#include "pkg/terminal/videotex/teletel.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "pkg/base/text.hpp"
#include "pkg/terminal/videotex/minitelfont.hpp"
#include "pkg/terminal/videotex/videotex.hpp"

namespace terminal::videotex {
namespace {

using namespace std::string_literals;

// Write has to accept the whole input and report its full length. A failed ASSERT_TRUE leaves only
// this helper, so the calling test goes on with whatever was decoded.
void feed(Teletel& t, std::string_view bytes) {
  auto n = t.Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, bytes.size());
}

// One Write per byte cuts each multi-byte sequence at all its inner positions, so a decoder that
// kept state in a local variable instead of the object would fail here.
void feedBytewise(Teletel& t, std::string_view bytes) {
  for (size_t i = 0; i < bytes.size(); ++i) feed(t, bytes.substr(i, 1));
}

// Every host-bound byte queued so far (closes the queue to drain it).
std::string drain(Teletel& t) {
  // Close comes before the first Read because the loop below ends only on an error, which is
  // expected to be end-of-file once the closed queue is empty.
  t.Close();
  std::string out;
  uint8_t buf[64];
  for (;;) {
    auto n = t.Read(buf);
    // An error of another kind also ends the loop but fails the test, so a broken read is not
    // mistaken for an empty queue.
    if (!n) {
      EXPECT_TRUE(base::Is(n.error(), base::ErrEOF));
      return out;
    }
    // The 64 bytes are only a chunk size: a longer queue, such as the capped position reports, is
    // collected over several reads.
    out.append(reinterpret_cast<char*>(buf), *n);
  }
}

// The result is UTF-8, so a byte offset equals a column only while the row holds plain ASCII.
// Callers that cut it with substr depend on that.
std::string rowText(Teletel& t, int row) {
  std::string s;
  for (int x = 0; x < Teletel::kCols; ++x) s += t.Cell(x, row).Text;
  return s;
}

// p is the six-bit pattern, bit 0 top left to bit 5 bottom right, so 1 is the top left block alone
// and 63 the full cell. The expected text comes from MosaicText, so these cases check which
// pattern was decoded, not which character stands for it.
std::string mosaic(int p, bool sep = false) { return std::string(MosaicText(uint8_t(p), sep)); }

// The colour cases match the low three bits of the code that follows ESC: 0x41 gives 1, red
// characters, and 0x54 gives 4, a blue background.
const NRGBA kBlack = videotexPalette[0], kRed = videotexPalette[1], kBlue = videotexPalette[4],
            kWhite = videotexPalette[7];

// What a test expects of one rendered cell; unset fields are not checked.
struct Want {
  // The cases fill these fields by position, with {} for one to skip, so a new field belongs at
  // the end or the existing rows change meaning.
  int x, y;
  // This one is always compared. A blank cell renders as a single space, so a case expects " "
  // there and not an empty string.
  std::string text;
  std::optional<NRGBA> fg = {}, bg = {};
  // dbl is 0 for normal height, 1 for the upper half and 2 for the lower; wide is 0 for normal
  // width, 1 for the left half and 2 for the right. A double size letter therefore shows as (1,
  // 1), (1, 2), (2, 1) and (2, 2).
  std::optional<int> dbl = {}, wide = {};
  std::optional<bool> conceal = {}, underline = {}, reverse = {}, blink = {};
};

// The checks are EXPECTs, so one run reports all the wrong properties of a cell, each with its
// position and the way the bytes were fed.
void check(Teletel& t, const Want& w, const std::string& where) {
  const terminal::Cell c = t.Cell(w.x, w.y);
  const std::string at = where + " at (" + std::to_string(w.x) + ", " + std::to_string(w.y) + ")";
  EXPECT_EQ(c.Text, w.text) << at;
  if (w.fg) {
    EXPECT_EQ(c.Fg, *w.fg) << at;
  }
  if (w.bg) {
    EXPECT_EQ(c.Bg, *w.bg) << at;
  }
  if (w.dbl) {
    EXPECT_EQ(c.Double, *w.dbl) << at;
  }
  if (w.wide) {
    EXPECT_EQ(c.Wide, *w.wide) << at;
  }
  if (w.conceal) {
    EXPECT_EQ(c.Conceal, *w.conceal) << at;
  }
  if (w.underline) {
    EXPECT_EQ(c.Underline, *w.underline) << at;
  }
  if (w.reverse) {
    EXPECT_EQ(c.Reverse, *w.reverse) << at;
  }
  if (w.blink) {
    EXPECT_EQ(c.Blink, *w.blink) << at;
  }
}

// ---- Decoding and the page ---------------------------------------------------

struct DecodeCase {
  // Becomes part of the GoogleTest test name, so it may hold only letters, digits and underscores
  // and must be unique in the table.
  const char* name;
  std::string in;
  std::vector<Want> cells;
  // Column, then row. After a glyph in column 39 the cursor still reports 39, because the wrap
  // waits for the next glyph: column39_reports_39 ends at (39, 3), while one more character would
  // land at (0, 4).
  std::pair<int, int> cursor;
  // Compared even when left out, so a case without it also asserts that its input sends nothing
  // back to the host.
  std::string queued = {};
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case name in place of
// a dump of the object.
void PrintTo(const DecodeCase& c, std::ostream* os) { *os << c.name; }

// These are std::string objects so that + can join them with literals. The cases also break
// literals after a hex escape on purpose: "\x4d" followed by "A" in one literal would be read as
// the single escape \x4dA.
const std::string ESC = "\x1b", US = "\x1f", SO = "\x0e", SI = "\x0f", REP = "\x12", SS2 = "\x19",
                  CSI = "\x1b[";

// Row and column are sent as offsets from 0x40 and 0x41, so at(3, 38) is US 0x43 0x67. Positioning
// also resets the attributes, as us_decimal_row checks, so cases put a colour or size after at(),
// not before it.
std::string at(int row, int col) { return US + char(0x40 + row) + char(0x41 + col); }

// Each row starts from a new emulation: cursor at (0, 1), white on black. Expected cells are given
// as column, row, the reverse of at(). In rep_three_more the count is 0x43 - 0x40 = 3 further
// copies, so A fills columns 0 to 3 and the cursor stops at 4. In background_waits_for_space the
// blue is only pending while A is written; the space at column 1 is the delimiter that takes it,
// so B is on blue as well. In double_height_wraps_two_rows A covers rows 4 and 5, and B moves down
// two rows to cover 6 and 7.
const DecodeCase kDecodeCases[] = {
    {"text_at_row1", "AB", {{0, 1, "A", kWhite, kBlack}, {1, 1, "B"}}, {2, 1}},
    {"column40_wraps_to_next_row", at(3, 38) + "XYZ", {{38, 3, "X"}, {39, 3, "Y"}, {0, 4, "Z"}}, {1, 4}},
    {"column39_reports_39", at(3, 39) + "X", {{39, 3, "X"}}, {39, 3}},
    {"row24_wraps_to_row1", at(24, 39) + "XY", {{39, 24, "X"}, {0, 1, "Y"}}, {1, 1}},
    {"row24_scrolls_when_rolling",
     ESC + "\x3a\x69\x43" + at(24, 0) + "Q" + at(24, 39) + "XY",
     {{0, 23, "Q"}, {39, 23, "X"}, {0, 24, "Y"}},
     {1, 24}},
    {"us_row_col", US + "\x41\x41" + "A", {{0, 1, "A"}}, {1, 1}},
    {"us_decimal_row", ESC + "\x41" + US + "\x30\x35" + "A", {{0, 5, "A", kWhite}}, {1, 5}},
    {"us_row25_ignored", "A" + US + "\x59\x41" + "B", {{1, 1, "B"}}, {2, 1}},
    {"us_col_40_ignored", "A" + US + "\x41\x40" + "B", {{1, 1, "B"}}, {2, 1}},
    {"status_row_then_lf_returns",
     at(5, 3) + ESC + "\x41" + "A" + US + "\x40\x41" + "S" + "\x0a" + "B",
     {{3, 5, "A", kRed}, {0, 0, "S", kWhite}, {4, 5, "B", kRed}},
     {5, 5}},
    {"status_row_holds_column39", US + "\x40\x41" + std::string(45, 'x') + "Z", {{39, 0, "Z"}, {38, 0, "x"}}, {39, 0}},
    {"mosaic_pattern1", SO + "\x21", {{0, 1, mosaic(1)}}, {1, 1}},
    {"mosaic_0x41_is_0x21_pattern", SO + "\x41", {{0, 1, mosaic(0x21)}}, {1, 1}},
    {"mosaic_separated", SO + ESC + "\x5a" + "\x7f", {{0, 1, mosaic(63, true)}}, {1, 1}},
    {"text_del_is_block", "\x7f", {{0, 1, mosaic(63)}}, {1, 1}},
    {"sub_is_block", "\x1a", {{0, 1, mosaic(63)}}, {1, 1}},
    {"g0_specials", "\x5e\x5f\x60\x7b\x7c\x7d\x7e",
     {{0, 1, "↑"}, {1, 1, "\u23BD"}, {2, 1, "\u2500"}, {3, 1, "\u23B8"}, {4, 1, "\u2502"}, {5, 1, "\u23B9"},
      {6, 1, "\u23BA"}},
     {7, 1}},
    {"double_height", at(5, 0) + ESC + "\x4d" + "A",
     {{0, 4, "A", {}, {}, 1}, {0, 5, "A", {}, {}, 2}},
     {1, 5}},
    {"double_height_row1_is_normal", ESC + "\x4d" + "A", {{0, 1, "A", {}, {}, 0}}, {1, 1}},
    {"double_height_ignored_in_mosaic", SO + ESC + "\x4d" + at(5, 0) + SO + "\x21",
     {{0, 5, mosaic(1), {}, {}, 0}}, {1, 5}},
    {"double_size_fills_four", at(5, 0) + ESC + "\x4f" + "A",
     {{0, 4, "A", {}, {}, 1, 1}, {1, 4, "A", {}, {}, 1, 2}, {0, 5, "A", {}, {}, 2, 1}, {1, 5, "A", {}, {}, 2, 2}},
     {2, 5}},
    {"double_size_column39_is_double_height", at(5, 39) + ESC + "\x4f" + "A",
     {{39, 4, "A", {}, {}, 1, 0}, {39, 5, "A", {}, {}, 2, 0}},
     {39, 5}},
    {"double_size_row1_is_double_width", ESC + "\x4f" + "A",
     {{0, 1, "A", {}, {}, 0, 1}, {1, 1, "A", {}, {}, 0, 2}},
     {2, 1}},
    {"double_height_wraps_two_rows", at(5, 39) + ESC + "\x4d" + "AB",
     {{39, 4, "A", {}, {}, 1}, {0, 6, "B", {}, {}, 1}, {0, 7, "B", {}, {}, 2}},
     {1, 7}},
    {"double_height_wraps_past_24_to_row2", at(24, 39) + ESC + "\x4d" + "AB",
     {{0, 1, "B", {}, {}, 1}, {0, 2, "B", {}, {}, 2}},
     {1, 2}},
    {"background_waits_for_space", ESC + "\x54" + "A B",
     {{0, 1, "A", {}, kBlack}, {1, 1, " ", {}, kBlue}, {2, 1, "B", {}, kBlue}, {3, 1, " ", {}, kBlack}},
     {3, 1}},
    {"background_ends_at_next_delimiter", ESC + "\x54" + " B" + ESC + "\x50" + " C",
     {{1, 1, "B", {}, kBlue}, {2, 1, " ", {}, kBlack}, {3, 1, "C", {}, kBlack}},
     {4, 1}},
    {"mosaic_carries_background_at_once", SO + ESC + "\x51" + "\x21\x22",
     {{0, 1, mosaic(1), {}, kRed}, {1, 1, mosaic(2), {}, kRed}},
     {2, 1}},
    {"masking_conceals_until_reveal", ESC + "\x58" + " X",
     {{0, 1, " ", {}, {}, {}, {}, false}, {1, 1, "X", {}, {}, {}, {}, true}},
     {2, 1}},
    {"mask_sequence_reveals", ESC + "\x58" + " X" + ESC + "\x23\x20\x5f",
     {{1, 1, "X", {}, {}, {}, {}, false}},
     {2, 1}},
    {"mask_sequence_hides_again", ESC + "\x58" + " X" + ESC + "\x23\x20\x5f" + ESC + "\x23\x20\x58",
     {{1, 1, "X", {}, {}, {}, {}, true}},
     {2, 1}},
    {"underline_text_not_mosaic_or_delimiter", ESC + "\x5a" + " A" + SO + "\x21",
     {{0, 1, " ", {}, {}, {}, {}, {}, false}, {1, 1, "A", {}, {}, {}, {}, {}, true},
      {2, 1, mosaic(1), {}, {}, {}, {}, {}, false}},
     {3, 1}},
    {"inverse_and_flash", ESC + "\x5d" + ESC + "\x48" + "A ",
     {{0, 1, "A", {}, {}, {}, {}, {}, {}, true, true}, {1, 1, " ", {}, {}, {}, {}, {}, {}, true, false}},
     {2, 1}},
    {"erase_resets_zone", ESC + "\x54" + " AB" + "\x08" + CSI + "K",
     {{1, 1, "A", {}, kBlue}, {2, 1, " ", {}, kBlack}, {3, 1, " ", {}, kBlack}},
     {2, 1}},
    {"can_takes_pending_zone", ESC + "\x54" + "\x18", {{0, 1, " ", {}, kBlue}, {39, 1, " ", {}, kBlue}}, {0, 1}},
    {"rep_three_more", "A" + REP + "\x43", {{0, 1, "A"}, {3, 1, "A"}, {4, 1, " "}}, {4, 1}},
    {"rep_zero", "A" + REP + "\x40", {{1, 1, " "}}, {1, 1}},
    {"rep_without_glyph", REP + "\x45", {{0, 1, " "}}, {0, 1}},
    {"g2_acute_e", SS2 + "\x42" + "e", {{0, 1, "é"}}, {1, 1}},
    {"g2_cedilla_c", SS2 + "\x4b" + "c", {{0, 1, "ç"}}, {1, 1}},
    {"g2_no_composition", SS2 + "\x42\x7a", {{0, 1, "z"}}, {1, 1}},
    {"g2_pound", SS2 + "\x23", {{0, 1, "£"}}, {1, 1}},
    {"g2_unknown", SS2 + "\x7e", {{0, 1, "\u23BD"}}, {1, 1}},
    {"g2_in_mosaic_ignored", SO + SS2 + "\x21", {{0, 1, mosaic(1)}}, {1, 1}},
    {"g2_accent_survives_sep", SS2 + "\x41" + "\x13" + "Z" + "a", {{0, 1, "a"}}, {1, 1}},
    {"scroll_on_lf_row24", ESC + "\x3a\x69\x43" + at(2, 0) + "T" + at(24, 0) + "\x0a",
     {{0, 1, "T"}, {0, 24, " "}},
     {0, 24}},
    {"scroll_off_lf_row24", ESC + "\x3a\x69\x43" + ESC + "\x3a\x6a\x43" + at(2, 0) + "T" + at(24, 0) + "\x0a",
     {{0, 2, "T"}},
     {0, 1}},
    {"vt_row1_wraps_to_24", "\x0b", {}, {0, 24}},
    {"bs_row1_wraps_to_24", "\x08", {}, {39, 24}},
    {"ht_row24_wraps_to_1", at(24, 39) + "\x09", {}, {0, 1}},
    {"csi_2J_keeps_row0_and_cursor", US + "\x40\x41" + "S\x0a" + at(3, 4) + "AB" + CSI + "2J",
     {{0, 0, "S"}, {4, 3, " "}},
     {6, 3}},
    {"csi_J_on_row0_ignored", at(3, 0) + "A" + US + "\x40\x41" + CSI + "2J", {{0, 3, "A"}}, {0, 0}},
    {"csi_insert_mode", "ABC" + CSI + "4h" + "\x0d" + "X" + CSI + "4l" + "Y",
     {{0, 1, "X"}, {1, 1, "Y"}, {2, 1, "B"}, {3, 1, "C"}},
     {2, 1}},
    {"csi_private_ignored", "ABC" + CSI + "?4h" + "\x0d" + "X", {{0, 1, "X"}, {1, 1, "B"}}, {1, 1}},
    {"insert_pushes_off_row", at(1, 38) + "YZ" + CSI + "4h" + at(1, 37) + "X",
     {{37, 1, "X"}, {38, 1, " "}, {39, 1, "Y"}},
     {38, 1}},
    {"insert_not_on_row0", US + "\x40\x41" + "AB" + CSI + "4h" + US + "\x40\x41" + "X", {{0, 0, "X"}, {1, 0, "B"}},
     {1, 0}},
    {"csi_moves", at(10, 10) + CSI + "3A" + CSI + "2C" + CSI + "B" + CSI + "D", {}, {11, 8}},
    {"csi_moves_clamp", at(10, 10) + CSI + "99A" + CSI + "99D", {}, {0, 1}},
    {"csi_31_digits_saturate", at(10, 10) + CSI + "9999999999999999999999999999999B", {}, {10, 24}},
    {"csi_position", CSI + "5;7H", {}, {6, 5}},
    {"csi_position_clamps", CSI + "99;99f", {}, {39, 24}},
    {"csi_K_modes", "ABCDE\x08\x08" + CSI + "1K",
     {{0, 1, " "}, {3, 1, " "}, {4, 1, "E"}},
     {3, 1}},
    {"csi_delete_cells", "ABCDE\x0d" + CSI + "2P", {{0, 1, "C"}, {2, 1, "E"}, {3, 1, " "}}, {0, 1}},
    {"csi_insert_blanks", "ABC\x0d" + CSI + "2@", {{0, 1, " "}, {2, 1, "A"}, {4, 1, "C"}}, {0, 1}},
    {"csi_insert_rows", at(2, 0) + "A" + at(3, 0) + "B" + at(2, 0) + CSI + "L",
     {{0, 2, " "}, {0, 3, "A"}, {0, 4, "B"}},
     {0, 2}},
    {"csi_delete_rows", at(2, 0) + "A" + at(3, 0) + "B" + at(2, 0) + CSI + "M", {{0, 2, "B"}, {0, 3, " "}}, {0, 2}},
    {"csi_too_long_abandoned", CSI + std::string(40, '1') + "AZ", {{6, 1, "1"}, {7, 1, "A"}, {8, 1, "Z"}}, {9, 1}},
    {"position_report_after_column39", at(3, 39) + "X" + ESC + "\x61", {}, {39, 3}, "\x1f\x43\x68"},
    {"transparent_swallows_until_end",
     ESC + "\x25" + "AB\x0d\x0c" + ESC + "\x25\x40" + "Z",
     {{0, 1, "Z"}},
     {1, 1}},
    {"transparent_at_sign_alone_does_not_end", ESC + "\x25" + "\x40" + "A" + ESC + "\x2f\x3f" + "Z",
     {{0, 1, "Z"}},
     {1, 1}},
    {"transparent_long", ESC + "\x25" + std::string(10000, 'q') + ESC + "\x25\x40" + "Z", {{0, 1, "Z"}}, {1, 1}},
    {"designation_swallowed", ESC + "\x28\x42" + "A", {{0, 1, "A"}}, {1, 1}},
    {"designation_ended_by_cr", "AB" + ESC + "\x28" + "\x0d" + "X", {{0, 1, "X"}}, {1, 1}},
    {"pro3_abandoned_by_cr", "AB" + ESC + "\x3b\x60" + "\x0d" + "X", {{0, 1, "X"}, {1, 1, "B"}}, {1, 1}},
    {"pro1_swallowed", ESC + "\x39\x70" + "A", {{0, 1, "A"}}, {1, 1}},
    {"sep_swallows_next", "\x13\x41"s + "A", {{0, 1, "A"}}, {1, 1}},
    {"ff_clears_page_not_row0", US + "\x40\x41" + "S\x0a" + "AB\x0c",
     {{0, 0, "S"}, {0, 1, " "}, {1, 1, " "}},
     {0, 1}},
    {"rs_homes_and_resets", at(5, 5) + ESC + "\x41\x1e" + "A", {{0, 1, "A", kWhite}}, {1, 1}},
    {"bit7_stripped", "\xc1\xc2", {{0, 1, "A"}, {1, 1, "B"}}, {2, 1}},
};

class Decode : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(Decode, WholeAndBytewise) {
  const DecodeCase& c = GetParam();
  for (bool bytewise : {false, true}) {
    // Made anew for each pass, so modes and attributes from the whole feed cannot hide a fault in
    // the bytewise one.
    Teletel t;
    if (bytewise) feedBytewise(t, c.in);
    else feed(t, c.in);
    const std::string where = bytewise ? "byte by byte" : "whole";
    for (const Want& w : c.cells) check(t, w, where);
    EXPECT_EQ(t.Cursor(), c.cursor) << where;
    // Last, because drain closes the emulation.
    EXPECT_EQ(drain(t), c.queued) << where;
  }
}

// The last argument names each instance after its case, giving
// Teletel/Decode.WholeAndBytewise/rep_zero instead of a bare index, so one case can be picked with
// a filter.
INSTANTIATE_TEST_SUITE_P(Teletel, Decode, ::testing::ValuesIn(kDecodeCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Every case's stream gives the same cells fed whole and fed a byte at a
// time (the table only looks at a few cells).
TEST(Teletel, WholeEqualsBytewiseEverywhere) {
  // The cases run on without a reset, so modes, attributes and cursor left by one carry into the
  // next. This reaches combinations that the single cases, each on a new emulation, do not.
  std::string all;
  for (const DecodeCase& c : kDecodeCases) all += c.in;
  Teletel a, b;
  feed(a, all);
  feedBytewise(b, all);
  // ASSERT stops at the first differing cell; a single slip can shift the rest of the page and
  // would otherwise print up to 1000 failures.
  for (int y = 0; y < Teletel::kRows; ++y)
    for (int x = 0; x < Teletel::kCols; ++x) ASSERT_EQ(a.Cell(x, y), b.Cell(x, y)) << x << "," << y;
  EXPECT_EQ(a.Cursor(), b.Cursor());
}

// ---- Emulator operations -----------------------------------------------------

TEST(Teletel, ShapeAndDefaults) {
  auto t = NewTeletel();
  EXPECT_EQ(t->Size(), std::pair(40, 25));
  EXPECT_EQ(t->Cursor(), std::pair(0, 1));
  auto g = t->FixedGrid();
  ASSERT_TRUE(g.has_value());
  EXPECT_EQ(g->Cols, 40);
  EXPECT_EQ(g->Rows, 25);
  EXPECT_FLOAT_EQ(g->Aspect, 0.8f);
  EXPECT_EQ(g->Font, minitelFont());
  // Valid columns are 0 to 39 and rows 0 to 24. These two positions lie just outside, and reading
  // them must give a blank cell.
  EXPECT_EQ(t->Cell(40, 0), BlankCell());
  EXPECT_EQ(t->Cell(0, -1), BlankCell());
  EXPECT_EQ(t->ScrollbackLen(), 0);
  const terminal::Cell c = t->Cell(5, 5);
  EXPECT_EQ(c.Text, " ");
  EXPECT_EQ(c.Fg, kWhite);
  EXPECT_EQ(c.Bg, kBlack);
  // A cell never written still carries the page's own white and black, so the flags for default
  // colours must stay off.
  EXPECT_FALSE(c.FgDefault);
  EXPECT_FALSE(c.BgDefault);
  // No letter until the session reports the connection.
  EXPECT_EQ(t->Cell(38, 0).Text, " ");
}

TEST(Teletel, StatusLetterOverTheHostsCharacter) {
  Teletel t;
  // Row 0, column 0, then 39 characters: they fill columns 0 to 38, so the last one lies exactly
  // where the connection letter goes.
  feed(t, US + "\x40\x41" + std::string(39, 'h'));
  EXPECT_EQ(t.Cell(38, 0).Text, "h");
  for (auto [on, letter] : {std::pair(true, "C"), std::pair(false, "F")}) {
    t.SetConnected(on);
    const terminal::Cell c = t.Cell(38, 0);
    EXPECT_EQ(c.Text, letter);
    EXPECT_EQ(c.Fg, kWhite);
    EXPECT_EQ(c.Bg, kBlack);
    EXPECT_TRUE(c.Reverse);
    // The neighbouring column keeps the host's character, so the letter covers one cell only.
    EXPECT_EQ(t.Cell(37, 0).Text, "h");
  }
  // The session reaches the letter through the interface.
  Emulator* e = &t;
  e->SetConnected(true);
  EXPECT_EQ(t.Cell(38, 0).Text, "C");
}

TEST(Teletel, RevealBySetRevealAndCtrlR) {
  Teletel t;
  // The masking is pending until the space at column 0 takes it as a delimiter; X at column 1 is
  // then inside the masked zone.
  feed(t, ESC + "\x58" + " X");
  EXPECT_TRUE(t.Cell(1, 1).Conceal);
  t.SetReveal(true);
  EXPECT_FALSE(t.Cell(1, 1).Conceal);
  // Ctrl+r toggles the same state that SetReveal sets: it is on here, so the first press conceals
  // X and the second shows it again.
  t.Key('r', ModCtrl);
  EXPECT_TRUE(t.Cell(1, 1).Conceal);
  t.Key('r', ModCtrl);
  EXPECT_FALSE(t.Cell(1, 1).Conceal);
  EXPECT_EQ(drain(t), "");  // Ctrl+r sends nothing
}

TEST(Teletel, CursorVisibility) {
  Teletel t;
  std::vector<bool> seen;
  Callbacks cb;
  cb.CursorVisible = [&](bool on) { seen.push_back(on); };
  t.SetCallbacks(cb);
  feed(t, "\x11\x11\x14\x14\x11");
  // Five bytes give three reports after the leading false, which is the cursor hidden at the
  // start: the first 0x11 shows it, the first 0x14 hides it and the last 0x11 shows it again. The
  // repeated bytes change nothing and must not call back.
  EXPECT_EQ(seen, (std::vector<bool>{false, true, false, true}));
}

TEST(Teletel, Keys) {
  // Function keys send SEP and a letter, while the arrows send a single cursor control byte.
  // Backspace and Delete share one code, and keys without a Teletel meaning, here Tab and F3, send
  // nothing.
  const std::pair<terminal::Key, std::string> cases[] = {
      {KeyEnter, "\x13\x41"},    {KeyPageUp, "\x13\x42"}, {KeyF2, "\x13\x43"},     {KeyF1, "\x13\x44"},
      {KeyEscape, "\x13\x45"},   {KeyHome, "\x13\x46"},   {KeyBackspace, "\x13\x47"}, {KeyDelete, "\x13\x47"},
      {KeyPageDown, "\x13\x48"}, {KeyF10, "\x13\x49"},    {KeyUp, "\x0b"},         {KeyDown, "\x0a"},
      {KeyLeft, "\x08"},         {KeyRight, "\x09"},      {KeyTab, ""},            {KeyF3, ""},
  };
  for (const auto& [k, want] : cases) {
    Teletel t;
    // Shift is held for each key, and the expected bytes are those of the plain key.
    t.Key(k, ModShift);
    EXPECT_EQ(drain(t), want) << k;
  }
}

TEST(Teletel, TextAndG2Encoding) {
  // é goes out as SS2, the acute accent code 0x42 and the base letter e. A character with no G2
  // form is dropped without a substitute, as are tab and DEL, so the host never receives a stray
  // control byte from typed text.
  const std::pair<std::string, std::string> cases[] = {
      {"é", "\x19\x42\x65"}, {"ŵ", ""}, {"£", "\x19\x23"}, {"Ç", "\x19\x4b\x43"}, {"ü", "\x19\x48\x75"},
      {"À", "\x19\x41\x41"}, {"ß", "\x19\x7b"}, {"aé b", "a\x19\x42\x65 b"}, {"\t\x7f", ""},
  };
  for (const auto& [in, want] : cases) {
    Teletel t;
    t.Text(in);
    EXPECT_EQ(drain(t), want) << in;
    Teletel p;
    // Paste must encode as Text does. It needs its own emulation because draining closed the
    // first.
    p.Paste(in);
    EXPECT_EQ(drain(p), want) << in;
  }
  EXPECT_EQ(g2Encode(U'é'), "\x19\x42\x65");
  EXPECT_EQ(g2Encode(U'ŵ'), "");
  // The round trip test loops over these tables and so cannot notice a missing entry; the fixed
  // sizes do. Adding or removing an entry means changing the number here.
  EXPECT_EQ(g2Chars().size(), 17u);
  EXPECT_EQ(g2Accents().size(), 5u);
  EXPECT_EQ(g2Compose().size(), 42u);
}

// Every G2 character and composed letter decodes back from its encoding.
TEST(Teletel, G2RoundTrip) {
  std::vector<std::string> texts;
  for (const G2Char& c : g2Chars()) texts.emplace_back(c.text);
  for (const G2Composed& c : g2Compose()) texts.push_back(base::UTF8(c.letter));
  for (const std::string& s : texts) {
    Teletel t;
    t.Text(s);
    const std::string bytes = drain(t);
    // Stops here if a table entry has no encoding, since feeding nothing would only show up later
    // as a blank cell.
    ASSERT_FALSE(bytes.empty()) << s;
    Teletel back;
    feed(back, bytes);
    // One character must land in one cell, so the accent and its base letter have to be composed
    // again, not shown side by side.
    EXPECT_EQ(back.Cell(0, 1).Text, s);
  }
}

TEST(Teletel, PositionReportsAreCapped) {
  Teletel t;
  std::string many;
  // 10000 requests at 3 bytes a report would queue 30000 bytes, far above the cap of 4096.
  for (int i = 0; i < 10000; ++i) many += ESC + "\x61";
  feed(t, many);
  const std::string out = drain(t);
  EXPECT_LE(out.size(), kTeletelMaxQueuedReports);
  // Reports are kept whole: 1365 of them make 4095 bytes, and one more would pass the cap. The
  // lower bound checks that the queue was filled until no further report fits, not cut off early.
  EXPECT_GT(out.size(), kTeletelMaxQueuedReports - 3);
  // The cursor rests at column 0 of row 1, which is reported as US 0x41 0x41.
  EXPECT_EQ(out.substr(0, 3), "\x1f\x41\x41");
}

TEST(Teletel, RowTextAfterScrollingPage) {
  Teletel t;
  feed(t, ESC + "\x3a\x69\x43");
  EXPECT_TRUE(t.Scrolling());
  std::string page;
  // The page starts at row 1, so line23 is written on row 24. The line feeds after line23 to
  // line29 scroll it seven times, which leaves line7 on row 1, line29 on row 23 and row 24 empty
  // under the cursor.
  for (int i = 0; i < 30; ++i) page += "line" + std::to_string(i) + "\x0d\x0a";
  feed(t, page);
  EXPECT_EQ(rowText(t, 23).substr(0, 6), "line29");
  EXPECT_EQ(rowText(t, 1).substr(0, 6), "line7 ");
  EXPECT_EQ(t.Cursor(), std::pair(0, 24));
}

// ---- Real pages --------------------------------------------------------------

namespace pages {

// XTEL_PAGES has to be defined by the build as the directory of the page files.
const std::filesystem::path kDir = XTEL_PAGES;
// Found from the path the compiler saw for this source, so the source tree must still be in place
// when the tests run.
const std::filesystem::path kGolden = std::filesystem::path(__FILE__).parent_path() / "testdata" / "minitel";

// File names without .vdt. They also serve as test names, so they are limited to letters, digits
// and underscores.
const char* const kAll[] = {"arkanoid", "atari",  "courtoisie", "fruits", "hendrix",  "iminitel", "immo",
                            "lion",     "madonna", "meteo",      "truf",   "visage01", "visage06"};
// The pages whose screen text is kept beside their reviewed pictures.
const char* const kGoldens[] = {"meteo", "lion", "truf", "iminitel", "courtoisie", "arkanoid", "atari"};

// A file that cannot be opened gives an empty string and no error, so the page tests check that
// the file exists before they read it.
std::string read(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The screen as text, a line per row with trailing spaces cut.
std::string screenText(Teletel& t) {
  // There is one line for each of the 25 rows, blank ones included, so a missing golden file, read
  // as empty, can never match.
  std::string out;
  for (int y = 0; y < Teletel::kRows; ++y) {
    // Trimming bytes cannot split a character, because no multi-byte UTF-8 sequence contains the
    // byte of a space.
    std::string line = rowText(t, y);
    while (!line.empty() && line.back() == ' ') line.pop_back();
    out += line + "\n";
  }
  return out;
}

}  // namespace pages

class Page : public ::testing::TestWithParam<const char*> {};

TEST_P(Page, WholeBytewiseAndSplitAgree) {
  const auto path = pages::kDir / (std::string(GetParam()) + ".vdt");
  ASSERT_TRUE(std::filesystem::exists(path)) << path << " is missing: run scripts/install-deps";
  const std::string bytes = pages::read(path);
  // Without this an empty file would pass, as three untouched emulations agree with each other.
  ASSERT_FALSE(bytes.empty());
  Teletel whole, bytewise, split;
  feed(whole, bytes);
  feedBytewise(bytewise, bytes);
  // The piece length follows n % 7 + 2 and runs 1, 3, 5, 7, 2, 4, 6, 8, then 3 again, so the cuts
  // fall at shifting places within sequences. i advances by the old length before n changes, and
  // substr shortens the last piece at the end of the data.
  for (size_t i = 0, n = 1; i < bytes.size(); i += n, n = n % 7 + 2) feed(split, std::string_view(bytes).substr(i, n));
  for (int y = 0; y < Teletel::kRows; ++y)
    for (int x = 0; x < Teletel::kCols; ++x) {
      ASSERT_EQ(whole.Cell(x, y), bytewise.Cell(x, y)) << x << "," << y;
      ASSERT_EQ(whole.Cell(x, y), split.Cell(x, y)) << x << "," << y;
    }
  EXPECT_EQ(whole.Cursor(), bytewise.Cursor());
  EXPECT_EQ(whole.Cursor(), split.Cursor());
  // Kept in a variable because draining empties the queue, and it is compared twice.
  const std::string q = drain(whole);
  EXPECT_EQ(q, drain(bytewise));
  EXPECT_EQ(q, drain(split));
}

INSTANTIATE_TEST_SUITE_P(Xtel, Page, ::testing::ValuesIn(pages::kAll),
                         [](const auto& info) { return std::string(info.param); });

class PageGolden : public ::testing::TestWithParam<const char*> {};

TEST_P(PageGolden, ScreenTextAsReviewed) {
  const auto path = pages::kDir / (std::string(GetParam()) + ".vdt");
  ASSERT_TRUE(std::filesystem::exists(path)) << path << " is missing: run scripts/install-deps";
  Teletel t;
  feed(t, pages::read(path));
  // Only the characters are compared, not colours or sizes. A double height letter appears on two
  // lines, since both halves carry its text.
  EXPECT_EQ(pages::screenText(t), pages::read(pages::kGolden / (std::string(GetParam()) + ".txt")));
}

INSTANTIATE_TEST_SUITE_P(Xtel, PageGolden, ::testing::ValuesIn(pages::kGoldens),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
}  // namespace terminal::videotex

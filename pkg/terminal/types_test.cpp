/*
 * Builds small value records in memory and checks what they give back: reading order of positions,
 * depth bands, glyph masks, default cells and snapshot cells. The snapshot tests send cells
 * through Put, which interns text and link into the grid's own pool, and read them back with
 * CellAt, RowText or RowEqual. Reset has to come before Put, because it sizes the grid that At
 * indexes without a bounds check. Pool entry numbers depend on the order of the Puts, so the row
 * tests vary that order and the texts separately.
 */
#include "pkg/terminal/types.hpp"

#include "pkg/terminal/emulator.hpp"
#include "pkg/terminal/inputqueue.hpp"
#include "pkg/terminal/transport.hpp"

#include <gtest/gtest.h>

namespace terminal {
namespace {

// Equal positions are before each other in neither direction, so Order keeps the order given. {3,
// 0} against {2, 79} is swapped: the line decides before the column does.
TEST(Pos, OrderAndBefore) {
  struct Case {
    Pos a, b;
    bool aBeforeB;
  } cases[] = {
      {{3, 5}, {3, 5}, false},
      {{2, 79}, {3, 0}, true},
      {{3, 0}, {2, 79}, false},
      {{4, 1}, {4, 2}, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.a.Before(c.b), c.aBeforeB) << c.a.Line << "," << c.a.Col;
    auto [first, second] = Order(c.a, c.b);
    if (c.b.Before(c.a)) {
      EXPECT_EQ(first, c.b);
      EXPECT_EQ(second, c.a);
    } else {
      EXPECT_EQ(first, c.a);
      EXPECT_EQ(second, c.b);
    }
  }
}

// The boundary value itself belongs to the upper band: BandOf tests z < -1073741824, so only
// -1073741825 and below lie under the backgrounds.
TEST(Graphic, DepthBands) {
  EXPECT_EQ(BandOf(-1073741824), GraphicBand::BetweenBackgroundsText);
  EXPECT_EQ(BandOf(-1073741825), GraphicBand::UnderBackgrounds);
  EXPECT_EQ(BandOf(-1), GraphicBand::BetweenBackgroundsText);
  EXPECT_EQ(BandOf(0), GraphicBand::OverText);
}

TEST(PixelFont, LeftmostDotIsTopBit) {
  PixelFont f(8, 2);
  f.Add("A", {0x80, 0x01});
  auto g = f.Glyph("A");
  ASSERT_TRUE(g.has_value());
  EXPECT_EQ((*g)[0], 0x80);
  // With Width 8 the leftmost dot is bit 7, so 0x80 >> 7 gives 1.
  EXPECT_EQ((*g)[0] >> (f.Width - 1), 1);
  EXPECT_FALSE(f.Glyph("B").has_value());
  f.Remove("A");
  EXPECT_FALSE(f.Glyph("A").has_value());
}

TEST(Cell, BlankAndWideHalf) {
  Cell blank;
  EXPECT_EQ(blank.Text, " ");
  EXPECT_EQ(blank.Width, 1);
  EXPECT_TRUE(blank.FgDefault);
  EXPECT_TRUE(blank.BgDefault);
  Cell right;
  right.Width = 0;
  EXPECT_NE(right, blank);
  Style s = blank;  // a cell is also a style
  EXPECT_EQ(s, Style{});
}

// Every text a cell may hold reads back byte for byte: one code point inline,
// anything else (clusters, empty, malformed or overlong bytes) from the pool.
TEST(ScreenSnapshot, CellsReadBackAsPut) {
  struct Case {
    const char* name;
    std::string text;
    bool inlined;
  } cases[] = {
      {"ASCII", "A", true},
      {"space", " ", true},
      {"two bytes", "\u00e9", true},
      {"three bytes", "\u4e2d", true},
      {"four bytes", "\U0001F600", true},
      {"the last code point", "\xF4\x8F\xBF\xBF", true},
      // Not code points, but one value's shortest bit pattern: inline too.
      {"a surrogate", "\xED\xA0\x80", true},
      {"above U+10FFFF", "\xF4\x90\x80\x80", true},
      {"the last four-byte pattern", "\xF7\xBF\xBF\xBF", true},
      {"a five-byte lead", "\xF8\x88\x80\x80\x80", false},
      {"a letter and its mark", "e\u0301", false},
      {"a flag", "\U0001F1EB\U0001F1F7", false},
      {"empty", "", false},
      {"a truncated sequence", "\xC3", false},
      {"an overlong NUL", "\xC0\x80", false},
      {"a lone continuation byte", "\x80", false},
      {"two ASCII letters", "ab", false},
  };
  ScreenSnapshot s;
  s.Reset(int(std::size(cases)), 1);
  for (size_t i = 0; i < std::size(cases); i++) {
    Cell c;
    c.Text = cases[i].text;
    // Widths run 0, 1, 2 and odd cells carry a link. Double and Wide run one step apart, so they
    // differ in every cell and an exchange of the two would fail the comparison.
    c.Width = i % 3;
    c.Link = i % 2 ? "http://x/" + std::to_string(i) : "";
    c.Bold = i % 2;
    c.Fg = NRGBA{uint8_t(i), 2, 3, 4};
    c.FgDefault = false;
    c.Double = uint8_t(i % 3);
    c.Wide = uint8_t((i + 1) % 3);
    s.Put(int(i), 0, c);
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(s.CellAt(int(i), 0), c);
    EXPECT_EQ(!s.At(int(i), 0).Pooled(), cases[i].inlined);
  }
  EXPECT_EQ(s.CellAt(-1, 0), Cell{}) << "outside the grid: blank";
  EXPECT_EQ(s.CellAt(0, 1), Cell{});
}

TEST(ScreenSnapshot, RepeatedClustersShareAnEntryAndResetEmptiesThePool) {
  ScreenSnapshot s;
  s.Reset(80, 2);
  Cell c;
  c.Text = "\U0001F469\u200D\U0001F4BB";
  c.Link = "http://example.org/";
  for (int x = 0; x < 80; x++) s.Put(x, 0, c);
  // Sharing relies on the pool's cache of recent entries: cluster and link must fall into
  // different slots, or each Put would evict the other's entry and add both again.
  EXPECT_EQ(s.Pool.Size(), 2u) << "one entry for the cluster, one for the link";
  EXPECT_EQ(s.RowText(1), std::string(80, ' '));
  s.Reset(3, 1);
  EXPECT_EQ(s.Cells.size(), 3u);
  EXPECT_EQ(s.Pool.Size(), 0u);
  // Blanking matters here: the old cells held pool entry numbers, which mean nothing once the pool
  // is emptied.
  for (int x = 0; x < 3; x++) EXPECT_EQ(s.CellAt(x, 0), Cell{}) << "reused storage comes back blank";
}

// Pool entries are numbered per snapshot: a row compared with the last
// frame's must compare the texts and links, not the numbers, or the view
// would keep drawing a stale row.
TEST(ScreenSnapshot, RowEqualComparesPooledTextsNotEntryNumbers) {
  auto one = [](std::vector<std::string> texts, std::string link) {
    ScreenSnapshot s;
    s.Reset(int(texts.size()), 1);
    for (size_t i = 0; i < texts.size(); i++) {
      Cell c;
      c.Text = texts[i];
      c.Link = link;
      s.Put(int(i), 0, c);
    }
    return s;
  };
  const ScreenSnapshot a = one({"e\u0301", "a\u0301"}, "http://a/");
  EXPECT_TRUE(a.RowEqual(0, one({"e\u0301", "a\u0301"}, "http://a/"), 0));
  // Cell 0 has Text 0x80000000 and Link 2 in both grids, so its bytes match and only the pool
  // comparison tells the rows apart.
  EXPECT_FALSE(a.RowEqual(0, one({"o\u0301", "a\u0301"}, "http://a/"), 0)) << "same entry number, other text";
  EXPECT_FALSE(a.RowEqual(0, one({"e\u0301", "a\u0301"}, "http://b/"), 0)) << "same entry number, other link";
  EXPECT_FALSE(a.RowEqual(0, one({"e\u0301", "a"}, "http://a/"), 0));
  // The column counts are compared first, since the byte comparison reads as many cells from the
  // other row as this one has.
  EXPECT_FALSE(a.RowEqual(0, one({"e\u0301"}, "http://a/"), 0)) << "other width";
  // The same texts interned in another order: other numbers, equal rows.
  ScreenSnapshot b;
  b.Reset(3, 1);
  Cell c;
  c.Text = "x\u0302";
  // Interned first, this text takes entry 0 and pushes the text of column 0 to entry 1; in d that
  // text is entry 0.
  b.Put(2, 0, c);
  c.Link = "http://a/";
  c.Text = "e\u0301";
  b.Put(0, 0, c);
  c.Text = "a\u0301";
  b.Put(1, 0, c);
  c.Link = "";
  c.Text = "x\u0302";
  b.Put(2, 0, c);
  ScreenSnapshot d = one({"e\u0301", "a\u0301", "x\u0302"}, "http://a/");
  Cell x;
  x.Text = "x\u0302";
  // The helper gave every cell the link; this Put takes it off column 2, as in b.
  d.Put(2, 0, x);
  EXPECT_NE(b.At(0, 0).Text, d.At(0, 0).Text) << "the case needs other numbers";
  // The differing numbers make the byte comparison fail, so this runs the cell-by-cell path.
  EXPECT_TRUE(b.RowEqual(0, d, 0));
  EXPECT_TRUE(b.CellsEqual(d));
}

}  // namespace
}  // namespace terminal

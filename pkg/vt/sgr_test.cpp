// SGR in its ';' and ':' forms, OSC 8 hyperlinks, and reading, replacing and
// comparing single cells.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "pkg/vt/engine.hpp"
#include "pkg/vt/testsupport/screen.hpp"

namespace vt {
namespace {

// The pen shows only through what it paints, so an "x" is printed after the sequence and its
// cell's style returned. The input must print nothing and leave the cursor home, or the "x" lands
// elsewhere and cell (0, 0) says nothing about the pen.
Style StyleAfter(std::string_view sgr) {
  Engine e(5, 2);
  e.Write(sgr);
  e.Write("x");
  return e.GetCell(0, 0)->style;
}

// Each case runs on a fresh engine and names the whole style, so a parameter that also touches a
// field it should leave alone fails too. The reset cases first set what they clear, since a reset
// applied to a default pen would prove nothing.
TEST(Sgr, Table) {
  struct Case {
    const char* name;
    std::string input;
    Color fg, bg, ul;
    std::uint16_t attrs;
    Underline underline;
  };
  const Color D = Color::Default();
  const Case cases[] = {
      {"nothing", "", D, D, D, 0, Underline::None},
      {"bold faint italic", "\x1b[1;2;3m", D, D, D, kBold | kFaint | kItalic, Underline::None},
      {"blink rapid reverse conceal strike", "\x1b[5;6;7;8;9m", D, D, D,
       kBlink | kRapidBlink | kReverse | kConceal | kStrike, Underline::None},
      {"resets", "\x1b[1;2;3;5;6;7;8;9;4m\x1b[22;23;25;27;28;29;24m", D, D, D, 0, Underline::None},
      {"0 resets all", "\x1b[1;31;42;4m\x1b[0m", D, D, D, 0, Underline::None},
      {"empty SGR resets all", "\x1b[1;31m\x1b[m", D, D, D, 0, Underline::None},
      {"basic colours", "\x1b[31;42m", Color::Basic(1), Color::Basic(2), D, 0, Underline::None},
      {"bright colours", "\x1b[91;102m", Color::Basic(9), Color::Basic(10), D, 0, Underline::None},
      {"default colours", "\x1b[31;42m\x1b[39;49m", D, D, D, 0, Underline::None},
      {"256 with ;", "\x1b[38;5;196;48;5;21m", Color::Palette(196), Color::Palette(21), D, 0, Underline::None},
      {"256 with :", "\x1b[38:5:196;48:5:21m", Color::Palette(196), Color::Palette(21), D, 0, Underline::None},
      {"direct with ;", "\x1b[38;2;1;2;3;48;2;4;5;6m", Color::RGB(1, 2, 3), Color::RGB(4, 5, 6), D, 0,
       Underline::None},
      {"direct with : and a colour space", "\x1b[38:2::1:2:3m", Color::RGB(1, 2, 3), D, D, 0, Underline::None},
      {"direct with : without a colour space", "\x1b[38:2:1:2:3m", Color::RGB(1, 2, 3), D, D, 0, Underline::None},
      {"parameters after a ; colour still count", "\x1b[38;5;1;1m", Color::Palette(1), D, D, kBold,
       Underline::None},
      {"parameters after a : colour still count", "\x1b[38:2::1:2:3;1m", Color::RGB(1, 2, 3), D, D, kBold,
       Underline::None},
      {"out of range colour is ignored", "\x1b[38;5;300m", D, D, D, 0, Underline::None},
      {"truncated colour is ignored", "\x1b[38;2;1m", D, D, D, 0, Underline::None},
      {"underline", "\x1b[4m", D, D, D, 0, Underline::Single},
      {"double underline 21", "\x1b[21m", D, D, D, 0, Underline::Double},
      {"underline styles", "\x1b[4:3m", D, D, D, 0, Underline::Curly},
      {"underline 4:0 is none", "\x1b[4m\x1b[4:0m", D, D, D, 0, Underline::None},
      {"underline dotted dashed", "\x1b[4:5m", D, D, D, 0, Underline::Dashed},
      {"underline colour", "\x1b[58;5;9m", D, D, Color::Palette(9), 0, Underline::None},
      {"underline colour direct", "\x1b[58:2::10:20:30m", D, D, Color::RGB(10, 20, 30), 0, Underline::None},
      {"underline colour reset", "\x1b[58;5;9m\x1b[59m", D, D, D, 0, Underline::None},
      {"0 resets the underline colour", "\x1b[58;5;9m\x1b[0m", D, D, D, 0, Underline::None},
      {"unknown parameters are skipped", "\x1b[73;1;999m", D, D, D, kBold, Underline::None},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Style s = StyleAfter(c.input);
    EXPECT_EQ(s.fg, c.fg);
    EXPECT_EQ(s.bg, c.bg);
    EXPECT_EQ(s.underline_color, c.ul);
    EXPECT_EQ(s.attrs, c.attrs);
    EXPECT_EQ(s.underline, c.underline);
  }
}

// One extended colour alone (38 or 48, then 5 and a value or 2 and three)
// takes a shorter path than the walk over the parameters. Random lists,
// mostly of that shape, well formed or not (missing values, values past 255,
// one value too few or too many, ':' forms), applied alone after a reset
// leave the pen as the same list after "0;" in one sequence, which always
// takes the walk.
TEST(Sgr, OneColourAloneAsTheWalk) {
  // The edges of a colour value: 255 is the largest that fits, 256 the first that does not, and ""
  // makes an empty parameter.
  const std::vector<std::string> values = {"", "0", "7", "200", "255", "256", "65535"};
  // Besides plain attributes these hold the pieces of a colour, so a list such as 38;5;7 can also
  // come up by chance in the middle of others.
  const std::vector<std::string> others = {"1", "4", "7", "22", "31", "39", "58", "5", "2", "38", "48"};
  // The fixed seed gives the same lists on each run, so a failing round can be repeated.
  std::mt19937 rng(6568);
  for (int round = 0; round < 3000; ++round) {
    std::vector<std::string> ps;
    if (rng() % 4) {
      ps.push_back(rng() % 2 ? "38" : "48");
      const bool palette = rng() % 2;
      // One time in eight the selector is any value instead of 5 or 2, while the count below still
      // follows the palette choice, as in 38;0;7.
      ps.push_back(rng() % 8 ? (palette ? "5" : "2") : values[rng() % values.size()]);
      int n = palette ? 1 : 3;
      // One list in five is off by one: a palette colour gets 0 or 2 values, a direct one 2 or 4.
      if (rng() % 5 == 0) n += rng() % 2 ? 1 : -1;
      for (int i = 0; i < n; ++i) ps.push_back(values[rng() % values.size()]);
    } else {
      // Counting down to 0 inclusive gives one to six parameters, so the list is never empty here.
      for (int i = int(rng() % 6); i >= 0; --i) ps.push_back(others[rng() % others.size()]);
    }
    std::string list;
    const char sep = rng() % 8 == 0 ? ':' : ';';
    // Only the gap before the second parameter can be ':'; later ones are ';', which gives mixed
    // lists such as 38:5;200.
    for (size_t i = 0; i < ps.size(); ++i) list += (i == 0 ? "" : std::string(1, i == 1 ? sep : ';')) + ps[i];
    SCOPED_TRACE(list);
    // Both engines start with bold and two colours set, so the reset has something to clear on
    // either route.
    const std::string before = "\x1b[1;38;5;9;48;2;1;2;3m";
    Engine walk(3, 1), alone(3, 1);
    walk.Write(before + "\x1b[0;" + list + "mx");
    alone.Write(before + "\x1b[0m\x1b[" + list + "mx");
    ASSERT_EQ(alone.GetCell(0, 0)->style, walk.GetCell(0, 0)->style);
  }
}

// "a" takes column 0, "link" columns 1 to 4 and "b" column 5, so the checks sit on both sides of
// each end of the link. An OSC 8 with an empty address closes it.
TEST(Hyperlinks, Osc8) {
  Engine e(20, 2);
  e.Write("a\x1b]8;;https://example.com/x\x1b\\link\x1b]8;;\x1b\\b");
  EXPECT_EQ(e.GetCell(0, 0)->link, "");
  EXPECT_EQ(e.GetCell(1, 0)->link, "https://example.com/x");
  EXPECT_EQ(e.GetCell(4, 0)->link, "https://example.com/x");
  EXPECT_EQ(e.GetCell(5, 0)->link, "");
}

// The id=7 before the second ';' is a parameter and must not show up in the cell's link.
TEST(Hyperlinks, ParamsBelTerminatorAndSgrReset) {
  Engine e(20, 2);
  e.Write("\x1b]8;id=7;file:///tmp\x07\x1b[1mx\x1b[0my\x1b]8;;\x07z");
  EXPECT_EQ(e.GetCell(0, 0)->link, "file:///tmp");
  EXPECT_EQ(e.GetCell(1, 0)->link, "file:///tmp");  // SGR 0 does not end a link
  EXPECT_EQ(e.GetCell(2, 0)->link, "");
}

TEST(Hyperlinks, SurviveScrollingAndTooLongOnesAreIgnored) {
  Engine e(10, 1);
  // On a one-row screen the line feed pushes the line into the scrollback at once. The literal is
  // split before "a" because a hex escape takes in every hex digit after it.
  e.Write("\x1b]8;;u1\x07" "a\x1b]8;;\x07\r\n");
  EXPECT_EQ(e.ScrollbackCell(0, 0)->link, "u1");
  // One byte past the limit is the shortest link that must be refused.
  std::string lng(kMaxLinkBytes + 1, 'q');
  e.Write("\x1b]8;;" + lng + "\x07" "b");
  EXPECT_EQ(e.GetCell(0, 0)->link, "");
}

TEST(Hyperlinks, ManyDistinctLinksStayBounded) {
  // Far more distinct links than the tables hold, filling them twice over:
  // old ones are collected once their cells are gone, and every new link is
  // still kept, the second time round too.
  Engine e(10, 2);
  // With no scrollback, a line that scrolls off is gone, and with it the last cell that used its
  // link. Otherwise the old links would stay in use.
  e.SetScrollbackCapacity(0);
  for (int i = 0; i < 2 * int(kMaxLinks) + 2000; ++i) {
    const std::string link = "l" + std::to_string(i);
    e.Write("\x1b]8;;" + link + "\x07x\r\n");
    if (i % 97 == 0) {
      // The line feed leaves the newest line on row 0: link 0 is written there, and each later one
      // is written on row 1 and scrolled up.
      ASSERT_EQ(e.GetCell(0, 0)->link, link) << i;
    }
  }
}

TEST(Cells, ReadReplaceCompare) {
  Engine e(5, 2);
  // "e" and the combining accent share one cell of width 1. The link is closed and the pen reset
  // before "b", so the second cell differs in style and link as well as text.
  e.Write("\x1b[1;38;2;9;8;7;4:3;58;5;3m\x1b]8;;u\x07" "e\xcc\x81\x1b]8;;\x07\x1b[m" "b");
  // A copy, kept as the yardstick for the comparisons below while the screen changes.
  Cell a = *e.GetCell(0, 0);
  EXPECT_EQ(a.text, "e\xcc\x81");
  EXPECT_EQ(a.width, 1);
  EXPECT_EQ(a.link, "u");
  EXPECT_EQ(a.style.fg, Color::RGB(9, 8, 7));
  EXPECT_TRUE(a.style.has(kBold));
  EXPECT_EQ(a.style.underline, Underline::Curly);
  EXPECT_EQ(a.style.underline_color, Color::Palette(3));
  EXPECT_NE(a, *e.GetCell(1, 0));

  ASSERT_TRUE(e.SetCell(3, 1, a));
  EXPECT_EQ(*e.GetCell(3, 1), a);
  Cell changed = a;
  // A second mark alone must make the cells unequal, although style, link and width are the same.
  changed.text += "\xcc\x88";
  ASSERT_TRUE(e.SetCell(0, 0, changed));
  EXPECT_EQ(e.GetCell(0, 0)->text, "e\xcc\x81\xcc\x88");
  EXPECT_NE(*e.GetCell(0, 0), a);

  // Columns run from 0 to 4, so 5 is the first one outside. Reads outside the screen give no value
  // and writes there return false.
  EXPECT_FALSE(e.GetCell(5, 0).has_value());
  EXPECT_FALSE(e.GetCell(0, -1).has_value());
  EXPECT_FALSE(e.SetCell(9, 9, a));
}

TEST(Cells, EmptyCellHasNoTextAndWidthOne) {
  Engine e(3, 1);
  Cell c = *e.GetCell(1, 0);
  EXPECT_EQ(c.text, "");
  EXPECT_EQ(c.width, 1);
  EXPECT_EQ(c.link, "");
  // A cell never written equals a default-constructed one, which ties the defaults of Cell to what
  // the engine reports for blanks.
  EXPECT_EQ(c, Cell{});
}

// Pins the size, so a field that makes the packed cell larger fails here.
TEST(Cells, PackedCellIsSixteenBytes) { EXPECT_EQ(sizeof(PackedCell), 16u); }

}  // namespace
}  // namespace vt

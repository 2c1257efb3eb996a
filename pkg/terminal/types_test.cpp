#include "pkg/terminal/types.hpp"

#include "pkg/terminal/emulator.hpp"
#include "pkg/terminal/inputqueue.hpp"
#include "pkg/terminal/transport.hpp"

#include <gtest/gtest.h>

namespace terminal {
namespace {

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

}  // namespace
}  // namespace terminal

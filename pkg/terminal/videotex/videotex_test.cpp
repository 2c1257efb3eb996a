/*
 * Checks the mosaic mapping at its boundary patterns and across the whole contiguous range, then
 * its UTF-8 form and the palette's colours.
 */
#include "pkg/terminal/videotex/videotex.hpp"

#include <gtest/gtest.h>

#include <set>

namespace terminal::videotex {
namespace {

TEST(MosaicRune, Table) {
  struct Case {
    uint8_t p;
    bool separated;
    char32_t want;
  };
  // The cases sit on both sides of 21 and 42, where the offset into the sextant run changes, and
  // at its ends, 1 and 62. The last, 64 + 1, must equal pattern 1 because bits above the sixth are
  // masked off.
  const Case cases[] = {
      {0, false, U' '},       {0, true, U' '},        {1, false, 0x1FB00},    {20, false, 0x1FB13},
      {21, false, 0x258C},    {22, false, 0x1FB14},   {41, false, 0x1FB27},   {42, false, 0x2590},
      {43, false, 0x1FB28},   {62, false, 0x1FB3B},   {63, false, 0x2588},    {1, true, 0xF5101},
      {21, true, 0xF5115},    {63, true, 0xF513F},    {64 + 1, false, 0x1FB00},
  };
  for (const auto& c : cases) EXPECT_EQ(uint32_t(MosaicRune(c.p, c.separated)), uint32_t(c.want)) << int(c.p);
}

TEST(MosaicRune, ContiguousPatternsCoverTheSextantsOnce) {
  std::set<char32_t> seen;
  // Leaving out 21, 42 and 63, 60 patterns remain for the 60 code points U+1FB00-U+1FB3B, so no
  // repeats and no strays together mean no gaps.
  for (int p = 1; p < 64; ++p) {
    const char32_t r = MosaicRune(uint8_t(p), false);
    EXPECT_TRUE(seen.insert(r).second) << p;
    if (p != 21 && p != 42 && p != 63) {
      EXPECT_TRUE(r >= 0x1FB00 && r <= 0x1FB3B) << p;
    }
  }
}

TEST(MosaicText, IsTheUTF8OfTheRune) {
  EXPECT_EQ(MosaicText(0, false), " ");
  EXPECT_EQ(MosaicText(63, false), "\u2588");
  EXPECT_EQ(MosaicText(21, false), "\u258C");
  EXPECT_EQ(MosaicText(1, false), "\U0001FB00");
  EXPECT_EQ(MosaicText(63, true), "\U000F513F");
}

TEST(VideotexPalette, OpaquePrimaries) {
  EXPECT_EQ(videotexPalette[0], (NRGBA{0, 0, 0, 255}));
  EXPECT_EQ(videotexPalette[1], (NRGBA{255, 0, 0, 255}));
  EXPECT_EQ(videotexPalette[3], (NRGBA{255, 255, 0, 255}));
  EXPECT_EQ(videotexPalette[4], (NRGBA{0, 0, 255, 255}));
  EXPECT_EQ(videotexPalette[6], (NRGBA{0, 255, 255, 255}));
  EXPECT_EQ(videotexPalette[7], (NRGBA{255, 255, 255, 255}));
}

}  // namespace
}  // namespace terminal::videotex

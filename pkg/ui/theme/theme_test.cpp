/*
 * Checks the theme's helpers: the hover tint, the breaking of ligatures, the box and border
 * drawing, the font collection and the application icon. The drawing tests hand a helper a bare
 * context over a local operation list, then read back the operation it added and the size it
 * returned. Fonts and icon are built once and shared, so those tests also compare addresses to
 * show that repeated calls return the same object.
 */
#include "pkg/ui/theme/theme.hpp"

#include <thread>

#include <fmt/format.h>

#include <gtest/gtest.h>

namespace theme {
namespace {

// Puts the alpha beside the colour, so a failed comparison prints both in readable form.
std::string hex(NRGBA c) { return fmt::format("#{:02X}{:02X}{:02X}/{:02X}", c.R, c.G, c.B, c.A); }

TEST(Hover, LightensByLumaWithTheTintBounded) {
  // Hover moves each channel towards 255 by t = 40 / (255 - luma), held between 0.2 and 0.6.
  // Accent has a luma of about 152.8, so t = 40 / 102.2 = 0.39 and its red goes from 88 to 153
  // (0x99). Black would get 0.157 and is raised to 0.2, giving 51 (0x33).
  struct {
    NRGBA in, want;
  } cases[] = {
      {ButtonBg, gfx::RGB(0x515764)},              // t = 0.2
      {Accent, gfx::RGB(0x99C9FF)},                // t ≈ 0.3915
      {Success, gfx::RGB(0x80D18B)},
      {gfx::RGB(0x000000), gfx::RGB(0x333333)},
      {gfx::RGB(0xC0C0C0), gfx::RGB(0xE6E6E6)},    // t capped at 0.6
      {gfx::RGB(0xFFFF00), gfx::RGB(0xFFFF99)},
      {gfx::RGB(0xFFFFFF), gfx::RGB(0xFFFFFF)},    // d = 0
      {gfx::RGBA(0x000000, 0x40), gfx::RGBA(0x333333, 0x40)},  // alpha kept
  };
  for (auto& c : cases) EXPECT_EQ(hex(Hover(c.in)), hex(c.want)) << hex(c.in);
}

TEST(Plain, BreaksOperatorPairsOnly) {
  // A separator goes between two neighbouring operators, so three equals signs get two. The comma
  // isn't in the operator list, and texts shorter than two bytes are returned before the walk
  // starts.
  struct {
    std::string in, want;
  } cases[] = {
      {"a->b", "a-\u200C>b"},
      {"x===y", "x=\u200C=\u200C=y"},
      {"a, b", "a, b"},
      {"x", "x"},
      {"", ""},
      {"\u00E9", "\u00E9"},      // one two-byte character: walked, unchanged
      {"a`-`b", "a`-`b"},        // backtick is not an operator
      {"(\"hi\")", "(\u200C\"hi\"\u200C)"},
  };
  for (auto& c : cases) EXPECT_EQ(Plain(c.in), c.want) << c.in;
}

// The context only points to ops, so the list must outlive it. Metric keeps its default unless a
// test sets it.
gfx::Context ctxOf(gfx::Ops& ops, gfx::Point min, gfx::Point max) {
  gfx::Context c;
  c.Ops = &ops;
  c.Constraints = {min, max};
  return c;
}

TEST(FillRoundedBox, TakesTheMinimumWhereSetElseTheMaximum) {
  gfx::Ops ops;
  EXPECT_EQ(FillRoundedBox(ctxOf(ops, {0, 0}, {300, 40}), Surface, RadiusSmall).Size, (gfx::Point{300, 40}));
  // The axes are decided separately: x takes its minimum of 120, while y has a minimum of 0 and
  // takes the maximum of 40.
  EXPECT_EQ(FillRoundedBox(ctxOf(ops, {120, 0}, {300, 40}), Surface, 0).Size, (gfx::Point{120, 40}));
  ASSERT_EQ(ops.Size(), 2u);
  auto& a = std::get<gfx::FillRRectOp>(ops.List()[0].V);
  EXPECT_EQ(a.Shape, gfx::RRect::Of({{0, 0}, {300, 40}}, 4));
  EXPECT_EQ(std::get<NRGBA>(a.Paint), Surface);
  EXPECT_FALSE(std::get<gfx::FillRRectOp>(ops.List()[1].V).Shape.Rounded());
}

TEST(DrawBorder, InsetsByHalfTheWidthInWholePixels) {
  // The inset is int(w / 2): a width of 3 gives 1, so 100 x 50 becomes (1, 1) to (99, 49). In a
  // box 2 pixels wide that inset leaves nothing between the sides, and the outline falls back to
  // the whole box.
  struct {
    float widthDp;
    gfx::Point box;
    gfx::RectF want;
    float wantW;
  } cases[] = {
      {0, {100, 50}, {{0, 0}, {100, 50}}, 1},  // no width: a 1-pixel line on the edge
      {1, {100, 50}, {{0, 0}, {100, 50}}, 1},
      {3, {100, 50}, {{1, 1}, {99, 49}}, 3},
      {3, {2, 50}, {{0, 0}, {2, 50}}, 3},      // twice the half width: the whole box
  };
  for (auto& c : cases) {
    gfx::Ops ops;
    EXPECT_EQ(DrawBorder(ctxOf(ops, c.box, c.box), Border, c.widthDp, 6).Size, c.box);
    auto& s = std::get<gfx::StrokeRRectOp>(ops.List()[0].V);
    EXPECT_EQ(s.Shape.Rect, c.want) << c.widthDp;
    EXPECT_EQ(s.Width, c.wantW);
    // The radius stays at 6 whatever the inset.
    EXPECT_EQ(s.Shape.Radii[0], 6);
  }
}

TEST(FontCollection, BuiltOnceInOrder) {
  const auto& a = FontCollection();
  const auto& b = FontCollection();
  EXPECT_EQ(&a, &b);
  // Has to stop the test on failure: a face that doesn't parse is left out, which would shift or
  // overrun the indices below.
  ASSERT_EQ(a.size(), 4u);
  for (int i = 0; i < 3; i++) EXPECT_EQ(a[i].Font.Typeface, TerminalMono);
  EXPECT_EQ(a[0].Font.Weight, gfx::WeightNormal);
  EXPECT_EQ(a[1].Font.Weight, gfx::WeightMedium);
  // Medium reuses the parsed regular face, so both entries carry the same face id.
  EXPECT_EQ(a[1].Face, a[0].Face);
  EXPECT_EQ(a[2].Font.Weight, gfx::WeightBold);
  EXPECT_EQ(a[3].Font.Typeface, std::string("Quindle Icons"));
  EXPECT_EQ(gfx::InfoOf(a[2].Face).Style, "Bold");
}

TEST(Icons, EveryNamedCodePointHasAGlyph) {
  const char32_t cps[] = {0xE000, 0xE002, 0xE02C, 0xE034, 0xE037, 0xE0DA, 0xE145, 0xE149, 0xE14D, 0xE14E, 0xE152, 0xE15A,
                          0xE161, 0xE162, 0xE164, 0xE166, 0xE16C, 0xE1A1, 0xE1DB, 0xE242, 0xE24D, 0xE25B, 0xE25F, 0xE2BD,
                          0xE2C2, 0xE2C4, 0xE2C7, 0xE2C8, 0xE2CC, 0xE30A, 0xE30C, 0xE3A1, 0xE3C6, 0xE3C9, 0xE3F4, 0xE412,
                          0xE574, 0xE5C4, 0xE5C5, 0xE5C7, 0xE5C8, 0xE5C9, 0xE5CA, 0xE5CC, 0xE5CD, 0xE5D2, 0xE5D4, 0xE5D5,
                          0xE5D8, 0xE5DA, 0xE5DB, 0xE627, 0xE675, 0xE6B1, 0xE6B8, 0xE73C, 0xE834, 0xE835, 0xE86F, 0xE872,
                          0xE873, 0xE875, 0xE877, 0xE881, 0xE887, 0xE889, 0xE88A, 0xE88E, 0xE897, 0xE89C, 0xE89E, 0xE8B5,
                          0xE8B6, 0xE8B8, 0xE8D5, 0xE8EC, 0xE8EF, 0xE8F0, 0xE8F4, 0xE8F5, 0xE8FB, 0xE949, 0xE9A2, 0xE9B0,
                          0xE9BA, 0xEB8E, 0xEEF2, 0xF06D, 0xF1CF, 0xF2FD, 0xF2FE, 0xF3BF, 0xF705, 0xF717};
  EXPECT_EQ(std::size(cps), 94u);
  gfx::FaceId icons = FontCollection()[3].Face;
  for (char32_t cp : cps) EXPECT_NE(gfx::GlyphIndex(icons, IconCodePoint(cp)), 0u) << std::hex << uint32_t(cp);
  // Pairs that share a glyph draw the same.
  EXPECT_EQ(gfx::GlyphIndex(icons, IconCodePoint(0xF2FE)), gfx::GlyphIndex(icons, 0xE949));
  EXPECT_EQ(gfx::GlyphIndex(icons, IconCodePoint(0xF3BF)), gfx::GlyphIndex(icons, 0xE8EC));
}

TEST(Icons, IconIsOneCentredLabelInTheIconFont) {
  auto th = NewDarkTheme();
  gfx::Ops ops;
  gfx::Context ctx = ctxOf(ops, {100, 0}, {100, 100});
  // One pixel per unit makes the 20 sp icon 20 pixels wide, so centring it in 100 puts it at (100
  // - 20) / 2 = 40.
  ctx.Metric = {1, 1};
  gfx::Dimensions d = Icon(*th, ctx, "\uE5CD", TextSecondary, 20);
  EXPECT_EQ(d.Size.X, 100);
  ASSERT_EQ(ops.Size(), 1u);
  auto& t = std::get<gfx::TextOp>(ops.List()[0].V);
  ASSERT_EQ(t.Glyphs.size(), 1u);
  EXPECT_EQ(t.Glyphs[0].Face, FontCollection()[3].Face);
  EXPECT_EQ(t.Size, 20);
  EXPECT_EQ(t.Color, TextSecondary);
  EXPECT_NEAR(t.Origin.X, 40, 1);  // a 20 px icon centred in 100
}

TEST(NewDarkTheme, PaletteAndFace) {
  auto th = NewDarkTheme();
  EXPECT_EQ(th->Face, TerminalMono);
  EXPECT_EQ(th->Palette.Bg, Bg);
  EXPECT_EQ(th->Palette.Fg, Text);
  EXPECT_EQ(th->Palette.ContrastBg, Accent);
  EXPECT_EQ(th->Palette.ContrastFg, Text);
  EXPECT_EQ(th->Shaper->Collection().size(), 4u);
}

TEST(AppIcon, DecodesOnceEvenWhenAskedTogether) {
  gfx::ImagePtr a, b;
  {
    // The threads join at the end of this block, so a and b are both written before they are
    // compared.
    std::jthread t1([&] { a = AppIcon(); }), t2([&] { b = AppIcon(); });
  }
  ASSERT_TRUE(a);
  EXPECT_EQ(a, b);
  EXPECT_EQ(a, AppIcon());
  // The size tells the decoded icon from the 1 x 1 fallback, which is also a valid pointer and
  // would pass the checks above.
  EXPECT_EQ(a->Width(), 512);
  EXPECT_EQ(a->Height(), 512);
  EXPECT_EQ(a->At(0, 0).A, 0);      // transparent corner
  EXPECT_EQ(a->At(256, 40), Bg);    // the card
}

}  // namespace
}  // namespace theme

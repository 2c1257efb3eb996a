// Shaping with the embedded faces: advances, fallback order, ellipsis, UTF-8.
#include <cmath>

#include <gtest/gtest.h>

#include "pkg/ui/gfx/fonts.hpp"
#include "pkg/ui/gfx/label.hpp"
#include "pkg/ui/gfx/shaper.hpp"

namespace gfx {
namespace {

struct Faces {
  FaceId regular = *ParseFace(fonts::MonoRegular());
  FaceId bold = *ParseFace(fonts::MonoBold());
  FaceId icons = *ParseFace(fonts::Icons());
};
Faces& faces() {
  static Faces f;
  return f;
}
Shaper make(bool system = false) {
  Faces& f = faces();
  return Shaper({{{"TerminalMono"}, f.regular}, {{"TerminalMono", FontStyle::Regular, WeightBold}, f.bold},
                 {{"Icons"}, f.icons}},
                system);
}

TEST(Shaper, EmbeddedFacesParseWithTheirOwnNames) {
  FaceInfo r = InfoOf(faces().regular), b = InfoOf(faces().bold), i = InfoOf(faces().icons);
  EXPECT_EQ(r.Family, "DejaVu Sans Mono");
  EXPECT_TRUE(r.FixedPitch);
  EXPECT_EQ(b.Style, "Bold");
  EXPECT_NE(GlyphIndex(faces().icons, 0xE5CD), 0u);  // close
  EXPECT_EQ(ParseFace(std::span<const unsigned char>()).has_value(), false);
}

TEST(Shaper, MonospacedRunAdvancesByOneCellPerCharacter) {
  Shaper s = make();
  ShapedLine l = s.Shape("ls -la", {"TerminalMono"}, 20);
  ASSERT_EQ(l.Glyphs.size(), 6u);
  float cell = l.Glyphs[1].X;
  EXPECT_GT(cell, 10);
  EXPECT_FLOAT_EQ(l.Width, cell * 6);
  EXPECT_FLOAT_EQ(l.Glyphs[5].X, cell * 5);
  EXPECT_GT(l.Ascent, 10);
  EXPECT_GT(l.Descent, 2);
}

TEST(Shaper, WeightPicksTheClosestFace) {
  Shaper s = make();
  EXPECT_EQ(s.Resolve({"TerminalMono", FontStyle::Regular, WeightBold}, 'a').first, faces().bold);
  EXPECT_EQ(s.Resolve({"TerminalMono", FontStyle::Regular, WeightMedium}, 'a').first, faces().regular);
  // Italic without an italic face: slanted by the renderer.
  EXPECT_TRUE(s.Shape("a", {"TerminalMono", FontStyle::Italic}, 12).Oblique);
}

TEST(Shaper, MissingCharactersComeFromTheOtherFacesOfTheCollection) {
  Shaper s = make();
  auto [face, glyph] = s.Resolve({"TerminalMono"}, 0xE5CD);
  EXPECT_EQ(face, faces().icons);
  EXPECT_NE(glyph, 0u);
  // Nobody has it and no system fallback: the primary face's missing glyph.
  auto [f2, g2] = s.Resolve({"TerminalMono"}, 0x0378);  // unassigned
  EXPECT_EQ(f2, faces().regular);
  EXPECT_EQ(g2, 0u);
}

TEST(Shaper, DefaultIgnorablesProduceNoGlyph) {
  Shaper s = make();
  EXPECT_EQ(s.Shape("a\u200C>b", {"TerminalMono"}, 12).Glyphs.size(), 3u);
  EXPECT_EQ(s.Shape("\u2764\uFE0F", {"TerminalMono"}, 12).Glyphs.size(), 1u);
}

TEST(Shaper, InvalidUTF8BecomesReplacementCharacters) {
  struct Case {
    std::string in;
    std::vector<char32_t> want;
  } cases[] = {
      {"a\xC3\xA9", {'a', 0xE9}},
      {"\xFF", {0xFFFD}},
      {"\xE4\xB8", {0xFFFD, 0xFFFD}},          // cut short
      {"\xC0\xAF", {0xFFFD, 0xFFFD}},          // overlong
      {"\xED\xA0\x80", {0xFFFD, 0xFFFD, 0xFFFD}},  // surrogate
      {"\xF0\x9F\x98\x80", {0x1F600}},
  };
  for (auto& c : cases) {
    std::vector<char32_t> got;
    for (size_t i = 0; i < c.in.size();) got.push_back(DecodeRune(c.in, i));
    EXPECT_EQ(got, c.want) << c.in;
  }
}

TEST(Shaper, EllipsisCutsToFitTheWidth) {
  Shaper s = make();
  Font f{"TerminalMono"};
  float cell = s.Shape("x", f, 20).Width;
  ShapedLine l = s.Shape("abcdefghij", f, 20, cell * 5.5f);
  EXPECT_TRUE(l.Truncated);
  EXPECT_EQ(l.Text, "abcd\u2026");
  EXPECT_LE(l.Width, cell * 5.5f);
  EXPECT_EQ(s.Shape("abc", f, 20, cell * 3).Text, "abc");  // exactly fits
  EXPECT_EQ(s.Shape("abc", f, 20, cell * 0.5f).Glyphs.size(), 0u);
}

// A cell's cluster is shaped as a unit: a letter and its combining marks
// come out as the font composes and attaches them, inside the box.
TEST(Shaper, ClustersComposeAndStayInTheirBox) {
  Shaper s = make();
  Font f{"TerminalMono"};
  float cell = s.Shape("x", f, 20).Width;
  struct Case {
    const char* name;
    std::string decomposed;
    char32_t composed;
  } cases[] = {
      {"e acute", "e\u0301", 0xE9},
      {"n tilde", "n\u0303", 0xF1},
      {"e dot below circumflex", "e\u0323\u0302", 0x1EC7},
      {"e circumflex dot below", "e\u0302\u0323", 0x1EC7},  // canonical reordering
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ShapedCluster& sc = s.ShapeCluster(c.decomposed, f, 20, cell);
    ASSERT_EQ(sc.Glyphs.size(), 1u);
    EXPECT_EQ(sc.Glyphs[0].Index, s.Resolve(f, c.composed).second);
    EXPECT_NEAR(sc.Glyphs[0].X, 0, 0.01);
    EXPECT_EQ(sc.Scale, 1);
  }
  // A letter and a mark the face has but does not compose with it: the
  // mark is attached by the font over the letter, not after it.
  const ShapedCluster& q = s.ShapeCluster("q\u0301", f, 20, cell);
  ASSERT_EQ(q.Glyphs.size(), 2u);
  InkSpan mark = InkOf(q.Glyphs[1].Face, q.Glyphs[1].Index, 20);
  EXPECT_GE(q.Glyphs[1].X + mark.X0, -0.5f);
  EXPECT_LE(q.Glyphs[1].X + mark.X1, cell + 0.5f);

  // Narrower than the box: centred. Wider: squeezed to fit.
  const ShapedCluster& wide = s.ShapeCluster("a\u0301", f, 20, 2 * cell, true);
  EXPECT_NEAR(wide.Glyphs[0].X, cell / 2, 0.01);
  const ShapedCluster& squeezed = s.ShapeCluster("ab", f, 20, cell);
  EXPECT_NEAR(squeezed.Scale, 0.5f, 0.01);
  // Repeated requests are served from the cache.
  EXPECT_EQ(&s.ShapeCluster("e\u0301", f, 20, cell), &s.ShapeCluster("e\u0301", f, 20, cell));
}

// An emoji sequence joined by U+200D in one cell becomes the colour face's
// single picture for it.
TEST(Shaper, JoinedEmojiSequenceIsOnePicture) {
  Shaper s = make(true);
  Font f{"TerminalMono"};
  auto [face, glyph] = s.Resolve(f, 0x1F469);
  if (glyph == 0 || !InfoOf(face).Color) GTEST_SKIP() << "no colour emoji font installed (fonts-noto-color-emoji)";
  float cell = s.Shape("x", f, 20).Width;
  const ShapedCluster& sc = s.ShapeCluster("\U0001F469\u200D\U0001F4BB", f, 20, 2 * cell, true);
  ASSERT_EQ(sc.Glyphs.size(), 1u);
  EXPECT_EQ(sc.Glyphs[0].Face, face);
  EXPECT_NE(sc.Glyphs[0].Index, glyph);  // not the woman alone
}

TEST(Label, WrapsAtSpacesAndLimitsLines) {
  Shaper s = make();
  Ops ops;
  Context ctx;
  ctx.Ops = &ops;
  float cell = s.Shape("x", {"TerminalMono"}, 10).Width;
  ctx.Constraints = Constraints::Loose({int(std::ceil(cell * 11)), 1000});
  Label l{&s, {"TerminalMono"}, 10, {255, 255, 255, 255}};
  Dimensions d = l.Layout(ctx, "alpha beta gamma delta");
  int lh = LineHeight(s, {"TerminalMono"}, 10);
  EXPECT_EQ(d.Size.Y, 2 * lh);  // "alpha beta" / "gamma delta"
  ASSERT_EQ(ops.Size(), 2u);
  EXPECT_EQ(std::get<TextOp>(ops.List()[1].V).Text, "gamma delta");
  ops.Reset();
  l.MaxLines = 1;
  d = l.Layout(ctx, "alpha beta gamma delta");
  EXPECT_EQ(d.Size.Y, lh);
  EXPECT_EQ(std::get<TextOp>(ops.List()[0].V).Text, "alpha beta\u2026");
}

}  // namespace
}  // namespace gfx

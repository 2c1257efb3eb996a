// Drawing operations rendered by OpenGL into pixels, checked by probes.
#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "pkg/ui/gfx/atlas.hpp"
#include "pkg/ui/gfx/fonts.hpp"
#include "pkg/ui/gfx/label.hpp"
#include "pkg/ui/gfx/offscreen.hpp"
#include "pkg/ui/gfx/ops.hpp"

namespace gfx {
namespace {

constexpr NRGBA kBg{0, 0, 0, 255};
constexpr NRGBA kRed{255, 0, 0, 255};
constexpr NRGBA kGreen{0, 255, 0, 255};
constexpr NRGBA kBlue{0, 0, 255, 255};
constexpr NRGBA kWhite{255, 255, 255, 255};

bool haveDisplay() {
  return std::getenv("DISPLAY") || std::getenv("WAYLAND_DISPLAY") || std::getenv("SDL_VIDEODRIVER");
}

class Render : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!haveDisplay()) GTEST_SKIP() << "no display: run under xvfb-run (scripts/run-tests does)";
  }
  Image draw(const Ops& ops, Point size = {100, 100}, NRGBA clear = kBg) {
    auto img = DrawOffscreen(ops, size, clear);
    EXPECT_TRUE(img.has_value()) << (img ? "" : img.error().Text());
    return img ? std::move(*img) : Image(0, 0);
  }
};

std::string str(NRGBA c) { return fmt::format("#{:02X}{:02X}{:02X}/{}", c.R, c.G, c.B, c.A); }
#define EXPECT_PIXEL(img, x, y, want) EXPECT_EQ(str((img).At(x, y)), str(want)) << "at (" << (x) << "," << (y) << ")"

TEST_F(Render, FillRectCoversExactlyItsPixels) {
  Ops ops;
  FillRect(ops, {{10, 10}, {50, 30}}, kRed);
  Image img = draw(ops);
  EXPECT_PIXEL(img, 10, 10, kRed);
  EXPECT_PIXEL(img, 49, 29, kRed);
  EXPECT_PIXEL(img, 9, 10, kBg);
  EXPECT_PIXEL(img, 50, 29, kBg);
  EXPECT_PIXEL(img, 49, 30, kBg);
}

TEST_F(Render, TranslucentFillBlendsOverWhatIsBelow) {
  Ops ops;
  FillRect(ops, {{0, 0}, {100, 100}}, kWhite);
  FillRect(ops, {{0, 0}, {50, 50}}, NRGBA{0, 0, 0, 128});
  Image img = draw(ops);
  NRGBA c = img.At(10, 10);
  EXPECT_NEAR(c.R, 127, 2);
  EXPECT_EQ(c.A, 255);
}

TEST_F(Render, RoundedBoxLeavesCornersOut) {
  Ops ops;
  ops.Add(FillRRectOp{RRect::Of({{0, 0}, {40, 40}}, 10), kGreen});
  Image img = draw(ops);
  EXPECT_PIXEL(img, 0, 0, kBg);
  EXPECT_PIXEL(img, 1, 1, kBg);
  EXPECT_PIXEL(img, 39, 39, kBg);
  EXPECT_PIXEL(img, 20, 20, kGreen);
  EXPECT_PIXEL(img, 20, 0, kGreen);
  EXPECT_PIXEL(img, 0, 20, kGreen);
  EXPECT_PIXEL(img, 39, 20, kGreen);
}

TEST_F(Render, GradientEndsAreFlatAndTheMiddleMixes) {
  Ops ops;
  ops.Add(FillRRectOp{RRect::Of({{0, 0}, {100, 20}}, 0), LinearGradient{{10, 0}, {90, 0}, kRed, kBlue}});
  Image img = draw(ops);
  EXPECT_PIXEL(img, 0, 10, kRed);
  EXPECT_PIXEL(img, 8, 10, kRed);
  EXPECT_PIXEL(img, 92, 10, kBlue);
  EXPECT_PIXEL(img, 99, 10, kBlue);
  NRGBA mid = img.At(50, 10);
  EXPECT_NEAR(mid.R, 127, 6);
  EXPECT_NEAR(mid.B, 127, 6);
}

TEST_F(Render, RectClipCutsAtItsEdges) {
  Ops ops;
  {
    auto c = PushClip(ops, {{20, 20}, {60, 60}});
    FillRect(ops, {{0, 0}, {100, 100}}, kGreen);
  }
  FillRect(ops, {{0, 90}, {10, 100}}, kRed);  // after the pop: unclipped again
  Image img = draw(ops);
  EXPECT_PIXEL(img, 19, 30, kBg);
  EXPECT_PIXEL(img, 20, 30, kGreen);
  EXPECT_PIXEL(img, 59, 59, kGreen);
  EXPECT_PIXEL(img, 60, 59, kBg);
  EXPECT_PIXEL(img, 30, 60, kBg);
  EXPECT_PIXEL(img, 5, 95, kRed);
}

TEST_F(Render, RoundedClipCutsCornersAndNests) {
  Ops ops;
  {
    auto c = PushClip(ops, {{20, 20}, {80, 80}}, 15);
    {
      auto inner = PushClip(ops, {{50, 0}, {100, 100}});
      FillRect(ops, {{0, 0}, {100, 100}}, kGreen);
    }
    FillRect(ops, {{0, 0}, {50, 100}}, kBlue);
  }
  FillRect(ops, {{0, 0}, {10, 10}}, kRed);
  Image img = draw(ops);
  EXPECT_PIXEL(img, 21, 21, kBg);    // rounded corner of the outer clip
  EXPECT_PIXEL(img, 78, 78, kBg);
  EXPECT_PIXEL(img, 60, 50, kGreen); // inside both clips
  EXPECT_PIXEL(img, 30, 50, kBlue);  // outside the inner clip, inside the outer
  EXPECT_PIXEL(img, 85, 50, kBg);
  EXPECT_PIXEL(img, 5, 5, kRed);     // after both pops nothing clips
}

TEST_F(Render, NearestSamplingKeepsHardEdgesAndSmoothDoesNot) {
  auto checker = std::make_shared<Image>(2, 2);
  checker->Set(0, 0, kBg);
  checker->Set(1, 0, kWhite);
  checker->Set(0, 1, kWhite);
  checker->Set(1, 1, kBg);
  Ops ops;
  ops.Add(ImageOp{checker, {{0, 0}, {40, 40}}, Filter::Nearest});
  ops.Add(ImageOp{checker, {{50, 0}, {90, 40}}, Filter::Linear});
  Image img = draw(ops, {100, 50}, kRed);
  EXPECT_PIXEL(img, 19, 5, kBg);
  EXPECT_PIXEL(img, 20, 5, kWhite);
  EXPECT_PIXEL(img, 19, 25, kWhite);
  EXPECT_PIXEL(img, 20, 25, kBg);
  NRGBA soft = img.At(50 + 19, 15);
  EXPECT_GT(soft.R, 10);
  EXPECT_LT(soft.R, 245);
}

TEST_F(Render, TransformsMoveAndScale) {
  Ops ops;
  {
    auto t = TransformStack(ops, Affine::Offset(Point{30, 40}));
    auto s = TransformStack(ops, Affine::Scale({0, 0}, {2, 3}));
    FillRect(ops, {{0, 0}, {10, 10}}, kRed);  // becomes (30,40)-(50,70)
  }
  Image img = draw(ops);
  EXPECT_PIXEL(img, 30, 40, kRed);
  EXPECT_PIXEL(img, 49, 69, kRed);
  EXPECT_PIXEL(img, 50, 50, kBg);
  EXPECT_PIXEL(img, 40, 70, kBg);
}

TEST_F(Render, RecordedMacroReplaysUnderAnOffset) {
  Ops ops;
  Macro m = ops.Record();
  FillRect(ops, {{0, 0}, {10, 10}}, kBlue);
  CallOp call = m.Stop();
  EXPECT_EQ(ops.Size(), 0u);
  {
    auto t = PushOffset(ops, {60, 60});
    call.Add(ops);
  }
  Image img = draw(ops);
  EXPECT_PIXEL(img, 5, 5, kBg);
  EXPECT_PIXEL(img, 65, 65, kBlue);
}

TEST_F(Render, StrokedOutlineLeavesTheInsideEmpty) {
  Ops ops;
  ops.Add(StrokeRRectOp{RRect::Of({{10.5f, 10.5f}, {89.5f, 89.5f}}, 0), 1, kWhite});
  Image img = draw(ops);
  EXPECT_GT(img.At(50, 10).R, 200);
  EXPECT_GT(img.At(10, 50).R, 200);
  EXPECT_PIXEL(img, 50, 50, kBg);
  EXPECT_PIXEL(img, 50, 5, kBg);
}

TEST_F(Render, PathsFillConvexAndConcaveShapes) {
  Ops ops;
  Path tri;
  tri.MoveTo({0, 0}).LineTo({40, 0}).LineTo({0, 40}).Close();
  ops.Add(FillPathOp{tri, kRed});
  Path ell;  // an L: the notch at the top right stays empty
  ell.MoveTo({50, 50}).LineTo({60, 50}).LineTo({60, 80}).LineTo({90, 80}).LineTo({90, 90}).LineTo({50, 90}).Close();
  ops.Add(FillPathOp{ell, kGreen});
  Image img = draw(ops);
  EXPECT_PIXEL(img, 5, 5, kRed);
  EXPECT_PIXEL(img, 35, 35, kBg);
  EXPECT_PIXEL(img, 55, 60, kGreen);
  EXPECT_PIXEL(img, 85, 85, kGreen);
  EXPECT_PIXEL(img, 80, 60, kBg);
}

TEST_F(Render, MoreThan65536VerticesAllDraw) {
  // 16-bit indices: the draw list must start new vertex ranges on its own.
  Ops ops;
  for (int y = 0; y < 200; y++)
    for (int x = 0; x < 200; x++) FillRect(ops, {{x, y}, {x + 1, y + 1}}, (x + y) % 2 ? kRed : kGreen);
  Image img = draw(ops, {200, 200});
  EXPECT_PIXEL(img, 0, 0, kGreen);
  EXPECT_PIXEL(img, 199, 198, kRed);
  EXPECT_PIXEL(img, 199, 199, kGreen);
}

// Text: the embedded face draws Latin; CJK and emoji come from fontconfig.
class Text : public Render {
 protected:
  void SetUp() override {
    Render::SetUp();
    if (IsSkipped()) return;
    auto r = ParseFace(fonts::MonoRegular());
    ASSERT_TRUE(r.has_value());
    shaper = std::make_unique<Shaper>(std::vector<FontFace>{{{"TerminalMono"}, *r}});
  }
  // Draws text in white at 40 px on black; returns the picture.
  Image drawText(const std::string& s) {
    Ops ops;
    Context ctx;
    ctx.Ops = &ops;
    ctx.Constraints = Constraints::Loose({200, 100});
    Label{shaper.get(), {"TerminalMono"}, 40, kWhite}.Layout(ctx, s);
    return draw(ops, {200, 100});
  }
  static int lit(const Image& img) {
    int n = 0;
    for (int y = 0; y < img.Height(); y++)
      for (int x = 0; x < img.Width(); x++) n += img.At(x, y).R > 128 || img.At(x, y).G > 128;
    return n;
  }
  std::unique_ptr<Shaper> shaper;
};

TEST_F(Text, LatinDrawsFromTheEmbeddedFace) {
  Image img = drawText("M");
  EXPECT_GT(lit(img), 100);
}

TEST_F(Text, CJKIdeographIsARealGlyphFromAFallbackFace) {
  auto [face, glyph] = shaper->Resolve({"TerminalMono"}, U'\u4E2D');
  if (glyph == 0) GTEST_SKIP() << "no CJK font installed (fonts-noto-cjk)";
  EXPECT_NE(face, shaper->Collection()[0].Face);
  Image img = drawText("\u4E2D");
  // Not the missing-glyph box: 中 has a vertical stroke through its middle
  // that the box lacks, and the box's outline is hollow.
  Image box = drawText("\u0378");  // unassigned: the missing-glyph box
  EXPECT_GT(lit(img), 100);
  EXPECT_NE(lit(img), lit(box));
  int mid = 0;
  for (int y = 0; y < 100; y++) mid += img.At(int(std::lround(shaper->Shape("\u4E2D", {"TerminalMono"}, 40).Width / 2)), y).R > 128;
  EXPECT_GT(mid, 20);
}

TEST_F(Text, EmojiDrawsInColour) {
  auto [face, glyph] = shaper->Resolve({"TerminalMono"}, U'\U0001F600');
  if (glyph == 0) GTEST_SKIP() << "no emoji font installed (fonts-noto-color-emoji)";
  Image img = drawText("\U0001F600");
  // Drawn in white, a monochrome glyph has R == G == B; the emoji's yellow does not.
  int coloured = 0;
  for (int y = 0; y < img.Height(); y++)
    for (int x = 0; x < img.Width(); x++) {
      NRGBA c = img.At(x, y);
      coloured += c.R > 150 && c.G > 100 && c.B < 80;
    }
  EXPECT_GT(coloured, 50);
}

// The emoji font's one strike is about 109 pixels: kept at that size, some
// 50 emoji filled a page, and a screen of emoji at text size filled all of
// them and emptied the atlas. Kept at the size drawn, they fit one page.
TEST_F(Text, EmojiAtTextSizeFitTheAtlas) {
  auto [face, glyph] = shaper->Resolve({"TerminalMono"}, U'\U0001F600');
  if (glyph == 0) GTEST_SKIP() << "no emoji font installed (fonts-noto-color-emoji)";
  Atlas& a = Atlas::Get();
  a.BeginFrame();
  const uint64_t generation = a.Generation();
  int kept = 0, asked = 0;
  for (char32_t cp = 0x1F600; cp < 0x1F650; cp++) {
    auto [f, g] = shaper->Resolve({"TerminalMono"}, cp);
    if (g == 0) continue;
    for (float px : {18.0f, 20.0f, 22.0f, 24.0f}) {
      asked++;
      if (auto got = a.Glyph(f, g, px, false)) {
        kept++;
        EXPECT_LE(got->Box.Dx(), 2 * px) << "U+" << std::hex << uint32_t(cp);
      }
    }
  }
  EXPECT_EQ(kept, asked);
  a.BeginFrame();
  EXPECT_EQ(a.Generation(), generation) << "the atlas filled up and was emptied";
}

}  // namespace
}  // namespace gfx

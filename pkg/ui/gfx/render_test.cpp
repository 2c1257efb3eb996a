// Drawing operations rendered by OpenGL into pixels, checked by probes.
#include <cmath>
#include <cstdlib>

#include <SDL.h>
#include <fmt/format.h>

#include <gtest/gtest.h>

#include "pkg/ui/gfx/atlas.hpp"
#include "pkg/ui/gfx/fonts.hpp"
#include "pkg/ui/gfx/label.hpp"
#include "pkg/ui/gfx/offscreen.hpp"
#include "pkg/ui/gfx/ops.hpp"
#include "pkg/ui/gfx/renderer.hpp"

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
  // Records text in white at px (40 by default) from the top left.
  void addText(Ops& ops, const std::string& s, float px = 40) {
    Context ctx;
    ctx.Ops = &ops;
    ctx.Constraints = Constraints::Loose({200, 100});
    Label{shaper.get(), {"TerminalMono"}, px, kWhite}.Layout(ctx, s);
  }
  // Draws text in white at 40 px on black; returns the picture.
  Image drawText(const std::string& s) {
    Ops ops;
    addText(ops, s);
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

// Glyphs and solid fills are drawn in the order recorded, however they are
// batched: a fill after text covers it, text after a fill shows on it, and
// a fill keeps its exact colour whichever texture the batch samples.
TEST_F(Text, FillsAndGlyphsKeepTheirOrder) {
  Ops ops;
  FillRect(ops, {{0, 0}, {200, 100}}, kRed);
  addText(ops, "MMMMMMM");
  FillRect(ops, {{100, 0}, {200, 100}}, kBlue);  // hides the right half of the text
  FillRect(ops, {{0, 60}, {20, 100}}, NRGBA{0, 128, 0, 255});
  addText(ops, "MMMMMMM");  // again, over everything
  FillRect(ops, {{150, 0}, {200, 100}}, kGreen);
  Image img = draw(ops, {200, 100});
  auto count = [&](int x0, int x1, auto pred) {
    int n = 0;
    for (int y = 0; y < 100; y++)
      for (int x = x0; x < x1; x++) n += pred(img.At(x, y));
    return n;
  };
  auto white = [](NRGBA c) { return c.R > 200 && c.G > 200 && c.B > 200; };
  EXPECT_GT(count(0, 100, white), 100) << "text over red";
  EXPECT_GT(count(100, 150, white), 30) << "the second text over blue";
  EXPECT_EQ(count(150, 200, white), 0) << "the last fill covers both texts";
  EXPECT_PIXEL(img, 199, 99, kGreen);
  EXPECT_PIXEL(img, 149, 99, kBlue);
  EXPECT_PIXEL(img, 99, 99, kRed);
  EXPECT_PIXEL(img, 5, 99, (NRGBA{0, 128, 0, 255}));
}

// A second renderer (another window's context) shares the glyph atlas. Each
// renderer sends the rows of a page that changed since it last looked, so
// glyphs that another renderer added in several frames all reach it.
TEST_F(Text, EveryRendererGetsTheGlyphsAnotherAdded) {
  SDL_Window* win = SDL_CreateWindow("second", 0, 0, 16, 16, SDL_WINDOW_OPENGL | SDL_WINDOW_HIDDEN);
  ASSERT_NE(win, nullptr) << SDL_GetError();
  SDL_GLContext gl = SDL_GL_CreateContext(win);
  ASSERT_NE(gl, nullptr) << SDL_GetError();
  SDL_GL_MakeCurrent(win, gl);
  auto made = Renderer::New();
  ASSERT_TRUE(made.has_value());
  std::unique_ptr<Renderer> second = std::move(*made);
  auto drawSecond = [&](const Ops& ops) {
    auto img = second->DrawToImage(ops, {200, 100}, kBg);
    EXPECT_TRUE(img.has_value());
    return img ? std::move(*img) : Image(0, 0);
  };
  // A size no other test draws, so every glyph below is new to the atlas.
  const float px = 61.25f;
  Ops first;
  addText(first, "x", px);
  draw(first, {200, 100});
  drawSecond(first);  // both renderers have seen the page up to here
  // The other renderer adds a tall glyph, then (a later frame) a short one
  // beside it on the same shelf: the short one's rows are only the top of
  // the tall one's.
  for (const char* s : {"l", "."}) {
    Ops o;
    addText(o, s, px);
    draw(o, {200, 100});
  }
  Ops both;
  addText(both, "l.", px);
  Image want = draw(both, {200, 100});
  Image got = drawSecond(both);
  SDL_GL_MakeCurrent(nullptr, nullptr);
  second.reset();
  SDL_GL_DeleteContext(gl);
  SDL_DestroyWindow(win);
  ASSERT_EQ(got.Width(), want.Width());
  int lit = 0, differ = 0;
  for (int y = 0; y < want.Height(); y++)
    for (int x = 0; x < want.Width(); x++) {
      lit += want.At(x, y).R > 128;
      differ += str(want.At(x, y)) != str(got.At(x, y));
    }
  EXPECT_GT(lit, 100);
  EXPECT_EQ(differ, 0) << "pixels that the second renderer drew otherwise";
}

}  // namespace
}  // namespace gfx

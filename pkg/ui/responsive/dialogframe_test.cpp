/*
 * Lays out real frames in a test window and reads back the recorded fills and strokes to check the
 * card's geometry, colours and scrolling. Each frame runs Begin, Layout and End in that order, and
 * the recording is taken from the window's Ops afterwards. Sizes assume the 16 dp margin is 16
 * pixels.
 */
#include "pkg/ui/responsive/dialogframe.hpp"

#include <gtest/gtest.h>

#include "pkg/ui/gfx/record.hpp"
#include "pkg/ui/gfx/testsupport/testwindow.hpp"
#include "pkg/ui/theme/colors.hpp"

namespace responsive {
namespace {

const gfx::NRGBA kBackdrop{0x05, 0x07, 0x0A, 0xD0};

// Content of fixed height that takes its width from the minimum constraint, so it is as wide as
// the card's inset allows.
gfx::Widget block(int h) {
  return [=](gfx::Context c) {
    gfx::FillRect(*c.Ops, gfx::Rect{{0, 0}, {c.Constraints.Min.X, h}}, gfx::NRGBA{1, 2, 3, 255});
    return gfx::Dimensions{{c.Constraints.Min.X, h}, 0};
  };
}

// The card's background fill (its colour is CardBg).
gfx::RecordedFill cardOf(const gfx::Recording& r) {
  for (auto& f : r.Fills)
    if (std::get<gfx::NRGBA>(f.Paint) == theme::CardBg) return f;
  ADD_FAILURE() << "no card";
  return {};
}

TEST(DialogFrame, CardWidthFollowsTheWindow) {
  // 572 is the narrowest window that still holds the full 540 card plus two margins; at 571 the
  // card starts to shrink, and at 20 the margins alone exceed the window, so the width stops at 0.
  struct {
    int window, want;
  } cases[] = {{300, 268}, {1000, 540}, {572, 540}, {571, 539}, {20, 0}};
  for (auto& c : cases) {
    gfx::TestWindow w;
    DialogFrame f;
    auto ctx = w.Begin({c.window, 400});
    auto d = f.Layout(ctx, 540, kBackdrop, theme::CardBg, theme::CardBorder, 8, {18, 18, 20, 20}, block(50));
    w.End();
    EXPECT_EQ(d.Size, (gfx::Point{c.window, 400}));
    auto rec = gfx::Record(w.Ops);
    ASSERT_FALSE(rec.Fills.empty());
    EXPECT_EQ(rec.Fills[0].Bounds, (gfx::RectF{{0, 0}, {float(c.window), 400}})) << "backdrop";
    EXPECT_EQ(std::get<gfx::NRGBA>(rec.Fills[0].Paint), kBackdrop);
    if (c.want == 0) continue;
    auto card = cardOf(rec);
    EXPECT_EQ(card.Bounds.Dx(), c.want) << c.window;
    // The content is 50 high and the inset adds 18 above and 18 below, giving the 86 used for
    // centring further down.
    EXPECT_EQ(card.Bounds.Dy(), 50 + 36);
    EXPECT_EQ(card.Bounds.Min.X, (c.window - c.want) / 2);  // centred
    EXPECT_EQ(card.Bounds.Min.Y, (400 - 86) / 2);
    EXPECT_EQ(card.Radii[0], 8);
    ASSERT_FALSE(rec.Strokes.empty());
    EXPECT_EQ(rec.Strokes[0].Color, theme::CardBorder);
  }
}

TEST(DialogFrame, TallContentScrollsInsideACardOfTheWindowHeightLessMargins) {
  gfx::TestWindow w;
  DialogFrame f;
  auto frame = [&] {
    auto ctx = w.Begin({400, 300});
    f.Layout(ctx, 540, kBackdrop, theme::CardBg, theme::CardBorder, 8, {18, 18, 20, 20}, block(1000));
    w.End();
  };
  frame();
  auto card = cardOf(gfx::Record(w.Ops));
  EXPECT_EQ(card.Bounds.Dy(), 300 - 32);
  EXPECT_TRUE(f.List().BeforeEnd);
  // A scroll indicator in Muted at alpha 150 floats over the content.
  bool indicator = false;
  for (auto& fill : gfx::Record(w.Ops).Fills) {
    auto c = std::get<gfx::NRGBA>(fill.Paint);
    if (c.R == theme::Muted.R && c.G == theme::Muted.G && c.A == 150) {
      indicator = true;
      EXPECT_EQ(fill.Bounds.Dx(), 6);
    }
  }
  EXPECT_TRUE(indicator);
  // The scroll is given at the window's centre, over the card, and is seen by the next layout. The
  // third frame has no input, so it shows that the offset survives by itself.
  w.Scroll(200, 150, 120);
  frame();
  EXPECT_EQ(f.List().Offset, 120);
  frame();
  EXPECT_EQ(f.List().Offset, 120) << "the position is kept between frames";
}

}  // namespace
}  // namespace responsive

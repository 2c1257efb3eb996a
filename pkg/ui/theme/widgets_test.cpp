/*
 * Draws the controls in a test window, records the drawing operations and checks colours, texts
 * and click handling. Input queued on the window between frames is seen by the next call of the
 * frame lambda.
 */
#include "pkg/ui/theme/widgets.hpp"

#include <gtest/gtest.h>

#include "pkg/ui/gfx/record.hpp"
#include "pkg/ui/gfx/testsupport/testwindow.hpp"

namespace theme {
namespace {

TEST(Button, DrawsItsLabelOnARoundedBoxAndReportsClicks) {
  auto th = NewDarkTheme();
  gfx::TestWindow w;
  gfx::Clickable btn;
  auto frame = [&] {
    gfx::Context ctx = w.Begin({300, 100});
    // Without a zero minimum the button could be stretched beyond its natural size.
    ctx.Constraints.Min = {0, 0};
    bool clicked = btn.Clicked(ctx);
    gfx::Dimensions d = Button(*th, ctx, btn, "Connect", {Success, White});
    w.End();
    return std::pair{clicked, d};
  };
  auto [clicked, d] = frame();
  EXPECT_FALSE(clicked);
  gfx::Recording r = gfx::Record(w.Ops);
  ASSERT_EQ(r.Fills.size(), 1u);
  EXPECT_EQ(std::get<NRGBA>(r.Fills[0].Paint), Success);
  // The box must cover exactly the size the button returns.
  EXPECT_EQ(r.Fills[0].Bounds, gfx::ToF(gfx::Rect{{0, 0}, d.Size}));
  EXPECT_EQ(r.Fills[0].Radii[0], 4);
  ASSERT_EQ(r.Texts.size(), 1u);
  EXPECT_EQ(r.Texts[0].Text, "Connect");
  EXPECT_EQ(r.Texts[0].Color, White);
  EXPECT_EQ(btn.Description, "Connect");
  w.Move(5, 5);
  frame();
  EXPECT_EQ(std::get<NRGBA>(gfx::Record(w.Ops).Fills[0].Paint), Hover(Success));
  w.Click(5, 5);
  EXPECT_TRUE(frame().first);
  // A click is reported once; the following frame has none left.
  EXPECT_FALSE(frame().first);
}

TEST(CheckBox, ClickTogglesAndSwapsTheIcon) {
  auto th = NewDarkTheme();
  gfx::TestWindow w;
  Bool b;
  auto frame = [&] {
    gfx::Context ctx = w.Begin({300, 100});
    ctx.Constraints.Min = {0, 0};
    CheckBox(*th, ctx, b, "Use TLS");
    w.End();
    return gfx::Record(w.Ops);
  };
  gfx::Recording r = frame();
  ASSERT_EQ(r.Texts.size(), 2u);
  EXPECT_EQ(r.Texts[0].Text, "\uE835");
  EXPECT_EQ(r.Texts[1].Text, "Use TLS");
  // Clicking the text rather than the icon shows that both belong to one clickable area.
  w.Click(r.Texts[1].Origin.X + 2, r.Texts[1].Origin.Y - 2);  // on the label
  // One frame is enough, since CheckBox takes the click before it draws.
  r = frame();
  EXPECT_TRUE(b.Value);
  EXPECT_EQ(r.Texts[0].Text, "\uE834");
}

}  // namespace
}  // namespace theme

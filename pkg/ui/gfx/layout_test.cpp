// Layout primitives: sizes returned and places of the children's drawing.
#include <gtest/gtest.h>

#include "pkg/ui/gfx/layout.hpp"
#include "pkg/ui/gfx/clickable.hpp"
#include "pkg/ui/gfx/list.hpp"
#include "pkg/ui/gfx/testsupport/testwindow.hpp"

namespace gfx {
namespace {

// A widget of a fixed size that fills itself (so its place shows in ops).
Widget box(int w, int h) {
  return [w, h](Context ctx) {
    Point s = ctx.Constraints.Constrain({w, h});
    FillRect(*ctx.Ops, {{0, 0}, s}, {1, 1, 1, 255});
    return Dimensions{s, 0};
  };
}

// Window-space rectangles of every fill, in order.
std::vector<RectF> fills(const Ops& ops) {
  std::vector<RectF> out;
  for (auto& f : ops.Flatten())
    if (auto* r = std::get_if<FillRRectOp>(f.Op)) out.push_back(f.T.Apply(r->Shape.Rect));
  return out;
}

Context ctxOf(Ops& ops, Constraints c, float scale = 1) {
  Context x;
  x.Ops = &ops;
  x.Constraints = c;
  x.Metric = {scale, scale};
  return x;
}

RectF R(float x0, float y0, float x1, float y1) { return {{x0, y0}, {x1, y1}}; }

TEST(Flex, RigidFirstThenFlexedShareTheRest) {
  Ops ops;
  Dimensions d = Flex{Axis::Horizontal}.Layout(ctxOf(ops, Constraints::Exact({100, 20})),
                                               {Rigid(box(10, 5)), Flexed(1, box(1000, 5)), Rigid(box(20, 20))});
  EXPECT_EQ(d.Size, (Point{100, 20}));
  auto f = fills(ops);
  ASSERT_EQ(f.size(), 3u);
  EXPECT_EQ(f[0], R(0, 0, 10, 20));   // cross minimum passes down (exact 20)
  EXPECT_EQ(f[1], R(10, 0, 80, 20));  // exactly the 70 left
  EXPECT_EQ(f[2], R(80, 0, 100, 20));
}

TEST(Flex, VerticalMiddleAlignmentAndWeights) {
  Ops ops;
  Flex fl{Axis::Vertical};
  fl.Alignment = Alignment::Middle;
  Dimensions d = fl.Layout(ctxOf(ops, Constraints::Loose({50, 90})),
                           {Flexed(1, box(10, 1)), Flexed(2, box(30, 1))});
  EXPECT_EQ(d.Size, (Point{30, 90}));
  auto f = fills(ops);
  EXPECT_EQ(f[0], R(10, 0, 20, 30));
  EXPECT_EQ(f[1], R(0, 30, 30, 90));
}

TEST(Inset, ShrinksTheChildAndOffsetsItInDp) {
  Ops ops;
  Dimensions d = Inset{1, 2, 3, 4}.Layout(ctxOf(ops, Constraints::Loose({100, 100}), 2), box(10, 10));
  EXPECT_EQ(d.Size, (Point{10 + 6 + 8, 10 + 2 + 4}));
  EXPECT_EQ(fills(ops)[0], R(6, 2, 16, 12));
}

TEST(Stack, ExpandedChildTakesTheStackedSize) {
  Ops ops;
  Stack st{Direction::Center};
  Dimensions d = st.Layout(ctxOf(ops, Constraints::Loose({100, 100})), {Expanded(box(0, 0)), Stacked(box(40, 20)), Stacked(box(10, 10))});
  EXPECT_EQ(d.Size, (Point{40, 20}));
  auto f = fills(ops);
  EXPECT_EQ(f[0], R(0, 0, 40, 20));
  EXPECT_EQ(f[2], R(15, 5, 25, 15));
}

TEST(Align, PlacesInsideTheMinimum) {
  Ops ops;
  Dimensions d = Align(ctxOf(ops, Constraints::Exact({100, 50})), Direction::SE, box(10, 10));
  EXPECT_EQ(d.Size, (Point{100, 50}));
  EXPECT_EQ(fills(ops)[0], R(90, 40, 100, 50));
}

TEST(List, ClampsScrollReportsTheEndAndDrawsAFloatingIndicator) {
  Ops ops;
  ListState st;
  List l;
  auto elem = [](Context ctx, int i) { return box(20, 30)(ctx); };
  st.Offset = 1000;  // beyond the end: clamped
  Dimensions d = l.Layout(ctxOf(ops, Constraints::Loose({50, 100})), st, 10, elem);
  EXPECT_EQ(d.Size, (Point{20, 100}));
  EXPECT_EQ(st.Offset, 200);
  EXPECT_FALSE(st.BeforeEnd);
  // Only the visible elements are drawn, then the indicator (last fill).
  auto f = fills(ops);
  ASSERT_EQ(f.size(), 5u);  // elements 6..9 and the indicator
  EXPECT_EQ(f[0], R(0, -20, 20, 10));
  EXPECT_EQ(f.back().Max.Y, 98);  // 2 dp from the end
  EXPECT_EQ(f.back().Dx(), 6);
  ops.Reset();
  st.Offset = 0;
  l.Layout(ctxOf(ops, Constraints::Loose({50, 100})), st, 10, elem);
  EXPECT_TRUE(st.BeforeEnd);
  ops.Reset();
  l.Layout(ctxOf(ops, Constraints::Loose({50, 1000})), st, 2, elem);
  EXPECT_FALSE(st.BeforeEnd);
  EXPECT_EQ(fills(ops).size(), 2u);  // everything fits: no indicator
}

TEST(List, RowsTakeClicksAndTheWheelScrollsTheList) {
  TestWindow w;
  ListState st;
  std::vector<Clickable> rows(10);
  int clicked = -1;
  auto frame = [&] {
    Context ctx = w.Begin({50, 100});
    for (int i = 0; i < 10; i++)
      if (rows[i].Clicked(ctx)) clicked = i;
    List{}.Layout(ctx, st, 10, [&](Context c, int i) { return rows[i].Layout(c, box(50, 30)); });
    w.End();
  };
  frame();
  w.Scroll(10, 10, 45);  // over row 0: the list scrolls
  frame();
  EXPECT_EQ(st.Offset, 45);
  w.Click(10, 20);  // y 20 + 45 scrolled: row 2
  frame();
  EXPECT_EQ(clicked, 2);
  // A finger that moves less than the slop still clicks.
  clicked = -1;
  w.Press(10, 50, ButtonPrimary, 0, Source::Touch);
  w.Move(10, 46, 0, Source::Touch);
  w.Release(10, 46, ButtonPrimary, 0, Source::Touch);
  frame();
  EXPECT_EQ(clicked, 3);  // (50 + 45) / 30
  EXPECT_EQ(st.Offset, 45);
  // Further, it scrolls the list and the row's press is cancelled.
  clicked = -1;
  w.Press(10, 80, ButtonPrimary, 0, Source::Touch);
  w.Move(10, 60, 0, Source::Touch);
  frame();  // the list sees the drag and claims the pointer
  w.Move(10, 40, 0, Source::Touch);
  w.Release(10, 40, ButtonPrimary, 0, Source::Touch);
  frame();
  frame();
  EXPECT_EQ(clicked, -1);
  EXPECT_EQ(st.Offset, 45 + 40);
  EXPECT_FALSE(rows[4].Pressed());
}

}  // namespace
}  // namespace gfx

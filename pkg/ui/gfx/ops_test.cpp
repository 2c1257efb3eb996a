// The operation list as the recording back end: what widgets append.
#include <gtest/gtest.h>

#include "pkg/ui/gfx/ops.hpp"
#include "pkg/ui/gfx/record.hpp"

namespace gfx {
namespace {

TEST(Ops, MacroMovesRecordedOpsOutAndReplaysThem) {
  Ops ops;
  FillRect(ops, {{0, 0}, {1, 1}}, {1, 2, 3, 255});
  Macro outer = ops.Record();
  FillRect(ops, {{0, 0}, {2, 2}}, {});
  Macro inner = ops.Record();
  FillRect(ops, {{0, 0}, {3, 3}}, {});
  CallOp in = inner.Stop();
  CallOp out = outer.Stop();
  EXPECT_EQ(ops.Size(), 1u);
  {
    auto t = PushOffset(ops, {10, 20});
    out.Add(ops);
    in.Add(ops);
  }
  auto flat = ops.Flatten();
  // first fill, push, the outer's fill, the inner's fill, pop
  ASSERT_EQ(flat.size(), 5u);
  auto* f = std::get_if<FillRRectOp>(flat[2].Op);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->Shape.Rect.Max, (PointF{2, 2}));
  EXPECT_EQ(flat[2].T, Affine::Offset(Point{10, 20}));
  auto* g = std::get_if<FillRRectOp>(flat[3].Op);
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(g->Shape.Rect.Max, (PointF{3, 3}));
}

TEST(Ops, AffineComposesScaleAboutAPointThenOffset) {
  Affine t = Affine::Offset(Point{5, 5}).Mul(Affine::Scale({10, 10}, {2, 2}));
  EXPECT_EQ(t.Apply(PointF{10, 10}), (PointF{15, 15}));
  EXPECT_EQ(t.Apply(PointF{11, 10}), (PointF{17, 15}));
  EXPECT_EQ(t.Invert().Apply(PointF{17, 15}), (PointF{11, 10}));
}

TEST(Ops, PathFlattensCurvesAndKeepsContoursApart) {
  Path p;
  p.MoveTo({0, 0}).LineTo({10, 0}).QuadTo({10, 10}, {0, 10}).Close().MoveTo({20, 20}).CubeTo({30, 20}, {30, 30}, {20, 30});
  auto cs = p.Flatten();
  ASSERT_EQ(cs.size(), 2u);
  EXPECT_TRUE(cs[0].Closed);
  EXPECT_FALSE(cs[1].Closed);
  EXPECT_EQ(cs[0].Points.front(), (PointF{0, 0}));
  EXPECT_EQ(cs[0].Points.back(), (PointF{0, 10}));
  EXPECT_GT(cs[0].Points.size(), 4u);
  EXPECT_EQ(cs[1].Points.back(), (PointF{20, 30}));
}

TEST(Ops, GuardsBalanceTheirPushes) {
  Ops ops;
  {
    auto c = PushClip(ops, {{0, 0}, {5, 5}}, 2);
    auto t = PushOffset(ops, {1, 1});
    t.Pop();
    t.Pop();  // a second pop adds nothing
  }
  ASSERT_EQ(ops.Size(), 4u);
  EXPECT_TRUE(std::holds_alternative<PushClipOp>(ops.List()[0].V));
  EXPECT_TRUE(std::holds_alternative<PopTransformOp>(ops.List()[2].V));
  EXPECT_TRUE(std::holds_alternative<PopClipOp>(ops.List()[3].V));
}

TEST(Record, ReportsWhatWouldBeDrawnInWindowPixels) {
  Ops ops;
  auto t = PushOffset(ops, {10, 20});
  {
    auto c = PushClip(ops, {{0, 0}, {50, 50}}, 4);
    auto s = TransformStack(ops, Affine::Scale({0, 0}, {2, 2}));
    ops.Add(FillRRectOp{RRect::Of({{1, 1}, {3, 3}}, 1), NRGBA{9, 9, 9, 255}});
    ops.Add(TextOp{{0, 10}, 12, NRGBA{1, 2, 3, 255}, {}, "hi"});
  }
  t.Pop();
  Recording r = Record(ops);
  ASSERT_EQ(r.Fills.size(), 1u);
  EXPECT_EQ(r.Fills[0].Bounds, (RectF{{12, 22}, {16, 26}}));
  EXPECT_EQ(r.Fills[0].Clip, (RectF{{10, 20}, {60, 70}}));
  EXPECT_EQ(r.Fills[0].Radii[0], 2);
  ASSERT_EQ(r.Texts.size(), 1u);
  EXPECT_EQ(r.Texts[0].Text, "hi");
  EXPECT_EQ(r.Texts[0].Origin, (PointF{10, 40}));
  EXPECT_EQ(r.Texts[0].Size, 24);
}

// The window does not draw a frame whose list equals the one on screen: lists
// compare by value, recordings too (a layout records its children anew in
// every frame, and an unchanged frame must still compare equal).
TEST(Ops, ListsAndRecordingsCompareByValue) {
  auto build = [](Ops& ops, uint8_t grey, const CallOp& rows) {
    ops.Add(FillRRectOp{RRect::Of({{0, 0}, {10, 10}}, 0), NRGBA{grey, grey, grey, 255}});
    ops.Add(TextOp{{1, 2}, 12, NRGBA{1, 2, 3, 255}, {{1, 7, 0, 0}}, "a"});
    rows.Add(ops);
  };
  Ops rec;
  Macro m = rec.Record();
  rec.Add(FillRRectOp{RRect::Of({{0, 0}, {5, 5}}, 0), NRGBA{9, 9, 9, 255}});
  CallOp rows = m.Stop();
  Ops rec2;
  Macro m2 = rec2.Record();
  rec2.Add(FillRRectOp{RRect::Of({{0, 0}, {5, 5}}, 0), NRGBA{9, 9, 9, 255}});
  CallOp sameContent = m2.Stop();

  Ops a, b, c, d;
  build(a, 10, rows);
  build(b, 10, rows);
  build(c, 11, rows);
  build(d, 10, sameContent);
  EXPECT_EQ(a, b);
  EXPECT_NE(a, c);  // one colour differs
  EXPECT_EQ(a, d);  // another recording of the same operations
  Ops rec3;
  Macro m3 = rec3.Record();
  rec3.Add(FillRRectOp{RRect::Of({{0, 0}, {5, 6}}, 0), NRGBA{9, 9, 9, 255}});
  CallOp otherContent = m3.Stop();
  Ops e;
  build(e, 10, otherContent);
  EXPECT_NE(a, e);  // a recording whose operations differ
  b.Add(PopClipOp{});
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace gfx

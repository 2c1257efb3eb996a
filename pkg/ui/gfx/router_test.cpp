// Routing of pointer, key and focus events to tags through a frame's areas.
#include <gtest/gtest.h>

#include "pkg/ui/gfx/router.hpp"

namespace gfx {
namespace {

PointerEvent ptr(PointerKind k, float x, float y, uint8_t changed = 0, Source s = Source::Mouse) {
  PointerEvent e;
  e.Kind = k;
  e.Position = {x, y};
  e.Changed = changed;
  e.Source = s;
  return e;
}
std::vector<PointerKind> kinds(const std::vector<Event>& ev) {
  std::vector<PointerKind> out;
  for (auto& e : ev)
    if (auto* p = std::get_if<PointerEvent>(&e)) out.push_back(p->Kind);
  return out;
}

struct RouterTest : ::testing::Test {
  Tag under = Tag::New(), over = Tag::New(), tracker = Tag::New();
  Router r;
  void frame(bool withTracker = false) {
    Ops ops;
    ops.Add(InputOp{under, {{0, 0}, {100, 100}}});
    {
      auto t = PushOffset(ops, {50, 50});
      ops.Add(InputOp{over, {{0, 0}, {20, 20}}});
      ops.Add(CursorOp{{{0, 0}, {20, 20}}, Cursor::Pointer});
    }
    if (withTracker) ops.Add(InputOp{tracker, {{0, 0}, {100, 100}}, MaskPress, true});
    r.EndFrame(ops);
    r.BeginFrame();
  }
};

TEST_F(RouterTest, PressGoesToTheTopmostAreaInItsCoordinatesAndCapturesThePointer) {
  frame();
  r.Pointer(ptr(PointerKind::Press, 55, 56, ButtonPrimary));
  r.Pointer(ptr(PointerKind::Move, 5, 5));  // buttons held: a drag, to the holder
  r.Pointer(ptr(PointerKind::Release, 5, 5, ButtonPrimary));
  r.BeginFrame();
  auto ev = r.Take(over);
  EXPECT_EQ(kinds(ev), (std::vector<PointerKind>{PointerKind::Press, PointerKind::Drag, PointerKind::Release}));
  EXPECT_EQ(std::get<PointerEvent>(ev[0]).Position, (PointF{5, 6}));
  EXPECT_EQ(std::get<PointerEvent>(ev[1]).Position, (PointF{-45, -45}));
  EXPECT_EQ(kinds(r.Take(under)), (std::vector<PointerKind>{PointerKind::Enter}));  // hover after release
}

TEST_F(RouterTest, MovesSendEnterAndLeaveAndPickTheCursor) {
  frame();
  r.Pointer(ptr(PointerKind::Move, 10, 10));
  EXPECT_EQ(r.Cursor(), Cursor::Default);
  r.Pointer(ptr(PointerKind::Move, 60, 60));
  EXPECT_EQ(r.Cursor(), Cursor::Pointer);
  r.Pointer(ptr(PointerKind::Move, 10, 10));
  r.BeginFrame();
  EXPECT_EQ(kinds(r.Take(over)), (std::vector<PointerKind>{PointerKind::Enter, PointerKind::Move, PointerKind::Leave}));
  // The area on top hides the one beneath: under leaves while over is hovered.
  EXPECT_EQ(kinds(r.Take(under)), (std::vector<PointerKind>{PointerKind::Enter, PointerKind::Move, PointerKind::Leave,
                                                            PointerKind::Enter, PointerKind::Move}));
}

TEST_F(RouterTest, PassThroughAreaSeesPressesAndLetsThemThrough) {
  frame(true);
  r.Pointer(ptr(PointerKind::Press, 10, 10, ButtonPrimary, Source::Touch));
  r.BeginFrame();
  auto t = r.Take(tracker);
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(std::get<PointerEvent>(t[0]).Source, Source::Touch);
  EXPECT_EQ(kinds(r.Take(under)), (std::vector<PointerKind>{PointerKind::Press}));
}

TEST_F(RouterTest, EventsLastOneFrame) {
  frame();
  r.Pointer(ptr(PointerKind::Press, 10, 10, ButtonPrimary));
  r.BeginFrame();
  r.EndFrame(Ops{});  // nobody took them
  r.BeginFrame();
  EXPECT_TRUE(r.Take(under).empty());
}

TEST_F(RouterTest, KeysGoToTheFocusAndFocusChangesAreAnnounced) {
  r.Key(KeyEvent{"A"});
  r.Focus(over);
  r.Key(KeyEvent{"B"});
  r.WindowFocus(false);
  r.Focus(under);
  r.BeginFrame();
  EXPECT_EQ(r.Take(Tag{}), (std::vector<Event>{KeyEvent{"A"}}));
  EXPECT_EQ(r.Take(over), (std::vector<Event>{FocusEvent{true}, KeyEvent{"B"}, FocusEvent{false}, FocusEvent{false}}));
  // The window has no focus: the new holder hears of it when the window gets it back.
  EXPECT_TRUE(r.Take(under).empty());
  r.WindowFocus(true);
  r.BeginFrame();
  EXPECT_EQ(r.Take(under), (std::vector<Event>{FocusEvent{true}}));
}

TEST_F(RouterTest, AreasAreTransparentToTheKindsTheyDoNotTake) {
  // A list: its rows take presses, its own area over them takes the wheel.
  Tag list = Tag::New(), cover = Tag::New();
  Ops ops;
  ops.Add(InputOp{under, {{0, 0}, {100, 100}}, MaskPress | MaskRelease});
  ops.Add(InputOp{list, {{0, 0}, {100, 100}}, MaskScroll});
  r.EndFrame(ops);
  PointerEvent s = ptr(PointerKind::Scroll, 5, 5);
  s.Scroll = {0, 48};
  r.Pointer(s);
  r.Pointer(ptr(PointerKind::Press, 5, 5, ButtonPrimary));
  r.BeginFrame();
  EXPECT_EQ(kinds(r.Take(list)), (std::vector<PointerKind>{PointerKind::Scroll}));
  EXPECT_EQ(kinds(r.Take(under)), (std::vector<PointerKind>{PointerKind::Press}));
  r.Pointer(ptr(PointerKind::Release, 5, 5, ButtonPrimary));
  // A modal cover that takes every kind hides everything beneath it.
  ops.Add(InputOp{cover, {{0, 0}, {100, 100}}});
  r.EndFrame(ops);
  r.Pointer(s);
  r.Pointer(ptr(PointerKind::Press, 5, 5, ButtonPrimary));
  r.BeginFrame();
  EXPECT_TRUE(r.Take(list).empty());
  EXPECT_EQ(kinds(r.Take(under)), (std::vector<PointerKind>{PointerKind::Release}));  // of the earlier press only
  EXPECT_EQ(kinds(r.Take(cover)), (std::vector<PointerKind>{PointerKind::Scroll, PointerKind::Press}));
}

}  // namespace
}  // namespace gfx

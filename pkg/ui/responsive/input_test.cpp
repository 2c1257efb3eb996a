/*
 * Checks the constraint growth on plain contexts and the tracker against a real router. The
 * tracker test depends on frame order: areas are recorded and handed over at the end of one frame,
 * presses are then routed to them, and the next Update reads the result.
 */
#include "pkg/ui/responsive/input.hpp"

#include <gtest/gtest.h>

#include "pkg/ui/gfx/router.hpp"

namespace responsive {
namespace {

gfx::Context ctxOf(gfx::Point min, gfx::Point max) {
  gfx::Context c;
  c.Constraints = {min, max};
  c.Metric = {1, 1};
  return c;
}

TEST(Input, StringOfEveryValue) {
  EXPECT_EQ(String(Input::Touch), "Touch");
  EXPECT_EQ(String(Input::Pointer), "Pointer");
  EXPECT_EQ(String(Input(7)), "Pointer");
}

TEST(Grow, TouchRaisesTheMinimumTo44DpWithinTheMaximum) {
  // In order: the maximum caps the target, the target applies, a larger minimum is kept, and a
  // zero maximum leaves zero. The other axis stays at 5 throughout, which shows that each function
  // touches only its own.
  struct {
    int min, max, want;
  } cases[] = {{20, 30, 30}, {20, 100, 44}, {60, 100, 60}, {0, 0, 0}};
  for (auto& c : cases) {
    EXPECT_EQ(Grow(Input::Touch, ctxOf({5, c.min}, {50, c.max})).Constraints.Min, (gfx::Point{5, c.want})) << c.min;
    EXPECT_EQ(GrowWidth(Input::Touch, ctxOf({c.min, 5}, {c.max, 50})).Constraints.Min, (gfx::Point{c.want, 5}));
    EXPECT_EQ(Grow(Input::Pointer, ctxOf({5, c.min}, {50, c.max})).Constraints, (gfx::Constraints{{5, c.min}, {50, c.max}}));
    EXPECT_EQ(GrowWidth(Input::Pointer, ctxOf({c.min, 5}, {c.max, 50})).Constraints,
              (gfx::Constraints{{c.min, 5}, {c.max, 50}}));
  }
  // At two pixels per dp the 44 dp target becomes 88 pixels.
  gfx::Context scaled = ctxOf({0, 0}, {500, 500});
  scaled.Metric = {2, 2};
  EXPECT_EQ(Grow(Input::Touch, scaled).Constraints.Min.Y, 88);
}

// Routes presses through a real Router, as the window does.
class RouterQueue : public gfx::Queue {
 public:
  gfx::Router r;
  // Hands over the events the router holds for a tag; this is what ctx.Events reaches in the
  // tracker test, while the remaining overrides do nothing.
  std::vector<gfx::Event> Events(gfx::Tag t) override { return r.Take(t); }
  void Focus(gfx::Tag) override {}
  gfx::Tag Focused() const override { return {}; }
  void ReadClipboard(gfx::Tag) override {}
  void WriteClipboard(const std::string&) override {}
  void InvalidateAt(std::chrono::system_clock::time_point) override {}
  void ShowTextInput(bool) override {}
};

gfx::PointerEvent press(gfx::Source s) {
  gfx::PointerEvent e;
  e.Kind = gfx::PointerKind::Press;
  e.Source = s;
  e.Changed = gfx::ButtonPrimary;
  e.Position = {10, 10};
  return e;
}
gfx::PointerEvent release(gfx::Source s) {
  gfx::PointerEvent e = press(s);
  e.Kind = gfx::PointerKind::Release;
  return e;
}

TEST(InputTracker, FollowsTheLastPressAndPassesEventsThrough) {
  RouterQueue q;
  InputTracker tr;
  gfx::Tag button = gfx::Tag::New();
  gfx::Ops ops;
  gfx::Context ctx = ctxOf({0, 0}, {100, 100});
  ctx.Ops = &ops;
  ctx.Queue = &q;
  // Update comes before the ops are reset and rebuilt, as in an application frame. The button is
  // registered first and the tracker last, so the tracker lies on top at (10, 10), where the
  // presses land.
  auto frame = [&] {
    q.r.BeginFrame();
    Input in = tr.Update(ctx);
    ops.Reset();
    ctx.Input(button, {{0, 0}, {50, 50}});
    tr.Add(ctx);
    q.r.EndFrame(ops);
    return in;
  };
  // This first frame also registers the areas; without it the press that follows would have
  // nothing to hit.
  EXPECT_EQ(frame(), Input::Pointer);  // zero value
  q.r.Pointer(press(gfx::Source::Touch));
  q.r.Pointer(release(gfx::Source::Touch));
  EXPECT_EQ(frame(), Input::Touch);
  EXPECT_EQ(frame(), Input::Touch);  // no press: unchanged
  // Touch then mouse in one frame: the mouse wins.
  q.r.Pointer(press(gfx::Source::Touch));
  q.r.Pointer(release(gfx::Source::Touch));
  q.r.Pointer(press(gfx::Source::Mouse));
  // Opened by hand instead of through frame(), so that the button's events can be taken before the
  // frame ends.
  q.r.BeginFrame();
  EXPECT_EQ(tr.Update(ctx), Input::Pointer);
  // The button beneath the tracker still got its presses.
  EXPECT_EQ(q.r.Take(button).size(), 3u);
}

}  // namespace
}  // namespace responsive

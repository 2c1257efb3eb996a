// The window loop under a real X server (xvfb-run): frames on demand, timed
// frames, wake-ups from other threads, input routing and the clipboard.
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <cstdlib>
#include <thread>

#include <SDL.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "pkg/ui/gfx/clickable.hpp"
#include "pkg/ui/gfx/fonts.hpp"
#include "pkg/ui/gfx/label.hpp"
#include "pkg/ui/gfx/shaper.hpp"
#include "pkg/ui/gfx/renderer.hpp"
#include "pkg/ui/gfx/looptest_test.hpp"
#include "pkg/ui/gfx/window.hpp"

namespace gfx {
namespace {

using namespace std::chrono_literals;
using clock_ = std::chrono::system_clock;

class Win : public testing::LoopTest {
 protected:
  void SetUp() override { Open({"gfx test", 320, 200, 100, 100, true}, 30s); }
};

TEST_F(Win, FrameAskedForLaterComesAtItsTimeNotBefore) {
  clock_::time_point want, got;
  int frames = 0;
  run([&](Context ctx) {
    if (++frames == 1) {
      want = ctx.Now + 250ms;
      ctx.InvalidateAt(want);
      return true;
    }
    got = clock_::now();
    return false;
  });
  EXPECT_EQ(frames, 2);
  EXPECT_GE(got, want);
  // Late by scheduling only; the figure itself is measured by bench/gfx_bench.
  EXPECT_LT(got - want, 5s);
}

TEST_F(Win, AnIdleWindowDoesNotSpin) {
  std::jthread waker;
  std::atomic<bool> done{false};
  run([&](Context ctx) {
    if (done) return false;
    if (!waker.joinable()) {
      auto inv = win->Invalidator();
      waker = std::jthread([&, inv] {
        std::this_thread::sleep_for(1s);  // the idle period being measured
        done = true;
        inv->Invalidate();
      });
    }
    return true;
  });
  // A busy loop would make thousands; window-manager events may add a few.
  EXPECT_LE(win->Counters().Frames, 8u);
  EXPECT_LE(win->Counters().Wakeups, 12u);
}

TEST_F(Win, InvalidationsFromOtherThreadsWakeTheLoop) {
  std::vector<std::jthread> ts;
  std::atomic<int> finished{0};
  int frames = 0;
  run([&](Context ctx) {
    frames++;
    if (ts.empty()) {
      for (int t = 0; t < 4; t++)
        ts.emplace_back([&, inv = win->Invalidator()] {
          for (int i = 0; i < 100000; i++) inv->Invalidate();
          finished++;
          inv->Invalidate();
        });
      return true;
    }
    return finished < 4;
  });
  EXPECT_GE(frames, 2);
  EXPECT_LT(win->Invalidator()->Pushed(), 400000u / 4);  // coalesced, not one per call
}

SDL_Event button(Uint32 type, int x, int y) {
  SDL_Event e{};
  e.type = type;
  e.button.button = SDL_BUTTON_LEFT;
  e.button.x = x;
  e.button.y = y;
  e.button.which = 0;
  return e;
}

TEST_F(Win, ClicksAndKeysReachTheirTags) {
  Clickable btn;
  Tag field = Tag::New();
  int frames = 0, clicks = 0;
  std::vector<Event> got;
  run([&](Context ctx) {
    frames++;
    while (btn.Clicked(ctx)) clicks++;
    for (auto& e : ctx.Events(field)) got.push_back(e);
    btn.Layout(ctx, [](Context c) { return Dimensions{{50, 50}, 0}; });
    if (frames == 1) {
      ctx.Focus(field);
      SDL_Event d = button(SDL_MOUSEBUTTONDOWN, 10, 10), u = button(SDL_MOUSEBUTTONUP, 10, 10);
      SDL_PushEvent(&d);
      SDL_PushEvent(&u);
      SDL_Event k{};
      k.type = SDL_KEYDOWN;
      k.key.keysym.sym = SDLK_x;
      SDL_PushEvent(&k);
      SDL_Event t{};
      t.type = SDL_TEXTINPUT;
      std::snprintf(t.text.text, sizeof t.text.text, "x");
      SDL_PushEvent(&t);
    }
    return frames < 2;
  });
  EXPECT_EQ(clicks, 1);
  EXPECT_EQ(btn.Clicks(), 1);
  std::vector<Event> want{FocusEvent{true}, KeyEvent{"X"}, TextEvent{"x"}};
  // Window focus may come and go under the test's X server; keep the rest.
  std::erase_if(got, [](const Event& e) { return std::holds_alternative<FocusEvent>(e) && !std::get<FocusEvent>(e).Focus; });
  if (!got.empty() && got.size() > 3) got.resize(3);
  EXPECT_EQ(got, want);
}

TEST_F(Win, ClipboardTextComesBackAsPasteData) {
  Tag t = Tag::New();
  int frames = 0;
  std::string pasted;
  run([&](Context ctx) {
    frames++;
    for (auto& e : ctx.Events(t))
      if (auto* p = std::get_if<PasteEvent>(&e)) pasted = p->Text;
    if (frames == 1) {
      ctx.WriteClipboard("héllo \u4E2D");
      ctx.ReadClipboard(t);
    }
    return frames < 2;
  });
  EXPECT_EQ(pasted, "héllo \u4E2D");
}

TEST_F(Win, DrawsOffscreenWithItsOwnContext) {
  Ops ops;
  FillRect(ops, {{0, 0}, {4, 4}}, {255, 0, 0, 255});
  auto img = win->DrawToImage(ops, {8, 8}, {0, 0, 0, 0});
  ASSERT_TRUE(img.has_value()) << img.error().Text();
  EXPECT_EQ(img->At(1, 1), (NRGBA{255, 0, 0, 255}));
  EXPECT_EQ(img->At(6, 6), (NRGBA{0, 0, 0, 0}));
  EXPECT_FALSE(win->DrawToImage(ops, {kMaxOffscreenSide + 1, 1}, {}).has_value());
}

TEST_F(Win, CapturesTheWholeWindowAsDrawn) {
  int frames = 0;
  std::optional<base::Result<Image>> shot;
  run([&](Context ctx) {
    frames++;
    FillRect(*ctx.Ops, {{0, 0}, {10, 10}}, {0, 0, 255, 255});
    {
      // The window's own framebuffer has the stencil that rounded clips need.
      auto c = PushClip(*ctx.Ops, {{50, 50}, {150, 150}}, 30);
      FillRect(*ctx.Ops, {{0, 0}, {320, 200}}, {0, 255, 0, 255});
    }
    if (frames == 1) win->CaptureNextFrame([&](base::Result<Image> r) { shot = std::move(r); });
    return !shot.has_value();
  });
  ASSERT_TRUE(shot.has_value());
  ASSERT_TRUE(shot->has_value()) << shot->error().Text();
  const Image& img = **shot;
  EXPECT_EQ(img.Width(), 320);
  EXPECT_EQ(img.At(5, 5), (NRGBA{0, 0, 255, 255}));
  EXPECT_EQ(img.At(100, 100), (NRGBA{0, 255, 0, 255}));
  EXPECT_EQ(img.At(52, 52), (NRGBA{0, 0, 0, 255}));  // outside the rounded corner
  EXPECT_EQ(img.At(200, 100), (NRGBA{0, 0, 0, 255}));
}

// Frames that change a little are drawn again only where they changed; what
// the window then holds equals the whole frame drawn afresh, also where text,
// smooth edges and a rounded clip cross the border of the redrawn part.
TEST_F(Win, APartlyRedrawnFrameEqualsTheWholeFrame) {
  auto face = ParseFace(fonts::MonoRegular());
  ASSERT_TRUE(face.has_value());
  Shaper shaper(std::vector<FontFace>{{{"TerminalMono"}, *face}});
  // Scene k: rows of text, one of them changing with k, a cursor that moves,
  // and a rounded panel whose label changes.
  auto scene = [&](Context ctx, int k) {
    Ops& o = *ctx.Ops;
    FillRect(o, {{0, 0}, {320, 200}}, {20, 20, 40, 255});
    for (int r = 0; r < 8; r++) {
      TransformStack at = PushOffset(o, {4, 4 + r * 16});
      Macro m = o.Record();
      std::string line = r == 3 ? fmt::format("row {} typed {}", r, std::string(size_t(k % 5), 'x')) : fmt::format("row {}", r);
      if (r == 2 && k % 2) FillRect(o, {{0, 0}, {120, 16}}, {90, 0, 0, 255});
      Context rc = ctx.WithOps(&o).With(Constraints::Loose({200, 16}));
      Label{&shaper, {"TerminalMono"}, 13, {230, 230, 230, 255}}.Layout(rc, line);
      m.Stop().Add(o);
    }
    FillRect(o, {{4 + 8 * (k % 7), 68}, {12 + 8 * (k % 7), 84}}, {200, 200, 200, 255});
    ClipStack c = PushClip(o, {{200, 10}, {310, 80}}, 18);
    o.Add(FillRRectOp{RRect::Of({{190, 0}, {320, 90}}, 0), LinearGradient{{200, 10}, {310, 80}, {0, 90, 0, 255}, {0, 0, 90, 255}}});
    TransformStack at = PushOffset(o, {210, 40});
    Label{&shaper, {"TerminalMono"}, 20, {255, 255, 0, 255}}.Layout(ctx.WithOps(&o).With(Constraints::Loose({100, 40})),
                                                                    fmt::format("n={}", k));
  };
  int frames = 0, partial = 0, compared = 0;
  uint64_t pixels = 0;
  run([&](Context ctx) {
    int k = frames++;
    scene(ctx, k);
    Ops whole = *ctx.Ops;
    uint64_t before = win->Counters().Pixels;
    win->CaptureNextFrame([&, k, whole, before](base::Result<Image> got) {
      ASSERT_TRUE(got.has_value()) << got.error().Text();
      auto want = win->DrawToImage(whole, {got->Width(), got->Height()}, {0, 0, 0, 255});
      ASSERT_TRUE(want.has_value()) << want.error().Text();
      ASSERT_EQ(got->Pix().size(), want->Pix().size());
      int differ = 0, fx = -1, fy = -1;
      for (int y = 0; y < got->Height(); y++)
        for (int x = 0; x < got->Width(); x++)
          if (got->At(x, y) != want->At(x, y) && differ++ == 0) fx = x, fy = y;
      EXPECT_EQ(differ, 0) << "frame " << k << ": pixels differ from the whole frame, the first at " << fx << "," << fy;
      compared++;
      pixels = win->Counters().Pixels - before;
      if (k > 0 && pixels < uint64_t(got->Width()) * uint64_t(got->Height()) / 2) partial++;
    });
    ctx.Invalidate();
    return frames < 12;
  });
  EXPECT_GE(compared, 10);
  EXPECT_GE(partial, 5) << "frames that changed a little were drawn whole";
}

}  // namespace
}  // namespace gfx

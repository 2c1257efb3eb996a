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
#include "pkg/ui/gfx/testsupport/looptest.hpp"
#include "pkg/ui/gfx/window.hpp"
#include "pkg/ui/gfx/testsupport/xscreen.hpp"
#include "pkg/ui/gfx/testsupport/privatex.hpp"

namespace gfx {
namespace {

using namespace std::chrono_literals;
using WallClock = std::chrono::system_clock;

class Win : public testing::LoopTest {
 protected:
  void SetUp() override { Open({"gfx test", 320, 200, 100, 100, true}, 30s); }
};

TEST_F(Win, FrameAskedForLaterComesAtItsTimeNotBefore) {
  WallClock::time_point want, got;
  int frames = 0;
  run([&](Context ctx) {
    if (++frames == 1) {
      want = ctx.Now + 250ms;
      ctx.InvalidateAt(want);
      return true;
    }
    got = WallClock::now();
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
  std::vector<Event> want{FocusEvent{true}, NamedKey("X"), TextEvent{"x"}};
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

Shaper monoShaper() {
  auto face = ParseFace(fonts::MonoRegular());
  EXPECT_TRUE(face.has_value());
  return Shaper(std::vector<FontFace>{{{"TerminalMono"}, *face}});
}

// Scene k of a 320 x 200 window: rows of text, one of them changing with k, a
// cursor that moves, and a rounded panel whose label changes. Frames of
// consecutive scenes differ in a few small parts.
void scene(Context ctx, Shaper* shaper, int k) {
  Ops& o = *ctx.Ops;
  FillRect(o, {{0, 0}, {320, 200}}, {20, 20, 40, 255});
  for (int r = 0; r < 8; r++) {
    TransformStack at = PushOffset(o, {4, 4 + r * 16});
    Macro m = o.Record();
    std::string line = r == 3 ? fmt::format("row {} typed {}", r, std::string(size_t(k % 5), 'x')) : fmt::format("row {}", r);
    if (r == 2 && k % 2) FillRect(o, {{0, 0}, {120, 16}}, {90, 0, 0, 255});
    Context rc = ctx.WithOps(&o).With(Constraints::Loose({200, 16}));
    Label{shaper, {"TerminalMono"}, 13, {230, 230, 230, 255}}.Layout(rc, line);
    m.Stop().Add(o);
  }
  FillRect(o, {{4 + 8 * (k % 7), 68}, {12 + 8 * (k % 7), 84}}, {200, 200, 200, 255});
  ClipStack c = PushClip(o, {{200, 10}, {310, 80}}, 18);
  o.Add(FillRRectOp{RRect::Of({{190, 0}, {320, 90}}, 0), LinearGradient{{200, 10}, {310, 80}, {0, 90, 0, 255}, {0, 0, 90, 255}}});
  TransformStack at = PushOffset(o, {210, 40});
  Label{shaper, {"TerminalMono"}, 20, {255, 255, 0, 255}}.Layout(ctx.WithOps(&o).With(Constraints::Loose({100, 40})),
                                                                 fmt::format("n={}", k));
}

// Frames that change a little are drawn again only where they changed; what
// the window then holds equals the whole frame drawn afresh, also where text,
// smooth edges and a rounded clip cross the border of the redrawn part.
TEST_F(Win, APartlyRedrawnFrameEqualsTheWholeFrame) {
  Shaper shaper = monoShaper();
  int frames = 0, partial = 0, compared = 0;
  uint64_t pixels = 0;
  run([&](Context ctx) {
    int k = frames++;
    scene(ctx, &shaper, k);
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

// A window shown on an X server of its own (nothing else's windows cover
// it), so that what the server holds of it is what it presented.
constexpr const char* kShownTitle = "gfx shown test";
struct ShownWin : privatex::Server, testing::LoopTest {
  void SetUp() override {
    if (Display().empty()) GTEST_SKIP() << "Xvfb did not start";
    Open({kShownTitle, 320, 200, 100, 100, false}, 60s);
  }
  // Waits (a generous deadline: frames reach the server at once, but a busy
  // machine may be slow) until the window on screen equals want; the number
  // of pixels that still differ, with the first of them.
  std::string differs(const Image& want) {
    testing::XScreen x(kShownTitle);
    std::string why = "no picture of the window";
    auto until = std::chrono::steady_clock::now() + 5s;
    do {
      auto got = x.Shot();
      if (!got) {
        why = "no picture of the window";
      } else if (got->Width() != want.Width() || got->Height() != want.Height()) {
        why = fmt::format("{}x{} on screen, {}x{} drawn", got->Width(), got->Height(), want.Width(), want.Height());
      } else {
        int n = 0, fx = -1, fy = -1;
        for (int y = 0; y < want.Height(); y++)
          for (int x = 0; x < want.Width(); x++)
            if (got->At(x, y) != want.At(x, y) && n++ == 0) fx = x, fy = y;
        if (n == 0) return "";
        why = fmt::format("{} pixels differ, the first at {},{}", n, fx, fy);
      }
      std::this_thread::sleep_for(10ms);
    } while (std::chrono::steady_clock::now() < until);
    return why;
  }
  // Frames at once, back to back: a pointer move is input, which the loop
  // draws without the repaint delay of other threads' requests.
  static void nextFrameNow() {
    SDL_Event e{};
    e.type = SDL_MOUSEMOTION;
    e.motion.x = 1;
    e.motion.y = 1;
    SDL_PushEvent(&e);
  }
};

// What the screen shows after frames presented in part (only their damage
// copied to the window) equals each frame drawn whole.
TEST_F(ShownWin, FramesPresentedInPartShowTheWholeFrame) {
  Shaper shaper = monoShaper();
  int frames = 0, compared = 0;
  std::optional<Ops> last;
  Point lastSize;
  run([&](Context ctx) {
    // The frame before this one is on screen now.
    if (last) {
      auto want = win->DrawToImage(*last, lastSize, {0, 0, 0, 255});
      EXPECT_TRUE(want.has_value()) << want.error().Text();
      if (want) {
        std::string why = differs(*want);
        EXPECT_EQ(why, "") << "frame " << frames - 1;
        compared++;
      }
    }
    if (frames == 16) return false;
    scene(ctx, &shaper, frames++);
    last = *ctx.Ops;
    lastSize = ctx.Constraints.Max;
    nextFrameNow();
    return true;
  });
  EXPECT_EQ(compared, 16);
  if (win->PresentsInPart()) {
    EXPECT_GE(win->Counters().Partial, 8u) << "small changes were presented whole";
  }
}

// The window is resized from outside (as by a window manager) again and
// again while frames are presented in part. A copy that the server refuses
// (the window changed size after the frame took its size) must not end the
// process; the window goes on and shows its last frame whole.
using ResizedWin = ShownWin;
TEST_F(ResizedWin, UnderPartialFramesKeepsRunning) {
  Shaper shaper = monoShaper();
  std::atomic<bool> resized{false};
  std::atomic<int> shown{0};  // frames started
  std::jthread resizer;
  int frames = 0, after = 0;
  Ops last;
  Point lastSize;
  uint64_t partialBefore = 0;
  run([&](Context ctx) {
    if (!resizer.joinable()) {
      resizer = std::jthread([&resized, &shown] {
        testing::XScreen x(kShownTitle);
        const Point sizes[] = {{320, 200}, {300, 180}, {340, 230}, {250, 150}, {330, 190}};
        for (int i = 0; i < 200; i++) {
          // After a resize the loop swaps whole, twice, then presents in
          // part again. The next resize comes one to four frames later, at
          // a point of the frame that varies from one to the next: the
          // copy is refused when it falls between the frame taking its
          // size and the first present in part after the swaps.
          int seen = shown.load();
          auto until = std::chrono::steady_clock::now() + 5s;
          while (shown.load() < seen + 1 + i % 4 && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(50us);
          std::this_thread::sleep_for(std::chrono::microseconds(173 * (i % 11)));
          x.Resize(sizes[i % 5].X, sizes[i % 5].Y);
        }
        x.Resize(320, 200);
        resized = true;
      });
    }
    shown++;
    if (resized && after++ == 0) partialBefore = win->Counters().Partial;
    // Once the resizes are over: frames until some are presented in part
    // again, then the last one is compared with the whole frame.
    if (resized && after > 5 && (!win->PresentsInPart() || win->Counters().Partial > partialBefore + 2)) {
      auto want = win->DrawToImage(last, lastSize, {0, 0, 0, 255});
      EXPECT_TRUE(want.has_value()) << want.error().Text();
      if (want) {
        EXPECT_EQ(differs(*want), "");
      }
      EXPECT_EQ(lastSize, (Point{320, 200}));
      return false;
    }
    scene(ctx, &shaper, frames++);
    last = *ctx.Ops;
    lastSize = ctx.Constraints.Max;
    nextFrameNow();
    return true;
  });
  EXPECT_GE(frames, 20);
}

// At a text scale of 2 (Xft.dpi 192, set with xrdb as a desktop does) the
// window opens at twice its size in dp, centred by that size and wholly on
// the screen; on a screen too small for it, cut down to the screen.
TEST(WindowPlacement, AScaledWindowLiesInsideTheScreen) {
  if (std::system("command -v xrdb > /dev/null") != 0) GTEST_SKIP() << "xrdb (x11-xserver-utils) is not installed";
  struct Case {
    const char* screen;
    int w, h;
  };
  for (const Case& c : {Case{"2560x1600x24", 2000, 1520}, Case{"1280x1024x24", 1280, 1024}}) {
    SCOPED_TRACE(c.screen);
    privatex::Server x(c.screen);
    if (x.Display().empty()) GTEST_SKIP() << "Xvfb did not start";
    ASSERT_EQ(std::system("echo 'Xft.dpi: 192' | xrdb -merge"), 0);
    constexpr const char* kTitle = "gfx placement test";
    auto w = Window::Open({kTitle, 1000, 760, 480, 400, false});
    ASSERT_TRUE(w.has_value()) << w.error().Text();
    testing::XScreen screen(kTitle);
    std::optional<testing::XScreen::Placement> p;
    auto until = std::chrono::steady_clock::now() + 20s;
    while (!(p = screen.Placed()) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(p) << "the window was not shown";
    EXPECT_EQ(p->w, c.w);
    EXPECT_EQ(p->h, c.h);
    EXPECT_GE(p->x, 0);
    EXPECT_GE(p->y, 0);
    EXPECT_LE(p->x + p->w, p->screenW);
    EXPECT_LE(p->y + p->h, p->screenH);
    EXPECT_NEAR(p->x, (p->screenW - p->w) / 2, 1);
    EXPECT_NEAR(p->y, (p->screenH - p->h) / 2, 1);
  }
}

}  // namespace
}  // namespace gfx

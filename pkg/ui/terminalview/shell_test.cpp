// The view over real sessions in a real window: a shell on a pseudo-terminal
// through the xterm emulation, drawn by OpenGL under Xvfb, checked by probe
// pixels; and screenshots against the window's own pixels.
#include <gtest/gtest.h>

#include "pkg/ui/terminalview/testsupport/fakes.hpp"
#include "pkg/ui/terminalview/testsupport/guiwindow.hpp"
#include "pkg/ui/terminalview/testsupport/ptysession.hpp"

namespace terminalview {
namespace {

using namespace testing;

int dist(gfx::NRGBA a, gfx::NRGBA b) {
  return std::max({std::abs(a.R - b.R), std::abs(a.G - b.G), std::abs(a.B - b.B)});
}

// Pixels of cell (c, r) of the picture of the screen area.
struct CellPixels {
  const gfx::Image& Img;
  const View& V;
  gfx::NRGBA Corner(int c, int r) const {
    return Img.At(V.Origin().X + int(std::lround(c * double(V.CellW()))) + 1, V.Origin().Y + r * V.CellH() + 1);
  }
  // How many pixels of the cell lie within 40 of want on every channel (or,
  // with away, further than 60 from it on some channel).
  int Count(int c, int r, gfx::NRGBA want, bool away = false) const {
    int n = 0;
    int x0 = V.Origin().X + int(std::lround(c * double(V.CellW())));
    int x1 = V.Origin().X + int(std::lround((c + 1) * double(V.CellW())));
    for (int y = V.Origin().Y + r * V.CellH(); y < V.Origin().Y + (r + 1) * V.CellH(); y++)
      for (int x = x0; x < x1; x++)
        if (away ? dist(Img.At(x, y), want) > 60 : dist(Img.At(x, y), want) <= 40) n++;
    return n;
  }
};

class Shell : public GuiWindow {
 protected:
  // A shell command on a pseudo-terminal behind the xterm emulation, shown
  // by a view that draws its screenshots with the window's context.
  void Start(const std::string& cmd) {
    term = StartShell(cmd, [inv = win->Invalidator()] { inv->Invalidate(); });
    ASSERT_TRUE(term);
    view = View::New(term, "sh");
    UseWindowRenderer(*view);
  }
  void TearDown() override {
    EndSession(term, view);
    GuiWindow::TearDown();
  }
  std::string Row0() {
    return term->Snapshot(0).RowText(0);
  }
  std::shared_ptr<terminal::Term> term;
  std::unique_ptr<View> view;
};

// SGR 1;31 then 7: "red" in bold red on the default background, "rev" in
// the default background colour on red, and the rest untouched.
TEST_F(Shell, ColouredAndReversedOutputLandsOnItsCells) {
  Start("printf '\\033[1;31mred\\033[7mrev\\033[0m'; read x");
  std::optional<ShotResult> shot;
  terminal::Cell red;
  run([&](gfx::Context ctx) {
    view->Layout(Th(), ctx);
    if (Row0().rfind("redrev", 0) != 0) return true;
    red = term->Cell(0, 0);
    shot = view->Screenshot(Th(), ctx.Metric.PxPerDp, ctx.Metric.PxPerSp);
    return false;
  });
  ASSERT_TRUE(shot);
  ASSERT_TRUE(*shot) << shot->error().Text();
  const gfx::Image& img = **shot;
  EXPECT_EQ(img.Width(), view->ScreenSize().X);
  EXPECT_EQ(img.Height(), view->ScreenSize().Y);

  // The emulation's red for bold 31 is a red.
  ASSERT_FALSE(red.FgDefault);
  gfx::NRGBA R = ToGfx(red.Fg);
  EXPECT_GT(R.R, 150);
  EXPECT_LT(R.G, 100);
  EXPECT_LT(R.B, 100);

  CellPixels px{img, *view};
  for (int c = 0; c < 3; c++) {
    SCOPED_TRACE(c);
    EXPECT_LE(dist(px.Corner(c, 0), theme::TerminalBg), 2) << "default background behind 'red'";
    EXPECT_GT(px.Count(c, 0, R), 3) << "red strokes of the letter";
  }
  for (int c = 3; c < 6; c++) {
    SCOPED_TRACE(c);
    EXPECT_LE(dist(px.Corner(c, 0), R), 2) << "red background behind 'rev'";
    EXPECT_GT(px.Count(c, 0, theme::TerminalBg), 3) << "letters in the default background colour";
  }
  EXPECT_LE(dist(px.Corner(8, 0), theme::TerminalBg), 2);
  EXPECT_EQ(px.Count(8, 0, R), 0);
  EXPECT_LE(dist(px.Corner(3, 2), theme::TerminalBg), 2);
}

TEST_F(Shell, ExitTwoShowsTheWarningBanner) {
  Start("exit 2");
  std::optional<ShotResult> shot;
  run([&](gfx::Context ctx) {
    view->Layout(Th(), ctx);
    if (!term->Exited().Exited) return true;
    // One more frame so that the banner is on screen, then its picture.
    if (!shot) shot = ShotResult(base::Fail("pending"));
    else shot = view->Screenshot(Th(), ctx.Metric.PxPerDp, ctx.Metric.PxPerSp);
    if (!*shot) {
      ctx.Invalidate();
      return true;
    }
    return false;
  });
  ASSERT_TRUE(shot && *shot);
  EXPECT_EQ(term->Exited().Code, 2);
  EXPECT_NE(view->StatusLine().find("exited (2)"), std::string::npos) << view->StatusLine();
  const gfx::Image& img = **shot;
  // The bottom-left corner of the screen area is the banner.
  EXPECT_LE(dist(img.At(2, img.Height() - 2), theme::Warning), 2);
  EXPECT_LE(dist(img.At(img.Width() - 2, img.Height() - 2), theme::Warning), 2);
}

// A screenshot re-runs the screen's layout off screen: it shows exactly the
// pixels the window shows in the screen area.
TEST_F(GuiWindow, ScreenshotEqualsTheWindowsPixels) {
  Session s = NewSession(40, 10);
  terminal::Style red;
  red.Fg = {255, 64, 64, 255};
  red.FgDefault = false;
  terminal::Style blue;
  blue.Bg = {30, 60, 200, 255};
  blue.BgDefault = false;
  blue.Underline = true;
  s.Emu->screen[0] = Row("ls -la /usr/share", 40, red);
  s.Emu->screen[1] = Row("x==y a->b (a) [ok]", 40, blue);
  s.Emu->cx = 4, s.Emu->cy = 2;
  auto v = View::New(s.Term, "shot");
  UseWindowRenderer(*v);
  EXPECT_FALSE(v->Screenshot(Th(), 1, 1)) << "before the first frame";
  std::optional<base::Result<gfx::Image>> window;
  std::optional<ShotResult> shot;
  int frames = 0;
  run([&](gfx::Context ctx) {
    v->Layout(Th(), ctx);
    frames++;
    if (frames == 3) {
      // The screenshot is taken right after the captured frame, from the
      // same view state: a focus change that another window of the X server
      // causes in a later frame would otherwise change the cursor's look.
      win->CaptureNextFrame([&, m = ctx.Metric](base::Result<gfx::Image> r) {
        window = std::move(r);
        shot = v->Screenshot(Th(), m.PxPerDp, m.PxPerSp);
      });
    }
    if (shot) return false;
    ctx.Invalidate();
    return true;
  });
  ASSERT_TRUE(window && *window) << (window ? window->error().Text() : "no capture");
  ASSERT_TRUE(shot && *shot) << (shot ? shot->error().Text() : "no screenshot");
  const gfx::Image& w = **window;
  const gfx::Image& img = **shot;
  ASSERT_EQ(img.Width(), v->ScreenSize().X);
  ASSERT_EQ(img.Height(), v->ScreenSize().Y);
  int top = v->TitleH();
  int differ = 0;
  for (int y = 0; y < img.Height(); y++)
    for (int x = 0; x < img.Width(); x++) {
      gfx::NRGBA a = img.At(x, y), b = w.At(x, top + y);
      EXPECT_EQ(a.A, 255);
      if (dist(a, b) > 0) differ++;
    }
  EXPECT_EQ(differ, 0) << "of " << img.Width() * img.Height() << " pixels";
  // And the picture is not blank: the blue row and the cursor are in it.
  CellPixels px{img, *v};
  EXPECT_LE(dist(px.Corner(0, 1), {30, 60, 200, 255}), 2);
  // The cursor: a block, or an outline when another window of the X
  // server has the keyboard focus.
  EXPECT_GT(px.Count(4, 2, theme::TerminalBg, true), 2 * v->CellH()) << "the cursor";
}

}  // namespace
}  // namespace terminalview

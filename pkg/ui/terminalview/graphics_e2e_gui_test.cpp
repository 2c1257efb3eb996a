// Real graphics programs in a shell on a pseudo-terminal behind the xterm
// emulation, shown by the view and checked by probe pixels on its
// screenshot (drawn off screen by Mesa under Xvfb): img2sixel's sixels,
// the Tektronix plot of plotutils' graph, and chafa's kitty graphics.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include <fmt/format.h>

#include "pkg/ui/terminalview/testsupport/fakes.hpp"
#include "pkg/ui/terminalview/testsupport/ptysession.hpp"
#include "pkg/ui/terminalview/graphics.hpp"

namespace terminalview {
namespace {

using namespace testing;
using namespace std::chrono_literals;

// 48 x 48: red, green / blue, yellow quadrants.
const std::string kPNG = (std::filesystem::path(__FILE__).parent_path() / "testdata" / "quadrants.png").string();

bool haveTool(const char* name) { return std::system(fmt::format("command -v {} >/dev/null 2>&1", name).c_str()) == 0; }

int dist(gfx::NRGBA a, gfx::NRGBA b) {
  return std::max({std::abs(a.R - b.R), std::abs(a.G - b.G), std::abs(a.B - b.B)});
}

class GraphicsProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY") && !std::getenv("SDL_VIDEODRIVER"))
      GTEST_SKIP() << "no display: run under xvfb-run (scripts/run-tests does)";
  }
  void TearDown() override {
    EndSession(term, view);
  }
  // cmd in sh on a pseudo-terminal; the shell then waits for a line, so the
  // screen stays as the program left it.
  void Start(const std::string& cmd) {
    term = StartShell(cmd + "; read x", [this] {
      std::lock_guard lk(mu);
      changes++;
      cv.notify_all();
    });
    ASSERT_TRUE(term);
    view = View::New(term, "graphics");
  }
  // Lays out frames, one after each change of the session, until done
  // holds for the frame's snapshot; then takes the screenshot.
  void Until(const std::function<bool(const terminal::ScreenSnapshot&)>& done) {
    auto deadline = std::chrono::steady_clock::now() + 30s;
    for (;;) {
      uint64_t seen;
      {
        std::lock_guard lk(mu);
        seen = changes;
      }
      Frame(win, *view, {900, 700});
      if (done(term->Snapshot(0))) break;
      std::unique_lock lk(mu);
      if (!cv.wait_until(lk, deadline, [&] { return changes != seen; })) {
        FAIL() << "the program's output did not show in time";
      }
    }
    // One more frame: the one the screenshot repeats.
    Frame(win, *view, {900, 700});
    ShotResult r = view->Screenshot(Th(), 1, 1);
    ASSERT_TRUE(r) << r.error().Text();
    img = std::move(*r);
  }
  // A pixel of the grid, from its corner.
  gfx::NRGBA At(int x, int y) const { return img->At(view->Origin().X + x, view->Origin().Y + y); }

  std::shared_ptr<terminal::Term> term;
  std::unique_ptr<View> view;
  gfx::TestWindow win;
  std::mutex mu;
  std::condition_variable cv;
  uint64_t changes = 0;
  std::optional<gfx::Image> img;
};

bool hasImage(const terminal::ScreenSnapshot& s) {
  for (const auto& g : s.Graphics)
    if (g.Image) return true;
  return false;
}

// img2sixel's picture lands at the cursor, the top-left cell, at its own
// pixel size (the emulation's cell size is the view's).
TEST_F(GraphicsProgram, Img2SixelShowsThePictureAtItsCells) {
  if (!haveTool("img2sixel")) GTEST_SKIP() << "libsixel-bin is needed (scripts/install-deps)";
  Start("img2sixel " + kPNG);
  Until(hasImage);
  ASSERT_TRUE(img);
  const terminal::ScreenSnapshot snap = term->Snapshot(0);  // g lives in it
  const terminal::Graphic& g = snap.Graphics.at(0);
  EXPECT_EQ(g.Col, 0);
  EXPECT_EQ(g.Line, 0);
  constexpr gfx::NRGBA red{255, 0, 0, 255}, green{0, 255, 0, 255}, blue{0, 0, 255, 255}, yellow{255, 255, 0, 255};
  EXPECT_LE(dist(At(10, 10), red), 16);
  EXPECT_LE(dist(At(37, 10), green), 16);
  EXPECT_LE(dist(At(10, 37), blue), 16);
  EXPECT_LE(dist(At(37, 37), yellow), 16);
  EXPECT_LE(dist(At(60, 10), theme::TerminalBg), 2) << "right of the picture";
}

// chafa's kitty graphics: the picture fills the 10 x 5 cells chafa asks for.
TEST_F(GraphicsProgram, ChafaKittyShowsItsImage) {
  if (!haveTool("chafa")) GTEST_SKIP() << "chafa is needed (scripts/install-deps)";
  Start("chafa -f kitty --animate off -s 10x5 " + kPNG);
  Until(hasImage);
  ASSERT_TRUE(img);
  const terminal::ScreenSnapshot snap = term->Snapshot(0);  // g lives in it
  const terminal::Graphic& g = snap.Graphics.at(0);
  ASSERT_GT(g.Cols, 0);
  ASSERT_GT(g.Rows, 0);
  // The picture's rectangle as the view places it: probe the middle of
  // each quadrant.
  gfx::Rect r = imagePlacement(g, view->CellW(), view->CellH());
  int qx = r.Dx() / 4, qy = r.Dy() / 4;
  constexpr gfx::NRGBA red{255, 0, 0, 255}, green{0, 255, 0, 255}, blue{0, 0, 255, 255}, yellow{255, 255, 0, 255};
  EXPECT_LE(dist(At(r.Min.X + qx, r.Min.Y + qy), red), 16);
  EXPECT_LE(dist(At(r.Max.X - qx, r.Min.Y + qy), green), 16);
  EXPECT_LE(dist(At(r.Min.X + qx, r.Max.Y - qy), blue), 16);
  EXPECT_LE(dist(At(r.Max.X - qx, r.Max.Y - qy), yellow), 16);
}

// graph's plot: a frame and the data line from its bottom-left to its
// top-right corner, drawn over the whole grid. The plot shows while
// Tektronix mode is on; graph ends the mode with ESC ETX, which is held
// back here so that the plot stays on the screen.
TEST_F(GraphicsProgram, GraphTekShowsThePlot) {
  if (!haveTool("graph")) GTEST_SKIP() << "plotutils is needed (scripts/install-deps)";
  Start("echo '0 0 1 1' | TERM=xterm graph -T tek -x 0 1 -y 0 1 | head -c -2");
  // graph draws into a centred square page (3120 units of 4096 wide,
  // starting at unit 488); its plot box spans 0.2 to 0.8 of that square.
  // The data line runs from the box's bottom-left to its top-right corner
  // and comes last.
  const float x0 = (488 + 0.2f * 3120) / 4096, x1 = (488 + 0.8f * 3120) / 4096;
  Until([&](const terminal::ScreenSnapshot& s) {
    for (const auto& g : s.Graphics)
      for (const auto& k : g.Strokes)
        if (std::abs(k.X0 - x0) < 0.005f && std::abs(k.Y0 - 0.8f) < 0.005f && std::abs(k.X1 - x1) < 0.005f &&
            std::abs(k.Y1 - 0.2f) < 0.005f)
          return true;
    return false;
  });
  ASSERT_TRUE(img);
  terminal::ScreenSnapshot s = term->Snapshot(0);
  int W = int(std::lround(s.Cols * double(view->CellW()))), H = s.Rows * view->CellH();
  auto lit = [&](float fx, float fy) {
    int x = int(fx * W), y = int(fy * H);
    int best = 0;
    for (int dy = -2; dy <= 2; dy++)
      for (int dx = -2; dx <= 2; dx++) best = std::max(best, dist(At(x + dx, y + dy), theme::TerminalBg));
    return best > 64;
  };
  float mid = (x0 + x1) / 2;
  EXPECT_TRUE(lit(mid, 0.5f)) << "the data line's middle";
  EXPECT_TRUE(lit(mid, 0.8f)) << "the frame's bottom edge";
  EXPECT_FALSE(lit(mid, 0.35f)) << "inside the frame, off the line";
}

}  // namespace
}  // namespace terminalview

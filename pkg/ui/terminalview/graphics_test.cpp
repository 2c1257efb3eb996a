// Images and plots over the grid, and the window-shot fallback, checked on
// the recording back end (no display needed).
#include "pkg/ui/terminalview/graphics.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "pkg/ui/terminalview/testsupport/fakes.hpp"
#include "pkg/ui/terminalview/windowshot.hpp"

namespace terminalview {
namespace {

using namespace testing;
using namespace std::chrono_literals;

constexpr terminal::NRGBA kGridBg{1, 2, 3, 255};

std::shared_ptr<const terminal::Bitmap> solid(uint8_t r, int w = 4, int h = 4) {
  auto b = std::make_shared<terminal::Bitmap>();
  b->Width = w, b->Height = h, b->Stride = w * 4;
  b->Pix.assign(size_t(w * h * 4), 0);
  for (size_t i = 0; i < b->Pix.size(); i += 4) b->Pix[i] = r, b->Pix[i + 3] = 255;
  return b;
}

terminal::Graphic placed(std::shared_ptr<const terminal::Bitmap> img, int col, int line, int cols, int rows,
                         int64_t z = 0) {
  terminal::Graphic g;
  g.Image = std::move(img);
  g.Col = col, g.Line = line, g.Cols = cols, g.Rows = rows, g.Z = z;
  return g;
}

// A fixed 40 x 12 grid (cells as wide as half their height) in a view whose
// grid corner the test finds by the grid's background fill.
struct GridView {
  Session S = NewSession(40, 12);
  std::unique_ptr<View> V;
  gfx::TestWindow Win;
  GridView() {
    S.Emu->grid = terminal::FixedGrid{40, 12, 0.5f, nullptr};
    S.Emu->colours = terminal::Colours{{200, 200, 200, 255}, kGridBg};
    V = View::New(S.Term, "g");
  }
  gfx::Recording Frame() { return testing::Frame(Win, *V, {800, 600}); }
  // The grid's corner in window pixels, from the last recording.
  static gfx::PointF Corner(const gfx::Recording& rec) {
    auto fills = FillsOf(rec, ToGfx(kGridBg));
    EXPECT_FALSE(fills.empty());
    return fills.empty() ? gfx::PointF{} : fills[0].Min;
  }
  gfx::RectF Cells(const gfx::Recording& rec, int col, int line, int cols, int rows) const {
    gfx::PointF o = Corner(rec);
    auto x = [&](int k) { return float(std::lround(k * double(V->CellW()))); };
    return {{o.X + x(col), o.Y + float(line * V->CellH())}, {o.X + x(col + cols), o.Y + float((line + rows) * V->CellH())}};
  }
};

// The rectangles of the bitmap-font dots the frame filled in colour c, in
// grid pixels (the grid's corner at grid in window pixels): one closed
// contour each. Rows are drawn at their own offset, so the transform counts.
std::vector<gfx::Rect> dotRects(const gfx::Ops& ops, gfx::NRGBA c, gfx::Point grid) {
  std::vector<gfx::Rect> out;
  for (const auto& f : ops.Flatten()) {
    auto* p = std::get_if<gfx::FillPathOp>(f.Op);
    if (!p || p->Paint != gfx::Paint(c)) continue;
    const auto& cmds = p->Path.Cmds();
    auto at = [&](gfx::PointF q) {
      return gfx::Point{int(f.T.Sx * q.X + f.T.Tx) - grid.X, int(f.T.Sy * q.Y + f.T.Ty) - grid.Y};
    };
    for (size_t i = 0; i + 4 < cmds.size() + 1; i += 5) out.push_back({at(cmds[i].P[0]), at(cmds[i + 2].P[0])});
  }
  return out;
}

TEST(GlyphDots, RunsOfDotsBecomeRectanglesCutToTheirCell) {
  GridView gv;
  auto font = std::make_shared<terminal::PixelFont>(8, 2);
  font->Add("A", {0xE0, 0x81});
  gv.S.Emu->grid = terminal::FixedGrid{40, 12, 0.5f, font};
  terminal::Cell a;
  a.Text = "A";
  a.Fg = {10, 200, 30, 255};
  a.FgDefault = false;
  gv.S.Emu->screen[0][0] = a;
  terminal::Cell left = a, right = a;
  left.Wide = 1, right.Wide = 2;
  gv.S.Emu->screen[2][4] = left;
  gv.S.Emu->screen[2][5] = right;
  gv.S.Emu->screen[4][0] = a;
  gv.S.Emu->screen[4][0].Text = "B";  // not in the font: left to the text font
  gv.Frame();
  auto X = [&](int k) { return int(std::lround(k * double(gv.V->CellW()))); };
  int h = gv.V->CellH(), half = h / 2;
  std::vector<gfx::Rect> got =
      dotRects(gv.Win.Ops, {10, 200, 30, 255}, {gv.V->Origin().X, gv.V->TitleH() + gv.V->Origin().Y});
  int bw = X(6) - X(4);
  std::vector<gfx::Rect> want = {
      // (0, 0): 0xE0 is the left three eighths, 0x81 the first and last dot.
      {{0, 0}, {3 * X(1) / 8, half}},
      {{0, half}, {X(1) / 8, h}},
      {{7 * X(1) / 8, half}, {X(1), h}},
      // (4, 2) and (5, 2): each half of the wide glyph shows its own part.
      {{X(4), 2 * h}, {X(4) + 3 * bw / 8, 2 * h + half}},
      {{X(4), 2 * h + half}, {X(4) + bw / 8, 3 * h}},
      {{X(4) + 7 * bw / 8, 2 * h + half}, {X(6), 3 * h}},
  };
  EXPECT_EQ(got, want);
}

TEST(ImagePlacement, ScaledFromThePlacementsCellSize) {
  terminal::Graphic g = placed(solid(1), 0, 0, 10, 2);
  g.CellPx = {10, 20};
  g.Offset = {5, 10};
  g.Size = {100, 40};
  EXPECT_EQ(imagePlacement(g, 8, 16), (gfx::Rect{{4, 8}, {84, 40}}));
  g.Col = 2, g.Line = 3;
  EXPECT_EQ(imagePlacement(g, 8, 16), (gfx::Rect{{20, 56}, {100, 88}}));
  // No cell size known (either side 0): the placement is in view pixels.
  g.Col = 0, g.Line = 0;
  for (terminal::Point px : {terminal::Point{0, 0}, terminal::Point{0, 20}, terminal::Point{10, 0}}) {
    g.CellPx = px;
    EXPECT_EQ(imagePlacement(g, 8, 16), (gfx::Rect{{5, 10}, {105, 50}}));
  }
  // A placement scaled below a pixel keeps one.
  g.CellPx = {10, 20};
  g.Size = {1, 1};
  EXPECT_EQ(imagePlacement(g, 8, 16), (gfx::Rect{{4, 8}, {5, 9}}));
  // Without a size the image fills its cells.
  g.Size = {0, 0};
  EXPECT_EQ(imagePlacement(g, 7.5f, 16), (gfx::Rect{{0, 0}, {75, 32}}));
}

TEST(DrawGraphics, LayersAndDepthOrder) {
  GridView gv;
  auto b0 = solid(10), b1 = solid(11), b2a = solid(12), b2b = solid(13), b2c = solid(14);
  gv.S.Emu->graphics = {
      placed(b2a, 0, 0, 2, 2, 7),  placed(b0, 0, 0, 2, 2, -2000000000), placed(b1, 0, 0, 2, 2, -5),
      placed(b2b, 0, 0, 2, 2, 7),  placed(b2c, 0, 0, 2, 2, 3),
  };
  terminal::Style bg;
  bg.Bg = {90, 0, 0, 255};
  bg.BgDefault = false;
  gv.S.Emu->screen[0] = Row("X", 40, bg);
  gv.Frame();
  // The sequence of images, the cell background and the text.
  std::vector<std::string> seq;
  for (const auto& f : gv.Win.Ops.Flatten()) {
    if (auto* im = std::get_if<gfx::ImageOp>(f.Op)) seq.push_back("img" + std::to_string(im->Image->At(0, 0).R));
    if (auto* fl = std::get_if<gfx::FillRRectOp>(f.Op))
      if (auto* c = std::get_if<gfx::NRGBA>(&fl->Paint); c && *c == gfx::NRGBA{90, 0, 0, 255}) seq.push_back("bg");
    if (auto* t = std::get_if<gfx::TextOp>(f.Op); t && t->Text == "X") seq.push_back("text");
  }
  EXPECT_EQ(seq, (std::vector<std::string>{"img10", "bg", "img11", "text", "img14", "img12", "img13"}));
}

TEST(DrawGraphics, ImagesLandOnTheirCellsClippedToTheGrid) {
  GridView gv;
  auto img = solid(50, 4, 4);
  terminal::Graphic over = placed(solid(60, 4, 4), 38, 10, 5, 5);  // past the grid's corner
  gv.S.Emu->graphics = {placed(img, 2, 1, 10, 5), over};
  gfx::Recording rec = gv.Frame();
  ASSERT_EQ(rec.Images.size(), 2u);
  EXPECT_EQ(rec.Images[0].Dst, gv.Cells(rec, 2, 1, 10, 5)) << "Size (0, 0): stretched over exactly its cells";
  gfx::RectF grid = gv.Cells(rec, 0, 0, 40, 12);
  EXPECT_EQ(rec.Images[0].Clip, grid);
  EXPECT_EQ(rec.Images[1].Clip, grid);
  EXPECT_GT(rec.Images[1].Dst.Max.X, grid.Max.X);
}

TEST(DrawGraphics, EnlargedImagesAreSampledByNearestNeighbours) {
  GridView gv;
  gv.Frame();
  int cw = int(std::lround(2 * double(gv.V->CellW()))), ch = gv.V->CellH();
  struct {
    int w, h;
    gfx::Filter want;
  } cases[] = {
      {cw / 4, ch / 4, gfx::Filter::Nearest},  // enlarged
      {cw, ch, gfx::Filter::Nearest},          // its own size
      {cw * 2, ch * 2, gfx::Filter::Linear},   // reduced
      {cw * 2, ch / 2, gfx::Filter::Linear},   // reduced across only
      {cw / 2, ch * 2, gfx::Filter::Linear},   // reduced down only
  };
  for (auto c : cases) {
    gv.S.Emu->graphics = {placed(solid(1, c.w, c.h), 0, 0, 2, 1)};
    gfx::Recording rec = gv.Frame();
    ASSERT_EQ(rec.Images.size(), 1u);
    EXPECT_EQ(rec.Images[0].Filter, c.want) << c.w << "x" << c.h;
  }
}

TEST(DrawGraphics, SeventeenthImageEvictsTheOldest) {
  GridView gv;
  std::vector<std::shared_ptr<const terminal::Bitmap>> bms;
  for (int i = 0; i < 17; i++) bms.push_back(solid(uint8_t(i)));
  for (int i = 0; i < 17; i++) gv.S.Emu->graphics.push_back(placed(bms[size_t(i)], i, 0, 1, 1));
  gfx::Recording first = gv.Frame();
  ASSERT_EQ(first.Images.size(), 17u);
  auto only = [&](int i) {
    gv.S.Emu->graphics = {placed(bms[size_t(i)], 0, 0, 1, 1)};
    gfx::Recording rec = gv.Frame();
    EXPECT_EQ(rec.Images.size(), 1u);
    return rec.Images.empty() ? gfx::ImagePtr() : rec.Images[0].Image;
  };
  EXPECT_EQ(only(16)->Id(), first.Images[16].Image->Id()) << "the newest stays prepared";
  EXPECT_EQ(only(1)->Id(), first.Images[1].Image->Id());
  gfx::ImagePtr again = only(0);
  EXPECT_NE(again->Id(), first.Images[0].Image->Id()) << "the oldest was pushed out and is prepared anew";
  EXPECT_EQ(again->At(0, 0).R, 0);
}

TEST(DrawGraphics, EmptyImagesAndPlacementsAreSkipped) {
  GridView gv;
  auto empty = std::make_shared<terminal::Bitmap>();
  gv.S.Emu->graphics = {placed(empty, 0, 0, 2, 2), placed(solid(1), 0, 0, 0, 2), placed(solid(1), 0, 0, 2, 0)};
  EXPECT_TRUE(gv.Frame().Images.empty());
}

int contours(const gfx::Path& p) {
  int n = 0;
  for (const auto& c : p.Cmds()) n += c.V == gfx::Path::Verb::Close;
  return n;
}

TEST(DrawStrokes, OnePathPerRunOfColourAndWidth) {
  std::vector<terminal::Stroke> s(5000, terminal::Stroke{0, 0, 1, 1, {255, 0, 0, 255}, 0.05f});
  gfx::Ops ops;
  drawStrokes(ops, s, {1000, 500}, 20);
  ASSERT_EQ(ops.Size(), 2u);
  EXPECT_EQ(contours(std::get<gfx::FillPathOp>(ops.List()[0].V).Path), 4096);
  EXPECT_EQ(contours(std::get<gfx::FillPathOp>(ops.List()[1].V).Path), 904);

  std::vector<terminal::Stroke> mixed = {s[0], s[0], s[0], s[0]};
  mixed[2].Color = {0, 255, 0, 255};
  mixed[3].Color = {0, 255, 0, 255};
  mixed[3].Width = 0.1f;
  gfx::Ops m;
  drawStrokes(m, mixed, {1000, 500}, 20);
  ASSERT_EQ(m.Size(), 3u);
  EXPECT_EQ(contours(std::get<gfx::FillPathOp>(m.List()[0].V).Path), 2);
  EXPECT_EQ(std::get<gfx::FillPathOp>(m.List()[1].V).Paint, gfx::Paint(gfx::NRGBA{0, 255, 0, 255}));
}

TEST(DrawStrokes, LinesAreWidenedWithSquareEnds) {
  auto quad = [](terminal::Stroke s) {
    gfx::Path p;
    strokeQuad(p, s, {100, 50}, 20);
    std::vector<gfx::PointF> pts;
    for (const auto& c : p.Cmds())
      if (c.V != gfx::Path::Verb::Close) pts.push_back(c.P[0]);
    return pts;
  };
  // A dot: a square of the line width (0.1 x 20 = 2 px) about the middle.
  EXPECT_EQ(quad({0.5f, 0.5f, 0.5f, 0.5f, {}, 0.1f}),
            (std::vector<gfx::PointF>{{49, 26}, {51, 26}, {51, 24}, {49, 24}}));
  // A horizontal line, lengthened by half the width at each end; a width
  // below one pixel is drawn one pixel wide.
  EXPECT_EQ(quad({0.1f, 0.2f, 0.9f, 0.2f, {}, 0.01f}),
            (std::vector<gfx::PointF>{{9.5f, 10.5f}, {90.5f, 10.5f}, {90.5f, 9.5f}, {9.5f, 9.5f}}));
}

TEST(DrawGraphics, PlotTextsHaveTheirCharacterSize) {
  GridView gv;
  gv.Frame();
  float W = float(std::lround(40 * double(gv.V->CellW()))), H = float(12 * gv.V->CellH());
  terminal::Graphic plot;
  plot.Texts = {{0.25f, 0.5f, 10 / W, 10 / H, "abc", {0, 255, 0, 255}},
                {0, 0, 0.01f, 0.02f, "", {}},
                {0, 0, 0, 0.02f, "zero width", {}}};
  gv.S.Emu->graphics = {plot};
  gfx::Recording rec = gv.Frame();
  const gfx::RecordedText* t = FindText(rec, "abc");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(FindText(rec, "zero width"), nullptr);
  // The view's cell at 13 px is BaseW x BaseH; the text's pixel size over
  // 13 scales both, and the horizontal factor stretches the width.
  float k = t->Size / gv.V->fontSize();
  EXPECT_NEAR(k * gv.V->BaseH(), 10, 0.01);
  EXPECT_NEAR(t->Scale.X * k * gv.V->BaseW(), 10, 0.01);
  EXPECT_EQ(t->Scale.Y, 1);
  EXPECT_EQ(t->Color, (gfx::NRGBA{0, 255, 0, 255}));
  gfx::PointF o = GridView::Corner(rec);
  EXPECT_EQ(t->Clip, gv.Cells(rec, 0, 0, 40, 12));
  EXPECT_NEAR(t->Origin.X, o.X + std::trunc(0.25f * W), 0.01);
  EXPECT_GT(t->Origin.Y, o.Y + std::trunc(0.5f * H));  // the baseline lies below the text's top
}

// ---- window shots

gfx::Image pictureWithMarker(int w, int h, int mx, int my, int off = 0) {
  gfx::Image p(w, h);
  p.Fill({20, 30, 40, 128});
  for (int i = 0; i < 6; i++) {
    gfx::NRGBA c = kShotMarker[size_t(i)];
    auto nudge = [&](uint8_t v) { return uint8_t(v == 255 ? v - off : v + off); };
    p.Set(mx + i, my, {nudge(c.R), nudge(c.G), nudge(c.B), 255});
  }
  p.Set(mx + 7, my + 1, {9, 9, 9, 255});
  return p;
}

TEST(WindowShot, MarkerMatchesWithinEightPerChannel) {
  EXPECT_TRUE(isMark(pictureWithMarker(50, 20, 10, 5, 8), 10, 5));
  EXPECT_FALSE(isMark(pictureWithMarker(50, 20, 10, 5, 9), 10, 5));
  EXPECT_FALSE(isMark(pictureWithMarker(50, 20, 10, 5), 11, 5));
  EXPECT_FALSE(isMark(pictureWithMarker(50, 20, 44, 5), 45, 5)) << "runs off the right edge";
}

TEST(WindowShot, CutOutFindsTheScreen) {
  gfx::Image pic = pictureWithMarker(50, 20, 10, 5);
  auto r = cutOutScreen(pic, 20, 8);
  ASSERT_TRUE(r) << r.error().Text();
  ASSERT_EQ(r->Width(), 20);
  ASSERT_EQ(r->Height(), 8);
  for (int i = 0; i < 6; i++) EXPECT_EQ(r->At(i, 0), theme::TerminalBg) << "the marker is hidden";
  EXPECT_EQ(r->At(7, 1), (gfx::NRGBA{9, 9, 9, 255}));
  EXPECT_EQ(r->At(3, 3), (gfx::NRGBA{20, 30, 40, 255})) << "made opaque";
  // At the picture's bottom-right the cut-out stops at its edges.
  auto edge = cutOutScreen(pictureWithMarker(50, 20, 40, 15), 20, 8);
  ASSERT_TRUE(edge);
  EXPECT_EQ(edge->Width(), 10);
  EXPECT_EQ(edge->Height(), 5);
  auto none = cutOutScreen(gfx::Image(50, 20), 20, 8);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "the screen wasn't found in the window's picture");
}

// The shell's window picture, taken when the view asks and finished by the
// test.
struct FakeWindowShot {
  std::mutex mu;
  std::condition_variable cv;
  std::function<void(std::optional<gfx::Image>, base::Error)> done;
  int calls = 0, wakes = 0;
  bool WaitCalled() {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, 10s, [&] { return calls > 0; });
  }
};

TEST(WindowShot, MarkerFramesThenTheCutOutReachesOnScreenshot) {
  Session s = NewSession(40, 10);
  auto v = View::New(s.Term, "w");
  auto fake = std::make_shared<FakeWindowShot>();
  std::vector<std::pair<std::optional<gfx::Image>, base::Error>> shots;
  v->OnScreenshot = [&](std::optional<gfx::Image> img, base::Error err) { shots.emplace_back(std::move(img), err); };
  EXPECT_FALSE(v->StartWindowShot()) << "no ShotWindow";
  v->ShotWindow = [fake](std::function<void(std::optional<gfx::Image>, base::Error)> done) {
    std::lock_guard lk(fake->mu);
    fake->done = std::move(done);
    fake->calls++;
    fake->cv.notify_all();
  };
  // Weakly: the fake keeps the view's callback, which keeps Wake.
  v->Wake = [w = std::weak_ptr<FakeWindowShot>(fake)] {
    auto fake = w.lock();
    if (!fake) return;
    std::lock_guard lk(fake->mu);
    fake->wakes++;
  };
  gfx::TestWindow win;
  Frame(win, *v);
  ASSERT_TRUE(v->StartWindowShot());
  EXPECT_FALSE(v->StartWindowShot()) << "one at a time";
  int top = v->TitleH();
  for (int f = 0; f < 3; f++) {
    win.Requests.clear();
    gfx::Recording rec = Frame(win, *v);
    for (int i = 0; i < 6; i++) {
      auto at = FillsOf(rec, kShotMarker[size_t(i)]);
      ASSERT_FALSE(at.empty()) << "frame " << f << " pixel " << i;
      EXPECT_EQ(at.back(), (gfx::RectF{{float(i), float(top)}, {float(i + 1), float(top + 1)}}));
    }
    EXPECT_EQ(!win.Requests.empty(), f < 2) << "another frame is asked while marking";
  }
  EXPECT_TRUE(FillsOf(Frame(win, *v), kShotMarker[0]).empty()) << "three frames only";
  ASSERT_TRUE(fake->WaitCalled());
  EXPECT_FALSE(v->StartWindowShot()) << "still waiting for the picture";
  gfx::Point size = v->ScreenSize();
  gfx::Image pic = pictureWithMarker(size.X + 30, size.Y + 50, 12, top + 3);
  std::function<void(std::optional<gfx::Image>, base::Error)> done;
  {
    std::lock_guard lk(fake->mu);
    done = fake->done;
  }
  std::jthread other([&] { done(pic, base::Error()); });  // any thread
  other.join();
  EXPECT_GE(fake->wakes, 2) << "at the start and when the picture came";
  EXPECT_TRUE(shots.empty());
  Frame(win, *v);
  ASSERT_EQ(shots.size(), 1u);
  ASSERT_TRUE(shots[0].first);
  EXPECT_FALSE(shots[0].second);
  EXPECT_EQ(shots[0].first->Width(), size.X);
  EXPECT_EQ(shots[0].first->Height(), size.Y);
  // Idle again: the next shot can start, and a failure of the shell's
  // picture reaches OnScreenshot as it is.
  ASSERT_TRUE(v->StartWindowShot());
  for (int f = 0; f < 3; f++) Frame(win, *v);
  {
    std::unique_lock lk(fake->mu);
    ASSERT_TRUE(fake->cv.wait_for(lk, 10s, [&] { return fake->calls > 1; }));
    done = fake->done;
  }
  done(std::nullopt, base::Error::New("no window picture today"));
  Frame(win, *v);
  ASSERT_EQ(shots.size(), 2u);
  EXPECT_FALSE(shots[1].first);
  EXPECT_EQ(shots[1].second.Text(), "no window picture today");
}

}  // namespace
}  // namespace terminalview

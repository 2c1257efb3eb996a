/*
 * Checks how a terminal View sizes its grid, orders its drawing and answers clicks, with a fake
 * session and a test window behind it. A typical test prepares the fake emulation, builds the View
 * on its terminal, draws a frame and reads the outcome from the view's getters, the recorded
 * drawing operations or the callbacks that ran. A click or a focus change takes effect with the
 * next frame, so a Frame call stands between an action and its check. ViewTestPeer reaches
 * geometry, focus and scroll position directly.
 */
#include "pkg/ui/terminalview/view.hpp"

#include <gtest/gtest.h>

#include "pkg/ui/terminalview/testsupport/fakes.hpp"
#include "pkg/ui/terminalview/pointer.hpp"

namespace terminalview {
namespace {

using namespace testing;

TEST(FontSize, OutsideEightToThirtyTwoIsThirteen) {
  struct Case {
    // Both ends of the range are valid: 8 and 32 are kept, while 7.9 and 32.5 fall back to 13
    // instead of being clamped to the nearer end.
    float set, want;
  } cases[] = {{0, 13}, {7.9f, 13}, {32.5f, 13}, {-4, 13}, {8, 8}, {32, 32}, {20, 20}};
  Session s = NewSession(10, 5);
  auto v = View::New(s.Term, "t");
  for (auto c : cases) {
    v->FontSize = c.set;
    EXPECT_EQ(v->fontSize(), c.want) << c.set;
  }
}

TEST(FontSize, MeasuredCellFollowsTheSize) {
  Session s = NewSession(10, 5);
  auto v = View::New(s.Term, "t");
  gfx::TestWindow win;
  ViewTestPeer peer(*v);
  peer.Geometry(Th(), win.Begin({400, 300}), 400, 300);
  float w13 = v->BaseW();
  int h13 = v->BaseH();
  auto v2 = View::New(s.Term, "t");
  // Set before Geometry, which measures the cell. 26 is twice the default 13, so both sides of the
  // cell should double.
  v2->FontSize = 26;
  ViewTestPeer(*v2).Geometry(Th(), win.Begin({400, 300}), 400, 300);
  EXPECT_NEAR(v2->BaseW(), 2 * w13, 0.05);
  // Heights are whole pixels, so doubling h13 doubles its rounding error too; hence the wider
  // tolerance than for the width.
  EXPECT_NEAR(v2->BaseH(), 2 * h13, 2);
  // DejaVu Sans Mono at 13 px: about 7.8 px wide, a fraction kept.
  EXPECT_GT(w13, 7);
  EXPECT_LT(w13, 9);
}

// The geometry rules over the edge cases: resizable grids, tiny areas, fixed
// grids in wide and tall areas, and a fixed grid that leaves the aspect to
// the font.
TEST(Geometry, Table) {
  struct Case {
    const char* name;
    std::optional<terminal::FixedGrid> grid;
    int W, H;
    int cols, rows;        // the grid
    int cellH;             // -1: the font's
    float cellW;           // -1: the font's; -2: aspect from the font
    gfx::Point origin;     // {-1,-1}: centred as computed below
  };
  // The 0.5 is cell width over cell height. With 4 pixels kept free on each side, 1000 x 600
  // allows min(592 / 25, 992 / 40) = min(23.68, 24.8), cut to 23 high and so 11.5 wide; the 920 x
  // 575 grid then starts at (40, 12).
  terminal::FixedGrid g80{80, 25, 0.5f, nullptr};
  terminal::FixedGrid g80a0{80, 25, 0, nullptr};
  // An area taller than it is wide keeps the grid at y = 4 instead of centring it, as 500 x 900
  // shows. In 5 x 5 the cell height stops at 1 pixel, so the 40 x 25 grid overhangs the area and
  // its origin turns negative, (-17, -10); 5 x 6 already counts as tall.
  Case cases[] = {
      {"resizable 800x600", std::nullopt, 800, 600, -1, -1, -1, -1, {4, 4}},
      {"resizable smaller than a cell", std::nullopt, 3, 2, 1, 1, -1, -1, {4, 4}},
      {"fixed 80x25 wide area", g80, 1000, 600, 80, 25, 23, 11.5f, {40, 12}},
      {"fixed 80x25 tall area", g80, 500, 900, 80, 25, 12, 6, {10, 4}},
      {"fixed 80x25 tiny area", g80, 5, 5, 80, 25, 1, 0.5f, {(5 - 40) / 2, (5 - 25) / 2}},
      {"fixed 80x25 tiny tall area", g80, 5, 6, 80, 25, 1, 0.5f, {(5 - 40) / 2, 4}},
      {"fixed 80x25 aspect 0", g80a0, 1000, 600, 80, 25, 0, -2, {-1, -1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Session s = NewSession(10, 5);
    s.Emu->grid = c.grid;
    auto v = View::New(s.Term, "t");
    gfx::TestWindow win;
    auto [cols, rows] = ViewTestPeer(*v).Geometry(Th(), win.Begin({c.W, c.H}), c.W, c.H);
    float bw = v->BaseW();
    int bh = v->BaseH();
    if (!c.grid) {
      // The 8 pixels are the two 4-pixel margins, and the cast keeps whole cells only: 792 / 7.8
      // gives 101 columns. For the 3 x 2 area this formula would give 0, so that case names its
      // minimum of 1 x 1 itself.
      int wantCols = c.cols > 0 ? c.cols : int((c.W - 8) / bw);
      int wantRows = c.rows > 0 ? c.rows : (c.H - 8) / bh;
      EXPECT_EQ(cols, wantCols);
      EXPECT_EQ(rows, wantRows);
      EXPECT_EQ(v->CellW(), bw);
      EXPECT_EQ(v->CellH(), bh);
      EXPECT_EQ(v->TextScale(), 1);
      EXPECT_EQ(v->TextX(), 1);
      // The session is told the grid and the cell size.
      ASSERT_FALSE(s.Emu->resizes.empty());
      EXPECT_EQ(s.Emu->resizes.back(), std::make_pair(wantCols, wantRows));
      EXPECT_EQ(v->Origin(), c.origin);
      continue;
    }
    EXPECT_EQ(cols, c.cols);
    EXPECT_EQ(rows, c.rows);
    EXPECT_TRUE(s.Emu->resizes.empty()) << "a fixed grid is never resized";
    if (c.cellW == -2) {
      float A = bw / float(bh);
      // An aspect of 0 takes the font's own ratio, so the expected cell is derived from the
      // measured one and no exact font metrics are written down here.
      int cellH = int(std::min((c.H - 8.0) / 25, (c.W - 8.0) / (80 * double(A))));
      EXPECT_EQ(v->CellH(), cellH);
      EXPECT_FLOAT_EQ(v->CellW(), A * float(cellH));
      // The grid's width is rounded to whole pixels before the halving; another order could move
      // the origin by a pixel.
      EXPECT_EQ(v->Origin().X, (c.W - int(std::lround(80 * double(v->CellW())))) / 2);
      EXPECT_EQ(v->Origin().Y, (c.H - 25 * cellH) / 2);
      // Text of the view's font fills the cell exactly.
      EXPECT_NEAR(v->TextScale() * v->TextX() * bw, v->CellW(), 1e-3);
      continue;
    }
    EXPECT_EQ(v->CellH(), c.cellH);
    EXPECT_FLOAT_EQ(v->CellW(), c.cellW);
    EXPECT_EQ(v->Origin(), c.origin);
    // TextScale fits the font's height to the cell, and TextX then corrects the width alone, which
    // is why the next check multiplies the two.
    EXPECT_FLOAT_EQ(v->TextScale(), float(c.cellH) / float(bh));
    EXPECT_NEAR(v->TextScale() * v->TextX() * bw, c.cellW, 1e-3);
  }
}

TEST(Geometry, FixedGridWithoutRowsIsResizable) {
  Session s = NewSession(10, 5);
  s.Emu->grid = terminal::FixedGrid{80, 0, 0.5f, nullptr};
  auto v = View::New(s.Term, "t");
  gfx::TestWindow win;
  ViewTestPeer(*v).Geometry(Th(), win.Begin({400, 300}), 400, 300);
  EXPECT_EQ(v->Origin(), (gfx::Point{4, 4}));
  EXPECT_EQ(v->CellW(), v->BaseW());
}

TEST(Layers, OfDepth) {
  struct Case {
    // The bounds are -1073741824 (-2^30) and 0: below the first is layer 0, from it up to -1 is
    // layer 1, and from 0 on is layer 2. The values beside each bound catch an off-by-one
    // comparison.
    int64_t z;
    int layer;
  } cases[] = {{-2000000000, 0}, {-1073741825, 0}, {-1073741824, 1}, {-5, 1}, {-1, 1}, {0, 2}, {7, 2}};
  for (auto c : cases) EXPECT_EQ(View::layerOf(c.z), c.layer) << c.z;
  // With graphics in layers 0 and 2 only, layer 1 must be reported empty, so hasLayer has to match
  // the exact layer.
  std::vector<terminal::Graphic> gs(2);
  gs[0].Z = -2000000000;
  gs[1].Z = 3;
  EXPECT_TRUE(View::hasLayer(gs, 0));
  EXPECT_FALSE(View::hasLayer(gs, 1));
  EXPECT_TRUE(View::hasLayer(gs, 2));
}

// A fixed grid wider than the rows the emulation holds (its size and its
// grid disagree for a moment): the cursor past the row's end stands on a
// blank cell instead of reading past the row.
TEST(Cursor, PastTheEndOfAShortRowIsABlankCell) {
  Session s = NewSession(40, 25);
  s.Emu->grid = terminal::FixedGrid{80, 25, 0.5f, nullptr};
  s.Emu->cx = 60;
  s.Emu->cy = 3;
  auto v = View::New(s.Term, "t");
  gfx::TestWindow win;
  // Focus makes the cursor a filled block; as an outline it would not show up among the fills
  // searched below.
  ViewTestPeer(*v).SetFocused(true);
  gfx::Recording rec = Frame(win, *v, {1000, 700});
  // The block cursor in the default foreground, one cell wide, at column 60.
  auto blocks = FillsOf(rec, theme::Text);
  bool found = false;
  // The offset is rounded once as a product; adding up 60 rounded widths would drift away from the
  // column's real edge.
  float x = float(v->Origin().X) + float(std::lround(60 * double(v->CellW())));
  for (auto& b : blocks)
    if (std::abs(b.Min.X - x) < 1 && std::abs(b.Dx() - v->CellW()) <= 1 && b.Dy() == float(v->CellH())) found = true;
  EXPECT_TRUE(found);
}

TEST(Cursor, HiddenWhileScrolledBackOrHidden) {
  Session s = NewSession(20, 5);
  s.Emu->cx = 2;
  auto v = View::New(s.Term, "t");
  gfx::TestWindow win;
  ViewTestPeer peer(*v);
  peer.SetFocused(true);
  // Draws a new frame at each call. Other fills may share the text colour, so the test compares
  // two counts: scrolling back must remove exactly one fill, the cursor's.
  auto count = [&] { return FillsOf(Frame(win, *v, {400, 200}), theme::Text).size(); };
  size_t shown = count();
  EXPECT_GE(shown, 1u);
  peer.SetScroll(3);
  EXPECT_EQ(count(), shown - 1);
}

TEST(Cursor, UnfocusedIsAnOutline) {
  Session s = NewSession(20, 5);
  auto v = View::New(s.Term, "t");
  gfx::TestWindow win;
  // A first frame only asks for the focus, so the view still draws itself as unfocused here.
  gfx::Recording rec = Frame(win, *v, {400, 200});
  ASSERT_EQ(rec.Strokes.size(), 1u);
  EXPECT_EQ(rec.Strokes[0].Color, theme::Text);
  EXPECT_EQ(rec.Strokes[0].Width, 1);
  EXPECT_FLOAT_EQ(rec.Strokes[0].Shape.Rect.Dx(), float(std::lround(v->CellW())));
}

TEST(Frame, AsksForFocusOnItsFirstFrame) {
  Session s = NewSession(20, 5);
  auto v = View::New(s.Term, "t");
  gfx::TestWindow win;
  Frame(win, *v);
  // The window names the screen's tag right after the request, but the view learns of it from an
  // event, which the second frame delivers.
  EXPECT_EQ(win.Focused(), v->ScreenTag());
  Frame(win, *v);
  ViewTestPeer peer(*v);
  EXPECT_TRUE(peer.Focused()) << "the focus event reached the screen";
}

TEST(Frame, CloseReportsWhetherTheSessionRuns) {
  Session s = NewSession(20, 5);
  auto v = View::New(s.Term, "t");
  std::vector<bool> closes;
  v->OnClose = [&](bool running) { closes.push_back(running); };
  gfx::TestWindow win;
  gfx::Point size{600, 400};
  Frame(win, *v, size);
  // The close button is the last thing of the title bar, 6 dp from the right.
  float x = float(size.X - 6 - 10), y = float(v->TitleH()) / 2;
  win.Click(x, y);
  Frame(win, *v, size);
  // Ending the session between two identical clicks shows that the running state is read at each
  // click, not remembered.
  s.End(0);
  win.Click(x, y);
  Frame(win, *v, size);
  EXPECT_EQ(closes, (std::vector<bool>{true, false}));
}

TEST(Frame, MenuClickHandsTheEntriesOver) {
  Session s = NewSession(20, 5);
  auto v = View::New(s.Term, "t");
  std::vector<Action> entries{{"Send file", [] {}}};
  // Returns the list as it stands at the call, so clearing entries later changes what the next
  // click finds without touching the view.
  v->Actions = [&] { return entries; };
  std::vector<std::pair<gfx::Point, size_t>> menus;
  v->OnMenu = [&](gfx::Point p, std::vector<Action> a) { menus.push_back({p, a.size()}); };
  gfx::TestWindow win;
  Frame(win, *v, {600, 400});
  int mx = v->MenuX();
  win.Click(float(mx + 10), float(v->TitleH()) / 2);
  Frame(win, *v, {600, 400});
  ASSERT_EQ(menus.size(), 1u);
  // The menu hangs from the button's left edge at the bottom of the title bar, not from the click,
  // which was 10 pixels further right.
  EXPECT_EQ(menus[0].first, (gfx::Point{mx, v->TitleH()}));
  EXPECT_EQ(menus[0].second, 1u);
  // The same click while the menu has no entries does nothing.
  entries.clear();
  win.Click(float(mx + 10), float(v->TitleH()) / 2);
  Frame(win, *v, {600, 400});
  EXPECT_EQ(menus.size(), 1u);
}

TEST(Screenshot, FailsBeforeTheFirstFrame) {
  Session s = NewSession(20, 5);
  auto v = View::New(s.Term, "t");
  ShotResult r = v->Screenshot(Th(), 1, 1);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrNotDrawn));
  EXPECT_EQ(r.error().Text(), "the terminal hasn't been drawn yet");
}

TEST(Screenshot, CameraFailureGoesToOnScreenshotWithoutAWindowShot) {
  Session s = NewSession(20, 5);
  auto v = View::New(s.Term, "t");
  std::vector<std::string> errs;
  v->OnScreenshot = [&](std::optional<gfx::Image> img, base::Error err) {
    EXPECT_FALSE(img);
    errs.push_back(err.Text());
  };
  // Makes the off-screen drawing fail. ShotWindow stays unset, so startWindowShot() returns false,
  // and the error must reach OnScreenshot with the frame that handles the click.
  v->Offscreen = [](const gfx::Ops&, gfx::Point) -> base::Result<gfx::Image> {
    return base::Fail("offscreen: no OpenGL 3.3 context");
  };
  gfx::TestWindow win;
  gfx::Point size{600, 400};
  Frame(win, *v, size);
  // The camera button sits left of the close button.
  win.Click(float(size.X - 6 - 28 - 14), float(v->TitleH()) / 2);
  Frame(win, *v, size);
  EXPECT_EQ(errs, (std::vector<std::string>{"offscreen: no OpenGL 3.3 context"}));
}

}  // namespace
}  // namespace terminalview

namespace terminalview {
namespace {

using namespace testing;

// Texts and background fills of the grid in drawing order: 'b' for a fill
// of colour bg, 't' for a text.
std::string order(const gfx::Ops& ops, gfx::NRGBA bg) {
  std::string out;
  for (const auto& f : ops.Flatten()) {
    // A fill whose paint isn't a plain colour gives a null pointer in the inner get_if and is
    // skipped, as are fills of other colours.
    if (auto* r = std::get_if<gfx::FillRRectOp>(f.Op)) {
      if (auto* c = std::get_if<gfx::NRGBA>(&r->Paint); c && *c == bg) out += 'b';
    } else if (std::holds_alternative<gfx::TextOp>(*f.Op)) {
      out += 't';
    }
  }
  return out;
}

TEST(Layers, AGraphicBetweenBackgroundsAndTextSplitsTheCellsInTwoPasses) {
  // "btbt" means each row draws its background and then its text in a single pass. "bbtt" means
  // all backgrounds come first, which leaves room for a layer 1 graphic above them and below the
  // text. Depths in layers 0 and 2 don't force the split.
  struct Case {
    std::vector<int64_t> depths;
    std::string grid;  // the order within the screen area
  } cases[] = {
      {{}, "btbt"},
      {{-2000000000, 5}, "btbt"},
      {{-1}, "bbtt"},
      {{-1073741824, 9}, "bbtt"},
  };
  for (const Case& c : cases) {
    Session s = NewSession(20, 5);
    terminal::Style st;
    st.Bg = {0, 0, 200, 255};
    st.BgDefault = false;
    s.Emu->screen[0] = Row("one", 20, st);
    s.Emu->screen[1] = Row("two", 20, st);
    // Puts the cursor far beyond the columns that fit in 400 pixels, so it can't add a fill or a
    // text to the sequence.
    s.Emu->cx = 1000;
    for (int64_t z : c.depths) {
      terminal::Graphic g;
      g.Z = z;
      s.Emu->graphics.push_back(g);
    }
    auto v = View::New(s.Term, "t");
    gfx::TestWindow win;
    Frame(win, *v, {400, 200});
    // The title bar's texts come before the first blue fill, the status
  // line's after the grid's four.
    std::string all = order(win.Ops, {0, 0, 200, 255});
    // Without any blue fill, find returns npos and substr throws, so the case fails instead of
    // passing unnoticed.
    EXPECT_EQ(all.substr(all.find('b'), 4), c.grid);
  }
}

TEST(PointerShapes, HostNames) {
  EXPECT_EQ(cursorNamed("hand"), gfx::Cursor::Pointer);
  EXPECT_EQ(cursorNamed("pointer"), gfx::Cursor::Pointer);
  EXPECT_EQ(cursorNamed("no-drop"), gfx::Cursor::NotAllowed);
  EXPECT_EQ(cursorNamed("all-scroll"), gfx::Cursor::Move);
  EXPECT_EQ(cursorNamed("sw-resize"), gfx::Cursor::SouthWestResize);
  EXPECT_FALSE(cursorNamed("bogus"));
  EXPECT_FALSE(cursorNamed(""));
}

TEST(Frame, ScreenAreaShowsTheTextPointerAndTakesInput) {
  Session s = NewSession(20, 5);
  auto v = View::New(s.Term, "t");
  gfx::TestWindow win;
  Frame(win, *v, {400, 300});
  bool textCursor = false, input = false;
  for (const auto& f : win.Ops.Flatten()) {
    if (auto* c = std::get_if<gfx::CursorOp>(f.Op); c && c->Cursor == gfx::Cursor::Text) {
      // Areas are recorded in local coordinates; the operation's transform brings them into the
      // window's, where the screen must begin right below the title bar. If several operations
      // match, the last one decides.
      textCursor = f.T.Apply(c->Area).Min.Y == float(v->TitleH());
    }
    if (auto* in = std::get_if<gfx::InputOp>(f.Op); in && in->Tag == v->ScreenTag()) {
      input = f.T.Apply(in->Area).Dy() == float(v->ScreenSize().Y);
    }
  }
  EXPECT_TRUE(textCursor);
  EXPECT_TRUE(input);
}

TEST(Frame, TouchInputGrowsTheTitleBarButtons) {
  Session s = NewSession(20, 5);
  auto v = View::New(s.Term, "t");
  gfx::TestWindow win;
  Frame(win, *v, {400, 300});
  int pointer = v->TitleH();
  v->InputMode = responsive::Input::Touch;
  // The title bar's height is worked out while drawing, so the new input mode needs another frame
  // before TitleH() is read.
  Frame(win, *v, {400, 300});
  EXPECT_LT(pointer, 44);
  EXPECT_EQ(v->TitleH(), 44 + 8);
}

}  // namespace
}  // namespace terminalview

// Glyph shapes, bitmap-font dots and graphics as OpenGL draws them: the
// view's screenshot (drawn off screen by Mesa under Xvfb) of a fixed grid
// whose cell height the test chooses, checked by probe pixels.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "pkg/base/text.hpp"
#include "pkg/ui/terminalview/testsupport/fakes.hpp"
#include "pkg/ui/terminalview/glyphs.hpp"

namespace terminalview {
namespace {

using namespace testing;

constexpr gfx::NRGBA kWhite{255, 255, 255, 255};
constexpr gfx::NRGBA kBlack{0, 0, 0, 255};
constexpr gfx::NRGBA kRed{255, 0, 0, 255};
constexpr gfx::NRGBA kBlue{0, 0, 255, 255};

std::string str(gfx::NRGBA c) { return fmt::format("#{:02X}{:02X}{:02X}", c.R, c.G, c.B); }

std::shared_ptr<const terminal::Bitmap> bitmap(int w, int h, const std::function<gfx::NRGBA(int, int)>& at) {
  auto b = std::make_shared<terminal::Bitmap>();
  b->Width = w, b->Height = h, b->Stride = w * 4;
  b->Pix.resize(size_t(w) * size_t(h) * 4);
  for (int y = 0; y < h; y++)
    for (int x = 0; x < w; x++) {
      gfx::NRGBA c = at(x, y);
      uint8_t* p = &b->Pix[(size_t(y) * size_t(w) + size_t(x)) * 4];
      p[0] = c.R, p[1] = c.G, p[2] = c.B, p[3] = c.A;
    }
  return b;
}

class ViewDrawing : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY") && !std::getenv("SDL_VIDEODRIVER"))
      GTEST_SKIP() << "no display: run under xvfb-run (scripts/run-tests does)";
  }
  // A fixed cols x rows grid in white on black whose cells are cellH
  // pixels high and aspect x cellH wide, and a spare row below it for the
  // cursor.
  void Grid(int cols, int rows, float aspect, int cellH, std::shared_ptr<const terminal::PixelFont> font = nullptr) {
    rows++;
    s = NewSession(cols, rows);
    s.Emu->cx = cols - 1, s.Emu->cy = rows - 1;
    s.Emu->grid = terminal::FixedGrid{cols, rows, aspect, std::move(font)};
    s.Emu->colours = terminal::Colours{{255, 255, 255, 255}, {0, 0, 0, 255}};
    v = View::New(s.Term, "draw");
    Frame(win, *v, {800, 600});
    int chrome = 600 - v->ScreenSize().Y;
    size = {std::max(800, int(std::ceil(cols * aspect * (cellH + 1))) + 40), chrome + rows * cellH + 8};
    Frame(win, *v, size);
    ASSERT_EQ(v->CellH(), cellH);
  }
  void Put(int col, int row, const std::string& text, terminal::Cell c = {}) {
    c.Text = text;
    s.Emu->screen[size_t(row)][size_t(col)] = c;
  }
  // The screen area, drawn off screen.
  void Shoot() {
    Frame(win, *v, size);
    ShotResult r = v->Screenshot(Th(), 1, 1);
    ASSERT_TRUE(r) << r.error().Text();
    img = std::move(*r);
    if (const char* dir = std::getenv("QD_DRAW_SHOTS")) {
      // For a look at what the probes saw.
      std::string path = fmt::format("{}/{}-{}.ppm", dir, ::testing::UnitTest::GetInstance()->current_test_info()->name(), shots++);
      if (FILE* f = std::fopen(path.c_str(), "wb")) {
        std::fprintf(f, "P6 %d %d 255\n", img->Width(), img->Height());
        for (size_t i = 0; i < img->Pix().size(); i += 4) std::fwrite(&img->Pix()[i], 1, 3, f);
        std::fclose(f);
      }
    }
  }
  int X(int col) const { return v->Origin().X + int(std::lround(col * double(v->CellW()))); }
  int Y(int row) const { return v->Origin().Y + row * v->CellH(); }
  gfx::NRGBA At(int x, int y) const { return img->At(x, y); }

  Session s;
  std::unique_ptr<View> v;
  gfx::TestWindow win;
  gfx::Point size;
  std::optional<gfx::Image> img;
  int shots = 0;
};

// A 10 x 5 block of ─, │ or ┼ at cell heights 8, 18 and 27: the lines run
// through every cell border without a gap, exactly L pixels wide.
TEST_F(ViewDrawing, LineBlocksHaveNoGapAtAnyCellBorder) {
  for (int h : {8, 18, 27}) {
    for (char32_t r : {char32_t(0x2500), char32_t(0x2502), char32_t(0x253C)}) {
      SCOPED_TRACE(fmt::format("h {} U+{:04X}", h, uint32_t(r)));
      Grid(10, 5, 0.6f, h);
      for (int row = 0; row < 5; row++)
        for (int col = 0; col < 10; col++) Put(col, row, base::UTF8(r));
      Shoot();
      ASSERT_TRUE(img);
      int L = boxMetrics({{0, 0}, {1, h}}).L;
      bool across = r != 0x2502, down = r != 0x2500;
      // Whether pixel column x carries a vertical stroke.
      auto stem = [&](int x) {
        for (int col = 0; col < 10 && down; col++) {
          int sx = X(col) + (X(col + 1) - X(col)) / 2 - L / 2;
          if (x >= sx && x < sx + L) return true;
        }
        return false;
      };
      for (int row = 0; row < 5 && across; row++) {
        int y = Y(row) + h / 2 - L / 2;
        for (int x = X(0); x < X(10); x++) {
          for (int k = 0; k < L; k++) ASSERT_EQ(str(At(x, y + k)), str(kWhite)) << x << "," << y + k;
          if (!stem(x)) {
            ASSERT_EQ(str(At(x, y - 1)), str(kBlack)) << x << "," << y - 1;
          }
        }
      }
      for (int col = 0; col < 10 && down; col++) {
        int x = X(col) + (X(col + 1) - X(col)) / 2 - L / 2;
        for (int y = Y(0); y < Y(5); y++) {
          for (int k = 0; k < L; k++) ASSERT_EQ(str(At(x + k, y)), str(kWhite)) << x + k << "," << y;
          if (!across) {
            ASSERT_EQ(str(At(x - 1, y)), str(kBlack)) << x - 1 << "," << y;
          }
        }
      }
    }
  }
}

TEST_F(ViewDrawing, DashesFitANinePixelCellAndShadesAreGrey) {
  Grid(6, 2, 0.5f, 18);
  ASSERT_EQ(v->CellW(), 9);
  for (int col = 0; col < 6; col++) Put(col, 0, "┄");
  Put(0, 1, "░");
  Put(1, 1, "▒");
  Put(2, 1, "▓");
  Shoot();
  ASSERT_TRUE(img);
  std::string row;
  for (int x = X(0); x < X(6); x++) row += At(x, Y(0) + 9) == kWhite ? '#' : '.';
  EXPECT_EQ(row, "##.##.##.##.##.##.##.##.##.##.##.##.##.##.##.##.##.##.");
  EXPECT_EQ(str(At(X(0) + 4, Y(1) + 9)), "#404040");
  EXPECT_EQ(str(At(X(1) + 4, Y(1) + 9)), "#808080");
  EXPECT_EQ(str(At(X(2) + 4, Y(1) + 9)), "#BFBFBF");
}

// Quadrants, sextants and separated mosaics: each sixth (or quarter) is
// fully lit or fully dark, with the separated gaps dark.
TEST_F(ViewDrawing, BlocksAndMosaicsAtEveryHeight) {
  for (int h : {8, 18, 27}) {
    SCOPED_TRACE(h);
    Grid(4, 1, 2.0f / 3, h);
    Put(0, 0, "▚");              // upper left and lower right
    Put(1, 0, base::UTF8(0x1FB3B));    // all sixths but the upper left
    Put(2, 0, base::UTF8(0xF513F));    // all six, separated
    Put(3, 0, base::UTF8(0xF5115));    // the left column, separated
    Shoot();
    ASSERT_TRUE(img);
    int w = X(1) - X(0);
    auto lit = [&](int col, int x, int y) { return At(X(col) + x, Y(0) + y) == kWhite; };
    // ▚
    EXPECT_TRUE(lit(0, 0, 0) && lit(0, w - 1, h - 1));
    EXPECT_FALSE(lit(0, w - 1, 0) || lit(0, 0, h - 1));
    // Sextants tile the cell: every pixel but the upper-left sixth is lit.
    int cw = X(2) - X(1);
    for (int y = 0; y < h; y++)
      for (int x = 0; x < cw; x++) ASSERT_EQ(lit(1, x, y), !(x < cw / 2 && y < h / 3)) << x << "," << y;
    // Separated: the gaps right of and below each sixth are dark.
    int sw = X(3) - X(2);
    int gx = std::max(1, sw / 8), gy = std::max(1, h / 10);
    for (int r = 0; r < 3; r++)
      for (int c = 0; c < 2; c++) {
        int x0 = c * sw / 2, x1 = (c + 1) * sw / 2 - gx, y0 = r * h / 3, y1 = (r + 1) * h / 3 - gy;
        EXPECT_TRUE(lit(2, x0, y0) && lit(2, x1 - 1, y1 - 1)) << c << "," << r;
        EXPECT_FALSE(lit(2, x1, y0)) << "gap right of " << c << "," << r;
        EXPECT_FALSE(lit(2, x0, y1)) << "gap below " << c << "," << r;
        EXPECT_EQ(lit(3, x0, y0), c == 0);
      }
  }
}

// A bitmap font: a "T" of a full top row and a two-dot stem, drawn dot by
// dot over the cell, also twice as high over two rows and twice as wide.
TEST_F(ViewDrawing, BitmapFontDotsFillTheirShareOfTheCell) {
  auto font = std::make_shared<terminal::PixelFont>(6, 10);
  std::vector<uint16_t> t(10, 0x0C);
  t[0] = 0x3F;
  font->Add("T", t);
  for (int h : {8, 18, 27}) {
    SCOPED_TRACE(h);
    Grid(6, 3, 0.6f, h, font);
    Put(0, 0, "T");
    terminal::Cell top, bottom, left, right;
    top.Double = 1, bottom.Double = 2;
    left.Wide = 1, right.Wide = 2;
    Put(2, 0, "T", top);
    Put(2, 1, "T", bottom);
    Put(4, 0, "T", left);
    Put(5, 0, "T", right);
    Shoot();
    ASSERT_TRUE(img);
    int w = X(1) - X(0);
    auto lit = [&](int x, int y) { return At(x, y) == kWhite; };
    // Top row: y from 0 to h / 10 (empty when the cell is under 10 high).
    int rowH = h / 10;
    if (rowH > 0) {
      EXPECT_TRUE(lit(X(0), Y(0)) && lit(X(1) - 1, Y(0)));
    }
    // The stem: dots 2 and 3 of 6.
    int sy = Y(0) + (5 * h) / 10;
    EXPECT_TRUE(lit(X(0) + 2 * w / 6, sy) && lit(X(0) + 4 * w / 6 - 1, sy));
    EXPECT_FALSE(lit(X(0) + 2 * w / 6 - 1, sy) || lit(X(0) + 4 * w / 6, sy));
    EXPECT_FALSE(lit(X(0), Y(1) - 1));
    // Double height: the top bar is 2 h / 10 high, the stem runs through
    // the lower row.
    EXPECT_TRUE(lit(X(2), Y(0) + 2 * h / 10 - 1));
    EXPECT_FALSE(lit(X(2), Y(0) + 2 * h / 10));
    int w2 = X(3) - X(2);
    EXPECT_TRUE(lit(X(2) + 2 * w2 / 6, Y(1) + h / 2));
    // Double width: the stem lies across the border of the two halves.
    int bw = X(6) - X(4);
    EXPECT_TRUE(lit(X(4) + 2 * bw / 6, sy) && lit(X(4) + 4 * bw / 6 - 1, sy));
    EXPECT_FALSE(lit(X(4) + 2 * bw / 6 - 1, sy));
  }
}

// A 2 x 2 checkerboard drawn eight times its size keeps hard edges.
TEST_F(ViewDrawing, EnlargedCheckerboardKeepsHardEdges) {
  Grid(10, 4, 0.5f, 20);
  terminal::Graphic g;
  g.Image = bitmap(2, 2, [](int x, int y) { return (x + y) % 2 ? kBlue : kRed; });
  g.Col = 1, g.Line = 1, g.Cols = 2, g.Rows = 1, g.Size = {16, 16};
  s.Emu->graphics = {g};
  Shoot();
  ASSERT_TRUE(img);
  for (int y = 0; y < 16; y++)
    for (int x = 0; x < 16; x++) {
      gfx::NRGBA want = (x / 8 + y / 8) % 2 ? kBlue : kRed;
      ASSERT_EQ(str(At(X(1) + x, Y(1) + y)), str(want)) << x << "," << y;
    }
  EXPECT_EQ(str(At(X(1) + 16, Y(1))), str(kBlack));
}

// Images stop at the grid's edge; one in the lowest layer hides under a
// cell background, one in the top layer covers the text.
TEST_F(ViewDrawing, GraphicsAreClippedAndLayered) {
  Grid(8, 4, 0.5f, 20);
  auto red = bitmap(4, 4, [](int, int) { return kRed; });
  auto blue = bitmap(4, 4, [](int, int) { return kBlue; });
  terminal::Graphic past;
  past.Image = red;
  past.Col = 6, past.Line = 2, past.Cols = 5, past.Rows = 5;
  terminal::Graphic under = past, over = past;
  under.Image = blue, under.Col = 0, under.Line = 0, under.Cols = 1, under.Rows = 1, under.Z = -2000000000;
  over.Image = blue, over.Col = 1, over.Line = 0, over.Cols = 1, over.Rows = 1, over.Z = 5;
  s.Emu->graphics = {past, under, over};
  terminal::Cell bg;
  bg.Bg = {0, 200, 0, 255};
  bg.BgDefault = false;
  Put(0, 0, " ", bg);
  Put(1, 0, "█");
  Shoot();
  ASSERT_TRUE(img);
  EXPECT_EQ(str(At(X(7) + 2, Y(3) + 2)), str(kRed));
  EXPECT_EQ(str(At(X(8), Y(3) + 2)), str(kBlack)) << "right of the grid";
  EXPECT_EQ(str(At(X(7) + 2, Y(5))), str(kBlack)) << "below the grid (and its spare row)";
  EXPECT_EQ(str(At(X(0) + 5, Y(0) + 10)), "#00C800") << "the background covers the lowest layer";
  EXPECT_EQ(str(At(X(1) + 5, Y(0) + 10)), str(kBlue)) << "the top layer covers the text";
}

// A picture wider than any GPU texture is drawn reduced, not dropped.
TEST_F(ViewDrawing, ImagesBeyondTheTextureLimitAreScaledDown) {
  Grid(8, 4, 0.5f, 20);
  terminal::Graphic g;
  g.Image = bitmap(70000, 2, [](int x, int) { return x < 35000 ? kRed : kBlue; });
  g.Col = 0, g.Line = 1, g.Cols = 8, g.Rows = 2;
  s.Emu->graphics = {g};
  Shoot();
  ASSERT_TRUE(img);
  EXPECT_EQ(str(At(X(1), Y(2))), str(kRed));
  EXPECT_EQ(str(At(X(7), Y(2))), str(kBlue));
}

// A plot line from the left to the right edge of the grid at mid-height.
TEST_F(ViewDrawing, PlotStrokesAreFilled) {
  Grid(8, 4, 0.5f, 20);
  terminal::Graphic plot;
  plot.Strokes = {{0, 0.5f, 1, 0.5f, {0, 255, 0, 255}, 0.1f}};
  s.Emu->graphics = {plot};
  Shoot();
  ASSERT_TRUE(img);
  int mid = Y(0) + 5 * 20 / 2;  // the plot area is the whole grid, spare row included
  for (int x = X(0); x < X(8); x += 7) {
    EXPECT_EQ(str(At(x, mid)), "#00FF00") << x;
    EXPECT_EQ(str(At(x, mid - 3)), str(kBlack)) << x;
  }
}

// Cell text as people write it: a letter followed by combining marks is
// drawn in its own cell exactly as the precomposed letter is, stacked marks
// included; a mark the terminal face lacks comes from a fallback face and
// stays over its letter; wide characters fill both of their cells and
// nothing spills into the next one.
TEST_F(ViewDrawing, ClustersDrawInsideTheirCells) {
  constexpr int h = 30;
  Grid(16, 3, 0.6f, h);
  struct Pair {
    int col;
    const char* decomposed;
    const char* composed;
  } pairs[] = {
      {1, "e\u0301", "\u00e9"},
      {4, "n\u0303", "\u00f1"},
      {7, "e\u0323\u0302", "\u1ec7"},  // Vietnamese: a dot below and a circumflex above
  };
  for (const Pair& p : pairs) {
    Put(p.col, 0, p.decomposed);
    Put(p.col, 1, p.composed);
  }
  Put(10, 0, "a\u3099");  // a mark only the CJK fallback face has
  terminal::Cell wide;
  wide.Width = 2;
  terminal::Cell right;
  right.Width = 0;
  Put(10, 1, "\uff37", wide);  // FULLWIDTH LATIN CAPITAL LETTER W
  Put(11, 1, " ", right);
  Put(13, 1, "\u4e2d", wide);
  Put(14, 1, " ", right);
  Shoot();
  ASSERT_TRUE(img);

  auto lit = [&](int x, int y) {
    gfx::NRGBA c = At(x, y);
    return c.R > 40 || c.G > 40 || c.B > 40;
  };
  // The ink's columns within cells [col, col + n) of a row, as x offsets
  // from the first cell's left edge; {-1, -1} when blank.
  auto inkCols = [&](int col, int n, int row) {
    int lo = -1, hi = -1;
    for (int x = X(col); x < X(col + n); x++)
      for (int y = Y(row); y < Y(row + 1); y++)
        if (lit(x, y)) {
          if (lo < 0) lo = x - X(col);
          hi = x - X(col);
          break;
        }
    return std::pair{lo, hi};
  };
  auto inkRows = [&](int col, int row) {
    int lo = -1, hi = -1;
    for (int y = Y(row); y < Y(row + 1); y++)
      for (int x = X(col); x < X(col + 1); x++)
        if (lit(x, y)) {
          if (lo < 0) lo = y - Y(row);
          hi = y - Y(row);
          break;
        }
    return std::pair{lo, hi};
  };
  for (const Pair& p : pairs) {
    SCOPED_TRACE(p.composed);
    for (int y = 0; y < h; y++)
      for (int x = X(p.col); x < X(p.col + 1); x++)
        ASSERT_EQ(str(At(x, Y(0) + y)), str(At(x, Y(1) + y))) << x - X(p.col) << "," << y;
    EXPECT_EQ(inkCols(p.col + 1, 1, 0).first, -1) << "a mark spilled into the next cell";
  }
  // The dot below lies under the letter's baseline, the circumflex above
  // its x-height: ink near both ends of the cell, compared with a plain e.
  Put(7, 2, "e");
  Put(10, 2, "a");
  Put(13, 2, "\U0001F600", wide);
  Put(14, 2, " ", right);
  Shoot();
  auto [top, bottom] = inkRows(7, 0);
  auto [etop, ebottom] = inkRows(7, 2);
  EXPECT_LT(top, etop - 2);
  EXPECT_GT(bottom, ebottom + 2);

  // The fallback mark sits above the letter, the letter as it is alone.
  EXPECT_LT(inkRows(10, 0).first, inkRows(10, 2).first - 2);
  EXPECT_EQ(inkRows(10, 0).second, inkRows(10, 2).second);
  auto [alo, ahi] = inkCols(10, 1, 2);
  EXPECT_LE(inkCols(10, 1, 0).first, alo);
  EXPECT_EQ(inkCols(11, 1, 0).first, -1) << "the fallback mark spilled into the next cell";

  // Wide characters: ink in both halves, roughly centred, and none beyond.
  int two = X(12) - X(10);
  for (int col : {10, 13}) {
    SCOPED_TRACE(col);
    auto [lo, hi] = inkCols(col, 2, 1);
    ASSERT_GE(lo, 0);
    EXPECT_LT(lo, two / 2);
    EXPECT_GE(hi, two / 2);
    EXPECT_NEAR(lo, two - 1 - hi, two / 6) << "not centred in its two cells";
    EXPECT_EQ(inkCols(col + 2, 1, 1).first, -1);
  }
  // A colour emoji keeps its colours and its two cells.
  auto [elo, ehi] = inkCols(13, 2, 2);
  ASSERT_GE(elo, 0);
  EXPECT_GE(ehi, two / 2);
  EXPECT_EQ(inkCols(15, 1, 2).first, -1);
  bool colour = false;
  for (int y = Y(2); y < Y(3) && !colour; y++)
    for (int x = X(13); x < X(15); x++) {
      gfx::NRGBA c = At(x, y);
      if (std::abs(c.R - c.B) > 60) colour = true;
    }
  EXPECT_TRUE(colour) << "the emoji lost its colours";

  // The fullwidth W spans most of its two cells, unlike a narrow W.
  auto [wlo, whi] = inkCols(10, 2, 1);
  EXPECT_GT(whi - wlo, (X(11) - X(10)) * 5 / 4);
}

TEST(Downscale, AveragesByAlpha) {
  gfx::Image src(4, 2);
  src.Set(0, 0, {255, 0, 0, 255});
  src.Set(1, 0, {0, 0, 255, 0});  // transparent: lends no colour
  src.Set(2, 0, {0, 0, 255, 255});
  src.Set(3, 0, {0, 0, 255, 255});
  gfx::Image d = gfx::Downscale(src, 2, 1);
  ASSERT_EQ(d.Width(), 2);
  ASSERT_EQ(d.Height(), 1);
  EXPECT_EQ(d.At(0, 0), (gfx::NRGBA{255, 0, 0, 64}));
  EXPECT_EQ(d.At(1, 0), (gfx::NRGBA{0, 0, 255, 128}));
}

}  // namespace
}  // namespace terminalview

// The shapes the view draws itself, checked on the rectangles they fill:
// drawn into an operation list, the fills are painted onto a small canvas
// in memory (each cut to the clip in force) and the canvas is probed.
#include "pkg/base/text.hpp"
#include "pkg/ui/terminalview/glyphs.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>

#include "pkg/ui/gfx/record.hpp"

namespace terminalview {
namespace {

constexpr gfx::NRGBA kFg{255, 255, 255, 255};
constexpr gfx::NRGBA kBg{0, 0, 0, 255};

// What a list of plain fills covers, pixel by pixel.
struct Canvas {
  int W, H;
  std::vector<gfx::NRGBA> Pix;
  Canvas(int w, int h) : W(w), H(h), Pix(size_t(w * h), kBg) {}
  void Paint(const gfx::Ops& ops) {
    for (const auto& f : gfx::Record(ops).Fills) {
      gfx::RectF r = f.Bounds.Intersect(f.Clip);
      const auto* c = std::get_if<gfx::NRGBA>(&f.Paint);
      if (!c) continue;
      for (int y = std::max(0, int(r.Min.Y)); y < std::min(H, int(r.Max.Y)); y++)
        for (int x = std::max(0, int(r.Min.X)); x < std::min(W, int(r.Max.X)); x++) Pix[size_t(y * W + x)] = *c;
    }
  }
  gfx::NRGBA At(int x, int y) const { return Pix[size_t(y * W + x)]; }
  bool On(int x, int y) const { return At(x, y) == kFg; }
  // The set pixels of row y (or column x) within [a, b).
  int RowCount(int y, int a, int b) const {
    int n = 0;
    for (int x = a; x < b; x++) n += On(x, y);
    return n;
  }
  int ColCount(int x, int a, int b) const {
    int n = 0;
    for (int y = a; y < b; y++) n += On(x, y);
    return n;
  }
};

// One shape in a w x h cell at the origin, painted.
Canvas one(char32_t r, int w, int h, terminal::DoubleHeight D = 0) {
  gfx::Ops ops;
  EXPECT_TRUE(drawShape(ops, base::UTF8(r), {{0, 0}, {w, h}}, D, kFg, kBg)) << std::hex << uint32_t(r);
  Canvas c(w, h);
  c.Paint(ops);
  return c;
}

TEST(BoxMetrics, WidthsFollowTheCellHeight) {
  struct {
    int h, L, H;
  } cases[] = {{8, 1, 2}, {18, 1, 2}, {27, 2, 4}, {36, 2, 4}, {45, 3, 6}, {1, 1, 2}};
  for (auto c : cases) {
    LineMetrics m = boxMetrics({{0, 0}, {10, c.h}});
    EXPECT_EQ(m.L, c.L) << c.h;
    EXPECT_EQ(m.H, c.H) << c.h;
    EXPECT_EQ(m.Half, c.L / 2);
    EXPECT_EQ(m.G, c.L + c.L / 2 + 1);
  }
}

TEST(BoxArms, TheTableFollowsTheCharacterNames) {
  struct {
    char32_t r;
    std::array<uint8_t, 4> a;
    int dashes;
  } cases[] = {
      {0x2500, {0, 1, 0, 1}, 0},  // ─
      {0x2503, {2, 0, 2, 0}, 0},  // ┃
      {0x2552, {0, 3, 1, 0}, 0},  // ╒ down single, right double
      {0x257E, {0, 1, 0, 2}, 0},  // ╾ heavy left, light right
      {0x2526, {2, 0, 1, 1}, 0},  // ┦ up heavy, left and down light
      {0x253C, {1, 1, 1, 1}, 0},  // ┼
      {0x256C, {3, 3, 3, 3}, 0},  // ╬
      {0x2564, {0, 3, 1, 3}, 0},  // ╤
      {0x2504, {0, 1, 0, 1}, 3},  // ┄
      {0x250B, {2, 0, 2, 0}, 4},  // ┋
      {0x254E, {1, 0, 1, 0}, 2},  // ╎
      {0x2574, {0, 0, 0, 1}, 0},  // ╴
      {0x2579, {2, 0, 0, 0}, 0},  // ╹
  };
  for (auto c : cases) {
    BoxArmSet s = boxArms(c.r);
    EXPECT_TRUE(s.Ok) << std::hex << uint32_t(c.r);
    EXPECT_EQ(s.A, c.a) << std::hex << uint32_t(c.r);
    EXPECT_EQ(s.Dashes, c.dashes) << std::hex << uint32_t(c.r);
  }
  for (char32_t r : {char32_t(0x24FF), char32_t(0x256D), char32_t(0x2573), char32_t(0x2580)})
    EXPECT_FALSE(boxArms(r).Ok) << std::hex << uint32_t(r);
  for (char32_t r = 0x2500; r <= 0x257F; r++) {
    if (r >= 0x256D && r <= 0x2573) continue;
    BoxArmSet s = boxArms(r);
    int arms = 0;
    for (uint8_t a : s.A) arms += a != 0;
    EXPECT_GE(arms, 1) << std::hex << uint32_t(r);
  }
}

TEST(DrawShape, OnlySingleDrawnCodePointsAreShapes) {
  struct {
    std::string text;
    bool drawn;
  } cases[] = {
      {"─", true},          {"─\u0301", false},   {"a", false},         {"──", false},
      {"\xE2\x94", false},  {"\u23B8", true},     {"\u23BE", false},    {"\u2570", true},
      {"\u259F", true},     {"\u25A0", false},    {base::UTF8(0x1FB00), true}, {base::UTF8(0x1FB3C), false},
      {base::UTF8(0xF5100), false}, {base::UTF8(0xF5101), true}, {base::UTF8(0xF513F), true}, {base::UTF8(0xF5140), false},
      // Malformed UTF-8 is no shape, whatever value its bits spell: an
      // overlong (four-byte) U+2500.
      {"\xF0\x82\x94\x80", false},
  };
  for (const auto& c : cases) {
    gfx::Ops ops;
    EXPECT_EQ(drawShape(ops, c.text, {{0, 0}, {10, 20}}, 0, kFg, kBg), c.drawn) << c.text;
    if (!c.drawn) {
      EXPECT_EQ(ops.Size(), 0u) << c.text;
    }
  }
}

// A 10 x 5 block of one line character, cells laid out as the view lays
// them (column k starts at round(k x cellW)), has no gap at any cell border.
TEST(DrawShape, LinesJoinAcrossCellsAtEveryHeight) {
  for (int h : {8, 18, 27}) {
    float cw = 0.6f * float(h);
    auto colX = [&](int k) { return int(std::lround(k * double(cw))); };
    int W = colX(10), H = 5 * h;
    for (char32_t r : {char32_t(0x2500), char32_t(0x2502), char32_t(0x253C), char32_t(0x2501), char32_t(0x2550)}) {
      SCOPED_TRACE(testing::Message() << "h " << h << " U+" << std::hex << uint32_t(r));
      gfx::Ops ops;
      for (int row = 0; row < 5; row++)
        for (int col = 0; col < 10; col++)
          drawShape(ops, base::UTF8(r), {{colX(col), row * h}, {colX(col + 1), (row + 1) * h}}, 0, kFg, kBg);
      Canvas c(W, H);
      c.Paint(ops);
      LineMetrics m = boxMetrics({{0, 0}, {1, h}});
      BoxArmSet arms = boxArms(r);
      bool horizontal = arms.A[1] != 0, vertical = arms.A[0] != 0;
      for (int row = 0; row < 5 && horizontal; row++) {
        int cy = row * h + h / 2;
        // Every pixel column carries the line's full width, and no more.
        for (int x = 0; x < W; x++) {
          int n = c.ColCount(x, row * h, (row + 1) * h);
          if (vertical && n == h) continue;  // the crossing of ┼
          EXPECT_EQ(n, arms.A[1] == 3 ? 2 * m.L : arms.A[1] == 2 ? m.H : m.L) << "x " << x << " row " << row;
        }
        if (arms.A[1] != 3) {
          EXPECT_TRUE(c.On(0, cy) && c.On(W - 1, cy));
        }
      }
      for (int col = 0; col < 10 && vertical; col++) {
        int cx = colX(col) + (colX(col + 1) - colX(col)) / 2;
        for (int y = 0; y < H; y++) EXPECT_TRUE(c.On(cx - m.L / 2, y)) << "col " << col << " y " << y;
      }
    }
  }
}

TEST(DrawShape, CornersCloseWithoutNotchOrSpur) {
  for (int h : {8, 18, 27, 36}) {
    SCOPED_TRACE(h);
    int w = 11;
    LineMetrics m = boxMetrics({{0, 0}, {w, h}});
    // └: the up arm reaches (L + 1) / 2 below the centre line, closing the
    // corner; the right arm starts where the up arm does.
    Canvas c = one(0x2514, w, h);
    int top = m.Cy - m.L / 2;  // the horizontal stroke's first row
    EXPECT_EQ(c.ColCount(m.Cx - m.L / 2, 0, h), m.Cy + (m.L + 1) / 2);
    EXPECT_TRUE(c.On(m.Cx - m.L / 2, top + m.L - 1)) << "the corner's inner pixel";
    EXPECT_FALSE(c.On(m.Cx - m.L / 2 - 1, top)) << "nothing left of the up arm";
    EXPECT_EQ(c.RowCount(top, 0, w), w - (m.Cx - m.L / 2));
    // ┌: nothing above the horizontal stroke or left of the down arm.
    Canvas d = one(0x250C, w, h);
    EXPECT_FALSE(d.On(m.Cx - m.L / 2, top - 1));
    EXPECT_FALSE(d.On(m.Cx - m.L / 2 - 1, top));
    EXPECT_TRUE(d.On(m.Cx - m.L / 2, top));
    // ╵ alone ends at the centre.
    Canvas e = one(0x2575, w, h);
    EXPECT_EQ(e.ColCount(m.Cx - m.L / 2, 0, h), m.Cy);
  }
}

// Arms meet and cross, but no pixel is filled twice: a translucent (faint)
// colour stays even over the whole character.
TEST(DrawShape, ArmsCoverEachPixelOnce) {
  for (int h : {8, 18, 27}) {
    for (char32_t r = 0x2500; r <= 0x257F; r++) {
      if (!boxArms(r).Ok) continue;
      gfx::Ops ops;
      int w = h * 6 / 10;
      drawShape(ops, base::UTF8(r), {{0, 0}, {w, h}}, 0, kFg, kBg);
      std::vector<int> hits(size_t(w * h));
      for (const auto& f : gfx::Record(ops).Fills)
        for (int y = int(f.Bounds.Min.Y); y < int(f.Bounds.Max.Y); y++)
          for (int x = int(f.Bounds.Min.X); x < int(f.Bounds.Max.X); x++)
            if (x >= 0 && y >= 0 && x < w && y < h) hits[size_t(y * w + x)]++;
      int most = *std::max_element(hits.begin(), hits.end());
      EXPECT_LE(most, 1) << "U+" << std::hex << uint32_t(r) << std::dec << " at height " << h;
      if (boxArms(r).Dashes == 0) {  // four dashes in a cell four pixels wide leave nothing
        EXPECT_GE(most, 1) << "U+" << std::hex << uint32_t(r) << std::dec << " at height " << h;
      }
    }
  }
}

TEST(DrawShape, DashesFitANinePixelCell) {
  Canvas c = one(0x2504, 9, 18);  // ┄
  int cy = 9;
  std::string row;
  for (int x = 0; x < 9; x++) row += c.On(x, cy) ? '#' : '.';
  EXPECT_EQ(row, "##.##.##.");
  Canvas v = one(0x250A, 9, 16);  // ┊: four dashes down a 16-pixel cell
  std::string col;
  for (int y = 0; y < 16; y++) col += v.On(4, y) ? '#' : '.';
  EXPECT_EQ(col, "###.###.###.###.");
}

TEST(DrawShape, DoubleBarWithSingleStem) {
  int w = 12, h = 27;
  LineMetrics m = boxMetrics({{0, 0}, {w, h}});
  Canvas c = one(0x2564, w, h);  // ╤
  int upper = m.Cy - m.G - m.Half, lower = m.Cy + m.G - m.Half;
  for (int x = 0; x < w; x++) {
    EXPECT_TRUE(c.On(x, upper) && c.On(x, upper + m.L - 1)) << x;
    EXPECT_TRUE(c.On(x, lower)) << x;
  }
  int sx = m.Cx - m.L / 2;
  EXPECT_FALSE(c.On(sx, lower - 1)) << "the stem does not cross the gap of the bar";
  for (int y = lower; y < h; y++) EXPECT_TRUE(c.On(sx, y)) << y;
  // ╔: the outer lines meet at the outer corner, the inner ones inside.
  Canvas d = one(0x2554, w, h);
  EXPECT_TRUE(d.On(m.Cx - m.G - m.Half, m.Cy - m.G - m.Half));
  EXPECT_TRUE(d.On(m.Cx + m.G - m.Half, m.Cy + m.G - m.Half));
  EXPECT_FALSE(d.On(m.Cx - m.G - m.Half - 1, m.Cy - m.G - m.Half));
  EXPECT_FALSE(d.On(m.Cx, m.Cy)) << "the middle of the corner is empty";
}

TEST(DrawShape, ArcsAndDiagonalsAreStrokedPaths) {
  gfx::Ops ops;
  ASSERT_TRUE(drawShape(ops, "╳", {{0, 0}, {10, 20}}, 0, kFg, kBg));
  int strokes = 0;
  for (const auto& b : ops.List())
    if (auto* s = std::get_if<gfx::StrokePathOp>(&b.V)) {
      strokes++;
      EXPECT_EQ(s->Width, 1);
    }
  EXPECT_EQ(strokes, 2);

  gfx::Ops arc;
  ASSERT_TRUE(drawShape(arc, "╭", {{0, 0}, {10, 20}}, 0, kFg, kBg));
  ASSERT_EQ(arc.Size(), 1u);
  const auto& p = std::get<gfx::StrokePathOp>(arc.List()[0].V).Path.Cmds();
  ASSERT_EQ(p.size(), 2u);
  EXPECT_EQ(p[0].P[0], (gfx::PointF{5.5f, 20}));  // the middle of the bottom edge (odd width: pixel centre)
  EXPECT_EQ(p[1].P[0], (gfx::PointF{5.5f, 10.5f}));
  EXPECT_EQ(p[1].P[1], (gfx::PointF{10, 10.5f}));  // the middle of the right edge
}

TEST(DrawShape, BlocksAndShades) {
  struct {
    char32_t r;
    gfx::Rect want;  // in a 16 x 24 cell
  } cases[] = {
      {0x2580, {{0, 0}, {16, 12}}},   // ▀
      {0x2581, {{0, 21}, {16, 24}}},  // ▁ the bottom eighth
      {0x2584, {{0, 12}, {16, 24}}},  // ▄
      {0x2588, {{0, 0}, {16, 24}}},   // █
      {0x2589, {{0, 0}, {14, 24}}},   // ▉ seven eighths
      {0x258F, {{0, 0}, {2, 24}}},    // ▏ the left eighth
      {0x2590, {{8, 0}, {16, 24}}},   // ▐
      {0x2594, {{0, 0}, {16, 3}}},    // ▔
      {0x2595, {{14, 0}, {16, 24}}},  // ▕
      {0x2596, {{0, 12}, {8, 24}}},   // ▖ lower left
      {0x259D, {{8, 0}, {16, 12}}},   // ▝ upper right
  };
  for (auto c : cases) {
    SCOPED_TRACE(testing::Message() << "U+" << std::hex << uint32_t(c.r));
    Canvas cv = one(c.r, 16, 24);
    for (int y = 0; y < 24; y++)
      for (int x = 0; x < 16; x++) {
        bool in = x >= c.want.Min.X && x < c.want.Max.X && y >= c.want.Min.Y && y < c.want.Max.Y;
        ASSERT_EQ(cv.On(x, y), in) << x << "," << y;
      }
  }
  // ▙: all but the upper right quadrant.
  Canvas q = one(0x2599, 16, 24);
  EXPECT_TRUE(q.On(0, 0) && q.On(0, 23) && q.On(15, 23));
  EXPECT_FALSE(q.On(15, 0));

  // Shades are solid mixes of foreground over background.
  struct {
    char32_t r;
    uint8_t grey;
  } shades[] = {{0x2591, 64}, {0x2592, 128}, {0x2593, 191}};
  for (auto s : shades) {
    Canvas cv = one(s.r, 9, 18);
    for (int y = 0; y < 18; y++)
      for (int x = 0; x < 9; x++) ASSERT_EQ(cv.At(x, y), (gfx::NRGBA{s.grey, s.grey, s.grey, 255})) << x << "," << y;
  }
  EXPECT_EQ(mix({0, 0, 0, 0}, {255, 255, 255, 255}, 0.25f), (gfx::NRGBA{64, 64, 64, 64}));
  EXPECT_EQ(mix({255, 10, 0, 255}, {0, 10, 255, 0}, 0.25f), (gfx::NRGBA{191, 10, 64, 191}));
}

// The six blocks of a mosaic cell, as '#' and '.' per block (left, right;
// top to bottom), read at each block's first pixel.
std::string blocks(const Canvas& c, int w, int h) {
  std::string s;
  for (int row = 0; row < 3; row++)
    for (int col = 0; col < 2; col++) s += c.On(col * w / 2, row * h / 3) ? '#' : '.';
  return s;
}

TEST(DrawShape, Sextants) {
  EXPECT_EQ(sextantPattern(0x1FB00), 1);
  EXPECT_EQ(sextantPattern(0x1FB13), 20);
  EXPECT_EQ(sextantPattern(0x1FB14), 22);
  EXPECT_EQ(sextantPattern(0x1FB27), 41);
  EXPECT_EQ(sextantPattern(0x1FB28), 43);
  EXPECT_EQ(sextantPattern(0x1FB3B), 62);
  EXPECT_EQ(blocks(one(0x1FB00, 12, 18), 12, 18), "#.....");
  EXPECT_EQ(blocks(one(0x1FB3B, 12, 18), 12, 18), ".#####");
  // Contiguous blocks tile the cell, also when it does not divide evenly.
  Canvas full = one(0x1FB3B, 13, 20);
  for (int y = 0; y < 20; y++)
    for (int x = 0; x < 13; x++) EXPECT_EQ(full.On(x, y), !(x < 6 && y < 6)) << x << "," << y;
}

TEST(DrawShape, SeparatedMosaicsLeaveGaps) {
  for (int h : {8, 18, 27}) {
    int w = h * 2 / 3;
    SCOPED_TRACE(h);
    Canvas all = one(0xF513F, w, h);
    EXPECT_EQ(blocks(all, w, h), "######");
    int gx = std::max(1, w / 8), gy = std::max(1, h / 10);
    for (int col = 0; col < 2; col++)
      for (int row = 0; row < 3; row++) {
        int x1 = (col + 1) * w / 2, y1 = (row + 1) * h / 3;
        EXPECT_FALSE(all.On(x1 - 1, row * h / 3)) << "gap right of " << col << "," << row;
        EXPECT_FALSE(all.On(col * w / 2, y1 - 1)) << "gap below " << col << "," << row;
        EXPECT_TRUE(all.On(x1 - gx - 1, y1 - gy - 1));
      }
    // Pattern 21: the left column as three separate blocks.
    Canvas left = one(0xF5115, w, h);
    EXPECT_EQ(blocks(left, w, h), "#.#.#.");
    EXPECT_EQ(left.ColCount(0, 0, h), h - 3 * gy) << "three blocks, each shortened by its gap";
  }
}

TEST(DrawShape, EdgeAndScanLines) {
  Canvas l = one(0x23B8, 16, 20);  // ⎸: left edge, (16 + 4) / 8 = 2 wide
  EXPECT_EQ(l.RowCount(10, 0, 16), 2);
  EXPECT_TRUE(l.On(0, 0) && l.On(1, 19));
  Canvas r = one(0x23B9, 16, 20);
  EXPECT_TRUE(r.On(15, 0) && r.On(14, 19) && !r.On(13, 5));
  // Scan lines 1 and 9 at the top and bottom: T = (20 + 5) / 10 = 2 rows.
  Canvas s1 = one(0x23BA, 16, 20), s9 = one(0x23BD, 16, 20);
  EXPECT_EQ(s1.ColCount(3, 0, 20), 2);
  EXPECT_TRUE(s1.On(3, 0) && s1.On(3, 1));
  EXPECT_TRUE(s9.On(3, 19) && s9.On(3, 18) && !s9.On(3, 17));
}

TEST(DrawShape, DoubleHeightHalvesShowHalfOfATallShape) {
  int w = 10, h = 9;
  Canvas up = one(0x253C, w, h, 1);  // ┼, upper half
  // The crossbar of a cell 18 high lies at row 9, the bottom edge of the
  // upper half: only the vertical shows here, down to the bottom.
  for (int y = 0; y < h; y++) EXPECT_EQ(up.RowCount(y, 0, w), 1) << y;
  Canvas low = one(0x253C, w, h, 2);
  EXPECT_EQ(low.RowCount(0, 0, w), w) << "the crossbar on the lower half's top row";
  for (int y = 1; y < h; y++) EXPECT_EQ(low.RowCount(y, 0, w), 1) << y;
  // Drawing stays inside the cell.
  gfx::Ops ops;
  drawShape(ops, "█", {{0, 10}, {10, 20}}, 1, kFg, kBg);
  for (const auto& f : gfx::Record(ops).Fills) EXPECT_EQ(f.Bounds.Intersect(f.Clip), (gfx::RectF{{0, 10}, {10, 20}}));
}

}  // namespace
}  // namespace terminalview

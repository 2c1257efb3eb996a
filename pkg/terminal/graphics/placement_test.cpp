/*
 * Drives the placement layer over an in-memory screen and checks where images land, which cells
 * get cut and which placements survive. A typical test places an image, changes the fake screen
 * directly, runs afterChunk() or erase(), and then reads the lists, the bitmap's alpha or the
 * result of Graphics(). The kitty side is replaced by small hook structs that count calls or
 * return fixed answers. Sizes rest on the layer's default cell of 8 x 16 pixels, which no test
 * changes.
 */
#include "pkg/terminal/graphics/placement.hpp"

#include <gtest/gtest.h>

#include <deque>

#include "pkg/terminal/graphics/tektronix.hpp"

namespace terminal::graphics {
namespace {

// A small screen with scrollback, enough for the layer: text is put into
// cells directly, and the only host output the layer writes (CR and LF
// after an image) moves the cursor and scrolls.
class FakeScreen : public GraphicsScreen {
 public:
  FakeScreen(int cols, int rows) : cols_(cols), rows_(rows) { clearScreen(); }

  bool altScreen() override { return alt_; }
  int scrollbackLen() override { return static_cast<int>(scrollback_.size()); }
  void setScrollbackCapacity(int lines) override {
    // Each call is recorded so that the trim test can check both the values and their order.
    capacitySets.push_back(lines);
    while (static_cast<int>(scrollback_.size()) > lines) scrollback_.pop_front();
  }
  std::pair<int, int> size() override { return {cols_, rows_}; }
  std::pair<int, int> cursor() override { return {cx, cy}; }
  // Coordinates are not checked here; the layer filters out cells outside the screen before it
  // asks.
  Cell cell(int x, int y) override { return screen_[y][x]; }
  void write(std::span<const uint8_t> bytes) override {
    for (uint8_t b : bytes) {
      if (b == '\r') cx = 0;
      if (b == '\n') lineFeed();
    }
  }

  // Changes a cell without moving the cursor or telling the layer, which finds out at the next
  // afterChunk().
  void put(int x, int y, std::string text, Style st = {}) {
    Cell c;
    c.Text = std::move(text);
    c.style() = st;
    screen_[y][x] = c;
  }
  // On the last row the top line moves into the scrollback and a blank line enters at the bottom.
  // On the alternate screen the top line is discarded instead.
  void lineFeed() {
    if (cy < rows_ - 1) {
      cy++;
      return;
    }
    if (!alt_) scrollback_.push_back(screen_.front());
    screen_.pop_front();
    screen_.emplace_back(cols_, Cell{});
  }
  // Parks the cursor on the last row for each line feed, so that every step scrolls, and then
  // restores it. scroll(n) thus adds n scrollback lines on the main screen wherever the cursor is.
  void scroll(int n) {
    for (int i = 0; i < n; i++) {
      int keep = cy;
      cy = rows_ - 1;
      lineFeed();
      cy = keep;
    }
  }
  // Blanks the cells in both directions: the main screen's text does not come back on leaving. The
  // cursor and the scrollback are untouched.
  void setAlt(bool on) {
    alt_ = on;
    clearScreen();
  }
  void clearScrollback() { scrollback_.clear(); }
  void resize(int cols, int rows) {
    cols_ = cols;
    rows_ = rows;
    clearScreen();
  }

  int cx = 0, cy = 0;
  std::vector<int> capacitySets;

 private:
  void clearScreen() { screen_.assign(rows_, std::vector<Cell>(cols_, Cell{})); }

  int cols_, rows_;
  bool alt_ = false;
  std::deque<std::vector<Cell>> screen_;
  std::deque<std::vector<Cell>> scrollback_;
};

// An opaque image of w x h pixels.
RGBA solid(int w, int h) {
  RGBA m = RGBA::New(w, h, AlphaMode::Premultiplied);
  Fill(m, m.Bounds(), {200, 10, 10, 255});
  return m;
}

// Whether pixel (x, y) of the placement's image is opaque.
bool opaqueAt(const placed& p, int x, int y) { return p.img->Pix[size_t(y) * p.img->Stride + 4 * x + 3] == 255; }

// Whether cell (c, r) of a sixel placement is still drawn (its top-left pixel).
bool cellShown(const placed& p, int c, int r) { return opaqueAt(p, c * p.cellW, r * p.cellH); }

// The layer keeps a reference to the screen, so scr must be declared, and hence built, before pl.
struct Fixture {
  FakeScreen scr{80, 24};
  PlacementLayer pl{scr, 100};
};

// A kitty placement covering rows first..last of column 0.
std::shared_ptr<placed> kittyAt(int64_t line, int rows, uint32_t id = 7) {
  auto p = std::make_shared<placed>();
  p->img = solid(8, 8).ToBitmap();
  // A nonzero id marks the placement as kitty, which keeps it out of cell cutting. The default of
  // 7 is also the parent id used by the relative placement test.
  p->id = id;
  p->line = line;
  p->cols = 1;
  p->rows = rows;
  return p;
}

// 20 x 20 pixels round up to 3 x 2 cells, so the bitmap grows to 24 x 32 with a transparent
// margin.
TEST(Placement, SixelAtTheCursorPadsToCellsAndMovesTheCursorBelow) {
  Fixture f;
  f.scr.cx = 3;
  f.scr.cy = 2;
  auto p = f.pl.place(solid(20, 20), false);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->col, 3);
  EXPECT_EQ(p->line, 2);
  EXPECT_EQ(p->cols, 3);
  EXPECT_EQ(p->rows, 2);
  EXPECT_EQ(p->img->Width, 24);
  EXPECT_EQ(p->img->Height, 32);
  EXPECT_TRUE(p->img->Premultiplied);
  // The last image pixel is opaque, and its neighbours to the right and below are padding.
  EXPECT_TRUE(opaqueAt(*p, 19, 19));
  EXPECT_FALSE(opaqueAt(*p, 20, 19));
  EXPECT_FALSE(opaqueAt(*p, 19, 20));
  // Two image rows move the cursor from row 2 to row 4, at column 0 rather than back at column 3.
  EXPECT_EQ(f.scr.cx, 0);
  EXPECT_EQ(f.scr.cy, 4);
  auto g = f.pl.Graphics();
  ASSERT_EQ(g.size(), 1u);
  EXPECT_EQ(g[0].Col, 3);
  EXPECT_EQ(g[0].Line, 2);
  EXPECT_EQ(g[0].Cols, 3);
  EXPECT_EQ(g[0].Rows, 2);
  EXPECT_EQ(g[0].CellPx, (Point{8, 16}));
  EXPECT_EQ(g[0].Z, 0);
  // Pointer equality: with no kitty hooks, Graphics() hands out the placement's own bitmap and
  // makes no copy.
  EXPECT_EQ(g[0].Image, p->img);
}

// At column 78 only two cells are left, so a 100-pixel image is cropped to 16 pixels and covers 2
// columns. A single pixel still takes a full cell and moves the cursor down one row.
TEST(Placement, PlacingEdgeCasesTable) {
  struct Case {
    const char* name;
    int cursorX, cursorY;
    bool sdm;
    int w, h;
    bool placed;
    int col, line, cols, cursorAfterX, cursorAfterY;
  } cases[] = {
      {"display mode goes top-left, cursor stays", 10, 5, true, 16, 16, true, 0, 0, 2, 10, 5},
      {"cropped at the right edge", 78, 0, false, 100, 1, true, 78, 0, 2, 0, 1},
      {"one pixel still takes a cell", 0, 0, false, 1, 1, true, 0, 0, 1, 0, 1},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.scr.cx = c.cursorX;
    f.scr.cy = c.cursorY;
    auto p = f.pl.place(solid(c.w, c.h), c.sdm);
    ASSERT_EQ(p != nullptr, c.placed) << c.name;
    EXPECT_EQ(p->col, c.col) << c.name;
    EXPECT_EQ(p->line, c.line) << c.name;
    EXPECT_EQ(p->cols, c.cols) << c.name;
    EXPECT_EQ(f.scr.cx, c.cursorAfterX) << c.name;
    EXPECT_EQ(f.scr.cy, c.cursorAfterY) << c.name;
  }
  // Nothing to show: nothing placed and the cursor stays.
  Fixture f;
  f.scr.cx = 5;
  // An empty image returns before the newlines are written, which is why the cursor column stays
  // at 5.
  EXPECT_FALSE(f.pl.place(RGBA{}, false));
  EXPECT_EQ(f.scr.cx, 5);
  EXPECT_TRUE(f.pl.layer().main.empty());
}

TEST(Placement, SixelHandlerDecodesAndPlacesAndDropsErrors) {
  Fixture f;
  // One colour selection and one sixel character: enough for an image one cell row high, so the
  // cursor ends on row 1.
  std::string good = "#1~";
  f.pl.sixel(std::span(reinterpret_cast<const uint8_t*>(good.data()), good.size()), false, 256);
  ASSERT_EQ(f.pl.layer().main.size(), 1u);
  EXPECT_EQ(f.scr.cy, 1);
  // Only positioning characters and no pixels, so there is no image to place. The list and the
  // cursor must stay as the good body left them.
  std::string bad = "$-";
  f.pl.sixel(std::span(reinterpret_cast<const uint8_t*>(bad.data()), bad.size()), false, 256);
  EXPECT_EQ(f.pl.layer().main.size(), 1u);
  EXPECT_EQ(f.scr.cy, 1);
}

// Placed on row 23, the three-row image needs three line feeds on the last row, each of which
// scrolls. Its absolute line stays 23 while the top of the screen moves to 3, which puts it on
// screen row 20.
TEST(Placement, ImageOnTheLastRowScrollsWithItsTextIntoTheScrollback) {
  Fixture f;
  f.scr.cy = 23;
  auto p = f.pl.place(solid(8, 48), false);  // three rows
  ASSERT_TRUE(p);
  EXPECT_EQ(p->line, 23);
  EXPECT_EQ(f.scr.scrollbackLen(), 3);  // the screen scrolled by its height
  f.pl.afterChunk();
  auto g = f.pl.Graphics();
  ASSERT_EQ(g.size(), 1u);
  EXPECT_EQ(g[0].Line, 23);  // line space: 3 scrollback lines + screen row 20
  EXPECT_EQ(f.pl.screenTop(), 3);
  EXPECT_EQ(g[0].Line - f.pl.screenTop(), 20);  // above the cursor on row 23
  f.scr.scroll(30);
  f.pl.afterChunk();
  g = f.pl.Graphics();
  ASSERT_EQ(g.size(), 1u);
  EXPECT_EQ(g[0].Line, 23);  // still the same text line, now in the scrollback
  EXPECT_LT(g[0].Line, f.scr.scrollbackLen());
}

// Traces one trim with numbers. The top starts at 50, and scrolling 150 more lines gives 200
// scrollback lines, which are cut to 100 while dropped becomes 100. The top is 200 before and
// after the cut, which is what keeps images attached to their text.
TEST(Placement, ScrollbackTrimKeepsScreenTopAndPrunesWhatLeft) {
  Fixture f;  // limit 100
  f.scr.scroll(50);
  f.pl.afterChunk();
  // Two images in the scrollback-to-be: rows 0-1 and rows 5-6 of the screen.
  f.scr.cy = 0;
  auto early = f.pl.place(solid(8, 32), true);
  ASSERT_TRUE(early);
  early->line = f.pl.screenTop();  // rows 50-51
  auto late = f.pl.place(solid(8, 32), true);
  // Moved by hand to a line far below the 24-row screen, so that it lies past the trimmed part
  // later on.
  late->line = f.pl.screenTop() + 99;  // rows 149-150 absolute
  f.pl.afterChunk();
  const int64_t topBefore = f.pl.screenTop() + 150;
  f.scr.scroll(150);  // scrollback 200 lines: 100 past the limit
  f.pl.afterChunk();
  EXPECT_EQ(f.scr.scrollbackLen(), 100);
  EXPECT_EQ(f.pl.layer().dropped, 100);
  EXPECT_EQ(f.pl.screenTop(), topBefore);
  EXPECT_EQ(f.scr.capacitySets, (std::vector<int>{100, 100 + gfxScrollbackSlack}));
  ASSERT_EQ(f.pl.layer().main.size(), 1u);
  EXPECT_EQ(f.pl.layer().main[0], late);
  // A host that clears the scrollback moves `dropped` on as well.
  f.scr.clearScrollback();
  f.pl.afterChunk();
  // The length falls from 100 to 0, so dropped rises from 100 to 200 and the top of the screen is
  // still 200.
  EXPECT_EQ(f.pl.layer().dropped, 200);
  EXPECT_EQ(f.pl.screenTop(), topBefore);
}

TEST(Placement, OverwrittenCellsAreCutOut) {
  Fixture f;
  Style red;
  red.FgDefault = false;
  red.Fg = {255, 0, 0, 255};
  // Written before the image is placed, so that "a" belongs to the baseline and writing it again
  // is no change.
  f.scr.put(1, 0, "a");
  auto p = f.pl.place(solid(24, 32), true);  // 3 x 2 cells at 0,0
  ASSERT_TRUE(p);
  auto before = p->img;
  struct Step {
    const char* name;
    int x, y;
    std::string text;
    Style st;
    // The steps share one placement and build on each other: the unchanged "a" has to come before
    // the red one, because a cut cell stays cut.
    bool cut;
  } steps[] = {
      {"same text and style leaves it", 1, 0, "a", {}, false},
      {"a letter over a blank cell cuts it", 2, 1, "x", {}, true},
      {"a style change cuts it", 1, 0, "a", red, true},
      {"outside the image nothing happens", 10, 0, "z", {}, false},
  };
  for (const auto& s : steps) {
    auto img = p->img;
    f.scr.put(s.x, s.y, s.text, s.st);
    f.pl.afterChunk();
    // The image is three columns wide; for column 10 cellShown() would read pixels that do not
    // belong to that cell.
    if (s.x < 3) {
      EXPECT_EQ(!cellShown(*p, s.x, s.y), s.cut) << s.name;
    }
    EXPECT_EQ(p->img != img, s.cut) << s.name << ": a cut draws into a new image";
  }
  EXPECT_TRUE(cellShown(*p, 0, 0));
  EXPECT_TRUE(cellShown(*p, 2, 0));
  EXPECT_TRUE(cellShown(*p, 1, 1));
  // The image handed out earlier is never drawn into.
  EXPECT_EQ(before->Pix[3], 255);
  // Pixel (16, 16) is the top-left of cell (2, 1), which the second step cut. It is still opaque
  // in the bitmap taken before the cuts.
  EXPECT_EQ(before->Pix[size_t(16) * before->Stride + 4 * 16 + 3], 255);
}

// Every case runs on a fresh 10 x 3 cell image at the top-left corner and checks all 30 cells, so
// a cut that reaches too far fails as well as a missing one.
TEST(Placement, EraseCutsSixelCellsTable) {
  struct Case {
    const char* name;
    uint8_t kind;
    int n, cursorX, cursorY;
    std::vector<int> cutCols;  // on the cursor row
    std::vector<int> cutRows;  // whole rows (kind 4)
  } cases[] = {
      {"EL 0 to the end", gfxEraseLine, 0, 5, 1, {5, 6, 7, 8, 9}, {}},
      {"EL 1 to the cursor", gfxEraseLine, 1, 5, 1, {0, 1, 2, 3, 4, 5}, {}},
      {"EL 2 whole row", gfxEraseLine, 2, 5, 1, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, {}},
      {"EL 7 counts as 0", gfxEraseLine, 7, 8, 1, {8, 9}, {}},
      {"ECH 3", gfxEraseChars, 3, 2, 1, {2, 3, 4}, {}},
      {"ICH/DCH to the end", gfxEraseChars, 0, 7, 1, {7, 8, 9}, {}},
      {"IL/DL rows to the region's bottom", gfxEraseLines, 2, 0, 1, {}, {1, 2}},
      {"IL/DL stops at the last row", gfxEraseLines, 99, 0, 2, {}, {2}},
  };
  for (const auto& c : cases) {
    Fixture f;
    FakeScreen& scr = f.scr;
    auto p = f.pl.place(solid(80, 48), true);  // 10 x 3 cells at 0,0
    ASSERT_TRUE(p);
    // Set after placing: display mode leaves the cursor alone, and erase() reads it from the
    // screen.
    scr.cx = c.cursorX;
    scr.cy = c.cursorY;
    f.pl.erase(c.kind, c.n);
    for (int r = 0; r < 3; r++) {
      for (int col = 0; col < 10; col++) {
        bool want = false;
        if (r == c.cursorY) want = std::find(c.cutCols.begin(), c.cutCols.end(), col) != c.cutCols.end();
        if (std::find(c.cutRows.begin(), c.cutRows.end(), r) != c.cutRows.end()) want = true;
        EXPECT_EQ(!cellShown(*p, col, r), want) << c.name << " cell " << col << "," << r;
      }
    }
  }
  // ECH 3 at column 78 of 80 cuts columns 78 and 79.
  Fixture f;
  f.scr.cx = 72;
  auto p = f.pl.place(solid(64, 16), false);
  f.scr.cx = 78;
  // Placing moved the cursor to row 1, so it is put back on the image's row. The image covers
  // columns 72 to 79, which makes columns 78 and 79 its cells 6 and 7.
  f.scr.cy = 0;
  f.pl.erase(gfxEraseChars, 3);
  EXPECT_TRUE(cellShown(*p, 5, 0));
  EXPECT_FALSE(cellShown(*p, 6, 0));
  EXPECT_FALSE(cellShown(*p, 7, 0));
}

TEST(Placement, EraseInDisplayRemovesWholePlacementsTable) {
  struct Case {
    const char* name;
    int n, cursorY;
    std::vector<std::pair<int64_t, int>> placements;  // screen-relative line, rows
    std::vector<bool> kept;
  } cases[] = {
      {"ED 0 below the cursor takes an image spanning it", 0, 10, {{8, 5}, {0, 2}}, {false, true}},
      {"ED 1 above and on the cursor row", 1, 10, {{8, 5}, {11, 2}}, {false, true}},
      {"ED 2 the whole screen", 2, 10, {{0, 1}, {23, 1}}, {false, false}},
      {"ED 3 straddling the top, not on-screen", 3, 0, {{-2, 4}, {0, 3}, {-10, 2}}, {false, true, false}},
      {"ED 5 removes nothing", 5, 0, {{0, 1}}, {true}},
  };
  struct CountingKitty : KittyLayerHooks {
    int resets = 0, prunes = 0;
    void reset() override { resets++; }
    void pruneRelatives() override { prunes++; }
    void prepareOrigins() override {}
    std::optional<std::pair<int, int64_t>> origin(const placed&) override { return std::nullopt; }
    std::shared_ptr<const Bitmap> frameImage(const placed&) override { return nullptr; }
    void placeholderGraphics(std::vector<Graphic>&) override {}
  };
  for (const auto& c : cases) {
    Fixture f;
    CountingKitty k;
    f.pl.setKitty(&k);
    f.scr.scroll(20);
    f.pl.afterChunk();
    const int64_t T = f.pl.screenTop();
    std::vector<std::shared_ptr<placed>> ps;
    for (auto [line, rows] : c.placements) {
      ps.push_back(kittyAt(T + line, rows));
      // Added straight to the list, because place() makes sixel images only. ps keeps its own
      // reference, so identity can be checked after removal.
      f.pl.layer().add(false, ps.back());
    }
    f.scr.cy = c.cursorY;
    f.pl.erase(gfxEraseDisplay, c.n);
    for (size_t i = 0; i < ps.size(); i++) {
      bool kept = std::find(f.pl.layer().main.begin(), f.pl.layer().main.end(), ps[i]) != f.pl.layer().main.end();
      EXPECT_EQ(kept, c.kept[i]) << c.name << " #" << i;
    }
    // Relative placements are pruned once per erase in display, even for the parameter that
    // removes nothing.
    EXPECT_EQ(k.prunes, 1) << c.name;
  }
}

// Tries both ways a sixel cell gets cut, a line erase and overwritten text. The image pointer must
// be unchanged, since a cut would have replaced the bitmap.
TEST(Placement, KittyPlacementsAreNotCutByLineErases) {
  Fixture f;
  auto k = kittyAt(0, 2);
  f.pl.layer().add(false, k);
  auto img = k->img;
  f.scr.cy = 0;
  f.pl.erase(gfxEraseLine, 2);
  f.scr.put(0, 0, "x");
  f.pl.afterChunk();
  EXPECT_EQ(k->img, img);
  EXPECT_EQ(f.pl.layer().main.size(), 1u);
}

TEST(Placement, FullResetRemovesEverythingAndResetsKitty) {
  Fixture f;
  struct ResetKitty : KittyLayerHooks {
    int resets = 0;
    void reset() override { resets++; }
    void pruneRelatives() override {}
    void prepareOrigins() override {}
    std::optional<std::pair<int, int64_t>> origin(const placed&) override { return std::nullopt; }
    std::shared_ptr<const Bitmap> frameImage(const placed&) override { return nullptr; }
    void placeholderGraphics(std::vector<Graphic>&) override {}
  } k;
  f.pl.setKitty(&k);
  f.pl.place(solid(8, 8), false);
  // The alternate list is filled while the main screen is shown. afterChunk() sees no switch and
  // leaves it, so the reset is what empties it.
  f.pl.layer().add(true, kittyAt(0, 1));
  f.scr.scroll(5);
  f.pl.afterChunk();
  const int64_t dropped = f.pl.layer().dropped;
  f.pl.erase(gfxEraseReset, 0);
  EXPECT_TRUE(f.pl.layer().main.empty());
  EXPECT_TRUE(f.pl.layer().alt.empty());
  EXPECT_EQ(k.resets, 1);
  // The reset empties the lists but leaves the scrollback bookkeeping alone, since absolute lines
  // must go on matching the engine's scrollback.
  EXPECT_EQ(f.pl.layer().dropped, dropped);
  EXPECT_TRUE(f.pl.Graphics().empty());
}

// The main image survives the visit because only the alternate list is emptied on a switch. It is
// not cut either: its baseline was blank, and the fake screen comes back blank.
TEST(Placement, AlternateScreenImagesAreDiscardedOnSwitch) {
  Fixture f;
  auto mainImg = f.pl.place(solid(8, 8), false);
  f.scr.setAlt(true);
  f.pl.afterChunk();
  f.scr.cx = 4;
  f.scr.cy = 3;
  auto altImg = f.pl.place(solid(8, 8), false);
  ASSERT_EQ(f.pl.layer().alt.size(), 1u);
  EXPECT_EQ(altImg->line, 3);  // a screen row on the alternate screen
  auto g = f.pl.Graphics();
  ASSERT_EQ(g.size(), 1u);
  // The row is shifted by the scrollback length, because Line counts from the oldest scrollback
  // line on this screen too.
  EXPECT_EQ(g[0].Line, 3 + f.scr.scrollbackLen());
  f.scr.setAlt(false);
  f.pl.afterChunk();
  EXPECT_TRUE(f.pl.layer().alt.empty());
  ASSERT_EQ(f.pl.layer().main.size(), 1u);
  EXPECT_EQ(f.pl.layer().main[0], mainImg);
}

// Each small image counts 64 pixels, so in the first part only the limit of 64 placements can
// trigger eviction. Ids run from 1 to 65 in the order of adding, and id 1 is the one that goes.
TEST(Placement, EvictionByCountAndPixels) {
  gfxLayer g;
  std::vector<std::shared_ptr<placed>> ps;
  for (int i = 0; i < 65; i++) {
    ps.push_back(kittyAt(i, 1, static_cast<uint32_t>(i + 1)));
    g.add(false, ps.back());
  }
  ASSERT_EQ(g.main.size(), 64u);
  EXPECT_EQ(g.main.front(), ps[1]);  // the 65th evicted the oldest
  EXPECT_TRUE(g.uses(65));
  EXPECT_FALSE(g.uses(1));

  // A single placement beyond the pixel budget stays while it is alone and
  // is evicted by the next one.
  auto big = std::make_shared<placed>();
  auto bmp = std::make_shared<Bitmap>();
  // 8193 x 8192 exceeds the budget of 67108864 by 8192 pixels.
  bmp->Width = 8193;
  bmp->Height = 8192;  // 67117056 pixels (no pixel store needed for the count)
  big->img = bmp;
  gfxLayer h;
  h.add(true, big);
  EXPECT_EQ(h.alt.size(), 1u);
  // Adding a second placement makes eviction possible: the total is still too high, the big one is
  // the oldest, and once it is gone a single placement remains.
  h.add(true, kittyAt(0, 1));
  EXPECT_EQ(h.alt.size(), 1u);
  EXPECT_NE(h.alt[0], big);
}

// Image 5 has one placement in each list. Removing placement 2 must match both numbers and leaves
// placement 1, so the image still counts as used; removing the image then takes the rest.
TEST(Placement, RemovalOperations) {
  gfxLayer g;
  auto a = kittyAt(0, 1, 5);
  a->placement = 1;
  auto b = kittyAt(0, 1, 5);
  b->placement = 2;
  auto c = kittyAt(0, 1, 6);
  g.add(false, a);
  g.add(true, b);
  g.add(false, c);
  g.removePlacement(5, 2);
  EXPECT_TRUE(g.alt.empty());
  EXPECT_TRUE(g.uses(5));
  g.removeImage(5);
  EXPECT_FALSE(g.uses(5));
  ASSERT_EQ(g.main.size(), 1u);
  EXPECT_EQ(g.main[0], c);
}

TEST(Placement, ResizeTakesSnapshotsOfTheScreenShownOnly) {
  Fixture f;
  auto p = f.pl.place(solid(8, 16), true);
  // The resize rewrapped the text: the cell under the image changed, but
  // the new text is the baseline, not an overwrite.
  f.scr.put(0, 0, "q");
  // Without this call the next afterChunk() would compare "q" with the blank snapshot and cut the
  // cell.
  f.pl.resized();
  f.pl.afterChunk();
  EXPECT_TRUE(cellShown(*p, 0, 0)) << "the resized screen is the new baseline";
  // While the alternate screen is shown, main placements are not compared
  // with the alternate screen's cells.
  f.scr.setAlt(true);
  f.pl.afterChunk();
  f.scr.put(0, 0, "z");
  // The main image's snapshot becomes unset rather than "z". Back on the main screen, the blank
  // cell is then taken as the new baseline; a recorded "z" would have differed from it and cut the
  // image.
  f.pl.resized();
  f.scr.setAlt(false);
  f.pl.afterChunk();
  EXPECT_TRUE(cellShown(*p, 0, 0));
}

// The sixel image shows while the mode is off. Once it is on, the two graphics of the plot replace
// the list: the first carries no image, and the second sits at Z 1000. The callback discards what
// the terminal would reply.
TEST(Placement, GraphicsInTektronixModeIsThePlot) {
  Fixture f;
  tek t;
  f.pl.setTek(&t);
  f.pl.place(solid(8, 8), false);
  EXPECT_EQ(f.pl.Graphics().size(), 1u);
  t.setOn(true);
  std::string bytes = "\x1dxx\x1b\x1a";
  for (char b : bytes) t.tekByte(static_cast<uint8_t>(b), [](std::string&&) {});
  auto g = f.pl.Graphics();
  ASSERT_EQ(g.size(), 2u);
  EXPECT_FALSE(g[0].Image);
  EXPECT_EQ(g[1].Z, 1000);
}

// The hook gives placement 1 a position and placement 2 none, so the two differ only in that
// answer. The stored column and line of 0 must not show up in the result.
TEST(Placement, RelativePlacementsFollowTheirOriginOrAreSkipped) {
  Fixture f;
  struct RelKitty : KittyLayerHooks {
    int prepared = 0;
    std::shared_ptr<const Bitmap> frame = solid(2, 2).ToBitmap();
    void reset() override {}
    void pruneRelatives() override {}
    void prepareOrigins() override { prepared++; }
    std::optional<std::pair<int, int64_t>> origin(const placed& p) override {
      if (p.placement == 1) return std::pair<int, int64_t>{9, 4};
      return std::nullopt;
    }
    std::shared_ptr<const Bitmap> frameImage(const placed& p) override { return p.placement == 1 ? frame : nullptr; }
    void placeholderGraphics(std::vector<Graphic>& out) override { out.push_back(Graphic{}); }
  } k;
  f.pl.setKitty(&k);
  auto a = kittyAt(0, 1);
  a->placement = 1;
  a->rel = relPos{7, 0, 1, 1};
  auto b = kittyAt(0, 1);
  b->placement = 2;
  b->rel = relPos{7, 0, 1, 1};
  f.pl.layer().add(false, a);
  f.pl.layer().add(false, b);
  auto g = f.pl.Graphics();
  // Two relative placements in the list still lead to a single preparation.
  EXPECT_EQ(k.prepared, 1);
  ASSERT_EQ(g.size(), 2u);  // b has no position; the placeholder graphic follows
  EXPECT_EQ(g[0].Col, 9);
  EXPECT_EQ(g[0].Line, 4);
  // The frame supplied by the hook takes the place of the placement's own image.
  EXPECT_EQ(g[0].Image, k.frame);
}

}  // namespace
}  // namespace terminal::graphics

/*
 * Checks the key bar's grid arithmetic, its three layouts and its click handling. The grid helpers
 * are called directly, while the layouts are drawn into a test window whose recorded fills and
 * texts are read back and compared in pixels. The click test runs a whole frame in a fixed order:
 * open it, let the bar update, replace the keys, lay out, end. Clicks made between two frames are
 * handled in the later one, so what the earlier frame showed decides which action runs.
 */
#include "pkg/ui/keybar/keybar.hpp"

#include <gtest/gtest.h>

#include "pkg/ui/gfx/record.hpp"
#include "pkg/ui/gfx/testsupport/testwindow.hpp"

namespace keybar {
namespace {

// Builds the theme on the first call and shares it between the tests, which only read from it.
std::shared_ptr<theme::Theme> th() {
  static auto t = theme::NewDarkTheme();
  return t;
}

// Run defaults to an empty function, not to null, so a key has an action unless a test takes it
// away.
Key key(std::string label, std::function<void()> run = [] {}) {
  Key k;
  k.Label = std::move(label);
  k.Run = std::move(run);
  return k;
}

// Fills of the key faces (CardBg, its hover, or Pressed), in drawing order.
std::vector<gfx::RectF> faces(const gfx::Ops& ops) {
  std::vector<gfx::RectF> out;
  for (auto& f : gfx::Record(ops).Fills) {
    // Throws when a fill is not a plain colour, so this helper suits frames without gradients; a
    // touch row with its fade edge needs the check used in LongRowScrollsWithAFadeEdge.
    auto c = std::get<gfx::NRGBA>(f.Paint);
    // The Surface background is left out, so entry i of the result belongs to the i-th key shown.
    if (c == theme::CardBg || c == theme::Pressed || c == theme::Hover(theme::CardBg)) out.push_back(f.Bounds);
  }
  return out;
}

TEST(Cells, ColumnsAndRowsOfTheWorkedExample) {
  // K 60 px, V 400 px: N = 402 / 62 = 6, Wc = (400 - 2*5) / 6 = 65; 16 keys
  // without a break take three rows.
  EXPECT_EQ(cellColumns(400, 2, 60, 16), 6);
  EXPECT_EQ((400 - 2 * 5) / 6, 65);
  int rows = 0;
  auto spots = placeCells(std::vector<bool>(16, false), 6, &rows);
  EXPECT_EQ(rows, 3);
  // Index 15 is 2 * 6 + 3: column 3 of the third row.
  EXPECT_EQ(spots[15].col, 3);
  EXPECT_EQ(spots[15].row, 2);
  // Inner width below the least cell width: one column as wide as V.
  EXPECT_EQ(cellColumns(30, 2, 44, 5), 1);
  // Degenerate widths keep at least one column.
  EXPECT_EQ(cellColumns(-2, 2, 44, 5), 1);
  // A bar narrower than its two margins passes a negative width here, and the caller divides by
  // the result, so it must not be 0.
  EXPECT_EQ(cellColumns(-10, 2, 44, 5), 1);
}

TEST(Cells, BreakPlacement) {
  // A true entry in breaks asks that key to start a row; want holds the column and row expected
  // for each key.
  struct {
    const char* name;
    std::vector<bool> breaks;
    int N, rows;
    std::vector<std::pair<int, int>> want;
  } cases[] = {
      {"break at column 0 after a full row leaves no empty row",
       {false, false, false, true, false}, 3, 2, {{0, 0}, {1, 0}, {2, 0}, {0, 1}, {1, 1}}},
      {"break mid-row starts a new row", {false, true, false}, 3, 2, {{0, 0}, {0, 1}, {1, 1}}},
      {"break on the first key", {true, false}, 3, 1, {{0, 0}, {1, 0}}},
      {"no keys", {}, 3, 0, {}},
  };
  for (auto& c : cases) {
    // Starts at a value no case expects, so the case without keys shows that placeCells writes the
    // 0 itself.
    int rows = -1;
    auto s = placeCells(c.breaks, c.N, &rows);
    EXPECT_EQ(rows, c.rows) << c.name;
    ASSERT_EQ(s.size(), c.want.size()) << c.name;
    for (size_t i = 0; i < s.size(); i++) {
      EXPECT_EQ(s[i].col, c.want[i].first) << c.name << " key " << i;
      EXPECT_EQ(s[i].row, c.want[i].second) << c.name << " key " << i;
    }
  }
}

TEST(Cells, LaysOutAnEqualGridInsideTheMargins) {
  gfx::TestWindow w;
  Bar b;
  b.Style = StyleCells;
  for (int i = 0; i < 16; i++) b.Keys.push_back(key("K"));
  // 404 is the inner width of 400 plus a margin of 2 on both sides.
  auto ctx = w.Begin({404, 300});
  auto d = b.Layout(*th(), ctx);
  w.End();
  // Short labels: K = 44, V = 400: N = 402 / 46 = 8, Wc = (400 - 14) / 8 = 48.
  auto f = faces(w.Ops);
  ASSERT_EQ(f.size(), 16u);
  // The row height follows from the font, so it is read back; only the padding of 2 * 5 is a
  // certain minimum.
  float R = f[0].Dy();
  EXPECT_GE(R, 10);
  EXPECT_EQ(f[0].Min, (gfx::PointF{2, 2}));
  EXPECT_EQ(f[0].Dx(), 48);
  // One cell of 48 plus the gap of 2.
  EXPECT_EQ(f[1].Min.X, 2 + 50);
  // Eight columns hold keys 0 to 7, so key 8 opens the second row.
  EXPECT_EQ(f[8].Min, (gfx::PointF{2, 2 + R + 2}));
  EXPECT_EQ(d.Size, (gfx::Point{404, int(2 * 2 + 2 * R + 2)}));
  auto fills = gfx::Record(w.Ops).Fills;
  EXPECT_EQ(std::get<gfx::NRGBA>(fills[0].Paint), theme::Surface);
  EXPECT_EQ(fills[0].Bounds, (gfx::RectF{{0, 0}, {404, float(d.Size.Y)}}));
}

TEST(Cells, TouchRowsAreAtLeast44AndUnlabelledKeysAreNotShown) {
  gfx::TestWindow w;
  Bar b;
  b.Style = StyleCells;
  b.InputMode = responsive::Input::Touch;
  b.Keys = {key("A"), key(""), key("B")};
  auto ctx = w.Begin({400, 300});
  b.Layout(*th(), ctx);
  w.End();
  auto f = faces(w.Ops);
  ASSERT_EQ(f.size(), 2u);
  // Text and padding alone stay below 44 for such short labels, so the touch minimum decides.
  EXPECT_EQ(f[0].Dy(), 44);

  Bar none;
  none.Style = StyleCells;
  none.Keys = {key("")};
  ctx = w.Begin({400, 300});
  EXPECT_EQ(none.Layout(*th(), ctx).Size, (gfx::Point{0, 0}));
  w.End();
  // Not even the background is painted when no key has a label.
  EXPECT_EQ(w.Ops.Size(), 0u);
}

TEST(Touch, EmptyBarIs52DpHighAndDesktopAlwaysHasTenSlots) {
  gfx::TestWindow w;
  Bar t;
  t.Style = StyleTouch;
  auto ctx = w.Begin({400, 300});
  // A 44 dp button height plus 4 dp above and below, kept even without keys.
  EXPECT_EQ(t.Layout(*th(), ctx).Size, (gfx::Point{400, 52}));
  w.End();

  Bar d;
  d.Style = Style(9);  // any other value: desktop
  ctx = w.Begin({400, 300});
  d.Layout(*th(), ctx);
  w.End();
  int fs = 0;
  // The F numbers are the texts drawn in Accent, and each comparison adds 1 or 0.
  for (auto& tx : gfx::Record(w.Ops).Texts) fs += tx.Color == theme::Accent;
  EXPECT_EQ(fs, 10);
  EXPECT_EQ(faces(w.Ops).size(), 10u);
}

TEST(Desktop, LaterKeyWinsItsSlotAndOutOfRangeIsHidden) {
  gfx::TestWindow w;
  Bar b;
  Key a = key("first"), c = key("second"), x = key("eleven");
  a.F = 3, c.F = 3, x.F = 11;
  b.Keys = {a, c, x};
  auto ctx = w.Begin({1200, 300});
  b.Layout(*th(), ctx);
  w.End();
  std::vector<std::string> texts;
  for (auto& t : gfx::Record(w.Ops).Texts) texts.push_back(t.Text);
  EXPECT_NE(std::find(texts.begin(), texts.end(), "second"), texts.end());
  EXPECT_EQ(std::find(texts.begin(), texts.end(), "first"), texts.end());
  EXPECT_EQ(std::find(texts.begin(), texts.end(), "eleven"), texts.end());
}

// The key list an owner shows, made from its state (like the soft keys'
// pages): two pages of the same length.
struct Pages {
  int page = 0;
  std::vector<std::string> sent;
  // The actions keep a pointer to this object, so it must outlive the keys. Each name is captured
  // by copy, which lets a click send the name that was shown even after page has changed.
  std::vector<Key> keys() {
    std::vector<Key> out;
    out.push_back(key("page", [this] { page = 1 - page; }));
    for (int k = 1; k <= 5; k++) {
      // On page 1 the prefix already ends in a digit, so k = 5 gives PF15.
      std::string name = (page == 0 ? "PF" : "PF1") + std::to_string(k);
      out.push_back(key(name, [this, name] { sent.push_back(name); }));
    }
    return out;
  }
};

TEST(Clicks, AreResolvedAgainstTheKeysThatWereShown) {
  gfx::TestWindow w;
  Pages p;
  Bar b;
  b.Style = StyleCells;
  // Update comes before the new keys are assigned; the other way round, a waiting click would meet
  // keys the user had not seen yet.
  auto frame = [&] {
    auto ctx = w.Begin({600, 200});
    b.Update(ctx);
    b.Keys = p.keys();
    b.Layout(*th(), ctx);
    w.End();
  };
  frame();
  auto f = faces(w.Ops);
  ASSERT_EQ(f.size(), 6u);
  // The faces of the first frame serve the later clicks too, since both pages hold six keys.
  auto centre = [&](int i) { return gfx::PointF{(f[i].Min.X + f[i].Max.X) / 2, (f[i].Min.Y + f[i].Max.Y) / 2}; };
  // The page tab and then PF5, both before the next frame: PF5 was shown,
  // so PF5 is sent although the page changed first.
  w.Click(centre(0).X, centre(0).Y);
  w.Click(centre(5).X, centre(5).Y);
  // Drops earlier requests, so the check below sees only those of the next frame.
  w.Requests.clear();
  frame();
  EXPECT_EQ(p.page, 1);
  EXPECT_EQ(p.sent, std::vector<std::string>{"PF5"});
  EXPECT_FALSE(w.Requests.empty()) << "a frame is asked for after an action";
  // The new page is what this frame showed; the next click sends from it.
  w.Click(centre(5).X, centre(5).Y);
  frame();
  EXPECT_EQ(p.sent, (std::vector<std::string>{"PF5", "PF15"}));
}

TEST(Clicks, InactiveKeysNeverRunAndDangerDisabledIsFaded) {
  gfx::TestWindow w;
  int ran = 0;
  Bar b;
  b.Style = StyleCells;
  Key dis = key("dis", [&] { ran++; });
  dis.Disabled = true;
  dis.Danger = true;
  Key norun = key("norun");
  // A key is inactive in two ways here: marked Disabled, or without a Run.
  norun.Run = nullptr;
  b.Keys = {dis, norun};
  auto ctx = w.Begin({400, 200});
  b.Layout(*th(), ctx);
  w.End();
  auto f = faces(w.Ops);
  ASSERT_EQ(f.size(), 2u);
  for (auto& t : gfx::Record(w.Ops).Texts)
    if (t.Text == "dis") {
      EXPECT_EQ(t.Color, (gfx::NRGBA{0xF8, 0x51, 0x49, 128}));
    }
  for (auto& r : f) w.Click((r.Min.X + r.Max.X) / 2, (r.Min.Y + r.Max.Y) / 2);
  ctx = w.Begin({400, 200});
  b.Layout(*th(), ctx);
  w.End();
  EXPECT_EQ(ran, 0);
  // The pair is the icon colour, then the label colour.
  EXPECT_EQ(colours(key("x")), std::make_pair(theme::TextSecondary, theme::Text));
}

TEST(Touch, LongRowScrollsWithAFadeEdge) {
  gfx::TestWindow w;
  Bar b;
  b.Style = StyleTouch;
  // Twenty such labels are far wider than the 292 px inside the padding, which forces the
  // scrolling branch.
  for (int i = 0; i < 20; i++) b.Keys.push_back(key("Key number " + std::to_string(i)));
  auto ctx = w.Begin({300, 300});
  b.Layout(*th(), ctx);
  w.End();
  bool fade = false;
  for (auto& f : gfx::Record(w.Ops).Fills)
    if (auto* g = std::get_if<gfx::LinearGradient>(&f.Paint)) {
      fade = true;
      EXPECT_EQ(f.Bounds.Dx(), 32);
      // The gradient runs from fully transparent to the background colour, so the cut button melts
      // into the bar.
      EXPECT_EQ(g->Color1.A, 0);
      EXPECT_EQ(g->Color2, theme::Surface);
    }
  EXPECT_TRUE(fade);
}

}  // namespace
}  // namespace keybar

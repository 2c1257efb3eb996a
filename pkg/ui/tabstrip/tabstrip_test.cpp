/*
 * Drives the strip with simulated pointer input at 1 px per dp, so sizes in dp can be read as
 * pixels. A test queues input, runs a frame in which Layout handles it, and then checks the logged
 * callback calls or the recorded drawing. The fixture draws one frame when it is built, since
 * input needs the areas laid out by an earlier frame to land on. Marks without a fixed place are
 * found through their colour and size in the recording.
 */
#include "pkg/ui/tabstrip/tabstrip.hpp"

#include <gtest/gtest.h>

#include "pkg/ui/gfx/record.hpp"
#include "pkg/ui/gfx/testsupport/testwindow.hpp"

namespace tabstrip {
namespace {

// One log for the callbacks together, so a comparison also catches an unexpected extra call and a
// wrong order.
struct Calls {
  std::vector<std::string> log;
};

class Strip {
 public:
  gfx::TestWindow w;
  std::shared_ptr<theme::Theme> th = theme::NewDarkTheme();
  TabStrip s;
  Calls c;
  gfx::Dimensions last;
  // The callbacks capture this, so a Strip must stay where it was built. Tab 0 is the active one
  // and the only one marked busy; OnAbout stays unset.
  Strip(int tabs = 3) {
    for (int i = 0; i < tabs; i++) s.Tabs.push_back({"tab " + std::to_string(i), i == 0});
    s.OnSelect = [this](int i) { c.log.push_back("select " + std::to_string(i)); };
    s.OnClose = [this](int i) { c.log.push_back("close " + std::to_string(i)); };
    s.OnNew = [this] { c.log.push_back("new"); };
    s.OnMove = [this](int a, int b) { c.log.push_back("move " + std::to_string(a) + " " + std::to_string(b)); };
    s.OnDragOut = [this](int i, gfx::Point p) {
      c.log.push_back("out " + std::to_string(i) + " " + std::to_string(p.X) + "," + std::to_string(p.Y));
    };
    frame();
  }
  void frame(int width = 800) {
    auto ctx = w.Begin({width, 400});
    last = s.Layout(*th, ctx);
    w.End();
  }
  // Press at (x, y), move through the points, release at the last one.
  void gesture(float x, float y, std::vector<gfx::PointF> path) {
    w.Press(x, y);
    for (auto p : path) w.Move(p.X, p.Y);
    // With no path the release falls on the press point, which makes a plain click.
    auto end = path.empty() ? gfx::PointF{x, y} : path.back();
    w.Release(end.X, end.Y);
    frame();
  }
};

TEST(TabStrip, Gestures) {
  // 1 px per dp: bar 30 high, tabs 180 wide.
  struct {
    const char* name;
    gfx::PointF from;
    std::vector<gfx::PointF> path;
    std::string want;  // "" for no call
  } cases[] = {
      {"click an inactive tab selects it", {200, 15}, {}, "select 1"},
      {"click the active tab selects it too", {20, 15}, {}, "select 0"},
      {"a move of exactly 8 dp is still a click", {20, 15}, {{28, 15}}, "select 0"},
      {"beyond 8 dp it is a drag: back on its own tab does nothing", {20, 15}, {{29, 15}, {30, 15}}, ""},
      {"drag of tab 0 over the middle of the third", {20, 15}, {{100, 15}, {450, 15}}, "move 0 2"},
      {"drag right of the last tab lands on the last", {20, 15}, {{100, 15}, {700, 15}}, "move 0 2"},
      {"drag of the third tab left of the first", {400, 15}, {{300, 15}, {-5, 15}}, "move 2 0"},
      {"released 30 dp below the strip drags out", {20, 15}, {{20, 40}, {25, 60}}, "out 0 25,60"},
      {"released 20 dp below reorders", {20, 15}, {{100, 40}, {200, 50}}, "move 0 1"},
      {"released 9 dp above drags out", {20, 15}, {{20, 5}, {30, -9}}, "out 0 30,-9"},
      {"released 8 dp above stays in the band", {20, 15}, {{20, 5}, {200, -8}}, "move 0 1"},
  };
  for (auto& c : cases) {
    // A new strip for each case keeps a press or drag from leaking into the next one.
    Strip st;
    st.gesture(c.from.X, c.from.Y, c.path);
    std::vector<std::string> want;
    if (!std::string(c.want).empty()) want.push_back(c.want);
    EXPECT_EQ(st.c.log, want) << c.name;
  }
}

TEST(TabStrip, DragShowsTheGrabbingHandAndTheDropMarker) {
  Strip st;
  st.w.Press(20, 15);
  st.w.Move(100, 15);
  st.w.Move(450, 15);
  // The button is still down here, so the frame is drawn in the middle of the drag.
  st.frame();
  bool grabbing = false;
  for (auto& op : st.w.Ops.Flatten())
    if (auto* c = std::get_if<gfx::CursorOp>(op.Op)) grabbing |= c->Cursor == gfx::Cursor::Grabbing;
  EXPECT_TRUE(grabbing);
  // Marker on the third tab's right edge (the dragged tab lies to its left).
  bool marker = false;
  // The active tab's top line has the accent colour too, but it is 180 px wide; the width of 3
  // picks out the marker.
  for (auto& f : gfx::Record(st.w.Ops).Fills)
    if (std::get<gfx::NRGBA>(f.Paint) == theme::Accent && f.Bounds.Dx() == 3) {
      marker = true;
      EXPECT_EQ(f.Bounds.Min.X, 3 * 180 - 3);
    }
  EXPECT_TRUE(marker);
}

// Finds the nth close mark, from 0 and in drawing order, by its colour. The counter advances on a
// colour match alone, so titles and other icons do not count.
gfx::PointF closeMark(const gfx::Ops& ops, int n) {
  int seen = 0;
  for (auto& t : gfx::Record(ops).Texts)
    if (t.Color == theme::Muted && seen++ == n) return {t.Origin.X + 5, t.Origin.Y - 5};
  ADD_FAILURE() << "no close mark " << n;
  return {};
}

TEST(TabStrip, CloseMark) {
  Strip st;
  auto p = closeMark(st.w.Ops, 1);
  EXPECT_GT(p.X, 180);
  EXPECT_LT(p.X, 360);
  st.w.Click(p.X, p.Y);
  st.w.Click(200, 15);  // another tab's click in the same frame is not handled
  st.frame();
  EXPECT_EQ(st.c.log, std::vector<std::string>{"close 1"});
  EXPECT_EQ(st.last.Size, (gfx::Point{800, 0}));
  // A frame that called OnClose draws nothing at all.
  EXPECT_EQ(st.w.Ops.Size(), 0u);

  Strip un;
  // With no callback the same click must neither select the tab nor suppress the drawing: the log
  // stays empty and the bar keeps its 30 px.
  un.s.OnClose = nullptr;
  p = closeMark(un.w.Ops, 1);
  un.w.Click(p.X, p.Y);
  un.frame();
  EXPECT_TRUE(un.c.log.empty());
  EXPECT_EQ(un.last.Size, (gfx::Point{800, 30}));
}

TEST(TabStrip, NewAndAboutButtonsAndTouchSize) {
  Strip st;
  // The new-tab button follows the third tab: 38 x 30.
  st.w.Click(3 * 180 + 19, 15);
  st.frame();
  EXPECT_EQ(st.c.log, std::vector<std::string>{"new"});
  // Size 18 in the secondary colour picks out the new-tab and about icons; close marks are smaller
  // and muted.
  auto icons = [&](const gfx::Ops& ops) {
    std::vector<gfx::RecordedText> out;
    for (auto& t : gfx::Record(ops).Texts)
      if (t.Color == theme::TextSecondary && t.Size == 18) out.push_back(t);
    return out;
  };
  EXPECT_EQ(icons(st.w.Ops).size(), 1u) << "no about button while OnAbout is unset";

  int about = 0;
  st.s.OnAbout = [&] { about++; };
  // The about button has to be laid out once before it can be clicked.
  st.frame();
  auto ic = icons(st.w.Ops);
  ASSERT_EQ(ic.size(), 2u);
  // The button fills the last 38 px of the strip: the bar height of 30 plus 8.
  EXPECT_GT(ic[1].Origin.X, 800 - 38);
  st.w.Click(800 - 19, 15);
  st.frame();
  EXPECT_EQ(about, 1);

  st.s.InputMode = responsive::Input::Touch;
  st.frame();
  EXPECT_EQ(st.last.Size.Y, 44);
  // Touch: the about button is 52 wide.
  st.w.Click(800 - 50, 40);
  // The click lies 50 px from the right edge and 40 px down, outside the 38 x 30 button of pointer
  // mode, so it counts only if the button has grown.
  st.frame();
  EXPECT_EQ(about, 2);
}

TEST(TabStrip, TitlesAreCutAndShownWithoutLigatures) {
  Strip st(0);
  st.s.Tabs = {{"a->b", false}, {std::string(80, 'x'), false}};
  st.frame();
  std::vector<std::string> titles;
  // Titles are picked by text size. The running dot has that size as well, so both tabs here are
  // idle.
  for (auto& t : gfx::Record(st.w.Ops).Texts)
    if (t.Size == 11) titles.push_back(t.Text);
  ASSERT_GE(titles.size(), 2u);
  // A zero-width non-joiner between the two characters keeps a font from joining them into an
  // arrow.
  EXPECT_EQ(titles[0], "a-\u200C>b");
  EXPECT_TRUE(titles[1].ends_with("\u2026")) << titles[1];
}

}  // namespace
}  // namespace tabstrip

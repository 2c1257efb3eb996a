// The find bar: searching forward and back through scrollback and screen,
// wrapping round, centring a match, "Not found", Escape, and the query taken
// from a one-line selection.
#include <gtest/gtest.h>

#include "pkg/ui/terminalview/testsupport/inputrig.hpp"

namespace terminalview {
namespace {

using namespace testing;
using Log = std::vector<std::string>;

constexpr uint32_t kShift = gfx::ModShift, kCtrl = gfx::ModCtrl;
constexpr const char* kReturn = "\u23CE";

// 200 scrollback lines with "Needle" on lines 5 and 100, and on the screen's
// bottom row at columns 0 and 11.
struct FindRig : Rig {
  FindRig() {
    for (int i = 0; i < 200; i++)
      Emu->scrollback.push_back(Row(i == 5 || i == 100 ? "a Needle here" : fmt::format("line {}", i), Emu->cols));
    SetRow(Rows() - 1, "needle and needle");
    Frame();
  }
  void Open() {
    Key("F", kCtrl | kShift);
    Frame();
  }
  // Searches, and draws the frame that shows the result (the bar runs
  // after the cells are drawn).
  void Search(bool backward = false) {
    Key(kReturn, backward ? kShift : 0);
    Frame();
    Frame();
  }
  // The window row of the last match, -1 when off the window.
  int MatchRow() {
    ViewTestPeer peer(*V);
    int row = peer.Find().from.Line - Term->TopLine(peer.Scroll());
    return row >= 0 && row < Rows() ? row : -1;
  }
};

TEST(Find, ForwardBackWrapsRoundAndCentres) {
  FindRig r;
  ViewTestPeer peer(*r.V);
  r.Open();
  EXPECT_TRUE(peer.Find().open);
  EXPECT_TRUE(r.Win.Focused() == peer.FindEditor().Target()) << "the query takes the keyboard";
  r.Win.Type("NEEDLE");
  r.Frame();
  EXPECT_FALSE(peer.Find().matched) << "typing alone does not search";
  int S = 200, R = r.Rows(), bottom = S + R - 1;

  // From the live screen forward: the bottom row after its first column.
  r.Search();
  ASSERT_TRUE(peer.Find().matched);
  EXPECT_EQ(peer.Find().from, (terminal::Pos{bottom, 11}));
  EXPECT_EQ(peer.Find().to, (terminal::Pos{bottom, 16}));
  EXPECT_EQ(peer.Scroll(), 0) << "on the window: no scroll";

  // Then round to the oldest lines: line 5, scrolled as far as it goes.
  r.Search();
  EXPECT_EQ(peer.Find().from, (terminal::Pos{5, 2}));
  EXPECT_EQ(peer.Scroll(), S);
  // Line 100 lies below the window: centred.
  r.Search();
  EXPECT_EQ(peer.Find().from, (terminal::Pos{100, 2}));
  EXPECT_EQ(peer.Scroll(), S + R - 100 - R / 2);
  EXPECT_EQ(r.MatchRow(), R - R / 2);

  // The highlight covers the match's six cells on its row.
  auto fills = FillsOf(r.Last, theme::FindMatch);
  ASSERT_EQ(fills.size(), 1u);
  EXPECT_NEAR(fills[0].Min.Y, r.At(2, r.MatchRow(), 0, 0).Y, 0.01);
  EXPECT_NEAR(fills[0].Min.X, std::lround(r.At(2, 0, 0, 0).X), 1);
  EXPECT_NEAR(fills[0].Max.X, std::lround(r.At(8, 0, 0, 0).X), 1);

  // Back: line 5, then round the top to the bottom row's last match, where
  // the view returns to the live screen.
  r.Search(true);
  EXPECT_EQ(peer.Find().from, (terminal::Pos{5, 2}));
  r.Search(true);
  EXPECT_EQ(peer.Find().from, (terminal::Pos{bottom, 11}));
  EXPECT_EQ(peer.Scroll(), 0);
  r.Search(true);
  EXPECT_EQ(peer.Find().from, (terminal::Pos{bottom, 0}));
}

TEST(Find, BackwardFromTheWindowFindsTheNearestAbove) {
  FindRig r;
  ViewTestPeer peer(*r.V);
  r.Open();
  r.Win.Type("needle");
  r.Frame();
  r.Search(true);
  EXPECT_EQ(peer.Find().from, (terminal::Pos{100, 2}));
}

TEST(Find, NotFoundSaysSoAndKeepsTheView) {
  FindRig r;
  ViewTestPeer peer(*r.V);
  r.Open();
  EXPECT_NE(FindText(r.Last, "Find"), nullptr) << "the hint of the empty query";
  EXPECT_NE(FindText(r.Last, "Enter \u2193  Shift+Enter \u2191"), nullptr);
  r.Win.Type("needle");
  r.Frame();
  r.Search();
  ASSERT_TRUE(peer.Find().matched);
  peer.FindEditor().SetText("zebra");
  r.Search();
  EXPECT_FALSE(peer.Find().matched);
  EXPECT_TRUE(peer.Find().notFound);
  EXPECT_EQ(peer.Scroll(), 0);
  EXPECT_NE(FindText(r.Last, "Not found"), nullptr);
  EXPECT_TRUE(FillsOf(r.Last, theme::FindMatch).empty()) << "the old highlight is gone";

  // An empty query is not "not found".
  peer.FindEditor().SetText("");
  r.Search();
  EXPECT_FALSE(peer.Find().notFound);
}

TEST(Find, EscapeClosesKeepsTheQueryAndGivesBackTheFocus) {
  FindRig r;
  ViewTestPeer peer(*r.V);
  r.Open();
  r.Win.Type("needle");
  r.Frame();
  r.Search();
  ASSERT_FALSE(FillsOf(r.Last, theme::FindMatch).empty());
  // The bar: 320 dp wide, 8 dp from the right, 6 dp below the screen's top.
  bool bar = false;
  for (const auto& f : FillsOf(r.Last, theme::CardBg))
    bar |= f.Min.X == 800 - 8 - 320 && f.Max.X == 800 - 8 && f.Min.Y == float(r.V->TitleH() + 6) &&
           f.Max.Y == float(r.V->TitleH() + 6 + 34);
  EXPECT_TRUE(bar);

  r.Key("\u238B");
  r.Frame();
  r.Frame();
  EXPECT_FALSE(peer.Find().open);
  EXPECT_TRUE(r.Win.Focused() == r.V->ScreenTag());
  EXPECT_TRUE(FillsOf(r.Last, theme::FindMatch).empty());
  for (const auto& f : FillsOf(r.Last, theme::CardBg)) EXPECT_NE(f.Min.Y, float(r.V->TitleH() + 6));
  r.Key("\u238B");
  r.Frame();
  EXPECT_EQ(r.Emu->Take(), (Log{"key 0x110003 0"})) << "the next Escape goes to the host";

  r.Open();
  EXPECT_EQ(peer.FindEditor().Text(), "needle");
  EXPECT_EQ(peer.FindEditor().SelectedText(), "needle") << "typing replaces it";
  r.Win.Type("x");
  r.Frame();
  EXPECT_EQ(peer.FindEditor().Text(), "x");
}

TEST(Find, OpeningWithAOneLineSelectionSearchesForIt) {
  FindRig r;
  ViewTestPeer peer(*r.V);
  r.SetRow(0, "alpha beta");
  r.Open();
  r.Win.Type("needle");
  r.Frame();
  r.Key("\u238B");
  r.Frame();

  // Two lines selected: the old query stays.
  auto a = r.At(1, 0), b = r.At(3, 1);
  r.Win.Press(a.X, a.Y);
  r.Win.Move(b.X, b.Y);
  r.Win.Release(b.X, b.Y);
  r.Frame();
  ASSERT_TRUE(peer.Sel().set);
  r.Open();
  EXPECT_EQ(peer.FindEditor().Text(), "needle");
  r.Key("\u238B");
  r.Frame();

  // One line: the query becomes the selected text, all of it selected.
  auto w = r.At(7, 0);
  r.Win.Click(w.X, w.Y);
  r.Win.Click(w.X, w.Y);
  r.Frame();
  r.Open();
  EXPECT_EQ(peer.FindEditor().Text(), "beta");
  EXPECT_EQ(peer.FindEditor().SelectedText(), "beta");
}

// The bar runs after the cells are drawn: a search asks for the frame that
// shows its match; and clicks on the bar never reach the screen below.
TEST(Find, ASearchAsksForAFrameAndTheBarKeepsItsClicks) {
  FindRig r;
  ViewTestPeer peer(*r.V);
  r.Open();
  r.Win.Type("needle");
  r.Frame();
  r.Win.Requests.clear();
  r.Key(kReturn);
  r.Frame();
  EXPECT_FALSE(r.Win.Requests.empty());

  r.Emu->tracking = true;
  // The bar's right end (its label), 8 dp from the screen's right edge.
  float x = 800 - 8 - 4, y = float(r.V->TitleH() + 6 + 17);
  r.Win.Click(x, y);
  r.Win.Scroll(x, y, 100);
  r.Frame();
  EXPECT_TRUE(r.Emu->Take().empty());
  EXPECT_TRUE(peer.Find().open);
}

TEST(Find, WindowKeysStillWorkWhileTheQueryHasTheFocus) {
  FindRig r;
  std::vector<std::string> seen;
  r.V->AppKey = [&](const gfx::KeyEvent& e) {
    seen.push_back(e.Name);
    return e.Name == "W";
  };
  r.Open();
  seen.clear();
  r.Key("W", kCtrl | kShift);
  r.Frame();
  EXPECT_EQ(seen, (std::vector<std::string>{"W"}));
}

}  // namespace
}  // namespace terminalview

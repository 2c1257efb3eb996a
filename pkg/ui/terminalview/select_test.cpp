// Selection by drag, double and triple click and Shift+click, its copy, its
// overlay, and the drag's auto-scroll.
#include <gtest/gtest.h>

#include "pkg/ui/terminalview/testsupport/inputrig.hpp"

namespace terminalview {
namespace {

using namespace testing;

constexpr uint32_t kShift = gfx::ModShift, kCtrl = gfx::ModCtrl;

std::string copied(Rig& r) {
  r.Win.Clipboard = "(untouched)";
  r.Key("C", kCtrl | kShift);
  r.Frame();
  return r.Win.Clipboard;
}

TEST(Select, DoubleClickWordsDragByWordsTripleClickLine) {
  Rig r;
  r.SetRow(1, "one two three four");
  r.Frame();
  ViewTestPeer peer(*r.V);
  auto p = r.At(9, 1);
  r.Win.Click(p.X, p.Y);
  r.Win.Click(p.X, p.Y);
  r.Frame();
  EXPECT_EQ(r.V->Selection(), "three");
  EXPECT_EQ(copied(r), "three");

  // Double click and drag left: whole words, the first one kept.
  auto left = r.At(1, 1);
  r.Win.Click(p.X, p.Y);
  r.Win.Press(p.X, p.Y);
  r.Win.Move(left.X, left.Y);
  r.Win.Release(left.X, left.Y);
  r.Frame();
  EXPECT_EQ(r.V->Selection(), "one two three");
  // And right from it: from the start of the first word.
  auto right = r.At(15, 1);
  r.Win.Click(p.X, p.Y);
  r.Win.Press(p.X, p.Y);
  r.Win.Move(right.X, right.Y);
  r.Win.Release(right.X, right.Y);
  r.Frame();
  EXPECT_EQ(r.V->Selection(), "three four");

  for (int i = 0; i < 3; i++) r.Win.Click(p.X, p.Y);
  r.Frame();
  int L = r.Term->TopLine(0) + 1;
  EXPECT_EQ(peer.SelectedCols(L, r.Cols()), (std::pair{0, r.Cols() - 1})) << "the whole line";
  EXPECT_EQ(r.V->Selection(), "one two three four");

  // A fourth quick click counts as one again: a click selects nothing.
  for (int i = 0; i < 4; i++) r.Win.Click(p.X, p.Y);
  r.Frame();
  EXPECT_FALSE(peer.Sel().set);
  EXPECT_EQ(copied(r), "(untouched)");
}

TEST(Select, ClickWithoutDragSelectsNothingDragAndShiftClickDo) {
  Rig r;
  r.SetRow(0, "first line of text");
  r.SetRow(1, "second line");
  r.Frame();
  ViewTestPeer peer(*r.V);
  r.Click(3, 0);
  r.Frame();
  EXPECT_FALSE(peer.Sel().set);
  EXPECT_EQ(copied(r), "(untouched)");

  auto a = r.At(6, 0), b = r.At(5, 1);
  r.Win.Press(a.X, a.Y);
  r.Win.Move(b.X, b.Y);
  r.Win.Release(b.X, b.Y);
  r.Frame();
  EXPECT_EQ(r.V->Selection(), "line of text\nsecond");
  EXPECT_EQ(copied(r), "line of text\nsecond");

  // Shift+click extends from the earlier single click, either way.
  r.Click(11, 0);
  r.Frame();
  r.Click(2, 0, kShift);
  r.Frame();
  EXPECT_EQ(r.V->Selection(), "rst line o");
  r.Click(3, 1, kShift);
  r.Frame();
  EXPECT_EQ(r.V->Selection(), "of text\nseco");

  // A plain click clears it again.
  r.Click(3, 1);
  r.Frame();
  EXPECT_EQ(r.V->Selection(), "");
}

TEST(Select, TheSelectionIsDrawnOnItsLinesWhileScrolledBack) {
  Rig r;
  r.Emu->scrollback.assign(10, Row("old", r.Cols()));
  r.SetRow(2, "abcdefgh");
  r.Frame();
  auto a = r.At(2, 2), b = r.At(5, 2);
  r.Win.Press(a.X, a.Y);
  r.Win.Move(b.X, b.Y);
  r.Win.Release(b.X, b.Y);
  gfx::Recording rec = r.Frame();
  auto fills = FillsOf(rec, theme::SelectionFill);
  ASSERT_EQ(fills.size(), 1u);
  gfx::PointF tl = r.At(2, 2, 0, 0), br = r.At(6, 2, 0, 0);
  EXPECT_NEAR(fills[0].Min.X, std::lround(tl.X), 1);
  EXPECT_NEAR(fills[0].Min.Y, tl.Y, 0.01);
  EXPECT_NEAR(fills[0].Max.X, std::lround(br.X), 1);
  EXPECT_NEAR(fills[0].Max.Y, tl.Y + float(r.V->CellH()), 0.01);

  // Three lines back, the same text is three rows lower, and so is its fill.
  auto w = r.At(1, 1);
  r.Win.Scroll(w.X, w.Y, -3.0f * float(r.V->CellH()));
  rec = r.Frame();
  fills = FillsOf(rec, theme::SelectionFill);
  ASSERT_EQ(fills.size(), 1u);
  EXPECT_NEAR(fills[0].Min.Y, r.At(2, 5, 0, 0).Y, 0.01);
  EXPECT_EQ(r.V->Selection(), "cdef");
}

// A drag beyond the grid scrolls one line per drag event, never past the
// oldest line nor below the live screen, and not at all on the alternate
// screen.
TEST(Select, DragAutoScrollIsBounded) {
  Rig r;
  ViewTestPeer peer(*r.V);
  r.Emu->scrollback.assign(6, Row("old", r.Cols()));
  r.Frame();
  auto p = r.At(2, 0), above = r.At(2, -1), below = r.At(2, r.Rows());
  r.Win.Press(p.X, p.Y);
  r.Win.Move(above.X, above.Y);
  r.Win.Move(above.X, above.Y + 1);
  r.Frame();
  EXPECT_EQ(peer.Scroll(), 2);
  for (int i = 0; i < 10; i++) r.Win.Move(above.X, above.Y + float(i % 2));
  r.Frame();
  EXPECT_EQ(peer.Scroll(), 6) << "the oldest line is the top";
  EXPECT_LE(peer.Sel().head.Line, 0) << "the drag reached the oldest line";
  r.Win.Move(below.X, below.Y);
  r.Frame();
  EXPECT_EQ(peer.Scroll(), 5);
  for (int i = 0; i < 10; i++) r.Win.Move(below.X, below.Y + float(i % 2));
  r.Win.Release(below.X, below.Y);
  r.Frame();
  EXPECT_EQ(peer.Scroll(), 0);
  EXPECT_TRUE(peer.Sel().set);

  // The alternate screen: no scrollback to move into.
  r.Emu->alt = true;
  r.Win.Press(p.X, p.Y);
  for (int i = 0; i < 4; i++) r.Win.Move(above.X, above.Y + float(i % 2));
  r.Win.Release(above.X, above.Y);
  r.Frame();
  EXPECT_EQ(peer.Scroll(), 0);

  // Fewer lines than the grid has rows (the emulation not yet resized):
  // the offset stays at 0.
  r.Emu->alt = false;
  r.Emu->scrollback.clear();
  r.Emu->ignoreResize = true;
  r.Emu->rows = 3;
  r.Emu->screen.resize(3);
  r.Win.Press(p.X, p.Y);
  for (int i = 0; i < 4; i++) r.Win.Move(above.X, above.Y + float(i % 2));
  r.Win.Release(above.X, above.Y);
  r.Frame();
  EXPECT_EQ(peer.Scroll(), 0);
}

}  // namespace
}  // namespace terminalview

/*
 * Checks what the view paints for given cells, cursor positions and session colours. Each test
 * fills the fake session's grid, draws a frame into a test window, and then looks up the recorded
 * fills and texts by colour, string or pixel band. Expected rectangles are worked out from the
 * view's own measurements instead of fixed pixels, so a frame has to be drawn before they are
 * asked for. The cursor starts off the grid, and the cursor tests move it back on and set the
 * focus themselves.
 */
#include <gtest/gtest.h>

#include "pkg/ui/terminalview/testsupport/fakes.hpp"
#include "pkg/ui/terminalview/view.hpp"

namespace terminalview {
namespace {

using namespace testing;
using std::chrono::milliseconds;

struct Screen {
  // Declared before V, since members are initialised in this order and the view is built from
  // S.Term.
  Session S = NewSession(20, 5);
  std::unique_ptr<View> V = View::New(S.Term, "t");
  gfx::TestWindow Win;
  Screen() { S.Emu->cx = 1000, S.Emu->cy = 4; }  // off the grid: no cursor
  // The time picks the blink phase, so a test that depends on blinking passes a fixed one instead
  // of the clock.
  gfx::Recording Draw(std::chrono::system_clock::time_point now = std::chrono::system_clock::now()) {
    return Frame(Win, *V, {400, 200}, now);
  }
  // Window pixels of row r's band.
  float RowTop(int r) const { return float(V->TitleH() + V->Origin().Y + r * V->CellH()); }
  std::vector<std::string> RowTexts(const gfx::Recording& rec, int r) const {
    std::vector<std::string> out;
    for (auto& t : TextsIn(rec, RowTop(r), RowTop(r + 1))) out.push_back(t.Text);
    return out;
  }
  // Both edges are rounded separately, as View::colX does, because the tests compare rectangles
  // exactly. With a cell width of 8.4, cell 0 spans 0 to 8 and cell 1 spans 8 to 17, so neighbours
  // meet without a gap though their widths differ.
  gfx::RectF Cell(int c, int r, int n = 1) const {
    float x0 = float(V->Origin().X + std::lround(c * double(V->CellW())));
    float x1 = float(V->Origin().X + std::lround((c + n) * double(V->CellW())));
    return {{x0, RowTop(r)}, {x1, RowTop(r + 1)}};
  }
};

terminal::Style fgStyle(terminal::NRGBA fg) {
  terminal::Style st;
  st.Fg = fg;
  // Without this, colors() would take the default foreground and ignore Fg.
  st.FgDefault = false;
  return st;
}
constexpr terminal::NRGBA kRed{255, 0, 0, 255};
constexpr terminal::NRGBA kBlue{0, 0, 255, 255};

// Plain characters go out as one text per run; a space and a pair of
// operator characters end a run.
TEST(Cells, TextRunsBreakAtSpacesAndOperatorPairs) {
  // In "a->b" the run ends between '-' and '>', the only neighbours that are both operator
  // characters. In "(a)" no two operators touch, so it stays whole. The two spaces in "a  b" yield
  // no text of their own.
  struct Case {
    std::string row;
    std::vector<std::string> texts;
  } cases[] = {
      {"ls -la", {"ls", "-la"}},
      {"a->b", {"a-", ">b"}},
      {"x==y", {"x=", "=y"}},
      {"(a)", {"(a)"}},
      {"a  b", {"a", "b"}},
  };
  for (const Case& c : cases) {
    Screen sc;
    sc.S.Emu->screen[0] = Row(c.row, 20);
    sc.Draw();
    // The second frame is the one read; by then drawRows can replay rows recorded in the first, so
    // the texts must survive that too.
    gfx::Recording rec = sc.Draw();
    EXPECT_EQ(sc.RowTexts(rec, 0), c.texts) << c.row;
  }
}

TEST(Cells, ARowOfOneColourIsOneFillAndDefaultBackgroundsAreNotPainted) {
  Screen sc;
  terminal::Style st;
  st.Bg = kBlue;
  st.BgDefault = false;
  sc.S.Emu->screen[1] = Row("hello world", 20, st);
  gfx::Recording rec = sc.Draw();
  auto blue = FillsOf(rec, ToGfx(kBlue));
  // The space has the same look as the letters, so drawLine puts all eleven cells in one run and
  // drawRun fills it once.
  ASSERT_EQ(blue.size(), 1u);
  EXPECT_EQ(blue[0], sc.Cell(0, 1, 11));
  // Nothing but the area itself in the default background.
  EXPECT_EQ(FillsOf(rec, theme::TerminalBg).size(), 1u);
}

TEST(Cells, ReverseOfDefaultColoursPaintsTheForegroundAsBackground) {
  Screen sc;
  terminal::Style st;
  // Swapping the colours also clears BgDefault in colors(); otherwise drawRun would skip the fill,
  // as it does for any default background.
  st.Reverse = true;
  sc.S.Emu->screen[0] = Row("R", 20, st);
  gfx::Recording rec = sc.Draw();
  auto fills = FillsOf(rec, theme::Text);
  ASSERT_EQ(fills.size(), 1u);
  EXPECT_EQ(fills[0], sc.Cell(0, 0));
  const gfx::RecordedText* t = FindText(rec, "R");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->Color, theme::TerminalBg);
}

TEST(Cells, FaintTakesAlpha153OnTheDrawnForeground) {
  Screen sc;
  terminal::Style faint = fgStyle(kRed);
  faint.Faint = true;
  terminal::Style faintRev = faint;
  faintRev.Reverse = true;
  // colors() swaps before it fades: the blue background becomes the foreground and takes the
  // alpha, while red becomes a background with its alpha still 255.
  faintRev.Bg = kBlue;
  faintRev.BgDefault = false;
  sc.S.Emu->screen[0] = Row("F", 20, faint);
  sc.S.Emu->screen[1] = Row("G", 20, faintRev);
  gfx::Recording rec = sc.Draw();
  ASSERT_TRUE(FindText(rec, "F"));
  EXPECT_EQ(FindText(rec, "F")->Color, (gfx::NRGBA{255, 0, 0, 153}));
  ASSERT_TRUE(FindText(rec, "G"));
  EXPECT_EQ(FindText(rec, "G")->Color, (gfx::NRGBA{0, 0, 255, 153}));
  // The reversed cell's background is its (opaque) foreground.
  auto red = FillsOf(rec, ToGfx(kRed));
  ASSERT_EQ(red.size(), 1u);
  EXPECT_EQ(red[0], sc.Cell(0, 1));
}

TEST(Cells, ConcealedUnderlinedCellShowsTheLineButNoCharacter) {
  Screen sc;
  terminal::Style st = fgStyle(kRed);
  st.Conceal = true;
  st.Underline = true;
  st.Strike = true;
  sc.S.Emu->screen[2] = Row("X", 20, st);
  gfx::Recording rec = sc.Draw();
  EXPECT_FALSE(FindText(rec, "X"));
  auto red = FillsOf(rec, ToGfx(kRed));
  // Conceal skips only the characters. The underline is filled before the strike, which fixes the
  // order of the two fills.
  ASSERT_EQ(red.size(), 2u);
  gfx::RectF cell = sc.Cell(0, 2);
  // The same thickness as in drawRun without a bitmap font. A cell 28 pixels high gives 2: the
  // underline covers 24 to 26 from the cell's top, the strike 14 to 16.
  float t = float(std::max(sc.V->CellH() / 14, 1));
  EXPECT_EQ(red[0], (gfx::RectF{{cell.Min.X, cell.Max.Y - 2 * t}, {cell.Max.X, cell.Max.Y - t}}));
  float sy = cell.Min.Y + float(sc.V->CellH() / 2);
  EXPECT_EQ(red[1], (gfx::RectF{{cell.Min.X, sy}, {cell.Max.X, sy + t}}));
}

TEST(Cells, BlinkShowsInEvenHalfSecondsAndAsksForARedraw) {
  Screen sc;
  terminal::Style st;
  st.Blink = true;
  st.Underline = true;
  sc.S.Emu->screen[0] = Row("B", 20, st);
  auto at = [](int64_t ms) { return std::chrono::system_clock::time_point(milliseconds(ms)); };
  // Emptied first, so that the request looked at below can only come from this draw.
  sc.Win.Requests.clear();
  // 1000000000 ms is 2000000 half seconds, an even count; 500 ms later the count is odd.
  gfx::Recording even = sc.Draw(at(1000000000));
  EXPECT_TRUE(FindText(even, "B"));
  ASSERT_FALSE(sc.Win.Requests.empty());
  EXPECT_EQ(sc.Win.Requests.back(), at(1000000000 + 250));
  // The cells are unchanged, but the row was recorded in the other phase, so it can't be replayed
  // and is drawn again without its character.
  gfx::Recording odd = sc.Draw(at(1000000500));
  EXPECT_FALSE(FindText(odd, "B"));
  // The underline stays while the character is blinked out.
  EXPECT_EQ(FillsOf(odd, theme::Text).size(), 1u);
}

TEST(Cells, DoubleHeightUnderlineOnlyOnTheLowerHalf) {
  Screen sc;
  terminal::Style st;
  st.Underline = true;
  auto upper = Row("D", 20, st), lower = Row("D", 20, st);
  // 1 marks the upper half, for which drawRun leaves the underline out, and 2 the lower half.
  upper[0].Double = 1;
  lower[0].Double = 2;
  sc.S.Emu->screen[1] = upper;
  sc.S.Emu->screen[2] = lower;
  gfx::Recording rec = sc.Draw();
  auto lines = FillsOf(rec, theme::Text);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].Max.Y, sc.Cell(0, 2).Max.Y - float(std::max(sc.V->CellH() / 14, 1)));
  // Both halves draw the character twice as high, clipped to their own cell.
  int halves = 0;
  // The lower half starts its text one row higher, so its clip shows the bottom of the same
  // enlarged character.
  for (auto& t : rec.Texts) {
    if (t.Text != "D") continue;
    halves++;
    EXPECT_FLOAT_EQ(t.Scale.Y, 2);
    EXPECT_TRUE(t.Clip == sc.Cell(0, 1) || t.Clip == sc.Cell(0, 2));
  }
  EXPECT_EQ(halves, 2);
}

TEST(Cells, DoubleWidthHalvesAreClippedToTheirCells) {
  Screen sc;
  auto row = Row("WW", 20);
  // 1 is the left half and 2 the right, whose text starts one column further left. Such cells are
  // never joined into a run, so each one gives its own "W".
  row[0].Wide = 1;
  row[1].Wide = 2;
  sc.S.Emu->screen[0] = row;
  gfx::Recording rec = sc.Draw();
  std::vector<gfx::RectF> clips;
  for (auto& t : rec.Texts)
    if (t.Text == "W") {
      clips.push_back(t.Clip);
      EXPECT_FLOAT_EQ(t.Scale.X, 2);
    }
  EXPECT_EQ(clips, (std::vector<gfx::RectF>{sc.Cell(0, 0), sc.Cell(1, 0)}));
}

// An italic run of letters is text like any other run, not one cell's
// cluster: it keeps the monospaced italic face, one cell per letter. Taken
// for a wide cluster, a run starting with a wide letter (W, M) was drawn in
// whatever proportional face fontconfig offered for it and squeezed into
// the run's cells, and every new letter cost a fontconfig search.
TEST(Cells, ItalicRunsKeepTheMonospacedFaceOneCellPerLetter) {
  for (bool bold : {false, true})
    for (std::string word : {"We", "MWMW", "hello", "Wo"}) {
      Screen sc;
      terminal::Style st;
      st.Italic = true;
      st.Bold = bold;
      sc.S.Emu->screen[0] = Row(word, 20, st);
      sc.Draw();
      int found = 0;
      // Read from the window's operations, since the checks need each glyph's face and position.
      for (const auto& f : sc.Win.Ops.Flatten()) {
        auto* t = std::get_if<gfx::TextOp>(f.Op);
        if (!t || t->Text != word) continue;
        found++;
        SCOPED_TRACE(word + (bold ? " bold" : ""));
        // Squeezing a cluster into its cells would show up here as a horizontal scale other than
        // 1.
        EXPECT_FLOAT_EQ(f.T.Sx, 1);
        ASSERT_EQ(t->Glyphs.size(), word.size());
        // Needs two glyphs, so every word in the list has at least two letters.
        const float step = t->Glyphs[1].X - t->Glyphs[0].X;
        EXPECT_NEAR(step, sc.V->CellW(), 1.0f);
        for (size_t i = 0; i < word.size(); i++) {
          EXPECT_EQ(t->Glyphs[i].Face, t->Glyphs[0].Face);
          EXPECT_NEAR(t->Glyphs[i].X, t->Glyphs[0].X + float(i) * step, 0.01f);
        }
      }
      EXPECT_EQ(found, 1) << word;
    }
}

TEST(Cursor, FocusedBlockCoversAWideCharacterAndShowsItInTheBackgroundColour) {
  Screen sc;
  auto row = Row("", 20);
  // A wide character sits in a cell of width 2, followed by one of width 0 that drawRun skips. The
  // cursor takes its width from the first cell.
  row[0].Text = "\u4E2D";
  row[0].Width = 2;
  row[1].Text = "";
  row[1].Width = 0;
  sc.S.Emu->screen[0] = row;
  sc.S.Emu->cx = 0, sc.S.Emu->cy = 0;
  // Without the focus, drawCursor only strokes an outline and doesn't redraw the character.
  ViewTestPeer(*sc.V).SetFocused(true);
  sc.Draw();
  gfx::Recording rec = sc.Draw();
  auto blocks = FillsOf(rec, theme::Text);
  ASSERT_FALSE(blocks.empty());
  EXPECT_EQ(blocks[0], sc.Cell(0, 0, 2));
  // The character drawn over the cursor in the cell's background colour.
  const gfx::RecordedText* last = nullptr;
  // The row draws the character first in the text colour and the cursor draws it again on top, so
  // the last match is the one wanted.
  for (auto& t : rec.Texts)
    if (t.Text == "\u4E2D") last = &t;
  ASSERT_TRUE(last);
  EXPECT_EQ(last->Color, theme::TerminalBg);
}

TEST(Cursor, OnABlankCellIsAPlainBlockInTheCursorColour) {
  Screen sc;
  sc.S.Emu->cx = 3, sc.S.Emu->cy = 1;
  ViewTestPeer(*sc.V).SetFocused(true);
  gfx::Recording rec = sc.Draw();
  auto blocks = FillsOf(rec, theme::Text);
  // With no cursor colour set, the block takes the cell's foreground. A blank cell ends drawCursor
  // after the fill, hence no text in the band.
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(blocks[0], sc.Cell(3, 1));
  EXPECT_TRUE(TextsIn(rec, sc.RowTop(1), sc.RowTop(2)).empty());
}

TEST(Cells, TheSessionsDefaultColoursReplaceTheThemes) {
  Screen sc;
  // Foreground first, then background.
  sc.S.Emu->colours = terminal::Colours{{0, 0, 0, 255}, {255, 255, 255, 255}};
  sc.S.Emu->screen[0] = Row("ink", 20);
  gfx::Recording rec = sc.Draw();
  ASSERT_TRUE(FindText(rec, "ink"));
  EXPECT_EQ(FindText(rec, "ink")->Color, (gfx::NRGBA{0, 0, 0, 255}));
  EXPECT_EQ(FillsOf(rec, gfx::NRGBA{255, 255, 255, 255}).size(), 1u);
}

TEST(Cells, FixedGridFillsBlackAroundTheGridAndStretchesText) {
  Screen sc;
  sc.S.Emu->grid = terminal::FixedGrid{20, 5, 0.5f, nullptr};
  sc.S.Emu->screen[0] = Row("abc", 20);
  gfx::Recording rec = sc.Draw();
  EXPECT_EQ(FillsOf(rec, gfx::RGB(0)).size(), 1u);
  auto grid = FillsOf(rec, theme::TerminalBg);
  ASSERT_EQ(grid.size(), 1u);
  // Rounded once over all 20 columns, as colX does; adding up rounded cell widths could differ by
  // some pixels.
  EXPECT_EQ(grid[0].Dx(), float(std::lround(20 * double(sc.V->CellW()))));
  const gfx::RecordedText* t = FindText(rec, "abc");
  ASSERT_TRUE(t);
  EXPECT_NEAR(t->Scale.X, sc.V->TextX(), 1e-4);
}

}  // namespace
}  // namespace terminalview

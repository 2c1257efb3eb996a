// Selectable read-only text driven through a TestWindow: wrapping keeps the
// text's byte ranges, and clicks, drags and keys select and copy across lines.
#include "pkg/ui/gfx/selectable.hpp"

#include <gtest/gtest.h>

#include "pkg/ui/gfx/fonts.hpp"
#include "pkg/ui/gfx/record.hpp"
#include "pkg/ui/gfx/testsupport/testwindow.hpp"

namespace gfx {
namespace {

// Drives the widget frame by frame: input sent after one frame is routed through that frame's
// areas and reaches the widget only in the next, so the tests alternate a frame, some input and
// another frame. The first frame also measures lineH, which the pointer positions are built from,
// so it has to come before any click or drag.
struct SelectableTest : ::testing::Test {
  Shaper shaper{{{{"Mono"}, *ParseFace(fonts::MonoRegular())}}, false};
  SelectableStyle style{&shaper, {"Mono"}, 10, {255, 255, 255, 255}, {0, 0, 255, 96}};
  TestWindow w;
  SelectableText st;
  float cell = shaper.Shape("x", {"Mono"}, 10).Width;
  int lineH = 0;
  std::string text = "Application:\n  qdterminal: 1.2.3\nlibraries and more words";

  Dimensions frame(int width = 200) {
    Context ctx = w.Begin({width, 400});
    // Begin hands out exact constraints; a minimum height of 400 could hide the text's own height,
    // which lineH is derived from.
    ctx.Constraints.Min = {0, 0};
    Dimensions d = st.Layout(ctx, style, text);
    w.End();
    // Counts on one recorded text per wrapped line, and on at least one, since the count is the
    // divisor.
    lineH = d.Size.Y / int(Record(w.Ops).Texts.size());
    return d;
  }
  void drag(float x0, float y0, float x1, float y1) {
    w.Clock += std::chrono::seconds(1);  // never a double click of an earlier one
    w.Press(x0, y0);
    // Built by hand because TestWindow's Move leaves Buttons unset, while a drag needs the primary
    // button held.
    w.Router.Pointer([&] {
      PointerEvent d;
      d.Kind = PointerKind::Move;
      d.Buttons = ButtonPrimary;
      d.Position = {x1, y1};
      d.Time = w.Clock;
      return d;
    }());
    w.Release(x1, y1);
  }
};

TEST(WrapText, BreaksAtNewlinesAndSpacesAndKeepsByteRanges) {
  Shaper shaper{{{{"Mono"}, *ParseFace(fonts::MonoRegular())}}, false};
  float cell = shaper.Shape("x", {"Mono"}, 10).Width;
  struct Case {
    std::string text;
    float cols;  // width in cells
    std::vector<std::string> lines;
  } cases[] = {
      {"one two three", 100, {"one two three"}},
      {"one two three", 7.5f, {"one two", "three"}},
      {"a\n\nb", 100, {"a", "", "b"}},
      {"averyveryverylongword x", 5, {"averyveryverylongword", "x"}},
      {"", 10, {""}},
      {"trailing\n", 10, {"trailing", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // At 7.5 cells "one two" fits with its 7, but adding " three" would take 13.
    auto lines = WrapText(shaper, {"Mono"}, 10, c.text, c.cols * cell);
    std::vector<std::string> got;
    // Break characters fall between ranges: "a\n\nb" gives [0,1), [2,2) and [3,4).
    for (auto l : lines) got.push_back(c.text.substr(l.Begin, l.End - l.Begin));
    EXPECT_EQ(got, c.lines);
  }
}

TEST_F(SelectableTest, DragAcrossLinesSelectsAndCopyKeysCopy) {
  frame();
  // From "qdterminal" on the second line to after "libraries" on the third.
  drag(cell * 2 + 1, lineH * 1.5f, cell * 9 + 1, lineH * 2.5f);
  frame();
  EXPECT_EQ(st.SelectedText(text), "qdterminal: 1.2.3\nlibraries");
  // The selection is drawn on both lines, behind the text.
  Recording r = Record(w.Ops);
  EXPECT_EQ(r.Fills.size(), 2u);
  for (uint32_t mods : {uint32_t(ModCtrl), uint32_t(ModCtrl | ModShift), uint32_t(ModSuper)}) {
    // Emptied so that a copy left by the previous shortcut cannot satisfy the check.
    w.Clipboard.clear();
    w.Key("C", mods);
    frame();
    EXPECT_EQ(w.Clipboard, "qdterminal: 1.2.3\nlibraries") << mods;
  }
}

TEST_F(SelectableTest, DoubleClickTakesAWordTripleClickAllCtrlASelectsAll) {
  frame();
  w.Clock += std::chrono::seconds(1);
  w.Click(cell * 4, lineH * 1.5f);
  w.Click(cell * 4, lineH * 1.5f);
  frame();
  EXPECT_EQ(st.SelectedText(text), "qdterminal");
  // Pressed 20 ms after the second press, so the click count has to survive the frame in between.
  w.Click(cell * 4, lineH * 1.5f);
  frame();
  EXPECT_EQ(st.SelectedText(text), text);
  st.Select(0, 0);
  w.Key("A", ModCtrl);
  frame();
  EXPECT_EQ(st.SelectedText(text), text);
}

TEST_F(SelectableTest, ShiftClickExtendsAndAShorterTextClampsTheSelection) {
  frame();
  w.Clock += std::chrono::seconds(1);
  w.Click(1, 1);
  // Without this gap the second press could count as a double click and take a word.
  w.Clock += std::chrono::seconds(1);
  w.Click(cell * 4 + 1, lineH * 0.5f, ModShift);
  frame();
  EXPECT_EQ(st.SelectedText(text), "Appl");
  st.Select(0, text.size());
  // The caret still stands at 57, past the 5 bytes of the new text, until the next frame.
  text = "short";
  frame();
  EXPECT_EQ(st.SelectedText(text), "short");
}

}  // namespace
}  // namespace gfx

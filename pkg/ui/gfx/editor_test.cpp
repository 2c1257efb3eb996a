// The single-line editor driven through a TestWindow.
#include "pkg/ui/gfx/editor.hpp"

#include <gtest/gtest.h>

#include "pkg/ui/gfx/fonts.hpp"
#include "pkg/ui/gfx/record.hpp"
#include "pkg/ui/gfx/testsupport/testwindow.hpp"

namespace gfx {
namespace {

// Drives an editor and window through whole frames. Input queued with w takes effect at the next
// frame(), and events gathers the reports of all frames so far.
struct EditorTest : ::testing::Test {
  Shaper shaper{{{{"Mono"}, *ParseFace(fonts::MonoRegular())}}, false};
  EditorStyle style{&shaper, {"Mono"}, 10, {255, 255, 255, 255}, {255, 255, 255, 128}, {0, 0, 255, 96}, "Find"};
  TestWindow w;
  Editor ed;
  // The face is monospaced, so the caret stop before character n lies at cell * n.
  float cell = shaper.Shape("x", {"Mono"}, 10).Width;
  std::vector<EditorEvent> events;

  // One frame: Update then Layout, 200 x 20 px.
  void frame() {
    Context ctx = w.Begin({200, 20});
    auto ev = ed.Update(ctx);
    events.insert(events.end(), ev.begin(), ev.end());
    ed.Layout(ctx, style);
    w.End();
  }
  // The first frame asks for the focus; the second runs with it in effect, so tests can type
  // straight away.
  void focus() {
    Context ctx = w.Begin({200, 20});
    ed.Focus(ctx);
    ed.Layout(ctx, style);
    w.End();
    frame();
  }
};

TEST_F(EditorTest, TypingEditingAndCaretMovement) {
  focus();
  w.Type("hello world");
  frame();
  EXPECT_EQ(ed.Text(), "hello world");
  // The caret is at 11 and the word starts at 6, so the space at 5 stays.
  w.Key("⌫", ModCtrl);  // deletes the word before the caret
  frame();
  EXPECT_EQ(ed.Text(), "hello ");
  w.Key("⇱");
  w.Key("→", ModShift);
  w.Key("→", ModShift);
  frame();
  EXPECT_EQ(ed.SelectedText(), "he");
  // Typing replaces the selection: "he" goes and the caret ends up after "J".
  w.Type("J");
  frame();
  EXPECT_EQ(ed.Text(), "Jllo ");
  w.Key("⌦");
  frame();
  EXPECT_EQ(ed.Text(), "Jlo ");
  // All three events fall into one frame and must apply in order: insert after "J", step back over
  // three bytes, delete those three.
  w.Type("\u4E2D");
  w.Key("←");
  w.Key("⌦");  // a whole multi-byte character goes
  frame();
  EXPECT_EQ(ed.Text(), "Jlo ");
  // One Change for each of the three typed texts, one for Ctrl+Backspace and one for each of the
  // two deletes; the caret movements add none.
  EXPECT_EQ(std::count_if(events.begin(), events.end(), [](auto& e) { return e.Kind == EditorEvent::Change; }), 6);
}

TEST_F(EditorTest, ReturnSubmitsOtherKeysComeBackUnused) {
  focus();
  w.Key("⏎", ModShift);
  w.Key("⎋");
  frame();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].Kind, EditorEvent::Submit);
  EXPECT_EQ(events[0].Key.Modifiers, uint32_t(ModShift));
  EXPECT_EQ(events[1].Kind, EditorEvent::UnusedKey);
  EXPECT_EQ(events[1].Key.Name, "⎋");
}

TEST_F(EditorTest, ClipboardCutCopyPasteOnOneLine) {
  focus();
  w.Type("abc def");
  w.Key("A", ModCtrl);
  w.Key("C", ModCtrl);
  frame();
  EXPECT_EQ(w.Clipboard, "abc def");
  // The newline and the tab turn into spaces and the control character is dropped.
  w.Clipboard = "x\ny\tz\x01";
  w.Key("V", ModCtrl);
  frame();  // asks for the clipboard
  frame();  // paste data arrives
  EXPECT_EQ(ed.Text(), "x y z");
  w.Key("A", ModCtrl);
  w.Key("X", ModCtrl);
  frame();
  EXPECT_EQ(ed.Text(), "");
  EXPECT_EQ(w.Clipboard, "x y z");
}

TEST_F(EditorTest, PointerPlacesCaretSelectsWordsAndFocuses) {
  ed.SetText("one two three");
  frame();
  EXPECT_FALSE(w.Router.Focused() == ed.Target());
  w.Click(cell * 4 + 1, 5);  // before "two"
  frame();
  EXPECT_TRUE(w.Router.Focused() == ed.Target());
  EXPECT_EQ(ed.Caret(), 4u);
  w.Clock += std::chrono::seconds(1);  // a new series of clicks
  w.Click(cell * 5, 5);
  w.Click(cell * 5, 5);  // second click on the same spot: the word
  frame();
  EXPECT_EQ(ed.SelectedText(), "two");
  // Without this pause the press would count as the third of the series and select the whole text.
  w.Clock += std::chrono::seconds(1);
  w.Press(cell * 1, 5);
  // A move with the button held has to reach the editor as a Drag. It takes the caret from 1 to 3
  // while the anchor stays, which selects "ne".
  w.Router.Pointer([&] {
    PointerEvent d;
    d.Kind = PointerKind::Move;
    d.Position = {cell * 3, 5};
    d.Time = w.Clock;
    return d;
  }());
  w.Release(cell * 3, 5);
  frame();
  EXPECT_EQ(ed.SelectedText(), "ne");
}

TEST_F(EditorTest, DrawsHintSelectionAndCaret) {
  focus();
  Recording r = Record(w.Ops);
  ASSERT_EQ(r.Texts.size(), 1u);
  EXPECT_EQ(r.Texts[0].Text, "Find");
  EXPECT_EQ(r.Texts[0].Color, style.HintColor);
  ASSERT_EQ(r.Fills.size(), 1u);  // the caret
  EXPECT_EQ(r.Fills[0].Bounds.Dx(), 1);
  w.Type("abcd");
  w.Key("←", ModShift);
  frame();
  r = Record(w.Ops);
  // The selection is filled first and the caret last. Shift+Left moved the caret from 4 to 3, so
  // the highlight covers the fourth cell.
  ASSERT_EQ(r.Fills.size(), 2u);
  EXPECT_EQ(std::get<NRGBA>(r.Fills[0].Paint), style.SelectionColor);
  EXPECT_FLOAT_EQ(r.Fills[0].Bounds.Min.X, cell * 3);
  EXPECT_FLOAT_EQ(r.Fills[0].Bounds.Max.X, cell * 4);
}

TEST_F(EditorTest, LongTextScrollsToKeepTheCaretInViewAndIsCapped) {
  focus();
  w.Type(std::string(100, 'x'));
  frame();
  Recording r = Record(w.Ops);
  ASSERT_EQ(r.Fills.size(), 1u);
  EXPECT_LE(r.Fills[0].Bounds.Max.X, 200);
  // A negative origin shows that the text was shifted left by the scroll.
  EXPECT_LT(r.Texts[0].Origin.X, 0);
  // 100 bytes are held already, so 65436 of these 65536 fit.
  w.Type(std::string(kMaxEditorBytes, 'y'));
  frame();
  EXPECT_EQ(ed.Text().size(), kMaxEditorBytes);
}

}  // namespace
}  // namespace gfx

namespace gfx {
namespace {

// Replacing the text while the caret stands past the new text's end used to
// insert at the stale caret and throw.
TEST(Editor, SetTextAfterTheCaretMovedPastTheNewEnd) {
  Editor ed;
  ed.SetText("telnet://host");
  ed.SetText("");
  EXPECT_EQ(ed.Text(), "");
  ed.SetText("longer text");
  // Both positions lie past the end of "ab", so neither may survive the next SetText.
  ed.SetCaret(11, 3);
  ed.SetText("ab");
  EXPECT_EQ(ed.Text(), "ab");
}

}  // namespace
}  // namespace gfx

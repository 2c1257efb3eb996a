// A single-line text editor: caret, selection, keyboard editing, pointer
// selection (click, drag, double click for a word, Shift+click), clipboard.
//
// Call Update first in a frame to take the input that reached it (it reports
// changes, submits and the keys it does not use, so that a caller can act on
// Return or Escape first), then Layout. Positions are byte offsets into the
// UTF-8 text, always on character boundaries. UI thread only.
#pragma once

#include <string>
#include <vector>

#include "pkg/ui/gfx/color.hpp"
#include "pkg/ui/gfx/context.hpp"
#include "pkg/ui/gfx/shaper.hpp"

namespace gfx {

// The longest text an editor keeps; typing and pasting beyond it are cut.
inline constexpr size_t kMaxEditorBytes = 64 << 10;

struct EditorEvent {
  // Change: the text changed. Submit: Return or keypad Enter (with its
  // modifiers in Key). UnusedKey: a key press the editor did not use.
  enum Kind : uint8_t { Change, Submit, UnusedKey };
  enum Kind Kind = Change;
  KeyEvent Key;
};

struct EditorStyle {
  gfx::Shaper* Shaper = nullptr;
  gfx::Font Font;
  float Size = 13;  // sp
  NRGBA Color{0, 0, 0, 255};
  NRGBA HintColor{0, 0, 0, 160};
  NRGBA SelectionColor{0, 0, 255, 96};
  std::string Hint;
};

class Editor {
 public:
  // Return and keypad Enter give Submit (else they are reported as Key).
  bool Submit = true;

  const std::string& Text() const { return text_; }
  // Replaces the text; the caret goes to the end with nothing selected.
  void SetText(std::string_view t);
  // Caret and selection anchor (the selection runs between them).
  size_t Caret() const { return caret_; }
  size_t Anchor() const { return anchor_; }
  void SetCaret(size_t caret, size_t anchor);
  void SelectAll() { SetCaret(text_.size(), 0); }
  std::string SelectedText() const;

  gfx::Tag Target() const { return tag_; }
  void Focus(const Context& ctx) const { ctx.Focus(tag_); }
  bool Focused(const Context& ctx) const { return ctx.Focused(tag_); }

  std::vector<EditorEvent> Update(const Context& ctx);
  // Draws the field across the constraints' maximum width, one line high.
  Dimensions Layout(const Context& ctx, const EditorStyle& st);

 private:
  void insert(std::string_view s);
  void erase(size_t from, size_t to);
  bool deleteSelection();
  size_t prev(size_t at) const;
  size_t next(size_t at) const;
  size_t wordStart(size_t at) const;
  size_t wordEnd(size_t at) const;
  size_t hit(float x) const;
  bool key(const Context& ctx, const KeyEvent& k, std::vector<EditorEvent>& out);

  std::string text_;
  size_t caret_ = 0, anchor_ = 0;
  gfx::Tag tag_ = gfx::Tag::New();
  // From the last layout: glyph offsets and x positions, scroll, size.
  std::vector<std::pair<uint32_t, float>> stops_;
  float width_ = 0, scroll_ = 0, left_ = 0;
  bool dragging_ = false;
  int clicks_ = 0;
  std::chrono::steady_clock::time_point lastPress_{};
};

}  // namespace gfx

/*
 * Edits one line of UTF-8 text from key, text, paste and pointer events, and draws it with its
 * selection and caret. Update takes the events in the order they came, changes the text and caret
 * through key, insert, erase and hit, and returns what the caller should know. Layout then shapes
 * the text, scrolls to the caret and registers the input area for later events. It also stores the
 * glyph positions that hit reads, so a click is resolved against the text as last laid out.
 */
#include "pkg/ui/gfx/editor.hpp"

#include <algorithm>
#include <cmath>

#include "pkg/ui/gfx/clickable.hpp"

namespace gfx {

namespace {
// Everything from 0x80 up counts as part of a word, so accented letters and CJK hold together, but
// so does a no-break space.
bool isWord(char32_t c) {
  return c == '_' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c >= 0x80;
}
}  // namespace

void Editor::SetText(std::string_view t) {
  // The old caret and anchor may lie past the end of the emptied text.
  text_.clear();
  caret_ = anchor_ = 0;
  // Going through insert gives the new text the same cleaning and length limit as typed text.
  insert(t);
  caret_ = anchor_ = text_.size();
}

void Editor::SetCaret(size_t caret, size_t anchor) {
  auto fit = [&](size_t p) {
    p = std::min(p, text_.size());
    while (p > 0 && p < text_.size() && (static_cast<unsigned char>(text_[p]) & 0xC0) == 0x80) p--;
    return p;
  };
  caret_ = fit(caret);
  anchor_ = fit(anchor);
}

std::string Editor::SelectedText() const {
  size_t a = std::min(caret_, anchor_), b = std::max(caret_, anchor_);
  return text_.substr(a, b - a);
}

size_t Editor::prev(size_t at) const {
  if (at == 0) return 0;
  at--;
  while (at > 0 && (static_cast<unsigned char>(text_[at]) & 0xC0) == 0x80) at--;
  return at;
}
size_t Editor::next(size_t at) const {
  if (at >= text_.size()) return text_.size();
  size_t i = at;
  DecodeRune(text_, i);
  return i;
}
// Punctuation is skipped like spaces. In "foo bar  " from 9, the first loop stops at 7 and the
// second at 4, the start of "bar".
size_t Editor::wordStart(size_t at) const {
  while (at > 0) {  // skip spaces before, then the word
    size_t p = prev(at), i = p;
    if (isWord(DecodeRune(text_, i))) break;
    at = p;
  }
  while (at > 0) {
    size_t p = prev(at), i = p;
    if (!isWord(DecodeRune(text_, i))) break;
    at = p;
  }
  return at;
}
size_t Editor::wordEnd(size_t at) const {
  while (at < text_.size()) {
    size_t i = at;
    if (isWord(DecodeRune(text_, i))) break;
    at = i;
  }
  while (at < text_.size()) {
    size_t i = at;
    if (!isWord(DecodeRune(text_, i))) break;
    at = i;
  }
  return at;
}

// Adds at the caret and leaves a selection's text in place, so callers that mean to replace it
// call deleteSelection first.
void Editor::insert(std::string_view s) {
  std::string clean;
  for (size_t i = 0; i < s.size();) {
    size_t at = i;
    char32_t c = DecodeRune(s, i);
    if (c == '\n' || c == '\r' || c == '\t') {
      clean += ' ';  // one line: breaks become spaces
    } else if (c < 0x20 || c == 0x7F) {
      continue;
    } else if (c == 0xFFFD && !(i - at == 3 && s.substr(at, 3) == "\xEF\xBF\xBD")) {
      // U+FFFD that was not spelled out in the input marks malformed bytes; writing its real
      // encoding keeps text_ valid UTF-8.
      clean += "\xEF\xBF\xBD";
    } else {
      clean.append(s.substr(at, i - at));
    }
  }
  // The text already held has priority and the new text loses its tail. With 65531 bytes held the
  // room is 5: of three 3-byte characters the cut moves from 5 back to 3, and one is kept whole.
  size_t room = kMaxEditorBytes > text_.size() ? kMaxEditorBytes - text_.size() : 0;
  if (clean.size() > room) {
    size_t cut = room;
    while (cut > 0 && (static_cast<unsigned char>(clean[cut]) & 0xC0) == 0x80) cut--;
    clean.resize(cut);
  }
  text_.insert(caret_, clean);
  caret_ += clean.size();
  anchor_ = caret_;
}

void Editor::erase(size_t from, size_t to) {
  text_.erase(from, to - from);
  caret_ = anchor_ = from;
}

// The result tells the delete keys whether a selection went, or whether they still have to remove
// a character or word.
bool Editor::deleteSelection() {
  if (caret_ == anchor_) return false;
  erase(std::min(caret_, anchor_), std::max(caret_, anchor_));
  return true;
}

// True means the key was taken, even if nothing changed: Backspace at the start of the text is not
// reported as unused and gives no Change.
bool Editor::key(const Context& ctx, const KeyEvent& k, std::vector<EditorEvent>& out) {
  if (k.State != KeyState::Press) return false;
  bool shift = k.Modifiers & ModShift, ctrl = k.Modifiers & ModCtrl;
  bool shortcut = ctrl || (k.Modifiers & ModSuper);
  auto move = [&](size_t to) {
    caret_ = to;
    if (!shift) anchor_ = to;
  };
  const std::string& n = k.Name;
  if (n == "⏎" || n == "⌤") {
    if (!Submit) return false;
    out.push_back({EditorEvent::Submit, k});
    return true;
  }
  if (n == "←") {
    // Without Shift an arrow first collapses the selection to its edge: with 2 to 5 selected, Left
    // goes to 2, not to one before the caret.
    if (!shift && caret_ != anchor_) move(std::min(caret_, anchor_));
    else move(ctrl ? wordStart(caret_) : prev(caret_));
  } else if (n == "→") {
    if (!shift && caret_ != anchor_) move(std::max(caret_, anchor_));
    else move(ctrl ? wordEnd(caret_) : next(caret_));
  } else if (n == "⇱" || n == "↑") {
    move(0);
  } else if (n == "⇲" || n == "↓") {
    move(text_.size());
  } else if (n == "⌫") {
    if (!deleteSelection()) {
      if (caret_ == 0) return true;
      erase(ctrl ? wordStart(caret_) : prev(caret_), caret_);
    }
    out.push_back({EditorEvent::Change, {}});
  } else if (n == "⌦") {
    if (!deleteSelection()) {
      if (caret_ >= text_.size()) return true;
      size_t to = ctrl ? wordEnd(caret_) : next(caret_);
      text_.erase(caret_, to - caret_);
      anchor_ = caret_;
    }
    out.push_back({EditorEvent::Change, {}});
  } else if (shortcut && n == "A") {
    SelectAll();
  } else if (shortcut && (n == "C" || n == "X")) {
    if (caret_ != anchor_) {
      ctx.WriteClipboard(SelectedText());
      if (n == "X") {
        deleteSelection();
        out.push_back({EditorEvent::Change, {}});
      }
    }
  } else if (shortcut && n == "V") {
    // This is just the request. The text comes later as a PasteEvent for tag_, and Update replaces
    // the selection then.
    ctx.ReadClipboard(tag_);
  } else {
    return false;
  }
  return true;
}

// Picks the nearest glyph edge, the earlier one on a tie: with edges at 0, 8 and 16 and no scroll,
// x = 5 gives the edge at 8. Before the first Layout there are no edges and the result is 0. The
// final min covers text that got shorter since that layout.
size_t Editor::hit(float x) const {
  float at = x - left_ + scroll_;
  size_t best = 0;
  float bestD = 1e30f;
  for (auto& [off, px] : stops_) {
    float d = std::fabs(px - at);
    if (d < bestD) bestD = d, best = off;
  }
  return std::min(best, text_.size());
}

std::vector<EditorEvent> Editor::Update(const Context& ctx) {
  std::vector<EditorEvent> out;
  for (Event& ev : ctx.Events(tag_)) {
    if (auto* k = std::get_if<KeyEvent>(&ev)) {
      if (!key(ctx, *k, out) && k->State == KeyState::Press) out.push_back({EditorEvent::UnusedKey, *k});
    } else if (auto* t = std::get_if<TextEvent>(&ev)) {
      deleteSelection();
      insert(t->Text);
      out.push_back({EditorEvent::Change, {}});
    } else if (auto* p = std::get_if<PasteEvent>(&ev)) {
      deleteSelection();
      insert(p->Text);
      out.push_back({EditorEvent::Change, {}});
    } else if (auto* pe = std::get_if<PointerEvent>(&ev)) {
      if (pe->Kind == PointerKind::Press && (pe->Changed & ButtonPrimary)) {
        ctx.Focus(tag_);
        if (ctx.Queue) ctx.Queue->ShowTextInput(true);
        // Quick presses count 1, 2, 3 and then 1 again, as 3 % 3 + 1 is 1.
        clicks_ = (pe->Time - lastPress_ < kMultiClick && clicks_ > 0) ? clicks_ % 3 + 1 : 1;
        lastPress_ = pe->Time;
        size_t at = hit(pe->Position.X);
        if (clicks_ == 2) {
          // The end is found first, so a press on the gap before a word takes that word: in "one
          // two", offset 3 gives end 7 and start 4.
          size_t e = wordEnd(at), s = wordStart(e);
          SetCaret(e, s);
        } else if (clicks_ == 3) {
          SelectAll();
        } else {
          caret_ = at;
          if (!(pe->Modifiers & ModShift)) anchor_ = at;
        }
        // Dragging follows a single click only; otherwise a slight movement would undo the word or
        // whole-text selection.
        dragging_ = clicks_ == 1;
      } else if (pe->Kind == PointerKind::Drag && dragging_) {
        caret_ = hit(pe->Position.X);
      } else if (pe->Kind == PointerKind::Release || pe->Kind == PointerKind::Cancel) {
        dragging_ = false;
      }
    }
  }
  return out;
}

Dimensions Editor::Layout(const Context& ctx, const EditorStyle& st) {
  if (!st.Shaper) return {ctx.Constraints.Min, 0};
  float px = ctx.Metric.SpF(st.Size);
  ShapedLine l = st.Shaper->Shape(text_, st.Font, px);
  int lineH = int(std::ceil(l.Ascent) + std::ceil(l.Descent));
  int w = std::max(ctx.Constraints.Max.X, ctx.Constraints.Min.X);
  Point size = ctx.Constraints.Constrain({w, lineH});
  // One stop per glyph at its left edge, plus one at the text's end so that the caret can stand
  // after the last glyph.
  stops_.clear();
  for (size_t i = 0; i < l.Glyphs.size(); i++) stops_.push_back({l.Offsets[i], l.Glyphs[i].X});
  stops_.push_back({uint32_t(text_.size()), l.Width});
  auto xOf = [&](size_t off) {
    for (auto& [o, x] : stops_)
      if (o >= off) return x;
    return l.Width;
  };
  int caretW = std::max(1, ctx.Dp(1));
  float cx = xOf(caret_);
  // Keep the caret in view.
  float view = float(size.X - caretW);
  // Scrolls just far enough: with a view of 99 and the caret at 150, scroll_ becomes 51. The clamp
  // then pulls the text back after deletions, so no gap stays open at the right while text is
  // hidden at the left.
  if (cx - scroll_ > view) scroll_ = cx - view;
  if (cx - scroll_ < 0) scroll_ = cx;
  scroll_ = std::clamp(scroll_, 0.0f, std::max(0.0f, l.Width - view));
  left_ = 0;
  width_ = float(size.X);
  Ops& ops = *ctx.Ops;
  Rect box{{0, 0}, size};
  {
    auto clip = PushClip(ops, box);
    float base = std::ceil(l.Ascent);
    // The selection goes in before the text so that the glyphs are drawn on top of it.
    if (caret_ != anchor_) {
      float a = xOf(std::min(caret_, anchor_)) - scroll_, b = xOf(std::max(caret_, anchor_)) - scroll_;
      ops.Add(FillRRectOp{RRect::Of({{a, 0}, {b, float(lineH)}}, 0), st.SelectionColor});
    }
    if (text_.empty() && !st.Hint.empty()) {
      ShapedLine h = st.Shaper->Shape(st.Hint, st.Font, px, float(size.X));
      ops.Add(TextOp{{0, base}, px, st.HintColor, std::move(h.Glyphs), std::move(h.Text), h.Oblique});
    } else if (!l.Glyphs.empty()) {
      ops.Add(TextOp{{-scroll_, base}, px, st.Color, std::move(l.Glyphs), text_, l.Oblique});
    }
    if (Focused(ctx)) {
      float x = std::round(cx - scroll_);
      ops.Add(FillRRectOp{RRect::Of({{x, 0}, {x + float(caretW), float(lineH)}}, 0), st.Color});
    }
  }
  ctx.Input(tag_, box, MaskPress | MaskRelease | MaskDrag | MaskCancel);
  ctx.SetCursor(box, Cursor::Text);
  return {size, int(std::ceil(l.Descent))};
}

}  // namespace gfx

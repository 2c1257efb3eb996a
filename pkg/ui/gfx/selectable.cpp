/*
 * Lays out wrapped text that can be selected with the pointer, and draws it with its selection.
 * The selection is the range between anchor_ and caret_, byte offsets into the whole text that may
 * stand in either order. Layout first handles the waiting events against the lines placed by the
 * previous layout, then wraps, shapes and places the lines anew and adds the drawing operations.
 * Each placed line keeps stops, pairs of byte offset and x, which serve both to find the offset
 * under the pointer and to find the edges of the highlight.
 */
#include "pkg/ui/gfx/selectable.hpp"

#include <algorithm>
#include <cmath>

#include "pkg/ui/gfx/clickable.hpp"

namespace gfx {

namespace {
bool isWordByte(unsigned char c) {
  // Bytes from 0x80 up count as word bytes, so a multi-byte UTF-8 character is never split by a
  // double click.
  return c == '_' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c >= 0x80;
}
}  // namespace

std::vector<TextLine> WrapText(Shaper& sh, const Font& font, float px, std::string_view text, float maxW) {
  std::vector<TextLine> out;
  auto width = [&](size_t b, size_t e) { return sh.Shape(text.substr(b, e - b), font, px).Width; };
  size_t start = 0;
  // Runs once per newline-separated paragraph, and at least once: empty text gives one empty line,
  // and "a\n" gives {0, 1} and {2, 2}.
  for (;;) {
    size_t nl = text.find('\n', start);
    size_t paraEnd = nl == std::string_view::npos ? text.size() : nl;
    // Greedy: grow the line word by word while it fits.
    size_t lineBegin = start, lineEnd = start;
    size_t i = start;
    for (;;) {
      size_t sp = text.find(' ', i);
      size_t wordEnd = (sp == std::string_view::npos || sp > paraEnd) ? paraEnd : sp;
      // The first word of a line is taken even when it is too wide, so it overflows rather than
      // looping or leaving an empty line. If only "aa bb" fits of "aa bb cc", the test fails at
      // offset 8, {0, 5} is emitted and the next line begins at 6.
      if (lineEnd > lineBegin && width(lineBegin, wordEnd) > maxW) {
        out.push_back({lineBegin, lineEnd});
        lineBegin = i;  // the space at the break belongs to neither line
      }
      lineEnd = wordEnd;
      if (wordEnd >= paraEnd) break;
      i = wordEnd + 1;
    }
    out.push_back({lineBegin, lineEnd});
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return out;
}

std::string SelectableText::SelectedText(std::string_view text) const {
  // With anchor 7 and caret 3 this gives bytes 3 to 7. Both ends are clamped because the caller
  // may pass a shorter text than the one laid out.
  size_t a = std::min({anchor_, caret_, text.size()}), b = std::min(std::max(anchor_, caret_), text.size());
  return std::string(text.substr(a, b - a));
}

float SelectableText::xOf(const PlacedLine& l, size_t off) const {
  // An offset between two stops takes the later one's x.
  for (auto& [o, x] : l.Stops)
    if (o >= off) return x;
  return l.Stops.empty() ? 0 : l.Stops.back().second;
}

size_t SelectableText::hit(PointF p) const {
  if (lines_.empty()) return 0;
  // Floor matters above the text: at Y -3 with 20-pixel lines it gives row -1 and so the start of
  // the text, where a plain cast would give row 0.
  int row = lineH_ > 0 ? int(std::floor(p.Y / float(lineH_))) : 0;
  if (row < 0) return lines_.front().Span.Begin;
  if (row >= int(lines_.size())) return lines_.back().Span.End;
  const PlacedLine& l = lines_[size_t(row)];
  size_t best = l.Span.Begin;
  float bestD = 1e30f;
  for (auto& [off, x] : l.Stops) {
    float d = std::fabs(x - p.X);
    if (d < bestD) bestD = d, best = off;
  }
  return best;
}

void SelectableText::update(const Context& ctx, std::string_view text) {
  auto wordAround = [&](size_t at) {
    size_t b = std::min(at, text.size()), e = b;
    while (b > 0 && isWordByte(static_cast<unsigned char>(text[b - 1]))) b--;
    while (e < text.size() && isWordByte(static_cast<unsigned char>(text[e]))) e++;
    return std::pair{b, e};
  };
  for (Event& ev : ctx.Events(tag_)) {
    if (auto* k = std::get_if<KeyEvent>(&ev)) {
      if (k->State != KeyState::Press) continue;
      bool shortcut = k->Modifiers & (ModCtrl | ModSuper);
      if (shortcut && k->Name == "C" && anchor_ != caret_) ctx.WriteClipboard(SelectedText(text));
      if (shortcut && k->Name == "A") Select(0, text.size());
    } else if (auto* pe = std::get_if<PointerEvent>(&ev)) {
      if (pe->Kind == PointerKind::Press && (pe->Changed & ButtonPrimary)) {
        ctx.Focus(tag_);
        // Quick presses cycle 1, 2, 3, 1: a caret, a word, the whole text, then a caret again.
        clicks_ = (pe->Time - lastPress_ < kMultiClick && clicks_ > 0) ? clicks_ % 3 + 1 : 1;
        lastPress_ = pe->Time;
        size_t at = hit(pe->Position);
        if (clicks_ == 2) {
          auto [b, e] = wordAround(at);
          Select(b, e);
        } else if (clicks_ == 3) {
          Select(0, text.size());
        } else {
          caret_ = at;
          // With Shift the anchor stays, so the press extends the existing selection.
          if (!(pe->Modifiers & ModShift)) anchor_ = at;
        }
        // Only a single click starts a drag; otherwise a small movement would shrink the word or
        // the whole text just selected.
        dragging_ = clicks_ == 1;
      } else if (pe->Kind == PointerKind::Drag && dragging_) {
        caret_ = hit(pe->Position);
      } else if (pe->Kind == PointerKind::Release || pe->Kind == PointerKind::Cancel) {
        dragging_ = false;
      }
    }
  }
}

Dimensions SelectableText::Layout(const Context& ctx, const SelectableStyle& st, std::string_view text) {
  // A shorter text than last frame's must not leave the selection past it.
  if (text.size() != textSize_) {
    anchor_ = std::min(anchor_, text.size());
    caret_ = std::min(caret_, text.size());
    textSize_ = text.size();
  }
  // Must run before lines_ is rebuilt, since hit reads the previous layout's lines. It also
  // precedes the Shaper check, so events are handled even when nothing can be drawn.
  update(ctx, text);
  if (!st.Shaper) return {ctx.Constraints.Min, 0};
  float px = ctx.Metric.SpF(st.Size);
  float maxW = float(std::max(ctx.Constraints.Max.X, 0));
  if (text != wrappedText_ || maxW != wrappedW_ || px != wrappedPx_) {
    wrapped_ = WrapText(*st.Shaper, st.Font, px, text, maxW);
    wrappedText_ = std::string(text);
    wrappedW_ = maxW;
    wrappedPx_ = px;
  }
  lines_.clear();
  float widest = 0, ascent = 0, descent = 0;
  std::vector<ShapedLine> shaped;
  shaped.reserve(wrapped_.size());
  for (const TextLine& tl : wrapped_) {
    ShapedLine l = st.Shaper->Shape(text.substr(tl.Begin, tl.End - tl.Begin), st.Font, px);
    ascent = std::max(ascent, l.Ascent);
    descent = std::max(descent, l.Descent);
    widest = std::max(widest, l.Width);
    PlacedLine pl;
    pl.Span = tl;
    for (size_t i = 0; i < l.Glyphs.size(); i++) pl.Stops.push_back({tl.Begin + l.Offsets[i], l.Glyphs[i].X});
    // The closing stop lets the caret sit after the last glyph, and gives an empty line its only
    // stop.
    pl.Stops.push_back({tl.End, l.Width});
    lines_.push_back(std::move(pl));
    shaped.push_back(std::move(l));
  }
  // Rounding each part keeps the baseline on a whole pixel: 11.2 and 3.1 give 12 + 4 = 16, not 15.
  lineH_ = int(std::ceil(ascent) + std::ceil(descent));
  for (size_t i = 0; i < lines_.size(); i++) lines_[i].Y = int(i) * lineH_;

  // The upper bound is raised to at least Min because std::clamp is undefined when the bounds are
  // reversed.
  int w = std::clamp(int(std::ceil(widest)), ctx.Constraints.Min.X, std::max(ctx.Constraints.Max.X, ctx.Constraints.Min.X));
  Point size = ctx.Constraints.Constrain({w, int(lines_.size()) * lineH_});
  Ops& ops = *ctx.Ops;
  size_t selA = std::min(anchor_, caret_), selB = std::max(anchor_, caret_);
  for (size_t i = 0; i < lines_.size(); i++) {
    const PlacedLine& l = lines_[i];
    float top = float(l.Y), bottom = float(l.Y + lineH_);
    if (selA < selB && selA <= l.Span.End && selB >= l.Span.Begin) {
      float a = xOf(l, std::max(selA, l.Span.Begin)), b = xOf(l, std::min(selB, l.Span.End));
      // A selection that runs on past this line's end covers its break too.
      if (selB > l.Span.End && i + 1 < lines_.size()) b = std::max(b, a + float(ctx.Dp(4)));
      // A line the selection merely ends at the start of has b equal to a and draws nothing. The
      // highlight is added before the text so the glyphs lie over it.
      if (b > a) ops.Add(FillRRectOp{RRect::Of({{a, top}, {b, bottom}}, 0), st.SelectionColor});
    }
    ShapedLine& s = shaped[i];
    if (!s.Glyphs.empty()) {
      ops.Add(TextOp{{0, top + std::ceil(ascent)}, px, st.Color, std::move(s.Glyphs), std::move(s.Text), s.Oblique});
    }
  }
  Rect box{{0, 0}, size};
  ctx.Input(tag_, box, MaskPress | MaskRelease | MaskDrag | MaskCancel);
  ctx.SetCursor(box, Cursor::Text);
  return {size, int(std::ceil(descent))};
}

}  // namespace gfx

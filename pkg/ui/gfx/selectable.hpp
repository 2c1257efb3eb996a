// Read-only text the user can select and copy: wrapped lines, a selection
// made by dragging (a double click takes a word, a triple click everything,
// Shift+click extends), copied with Ctrl+C, Ctrl+Shift+C or Super+C and
// wholly selected with Ctrl+A. The text itself belongs to the caller and is
// passed to every Layout; the widget keeps only the selection and the
// geometry of the last frame, used to place the next frame's clicks.
//
// Positions are byte offsets into the UTF-8 text, on character boundaries.
// UI thread only.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/ui/gfx/color.hpp"
#include "pkg/ui/gfx/context.hpp"
#include "pkg/ui/gfx/shaper.hpp"

namespace gfx {

struct SelectableStyle {
  gfx::Shaper* Shaper = nullptr;
  gfx::Font Font;
  float Size = 13;  // sp
  NRGBA Color{0, 0, 0, 255};
  NRGBA SelectionColor{0, 0, 255, 96};
};

// One wrapped line: the bytes [Begin, End) of the text. A line broken at a
// space ends before it; a line broken at '\n' ends before the newline.
struct TextLine {
  size_t Begin = 0, End = 0;
};

// Splits text into lines no wider than maxW pixels, breaking at '\n' and at
// spaces; a word wider than maxW keeps a line of its own.
std::vector<TextLine> WrapText(Shaper& sh, const Font& font, float px, std::string_view text, float maxW);

class SelectableText {
 public:
  // The selection runs between anchor and caret, in either order.
  size_t Anchor() const { return anchor_; }
  size_t Caret() const { return caret_; }
  void Select(size_t anchor, size_t caret) {
    anchor_ = anchor;
    caret_ = caret;
  }
  std::string SelectedText(std::string_view text) const;
  gfx::Tag Target() const { return tag_; }

  // Takes the frame's input, then draws text wrapped to the constraints'
  // maximum width with the selection behind it.
  Dimensions Layout(const Context& ctx, const SelectableStyle& st, std::string_view text);

 private:
  struct PlacedLine {
    TextLine Span;
    int Y = 0;  // top
    std::vector<std::pair<size_t, float>> Stops;  // byte offset, x; ends with (End, width)
  };
  void update(const Context& ctx, std::string_view text);
  size_t hit(PointF p) const;
  float xOf(const PlacedLine& l, size_t off) const;

  gfx::Tag tag_ = gfx::Tag::New();
  size_t anchor_ = 0, caret_ = 0;
  bool dragging_ = false;
  int clicks_ = 0;
  std::chrono::steady_clock::time_point lastPress_{};
  // From the last layout.
  std::vector<PlacedLine> lines_;
  int lineH_ = 0;
  size_t textSize_ = 0;
  // Wrapping cache: recomputed when the text, width or size changes.
  std::string wrappedText_;
  float wrappedW_ = -1, wrappedPx_ = -1;
  std::vector<TextLine> wrapped_;
};

}  // namespace gfx

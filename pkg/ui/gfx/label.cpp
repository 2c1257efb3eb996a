/*
 * Turns a string into positioned text operations and reports the space they take. Layout first
 * breaks the text into lines, then shapes each one against the available width, and only then
 * knows the widest line that alignment needs. Shaping therefore finishes before the first
 * operation is added. Heights use whole pixels, with ascent and descent rounded up separately,
 * both here and in LineHeight, so the two agree.
 */
#include "pkg/ui/gfx/label.hpp"

#include <cmath>
#include <vector>

namespace gfx {

// Shapes an empty string just for the font's metrics. An ascent of 9.2 and a descent of 2.3 give
// 10 + 3 = 13.
int LineHeight(Shaper& shaper, const Font& font, float sizePx) {
  ShapedLine l = shaper.Shape("", font, sizePx);
  return int(std::ceil(l.Ascent) + std::ceil(l.Descent));
}

namespace {
// Splits text into lines of at most maxW pixels, breaking at spaces.
std::vector<std::string> wrap(Shaper& sh, const Font& font, float px, std::string_view text, float maxW, bool wrapOn) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t nl = text.find('\n', start);
    std::string_view para = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (!wrapOn) {
      out.emplace_back(para);
    } else {
      std::string line;
      size_t i = 0;
      // The bound includes para.size() so that an empty paragraph still runs once and yields one
      // empty line, and a trailing space ends in an empty last word.
      while (i <= para.size()) {
        size_t sp = para.find(' ', i);
        std::string_view word = para.substr(i, sp == std::string_view::npos ? std::string_view::npos : sp - i);
        std::string cand = line.empty() ? std::string(word) : line + " " + std::string(word);
        // A break needs a word already on the line. A single word wider than maxW thus gets its
        // own line and is left for Layout to shorten when shaping.
        if (!line.empty() && sh.Shape(cand, font, px).Width > maxW) {
          out.push_back(line);
          line = std::string(word);
        } else {
          line = cand;
        }
        if (sp == std::string_view::npos) break;
        i = sp + 1;
      }
      out.push_back(line);
    }
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return out;
}
}  // namespace

Dimensions Label::Layout(const Context& ctx, std::string_view text) const {
  // Without a shaper nothing can be measured, so the label takes the minimum size and draws
  // nothing.
  if (!Shaper) return {ctx.Constraints.Min, 0};
  float px = ctx.Metric.SpF(Size);
  float maxW = float(std::max(ctx.Constraints.Max.X, 0));
  std::vector<std::string> lines = wrap(*Shaper, Font, px, text, maxW, MaxLines != 1);
  bool cut = false;
  if (MaxLines > 0 && int(lines.size()) > MaxLines) {
    lines.resize(MaxLines);
    cut = true;
  }
  std::vector<ShapedLine> shaped;
  float widest = 0;
  for (size_t i = 0; i < lines.size(); i++) {
    ShapedLine l = Shaper->Shape(lines[i], Font, px, maxW);
    if (cut && i + 1 == lines.size() && !l.Truncated) {
      // The last line allowed of a longer text says that more follows.
      l = Shaper->Shape(lines[i] + "\u2026", Font, px, maxW);
    }
    widest = std::max(widest, l.Width);
    shaped.push_back(std::move(l));
  }
  // The first line sets the height of all of them, which keeps the line spacing even.
  int lineH = shaped.empty() ? 0 : int(std::ceil(shaped[0].Ascent) + std::ceil(shaped[0].Descent));
  int w = std::max(ctx.Constraints.Min.X, int(std::ceil(widest)));
  // The upper limit is never below the minimum, so a minimum wider than the maximum wins.
  w = std::min(w, std::max(ctx.Constraints.Max.X, ctx.Constraints.Min.X));
  for (size_t i = 0; i < shaped.size(); i++) {
    ShapedLine& l = shaped[i];
    float x = 0;
    if (Align == TextAlign::Middle) x = std::floor((w - l.Width) / 2);
    if (Align == TextAlign::End) x = float(w) - l.Width;
    // The text position is its baseline: the top of the row plus the rounded ascent.
    float y = float(i * lineH) + std::ceil(l.Ascent);
    // An empty line draws nothing but keeps its row, because y comes from the index.
    if (l.Glyphs.empty()) continue;
    // Only glyphs and text are moved out; the descent read below is still intact.
    ctx.Ops->Add(TextOp{{x, y}, px, Color, std::move(l.Glyphs), std::move(l.Text), l.Oblique});
  }
  Point size = ctx.Constraints.Constrain({w, int(shaped.size()) * lineH});
  int baseline = shaped.empty() ? 0 : int(std::ceil(shaped.back().Descent));
  return {size, baseline};
}

}  // namespace gfx

// Text labels: shaped lines drawn as TextOps.
#pragma once

#include <limits>
#include <string_view>

#include "pkg/ui/gfx/color.hpp"
#include "pkg/ui/gfx/context.hpp"
#include "pkg/ui/gfx/shaper.hpp"

namespace gfx {

enum class TextAlign : uint8_t { Start, Middle, End };

// A label of one or more lines. Lines break at '\n' and, when MaxLines is
// not 1, wrap at spaces to fit the width; a line that still does not fit,
// and the last line allowed, end in "…". Each line is ceil(ascent+descent)
// high. The label is as wide as its widest line (at least the constraints'
// minimum); Align places lines within that width.
struct Label {
  gfx::Shaper* Shaper = nullptr;
  gfx::Font Font;
  float Size = 13;  // sp
  NRGBA Color{0, 0, 0, 255};
  TextAlign Align = TextAlign::Start;
  int MaxLines = 0;  // 0: no limit

  Dimensions Layout(const Context& ctx, std::string_view text) const;
};

// The height of one line of text of the font at sizePx, as labels use it.
int LineHeight(Shaper& shaper, const Font& font, float sizePx);

}  // namespace gfx

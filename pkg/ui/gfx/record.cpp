/*
 * Sorts a list's operations by kind into window-pixel records, using the transform and clip
 * walkOps passes along; kinds without a branch here are dropped.
 */
#include "pkg/ui/gfx/record.hpp"

#include <cmath>

#include "pkg/ui/gfx/walk.hpp"

namespace gfx {

Recording Record(const Ops& ops) {
  Recording out;
  walkOps(ops.List(), [&](const Op& op, const Affine& t, const RectF& clip) {
    // A radius or line width has one value for both axes, so it takes the mean factor: scales 2
    // and 3 turn 4 into 10.
    const float scale = (std::fabs(t.Sx) + std::fabs(t.Sy)) / 2;
    if (auto* f = std::get_if<FillRRectOp>(&op)) {
      RecordedFill r{t.Apply(f->Shape.Rect), clip, f->Shape.Radii, f->Paint};
      for (float& x : r.Radii) x *= scale;
      out.Fills.push_back(std::move(r));
    } else if (auto* s = std::get_if<StrokeRRectOp>(&op)) {
      StrokeRRectOp k = *s;
      k.Shape.Rect = t.Apply(s->Shape.Rect);
      for (float& x : k.Shape.Radii) x *= scale;
      k.Width *= scale;
      out.Strokes.push_back(k);
    } else if (auto* x = std::get_if<TextOp>(&op)) {
      // Size follows the vertical factor alone: 12 under scales 1 and 2 becomes 24.
      out.Texts.push_back({x->Text, t.Apply(x->Origin), x->Size * std::fabs(t.Sy), {t.Sx, t.Sy}, x->Color, clip,
                           x->Oblique});
    } else if (auto* im = std::get_if<ImageOp>(&op)) {
      out.Images.push_back({im->Image, t.Apply(im->Dst), clip, im->Filter});
    }
  });
  return out;
}

}  // namespace gfx

#include "pkg/ui/gfx/record.hpp"

#include <cmath>

namespace gfx {

namespace {
struct Walker {
  Recording& out;
  std::vector<Affine> ts{Affine{}};
  std::vector<RectF> clips{RectF{{-1e9f, -1e9f}, {1e9f, 1e9f}}};

  float scale() const { return (std::fabs(ts.back().Sx) + std::fabs(ts.back().Sy)) / 2; }

  void run(const std::vector<OpBox>& list) {
    for (const OpBox& b : list) {
      const Affine& t = ts.back();
      if (auto* p = std::get_if<PushTransformOp>(&b.V)) {
        ts.push_back(t.Mul(p->T));
      } else if (std::holds_alternative<PopTransformOp>(b.V)) {
        if (ts.size() > 1) ts.pop_back();
      } else if (auto* c = std::get_if<PushClipOp>(&b.V)) {
        clips.push_back(t.Apply(c->Shape.Rect).Intersect(clips.back()));
      } else if (std::holds_alternative<PopClipOp>(b.V)) {
        if (clips.size() > 1) clips.pop_back();
      } else if (auto* f = std::get_if<FillRRectOp>(&b.V)) {
        RecordedFill r{t.Apply(f->Shape.Rect), clips.back(), f->Shape.Radii, f->Paint};
        for (float& x : r.Radii) x *= scale();
        out.Fills.push_back(std::move(r));
      } else if (auto* s = std::get_if<StrokeRRectOp>(&b.V)) {
        StrokeRRectOp k = *s;
        k.Shape.Rect = t.Apply(s->Shape.Rect);
        for (float& x : k.Shape.Radii) x *= scale();
        k.Width *= scale();
        out.Strokes.push_back(k);
      } else if (auto* x = std::get_if<TextOp>(&b.V)) {
        out.Texts.push_back({x->Text, t.Apply(x->Origin), x->Size * std::fabs(t.Sy), {t.Sx, t.Sy}, x->Color,
                             clips.back(), x->Oblique});
      } else if (auto* im = std::get_if<ImageOp>(&b.V)) {
        out.Images.push_back({im->Image, t.Apply(im->Dst), clips.back(), im->Filter});
      } else if (auto* call = std::get_if<CallListOp>(&b.V)) {
        if (!call->List) continue;
        size_t nt = ts.size(), nc = clips.size();
        run(*call->List);
        ts.resize(nt);
        clips.resize(nc);
      }
    }
  }
};
}  // namespace

Recording Record(const Ops& ops) {
  Recording r;
  Walker{r}.run(ops.List());
  return r;
}

}  // namespace gfx

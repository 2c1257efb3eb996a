#include "pkg/ui/gfx/damage.hpp"

#include <algorithm>
#include <cmath>

namespace gfx {

namespace {

RectF grow(RectF r, float d) { return {{r.Min.X - d, r.Min.Y - d}, {r.Max.X + d, r.Max.Y + d}}; }

RectF unite(const RectF& a, const RectF& b) {
  if (a.Empty()) return b;
  if (b.Empty()) return a;
  return {{std::min(a.Min.X, b.Min.X), std::min(a.Min.Y, b.Min.Y)}, {std::max(a.Max.X, b.Max.X), std::max(a.Max.Y, b.Max.Y)}};
}

std::optional<RectF> pathBounds(const Path& p, float pad) {
  if (p.Cmds().empty()) return std::nullopt;
  float inf = std::numeric_limits<float>::infinity();
  RectF b{{inf, inf}, {-inf, -inf}};
  auto add = [&](PointF q) {
    b.Min.X = std::min(b.Min.X, q.X), b.Min.Y = std::min(b.Min.Y, q.Y);
    b.Max.X = std::max(b.Max.X, q.X), b.Max.Y = std::max(b.Max.Y, q.Y);
  };
  // A curve stays inside the hull of its control points.
  for (const Path::Cmd& c : p.Cmds()) {
    int n = c.V == Path::Verb::Close ? 0 : c.V == Path::Verb::Quad ? 2 : c.V == Path::Verb::Cube ? 3 : 1;
    for (int i = 0; i < n; i++) add(c.P[i]);
  }
  if (b.Min.X > b.Max.X) return std::nullopt;
  return grow(b, pad);
}

// One side of the walk: the transform and clip in force.
struct Side {
  std::vector<Affine> transform = std::vector<Affine>(1);  // the identity
  std::vector<RectF> clip;

  void apply(const Op& op) {
    if (auto* p = std::get_if<PushTransformOp>(&op)) {
      transform.push_back(transform.back().Mul(p->T));
    } else if (std::holds_alternative<PopTransformOp>(op)) {
      if (transform.size() > 1) transform.pop_back();
    } else if (auto* c = std::get_if<PushClipOp>(&op)) {
      clip.push_back(transform.back().Apply(c->Shape.Rect).Intersect(clip.back()));
    } else if (std::holds_alternative<PopClipOp>(op)) {
      if (clip.size() > 1) clip.pop_back();
    }
  }
  bool sameState(const Side& o) const { return transform.back() == o.transform.back() && clip.back() == o.clip.back(); }
  // Stacks as they were before a recording: the renderer drops what a
  // recording left pushed.
  void restore(size_t nt, size_t nc) {
    transform.resize(std::max<size_t>(nt, 1));
    clip.resize(std::max<size_t>(nc, 1));
  }
};

class Differ {
 public:
  explicit Differ(Point size) : full_{{0, 0}, {float(size.X), float(size.Y)}} {
    shown_.clip.push_back(full_);
    next_.clip.push_back(full_);
  }

  RectF run(const std::vector<OpBox>& shown, const std::vector<OpBox>& next) {
    diff(shown, next);
    return out_;
  }

 private:
  void damage(const Side& s, const Op& op) {
    if (auto b = Bounds(op)) out_ = unite(out_, s.transform.back().Apply(*b).Intersect(s.clip.back()));
  }

  // Everything from list[from] on is drawn on one side only.
  void all(Side& s, const std::vector<OpBox>& list, size_t from) {
    for (size_t i = from; i < list.size(); i++) one(s, list[i].V);
  }
  void one(Side& s, const Op& op) {
    if (auto* c = std::get_if<CallListOp>(&op)) {
      if (!c->List) return;
      size_t nt = s.transform.size(), nc = s.clip.size();
      all(s, *c->List, 0);
      s.restore(nt, nc);
      return;
    }
    damage(s, op);
    s.apply(op);
  }

  void diff(const std::vector<OpBox>& shown, const std::vector<OpBox>& next) {
    static const std::vector<OpBox> none;
    size_t n = std::min(shown.size(), next.size());
    for (size_t i = 0; i < n; i++) {
      const Op& x = shown[i].V;
      const Op& y = next[i].V;
      bool same = shown_.sameState(next_);
      auto* cx = std::get_if<CallListOp>(&x);
      auto* cy = std::get_if<CallListOp>(&y);
      if (cx && cy) {
        if (same && *cx == *cy) continue;  // a recording leaves the state as it found it
        size_t st = shown_.transform.size(), sc = shown_.clip.size(), nt = next_.transform.size(),
               nc = next_.clip.size();
        diff(cx->List ? *cx->List : none, cy->List ? *cy->List : none);
        shown_.restore(st, sc);
        next_.restore(nt, nc);
        continue;
      }
      if (same && x == y) {
        shown_.apply(x);
        next_.apply(y);
        continue;
      }
      one(shown_, x);
      one(next_, y);
    }
    all(shown_, shown, n);
    all(next_, next, n);
  }

  RectF full_;
  RectF out_{};
  Side shown_;  // the walk through the list on the screen
  Side next_;   // the walk through the list to be drawn
};

}  // namespace

std::optional<RectF> Bounds(const Op& op) {
  return std::visit(
      [](const auto& o) -> std::optional<RectF> {
        using T = std::decay_t<decltype(o)>;
        if constexpr (std::is_same_v<T, FillRRectOp>) {
          return grow(o.Shape.Rect, 1);
        } else if constexpr (std::is_same_v<T, StrokeRRectOp>) {
          return grow(o.Shape.Rect, std::fabs(o.Width) / 2 + 1);
        } else if constexpr (std::is_same_v<T, FillPathOp>) {
          return pathBounds(o.Path, 1);
        } else if constexpr (std::is_same_v<T, StrokePathOp>) {
          return pathBounds(o.Path, std::fabs(o.Width) / 2 + 1);
        } else if constexpr (std::is_same_v<T, ImageOp>) {
          return grow(o.Dst, 1);
        } else if constexpr (std::is_same_v<T, TextOp>) {
          if (o.Glyphs.empty()) return std::nullopt;
          float lo = o.Glyphs.front().X, hi = lo, top = o.Glyphs.front().Y, bottom = top;
          for (const GlyphPos& g : o.Glyphs) {
            lo = std::min(lo, g.X), hi = std::max(hi, g.X);
            top = std::min(top, g.Y), bottom = std::max(bottom, g.Y);
          }
          // A glyph's ink lies within about an em of its pen position: up
          // to an em and a half above the baseline (accents and stacked
          // marks over the ascent), an em below it, an em to the left and
          // three to the right (wide glyphs, an oblique slant).
          float s = std::fabs(o.Size);
          return RectF{{o.Origin.X + lo - s, o.Origin.Y + top - 1.5f * s},
                       {o.Origin.X + hi + 3 * s, o.Origin.Y + bottom + s}};
        } else {
          return std::nullopt;
        }
      },
      op);
}

RectF Damage(const Ops& shown, const Ops& next, Point size) {
  return Differ(size).run(shown.List(), next.List());
}

Rect PixelsOf(const RectF& r, Point size) {
  if (r.Empty()) return {};
  Rect p{{int(std::floor(r.Min.X)), int(std::floor(r.Min.Y))}, {int(std::ceil(r.Max.X)), int(std::ceil(r.Max.Y))}};
  p.Min.X = std::clamp(p.Min.X, 0, size.X), p.Min.Y = std::clamp(p.Min.Y, 0, size.Y);
  p.Max.X = std::clamp(p.Max.X, 0, size.X), p.Max.Y = std::clamp(p.Max.Y, 0, size.Y);
  if (p.Empty()) return {};
  return p;
}

}  // namespace gfx

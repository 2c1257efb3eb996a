// Plane geometry of the drawing layer.
//
// Pixel positions are floats (a frame's layout works in whole pixels, but
// transforms and text need fractions); sizes of laid-out widgets are whole
// pixels, as Dimensions report them. The origin is the top-left corner and y
// grows downwards.
#pragma once

#include <algorithm>
#include <cmath>

namespace gfx {

struct Point {
  int X = 0, Y = 0;
  friend bool operator==(Point, Point) = default;
  Point operator+(Point o) const { return {X + o.X, Y + o.Y}; }
  Point operator-(Point o) const { return {X - o.X, Y - o.Y}; }
};

struct PointF {
  float X = 0, Y = 0;
  friend bool operator==(PointF, PointF) = default;
  PointF operator+(PointF o) const { return {X + o.X, Y + o.Y}; }
  PointF operator-(PointF o) const { return {X - o.X, Y - o.Y}; }
  PointF operator*(float s) const { return {X * s, Y * s}; }
};

inline PointF ToF(Point p) { return {float(p.X), float(p.Y)}; }

// A rectangle from Min (included) to Max (excluded).
struct Rect {
  Point Min, Max;
  friend bool operator==(const Rect&, const Rect&) = default;
  int Dx() const { return Max.X - Min.X; }
  int Dy() const { return Max.Y - Min.Y; }
  bool Empty() const { return Max.X <= Min.X || Max.Y <= Min.Y; }
  // Corners put in order on each axis.
  Rect Canon() const {
    return {{std::min(Min.X, Max.X), std::min(Min.Y, Max.Y)}, {std::max(Min.X, Max.X), std::max(Min.Y, Max.Y)}};
  }
};

struct RectF {
  PointF Min, Max;
  friend bool operator==(const RectF&, const RectF&) = default;
  float Dx() const { return Max.X - Min.X; }
  float Dy() const { return Max.Y - Min.Y; }
  bool Empty() const { return Max.X <= Min.X || Max.Y <= Min.Y; }
  bool Contains(PointF p) const { return p.X >= Min.X && p.X < Max.X && p.Y >= Min.Y && p.Y < Max.Y; }
  RectF Intersect(const RectF& o) const {
    RectF r{{std::max(Min.X, o.Min.X), std::max(Min.Y, o.Min.Y)}, {std::min(Max.X, o.Max.X), std::min(Max.Y, o.Max.Y)}};
    if (r.Empty()) r.Max = r.Min;
    return r;
  }
};

inline RectF ToF(const Rect& r) { return {ToF(r.Min), ToF(r.Max)}; }

// An axis-aligned affine transform: p' = (Sx*x + Tx, Sy*y + Ty). The layer
// supports offsets and (also non-uniform) scales, which is what the widgets
// need; rotations are deliberately absent so that clips stay rectangles.
struct Affine {
  float Sx = 1, Sy = 1, Tx = 0, Ty = 0;
  friend bool operator==(const Affine&, const Affine&) = default;

  static Affine Offset(PointF d) { return {1, 1, d.X, d.Y}; }
  static Affine Offset(Point d) { return {1, 1, float(d.X), float(d.Y)}; }
  // Scales by s about the point origin.
  static Affine Scale(PointF origin, PointF s) {
    return {s.X, s.Y, origin.X - origin.X * s.X, origin.Y - origin.Y * s.Y};
  }
  PointF Apply(PointF p) const { return {p.X * Sx + Tx, p.Y * Sy + Ty}; }
  RectF Apply(const RectF& r) const {
    PointF a = Apply(r.Min), b = Apply(r.Max);
    return {{std::min(a.X, b.X), std::min(a.Y, b.Y)}, {std::max(a.X, b.X), std::max(a.Y, b.Y)}};
  }
  // this after inner: first inner, then this.
  Affine Mul(const Affine& inner) const {
    return {Sx * inner.Sx, Sy * inner.Sy, Sx * inner.Tx + Tx, Sy * inner.Ty + Ty};
  }
  Affine Invert() const {
    float ix = Sx != 0 ? 1 / Sx : 0, iy = Sy != 0 ? 1 / Sy : 0;
    return {ix, iy, -Tx * ix, -Ty * iy};
  }
};

}  // namespace gfx

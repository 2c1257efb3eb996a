// Points and rectangles of the image layer.
//
// A Rectangle holds Min inclusive and Max exclusive, so its size is
// Max - Min; an image's pixels are those whose (x, y) lies in its bounds,
// which need not start at (0, 0) (a sub-image keeps its parent's
// coordinates).
#pragma once

#include <algorithm>

namespace rasterkit::image {

struct Point {
  int X = 0, Y = 0;
  bool operator==(const Point&) const = default;
};

struct Rectangle {
  Point Min, Max;

  int Dx() const { return Max.X - Min.X; }
  int Dy() const { return Max.Y - Min.Y; }
  bool Empty() const { return Min.X >= Max.X || Min.Y >= Max.Y; }
  bool Contains(int x, int y) const { return Min.X <= x && x < Max.X && Min.Y <= y && y < Max.Y; }
  // The largest rectangle inside both; an empty result is the zero rectangle.
  Rectangle Intersect(const Rectangle& s) const {
    Rectangle r{{std::max(Min.X, s.Min.X), std::max(Min.Y, s.Min.Y)},
                {std::min(Max.X, s.Max.X), std::min(Max.Y, s.Max.Y)}};
    return r.Empty() ? Rectangle{} : r;
  }
  bool operator==(const Rectangle&) const = default;
};

inline Rectangle Rect(int x0, int y0, int x1, int y1) {
  if (x0 > x1) std::swap(x0, x1);
  if (y0 > y1) std::swap(y0, y1);
  return Rectangle{{x0, y0}, {x1, y1}};
}

}  // namespace rasterkit::image

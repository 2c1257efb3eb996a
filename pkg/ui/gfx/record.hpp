// The recording back end's queries: what a list of operations would draw,
// in window pixels, without a GPU. Widget tests lay a frame out into Ops and
// ask these instead of rendering.
#pragma once

#include <string>
#include <vector>

#include "pkg/ui/gfx/ops.hpp"

namespace gfx {

// A fill as drawn: its bounds after transforms, the clip in force (window
// pixels) and its paint. Radii are scaled with the transform.
struct RecordedFill {
  RectF Bounds;
  RectF Clip;
  std::array<float, 4> Radii{};
  gfx::Paint Paint;
};

// A text as drawn: its source, baseline origin and pixel size after
// transforms (Scale is the transform's horizontal and vertical factor).
struct RecordedText {
  std::string Text;
  PointF Origin;
  float Size = 0;
  PointF Scale{1, 1};
  NRGBA Color;
  RectF Clip;
  bool Oblique = false;
};

struct RecordedImage {
  ImagePtr Image;
  RectF Dst;
  RectF Clip;
  gfx::Filter Filter = gfx::Filter::Linear;
};

struct Recording {
  std::vector<RecordedFill> Fills;  // FillRRectOp only (paths are left out)
  std::vector<RecordedText> Texts;
  std::vector<RecordedImage> Images;
  std::vector<StrokeRRectOp> Strokes;  // with Shape in window pixels
};

Recording Record(const Ops& ops);

}  // namespace gfx

// Damage: where two operation lists draw different pixels.
//
// The window keeps what it drew last and redraws only the part of the next
// frame that differs from it. The two lists are walked side by side, each
// with its own transform and clip stacks: an operation equal to its
// counterpart under the same transform and clip draws the same pixels; any
// other drawing operation damages its box (on both sides), and recordings
// that differ are compared inside, so that one changed row of a recorded grid
// damages that row only. Boxes are generous (text reaches a size beyond its
// pen positions, strokes half their width and a pixel for smoothing): a
// redraw of a little more than what changed is harmless, a pixel missed is
// not.
//
// Pure: no GL, usable on the recording back end and in tests.
#pragma once

#include <optional>

#include "pkg/ui/gfx/geom.hpp"
#include "pkg/ui/gfx/ops.hpp"

namespace gfx {

// The box an operation may draw into, in its own coordinates (before the
// transform and clip in force); nothing for operations that draw no pixels
// (transforms, clips, input areas, recordings).
std::optional<RectF> Bounds(const Op& op);

// The bounding box, in window pixels within {0, 0}-size, of the pixels that
// shown and next draw differently; empty (Empty()) when they draw the same.
RectF Damage(const Ops& shown, const Ops& next, Point size);

// r grown to whole pixels and limited to {0, 0}-size.
Rect PixelsOf(const RectF& r, Point size);

}  // namespace gfx

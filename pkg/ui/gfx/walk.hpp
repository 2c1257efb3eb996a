// walkOps: an operation list walked the way it draws. The transform and clip
// stacks are pushed and popped, a called list (CallListOp) is entered and
// its unbalanced pushes dropped after it, and every other operation is
// handed to visit(op, transform, clip) with the transform and clip in force.
// A pop with nothing pushed is ignored, as the renderer ignores it.
//
// The recording back end (record.cpp) and the input router (router.cpp)
// walk lists this way; the renderer and the damage pass keep their own walks
// because they also replay transforms onto the draw list.
#pragma once

#include <vector>

#include "pkg/ui/gfx/ops.hpp"

namespace gfx {

template <typename Visit>
void walkOps(const std::vector<OpBox>& list, Visit&& visit) {
  struct Stacks {
    std::vector<Affine> ts{Affine{}};
    std::vector<RectF> clips{RectF{{-1e9f, -1e9f}, {1e9f, 1e9f}}};

    void run(const std::vector<OpBox>& list, Visit& visit) {
      for (const OpBox& b : list) {
        if (auto* p = std::get_if<PushTransformOp>(&b.V)) {
          ts.push_back(ts.back().Mul(p->T));
        } else if (std::holds_alternative<PopTransformOp>(b.V)) {
          if (ts.size() > 1) ts.pop_back();
        } else if (auto* c = std::get_if<PushClipOp>(&b.V)) {
          clips.push_back(ts.back().Apply(c->Shape.Rect).Intersect(clips.back()));
        } else if (std::holds_alternative<PopClipOp>(b.V)) {
          if (clips.size() > 1) clips.pop_back();
        } else if (auto* call = std::get_if<CallListOp>(&b.V)) {
          if (!call->List) continue;
          const size_t nt = ts.size(), nc = clips.size();
          run(*call->List, visit);
          ts.resize(nt);
          clips.resize(nc);
        } else {
          visit(b.V, ts.back(), clips.back());
        }
      }
    }
  };
  Stacks s;
  s.run(list, visit);
}

}  // namespace gfx

/*
 * Holds the mechanics behind recorded drawing: cutting operations out of a list for replay,
 * expanding nested recordings into one flat sequence with absolute transforms, and turning path
 * curves into line segments. A macro moves the tail of an Ops list into a shared recording, a
 * CallOp puts a reference to it back, and flattening follows those references recursively.
 */
#include "pkg/ui/gfx/ops.hpp"

#include <atomic>
#include <cmath>

namespace gfx {

// The counter is atomic, so tags stay unique across threads, and it starts at 1, so 0 is never
// handed out.
Tag Tag::New() {
  static std::atomic<uint64_t> next{1};
  return Tag{next++};
}

// Adds a reference to the shared recording, not a copy of its operations; an empty CallOp adds
// nothing.
void CallOp::Add(Ops& ops) const {
  if (list_) ops.Add(CallListOp{list_});
}

CallOp Macro::Stop() {
  CallOp c;
  auto& l = ops_->list_;
  // If the list has become shorter than when recording began, the recording is empty instead of
  // reading past the end.
  if (start_ > l.size()) start_ = l.size();
  auto rec = std::make_shared<std::vector<OpBox>>(std::make_move_iterator(l.begin() + start_),
                                                  std::make_move_iterator(l.end()));
  // The moved-from operations are removed, leaving the list as it was before recording.
  l.erase(l.begin() + start_, l.end());
  c.list_ = std::move(rec);
  return c;
}

namespace {
void flattenInto(const std::vector<OpBox>& list, std::vector<Affine>& stack, std::vector<Ops::Flat>& out) {
  for (const OpBox& b : list) {
    if (auto* t = std::get_if<PushTransformOp>(&b.V)) {
      stack.push_back(stack.back().Mul(t->T));
    } else if (std::holds_alternative<PopTransformOp>(b.V)) {
      // The base transform is never popped, so stack.back() stays valid even after an unmatched
      // pop.
      if (stack.size() > 1) stack.pop_back();
    } else if (auto* c = std::get_if<CallListOp>(&b.V)) {
      // A call is replaced by its contents. The stack is shared, so the caller's transform applies
      // inside.
      if (c->List) flattenInto(*c->List, stack, out);
      continue;
    }
    // Pushes and pops are emitted too, a push with its new transform and a pop with the restored
    // one. The pointer refers into the list, so the result is usable only while that list is
    // unchanged.
    out.push_back({&b.V, stack.back()});
  }
}
}  // namespace

std::vector<Ops::Flat> Ops::Flatten() const {
  std::vector<Affine> stack{Affine{}};
  std::vector<Flat> out;
  flattenInto(list_, stack, out);
  return out;
}

std::vector<Path::Contour> Path::Flatten(float tol) const {
  std::vector<Contour> out;
  PointF pen{}, start{};
  // Opens a contour at the pen when there is none to extend, so a line that follows Close
  // continues from the closed contour's start.
  auto cur = [&]() -> Contour& {
    if (out.empty() || out.back().Closed) {
      out.push_back({});
      out.back().Points.push_back(pen);
    }
    return out.back();
  };
  // The segment count grows with the square root of the length: 25 long at a tolerance of 0.25
  // gives 11. It is capped at 64, and the floor on tol avoids dividing by zero.
  auto steps = [&](float len) { return std::clamp(int(std::sqrt(len / std::max(tol, 0.01f))) + 1, 1, 64); };
  for (const Cmd& c : cmds_) {
    switch (c.V) {
      case Verb::Move:
        // A Move followed directly by another Move leaves a lone point, which is dropped.
        if (!out.empty() && !out.back().Closed && out.back().Points.size() <= 1) out.pop_back();
        out.push_back({});
        out.back().Points.push_back(c.P[0]);
        pen = start = c.P[0];
        break;
      case Verb::Line:
        cur().Points.push_back(c.P[0]);
        pen = c.P[0];
        break;
      case Verb::Quad: {
        Contour& k = cur();
        // The length along the control points is used, which is never shorter than the curve
        // itself.
        float len = std::hypot(c.P[0].X - pen.X, c.P[0].Y - pen.Y) + std::hypot(c.P[1].X - c.P[0].X, c.P[1].Y - c.P[0].Y);
        int n = steps(len);
        // Starts at 1 because the pen's point is already in the contour; the last step has t = 1
        // and lands on the end point. The pen must not move until the loop is done.
        for (int i = 1; i <= n; i++) {
          float t = float(i) / n, u = 1 - t;
          k.Points.push_back({u * u * pen.X + 2 * u * t * c.P[0].X + t * t * c.P[1].X,
                              u * u * pen.Y + 2 * u * t * c.P[0].Y + t * t * c.P[1].Y});
        }
        pen = c.P[1];
        break;
      }
      case Verb::Cube: {
        Contour& k = cur();
        float len = std::hypot(c.P[0].X - pen.X, c.P[0].Y - pen.Y) + std::hypot(c.P[1].X - c.P[0].X, c.P[1].Y - c.P[0].Y) +
                    std::hypot(c.P[2].X - c.P[1].X, c.P[2].Y - c.P[1].Y);
        int n = steps(len);
        for (int i = 1; i <= n; i++) {
          float t = float(i) / n, u = 1 - t;
          float a = u * u * u, b = 3 * u * u * t, d = 3 * u * t * t, e = t * t * t;
          k.Points.push_back({a * pen.X + b * c.P[0].X + d * c.P[1].X + e * c.P[2].X,
                              a * pen.Y + b * c.P[0].Y + d * c.P[1].Y + e * c.P[2].Y});
        }
        pen = c.P[2];
        break;
      }
      case Verb::Close:
        if (!out.empty() && !out.back().Closed) {
          // The first point is not repeated at the end; the flag alone marks the closing edge.
          out.back().Closed = true;
          pen = start;
        }
        break;
    }
  }
  if (!out.empty() && !out.back().Closed && out.back().Points.size() <= 1) out.pop_back();
  return out;
}

}  // namespace gfx

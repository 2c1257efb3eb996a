// A row of controls that wraps onto further lines when it is too narrow:
// leading widgets from the left, trailing widgets from the right. A plain
// value, built afresh by its caller every frame.
#pragma once

#include <vector>

#include "pkg/ui/gfx/context.hpp"
#include "pkg/ui/gfx/ops.hpp"

namespace responsive {

struct Row {
  std::vector<gfx::Widget> Leading;
  std::vector<gfx::Widget> Trailing;
  float Gap = 0;     // dp between neighbouring widgets
  float RowGap = 0;  // dp between wrapped lines

  gfx::Dimensions Layout(const gfx::Context& ctx) const;
};

// One measured widget: its recorded drawing and its size.
struct rowItem {
  gfx::CallOp call;
  gfx::Dimensions dims;
};

// Replays a measured widget with its top-left corner at p.
void place(const gfx::CallOp& call, const gfx::Dimensions& dims, const gfx::Context& ctx, gfx::Point p);

}  // namespace responsive

// The frame of every modal card: a backdrop over the whole area, a centred
// rounded card with a 1 dp border, and a scrolling content area inside it.
#pragma once

#include "pkg/ui/gfx/color.hpp"
#include "pkg/ui/gfx/layout.hpp"
#include "pkg/ui/gfx/list.hpp"

namespace responsive {

// Space between the card and the edges of the area it is centred in, dp.
inline constexpr float kDialogMargin = 16;

class DialogFrame {
 public:
  // Covers the area of the constraints (minimum per axis where positive,
  // else maximum) with the backdrop and centres a card cardWidthDp wide
  // (at most the area's width less 2 margins) in it. The content, inside
  // inset, scrolls when it is taller than the area less 2 margins.
  gfx::Dimensions Layout(const gfx::Context& ctx, float cardWidthDp, gfx::NRGBA backdrop, gfx::NRGBA card,
                         gfx::NRGBA border, float radiusDp, gfx::Inset inset, const gfx::Widget& content);
  // Moves the content to its end at the next layout.
  void ScrollToEnd() { list_.ScrollToEnd(); }
  const gfx::ListState& List() const { return list_; }

 private:
  // Kept from frame to frame and from one opening to the next, so a long
  // dialog stays where the user scrolled it.
  gfx::ListState list_;
};

}  // namespace responsive

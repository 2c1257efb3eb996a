// The soft-key bar between the screen and the status line.
//
// Not built yet: the key sets and the key bar they are drawn with land with
// the soft-keys feature. Until then the bar takes no height, so the screen
// area has the room, and a soft modifier is never latched.
#include "pkg/ui/terminalview/view.hpp"

namespace terminalview {

gfx::Dimensions View::layoutSoftKeys(const theme::Theme& th, const gfx::Context& ctx) {
  softMods_ = 0;
  return {{0, 0}, 0};
}

}  // namespace terminalview

// Input, selection, find and the overlays over the cells.
//
// Done here: the keyboard focus of the screen (focus events keep `focused_`,
// which chooses the block or the outline cursor) and the session's Focus
// report. Not done yet, landing with the input-and-selection feature: keys,
// typed text and paste to the session, the wheel and scrollback, pointer
// reports, selection and copy, link hover, the find bar and the overlays
// (selection, find match, link underline). Until then drawOverlays and
// layoutFind draw nothing, and the other events of the frame are taken and
// dropped so that they do not pile up in the router.
#include "pkg/ui/terminalview/view.hpp"

namespace terminalview {

void View::handleInput(const gfx::Context& ctx, int rows) {
  for (gfx::Event& ev : ctx.Events(tag_)) {
    if (auto* f = std::get_if<gfx::FocusEvent>(&ev)) {
      if (f->Focus != focused_) Term->Focus(f->Focus);
      focused_ = f->Focus;
    }
  }
}

void View::drawOverlays(int topLine, const gfx::Context& ctx, const terminal::ScreenSnapshot& snap) {}

void View::layoutFind(const theme::Theme& th, int rows, const gfx::Context& ctx) {}

}  // namespace terminalview

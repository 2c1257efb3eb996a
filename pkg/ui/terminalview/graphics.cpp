// Inline images and vector plots over the grid.
//
// Not drawn yet: the graphics layers (kitty and sixel images through the
// image cache, Tektronix strokes and texts) land with the graphics-drawing
// feature; until then drawGraphics draws nothing for any layer. The frame
// already calls it at the three depths and splits the cell drawing into a
// background and a text pass when a graphic lies between them.
#include "pkg/ui/terminalview/view.hpp"

namespace terminalview {

void View::drawGraphics(const theme::Theme& th, int layer, const gfx::Context& ctx,
                        const terminal::ScreenSnapshot& snap) {}

}  // namespace terminalview

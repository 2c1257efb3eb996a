// Box-drawing, block, mosaic and bitmap-font glyphs.
//
// Not drawn here yet: the shapes (box-drawing lines and arcs, blocks and
// shades, sextant and separated mosaics, scan and edge lines) and the dots
// of bitmap fonts land with the glyph-drawing feature. Until then
// drawShape declines every character and glyphDots declines every cell, so
// the cell drawing hands them to the monospaced font and its system
// fallback, which show box-drawing and block characters as their glyphs.
#include "pkg/ui/terminalview/glyphs.hpp"

#include "pkg/ui/terminalview/view.hpp"

namespace terminalview {

bool drawShape(gfx::Ops&, std::string_view, const gfx::Rect&, terminal::DoubleHeight, gfx::NRGBA, gfx::NRGBA) {
  return false;
}

bool View::glyphDots(std::vector<Dot>&, int, int, const terminal::Cell&) { return false; }

}  // namespace terminalview

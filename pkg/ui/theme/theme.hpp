// The dark theme: the font collection, the theme handed to every widget, and
// the small drawing helpers all widgets share.
//
// UI thread only, like every widget; AppIcon may be called from any thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/ui/gfx/context.hpp"
#include "pkg/ui/gfx/image.hpp"
#include "pkg/ui/gfx/label.hpp"
#include "pkg/ui/gfx/shaper.hpp"
#include "pkg/ui/theme/colors.hpp"

namespace theme {

struct Palette {
  NRGBA Bg, Fg, ContrastBg, ContrastFg;
};

// What widgets draw with: the shaper over FontCollection (with the system's
// fonts as fallback), the labels' typeface, the palette, and the toolkit's
// default text size and touch target.
struct Theme {
  std::shared_ptr<gfx::Shaper> Shaper;
  std::string Face;
  theme::Palette Palette;
  float TextSize = 16;    // sp
  float FingerSize = 38;  // dp

  // A label in the theme's face at size sp and colour c.
  gfx::Label Label(float sizeSp, NRGBA c) const;
};

// Made once by the application at start and handed to every widget.
std::shared_ptr<Theme> NewDarkTheme();

// The embedded faces: TerminalMono regular (normal and again as medium) and
// bold, then the icon font. Parsed on the first call and kept; a face that
// does not parse is left out. The system's fonts are reached through the
// shaper's fontconfig fallback rather than listed here.
const std::vector<gfx::FontFace>& FontCollection();

// Fills the box of the constraints (minimum per axis where positive, else
// maximum) as a rounded rectangle of radius dp; returns the box.
gfx::Dimensions FillRoundedBox(const gfx::Context& ctx, NRGBA c, float radiusDp);
// Strokes the box's rounded outline, width dp (at least 1 pixel), inset by
// half the width in whole pixels; returns the box.
gfx::Dimensions DrawBorder(const gfx::Context& ctx, NRGBA c, float widthDp, float radiusDp);
// The lighter tint of a control under the pointer.
NRGBA Hover(NRGBA c);
// Draws an icon glyph (its code points in the icon font) as one label centred
// across the constraints.
gfx::Dimensions Icon(const Theme& th, const gfx::Context& ctx, std::string_view glyph, NRGBA c, float sizeSp);
// The icon font's code point standing in for cp (see theme.cpp for the few
// the embedded font lacks).
char32_t IconCodePoint(char32_t cp);

// The 30 operator characters between which shapers may form ligatures.
bool IsLigaturePunct(char32_t cp);
// Text with U+200C put between neighbouring operator characters, so that no
// programming ligature forms.
std::string Plain(std::string_view text);

// The application icon, 512 x 512 RGBA, decoded once (a transparent 1 x 1
// picture when the embedded PNG cannot be decoded).
gfx::ImagePtr AppIcon();

}  // namespace theme

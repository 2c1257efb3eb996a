/*
 * Draws a push button in one call: the click area wraps a stack whose padded label lies over a
 * filled, bordered box.
 */
#include "pkg/terminalapp/button.hpp"

#include "pkg/ui/gfx/layout.hpp"
#include "pkg/ui/theme/colors.hpp"

namespace terminalapp {

gfx::Dimensions button(const theme::Theme& th, responsive::Input in, gfx::Clickable& click, std::string_view label,
                       gfx::NRGBA bg, const gfx::Context& ctx, gfx::NRGBA fg) {
  // Grown before click.Layout, so the touch minimum applies to the clickable area and not just to
  // the drawing.
  gfx::Context c = responsive::Grow(in, ctx);
  std::string text(label);
  return click.Layout(c, [&](gfx::Context cc) {
    // Pressed is tested first: a held button is usually hovered too, and the hover shade would
    // otherwise hide it.
    gfx::NRGBA fill = click.Pressed() ? theme::Pressed : click.Hovered() ? theme::Hover(bg) : bg;
    return gfx::Stack{gfx::Direction::Center}.Layout(
        cc, {gfx::Expanded([fill](gfx::Context b) {
               theme::FillRoundedBox(b, fill, theme::RadiusSmall);
               // Drawn after the fill, which would cover it, and with the same radius so the
               // corners match.
               return theme::DrawBorder(b, theme::Border, 1, theme::RadiusSmall);
             }),
             gfx::Stacked([&](gfx::Context l) {
               return gfx::Inset{6, 6, 14, 14}.Layout(
                   l, [&](gfx::Context t) { return th.Label(theme::TextBody, fg).Layout(t, text); });
             })});
  });
}

}  // namespace terminalapp

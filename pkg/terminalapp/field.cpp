/*
 * Draws an editor in its box for one layout pass: the caller owns the editor and its text, while
 * the style is rebuilt from the theme on each call.
 */
#include "pkg/terminalapp/field.hpp"

#include "pkg/ui/gfx/layout.hpp"
#include "pkg/ui/theme/colors.hpp"

namespace terminalapp {

gfx::Dimensions textField(const theme::Theme& th, responsive::Input in, gfx::Editor& ed, std::string_view hint,
                          const gfx::Context& ctx) {
  gfx::Context c = responsive::Grow(in, ctx);
  // Minimum raised to maximum: a width range of 0 to 300 becomes exactly 300, however short the
  // text.
  c.Constraints.Min.X = c.Constraints.Max.X;
  gfx::EditorStyle st;
  st.Shaper = th.Shaper.get();
  st.Font = gfx::Font{th.Face};
  st.Size = theme::TextBody;
  st.Color = theme::Text;
  st.HintColor = theme::Muted;
  st.SelectionColor = theme::SelectionFill;
  st.Hint = std::string(hint);
  return gfx::Stack{}.Layout(
      c, {gfx::Expanded([](gfx::Context b) {
            theme::FillRoundedBox(b, theme::FieldBg, theme::RadiusSmall);
            return theme::DrawBorder(b, theme::Border, 1, theme::RadiusSmall);
          }),
          gfx::Stacked([&](gfx::Context e) {
            // Captures ed and st by reference, so it must run before textField returns.
            return gfx::Inset::Uniform(8).Layout(e, [&](gfx::Context x) { return ed.Layout(x, st); });
          })});
}

}  // namespace terminalapp

/*
 * Lays out a push button and a check box on top of a gfx::Clickable that the caller keeps between
 * frames. Colours are picked inside the layout callback from the clickable's pointer state. The
 * button leaves its clicks for the caller to read, while the check box consumes its own through
 * Bool::Update before drawing.
 */
#include "pkg/ui/theme/widgets.hpp"

#include "pkg/ui/gfx/layout.hpp"

namespace theme {

gfx::Dimensions Button(const Theme& th, const gfx::Context& ctx, gfx::Clickable& btn, std::string_view label,
                       const ButtonStyle& st) {
  // Filled only while empty, so a description set by the caller stays, and a later change of label
  // does not replace it.
  if (btn.Description.empty()) btn.Description = std::string(label);
  return btn.Layout(ctx, [&](gfx::Context c) {
    // Pressed wins over hover, and is one fixed colour whatever the style's background.
    NRGBA bg = btn.Pressed() ? Pressed : btn.Hovered() ? Hover(st.Background) : st.Background;
    return gfx::Stack{gfx::Direction::Center}.Layout(
        c, {gfx::Expanded([&](gfx::Context c) { return FillRoundedBox(c, bg, st.CornerRadius); }),
            gfx::Stacked([&](gfx::Context c) {
              return gfx::Inset{st.PadV, st.PadV, st.PadH, st.PadH}.Layout(c, [&](gfx::Context c) {
                gfx::Label l = th.Label(st.TextSize, st.Color);
                if (st.Bold) l.Font.Weight = gfx::WeightBold;
                l.MaxLines = 1;
                l.Align = gfx::TextAlign::Middle;
                return l.Layout(c, label);
              });
            })});
  });
}

bool Bool::Update(const gfx::Context& ctx) {
  bool changed = false;
  // Drains every waiting click; two in one frame flip Value twice and leave it as it was.
  while (Click.Clicked(ctx)) {
    Value = !Value;
    changed = true;
  }
  return changed;
}

gfx::Dimensions CheckBox(const Theme& th, const gfx::Context& ctx, Bool& b, std::string_view label, float sizeSp) {
  // Runs before drawing so the icon shows the new value in this frame. The result is dropped here,
  // so a caller that needs it calls Update first.
  b.Update(ctx);
  if (b.Click.Description.empty()) b.Click.Description = std::string(label);
  return b.Click.Layout(ctx, [&](gfx::Context c) {
    gfx::Flex row{gfx::Axis::Horizontal};
    row.Alignment = gfx::Alignment::Middle;
    return row.Layout(
        c, {gfx::Rigid([&](gfx::Context c) {
              c.Constraints.Min = {0, 0};
              NRGBA mark = b.Click.Hovered() ? Hover(CheckMark) : CheckMark;
              return Icon(th, c, b.Value ? "\uE834" : "\uE835", mark, sizeSp * 1.6f);
            }),
            gfx::Rigid(gfx::Spacer(6, 0)),
            gfx::Rigid([&](gfx::Context c) {
              c.Constraints.Min = {0, 0};
              gfx::Label l = th.Label(sizeSp, Text);
              l.MaxLines = 1;
              return l.Layout(c, label);
            })});
  });
}

}  // namespace theme

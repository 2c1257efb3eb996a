// The toolkit's themed controls: a push button and a check box, drawn in the
// dark theme. Widgets with a look of their own draw themselves; these
// serve dialogs and forms.
#pragma once

#include <string_view>

#include "pkg/ui/gfx/clickable.hpp"
#include "pkg/ui/theme/theme.hpp"

namespace theme {

struct ButtonStyle {
  NRGBA Background = ButtonBg;
  NRGBA Color = Text;
  float TextSize = TextBody;             // sp
  float CornerRadius = RadiusSmall;      // dp
  float PadV = 8, PadH = 12;             // dp
  bool Bold = false;
};

// A rounded button with a centred label; lighter (Hover) under the pointer,
// Pressed while held. Read clicks with btn.Clicked(ctx) before laying it out.
gfx::Dimensions Button(const Theme& th, const gfx::Context& ctx, gfx::Clickable& btn, std::string_view label,
                       const ButtonStyle& st = {});

// A boolean toggled by clicks on its check box or label.
struct Bool {
  bool Value = false;
  gfx::Clickable Click;
  // Takes the clicks since the last frame; true when the value changed.
  bool Update(const gfx::Context& ctx);
};

// A check box (the icon font's check_box / check_box_outline_blank) in
// CheckMark followed by its label in Text.
gfx::Dimensions CheckBox(const Theme& th, const gfx::Context& ctx, Bool& b, std::string_view label,
                         float sizeSp = TextBody);

}  // namespace theme

// The application's push button, used by the dialog and the connect page.
#pragma once

#include <string_view>

#include "pkg/ui/gfx/clickable.hpp"
#include "pkg/ui/responsive/input.hpp"
#include "pkg/ui/theme/theme.hpp"

namespace terminalapp {

// A 4 dp rounded box in bg (its hover shade under the pointer, the pressed
// blue while held) with a 1 dp border and the label at 13 sp in fg, at
// least 44 dp high in touch mode. Read clicks with click.Clicked first.
gfx::Dimensions button(const theme::Theme& th, responsive::Input in, gfx::Clickable& click, std::string_view label,
                       gfx::NRGBA bg, const gfx::Context& ctx, gfx::NRGBA fg);

}  // namespace terminalapp

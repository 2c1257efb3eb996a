// The text-field look shared by the connect page and the dialog: the full
// width, a 4 dp rounded dark box with a 1 dp border, the editor inset 8 dp.
#pragma once

#include <string_view>

#include "pkg/ui/gfx/editor.hpp"
#include "pkg/ui/responsive/input.hpp"
#include "pkg/ui/theme/theme.hpp"

namespace terminalapp {

// Replaces an editor's text. gfx::Editor::SetText inserts at the old caret
// after emptying the text, which throws when the caret lay past the new
// start; the caret goes to 0 first.
inline void setText(gfx::Editor& ed, std::string_view t) {
  ed.SetCaret(0, 0);
  ed.SetText(t);
}

gfx::Dimensions textField(const theme::Theme& th, responsive::Input in, gfx::Editor& ed, std::string_view hint,
                          const gfx::Context& ctx);

}  // namespace terminalapp

// The soft-key bar between the screen and the status line: the keys of the
// session's emulation drawn by softkeys::SoftKeys, which sends through the
// session and keeps the latched Ctrl and Alt that the keyboard's next key
// also takes (keys.cpp, input.cpp).
#include "pkg/ui/terminalview/view.hpp"

namespace terminalview {

void View::wireSoftKeys() {
  if (soft_.Out.Key) return;
  // The view outlives its soft keys (a member), so the raw this is safe.
  soft_.Out.Key = [this](terminal::Key k, terminal::Mod m) { Term->Key(k, m); };
  soft_.Out.Text = [this](std::string_view s) { Term->Text(s); };
  soft_.Out.Live = [this] { scroll_ = 0; };
}

gfx::Dimensions View::layoutSoftKeys(const theme::Theme& th, const gfx::Context& ctx) {
  wireSoftKeys();
  soft_.Setting = SoftKeys;
  soft_.Layer = Layer;
  soft_.InputMode = InputMode;
  return soft_.Layout(th, ctx);
}

}  // namespace terminalview

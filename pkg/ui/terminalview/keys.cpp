// Keys: the special-key table, translation to the session's key codes, and the
// press and release rules of the screen (window keys first, the Command-key
// shortcuts, then the session).
#include "pkg/ui/terminalview/keys.hpp"

#include <array>

#include <utf8proc.h>

#include "pkg/ui/terminalview/view.hpp"

namespace terminalview {

namespace {

// The session's key for each of the window's special keys (from
// gfx::KeyReturn on), and for F1 to F12; 0 where the session has none:
// nothing sends KeyInsert, and the session knows no F13 to F24.
constexpr std::array<terminal::Key, gfx::KeyF1 - gfx::KeyReturn> kSpecialKeys{
    terminal::KeyEnter,      // KeyReturn
    terminal::KeyEnter,      // KeyPadEnter
    terminal::KeyTab,        // KeyTab
    terminal::KeyBackspace,  // KeyBackspace
    terminal::KeyEscape,     // KeyEscape
    terminal::KeyDelete,     // KeyDelete (forward delete)
    0,                       // KeyInsert
    terminal::KeyUp,         // KeyUp
    terminal::KeyDown,       // KeyDown
    terminal::KeyLeft,       // KeyLeft
    terminal::KeyRight,      // KeyRight
    terminal::KeyHome,       // KeyHome
    terminal::KeyEnd,        // KeyEnd
    terminal::KeyPageUp,     // KeyPageUp
    terminal::KeyPageDown,   // KeyPageDown
    0,                       // KeySpace: a key only with Ctrl or Alt, below
};
static_assert(gfx::KeySpace - gfx::KeyReturn == kSpecialKeys.size() - 1);

// The session's special key for a window key that always translates, or 0.
terminal::Key specialKey(gfx::KeyCode code) {
  if (code >= gfx::KeyReturn && code < gfx::KeyF1) return kSpecialKeys[code - gfx::KeyReturn];
  if (code >= gfx::KeyF1 && code < gfx::KeyF1 + 12) return terminal::KeyF1 + terminal::Key(code - gfx::KeyF1);
  return 0;
}

// Command with one of the four shortcut keys: their releases are not sent.
bool commandShortcut(const gfx::KeyEvent& ev) {
  return shortcut(ev, 'C') || shortcut(ev, 'F') || shortcut(ev, 'V') || shortcut(ev, 'K');
}

}  // namespace

terminal::Mod mods(uint32_t m) {
  terminal::Mod out = 0;
  if (m & gfx::ModShift) out |= terminal::ModShift;
  if (m & gfx::ModAlt) out |= terminal::ModAlt;
  if (m & gfx::ModCtrl) out |= terminal::ModCtrl;
  return out;
}

int buttonIndex(uint8_t buttons) {
  if (buttons & gfx::ButtonTertiary) return 1;
  if (buttons & gfx::ButtonSecondary) return 2;
  return 0;
}

std::optional<std::pair<terminal::Key, terminal::Mod>> translateKey(const gfx::KeyEvent& ev, bool release) {
  if (terminal::Key k = specialKey(ev.Code)) return std::pair{k, mods(ev.Modifiers)};
  // Super is the Command key: its combinations are the desktop's, never
  // the host's. Ctrl+Shift alone is not Command here, so Ctrl+Shift+letter
  // reaches the host like Ctrl+letter with Shift.
  if (ev.Modifiers & gfx::ModSuper) return std::nullopt;
  if (!(ev.Modifiers & (gfx::ModCtrl | gfx::ModAlt)) && !release) return std::nullopt;
  if (ev.Code == gfx::KeySpace) return std::pair{terminal::KeySpace, mods(ev.Modifiers)};
  if (ev.Code == gfx::KeyNone || ev.Code >= gfx::KeyReturn) return std::nullopt;
  // The window gives letter keys their upper-case code: Ctrl+A is "a" with Ctrl.
  auto lower = terminal::Key(utf8proc_tolower(utf8proc_int32_t(ev.Code)));
  return std::pair{lower, mods(ev.Modifiers)};
}

bool shortcut(const gfx::KeyEvent& ev, gfx::KeyCode code) { return gfx::IsShortcut(ev.Modifiers) && ev.Code == code; }

bool modifierOnly(std::string_view n) {
  static constexpr std::array<std::string_view, 16> names{
      "Shift", "Ctrl",      "Control",    "Alt",        "AltGr",   "Super",   "Meta",     "Command",
      "Hyper", "Caps Lock", "CapsLock",   "Num Lock",   "NumLock", "Scroll Lock", "ScrollLock", "Mode"};
  if (n.empty()) return true;
  for (std::string_view m : names)
    if (n == m || (n.size() > m.size() && n.ends_with(m) && (n.starts_with("Left ") || n.starts_with("Right "))))
      return true;
  return false;
}

std::string_view cutUTF8(std::string_view s, size_t max) {
  if (s.size() <= max) return s;
  size_t cut = max;
  // Back to the first byte of the sequence that the limit cuts, and drop it.
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) cut--;
  return s.substr(0, cut);
}

// ---- the screen's key rules

void View::keyPress(const gfx::KeyEvent& ev, const gfx::Context& ctx) {
  if (AppKey && AppKey(ev)) return;
  if (Term->Exited().Exited) {
    // After the end the last screen stays readable: a bare modifier (the
    // start of a shortcut) changes nothing, and copy, find and paste work
    // as before; any other key closes the tab, or Return reconnects.
    if (modifierOnly(ev.Name)) return;
    if (shortcut(ev, 'C')) return copySelection(ctx);
    if (shortcut(ev, 'F')) return openFind();
    if (shortcut(ev, 'V')) return ctx.ReadClipboard(tag_);
    if (OnReconnect && (ev.Code == gfx::KeyReturn || ev.Code == gfx::KeyPadEnter)) return OnReconnect();
    return closeAfterExit();
  }
  if (shortcut(ev, 'V')) return ctx.ReadClipboard(tag_);
  if (shortcut(ev, 'C')) return copySelection(ctx);
  if (shortcut(ev, 'F')) return openFind();
  if (shortcut(ev, 'K')) {
    scroll_ = 0;
    Term->Reset();
    return;
  }
  if (auto k = translateKey(ev, false)) {
    scroll_ = 0;
    Term->Key(k->first, terminal::Mod(k->second | soft_.TakeMods()));
  }
}

void View::keyRelease(const gfx::KeyEvent& ev) {
  if (Term->Exited().Exited || commandShortcut(ev)) return;
  if (auto k = translateKey(ev, true)) Term->KeyRelease(k->first, k->second);
}

void View::closeAfterExit() {
  if (OnClose) OnClose(false);
}

}  // namespace terminalview

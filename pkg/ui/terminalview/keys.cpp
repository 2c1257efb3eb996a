// Keys: the key-name table, translation to the session's key codes, and the
// press and release rules of the screen (window keys first, the Command-key
// shortcuts, then the session).
#include "pkg/ui/terminalview/keys.hpp"

#include <array>

#include <utf8proc.h>

#include "pkg/ui/gfx/shaper.hpp"
#include "pkg/ui/terminalview/view.hpp"

namespace terminalview {

namespace {

struct keyName {
  std::string_view Name;
  terminal::Key Key;
};

// The window's names of special keys (gfx::KeyEvent) and the session's keys.
// Nothing maps to KeyInsert: the view never sends it.
constexpr std::array<keyName, 26> kKeyNames{{
    {"\u23CE", terminal::KeyEnter},   // ⏎ Return
    {"\u2324", terminal::KeyEnter},   // ⌤ keypad Enter
    {"Tab", terminal::KeyTab},
    {"\u232B", terminal::KeyBackspace},  // ⌫
    {"\u238B", terminal::KeyEscape},     // ⎋
    {"\u2326", terminal::KeyDelete},     // ⌦ forward delete
    {"\u2191", terminal::KeyUp},
    {"\u2193", terminal::KeyDown},
    {"\u2190", terminal::KeyLeft},
    {"\u2192", terminal::KeyRight},
    {"\u21F1", terminal::KeyHome},
    {"\u21F2", terminal::KeyEnd},
    {"\u21DE", terminal::KeyPageUp},
    {"\u21DF", terminal::KeyPageDown},
    {"F1", terminal::KeyF1},
    {"F2", terminal::KeyF1 + 1},
    {"F3", terminal::KeyF1 + 2},
    {"F4", terminal::KeyF1 + 3},
    {"F5", terminal::KeyF1 + 4},
    {"F6", terminal::KeyF1 + 5},
    {"F7", terminal::KeyF1 + 6},
    {"F8", terminal::KeyF1 + 7},
    {"F9", terminal::KeyF1 + 8},
    {"F10", terminal::KeyF1 + 9},
    {"F11", terminal::KeyF1 + 10},
    {"F12", terminal::KeyF1 + 11},
}};

constexpr std::string_view kReturn = "\u23CE", kEnter = "\u2324";

// Command with one of the four shortcut keys: their releases are not sent.
bool commandShortcut(const gfx::KeyEvent& ev) {
  return shortcut(ev, "C") || shortcut(ev, "F") || shortcut(ev, "V") || shortcut(ev, "K");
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
  for (const keyName& k : kKeyNames)
    if (k.Name == ev.Name) return std::pair{k.Key, mods(ev.Modifiers)};
  // Super is the Command key: its combinations are the desktop's, never
  // the host's. Ctrl+Shift alone is not Command here, so Ctrl+Shift+letter
  // reaches the host like Ctrl+letter with Shift.
  if (ev.Modifiers & gfx::ModSuper) return std::nullopt;
  if (!(ev.Modifiers & (gfx::ModCtrl | gfx::ModAlt)) && !release) return std::nullopt;
  if (ev.Name == "Space") return std::pair{terminal::KeySpace, mods(ev.Modifiers)};
  size_t i = 0;
  char32_t cp = ev.Name.empty() ? 0 : gfx::DecodeRune(ev.Name, i);
  if (ev.Name.empty() || i != ev.Name.size()) return std::nullopt;
  // The window names letter keys in upper case: Ctrl+A is "a" with Ctrl.
  auto lower = terminal::Key(utf8proc_tolower(utf8proc_int32_t(cp)));
  return std::pair{lower, mods(ev.Modifiers)};
}

bool shortcut(const gfx::KeyEvent& ev, std::string_view name) {
  return gfx::IsShortcut(ev.Modifiers) && ev.Name == name;
}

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
    if (shortcut(ev, "C")) return copySelection(ctx);
    if (shortcut(ev, "F")) return openFind();
    if (shortcut(ev, "V")) return ctx.ReadClipboard(tag_);
    if (OnReconnect && (ev.Name == kReturn || ev.Name == kEnter)) return OnReconnect();
    return closeAfterExit();
  }
  if (shortcut(ev, "V")) return ctx.ReadClipboard(tag_);
  if (shortcut(ev, "C")) return copySelection(ctx);
  if (shortcut(ev, "F")) return openFind();
  if (shortcut(ev, "K")) {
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

#include "pkg/ui/gfx/keymap.hpp"

#include "pkg/ui/gfx/shaper.hpp"

namespace gfx {

std::optional<std::string> KeyName(SDL_Keycode sym) {
  switch (sym) {
    case SDLK_LSHIFT: case SDLK_RSHIFT: case SDLK_LCTRL: case SDLK_RCTRL: case SDLK_LALT: case SDLK_RALT:
    case SDLK_LGUI: case SDLK_RGUI: case SDLK_MODE: case SDLK_CAPSLOCK: case SDLK_NUMLOCKCLEAR:
    case SDLK_SCROLLLOCK: case SDLK_UNKNOWN:
      return std::nullopt;
    case SDLK_RETURN: case SDLK_RETURN2: return "⏎";
    case SDLK_KP_ENTER: return "⌤";
    case SDLK_TAB: case SDLK_KP_TAB: return "Tab";
    case SDLK_BACKSPACE: case SDLK_KP_BACKSPACE: return "⌫";
    case SDLK_ESCAPE: return "⎋";
    case SDLK_DELETE: return "⌦";
    case SDLK_INSERT: return "Insert";
    case SDLK_UP: return "↑";
    case SDLK_DOWN: return "↓";
    case SDLK_LEFT: return "←";
    case SDLK_RIGHT: return "→";
    case SDLK_HOME: return "⇱";
    case SDLK_END: return "⇲";
    case SDLK_PAGEUP: return "⇞";
    case SDLK_PAGEDOWN: return "⇟";
    case SDLK_SPACE: case SDLK_KP_SPACE: return "Space";
    case SDLK_KP_0: return "0";
    case SDLK_KP_1: return "1";
    case SDLK_KP_2: return "2";
    case SDLK_KP_3: return "3";
    case SDLK_KP_4: return "4";
    case SDLK_KP_5: return "5";
    case SDLK_KP_6: return "6";
    case SDLK_KP_7: return "7";
    case SDLK_KP_8: return "8";
    case SDLK_KP_9: return "9";
    case SDLK_KP_PERIOD: return ".";
    case SDLK_KP_DIVIDE: return "/";
    case SDLK_KP_MULTIPLY: return "*";
    case SDLK_KP_MINUS: return "-";
    case SDLK_KP_PLUS: return "+";
    case SDLK_KP_EQUALS: return "=";
    default: break;
  }
  if (sym >= SDLK_F1 && sym <= SDLK_F12) return "F" + std::to_string(sym - SDLK_F1 + 1);
  if (sym >= SDLK_F13 && sym <= SDLK_F24) return "F" + std::to_string(sym - SDLK_F13 + 13);
  if (!(sym & SDLK_SCANCODE_MASK) && sym > 0x20 && sym < 0x110000 && sym != 0x7F) {
    char32_t cp = char32_t(sym);
    if (cp >= 'a' && cp <= 'z') cp -= 'a' - 'A';
    std::string s;
    AppendRune(s, cp);
    return s;
  }
  const char* n = SDL_GetKeyName(sym);
  if (!n || !*n) return std::nullopt;
  return std::string(n);
}

uint32_t ModsOf(uint16_t m) {
  uint32_t r = 0;
  if (m & KMOD_CTRL) r |= ModCtrl;
  if (m & KMOD_SHIFT) r |= ModShift;
  if (m & KMOD_ALT) r |= ModAlt;
  if (m & KMOD_GUI) r |= ModSuper;
  return r;
}

void KeyNormalizer::Flush(std::vector<Event>& out) {
  if (held_) {
    out.push_back(*held_);
    held_.reset();
    dropText_ = true;
  }
}

void KeyNormalizer::Feed(const SDL_Event& e, std::vector<Event>& out) {
  if (e.type == SDL_TEXTINPUT) {
    std::string text = e.text.text;
    if (held_) {
      // Right Alt: did the layout make another character of the key?
      std::string own;
      if (!(heldSym_ & SDLK_SCANCODE_MASK) && heldSym_ > 0x20 && heldSym_ < 0x110000) AppendRune(own, char32_t(heldSym_));
      std::string upper = own;
      if (own.size() == 1 && own[0] >= 'a' && own[0] <= 'z') upper[0] = char(own[0] - 32);
      if (text == own || text == upper) {
        out.push_back(*held_);  // Alt+key
      } else {
        out.push_back(TextEvent{text});  // AltGr text
      }
      held_.reset();
      dropText_ = true;  // the key's text, either way, is handled
      return;
    }
    if (dropText_) return;
    if (!text.empty()) out.push_back(TextEvent{std::move(text)});
    return;
  }
  if (e.type != SDL_KEYDOWN && e.type != SDL_KEYUP) return;
  Flush(out);
  dropText_ = false;
  auto name = KeyName(e.key.keysym.sym);
  if (!name) return;
  uint16_t m = e.key.keysym.mod;
  KeyEvent k{*name, ModsOf(m), e.type == SDL_KEYDOWN ? KeyState::Press : KeyState::Release};
  if (e.type == SDL_KEYUP) {
    out.push_back(std::move(k));
    return;
  }
  bool rightAltOnly = (m & KMOD_RALT) && !(m & KMOD_LALT);
  if (m & KMOD_MODE) k.Modifiers &= ~uint32_t(ModAlt);
  if (rightAltOnly && !(m & (KMOD_CTRL | KMOD_GUI))) {
    held_ = std::move(k);
    heldSym_ = e.key.keysym.sym;
    return;
  }
  if (k.Modifiers & (ModCtrl | ModAlt | ModSuper)) dropText_ = true;
  out.push_back(std::move(k));
}

}  // namespace gfx

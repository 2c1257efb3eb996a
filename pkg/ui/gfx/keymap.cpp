/*
 * Translates SDL key symbols into key codes and names, and SDL events into key and text events.
 * KeyCodeOf picks the code, KeyCodeName and KeyCodeOfName convert between code and name, and
 * KeyName combines them with SDL's own name as the last resort. KeyNormalizer carries a held press
 * and a drop-text flag from one event to the next, so events must be fed in arrival order, with
 * Flush ending each batch.
 */
#include "pkg/ui/gfx/keymap.hpp"

#include <iterator>

#include "pkg/base/text.hpp"
#include "pkg/ui/gfx/shaper.hpp"

namespace gfx {

namespace {

// The names of the special keys, in code order from KeyReturn.
constexpr std::string_view kSpecialNames[] = {
    "\u23CE",  // ⏎ Return
    "\u2324",  // ⌤ keypad Enter
    "Tab",
    "\u232B",  // ⌫ Backspace
    "\u238B",  // ⎋ Escape
    "\u2326",  // ⌦ Delete
    "Insert",
    "\u2191", "\u2193", "\u2190", "\u2192",  // ↑ ↓ ← →
    "\u21F1", "\u21F2",                      // ⇱ Home, ⇲ End
    "\u21DE", "\u21DF",                      // ⇞ Page Up, ⇟ Page Down
    "Space",
};
// The table is indexed by code - KeyReturn, so a special key added on one side only must not
// build.
static_assert(std::size(kSpecialNames) == KeyF1 - KeyReturn);

bool modifierOrLock(SDL_Keycode sym) {
  switch (sym) {
    case SDLK_LSHIFT: case SDLK_RSHIFT: case SDLK_LCTRL: case SDLK_RCTRL: case SDLK_LALT: case SDLK_RALT:
    case SDLK_LGUI: case SDLK_RGUI: case SDLK_MODE: case SDLK_CAPSLOCK: case SDLK_NUMLOCKCLEAR:
    case SDLK_SCROLLLOCK: case SDLK_UNKNOWN:
      return true;
    default:
      return false;
  }
}

// The code point of a text of exactly one, else 0.
char32_t singleRune(std::string_view s) {
  size_t i = 0;
  char32_t cp = s.empty() ? 0 : DecodeRune(s, i);
  return i == s.size() ? cp : 0;
}

}  // namespace

// Codes form three ranges: characters below KeyReturn, then the special keys, then the function
// keys from KeyF1. KeyNone and codes past the last function key give an empty string.
std::string KeyCodeName(KeyCode code) {
  if (code >= KeyReturn && code < KeyF1) return std::string(kSpecialNames[code - KeyReturn]);
  if (code >= KeyF1 && code < KeyF1 + KeyFunctionCount) return "F" + std::to_string(code - KeyF1 + 1);
  std::string s;
  if (code != KeyNone && code < KeyReturn) base::AppendUTF8(s, char32_t(code));
  return s;
}

KeyCode KeyCodeOfName(std::string_view name) {
  for (size_t i = 0; i < std::size(kSpecialNames); i++)
    if (kSpecialNames[i] == name) return KeyReturn + KeyCode(i);
  if (name.size() >= 2 && name.size() <= 3 && name[0] == 'F' && name[1] >= '1' && name[1] <= '9') {
    int n = name[1] - '0';
    // "F12" gives 1 * 10 + 2 = 12 and so KeyF1 + 11; a third character that is no digit makes n 0,
    // which the range test rejects.
    if (name.size() == 3) n = name[2] >= '0' && name[2] <= '9' ? n * 10 + (name[2] - '0') : 0;
    if (n >= 1 && n <= KeyFunctionCount) return KeyF1 + KeyCode(n - 1);
  }
  return KeyCode(singleRune(name));
}

KeyCode KeyCodeOf(SDL_Keycode sym) {
  switch (sym) {
    case SDLK_RETURN: case SDLK_RETURN2: return KeyReturn;
    case SDLK_KP_ENTER: return KeyPadEnter;
    case SDLK_TAB: case SDLK_KP_TAB: return KeyTab;
    case SDLK_BACKSPACE: case SDLK_KP_BACKSPACE: return KeyBackspace;
    case SDLK_ESCAPE: return KeyEscape;
    case SDLK_DELETE: return KeyDelete;
    case SDLK_INSERT: return KeyInsert;
    case SDLK_UP: return KeyUp;
    case SDLK_DOWN: return KeyDown;
    case SDLK_LEFT: return KeyLeft;
    case SDLK_RIGHT: return KeyRight;
    case SDLK_HOME: return KeyHome;
    case SDLK_END: return KeyEnd;
    case SDLK_PAGEUP: return KeyPageUp;
    case SDLK_PAGEDOWN: return KeyPageDown;
    case SDLK_SPACE: case SDLK_KP_SPACE: return KeySpace;
    // The keypad's keys are the characters they type.
    case SDLK_KP_0: return '0';
    case SDLK_KP_1: return '1';
    case SDLK_KP_2: return '2';
    case SDLK_KP_3: return '3';
    case SDLK_KP_4: return '4';
    case SDLK_KP_5: return '5';
    case SDLK_KP_6: return '6';
    case SDLK_KP_7: return '7';
    case SDLK_KP_8: return '8';
    case SDLK_KP_9: return '9';
    case SDLK_KP_PERIOD: return '.';
    case SDLK_KP_DIVIDE: return '/';
    case SDLK_KP_MULTIPLY: return '*';
    case SDLK_KP_MINUS: return '-';
    case SDLK_KP_PLUS: return '+';
    case SDLK_KP_EQUALS: return '=';
    default: break;
  }
  if (modifierOrLock(sym)) return KeyNone;
  if (sym >= SDLK_F1 && sym <= SDLK_F12) return KeyF1 + KeyCode(sym - SDLK_F1);
  // SDL numbers F13 to F24 apart from F1 to F12, so this block needs its own base: F13 becomes
  // KeyF1 + 12.
  if (sym >= SDLK_F13 && sym <= SDLK_F24) return KeyF1 + 12 + KeyCode(sym - SDLK_F13);
  // Symbols without the scancode bit are characters. ASCII letters become capitals, so 'a' yields
  // 'A'; other letters stay as SDL gives them.
  if (!(sym & SDLK_SCANCODE_MASK) && sym > 0x20 && sym < 0x110000 && sym != 0x7F) {
    char32_t cp = char32_t(sym);
    if (cp >= 'a' && cp <= 'z') cp -= 'a' - 'A';
    return cp;
  }
  // Any other key is known by SDL's name: the code of that name, if one
  // has it (a name of one character is that character's key).
  const char* n = SDL_GetKeyName(sym);
  return n ? KeyCodeOfName(n) : KeyNone;
}

std::optional<std::string> KeyName(SDL_Keycode sym) {
  if (modifierOrLock(sym)) return std::nullopt;
  if (const KeyCode code = KeyCodeOf(sym); code != KeyNone) return KeyCodeName(code);
  // A key without a code still gets an event, told apart by SDL's longer name alone.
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
    // The held key has now gone out as a key, so text arriving late for it must not be typed too.
    dropText_ = true;
  }
}

void KeyNormalizer::Feed(const SDL_Event& e, std::vector<Event>& out) {
  if (e.type == SDL_TEXTINPUT) {
    std::string text = e.text.text;
    if (held_) {
      // Right Alt: did the layout make another character of the key?
      std::string own;
      if (!(heldSym_ & SDLK_SCANCODE_MASK) && heldSym_ > 0x20 && heldSym_ < 0x110000)
        base::AppendUTF8(own, char32_t(heldSym_));
      std::string upper = own;
      if (own.size() == 1 && own[0] >= 'a' && own[0] <= 'z') upper[0] = char(own[0] - 32);
      // With q held, "q" or "Q" releases the held key, while "@" goes out as text alone. A key
      // that has no character of its own leaves both strings empty, so whatever it types counts as
      // text.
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
  // A new key event means no text came for the held press, which must go out first to keep the
  // order. Flush may set dropText_, so the reset has to follow it, or this key's own text would be
  // lost.
  Flush(out);
  dropText_ = false;
  auto name = KeyName(e.key.keysym.sym);
  if (!name) return;
  uint16_t m = e.key.keysym.mod;
  KeyEvent k{*name, ModsOf(m), e.type == SDL_KEYDOWN ? KeyState::Press : KeyState::Release,
             KeyCodeOf(e.key.keysym.sym)};
  if (e.type == SDL_KEYUP) {
    out.push_back(std::move(k));
    return;
  }
  bool rightAltOnly = (m & KMOD_RALT) && !(m & KMOD_LALT);
  // Clearing Alt here keeps the test below from dropping the text of a key pressed with Mode
  // alone.
  if (m & KMOD_MODE) k.Modifiers &= ~uint32_t(ModAlt);
  // With Ctrl, Super or Left Alt also down there is no wait: the key goes out at once and its text
  // is dropped.
  if (rightAltOnly && !(m & (KMOD_CTRL | KMOD_GUI))) {
    held_ = std::move(k);
    heldSym_ = e.key.keysym.sym;
    return;
  }
  // Plain and Shift presses leave the flag off, so they yield a KeyEvent now and a TextEvent when
  // SDL's text follows.
  if (k.Modifiers & (ModCtrl | ModAlt | ModSuper)) dropText_ = true;
  out.push_back(std::move(k));
}

}  // namespace gfx

// Keyboard normalisation: raw SDL key and text events to KeyEvent/TextEvent.
//
// Rules (the terminal relies on each):
// - Presses and releases of modifier and lock keys alone produce nothing.
// - A key pressed with Ctrl, Alt or Super gives one KeyEvent and no text:
//   the TEXTINPUT that SDL sends after it is dropped.
// - Right Alt is AltGr on many layouts: a key pressed with it is held back
//   until the next event; when text follows that differs from the key's own
//   character, the text is delivered (AltGr typed it) and the key is not;
//   otherwise the key is delivered with ModAlt and the text dropped.
// - Other text (plain typing, Shift, dead keys, input methods) is TextEvent.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <SDL.h>

#include "pkg/ui/gfx/event.hpp"

namespace gfx {

// The name of a key (see KeyEvent), or nothing for modifier and lock keys.
std::optional<std::string> KeyName(SDL_Keycode sym);
// The code of a key (see KeyCode); KeyNone for modifier and lock keys and for
// keys known only by a name of several characters.
KeyCode KeyCodeOf(SDL_Keycode sym);
// Modifier bits of an SDL modifier state; Right Alt counts as Alt here.
uint32_t ModsOf(uint16_t sdlMod);

class KeyNormalizer {
 public:
  // Feeds one SDL_KEYDOWN, SDL_KEYUP or SDL_TEXTINPUT event; other events
  // are ignored. Appends what it yields to out.
  void Feed(const SDL_Event& e, std::vector<Event>& out);
  // Ends a batch of events: a key held back for AltGr is delivered as Alt.
  void Flush(std::vector<Event>& out);

 private:
  std::optional<KeyEvent> held_;  // Right Alt press awaiting its text
  SDL_Keycode heldSym_ = 0;
  bool dropText_ = false;  // a Ctrl/Alt/Super key was pressed: its text is not typed
};

}  // namespace gfx

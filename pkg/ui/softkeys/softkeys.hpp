// Soft keys: rows of on-screen keys between a terminal view's screen and its
// status line, drawn by the key bar in its cells style. They give a pointer
// or touch user the keys the session's emulation needs and a keyboard may
// lack, and two latching modifiers (Ctrl, Alt) that apply to the next key.
//
// The terminal view owns one SoftKeys (it must stay at one address: the
// keys' actions refer to it) and, every frame:
//   soft.Setting = SoftKeys; soft.Layer = Layer; soft.InputMode = InputMode;
//   ... soft.Layout(th, ctx) as the rigid child below the screen ...
// with Out filled once (Key -> Term::Key, Text -> Term::Text, Live -> scroll
// back to the live screen). The view's keyboard handling sends typed text
// through SendText and ORs TakeMods() into each translated key, so a latched
// modifier also applies to the next key typed on the keyboard.
//
// UI thread only.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/terminal/types.hpp"
#include "pkg/ui/keybar/keybar.hpp"
#include "pkg/ui/responsive/input.hpp"
#include "pkg/ui/theme/theme.hpp"

namespace softkeys {

// Where the soft keys send; each may be unset (nothing is sent).
struct Target {
  std::function<void(terminal::Key, terminal::Mod)> Key;
  std::function<void(std::string_view)> Text;
  std::function<void()> Live;  // the view returns to the live screen (scroll 0)
};

class SoftKeys {
 public:
  SoftKeys() = default;
  SoftKeys(const SoftKeys&) = delete;
  SoftKeys& operator=(const SoftKeys&) = delete;

  std::string Setting;  // "off", "auto", "touch", anything else (the shell: "") shows them
  std::string Layer;    // the session's emulation name, read through ParseEmulation
  responsive::Input InputMode = responsive::Input::Pointer;
  Target Out;

  // True when the soft keys are shown this frame.
  bool Shown() const;
  // Handles the clicks since the last frame (on the keys that frame showed),
  // then draws the keys of the current layer, page and modifiers. Hidden:
  // drops a latched modifier and takes no room.
  gfx::Dimensions Layout(const theme::Theme& th, const gfx::Context& ctx);
  // The keys for the current layer, page and modifiers, built afresh.
  std::vector<keybar::Key> List();

  // Sends a key code with the pending soft modifiers added (and cleared).
  void SendKey(terminal::Key k, terminal::Mod m);
  // Sends typed text: with a latched modifier, one character goes as a key
  // (an upper-case letter as its lower case with Shift added); several go as
  // text and drop the modifier.
  void SendText(std::string_view s);
  // The pending modifiers, cleared: for a key the keyboard translated.
  terminal::Mod TakeMods();

  terminal::Mod Mods() const { return mods_; }
  int Page() const { return page_; }

  bool videotexLayer() const;
  bool ibm3270Layer() const;
  bool ibm5250Layer() const;

 private:
  keybar::Key plain(std::string label, terminal::Key code);
  keybar::Key text(std::string s);
  keybar::Key with(std::string label, terminal::Key code, terminal::Mod m);
  keybar::Key pageTab(std::string label, int n);
  keybar::Key toggle(std::string label, terminal::Mod bit);
  keybar::Key reveal();
  std::vector<keybar::Key> arrows();
  std::vector<keybar::Key> digits();
  std::vector<keybar::Key> ibm3270Keys();
  std::vector<keybar::Key> ibm5250Keys();
  std::vector<keybar::Key> ibmKeys(const char* const tabs[3], const char* fn);
  std::vector<keybar::Key> ibmKeyList();
  std::string canonical() const;
  void live();

  keybar::Bar bar_;
  terminal::Mod mods_ = 0;
  int page_ = 0;
};

}  // namespace softkeys

// The kitty keyboard protocol: the host's per-screen stacks of enhancement
// flags (CSI > u push, CSI < u pop, CSI = u set, CSI ? u query) and the
// encoders that turn key presses, repeats, releases and typed text into the
// protocol's CSI ... u reports while flags are in force. The same table of
// functional keys gives the xterm's legacy sequences for modified special
// keys (CSI number ; modifiers final).
//
// Threading: the stacks are changed inside the xterm's Write and read by its
// Key, KeyRelease and Text, all under the session's screen write lock; the
// encoders are pure functions.
#pragma once

#include "pkg/terminal/xterm/family.hpp"

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "pkg/terminal/types.hpp"

namespace terminal::xterm {

// Flag bits; a request's higher bits are ignored.
inline constexpr int kittyDisambiguate = 1;
inline constexpr int kittyEventTypes = 2;
inline constexpr int kittyAlternateKeys = 4;
inline constexpr int kittyAllKeys = 8;
inline constexpr int kittyAssociatedText = 16;
inline constexpr int kittyFlagMask = 31;
// Entries a stack holds; a push onto a full stack drops the oldest.
inline constexpr int kittyMaxStack = 16;

// Event types.
inline constexpr int kittyPress = 1;
inline constexpr int kittyRepeat = 2;
inline constexpr int kittyRelease = 3;

// A special key's number and final byte: CSI n ; mods final.
struct FunctionalKey {
  int n;
  char final;
};
std::optional<FunctionalKey> functionalKeyOf(Key k);

// The protocol's key code: Enter 13, Tab 9, Backspace 127, Escape 27,
// Space 32, a character its lower-case code point, anything else 0.
int kittyKeyCode(Key k);

// The report for one key event, empty when the key is left to the legacy
// encoding.
std::string kittyEncode(int flags, Key k, Mod m, int event, std::string_view text);

// Typed text while flag 8 is in force: each character but C0 controls and
// DEL as a report. Nothing when the flags lack 8 (the text goes as it is).
std::optional<std::string> kittyText(int flags, std::string_view text);

// The two flag stacks (main and alternate screen).
class KbdStacks {
 public:
  // The selected stack's top entry, 0 when it is empty.
  int flags() const;
  // 1 while the alternate screen's stack is selected.
  int screen() const { return alt_ ? 1 : 0; }
  void setAlt(bool alt) { alt_ = alt; }
  // Empties both stacks; the selection stays.
  void reset();
  // A control sequence ending in 'u' with prefix '?', '>', '<' or '='; its
  // parameters (-1 for a missing or malformed one). A query's answer goes to
  // reply.
  void sequence(char prefix, std::span<const int> params, const std::function<void(std::string_view)>& reply);
  int depth() const { return n_[alt_ ? 1 : 0]; }

 private:
  std::array<std::array<int, kittyMaxStack>, 2> st_{};
  std::array<int, 2> n_{};
  bool alt_ = false;
};

}  // namespace terminal::xterm

// Input events as widgets receive them, and the names that address them.
//
// The window turns raw SDL events into these (see keymap.hpp for the key
// rules) and the router hands each to the tag that asked for it: pointer
// events to the input areas under the pointer, keys, text and focus to the
// tag holding the keyboard focus, paste data to the tag that asked to read
// the clipboard.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "pkg/ui/gfx/geom.hpp"

namespace gfx {

// Names the receiver of events. Widgets keep one as a member, made once with
// New(); the id is never reused, so a widget that is gone can never receive
// another's events. The zero Tag is "the window": it receives the key events
// and text typed while no tag holds the keyboard focus.
struct Tag {
  uint64_t Id = 0;
  static Tag New();
  friend bool operator==(Tag, Tag) = default;
  explicit operator bool() const { return Id != 0; }
};

// Modifier bits of key and pointer events. Command-key shortcuts of the
// desktop convention are Ctrl+Shift here, or Super (see IsShortcut).
enum Modifier : uint32_t {
  ModCtrl = 1,
  ModShift = 2,
  ModAlt = 4,
  ModSuper = 8,
};

// True for the modifiers of an application shortcut on Linux: Ctrl+Shift, or
// Super (the key in the place of the Command key).
inline bool IsShortcut(uint32_t mods) {
  return (mods & ModSuper) != 0 || ((mods & ModCtrl) && (mods & ModShift));
}

enum class KeyState : uint8_t { Press, Release };

// A key's code: for a key that types a character, that character as the key
// is named below (letters upper case, the unshifted character of a digit or
// punctuation key); for the special keys one of the codes below, which lie
// above the Unicode range; KeyNone for a key known only by its name.
using KeyCode = uint32_t;
inline constexpr KeyCode KeyNone = 0;
inline constexpr KeyCode KeyReturn = 0x110000;
inline constexpr KeyCode KeyPadEnter = 0x110001;
inline constexpr KeyCode KeyTab = 0x110002;
inline constexpr KeyCode KeyBackspace = 0x110003;
inline constexpr KeyCode KeyEscape = 0x110004;
inline constexpr KeyCode KeyDelete = 0x110005;  // forward delete
inline constexpr KeyCode KeyInsert = 0x110006;
inline constexpr KeyCode KeyUp = 0x110007;
inline constexpr KeyCode KeyDown = 0x110008;
inline constexpr KeyCode KeyLeft = 0x110009;
inline constexpr KeyCode KeyRight = 0x11000A;
inline constexpr KeyCode KeyHome = 0x11000B;
inline constexpr KeyCode KeyEnd = 0x11000C;
inline constexpr KeyCode KeyPageUp = 0x11000D;
inline constexpr KeyCode KeyPageDown = 0x11000E;
inline constexpr KeyCode KeySpace = 0x11000F;
inline constexpr KeyCode KeyF1 = 0x110010;  // F1 to F24 are consecutive
inline constexpr int KeyFunctionCount = 24;

// The name of a key code (see KeyEvent), "" for KeyNone.
std::string KeyCodeName(KeyCode code);
// The code of a key name, KeyNone for a name no code has: the window's
// naming read backwards, for key events made by hand (tests, soft keys).
KeyCode KeyCodeOfName(std::string_view name);

// A key press or release. Name follows one fixed naming for special keys:
// "⏎" Return, "⌤" keypad Enter, "Tab", "⌫" Backspace, "⎋" Escape, "⌦" Delete,
// "Insert", "↑" "↓" "←" "→", "⇱" Home, "⇲" End, "⇞" Page Up, "⇟" Page Down,
// "F1".."F12", "Space"; letters are upper case ("A"), digits and punctuation
// are the unshifted character of the key ("1", "-", "/"). Presses of Shift,
// Ctrl, Alt, Super, AltGr and the lock keys alone produce no event.
// Code is the key's code (KeyCode); what a key does is decided on the code,
// the name is for showing and for widgets' own shortcuts.
struct KeyEvent {
  std::string Name;
  uint32_t Modifiers = 0;
  KeyState State = KeyState::Press;
  KeyCode Code = KeyNone;
  friend bool operator==(const KeyEvent&, const KeyEvent&) = default;
};

// A key event for a key name, with the code the window gives that key.
inline KeyEvent NamedKey(std::string name, uint32_t mods = 0, KeyState state = KeyState::Press) {
  const KeyCode code = KeyCodeOfName(name);
  return KeyEvent{std::move(name), mods, state, code};
}

// Text typed by the user (also AltGr and dead-key compositions), UTF-8.
struct TextEvent {
  std::string Text;
  friend bool operator==(const TextEvent&, const TextEvent&) = default;
};

// The keyboard focus came to (true) or left (false) the receiving tag; also
// sent to the focused tag when the window itself gains or loses focus.
struct FocusEvent {
  bool Focus = false;
  friend bool operator==(const FocusEvent&, const FocusEvent&) = default;
};

enum class PointerKind : uint8_t { Press, Release, Move, Drag, Enter, Leave, Cancel, Scroll };
enum class Source : uint8_t { Mouse, Touch };

enum Button : uint8_t {
  ButtonPrimary = 1,
  ButtonSecondary = 2,
  ButtonTertiary = 4,
};

// A pointer event. Position is in the coordinates of the input area that
// receives it (its transform undone). Buttons holds the buttons down after
// the event (for Release: those still down); Changed names the button a
// Press or Release is about. Scroll is in pixels, positive Y downwards
// (towards the end of a document), only for Scroll.
struct PointerEvent {
  PointerKind Kind = PointerKind::Move;
  gfx::Source Source = gfx::Source::Mouse;
  uint8_t Buttons = 0;
  uint8_t Changed = 0;
  PointF Position;
  PointF Scroll;
  uint32_t Modifiers = 0;
  std::chrono::steady_clock::time_point Time;
  friend bool operator==(const PointerEvent&, const PointerEvent&) = default;
};

// Clipboard text asked for with Context::ReadClipboard ("application/text").
struct PasteEvent {
  std::string Text;
  friend bool operator==(const PasteEvent&, const PasteEvent&) = default;
};

using Event = std::variant<KeyEvent, TextEvent, FocusEvent, PointerEvent, PasteEvent>;

// Which pointer events an input area takes.
enum PointerMask : uint32_t {
  MaskPress = 1 << 0,
  MaskRelease = 1 << 1,
  MaskMove = 1 << 2,
  MaskDrag = 1 << 3,
  MaskEnter = 1 << 4,
  MaskLeave = 1 << 5,
  MaskCancel = 1 << 6,
  MaskScroll = 1 << 7,
  MaskAllPointer = 0xFF,
};
constexpr uint32_t MaskOf(PointerKind k) { return 1u << unsigned(k); }

// Named pointer shapes. SDL's system cursors serve most; Grab, Grabbing and
// VerticalText are bitmaps of ours.
enum class Cursor : uint8_t {
  Default,
  None,
  Text,
  VerticalText,
  Pointer,
  Crosshair,
  Move,
  Grab,
  Grabbing,
  NotAllowed,
  Wait,
  Progress,
  ColResize,
  RowResize,
  EastWestResize,
  NorthSouthResize,
  NorthEastSouthWestResize,
  NorthWestSouthEastResize,
  EastResize,
  WestResize,
  NorthResize,
  SouthResize,
  NorthEastResize,
  NorthWestResize,
  SouthEastResize,
  SouthWestResize,
};

}  // namespace gfx

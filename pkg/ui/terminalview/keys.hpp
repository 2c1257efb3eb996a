// Keyboard and pointer translation from the window's events to the session's
// key codes, modifiers and buttons.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "pkg/terminal/types.hpp"
#include "pkg/ui/gfx/event.hpp"

namespace terminalview {

// Paste data beyond this many bytes is dropped (cut at a code-point boundary).
inline constexpr size_t kMaxPasteBytes = 1 << 20;
// Wheel reports sent to the host for one scroll event on the alternate screen.
inline constexpr int kMaxWheelReports = 5;
// Two presses on one cell closer than this in frame time count as one more click.
inline constexpr std::chrono::milliseconds kMultiClick{400};

// Shift, Alt and Ctrl as the session's modifier bits; Super (the Command key)
// never reaches the session.
terminal::Mod mods(uint32_t gfxMods);
// 1 for the middle button, else 2 for the right one, else 0.
int buttonIndex(uint8_t buttons);
// The session's key for a key event, or nothing: special keys by their code,
// and a letter, digit or punctuation key only with Ctrl or Alt (plain typing
// comes as text) or on release. Super held never translates.
std::optional<std::pair<terminal::Key, terminal::Mod>> translateKey(const gfx::KeyEvent& ev, bool release);
// The Command-key shortcut of a key: Ctrl+Shift or Super with exactly that
// key (letters by their upper-case code).
bool shortcut(const gfx::KeyEvent& ev, gfx::KeyCode code);
// A key name of a modifier or lock key alone (the window does not send those,
// but a press of one must never count as "any key").
bool modifierOnly(std::string_view name);
// The longest prefix of s of at most max bytes that ends on a code-point
// boundary of UTF-8 (a sequence cut by the limit is dropped whole).
std::string_view cutUTF8(std::string_view s, size_t max);

}  // namespace terminalview

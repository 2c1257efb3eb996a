// What the engine sends to the host: text, key presses and pastes.
#include "pkg/vt/engine.hpp"

#include "pkg/base/text.hpp"

namespace vt {

namespace {

// Turns typed text, key presses and pastes into bytes and passes them to host_. SendKey gets its
// bytes from EncodeKey, which goes by the modifiers and, for unmodified arrow keys, by DEC mode 1.
// An empty encoding means the key has no sequence, so nothing is sent. SendPaste depends on mode
// 2004 instead.
const char* SpecialBytes(SpecialKey k, bool app_cursor) {
  switch (k) {
    case SpecialKey::Up: return app_cursor ? "\x1bOA" : "\x1b[A";
    case SpecialKey::Down: return app_cursor ? "\x1bOB" : "\x1b[B";
    case SpecialKey::Right: return app_cursor ? "\x1bOC" : "\x1b[C";
    case SpecialKey::Left: return app_cursor ? "\x1bOD" : "\x1b[D";
    case SpecialKey::Insert: return "\x1b[2~";
    case SpecialKey::Delete: return "\x1b[3~";
    case SpecialKey::Home: return "\x1b[H";
    case SpecialKey::End: return "\x1b[F";
    case SpecialKey::PageUp: return "\x1b[5~";
    case SpecialKey::PageDown: return "\x1b[6~";
    case SpecialKey::F1: return "\x1bOP";
    case SpecialKey::F2: return "\x1bOQ";
    case SpecialKey::F3: return "\x1bOR";
    case SpecialKey::F4: return "\x1bOS";
    case SpecialKey::F5: return "\x1b[15~";
    case SpecialKey::F6: return "\x1b[17~";
    case SpecialKey::F7: return "\x1b[18~";
    case SpecialKey::F8: return "\x1b[19~";
    case SpecialKey::F9: return "\x1b[20~";
    case SpecialKey::F10: return "\x1b[21~";
    case SpecialKey::F11: return "\x1b[23~";
    case SpecialKey::F12: return "\x1b[24~";
    case SpecialKey::None: break;
  }
  return "";
}

// Surrogates have no UTF-8 form, and zero is refused too; a NUL byte still comes from Ctrl with
// space.
bool ValidChar(char32_t c) { return c >= 1 && c <= 0x10FFFF && !(c >= 0xD800 && c <= 0xDFFF); }

}  // namespace

std::string Engine::EncodeKey(Key key, unsigned mods) const {
  mods &= kModShift | kModAlt | kModCtrl;
  if (key.special == SpecialKey::None && !ValidChar(key.ch)) return {};
  // Alt is stripped, the rest encoded, and ESC put in front: Alt+Ctrl+c gives ESC 0x03. An empty
  // result stays empty, so an unsupported combination does not send a lone ESC.
  if (mods & kModAlt) {
    std::string inner = EncodeKey(key, mods & ~unsigned(kModAlt));
    return inner.empty() ? inner : "\x1b" + inner;
  }
  if (mods == 0) {
    if (key.special != SpecialKey::None) return SpecialBytes(key.special, dec_modes_[1]);
    std::string s;
    base::AppendUTF8(s, key.ch);
    return s;
  }
  // Only Shift or Ctrl can remain here, and special keys have no encoding with either.
  if (key.special != SpecialKey::None) return {};
  const char32_t c = key.ch;
  if (mods == kModCtrl) {
    // 'c' is 0x63 and becomes 0x03; capitals match no range here and encode to nothing.
    if (c >= 'a' && c <= 'z') return std::string(1, char(c - 0x60));
    // The count makes a string of length one; an empty one would read as no encoding.
    if (c == ' ') return std::string(1, '\0');
    // ']' lies two past '[' and becomes 0x1D.
    if (c >= '[' && c <= '_') return std::string(1, char(c - '[' + 0x1B));
    return {};
  }
  if (mods == kModShift && c == '\t') return "\x1b[Z";
  return {};
}

bool Engine::SendText(std::string_view text) { return host_.Send(text); }

bool Engine::SendKey(Key key, unsigned mods) {
  std::string bytes = EncodeKey(key, mods);
  // A key without an encoding is not a failure: the result tells only whether the host is still
  // open.
  if (bytes.empty()) return !host_.Closed();
  return host_.Send(bytes);
}

// While bracketed paste (mode 2004) is set the text goes between
// ESC [ 200 ~ and ESC [ 201 ~. Bracket markers inside the text are removed so
// that pasted text cannot end the bracket early and run as typed commands.
bool Engine::SendPaste(std::string_view text) {
  if (!dec_modes_[2004]) return host_.Send(text);
  std::string out = "\x1b[200~";
  // The two markers take six bytes each.
  out.reserve(text.size() + 12);
  while (!text.empty()) {
    auto pos = text.find("\x1b[20");
    if (pos == std::string_view::npos) {
      out.append(text);
      break;
    }
    out.append(text.substr(0, pos));
    text.remove_prefix(pos);
    if (text.starts_with("\x1b[200~") || text.starts_with("\x1b[201~")) {
      text.remove_prefix(6);
    } else {
      out.append(text.substr(0, 1));
      text.remove_prefix(1);
    }
  }
  out += "\x1b[201~";
  return host_.Send(out);
}

}  // namespace vt

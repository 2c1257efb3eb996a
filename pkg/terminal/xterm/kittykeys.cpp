/*
 * Turns key events and typed text into CSI reports, and keeps the flag stacks that the host's
 * requests change. kittyEncode tries the functional key table first; other keys get a number from
 * kittyKeyCode and a report ending in 'u'. kittyText splits text into characters and passes each
 * printable one through kittyEncode as a press. The encoders take the flags as an argument, in the
 * form KbdStacks::flags returns for the selected screen.
 */
#include "pkg/terminal/xterm/kittykeys.hpp"

#include <utf8proc.h>

#include <algorithm>

#include "pkg/base/text.hpp"

namespace terminal::xterm {

namespace {

// F3 is 13 with '~' while F1, F2 and F4 use 1 and a letter: a modified CSI 1 ; n R would read as a
// cursor position report.
constexpr std::pair<Key, FunctionalKey> kFunctionalKeys[] = {
    {KeyUp, {1, 'A'}},       {KeyDown, {1, 'B'}},      {KeyRight, {1, 'C'}},  {KeyLeft, {1, 'D'}},
    {KeyHome, {1, 'H'}},     {KeyEnd, {1, 'F'}},       {KeyInsert, {2, '~'}}, {KeyDelete, {3, '~'}},
    {KeyPageUp, {5, '~'}},   {KeyPageDown, {6, '~'}},  {KeyF1, {1, 'P'}},     {KeyF2, {1, 'Q'}},
    {KeyF3, {13, '~'}},      {KeyF4, {1, 'S'}},        {KeyF5, {15, '~'}},    {KeyF6, {17, '~'}},
    {KeyF7, {18, '~'}},      {KeyF8, {19, '~'}},       {KeyF9, {20, '~'}},    {KeyF10, {21, '~'}},
    {KeyF11, {23, '~'}},     {KeyF12, {24, '~'}},
};

// The bound is one past the last Unicode code point, so 0x110FFF gets code 0 and no report.
bool isChar(Key k) { return k > 0 && k < 0x110000; }

char32_t lower(char32_t c) { return char32_t(utf8proc_tolower(utf8proc_int32_t(c))); }
char32_t upper(char32_t c) { return char32_t(utf8proc_toupper(utf8proc_int32_t(c))); }

void appendInt(std::string& s, long v) { s += std::to_string(v); }


}  // namespace

std::optional<FunctionalKey> functionalKeyOf(Key k) {
  for (const auto& [key, fk] : kFunctionalKeys) {
    if (key == k) return fk;
  }
  return std::nullopt;
}

int kittyKeyCode(Key k) {
  switch (k) {
    case KeyEnter: return 13;
    case KeyTab: return 9;
    case KeyBackspace: return 127;
    case KeyEscape: return 27;
    case KeySpace: return 32;
    default: break;
  }
  if (isChar(k)) return int(lower(char32_t(k)));
  return 0;
}

std::string kittyEncode(int flags, Key k, Mod m, int event, std::string_view text) {
  if (flags == 0) return {};
  if (event == kittyRelease && !(flags & kittyEventTypes)) return {};
  // The modifier field is the bit mask plus one: none is 1, Ctrl 5, Shift with Ctrl 6.
  const int e = int(m & (ModShift | ModAlt | ModCtrl)) + 1;
  const bool hasEvents = (flags & kittyEventTypes) != 0;
  std::string out;
  if (auto fk = functionalKeyOf(k)) {
    out = "\x1b[";
    // A plain press drops the number 1, so Up is CSI A but Delete is CSI 3 ~. Otherwise the number
    // is written even when it is 1, because the modifiers must be the second parameter.
    if (event == kittyPress && m == 0) {
      if (fk->n != 1) appendInt(out, fk->n);
    } else {
      appendInt(out, fk->n);
      out += ';';
      appendInt(out, e);
      if (event != kittyPress) {
        out += ':';
        appendInt(out, event);
      }
    }
    out += fk->final;
    return out;
  }
  const int c = kittyKeyCode(k);
  if (c == 0) return {};
  const bool all = (flags & kittyAllKeys) != 0;
  if (k == KeyEnter || k == KeyTab || k == KeyBackspace) {
    if (m == 0 && !all) return {};
  } else if (k != KeyEscape) {
    // Shift alone does not count here, as Shift with a letter already arrives as different text.
    // Escape skips both tests and is reported under any flag.
    if (!(m & (ModAlt | ModCtrl)) && !all) return {};
  }
  out = "\x1b[";
  appendInt(out, c);
  if ((flags & kittyAlternateKeys) && (m & ModShift) && isChar(k)) {
    char32_t u = upper(char32_t(k));
    // The shifted form is added only when it differs: 'a' with Shift gives 97:65, a digit gives no
    // second code.
    if (u != char32_t(k)) {
      out += ':';
      appendInt(out, long(u));
    }
  }
  const bool withText = all && (flags & kittyAssociatedText) && event != kittyRelease && !text.empty();
  // Text is the third field, so the modifier field is written before it even when it is just 1, as
  // in CSI 97;1;97u.
  if (m != 0 || (event != kittyPress && hasEvents) || withText) {
    out += ';';
    appendInt(out, e);
    if (hasEvents && event != kittyPress) {
      out += ':';
      appendInt(out, event);
    }
  }
  if (withText) {
    out += ';';
    // Each byte of a malformed sequence is U+FFFD.
    for (size_t i = 0; i < text.size();) {
      const auto d = base::DecodeUTF8(text.substr(i), base::UTF8Errors::kByte);
      if (i != 0) out += ':';
      appendInt(out, long(d.r));
      i += d.len;
    }
  }
  out += 'u';
  return out;
}

std::optional<std::string> kittyText(int flags, std::string_view text) {
  if (!(flags & kittyAllKeys)) return std::nullopt;
  std::string out;
  out.reserve(text.size() * 8);
  for (size_t i = 0; i < text.size();) {
    const auto d = base::DecodeUTF8(text.substr(i));
    const std::string_view ch = text.substr(i, d.len);
    i += d.len;
    if (!d.ok) {  // invalid bytes go as they came
      out += ch;
      continue;
    }
    const char32_t cp = d.r;
    if (cp < 0x20 || cp == 0x7F) {
      out += ch;
      continue;
    }
    Key k = Key(cp);
    Mod m = 0;
    if (cp == ' ') {
      k = KeySpace;
    } else if (lower(char32_t(cp)) != char32_t(cp)) {
      // Text carries no modifiers, so Shift is inferred from the case: "A" becomes key 97 with
      // Shift, CSI 97;2u.
      k = Key(lower(char32_t(cp)));
      m = ModShift;
    }
    std::string enc = kittyEncode(flags, k, m, kittyPress, ch);
    if (enc.empty()) {
      out += ch;
    } else {
      out += enc;
    }
  }
  return out;
}

// ---- stacks ---------------------------------------------------------------

int KbdStacks::flags() const {
  const int s = alt_ ? 1 : 0;
  return n_[s] == 0 ? 0 : st_[s][n_[s] - 1];
}

// Zero counts are enough: entries at or above the count are not read, and a push overwrites them.
void KbdStacks::reset() { n_ = {0, 0}; }

void KbdStacks::sequence(char prefix, std::span<const int> params,
                         const std::function<void(std::string_view)>& reply) {
  const int s = alt_ ? 1 : 0;
  auto& st = st_[s];
  int& n = n_[s];
  const int p1 = params.empty() ? -1 : params[0];
  const int p2 = params.size() < 2 ? -1 : params[1];
  switch (prefix) {
    case '?': {
      std::string r = "\x1b[?";
      appendInt(r, flags());
      r += 'u';
      if (reply) reply(r);
      break;
    }
    case '>': {
      // Shifting down by one loses entry 0, the oldest, and frees the last slot for the push.
      if (n == kittyMaxStack) {
        std::move(st.begin() + 1, st.end(), st.begin());
        n--;
      }
      st[n++] = (p1 < 0 ? 0 : p1) & kittyFlagMask;
      break;
    }
    case '<': {
      // A missing or zero count pops one entry; a count beyond the depth just empties the stack.
      const int k = p1 <= 0 ? 1 : p1;
      n = k >= n ? 0 : n - k;
      break;
    }
    case '=': {
      // An empty stack has no top to change, so a zero entry is pushed first.
      if (n == 0) st[n++] = 0;
      const int f = (p1 < 0 ? 0 : p1) & kittyFlagMask;
      // Mode 1, the default, replaces the top, 2 adds bits and 3 clears them; other modes leave it
      // alone.
      const int mode = p2 < 0 ? 1 : p2;
      int& top = st[n - 1];
      if (mode == 1) top = f;
      else if (mode == 2) top |= f;
      else if (mode == 3) top &= ~f;
      break;
    }
    default: break;
  }
}

}  // namespace terminal::xterm

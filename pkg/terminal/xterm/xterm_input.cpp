// xterm input: key encoding (graphic input, kitty keyboard protocol, the
// legacy modified-key sequences, VT52 keys, new-line mode, the engine's own
// encoding), typed text, paste, mouse and focus reports, graphic-input
// pointer, and the OSC 22 pointer shapes.
#include <algorithm>
#include <array>

#include "pkg/terminal/xterm/xterm.hpp"

namespace terminal::xterm {

namespace {

// Turns keys, text, mouse and focus events into the bytes the host receives, and keeps the pointer
// shape the host chooses. A key press is offered to one encoder after another, and the first that
// produces bytes ends the search; the engine's own encoding comes last. The Tektronix state comes
// before all of these: in graphic input mode it takes keys and text for itself, and while it is
// on, mouse reports stop. Key and KeyRelease share the set of held keys, which tells a repeat from
// a first press. Pointer-shape requests work on the current shape and a bounded stack of saved
// ones.
constexpr std::array<std::string_view, 29> kPointerShapes = {
    "default",     "pointer",     "hand",      "text",      "vertical-text", "crosshair", "move",
    "all-scroll",  "grab",        "grabbing",  "not-allowed", "no-drop",     "wait",      "progress",
    "col-resize",  "row-resize",  "ew-resize", "ns-resize", "nesw-resize",   "nwse-resize", "e-resize",
    "w-resize",    "n-resize",    "s-resize",  "ne-resize", "nw-resize",     "se-resize", "sw-resize",
    "none",
};

// The engine's key for a special Key (engineKeys), or nothing.
std::optional<vt::Key> engineKey(Key k) {
  using S = vt::SpecialKey;
  switch (k) {
    case KeyEnter: return vt::Key::Char('\r');
    case KeyTab: return vt::Key::Char('\t');
    case KeyBackspace: return vt::Key::Char(0x7F);
    case KeyEscape: return vt::Key::Char(0x1B);
    case KeySpace: return vt::Key::Char(' ');
    case KeyDelete: return vt::Key::Special(S::Delete);
    case KeyInsert: return vt::Key::Special(S::Insert);
    case KeyUp: return vt::Key::Special(S::Up);
    case KeyDown: return vt::Key::Special(S::Down);
    case KeyLeft: return vt::Key::Special(S::Left);
    case KeyRight: return vt::Key::Special(S::Right);
    case KeyHome: return vt::Key::Special(S::Home);
    case KeyEnd: return vt::Key::Special(S::End);
    case KeyPageUp: return vt::Key::Special(S::PageUp);
    case KeyPageDown: return vt::Key::Special(S::PageDown);
    default: break;
  }
  // Relies on F1 to F12 being consecutive in both enums: KeyF3 is offset 2, so it maps to S::F1 +
  // 2.
  if (k >= KeyF1 && k <= KeyF12) return vt::Key::Special(S(int(S::F1) + (k - KeyF1)));
  if (k >= 1 && k <= 0x10FFFF) return vt::Key::Char(char32_t(k));
  // Zero, negative and unmapped values above 0x10FFFF end here, and Key then sends nothing.
  return std::nullopt;
}

}  // namespace

// The match is exact and case-sensitive. Keep the array's declared size equal to its list, since a
// spare element would be an empty view and make the empty name known.
bool knownPointerShape(std::string_view name) {
  return std::find(kPointerShapes.begin(), kPointerShapes.end(), name) != kPointerShapes.end();
}

void xterm::Key(terminal::Key k, Mod m) {
  m &= ModShift | ModAlt | ModCtrl;
  if (tek_.on && tek_.gin) {
    // The key is consumed even when ginKey gives no reply, so it never reaches the encoders below
    // or the held set.
    if (auto r = tek_.ginKey(k, m)) send(*r);
    return;
  }
  const int flags = filter_.kbdFlags();
  int event = kittyPress;
  // Keys are recorded as held whatever the flags are, so a host that turns event types on while a
  // key is down gets a repeat next, not a second press.
  if (held_.contains(k) && (flags & kittyEventTypes)) event = kittyRepeat;
  // Bounds the set when releases never arrive. After a clear, a key still down counts as a new
  // press once.
  if (held_.size() >= xtermMaxHeld) held_.clear();
  held_.insert(k);
  if (std::string r = kittyEncode(flags, k, m, event, {}); !r.empty()) {
    send(r);
    return;
  }
  // Done only after kittyEncode has seen the full modifiers. From here on, Shift alone on a
  // code-point key counts as no modifier.
  if (k >= 0 && k < 0x110000) m &= Mod(~ModShift);
  // VT52 and new-line modes are the engine's.
  const auto [vt52, lnm] = eng_.read([](const vt::Engine& e) { return std::pair{e.VT52(), e.Mode(20, false)}; });
  if (m != 0 && !vt52) {
    if (auto fk = functionalKeyOf(k)) {
      // The parameter is the modifier bits plus one, and as m is nonzero here it is at least 2.
      send("\x1b[" + std::to_string(fk->n) + ";" + std::to_string(int(m) + 1) + fk->final);
      return;
    }
    // Ctrl must be the only modifier left. Plain Backspace goes on to engineKey, which gives 0x7F
    // instead.
    if (k == KeyBackspace && m == ModCtrl) {
      send("\x08");
      return;
    }
  }
  if (vt52 && m == 0) {
    if (auto v = vtFilter::vt52Key(k); !v.empty()) {
      send(v);
      return;
    }
  }
  // Must come before the engine's encoding, as engineKey maps Enter to a lone CR.
  if (k == KeyEnter && m == 0 && lnm) {
    send("\r\n");
    return;
  }
  auto ek = engineKey(k);
  if (!ek) return;
  std::string bytes = eng_.read([&](const vt::Engine& e) { return e.EncodeKey(*ek, m); });
  send(bytes);
}

void xterm::KeyRelease(terminal::Key k, Mod m) {
  // Without this the next press of the same key would be reported as a repeat.
  held_.erase(k);
  send(kittyEncode(filter_.kbdFlags(), k, Mod(m & (ModShift | ModAlt | ModCtrl)), kittyRelease, {}));
}

void xterm::Text(std::string_view text) {
  if (tek_.on && tek_.gin) {
    if (auto r = tek_.ginText(text)) send(*r);
    return;
  }
  // Tests whether there is a value, not whether it is empty: once kittyText answers, the raw text
  // is not sent.
  if (auto k = kittyText(filter_.kbdFlags(), text)) {
    send(*k);
    return;
  }
  send(text);
}

void xterm::Paste(std::string_view text) {
  eng_.change([&](vt::Engine& e) { e.SendPaste(text); });
}

void xterm::Mouse(const MouseEvent& ev) {
  if (tek_.on) return;
  send(mouse().report(ev, layer_.cellW(), layer_.cellH()));
}

// Uses the same Tektronix test as Mouse, so tracking is not announced while reports are being
// dropped.
bool xterm::MouseTracking() { return !tek_.on && mouse().tracking(); }

bool xterm::MotionTracking() { return !tek_.on && mouse().motion(); }

void xterm::Focus(bool focused) {
  if (!mouse().on(mouseModes::FocusEvents)) return;
  send(focused ? "\x1b[I" : "\x1b[O");
}

bool xterm::GIN() { return tek_.on && tek_.gin; }

bool xterm::Pointer(float fx, float fy, MouseKind kind, int button) {
  if (GIN()) {
    if (auto r = tek_.ginPointer(fx, fy, kind, button)) send(*r);
  }
  return true;
}

// ---- OSC 22 pointer shapes ----------------------------------------------------

void xterm::setShape(const std::string& name) {
  // Stored before the callback runs, which happens on every call, even if the name is unchanged.
  shape_ = name;
  if (cbShape_) cbShape_(shape_);
}

void xterm::pointerShape(std::string_view text) {
  // Without an operator character the request is a plain set, so "pointer" and "=pointer" do the
  // same.
  char op = '=';
  if (!text.empty() && (text[0] == '=' || text[0] == '<' || text[0] == '>' || text[0] == '?')) {
    op = text[0];
    text.remove_prefix(1);
  }
  std::vector<std::string_view> names;
  while (!text.empty()) {
    auto comma = text.find(',');
    names.push_back(text.substr(0, comma));
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
    // Keeps the empty name after a final comma: "a," gives "a" and "", so a query gets one answer
    // per name.
    if (text.empty()) names.emplace_back();
  }
  auto firstKnown = [&]() -> std::optional<std::string> {
    for (auto n : names) {
      if (knownPointerShape(n)) return std::string(n);
    }
    return std::nullopt;
  };
  switch (op) {
    case '=':
      // An empty list resets the shape, while a list of only unknown names leaves it as it was.
      if (names.empty()) {
        setShape("");
      } else if (auto n = firstKnown()) {
        setShape(*n);
      }
      break;
    case '>':
      // The current shape is saved even if no listed name is known, so a later '<' still has its
      // entry. When the stack is full nothing is saved, but the shape can still change.
      if (shapeStack_.size() < xtermMaxShapeStack) shapeStack_.push_back(shape_);
      if (auto n = firstKnown()) setShape(*n);
      break;
    case '<':
      if (shapeStack_.empty()) {
        setShape("");
      } else {
        // Moved out first, because pop_back destroys the element.
        std::string top = std::move(shapeStack_.back());
        shapeStack_.pop_back();
        setShape(top);
      }
      break;
    default: {
      std::string r = "\x1b]22;";
      // Answers keep the order of the names: with no shape set, "?__current__,pointer,foo" gives
      // "default,1,0".
      for (size_t i = 0; i < names.size(); i++) {
        if (i) r += ',';
        if (names[i] == "__current__") r += shape_.empty() ? "default" : shape_;
        else if (names[i] == "__default__") r += "text";
        else r += knownPointerShape(names[i]) ? "1" : "0";
      }
      r += "\x1b\\";
      queueReply(r);
      break;
    }
  }
}

}  // namespace terminal::xterm

/*
 * Encodes a mouse event as the escape sequence for the modes the host has set, or as an empty
 * string when nothing is to be sent. mouseModes::of copies the modes from the engine, so a later
 * mode change needs a new copy. report filters the event, builds the button code, then takes the
 * first coordinate format that is on: pixels, SGR, urxvt, UTF-8, plain bytes.
 */
#include "pkg/terminal/xterm/mousereport.hpp"

#include <algorithm>
#include <string_view>

#include "pkg/base/text.hpp"
#include "pkg/vt/engine.hpp"

namespace terminal::xterm {

mouseModes mouseModes::of(const vt::Engine& e) {
  // The order must match the indices used with on_, since entry i fills on_[i].
  static constexpr int kNumbers[mouseModes::modeCount] = {9, 1000, 1001, 1002, 1003, 1004, 1005, 1006, 1015, 1016};
  mouseModes m;
  for (int i = 0; i < mouseModes::modeCount; i++) m.on_[size_t(i)] = e.Mode(kNumbers[i], true);
  return m;
}

bool mouseModes::tracking() const {
  return on_[X10] || on_[Normal] || on_[Highlight] || on_[ButtonEvent] || on_[AnyEvent];
}

std::string sgrMouse(int b, int c, int r, bool release) {
  std::string s = "\x1b[<";
  s += std::to_string(b);
  s += ';';
  s += std::to_string(c);
  s += ';';
  s += std::to_string(r);
  s += release ? 'm' : 'M';
  return s;
}

std::string utf8Coord(int n) {
  // Past 2015 every coordinate is U+07FF, the last of two bytes. A negative
  // one (the view never sends it) keeps its low byte.
  const int c = n < 2016 ? n + 32 : 2047;
  if (c < 0) return std::string(1, char(c));
  return base::UTF8(char32_t(c));
}

std::string mouseModes::report(const MouseEvent& ev, int cellW, int cellH) const {
  if (!tracking()) return {};
  const bool x10 = on_[X10] && !on_[Normal] && !on_[Highlight] && !on_[ButtonEvent] && !on_[AnyEvent];
  int b = 0;
  bool release = false;
  switch (ev.Kind) {
    case MousePress: b = std::clamp(ev.Button, 0, 2); break;
    case MouseRelease:
      if (x10) return {};
      b = std::clamp(ev.Button, 0, 2);
      release = true;
      break;
    case MouseWheel: b = ev.Button == 1 ? 65 : 64; break;
    case MouseMotion:
      // ButtonEvent reports motion only with a button held; AnyEvent also reports it without one,
      // as 32 + 3 = 35.
      if (!(on_[AnyEvent] || (on_[ButtonEvent] && ev.Button >= 0))) return {};
      b = 32 + (ev.Button >= 0 ? std::clamp(ev.Button, 0, 2) : 3);
      break;
    default: return {};
  }
  if (!x10) {
    if (ev.Mod & ModShift) b += 4;
    if (ev.Mod & ModAlt) b += 8;
    if (ev.Mod & ModCtrl) b += 16;
  }
  const int x = ev.X, y = ev.Y;
  if (on_[SGRPixels]) {
    auto pixel = [](int cell, float f, int size) {
      // Capped at the cell's last pixel: cell 2 of width 10 at fraction 1.0 gives 29, sent as 30.
      long px = std::min<long>(long(cell) * size + long(float(size) * f), long(cell + 1) * size - 1);
      return int(std::max<long>(px, 0) + 1);
    };
    return sgrMouse(b, pixel(x, ev.FX, cellW), pixel(y, ev.FY, cellH), release);
  }
  if (on_[SGR]) return sgrMouse(b, x + 1, y + 1, release);
  // Formats below have no release marker, so the low bits become 3 and the button is lost.
  const int bb = release ? (b | 3) : b;
  if (on_[URxvt]) {
    return "\x1b[" + std::to_string(bb + 32) + ";" + std::to_string(x + 1) + ";" + std::to_string(y + 1) + "M";
  }
  if (on_[UTF8Coords]) {
    return "\x1b[M" + utf8Coord(bb) + utf8Coord(x + 1) + utf8Coord(y + 1);
  }
  // A coordinate must fit one byte: x = 222 gives 255, and anything beyond is dropped.
  if (x < 0 || y < 0 || x + 33 > 255 || y + 33 > 255) return {};
  std::string s = "\x1b[M";
  s += char(bb + 32);
  s += char(x + 33);
  s += char(y + 33);
  return s;
}

}  // namespace terminal::xterm

// libFuzzer target: arbitrary host bytes into the Tektronix 4014 mode, with
// graphic-input keys, text and pointer events mixed in where the first byte
// says, and the SVG export at the end. The beam and cross-hair must stay on
// the addressable area and the drawing within its bounds.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "pkg/terminal/graphics/tektronix.hpp"

namespace {
void check(const terminal::graphics::tek& t) {
  // Text advances the beam to the right edge itself (x 4096) before the next
  // character wraps; everything else keeps to 0-4095.
  if (t.x < 0 || t.x > 4096 || t.y < 0 || t.y > 3119) {
    std::fprintf(stderr, "beam %d,%d\n", t.x, t.y);
    std::abort();
  }
  if (t.ginX < 0 || t.ginX > 4096 || t.ginY < 0 || t.ginY > 3119) std::abort();
  if (t.strokes.size() > terminal::graphics::tekMaxStrokes || t.texts.size() > terminal::graphics::tekMaxTexts) std::abort();
  if (t.csi.size() > terminal::graphics::tekMaxCSI + 1) std::abort();
  if (t.size < 0 || t.size > 3 || t.style < 0 || t.style > 4 || t.zaxis < 0 || t.zaxis > 2) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t every = static_cast<uint8_t>(data[0] | 1);
  terminal::graphics::tek t;
  t.setOn(true);
  size_t replyBytes = 0;
  auto reply = [&](std::string&& r) { replyBytes += r.size(); };
  for (size_t i = 1; i < size; i++) {
    const uint8_t b = data[i];
    if (!t.on) t.setOn(true);
    if (t.gin && i % every == 0) {
      switch (b & 3) {
        case 0: t.ginKey(terminal::KeyEnter + (b >> 2) % 12, b & 4 ? terminal::ModShift : 0); break;
        case 1: t.ginText(std::string(1, static_cast<char>(b))); break;
        case 2: t.ginPointer((b >> 2) / 32.0f - 0.5f, (b & 0x3C) / 40.0f, terminal::MouseMotion, -1); break;
        default: t.ginPointer(NAN, INFINITY, terminal::MousePress, b >> 6); break;
      }
    }
    t.tekByte(b, reply);
    check(t);
  }
  if (replyBytes > size * 6) std::abort();
  auto g = t.graphics();
  if (g.empty() || g[0].Strokes.size() != t.strokes.size()) std::abort();
  std::string svg = terminal::graphics::tekSVG(t.strokes, t.texts);
  if (svg.size() < 100 || svg.compare(svg.size() - 7, 7, "</svg>\n") != 0) std::abort();
  return 0;
}

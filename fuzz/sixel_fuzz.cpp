// libFuzzer target: arbitrary sixel bodies into decodeSixel, with the package
// limits or small ones the first byte picks (so the clipping and canvas-limit
// paths are reached quickly), and the register count. The result must stay
// inside the limits and hold only opaque or fully transparent pixels.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "pkg/terminal/graphics/sixel.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint8_t flags = data[0];
  const int registers = static_cast<int>(data[1]) * 8 - 16;  // below 1 and above 1024 too
  std::span<const uint8_t> body(data + 2, size - 2);
  int maxW = terminal::graphics::SixelMaxWidth, maxH = terminal::graphics::SixelMaxHeight;
  int64_t maxPixels = terminal::graphics::SixelMaxPixels;
  if (flags & 1) {
    maxW = 1 + (flags >> 1) * 4;
    maxH = 1 + (flags >> 3) * 6;
    maxPixels = int64_t{maxW} * maxH / (1 + (flags & 6));
  }
  auto r = terminal::graphics::decodeSixel(body, maxW, maxH, maxPixels, registers);
  if (!r) {
    if (!base::Is(r.error(), terminal::graphics::ErrSixelNoPixels)) std::abort();
    return 0;
  }
  const terminal::graphics::RGBA& m = *r;
  if (m.Width() < 1 || m.Height() < 1 || m.Width() > maxW) std::abort();
  // A band that starts inside the height limit counts six rows.
  if (m.Height() > maxH + 5) std::abort();
  if (int64_t{m.Width()} * m.Height() > maxPixels) std::abort();
  for (int y = 0; y < m.Height(); y++) {
    const uint8_t* row = m.Row(y);
    for (int x = 0; x < m.Width(); x++) {
      uint8_t a = row[4 * x + 3];
      if (a != 0 && a != 255) std::abort();
      if (a == 0 && (row[4 * x] | row[4 * x + 1] | row[4 * x + 2])) std::abort();
    }
  }
  return 0;
}

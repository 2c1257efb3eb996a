// Colours: 8-bit non-premultiplied RGBA.
#pragma once

#include <cstdint>

namespace gfx {

struct NRGBA {
  uint8_t R = 0, G = 0, B = 0, A = 0;
  friend bool operator==(NRGBA, NRGBA) = default;
};

// #RRGGBB, opaque.
constexpr NRGBA RGB(uint32_t rgb) {
  return {uint8_t(rgb >> 16), uint8_t(rgb >> 8), uint8_t(rgb), 0xFF};
}
// #RRGGBB with the given alpha.
constexpr NRGBA RGBA(uint32_t rgb, uint8_t a) {
  return {uint8_t(rgb >> 16), uint8_t(rgb >> 8), uint8_t(rgb), a};
}
// The colour with its alpha scaled by a/255.
constexpr NRGBA MulAlpha(NRGBA c, uint8_t a) { return {c.R, c.G, c.B, uint8_t(unsigned(c.A) * a / 255)}; }

}  // namespace gfx

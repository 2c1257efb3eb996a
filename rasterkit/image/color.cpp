/*
 * Carries colours between the kinds with RGBA64 as the hub: one set of overloads leads in, another
 * leads out, and Convert chains an outward and an inward step to show what storing in a model
 * would lose. The integer conversions multiply before dividing, in 32 bits; the YCbCr pair works
 * in doubles and rounds through clamp8. No state is kept between calls, so they may come in any
 * order.
 */
#include "rasterkit/image/color.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace rasterkit::image::color {

namespace {
constexpr uint32_t x257(uint8_t v) { return uint32_t(v) * 257; }
uint8_t clamp8(double v) {
  // Rounded half up, then clamped.
  double f = std::floor(v + 0.5);
  // Clamping comes before the cast, since converting a double outside the byte range is undefined.
  // Pure red gives Cr = 255.5, which floors to 256 here and is stored as 255.
  return uint8_t(std::clamp(f, 0.0, 255.0));
}
}  // namespace

RGBA64 ToRGBA64(RGBA c) { return {uint16_t(x257(c.R)), uint16_t(x257(c.G)), uint16_t(x257(c.B)), uint16_t(x257(c.A))}; }

RGBA64 ToRGBA64(NRGBA c) {
  auto pm = [&](uint8_t v) { return uint16_t(x257(v) * c.A / 255); };
  return {pm(c.R), pm(c.G), pm(c.B), uint16_t(x257(c.A))};
}

RGBA64 ToRGBA64(NRGBA64 c) {
  auto pm = [&](uint16_t v) { return uint16_t(uint32_t(v) * c.A / 0xffff); };
  return {pm(c.R), pm(c.G), pm(c.B), c.A};
}

RGBA64 ToRGBA64(Gray c) {
  uint16_t y = uint16_t(x257(c.Y));
  return {y, y, y, 0xffff};
}

RGBA64 ToRGBA64(Gray16 c) { return {c.Y, c.Y, c.Y, 0xffff}; }

RGBA64 ToRGBA64(CMYK c) {
  uint32_t w = 0xffff - x257(c.K);
  // The largest product, 65535 × 65535 = 4294836225, still fits in 32 unsigned bits. Full K makes
  // w zero, so the other inks no longer matter.
  auto ch = [&](uint8_t v) { return uint16_t((0xffff - x257(v)) * w / 0xffff); };
  return {ch(c.C), ch(c.M), ch(c.Y), 0xffff};
}

RGBA64 ToRGBA64(YCbCr c) {
  uint8_t r, g, b;
  YCbCrToRGB(c.Y, c.Cb, c.Cr, r, g, b);
  return {uint16_t(x257(r)), uint16_t(x257(g)), uint16_t(x257(b)), 0xffff};
}

RGBA ToRGBA(RGBA64 c) { return {uint8_t(c.R >> 8), uint8_t(c.G >> 8), uint8_t(c.B >> 8), uint8_t(c.A >> 8)}; }

NRGBA64 ToNRGBA64(RGBA64 c) {
  if (c.A == 0xffff) return {c.R, c.G, c.B, c.A};
  if (c.A == 0) return {};
  // A channel above its alpha is not valid premultiplied colour, but the min still bounds it:
  // 40000 at alpha 20000 gives 131070, held at 65535 instead of wrapping in the cast.
  auto st = [&](uint16_t v) { return uint16_t(std::min<uint32_t>(uint32_t(v) * 0xffff / c.A, 0xffff)); };
  return {st(c.R), st(c.G), st(c.B), c.A};
}

NRGBA ToNRGBA(RGBA64 c) {
  NRGBA64 n = ToNRGBA64(c);
  return {uint8_t(n.R >> 8), uint8_t(n.G >> 8), uint8_t(n.B >> 8), uint8_t(n.A >> 8)};
}

Gray16 ToGray16(RGBA64 c) {
  // The weights add up to 65536, so white gives exactly 65535 and the sum, rounding half included,
  // stays below 2^32.
  uint32_t y = (19595 * uint32_t(c.R) + 38470 * uint32_t(c.G) + 7471 * uint32_t(c.B) + (1u << 15)) >> 16;
  return {uint16_t(y)};
}

Gray ToGray(RGBA64 c) {
  // Shifting by 24 keeps the high byte of the 16-bit grey: opaque red is 19595 there and 76 here.
  uint32_t y = (19595 * uint32_t(c.R) + 38470 * uint32_t(c.G) + 7471 * uint32_t(c.B) + (1u << 15)) >> 24;
  return {uint8_t(y)};
}

CMYK ToCMYK(RGBA64 c) {
  uint32_t r = c.R >> 8, g = c.G >> 8, b = c.B >> 8;
  uint32_t w = std::max({r, g, b});
  // Leaves early because w is the divisor below.
  if (w == 0) return {0, 0, 0, 0xff};
  return {uint8_t((w - r) * 0xff / w), uint8_t((w - g) * 0xff / w), uint8_t((w - b) * 0xff / w), uint8_t(0xff - w)};
}

YCbCr ToYCbCr(RGBA64 c) {
  YCbCr o;
  RGBToYCbCr(uint8_t(c.R >> 8), uint8_t(c.G >> 8), uint8_t(c.B >> 8), o.Y, o.Cb, o.Cr);
  return o;
}

void YCbCrToRGB(uint8_t y, uint8_t cb, uint8_t cr, uint8_t& r, uint8_t& g, uint8_t& b) {
  double Y = y, Cb = double(cb) - 128, Cr = double(cr) - 128;
  r = clamp8(Y + 1.402 * Cr);
  g = clamp8(Y - 0.344136 * Cb - 0.714136 * Cr);
  b = clamp8(Y + 1.772 * Cb);
}

void RGBToYCbCr(uint8_t r, uint8_t g, uint8_t b, uint8_t& y, uint8_t& cb, uint8_t& cr) {
  double R = r, G = g, B = b;
  y = clamp8(0.299 * R + 0.587 * G + 0.114 * B);
  cb = clamp8(128 - 0.168736 * R - 0.331264 * G + 0.5 * B);
  cr = clamp8(128 + 0.5 * R - 0.418688 * G - 0.081312 * B);
}

int Index(const Palette& p, RGBA64 c) {
  int best = 0;
  uint64_t bestd = std::numeric_limits<uint64_t>::max();
  for (size_t i = 0; i < p.size(); ++i) {
    // Entries are compared premultiplied, so fully transparent ones all look alike whatever colour
    // they hold.
    RGBA64 e = ToRGBA64(p[i]);
    auto sq = [](int a, int b) { int64_t d = a - b; return uint64_t(d * d); };
    uint64_t d = sq(c.R, e.R) + sq(c.G, e.G) + sq(c.B, e.B) + sq(c.A, e.A);
    if (d < bestd) {
      bestd = d;
      best = int(i);
      if (d == 0) break;
    }
  }
  return best;
}

std::string_view ModelName(Model m) {
  switch (m) {
    case Model::Paletted: return "paletted";
    case Model::Gray: return "gray";
    case Model::Gray16: return "gray16";
    case Model::RGBA: return "rgba";
    case Model::NRGBA: return "nrgba";
    case Model::RGBA64: return "rgba64";
    case Model::NRGBA64: return "nrgba64";
    case Model::CMYK: return "cmyk";
    case Model::YCbCr: return "ycbcr";
  }
  return "?";
}

RGBA64 Convert(Model m, RGBA64 c, const Palette* palette) {
  switch (m) {
    case Model::Paletted:
      // Index returns 0 for an empty palette, which would read past its end below.
      if (!palette || palette->empty()) return {};
      return ToRGBA64((*palette)[size_t(Index(*palette, c))]);
    case Model::Gray: return ToRGBA64(ToGray(c));
    case Model::Gray16: return ToRGBA64(ToGray16(c));
    case Model::RGBA: return ToRGBA64(ToRGBA(c));
    case Model::NRGBA: return ToRGBA64(ToNRGBA(c));
    case Model::RGBA64: return c;
    case Model::NRGBA64: return ToRGBA64(ToNRGBA64(c));
    case Model::CMYK: return ToRGBA64(ToCMYK(c));
    case Model::YCbCr: return ToRGBA64(ToYCbCr(c));
  }
  return c;
}

}  // namespace rasterkit::image::color

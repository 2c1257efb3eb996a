// Colours and colour models.
//
// Every colour converts to one common form, RGBA64: 16 bits a channel with
// the colour premultiplied by alpha. The rules, used by every kind and codec:
//   - 8 bits to 16 bits: v × 257 (0xAB becomes 0xABAB); 16 to 8: v >> 8.
//   - 8-bit straight (non-premultiplied) to premultiplied 16-bit:
//     c × 257 × a / 255 (a the 8-bit alpha, integer division); alpha a × 257.
//     16-bit straight: c × a / 65535.
//   - premultiplied back to straight: c × 65535 / a, 0 when a is 0 (the colour
//     of a fully transparent pixel is lost); opaque colours pass unchanged.
//   - grey from colour: (19595 R + 38470 G + 7471 B + 2^15) >> 16 on 16-bit
//     premultiplied channels (ITU-R BT.601 luma), alpha dropped, i.e. the
//     colour as seen over black.
//   - YCbCr (8-bit, full range, JFIF): R = Y + 1.402 (Cr − 128),
//     G = Y − 0.344136 (Cb − 128) − 0.714136 (Cr − 128), B = Y + 1.772 (Cb − 128),
//     each rounded half up and clamped to 0..255; back: Y = 0.299 R + 0.587 G
//     + 0.114 B, Cb = 128 − 0.168736 R − 0.331264 G + 0.5 B,
//     Cr = 128 + 0.5 R − 0.418688 G − 0.081312 B, rounded and clamped.
//   - CMYK (8-bit, 0 is no ink): R = (255 − C)(255 − K) / 255 in 16-bit terms:
//     (65535 − C×257) × (65535 − K×257) / 65535; back from 8-bit RGB: W = max,
//     C = (W − R) × 255 / W, …, K = 255 − W (black is 0, 0, 0, 255).
// So the straight colour (255, 0, 0, 128) is (32896, 0, 0, 32896) premultiplied
// and 128, 0, 0 when written without alpha.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace rasterkit::image::color {

// 16-bit premultiplied RGBA: the form At returns.
struct RGBA64 {
  uint16_t R = 0, G = 0, B = 0, A = 0;
  bool operator==(const RGBA64&) const = default;
};
// 8-bit premultiplied RGBA.
struct RGBA {
  uint8_t R = 0, G = 0, B = 0, A = 0;
  bool operator==(const RGBA&) const = default;
};
// 8-bit straight RGBA.
struct NRGBA {
  uint8_t R = 0, G = 0, B = 0, A = 0;
  bool operator==(const NRGBA&) const = default;
};
// 16-bit straight RGBA.
struct NRGBA64 {
  uint16_t R = 0, G = 0, B = 0, A = 0;
  bool operator==(const NRGBA64&) const = default;
};
struct Gray {
  uint8_t Y = 0;
  bool operator==(const Gray&) const = default;
};
struct Gray16 {
  uint16_t Y = 0;
  bool operator==(const Gray16&) const = default;
};
struct CMYK {
  uint8_t C = 0, M = 0, Y = 0, K = 0;
  bool operator==(const CMYK&) const = default;
};
struct YCbCr {
  uint8_t Y = 0, Cb = 0, Cr = 0;
  bool operator==(const YCbCr&) const = default;
};

// To the common form.
RGBA64 ToRGBA64(RGBA c);
RGBA64 ToRGBA64(NRGBA c);
RGBA64 ToRGBA64(NRGBA64 c);
RGBA64 ToRGBA64(Gray c);
RGBA64 ToRGBA64(Gray16 c);
RGBA64 ToRGBA64(CMYK c);
RGBA64 ToRGBA64(YCbCr c);
inline RGBA64 ToRGBA64(RGBA64 c) { return c; }

// From the common form.
RGBA ToRGBA(RGBA64 c);
NRGBA ToNRGBA(RGBA64 c);
NRGBA64 ToNRGBA64(RGBA64 c);
Gray ToGray(RGBA64 c);
Gray16 ToGray16(RGBA64 c);
CMYK ToCMYK(RGBA64 c);
YCbCr ToYCbCr(RGBA64 c);

// 8-bit RGB and YCbCr, the JFIF formulas above.
void YCbCrToRGB(uint8_t y, uint8_t cb, uint8_t cr, uint8_t& r, uint8_t& g, uint8_t& b);
void RGBToYCbCr(uint8_t r, uint8_t g, uint8_t b, uint8_t& y, uint8_t& cb, uint8_t& cr);

// A palette of at most 256 straight colours; Index finds the nearest entry.
using Palette = std::vector<NRGBA>;
// The first entry nearest to c (sum of squared 16-bit premultiplied channel
// differences); 0 for an empty palette.
int Index(const Palette& p, RGBA64 c);

// The colour models of the image kinds.
enum class Model { Paletted, Gray, Gray16, RGBA, NRGBA, RGBA64, NRGBA64, CMYK, YCbCr };
std::string_view ModelName(Model m);
// c passed through model m (what storing it in an image of that model keeps),
// in the common form. The palette is used by Paletted only.
RGBA64 Convert(Model m, RGBA64 c, const Palette* palette = nullptr);

}  // namespace rasterkit::image::color

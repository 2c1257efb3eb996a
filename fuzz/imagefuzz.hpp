// What the still-image fuzz targets share: the lowered limits, the check that
// DecodeConfig agrees with Decode, the colour a pixel keeps through an 8-bit
// file, and a small image of each kind the encoders take, made from the input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "rasterkit/format/format.hpp"
#include "rasterkit/image/image.hpp"

namespace fuzzing {

// Limits low enough that a hostile header fails on the size check or the
// decode budget rather than on the fuzzer's memory.
inline void LowerImageLimits(int64_t pixels = 4'000'000, uint64_t bytes = 256u << 20) {
  rasterkit::format::MaxPixels = pixels;
  rasterkit::format::MaxDecodeBytes = bytes;
}

// Feeds the input to check as it is and, when its first byte is odd, the
// well-formed stream built from it, so headers that pass reach the coder.
template <class Check, class Build>
void CheckRawAndBuilt(std::span<const uint8_t> in, Check&& check, Build&& build) {
  check(in);
  if (!in.empty() && (in[0] & 1)) {
    auto b = build(in);
    if (!b.empty()) check(std::span<const uint8_t>(b));
  }
}

// Every plane of a decoded multi-component image holds exactly its samples,
// and the image made from it has the frame's size.
template <class Decoded>
void RequireWholePlanes(const Decoded& img) {
  for (auto& c : img.Components)
    if (c.Data.size() != size_t(c.Width) * size_t(c.Height)) __builtin_trap();
  auto out = img.ToImage();
  if (out && ((*out)->Bounds().Dx() != img.Width || (*out)->Bounds().Dy() != img.Height)) __builtin_trap();
}

// A decode and DecodeConfig must agree on the size of every image that decodes.
template <class Config>
void RequireSameSize(const Config& cfg, const rasterkit::image::Image& img) {
  auto b = img.Bounds();
  if (!cfg || cfg->Width != b.Dx() || cfg->Height != b.Dy()) __builtin_trap();
}

// The colour a pixel of img has after a trip through a file written at 8 bits
// a channel: grey as it is, opaque and paletted colours at their high bytes,
// others through straight 8-bit RGBA.
inline rasterkit::image::color::RGBA64 WrittenAt8Bits(const rasterkit::image::Image& img, bool opaque, int x,
                                                      int y) {
  namespace color = rasterkit::image::color;
  color::RGBA64 c = img.At(x, y);
  auto m = img.ColorModel();
  if (m == color::Model::Gray) return c;
  if (opaque || m == color::Model::Paletted) {
    auto hi = [](uint16_t v) { return uint16_t((v >> 8) * 257); };
    return {hi(c.R), hi(c.G), hi(c.B), 0xffff};
  }
  return color::ToRGBA64(color::ToNRGBA(c));
}

// Whether palette indices of a made image stay inside the palette, or may
// point past it (which decoders read as black).
enum class Indices { InPalette, Any };

// A small grey, paletted, RGBA or NRGBA image (at most maxW × maxH) from the
// input bytes, or null when there are too few.
inline std::shared_ptr<rasterkit::image::Image> MadeImage(std::span<const uint8_t> in, int maxW, int maxH,
                                                          Indices indices) {
  namespace image = rasterkit::image;
  if (in.size() < 3) return nullptr;
  int w = 1 + in[0] % maxW, h = 1 + in[1] % maxH, kind = in[2] % 4;
  in = in.subspan(3);
  size_t k = 0;
  auto next = [&]() -> uint8_t { return in.empty() ? uint8_t(k++ * 37) : in[k++ % in.size()]; };
  auto r = image::Rect(0, 0, w, h);
  switch (kind) {
    case 0: {
      auto g = image::Gray::New(r);
      for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) g->Set(x, y, {next()});
      return g;
    }
    case 1: {
      image::color::Palette pal(1 + next());
      for (auto& c : pal) c = {next(), next(), next(), 255};
      auto p = image::Paletted::New(r, pal);
      for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
          uint8_t i = next();
          p->SetColorIndex(x, y, indices == Indices::InPalette ? uint8_t(i % pal.size()) : i);
        }
      return p;
    }
    case 2: {
      auto c = image::RGBA::New(r);
      for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) c->Set(x, y, {next(), next(), next(), 255});
      return c;
    }
    default: {
      auto c = image::NRGBA::New(r);
      for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) c->Set(x, y, {next(), next(), next(), next()});
      return c;
    }
  }
}

}  // namespace fuzzing

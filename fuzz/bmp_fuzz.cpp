// BMP files into the decoder and DecodeConfig (which must agree on the size
// of every image that decodes), and small results through the encoder and
// back, which must give the pixels the encoder promises. Limits are lowered
// so a hostile header fails on the size check or the decode budget.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "rasterkit/bmp/bmp.hpp"
#include "rasterkit/format/format.hpp"

namespace {

using rasterkit::image::color::RGBA64;

// The colour a pixel of img has after a trip through a file written at 8
// bits a channel: grey as it is, opaque and paletted colours at their high
// bytes, others through straight 8-bit RGBA.
RGBA64 written(const rasterkit::image::Image& img, bool opaque, int x, int y) {
  RGBA64 c = img.At(x, y);
  auto m = img.ColorModel();
  if (m == rasterkit::image::color::Model::Gray) return c;
  if (opaque || m == rasterkit::image::color::Model::Paletted) {
    auto hi = [](uint16_t v) { return uint16_t((v >> 8) * 257); };
    return {hi(c.R), hi(c.G), hi(c.B), 0xffff};
  }
  return rasterkit::image::color::ToRGBA64(rasterkit::image::color::ToNRGBA(c));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = [] {
    rasterkit::format::MaxPixels = 4'000'000;
    rasterkit::format::MaxDecodeBytes = 256u << 20;
    return true;
  }();
  (void)ready;
  std::span<const uint8_t> in(data, size);
  auto cfg = rasterkit::bmp::DecodeConfig(in);
  auto img = rasterkit::bmp::Decode(in);
  if (!img) return 0;
  const auto& im = **img;
  auto b = im.Bounds();
  if (!cfg || cfg->Width != b.Dx() || cfg->Height != b.Dy()) __builtin_trap();
  if (int64_t(b.Dx()) * b.Dy() > 65536) return 0;
  std::vector<uint8_t> out;
  if (rasterkit::bmp::Encode(out, im)) __builtin_trap();
  auto back = rasterkit::bmp::Decode(out);
  if (!back || (*back)->Bounds().Dx() != b.Dx() || (*back)->Bounds().Dy() != b.Dy()) __builtin_trap();
  const bool opaque = im.Opaque();
  for (int y = 0; y < b.Dy(); ++y)
    for (int x = 0; x < b.Dx(); ++x)
      if ((*back)->At(x, y) != written(im, opaque, b.Min.X + x, b.Min.Y + y)) __builtin_trap();
  return 0;
}

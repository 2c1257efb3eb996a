// TGA files into the decoder and DecodeConfig (which must agree on the size
// of every image that decodes), and small results through the encoder and
// back, which must give the pixels the encoder promises. Limits are lowered
// so a hostile header fails on the size check or the decode budget.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "rasterkit/format/format.hpp"
#include "rasterkit/tga/tga.hpp"

namespace {

using rasterkit::image::color::RGBA64;

// The colour a pixel of img has after a trip through a TGA file: grey as it
// is, opaque and paletted colours at their high bytes, others through
// straight 8-bit RGBA.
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
  auto cfg = rasterkit::tga::DecodeConfig(in);
  auto img = rasterkit::tga::Decode(in);
  (void)rasterkit::tga::attributesType(in);
  if (!img) return 0;
  const auto& im = **img;
  auto b = im.Bounds();
  if (!cfg || cfg->Width != b.Dx() || cfg->Height != b.Dy()) __builtin_trap();
  if (int64_t(b.Dx()) * b.Dy() > 65536) return 0;
  std::vector<uint8_t> out;
  if (rasterkit::tga::Encode(out, im)) __builtin_trap();
  auto back = rasterkit::tga::Decode(out);
  if (!back || (*back)->Bounds().Dx() != b.Dx() || (*back)->Bounds().Dy() != b.Dy()) __builtin_trap();
  const bool opaque = im.Opaque();
  // A file whose alphas are all 0 reads as opaque: only colours come back.
  bool anyAlpha = opaque;
  for (int y = b.Min.Y; y < b.Max.Y && !anyAlpha; ++y)
    for (int x = b.Min.X; x < b.Max.X && !anyAlpha; ++x) anyAlpha = written(im, opaque, x, y).A != 0;
  if (!anyAlpha) return 0;
  for (int y = 0; y < b.Dy(); ++y)
    for (int x = 0; x < b.Dx(); ++x)
      if ((*back)->At(x, y) != written(im, opaque, b.Min.X + x, b.Min.Y + y)) __builtin_trap();
  return 0;
}

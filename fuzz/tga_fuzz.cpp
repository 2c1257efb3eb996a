// TGA files into the decoder and DecodeConfig (which must agree on the size
// of every image that decodes), and small results through the encoder and
// back, which must give the pixels the encoder promises. Limits are lowered
// so a hostile header fails on the size check or the decode budget.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "fuzz/imagefuzz.hpp"
#include "rasterkit/tga/tga.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzing::LowerImageLimits();
  std::span<const uint8_t> in(data, size);
  auto cfg = rasterkit::tga::DecodeConfig(in);
  auto img = rasterkit::tga::Decode(in);
  (void)rasterkit::tga::attributesType(in);
  if (!img) return 0;
  const auto& im = **img;
  fuzzing::RequireSameSize(cfg, im);
  auto b = im.Bounds();
  if (int64_t(b.Dx()) * b.Dy() > 65536) return 0;
  std::vector<uint8_t> out;
  if (rasterkit::tga::Encode(out, im)) __builtin_trap();
  auto back = rasterkit::tga::Decode(out);
  if (!back || (*back)->Bounds().Dx() != b.Dx() || (*back)->Bounds().Dy() != b.Dy()) __builtin_trap();
  const bool opaque = im.Opaque();
  auto written = [&](int x, int y) { return fuzzing::WrittenAt8Bits(im, opaque, x, y); };
  // A file whose alphas are all 0 reads as opaque: only colours come back.
  bool anyAlpha = opaque;
  for (int y = b.Min.Y; y < b.Max.Y && !anyAlpha; ++y)
    for (int x = b.Min.X; x < b.Max.X && !anyAlpha; ++x) anyAlpha = written(x, y).A != 0;
  if (!anyAlpha) return 0;
  for (int y = 0; y < b.Dy(); ++y)
    for (int x = 0; x < b.Dx(); ++x)
      if ((*back)->At(x, y) != written(b.Min.X + x, b.Min.Y + y)) __builtin_trap();
  return 0;
}

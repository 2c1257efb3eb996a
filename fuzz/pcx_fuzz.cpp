// PCX: files into Decode and DecodeConfig under lowered limits (bits per
// pixel 0, odd plane counts and lying windows must fail cleanly); what
// decodes is encoded and decoded again and must give the same pixels. The
// same bytes also make a small image of each kind the encoder takes, which
// must come back pixel for pixel.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "fuzz/imagefuzz.hpp"
#include "rasterkit/pcx/pcx.hpp"

namespace {

using namespace rasterkit;

bool samePixels(const image::Image& a, const image::Image& b) {
  auto ra = a.Bounds(), rb = b.Bounds();
  if (ra.Dx() != rb.Dx() || ra.Dy() != rb.Dy()) return false;
  for (int y = 0; y < ra.Dy(); ++y)
    for (int x = 0; x < ra.Dx(); ++x)
      if (!(a.At(ra.Min.X + x, ra.Min.Y + y) == b.At(rb.Min.X + x, rb.Min.Y + y))) return false;
  return true;
}

void roundTrip(const image::Image& img) {
  std::vector<uint8_t> out;
  if (pcx::Encode(out, img)) __builtin_trap();
  auto back = pcx::Decode(out);
  if (!back || !samePixels(img, **back)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzing::LowerImageLimits();
  std::span<const uint8_t> in(data, size);
  auto cfg = pcx::DecodeConfig(in);
  auto img = pcx::Decode(in);
  if (img) {
    fuzzing::RequireSameSize(cfg, **img);
    auto b = (*img)->Bounds();
    if (int64_t(b.Dx()) * b.Dy() <= 65536) roundTrip(**img);
  }
  if (auto m = fuzzing::MadeImage(in, 19, 7, fuzzing::Indices::Any)) roundTrip(*m);
  return 0;
}

// IFF ILBM and PBM: files into Decode and DecodeConfig under lowered limits
// (chunk sizes near 2^32, 1 to 32 planes, HAM and Extra-Half-Brite must
// fail or decode cleanly); what decodes is encoded and decoded again and must
// give the same pixels. The same bytes also make a small image of each kind
// the encoder takes, which must come back as the format keeps it.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "fuzz/imagefuzz.hpp"
#include "rasterkit/ilbm/ilbm.hpp"

namespace {

using namespace rasterkit;

// What an ILBM keeps of a pixel: a mask bit, not alpha.
image::color::RGBA64 kept(const image::Image& img, int x, int y) {
  auto c = img.At(x, y);
  if (img.ColorModel() == image::color::Model::Paletted) return c;
  if (c.A < 32768) return {};
  // The encoder takes an NRGBA image's own bytes, not their premultiplied form.
  auto n = img.ColorModel() == image::color::Model::NRGBA ? static_cast<const image::NRGBA&>(img).Get(x, y)
                                                            : image::color::ToNRGBA(c);
  return image::color::ToRGBA64(image::color::NRGBA{n.R, n.G, n.B, 255});
}

bool encodable(const image::Image& img) {
  // Indices past a palette read black but keep only their low bits when written.
  if (img.ColorModel() != image::color::Model::Paletted) return true;
  const auto& p = static_cast<const image::Paletted&>(img);
  auto r = p.Bounds();
  for (int y = r.Min.Y; y < r.Max.Y; ++y)
    for (int x = r.Min.X; x < r.Max.X; ++x)
      if (p.ColorIndexAt(x, y) >= p.Palette.size()) return false;
  return true;
}

void roundTrip(const image::Image& img) {
  std::vector<uint8_t> out;
  if (ilbm::Encode(out, img)) __builtin_trap();
  auto back = ilbm::Decode(out);
  if (!back) __builtin_trap();
  auto ra = img.Bounds(), rb = (*back)->Bounds();
  if (ra.Dx() != rb.Dx() || ra.Dy() != rb.Dy()) __builtin_trap();
  for (int y = 0; y < ra.Dy(); ++y)
    for (int x = 0; x < ra.Dx(); ++x)
      if (!(kept(img, ra.Min.X + x, ra.Min.Y + y) == (*back)->At(rb.Min.X + x, rb.Min.Y + y))) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzing::LowerImageLimits();
  std::span<const uint8_t> in(data, size);
  auto cfg = ilbm::DecodeConfig(in);
  auto img = ilbm::Decode(in);
  if (img) {
    fuzzing::RequireSameSize(cfg, **img);
    auto b = (*img)->Bounds();
    if (int64_t(b.Dx()) * b.Dy() <= 65536 && encodable(**img)) roundTrip(**img);
  }
  if (auto m = fuzzing::MadeImage(in, 40, 5, fuzzing::Indices::InPalette)) roundTrip(*m);
  return 0;
}

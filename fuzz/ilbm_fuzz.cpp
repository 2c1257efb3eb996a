// IFF ILBM and PBM: files into Decode and DecodeConfig under lowered limits
// (chunk sizes near 2^32, 1 to 32 planes, HAM and Extra-Half-Brite must
// fail or decode cleanly); what decodes is encoded and decoded again and must
// give the same pixels. The same bytes also make a small image of each kind
// the encoder takes, which must come back as the format keeps it.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "rasterkit/format/format.hpp"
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

std::shared_ptr<image::Image> made(std::span<const uint8_t> in) {
  if (in.size() < 3) return nullptr;
  int w = 1 + in[0] % 40, h = 1 + in[1] % 5, kind = in[2] % 4;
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
        for (int x = 0; x < w; ++x) p->SetColorIndex(x, y, uint8_t(next() % pal.size()));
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = [] {
    format::MaxPixels = 4'000'000;
    format::MaxDecodeBytes = 256u << 20;
    return true;
  }();
  (void)ready;
  std::span<const uint8_t> in(data, size);
  auto cfg = ilbm::DecodeConfig(in);
  auto img = ilbm::Decode(in);
  if (img) {
    auto b = (*img)->Bounds();
    if (!cfg || cfg->Width != b.Dx() || cfg->Height != b.Dy()) __builtin_trap();
    if (int64_t(b.Dx()) * b.Dy() <= 65536 && encodable(**img)) roundTrip(**img);
  }
  if (auto m = made(in)) roundTrip(*m);
  return 0;
}

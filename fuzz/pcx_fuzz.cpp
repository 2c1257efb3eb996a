// PCX: files into Decode and DecodeConfig under lowered limits (bits per
// pixel 0, odd plane counts and lying windows must fail cleanly); what
// decodes is encoded and decoded again and must give the same pixels. The
// same bytes also make a small image of each kind the encoder takes, which
// must come back pixel for pixel.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "rasterkit/format/format.hpp"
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

// A small image of a kind the encoder writes exactly, from the input bytes.
std::shared_ptr<image::Image> made(std::span<const uint8_t> in) {
  if (in.size() < 3) return nullptr;
  int w = 1 + in[0] % 19, h = 1 + in[1] % 7, kind = in[2] % 4;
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
        for (int x = 0; x < w; ++x) p->SetColorIndex(x, y, next());  // past the palette: black both ways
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
  auto cfg = pcx::DecodeConfig(in);
  auto img = pcx::Decode(in);
  if (img) {
    auto b = (*img)->Bounds();
    if (!cfg || cfg->Width != b.Dx() || cfg->Height != b.Dy()) __builtin_trap();
    if (int64_t(b.Dx()) * b.Dy() <= 65536) roundTrip(**img);
  }
  if (auto m = made(in)) roundTrip(*m);
  return 0;
}

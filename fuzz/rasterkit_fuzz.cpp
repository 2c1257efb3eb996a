// Image files into the generic decoder (PNG, GIF and JPEG by their magic,
// and whatever else is registered), their configurations, the JPEG entry,
// and a PNG re-encode of small results. Limits are lowered so a hostile
// header fails on the size check or the decode budget, never by running the
// fuzzer out of memory.
#include <cstddef>
#include <cstdint>
#include <span>

#include "rasterkit/entries.hpp"
#include "rasterkit/format/format.hpp"
#include "rasterkit/image/decode.hpp"
#include "rasterkit/platform/codecs.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = [] {
    rasterkit::RegisterAll();
    rasterkit::format::MaxPixels = 4'000'000;
    rasterkit::format::MaxDecodeBytes = 256u << 20;
    return true;
  }();
  (void)ready;
  std::span<const uint8_t> in(data, size);
  auto cfg = rasterkit::image::DecodeConfig(in);
  auto d = rasterkit::image::Decode(in);
  if (d) {
    const auto& img = *d->Img;
    auto b = img.Bounds();
    if (cfg && cfg->Format == d->Format && (b.Dx() > cfg->Cfg.Width || b.Dy() > cfg->Cfg.Height)) __builtin_trap();
    // Every pixel of a small image, a diagonal of a large one.
    uint64_t sum = 0;
    if (int64_t(b.Dx()) * b.Dy() <= 65536) {
      for (int y = b.Min.Y; y < b.Max.Y; ++y)
        for (int x = b.Min.X; x < b.Max.X; ++x) {
          auto c = img.At(x, y);
          if (c.R > c.A || c.G > c.A || c.B > c.A) __builtin_trap();  // premultiplied
          sum += c.R;
        }
      std::vector<uint8_t> out;
      if (!rasterkit::platform::png::Encode(out, img)) {
        auto back = rasterkit::platform::png::Decode(out);
        if (!back || (*back)->Bounds().Dx() != b.Dx() || (*back)->Bounds().Dy() != b.Dy()) __builtin_trap();
      }
    } else {
      for (int i = 0; i < 256; ++i) sum += img.At(b.Min.X + i * b.Dx() / 256, b.Min.Y + i * b.Dy() / 256).A;
    }
    (void)img.Opaque();
    (void)sum;
  }
  (void)rasterkit::decodeJPEG(in);
  return 0;
}

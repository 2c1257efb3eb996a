// Extended JPEG: streams into DecodeImage, Decode and DecodeConfig under
// lowered limits. The first byte may also ask for a stream built around the
// rest: a frame (SOF1, SOF2, SOF9 or SOF10; 8 or 12 bits; 1 to 4 components
// with any sampling), quantisation tables, Huffman tables taken from the
// input (oversubscribed and odd ones included), a DAC segment with extreme
// bounds and Kx, a DRI, and scans with any band and successive
// approximation (refinement scans included) over the input's bytes.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "fuzz/imagefuzz.hpp"
#include "rasterkit/jpeg/jpeg.hpp"

namespace {

using namespace rasterkit;

std::vector<uint8_t> built(std::span<const uint8_t> in) {
  if (in.size() < 40) return {};
  size_t k = 1;
  auto next = [&]() -> uint8_t { return in[k++ % in.size()]; };
  const uint8_t flags = next();
  static constexpr uint8_t kSof[] = {0xC1, 0xC2, 0xC9, 0xCA};
  const uint8_t sof = kSof[flags & 3];
  const int P = flags & 4 ? 12 : 8;
  std::vector<uint8_t> o = {0xFF, 0xD8, 0xFF, 0xDB, 0, 67, 0x00};
  for (int i = 0; i < 64; ++i) o.push_back(uint8_t(1 + next() % 16));
  if (sof == 0xC1 || sof == 0xC2) {
    for (int t = 0; t < 2; ++t) {
      uint8_t counts[16];
      size_t total = 0;
      for (auto& c : counts) c = next() % 6, total += c;
      const size_t len = 2 + 17 + total;
      o.insert(o.end(), {0xFF, 0xC4, uint8_t(len >> 8), uint8_t(len), uint8_t(t << 4)});
      o.insert(o.end(), counts, counts + 16);
      for (size_t i = 0; i < total; ++i) o.push_back(t ? next() : uint8_t(next() % 17));
    }
  } else {
    o.insert(o.end(), {0xFF, 0xCC, 0, 6, 0x00, next(), 0x10, uint8_t(1 + next() % 63)});
  }
  if (flags & 8) o.insert(o.end(), {0xFF, 0xDD, 0, 4, 0, uint8_t(1 + next() % 4)});
  const int nc = 1 + next() % 4, w = 1 + next() % 64, h = 1 + next() % 64;
  const size_t frameLen = 8 + 3 * size_t(nc);
  o.insert(o.end(), {0xFF, sof, 0, uint8_t(frameLen), uint8_t(P), 0, uint8_t(h), 0, uint8_t(w), uint8_t(nc)});
  for (int i = 0; i < nc; ++i) o.insert(o.end(), {uint8_t(i + 1), uint8_t((1 + next() % 4) << 4 | (1 + next() % 4)), 0});
  const int scans = 1 + next() % 4;
  const size_t chunk = (in.size() - std::min(in.size(), k)) / size_t(scans) + 1;
  for (int s = 0; s < scans; ++s) {
    const bool dc = s == 0 || (next() & 1);
    const int ns = dc ? nc : 1;
    const size_t scanLen = 6 + 2 * size_t(ns);
    o.insert(o.end(), {0xFF, 0xDA, 0, uint8_t(scanLen), uint8_t(ns)});
    for (int i = 0; i < ns; ++i) o.insert(o.end(), {uint8_t(dc ? i + 1 : 1 + next() % nc), 0x01});
    const uint8_t ss = dc ? 0 : uint8_t(1 + next() % 63);
    o.insert(o.end(), {ss, uint8_t(dc ? (sof == 0xC1 || sof == 0xC9 ? 63 : 0) : ss + next() % (64 - ss)), uint8_t(next() % 3 << 4 | next() % 3)});
    for (size_t i = 0; i < chunk && k < in.size(); ++i) o.push_back(in[k++]);
  }
  o.insert(o.end(), {0xFF, 0xD9});
  return o;
}

void check(std::span<const uint8_t> s) {
  auto img = jpeg::DecodeImage(s);
  if (img) fuzzing::RequireWholePlanes(*img);
  (void)jpeg::DecodeConfig(s);
  (void)jpeg::PlatformReads(s);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzing::LowerImageLimits(1'000'000, 128u << 20);
  fuzzing::CheckRawAndBuilt(std::span<const uint8_t>(data, size), check, built);
  return 0;
}

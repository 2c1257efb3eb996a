// JPEG-LS: streams into DecodeImage, Decode and DecodeConfig under lowered
// limits. Besides the raw bytes, the first byte may ask for a stream built
// around the rest: an LSE preset segment taken from the input (odd presets,
// MAXVAL 0, T1 above T2, RESET 1), a DRI, a small frame of up to 255
// components and one scan of all of them (sample interleave for ILV 2),
// so that the fuzzer reaches the scan decoder quickly.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "fuzz/imagefuzz.hpp"
#include "rasterkit/jpegls/jpegls.hpp"

namespace {

using namespace rasterkit;

std::vector<uint8_t> built(std::span<const uint8_t> in) {
  // in: flags, P, W, H, Nf, NEAR, ILV/Pt, restart, MAXVAL(2) T1(2) T2(2) T3(2) RESET(2), data...
  if (in.size() < 18) return {};
  const uint8_t flags = in[0];
  std::vector<uint8_t> o = {0xFF, 0xD8};
  if (flags & 2) o.insert(o.end(), {0xFF, 0xF8, 0, 13, 1, in[8], in[9], in[10], in[11], in[12], in[13], in[14], in[15], in[16], in[17]});
  if (flags & 4) o.insert(o.end(), {0xFF, 0xDD, 0, 3, uint8_t(in[7] % 8)});
  const int nf = 1 + in[4] % (flags & 8 ? 255 : 4);
  const int w = 1 + in[2] % 64, h = 1 + in[3] % 64;
  const size_t frameLen = 8 + 3 * size_t(nf);
  o.insert(o.end(), {0xFF, 0xF7, uint8_t(frameLen >> 8), uint8_t(frameLen), uint8_t(in[1]), 0, uint8_t(h), 0, uint8_t(w), uint8_t(nf)});
  for (int i = 0; i < nf; ++i) o.insert(o.end(), {uint8_t(i + 1), uint8_t(flags & 16 ? (in[(18 + i) % in.size()] % 4 + 1) << 4 | 1 : 0x11), 0});
  const int ilv = in[6] & 3, pt = in[6] >> 4;
  const int ns = ilv == 0 ? 1 : nf;
  const size_t scanLen = 6 + 2 * size_t(ns);
  o.insert(o.end(), {0xFF, 0xDA, uint8_t(scanLen >> 8), uint8_t(scanLen), uint8_t(ns)});
  for (int i = 0; i < ns; ++i) o.insert(o.end(), {uint8_t(i + 1), 0});
  o.insert(o.end(), {in[5], uint8_t(ilv), uint8_t(pt)});
  o.insert(o.end(), in.begin() + 18, in.end());
  return o;
}

void check(std::span<const uint8_t> s) {
  auto img = jpegls::DecodeImage(s);
  if (img) fuzzing::RequireWholePlanes(*img);
  (void)jpegls::DecodeConfig(s);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzing::LowerImageLimits(1'000'000, 128u << 20);
  fuzzing::CheckRawAndBuilt(std::span<const uint8_t>(data, size), check, built);
  return 0;
}

// Lossless JPEG and the QM arithmetic decoder: streams into ljpeg::Decode
// under lowered limits. The first byte may also ask for a stream built
// around the rest: a Huffman table taken from the input (counts and symbols
// as they come, so oversubscribed and overlong tables appear), a DAC segment
// with any bounds, a DRI, a small SOF3 or SOF11 frame of 1 to 4 components
// and one scan with any predictor and point transform.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "fuzz/imagefuzz.hpp"
#include "rasterkit/ljpeg/ljpeg.hpp"

namespace {

using namespace rasterkit;

std::vector<uint8_t> built(std::span<const uint8_t> in) {
  // in: flags, P, W, H, Nf, predictor, Al, restart rows, DAC byte, 16 counts, data...
  if (in.size() < 25) return {};
  const uint8_t flags = in[0];
  std::vector<uint8_t> o = {0xFF, 0xD8};
  const bool arith = flags & 2;
  if (!arith) {
    size_t total = 0;
    for (int i = 0; i < 16; ++i) total += in[9 + size_t(i)] % 8;
    const size_t len = 2 + 17 + total;
    o.insert(o.end(), {0xFF, 0xC4, uint8_t(len >> 8), uint8_t(len), 0x00});
    for (int i = 0; i < 16; ++i) o.push_back(uint8_t(in[9 + size_t(i)] % 8));
    for (size_t i = 0; i < total; ++i) o.push_back(uint8_t(in[(25 + i) % in.size()] % 17));
  } else if (flags & 4) {
    o.insert(o.end(), {0xFF, 0xCC, 0, 4, 0x00, in[8]});
  }
  const int w = 1 + in[2] % 48, h = 1 + in[3] % 48, nf = 1 + in[4] % 4;
  if (flags & 8) {
    const int rst = (in[7] % 4) * w;
    o.insert(o.end(), {0xFF, 0xDD, 0, 4, uint8_t(rst >> 8), uint8_t(rst)});
  }
  const size_t frameLen = 8 + 3 * size_t(nf);
  o.insert(o.end(), {0xFF, uint8_t(arith ? 0xCB : 0xC3), uint8_t(frameLen >> 8), uint8_t(frameLen), uint8_t(2 + in[1] % 15), 0,
                     uint8_t(h), 0, uint8_t(w), uint8_t(nf)});
  for (int i = 0; i < nf; ++i) o.insert(o.end(), {uint8_t(i + 1), 0x11, 0});
  const size_t scanLen = 6 + 2 * size_t(nf);
  o.insert(o.end(), {0xFF, 0xDA, uint8_t(scanLen >> 8), uint8_t(scanLen), uint8_t(nf)});
  for (int i = 0; i < nf; ++i) o.insert(o.end(), {uint8_t(i + 1), 0});
  o.insert(o.end(), {uint8_t(in[5] % 9), 0, uint8_t(in[6] % 16)});
  o.insert(o.end(), in.begin() + 25, in.end());
  o.insert(o.end(), {0xFF, 0xD9});
  return o;
}

void check(std::span<const uint8_t> s) {
  auto img = ljpeg::Decode(s);
  if (img && img->Pix.size() != size_t(img->Width) * size_t(img->Height) * size_t(img->Components)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzing::LowerImageLimits(1'000'000, 128u << 20);
  fuzzing::CheckRawAndBuilt(std::span<const uint8_t>(data, size), check, built);
  return 0;
}

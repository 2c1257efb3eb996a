// JPEG 2000 syntax: bytes into parseCodestream, readJP2 (with its header
// boxes) and DecodeConfig, as they are and behind a valid SOC/SIZ or JP2
// signature so that the fuzzer reaches the marker segments (SIZ values near
// 2^32, NL 32, PPx 0, POC, PPM and PPT across tile-parts, Psot, XLBox,
// palette and channel boxes) quickly. Nothing may crash; memory stays
// bounded by the caps.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "rasterkit/format/format.hpp"
#include "rasterkit/jpeg2000/codestream.hpp"
#include "rasterkit/jpeg2000/jp2.hpp"
#include "rasterkit/jpeg2000/jpeg2000.hpp"

namespace {

using namespace rasterkit;

void syntax(std::span<const uint8_t> in) {
  auto cs = jpeg2000::parseCodestream(in);
  if (cs) {
    for (const auto& t : cs->tiles)
      if (t && t->parts == 0 && !t->data.empty()) __builtin_trap();
    if (int64_t(cs->tiles.size()) != cs->siz_.numXTiles * cs->siz_.numYTiles) __builtin_trap();
  }
  auto f = jpeg2000::readJP2(in);
  if (f) {
    jpeg2000::parseCodestream(f->codestream);
  }
  auto cfg = jpeg2000::DecodeConfig(in);
  if (cfg && (cfg->Width <= 0 || cfg->Height <= 0)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  format::MaxPixels = 1 << 20;
  format::MaxDecodeBytes = 64u << 20;
  std::span<const uint8_t> in(data, size);
  syntax(in);
  // Behind SOC and a SIZ marker code: the bytes then start with Lsiz.
  std::vector<uint8_t> cs{0xFF, 0x4F, 0xFF, 0x51};
  cs.insert(cs.end(), data, data + size);
  syntax(cs);
  // Behind the JP2 signature box.
  std::vector<uint8_t> jp2{0, 0, 0, 0x0C, 0x6A, 0x50, 0x20, 0x20, 0x0D, 0x0A, 0x87, 0x0A};
  jp2.insert(jp2.end(), data, data + size);
  syntax(jp2);
  return 0;
}

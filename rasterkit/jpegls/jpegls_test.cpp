#include "rasterkit/jpegls/jpegls.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "rasterkit/format/format.hpp"
#include "rasterkit/jpegls/charls_peer.hpp"
#include "rasterkit/testsupport/peer.hpp"

namespace rasterkit::jpegls {
namespace {

using charlspeer::Params;
using Bytes = std::vector<uint8_t>;

// Photo-like planes: smooth gradients (regular mode), flat patches (run
// mode, runs of every length) and noise, all within bits.
std::vector<uint16_t> samples(const Params& p, uint32_t seed = 1) {
  std::mt19937 rng(seed);
  const int maxv = (1 << p.bits) - 1;
  std::vector<uint16_t> out(size_t(p.width) * size_t(p.height) * size_t(p.comps));
  size_t i = 0;
  for (int c = 0; c < p.comps; ++c)
    for (int y = 0; y < p.height; ++y)
      for (int x = 0; x < p.width; ++x) {
        int64_t v;
        if ((x / 7 + y / 5 + c) % 3 == 0)
          v = int64_t(maxv) * ((x / 9 + y / 4) % 4) / 3;  // flat patches
        else
          v = int64_t(maxv) * (x + 2 * y + 5 * c) / (p.width + 2 * p.height + 10) + int64_t(rng() % 9) - 4;
        out[i++] = uint16_t(std::clamp<int64_t>(v, 0, maxv));
      }
  return out;
}

// Our decoded components as the planes CharLS gives.
std::vector<uint16_t> planesOf(const Image& img) {
  std::vector<uint16_t> out;
  for (auto& c : img.Components) out.insert(out.end(), c.Data.begin(), c.Data.end());
  return out;
}

// The first difference of two plane sets, as text; "" when equal.
std::string firstDifference(const std::vector<uint16_t>& want, const std::vector<uint16_t>& got, int width) {
  if (want.size() != got.size()) return "sizes " + std::to_string(want.size()) + " and " + std::to_string(got.size());
  for (size_t i = 0; i < want.size(); ++i)
    if (want[i] != got[i])
      return "sample " + std::to_string(i) + " (x " + std::to_string(int(i % size_t(width))) + "): want " +
             std::to_string(want[i]) + " got " + std::to_string(got[i]);
  return "";
}

struct CharlsCase {
  std::string name;
  Params p;
};
void PrintTo(const CharlsCase& c, std::ostream* os) { *os << c.name; }

std::vector<CharlsCase> charlsCases() {
  std::vector<CharlsCase> cs;
  const int sizes[][2] = {{1, 1}, {17, 9}, {64, 33}, {127, 21}};
  int s = 0;
  for (int bits : {2, 8, 12, 16})
    for (int near : {0, 1, 2, 3})
      for (int comps : {1, 3})
        for (int ilv : {0, 1, 2}) {
          if (comps == 1 && ilv != 0) continue;
          if (near > ((1 << bits) - 1) / 2) continue;
          Params p;
          p.bits = bits, p.near = near, p.comps = comps, p.ilv = ilv;
          p.width = sizes[s % 4][0], p.height = sizes[s % 4][1];
          ++s;
          cs.push_back({"P" + std::to_string(bits) + "_near" + std::to_string(near) + "_c" + std::to_string(comps) +
                            "_ilv" + std::to_string(ilv) + "_" + std::to_string(p.width) + "x" +
                            std::to_string(p.height),
                        p});
        }
  // Preset coding parameters: thresholds, RESET and a smaller MAXVAL.
  auto preset = [&](std::string name, int bits, int comps, int ilv, int near, charls::jpegls_pc_parameters pc) {
    Params p;
    p.bits = bits, p.comps = comps, p.ilv = ilv, p.near = near, p.width = 45, p.height = 23, p.presets = pc;
    cs.push_back({"preset_" + name, p});
  };
  preset("thresholds_8", 8, 1, 0, 0, {0, 4, 9, 25, 0});
  preset("reset32_8", 8, 3, 1, 0, {0, 0, 0, 0, 32});
  preset("reset3_16", 16, 1, 0, 1, {0, 0, 0, 0, 3});
  // No MAXVAL presets: CharLS 2.4 codes a stream with a preset MAXVAL below
  // 2^P - 1 as if it were 2^P - 1 (it even reconstructs samples above it);
  // a smaller MAXVAL is covered by the point-transform cases.
  preset("all_12_near2_ilv1", 12, 3, 1, 2, {0, 10, 40, 120, 100});
  return cs;
}

class CharlsPeer : public testing::TestWithParam<CharlsCase> {};

TEST_P(CharlsPeer, DecodesAsCharls) {
  Params p = GetParam().p;
  auto src = samples(p);
  if (p.presets.maximum_sample_value)
    for (auto& v : src) v = std::min<uint16_t>(v, uint16_t(p.presets.maximum_sample_value));
  const Bytes stream = charlspeer::encode(src, p);
  const auto want = charlspeer::decode(stream, p);
  if (p.near == 0) ASSERT_EQ(want, src);
  auto img = DecodeImage(stream);
  ASSERT_TRUE(img) << img.error().Text();
  EXPECT_EQ(img->Width, p.width);
  EXPECT_EQ(img->Height, p.height);
  EXPECT_EQ(img->Precision, p.bits);
  ASSERT_EQ(int(img->Components.size()), p.comps);
  EXPECT_EQ(firstDifference(want, planesOf(*img), p.width), "");
}

INSTANTIATE_TEST_SUITE_P(Table, CharlsPeer, testing::ValuesIn(charlsCases()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace rasterkit::jpegls

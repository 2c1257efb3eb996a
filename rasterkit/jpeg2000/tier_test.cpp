// Edge cases of packets, code-blocks and reconstruction.
#include <gtest/gtest.h>

#include "rasterkit/jpeg2000/testsupport/codestreams.hpp"
#include "rasterkit/jpeg2000/tier1.hpp"
#include "rasterkit/jpeg2000/tier2.hpp"
#include "rasterkit/testsupport/pnm.hpp"

namespace rasterkit::jpeg2000 {
namespace {

using namespace testutil;

// Bits written most significant first, with a stuffed 0 after each 0xFF.
Bytes packBits(const std::string& bits) {
  Bytes out;
  int n = 0, cap = 8;
  uint8_t cur = 0;
  for (char ch : bits) {
    cur = uint8_t(cur << 1 | (ch == '1'));
    if (++n == cap) {
      out.push_back(cur);
      cap = cur == 0xFF ? 7 : 8;
      cur = 0, n = 0;
    }
  }
  if (n) out.push_back(uint8_t(cur << (cap - n)));
  return out;
}

TEST(Tier2, NumPassesCodewords) {
  struct Case {
    const char* bits;
    int want;
  } cases[] = {{"0", 1},          {"10", 2},           {"1100", 3},           {"1110", 5},
               {"111100000", 6},  {"111111110", 36},   {"1111111110000000", 37}, {"1111111111111111", 164}};
  for (const auto& c : cases) {
    Bytes b = packBits(c.bits);
    bitReader br{b.data(), b.size()};
    int n = 0;
    ASSERT_TRUE(numPasses(br, n)) << c.bits;
    EXPECT_EQ(n, c.want) << c.bits;
  }
  bitReader empty;
  int n;
  EXPECT_FALSE(numPasses(empty, n));
}

TEST(Tier2, BitReaderSkipsStuffedBitsAndAligns) {
  Bytes b{0xFF, 0x7F, 0x80};
  bitReader br{b.data(), b.size()};
  uint32_t v;
  ASSERT_TRUE(br.bits(8, v));
  EXPECT_EQ(v, 0xFFu);
  ASSERT_TRUE(br.bits(7, v));  // the next byte gives its 7 low bits
  EXPECT_EQ(v, 0x7Fu);
  // A header ending on a 0xFF byte skips the byte after it.
  Bytes c{0xFF, 0x00, 0xAA};
  bitReader end{c.data(), c.size()};
  int bit;
  ASSERT_TRUE(end.bit(bit));
  end.align();
  EXPECT_EQ(end.pos, 2u);
}

// A code-block first included in layer 2: its inclusion tree is read with
// thresholds 1, 2 and 3 in layers 0, 1 and 2.
TEST(Tier2, InclusionTagTreeOverLayers) {
  // One leaf: layer 0 reads 0 (low becomes 1 = threshold), layer 1 reads 0,
  // layer 2 reads 1 (value 2).
  std::vector<ttNode> nodes(size_t(ttNodes(1, 1)));
  Bytes b = packBits("001");
  bitReader br{b.data(), b.size()};
  int32_t v;
  for (int l = 0; l < 3; ++l) {
    ASSERT_TRUE(ttDecode(nodes.data(), 1, 1, 0, 0, l + 1, br, v)) << l;
    EXPECT_EQ(v <= l, l == 2) << "layer " << l;
  }
  EXPECT_EQ(v, 2);
  // A 3 × 2 tree: the root's value bounds every leaf; leaves keep theirs.
  std::vector<ttNode> t(size_t(ttNodes(3, 2)));
  EXPECT_EQ(t.size(), 3u * 2 + 2 * 1 + 1);
  Bytes z = packBits("01" "1" "1" "01");  // root 1; node 1; leaf (0,0) 1; leaf (1,0) 2
  bitReader zr{z.data(), z.size()};
  ASSERT_TRUE(ttDecode(t.data(), 3, 2, 0, 0, 1 << 30, zr, v));
  EXPECT_EQ(v, 1);
  ASSERT_TRUE(ttDecode(t.data(), 3, 2, 1, 0, 1 << 30, zr, v));
  EXPECT_EQ(v, 2);
}

TEST(Tier2, SegmentLengthsOfEachStyle) {
  struct Case {
    const char* name;
    int style;
    std::vector<int> want;  // passes per segment for 20 passes in one packet
  } cases[] = {
      {"bypass", 0x01, {10, 2, 1, 2, 1, 2, 1, 1}},
      {"termination on each pass", 0x04, std::vector<int>(20, 1)},
      {"neither", 0x00, {20}},
  };
  for (const auto& c : cases) {
    std::vector<int> got;
    int passes = 0, left = 20;
    while (left > 0) {
      int max = segmentEnd(passes, c.style) - passes + 1;
      int d = std::min(max, left);
      got.push_back(d);
      passes += d, left -= d;
    }
    EXPECT_EQ(got, c.want) << c.name;
  }
  EXPECT_EQ(segmentEnd(0, 0), 164);
}

TEST(Tier1, EmptySegmentAndStuckReaders) {
  // An empty segment starts the MQ decoder on 0xFF bytes and decodes.
  mqDecoder mq;
  mq.resetContexts();
  mq.init({});
  for (int i = 0; i < 100; ++i) mq.next(i % 19);
  // 0xFF followed by a byte above 0x8F: the raw reader delivers 1 bits.
  Bytes b{0x00, 0xFF, 0x90, 0x00};
  rawDecoder raw;
  raw.init(b);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(raw.bit(), 0);
  for (int i = 0; i < 40; ++i) EXPECT_EQ(raw.bit(), 1) << i;
  // After 0xFF and a byte at most 0x8F, 7 bits of it come out.
  Bytes c{0xFF, 0x55};
  raw.init(c);
  for (int i = 0; i < 8; ++i) raw.bit();
  uint32_t v = 0;
  for (int i = 0; i < 7; ++i) v = v << 1 | uint32_t(raw.bit());
  EXPECT_EQ(v, 0x55u);
}

TEST(Tier1, BlocksWithoutDataAreZero) {
  t1 dec;
  codeblock cb;
  cb.x1 = 3, cb.y1 = 2;
  std::vector<int32_t> out(6, 7);
  dec.decodeBlock(cb, 0, 5, 0, out.data(), 3, 0, 0);
  EXPECT_EQ(out, std::vector<int32_t>(6, 0));
  // Planes not positive: zeroBP at or above Mb.
  cb.segs.push_back({Bytes{0x12, 0x34}, 1, 164});
  cb.passes = 1;
  cb.zeroBP = 5;
  out.assign(6, 7);
  dec.decodeBlock(cb, 0, 5, 0, out.data(), 3, 0, 0);
  EXPECT_EQ(out, std::vector<int32_t>(6, 0));
}

TEST(Reconstruct, OneSampleRowsAndRounding) {
  struct Case {
    int32_t v;
    int64_t i0;
    int32_t want;
  } ints[] = {{5, 1, 2}, {-5, 1, -2}, {5, 0, 5}, {-5, 2, -5}};
  for (const auto& c : ints) {
    int32_t v = c.v;
    filter53(&v, 1, c.i0);
    EXPECT_EQ(v, c.want) << c.v << " at " << c.i0;
  }
  double d = 5;
  filter97(&d, 1, 3);
  EXPECT_EQ(d, 2.5);
  d = 5;
  filter97(&d, 1, 4);
  EXPECT_EQ(d, 5);

  // Ties to even before the level shift; clamps of each kind.
  EXPECT_EQ(storeSample(2.5, 8, true), 2);
  EXPECT_EQ(storeSample(3.5, 8, true), 4);
  EXPECT_EQ(storeSample(-2.5, 8, true), -2);
  EXPECT_EQ(storeSample(int64_t(-130), 8, false), 0);
  EXPECT_EQ(storeSample(int64_t(200), 8, true), 127);
  EXPECT_EQ(storeSample(int64_t(0), 8, false), 128);
  EXPECT_EQ(storeSample(int64_t(1) << 40, 31, false), 0x7FFFFFFF);

  // The row store gives storeSample's value for every sample: ties, values
  // just off a tie, both clamps, and far outside every range.
  const std::vector<double> values = {0.0,    0.5,     1.5,       2.5,     -0.5,    -1.5,       -2.5,
                                      127.5,  128.5,   -128.5,    255.49,  255.5,   0.4999999999, 1e300,
                                      -1e300, 2047.5,  -2048.5,   4095.5,  1e10,    -1e10,      1073741823.5,
                                      -1073741824.5,   2147483646.5,      -3.0e9,   12.75,      -12.25};
  for (int prec : {1, 8, 12, 16, 30, 31}) {
    for (bool sgnd : {false, true}) {
      std::vector<int32_t> got(values.size());
      storeDoubles(values.data(), got.data(), int64_t(values.size()), prec, sgnd);
      for (size_t i = 0; i < values.size(); ++i) {
        EXPECT_EQ(got[i], storeSample(values[i], prec, sgnd)) << values[i] << " at " << prec << (sgnd ? " signed" : "");
      }
    }
  }

  // ROI shift 3: 15 (below 16) stays, −40 becomes −5; shifts of 29 and 30
  // compare in 64 bits.
  EXPECT_EQ(roiScale(15, 3), 15);
  EXPECT_EQ(roiScale(-40, 3), -5);
  EXPECT_EQ(roiScale(INT32_MIN + 1, 30), INT32_MIN + 1);
  EXPECT_EQ(roiScale(INT32_MIN, 30), -2);
  EXPECT_EQ(roiScale(0x7FFFFFFF, 30), 0x7FFFFFFF);
  EXPECT_EQ(roiScale(1 << 30, 29), 2);
}

// A whole lossless 5/3 row against a plain lifting with extended signals,
// with samples small enough for 32-bit lifting and (× 2^25) too large for it.
TEST(Reconstruct, Filter53MatchesExtendedLifting) {
  for (int64_t amp : {int64_t(1), int64_t(1) << 24, int64_t(1) << 25})
  for (int64_t n : {2, 3, 4, 7, 8}) {
    for (int64_t i0 : {0, 1, 2, 5}) {
      std::vector<int32_t> y(static_cast<size_t>(n));
      for (int64_t i = 0; i < n; ++i) y[size_t(i)] = int32_t(((i * 37 + i0 * 11) % 23 - 11) * amp);
      // Reference: extend by 2 on each side (periodic symmetric), lift, copy back.
      auto pse = [&](int64_t m) {
        int64_t p = 2 * n - 2;
        m %= p;
        if (m < 0) m += p;
        return std::min(m, p - m);
      };
      std::vector<int64_t> e(static_cast<size_t>(n + 4));
      for (int64_t k = 0; k < n + 4; ++k) e[size_t(k)] = y[size_t(pse(k - 2))];
      auto at = [&](int64_t x) -> int64_t& { return e[size_t(x - i0 + 2)]; };
      for (int64_t x = i0 - 1; x <= i0 + n; ++x)
        if ((x & 1) == 0) at(x) -= (at(x - 1) + at(x + 1) + 2) >> 2;
      for (int64_t x = i0; x < i0 + n; ++x)
        if (x & 1) at(x) += (at(x - 1) + at(x + 1)) >> 1;
      filter53(y.data(), n, i0);
      for (int64_t k = 0; k < n; ++k)
        EXPECT_EQ(y[size_t(k)], at(i0 + k)) << "amp " << amp << " n " << n << " i0 " << i0 << " k " << k;
    }
  }
}

Image decodeBytes(const Bytes& b) {
  platform::Context ctx;
  auto img = DecodeCodestream(ctx, b);
  EXPECT_TRUE(img) << (img ? "" : img.error().Text());
  return img ? *img : Image{};
}

TEST(Decode, CodestreamEdges) {
  peer::Scratch s;
  Bytes src = photo(97, 61);
  peer::writeAll(s.path("src.ppm"), src);
  peer::run("opj_compress -i '" + s.path("src.ppm") + "' -o '" + s.path("sop.j2k") + "' -n 3 -SOP >/dev/null 2>&1");
  Bytes sop = peer::readAll(s.path("sop.j2k"));
  Image full = decodeBytes(sop);

  // SOP announced but missing in front of the packets: nothing is skipped.
  Bytes noSop;
  for (size_t i = 0; i < sop.size();) {
    if (i + 6 <= sop.size() && sop[i] == 0xFF && sop[i + 1] == 0x91 && sop[i + 2] == 0 && sop[i + 3] == 4) {
      i += 6;
      continue;
    }
    noSop.push_back(sop[i++]);
  }
  // Psot 0: the tile-part runs to the end, so the lengths need no fixing.
  for (const TilePart& t : tileParts(noSop)) {
    for (int k = 6; k < 10; ++k) noSop[t.start + size_t(k)] = 0;
  }
  Image same = decodeBytes(noSop);
  ASSERT_EQ(same.Components.size(), 3u);
  for (size_t c = 0; c < 3; ++c) EXPECT_EQ(*same.Components[c].Data, *full.Components[c].Data) << c;

  // A tile cut inside its data decodes with what is there.
  Bytes cut(sop.begin(), sop.begin() + std::ptrdiff_t(sop.size() * 2 / 3));
  Image part = decodeBytes(cut);
  EXPECT_EQ(part.Components.size(), 3u);

  // ε = 0 with no guard bits and no ROI: Mb = −1 is refused.
  SizSpec sz;
  Bytes b{0xFF, 0x4F};
  b = cat(b, seg(0xFF51, sizBody(sz)));
  b = cat(b, seg(0xFF52, codBody(1)));
  b = cat(b, seg(0xFF5C, Bytes{0x00, 0, 0, 0, 0}));
  b = cat(cat(b, tilePart(0, 0, {}, Bytes{0})), Bytes{0xFF, 0xD9});
  platform::Context ctx;
  auto img = DecodeCodestream(ctx, b);
  ASSERT_FALSE(img);
  EXPECT_EQ(img.error().Text(), "jpeg2000: -1 bit-planes in a sub-band (at most 30)");
  // Too few steps for the sub-bands.
  b = Bytes{0xFF, 0x4F};
  b = cat(b, seg(0xFF51, sizBody(sz)));
  b = cat(b, seg(0xFF52, codBody(1)));
  b = cat(b, seg(0xFF5C, Bytes{0x40, 0x40, 0x48}));
  b = cat(cat(b, tilePart(0, 0, {}, Bytes{0})), Bytes{0xFF, 0xD9});
  img = DecodeCodestream(ctx, b);
  ASSERT_FALSE(img);
  EXPECT_EQ(img.error().Text(), "jpeg2000: 2 quantization steps for sub-band 2");
}

// RPCL with two components, one of them half as wide (XRsiz 2): lossless.
TEST(Decode, RPCLWithSubsampledComponent) {
  peer::Scratch s;
  Bytes raw;
  std::vector<int> want0, want1;
  for (int y = 0; y < 40; ++y)
    for (int x = 0; x < 64; ++x) raw.push_back(uint8_t(x * 3 + y)), want0.push_back(x * 3 + y);
  for (int y = 0; y < 40; ++y)
    for (int x = 0; x < 32; ++x) raw.push_back(uint8_t(x * 5 + 2 * y)), want1.push_back(x * 5 + 2 * y);
  peer::writeAll(s.path("s.raw"), raw);
  peer::run("opj_compress -i '" + s.path("s.raw") + "' -o '" + s.path("o.j2k") +
            "' -F 64,40,2,8,u@1x1:2x1 -p RPCL -n 3 -c [8,8],[8,8],[8,8] -mct 0 >/dev/null 2>&1");
  Image img = decodeBytes(peer::readAll(s.path("o.j2k")));
  ASSERT_EQ(img.Components.size(), 2u);
  EXPECT_EQ(img.Components[1].Width, 32);
  EXPECT_EQ(std::vector<int>(img.Components[0].Data->begin(), img.Components[0].Data->end()), want0);
  EXPECT_EQ(std::vector<int>(img.Components[1].Data->begin(), img.Components[1].Data->end()), want1);
}

}  // namespace
}  // namespace rasterkit::jpeg2000

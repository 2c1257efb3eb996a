/*
 * Runs the encoder and decoder against each other, and each against fixed bytes. encode and decode
 * cut their input at random places, so the state carried between calls is tested along with the
 * coding. The generators made here have fixed seeds, which keeps the cuts the same from run to
 * run.
 */
#include "pkg/filexfer/lzw.hpp"

#include <gtest/gtest.h>

#include <random>

#include "pkg/filexfer/errors.hpp"
#include "pkg/filexfer/testsupport/rig.hpp"

namespace filexfer {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes encode(const Bytes& in, std::mt19937& rng) {
  lzwEncoder e;
  Bytes out;
  for (size_t i = 0; i < in.size();) {
    size_t n = std::min<size_t>(in.size() - i, rng() % 5000);
    e.WriteTo(std::span(in).subspan(i, n), out);
    i += n;
  }
  e.CloseTo(out);
  return out;
}

// Feeds the stream in random pieces, final only on the last call.
base::Result<Bytes> decode(const Bytes& z, std::mt19937& rng) {
  lzwDecoder d;
  Bytes out;
  size_t i = 0;
  do {
    size_t n = std::min<size_t>(z.size() - i, rng() % 3000);
    d.Feed(std::span(z).subspan(i, n));
    i += n;
    if (auto err = d.run(i == z.size(), out)) return base::Fail(err);
  } while (i < z.size());
  return out;
}

// Text with some repetition, then random bytes: the table fills and the
// ratio falls, so CLEAR codes occur.
Bytes mixed(size_t text, size_t random) {
  Bytes d;
  std::mt19937 rng(7);
  static const char* words[] = {"alpha ", "beta ", "gamma ", "delta\n", "epsilon ", "zeta ", "eta ", "theta\n"};
  while (d.size() < text) {
    const char* w = words[rng() % 8];
    d.insert(d.end(), w, w + strlen(w));
    if (rng() % 7 == 0) d.push_back(static_cast<uint8_t>('0' + rng() % 10));
  }
  auto r = rig::RandomBytes(random, 9);
  d.insert(d.end(), r.begin(), r.end());
  return d;
}

TEST(LZW, ShortStreams) {
  // An empty stream is the header alone; 0x8C is block mode, 0x80, plus the code width, 12.
  EXPECT_EQ(lzwEncoder().Close(), (Bytes{0x1F, 0x9D, 0x8C}));
  lzwEncoder e;
  // Only the header comes back here, as the byte waits in ent_ for a longer match. Close packs it
  // in nine bits, hence two bytes.
  Bytes out = e.Write(Bytes{0x41});
  auto rest = e.Close();
  out.insert(out.end(), rest.begin(), rest.end());
  EXPECT_EQ(out, (Bytes{0x1F, 0x9D, 0x8C, 0x41, 0x00}));
}

TEST(LZW, RoundTrips) {
  struct Case {
    const char* name;
    Bytes data;
  };
  Bytes as(100000, 'A');
  // Each code stands for one more zero than the last, so 3 MiB take about 2500 codes: enough to
  // reach 12 bits, too few to fill the table.
  Bytes zeros(3 << 20, 0);
  Bytes counting;
  for (int i = 0; i < 300000; i++) counting.push_back(static_cast<uint8_t>(i * 7 + (i >> 9)));
  const Case cases[] = {
      {"empty", {}},
      {"one byte", {0x41}},
      {"AAAA (the code that is not yet in the table)", as},
      {"zeros", zeros},
      {"random", rig::RandomBytes(200000, 3)},
      {"counting", counting},
      {"text then random (CLEAR codes)", mixed(300000, 300000)},
  };
  std::mt19937 rng(1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto z = encode(c.data, rng);
    auto back = decode(z, rng);
    ASSERT_TRUE(back) << back.error().Text();
    EXPECT_TRUE(*back == c.data) << back->size() << " of " << c.data.size();
  }
}

TEST(LZW, DecoderRejects) {
  struct Case {
    const char* name;
    Bytes z;
  };
  // Codes here are 9 bits, low bits first: 0x01 0x01 reads as 257, and 0x41 0x58 0x02 as 65, then
  // 44 + 256 = 300.
  const Case cases[] = {
      {"16-bit codes", {0x1F, 0x9D, 0x90, 0x41, 0x00}},
      {"no block mode", {0x1F, 0x9D, 0x0C, 0x41, 0x00}},
      {"wrong magic", {0x1F, 0x8B, 0x8C, 0x41, 0x00}},
      {"first code above 255", {0x1F, 0x9D, 0x8C, 0x01, 0x01}},
      // 0x41, then code 300 while the next free code is 257.
      {"code above the next free one", {0x1F, 0x9D, 0x8C, 0x41, 0x58, 0x02}},
      {"cut-off header", {0x1F, 0x9D}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    lzwDecoder d;
    d.Feed(c.z);
    // The cut-off header needs final to fail; without it, two bytes just wait for the third.
    auto r = d.run(true);
    ASSERT_FALSE(r);
    EXPECT_TRUE(base::Is(r.error(), ErrBadCompressedData));
  }
}

TEST(LZW, PartialGroupWaits) {
  Bytes in(5000, 0);
  for (size_t i = 0; i < in.size(); i++) in[i] = static_cast<uint8_t>(i % 13);
  lzwEncoder e;
  auto z = e.Write(in);
  auto rest = e.Close();
  z.insert(z.end(), rest.begin(), rest.end());
  // Header and four bytes: less than a 9-byte group, nothing comes out.
  lzwDecoder d;
  d.Feed(std::span(z).first(7));
  auto none = d.run(false);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  // The rest of the group arrives: its eight codes are decoded.
  d.Feed(std::span(z).subspan(7, 5));
  auto some = d.run(false);
  ASSERT_TRUE(some);
  EXPECT_FALSE(some->empty());
  Bytes all = *some;
  // The same decoder goes on with its table and position, so the pieces join without a gap.
  d.Feed(std::span(z).subspan(12));
  auto last = d.run(true);
  ASSERT_TRUE(last);
  all.insert(all.end(), last->begin(), last->end());
  EXPECT_EQ(all, in);
}

}  // namespace
}  // namespace filexfer

// Tier 1 (T.800 Annexes C and D): the MQ arithmetic decoder, the raw bit
// reader of the bypass mode, and the three coding passes that turn one
// code-block's codeword segments into coefficients.
//
// A t1 belongs to one worker and is reused for every block it decodes: its
// arrays are sized once for the largest block (2^12 samples) so decoding
// allocates nothing. Each sample keeps a 16-bit flag word that also holds the
// significance of its eight neighbours and the signs of the four direct ones,
// updated when a neighbour becomes significant; contexts are then one table
// look-up on the flag word. The words are laid out in the passes' scan
// order: stripe by stripe, the four words of a stripe column side by side,
// so a column is tested (and most often skipped) with one 64-bit load. There
// is no error path: damaged or short data decode to some values.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace rasterkit::jpeg2000 {

struct segment {
  std::vector<uint8_t> data;
  int passes = 0;
  int maxPasses = 0;
};

struct codeblock {
  int64_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;  // in sub-band coordinates
  bool included = false;
  int lblock = 3;
  int zeroBP = 0;
  int passes = 0;
  std::vector<segment> segs;
};

struct mqDecoder {
  const uint8_t* data = nullptr;
  size_t size = 0;
  size_t bp = 0;
  uint32_t c = 0, a = 0;
  int ct = 0;
  uint8_t cx[19] = {};  // per context: state index × 2 + MPS

  void init(std::span<const uint8_t> d);
  void resetContexts();
  int decode(int ctx);  // inlined into the passes (tier1.cpp)
  int next(int ctx);    // the same decision, out of line
  uint8_t byteAt(size_t i) const { return i < size ? data[i] : 0xFF; }
  void byteIn();
};

struct rawDecoder {
  const uint8_t* data = nullptr;
  size_t size = 0;
  size_t bp = 0;
  uint32_t c = 0;
  int ct = 0;
  void init(std::span<const uint8_t> d) {
    data = d.data(), size = d.size(), bp = 0, c = 0, ct = 0;
  }
  int bit();
};

// The max-shift region-of-interest rule on a half-unit coefficient:
// magnitudes of at least 2^(s+1) are shifted down by s (in 64 bits, s up to
// 30 and any v).
inline int32_t roiScale(int32_t v, int s) {
  const int64_t m = v < 0 ? -int64_t(v) : v;
  if (s <= 0 || m < (int64_t(1) << (s + 1))) return v;
  return int32_t(v < 0 ? -(m >> s) : (m >> s));
}

// The largest code-block: xcb + ycb ≤ 12.
inline constexpr int kMaxBlockSamples = 1 << 12;

// Flag words of a w × h block: a border column each side and a border stripe
// above and below, four words a stripe column: (⌈h / 4⌉ + 2) × (w + 2) × 4.
constexpr size_t flagEntries(size_t w, size_t h) { return ((h + 3) / 4 + 2) * (w + 2) * 4; }
// The most any allowed block needs (w and h at most 1024, w × h ≤ 2^12).
constexpr size_t maxFlagEntries() {
  size_t m = 0;
  for (size_t w = 1; w <= 1024; ++w) {
    const size_t h = kMaxBlockSamples / w < 1024 ? kMaxBlockSamples / w : 1024;
    if (flagEntries(w, h) > m) m = flagEntries(w, h);
  }
  return m;
}
inline constexpr size_t kFlagEntries = maxFlagEntries();

class t1 {
 public:
  // What the arrays of one state hold.
  static constexpr size_t kArrayBytes = (sizeof(uint16_t) + sizeof(uint32_t)) * kFlagEntries;
  t1();
  // Decodes cb (of a band with orientation orient and mb magnitude
  // bit-planes) into the state; false when the block has no coefficients
  // (every one is 0) and nothing was decoded.
  bool decode(const codeblock& cb, int orient, int mb, int style);
  // The coefficients of the block last decoded, row y at out + y × stride:
  // in half units, shifted down by the region-of-interest rule when roi > 0,
  // then halved (truncated towards 0) when halve is set.
  void put(int32_t* out, int64_t stride, int roi, bool halve) const;
  // The same, multiplied by scale instead.
  void put(double* out, int64_t stride, int roi, double scale) const;
  // decode, then its coefficients in half units into out at
  // (oy + y) × ow + ox + x, or zeros.
  void decodeBlock(const codeblock& cb, int orient, int mb, int style, int32_t* out, int64_t ow, int64_t ox,
                   int64_t oy);

 private:
  // The passes; Raw for the bypassed (raw) significance and refinement
  // passes, Causal for vertically causal contexts.
  template <bool Raw, bool Causal>
  void sigPass(int p);
  template <bool Raw, bool Causal>
  void refinePass(int p);
  template <bool Causal>
  void cleanupPass(int p, bool segsym);
  void becomeSignificant(size_t i, int row, int neg);

  int w_ = 0, h_ = 0;
  size_t cs_ = 0;                // words a stripe: (w + 2) × 4
  std::vector<uint16_t> flags_;  // sample (x, y) at (y / 4 + 1) × cs_ + (x + 1) × 4 + y mod 4
  std::vector<uint32_t> mag_;    // indexed as flags_; set when a sample becomes significant
  mqDecoder mq_;
  rawDecoder raw_;
  const uint8_t* zc_ = nullptr;  // the zero-coding table of the block's orientation
  bool causal_ = false;
};

}  // namespace rasterkit::jpeg2000

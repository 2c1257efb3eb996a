#include "rasterkit/jpeg2000/tier1.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

namespace rasterkit::jpeg2000 {

namespace {

// Neighbour significance bits of a flag word, and the signs of the four
// direct neighbours (valid when the neighbour is significant).
enum : uint16_t {
  kNW = 1 << 0, kN = 1 << 1, kNE = 1 << 2, kW = 1 << 3, kE = 1 << 4, kSW = 1 << 5, kS = 1 << 6, kSE = 1 << 7,
  kNegN = 1 << 8, kNegW = 1 << 9, kNegE = 1 << 10, kNegS = 1 << 11,
  kSig = 1 << 12, kVisit = 1 << 13, kRefined = 1 << 14, kNeg = 1 << 15,
};
// In vertically causal mode the last row of a stripe does not see below.
constexpr uint16_t kCausalMask = uint16_t(~(kSW | kS | kSE | kNegS));

// T.800 Table C.2: Qe, NMPS, NLPS, SWITCH for each of the 47 states.
constexpr struct {
  uint16_t qe;
  uint8_t nmps, nlps, sw;
} kQe[47] = {
    {0x5601, 1, 1, 1},   {0x3401, 2, 6, 0},   {0x1801, 3, 9, 0},   {0x0AC1, 4, 12, 0},  {0x0521, 5, 29, 0},
    {0x0221, 38, 33, 0}, {0x5601, 7, 6, 1},   {0x5401, 8, 14, 0},  {0x4801, 9, 14, 0},  {0x3801, 10, 14, 0},
    {0x3001, 11, 17, 0}, {0x2401, 12, 18, 0}, {0x1C01, 13, 20, 0}, {0x1601, 29, 21, 0}, {0x5601, 15, 14, 1},
    {0x5401, 16, 14, 0}, {0x5101, 17, 15, 0}, {0x4801, 18, 16, 0}, {0x3801, 19, 17, 0}, {0x3401, 20, 18, 0},
    {0x3001, 21, 19, 0}, {0x2801, 22, 19, 0}, {0x2401, 23, 20, 0}, {0x2201, 24, 21, 0}, {0x1C01, 25, 22, 0},
    {0x1801, 26, 23, 0}, {0x1601, 27, 24, 0}, {0x1401, 28, 25, 0}, {0x1201, 29, 26, 0}, {0x1101, 30, 27, 0},
    {0x0AC1, 31, 28, 0}, {0x09C1, 32, 29, 0}, {0x08A1, 33, 30, 0}, {0x0521, 34, 31, 0}, {0x0441, 35, 32, 0},
    {0x02A1, 36, 33, 0}, {0x0221, 37, 34, 0}, {0x0141, 38, 35, 0}, {0x0111, 39, 36, 0}, {0x0085, 40, 37, 0},
    {0x0049, 41, 38, 0}, {0x0025, 42, 39, 0}, {0x0015, 43, 40, 0}, {0x0009, 44, 41, 0}, {0x0005, 45, 42, 0},
    {0x0001, 45, 43, 0}, {0x5601, 46, 46, 0},
};

// The sign look-up index of a flag word: N, W, E, S significance and signs.
inline int signIndex(uint16_t f) {
  return (f >> 1 & 1) | (f >> 2 & 2) | (f >> 2 & 4) | (f >> 3 & 8) | (f >> 4 & 0xF0);
}

// The same table over (state, MPS) pairs, so one byte per context holds both
// and each decision is one look-up: the next pair after an MPS and an LPS.
struct MqState {
  uint32_t qe;
  uint8_t mps, nmps, nlps;
};
struct Tables {
  std::array<MqState, 94> mq;
  uint8_t zc[4][256];
  uint8_t sign[256];  // context << 1 | XOR bit
  uint8_t signOfFlags[2048];  // the same by bits 1 … 11 of a flag word
  Tables() {
    for (int i = 0; i < 47; ++i)
      for (int m = 0; m < 2; ++m) {
        MqState& s = mq[size_t(2 * i + m)];
        s.qe = kQe[i].qe;
        s.mps = uint8_t(m);
        s.nmps = uint8_t(2 * kQe[i].nmps + m);
        s.nlps = uint8_t(2 * kQe[i].nlps + (kQe[i].sw ? 1 - m : m));
      }
    for (int nb = 0; nb < 256; ++nb) {
      int h = !!(nb & kW) + !!(nb & kE), v = !!(nb & kN) + !!(nb & kS);
      int d = !!(nb & kNW) + !!(nb & kNE) + !!(nb & kSW) + !!(nb & kSE);
      auto llTable = [](int h, int v, int d) {
        if (h == 2) return 8;
        if (h == 1) return v >= 1 ? 7 : d >= 1 ? 6 : 5;
        if (v == 2) return 4;
        if (v == 1) return 3;
        return d >= 2 ? 2 : d;
      };
      int hv = h + v, hh;
      if (d >= 3) hh = 8;
      else if (d == 2) hh = hv >= 1 ? 7 : 6;
      else if (d == 1) hh = hv >= 2 ? 5 : hv == 1 ? 4 : 3;
      else hh = hv >= 2 ? 2 : hv;
      zc[0][nb] = uint8_t(llTable(h, v, d));
      zc[1][nb] = uint8_t(llTable(v, h, d));
      zc[2][nb] = uint8_t(llTable(h, v, d));
      zc[3][nb] = uint8_t(hh);
    }
    for (int i = 0; i < 256; ++i) {
      auto contrib = [&](int sigBit, int negBit) { return (i >> sigBit & 1) ? ((i >> negBit & 1) ? -1 : 1) : 0; };
      int hc = std::clamp(contrib(1, 5) + contrib(2, 6), -1, 1);  // W, E
      int vc = std::clamp(contrib(0, 4) + contrib(3, 7), -1, 1);  // N, S
      int ctx, x = 0;
      if (hc == 1) ctx = vc == 1 ? 13 : vc == 0 ? 12 : 11;
      else if (hc == 0) ctx = vc == 0 ? 9 : 10, x = vc == -1;
      else ctx = vc == 1 ? 11 : vc == 0 ? 12 : 13, x = 1;
      sign[i] = uint8_t(ctx << 1 | x);
    }
    for (int g = 0; g < 2048; ++g) signOfFlags[g] = sign[signIndex(uint16_t(g << 1))];
  }
};
const Tables kT;


}  // namespace

void mqDecoder::resetContexts() {
  std::memset(cx, 0, sizeof cx);
  cx[0] = 4 * 2;
  cx[17] = 3 * 2;
  cx[18] = 46 * 2;
}

__attribute__((always_inline)) inline void mqDecoder::byteIn() {
  if (byteAt(bp) == 0xFF) {
    uint8_t b1 = byteAt(bp + 1);
    if (b1 > 0x8F) {
      c += 0xFF00;
      ct = 8;
    } else {
      ++bp;
      c += uint32_t(b1) << 9;
      ct = 7;
    }
  } else {
    ++bp;
    c += uint32_t(byteAt(bp)) << 8;
    ct = 8;
  }
}

void mqDecoder::init(std::span<const uint8_t> d) {
  data = d.data(), size = d.size(), bp = 0;
  c = uint32_t(byteAt(0)) << 16;
  byteIn();
  c <<= 7;
  ct -= 7;
  a = 0x8000;
}

// Inlined into the passes: its registers then live in machine registers.
__attribute__((always_inline)) inline int mqDecoder::decode(int ctx) {
  uint8_t& s = cx[ctx];
  const MqState& q = kT.mq[s];
  a -= q.qe;
  int d;
  if ((c >> 16) < q.qe) {
    if (a < q.qe) {
      d = q.mps;
      s = q.nmps;
    } else {
      d = 1 - q.mps;
      s = q.nlps;
    }
    a = q.qe;
  } else {
    c -= q.qe << 16;
    if (a & 0x8000) return q.mps;
    if (a < q.qe) {
      d = 1 - q.mps;
      s = q.nlps;
    } else {
      d = q.mps;
      s = q.nmps;
    }
  }
  // RENORMD: as many doublings at once as A needs and CT allows, the same
  // as one at a time.
  for (;;) {
    const int need = std::countl_zero(a) - 16;  // A is below 0x8000 and not 0 here
    if (need <= ct) {
      a <<= need;
      c <<= need;
      ct -= need;
      break;
    }
    a <<= ct;
    c <<= ct;
    ct = 0;
    byteIn();
  }
  return d;
}

int mqDecoder::next(int ctx) { return decode(ctx); }

int rawDecoder::bit() {
  if (ct == 0) {
    uint8_t b = bp < size ? data[bp] : 0xFF;
    if (c == 0xFF) {
      if (b > 0x8F) {
        ct = 8;
      } else {
        c = b;
        ct = 7;
        ++bp;
      }
    } else {
      c = b;
      ct = 8;
      ++bp;
    }
  }
  --ct;
  return int(c >> ct & 1);
}

t1::t1() : flags_(kFlagEntries), mag_(kFlagEntries) {}

namespace {

// The four words of a stripe column as one value (word r in bits 16r).
inline uint64_t column(const uint16_t* f) {
  uint64_t v;
  std::memcpy(&v, f, sizeof v);
  return v;
}
constexpr uint64_t kLanes = 0x0001000100010001ull;
constexpr uint64_t kNeighbourLanes = 0xFF * kLanes;

__attribute__((always_inline)) inline int signOf(mqDecoder& mq, uint16_t f) {
  const uint8_t s = kT.signOfFlags[f >> 1 & 0x7FF];
  return mq.decode(s >> 1) ^ (s & 1);
}

}  // namespace

// Tells the eight neighbours of sample i (in row `row` of its stripe) that
// it became significant, with its sign.
__attribute__((always_inline)) inline void t1::becomeSignificant(size_t i, int row, int neg) {
  uint16_t* F = flags_.data();
  const size_t n = row != 0 ? i - 1 : i - cs_ + 3;  // the sample above
  const size_t s = row != 3 ? i + 1 : i + cs_ - 3;  // the sample below
  F[n - 4] |= kSE;
  F[n] |= uint16_t(kS | (neg ? kNegS : 0));
  F[n + 4] |= kSW;
  F[i - 4] |= uint16_t(kE | (neg ? kNegE : 0));
  F[i + 4] |= uint16_t(kW | (neg ? kNegW : 0));
  F[s - 4] |= kNE;
  F[s] |= uint16_t(kN | (neg ? kNegN : 0));
  F[s + 4] |= kNW;
  F[i] |= uint16_t(kSig | (neg ? kNeg : 0));
}

// Every pass visits the samples in scan order: stripes of four rows, column
// by column, top to bottom within a column; a full stripe's four rows are
// spelled out, so that each row's neighbour offsets are constants. The MQ
// decoder is copied into a local, so that its registers stay in machine
// registers instead of being reloaded after every store to the flag and
// magnitude arrays. In the last row of a causal stripe the context does not
// see the neighbours below.
#define RK_J2K_INLINE __attribute__((always_inline))

template <bool Raw, bool Causal>
void t1::sigPass(int p) {
  mqDecoder mq = mq_;
  uint16_t* F = flags_.data();
  uint32_t* M = mag_.data();
  const uint32_t first = 3u << p;
  auto one = [&](size_t fi, int r) RK_J2K_INLINE {
    uint16_t f = F[fi];
    if (Causal && r == 3) f &= kCausalMask;
    if ((f & kSig) || !(f & 0xFF)) return;
    F[fi] |= kVisit;
    if (Raw ? raw_.bit() : mq.decode(zc_[f & 0xFF])) {
      becomeSignificant(fi, r, Raw ? raw_.bit() : signOf(mq, f));
      M[fi] = first;
    }
  };
  for (int y0 = 0; y0 < h_; y0 += 4) {
    const int rows = std::min(4, h_ - y0);
    size_t base = size_t(y0 / 4 + 1) * cs_ + 4;
    for (int x = 0; x < w_; ++x, base += 4) {
      // Only samples with a significant neighbour are coded.
      if (!(column(F + base) & kNeighbourLanes)) continue;
      if (rows == 4) {
        one(base, 0), one(base + 1, 1), one(base + 2, 2), one(base + 3, 3);
      } else {
        for (int r = 0; r < rows; ++r) one(base + size_t(r), r);
      }
    }
  }
  mq_ = mq;
}

template <bool Raw, bool Causal>
void t1::refinePass(int p) {
  mqDecoder mq = mq_;
  uint16_t* F = flags_.data();
  uint32_t* M = mag_.data();
  const uint32_t half = 1u << p;
  auto one = [&](size_t fi, int r) RK_J2K_INLINE {
    uint16_t f = F[fi];
    if (Causal && r == 3) f &= kCausalMask;
    if ((f & (kSig | kVisit)) != kSig) return;
    const int ctx = (f & kRefined) ? 16 : (f & 0xFF) ? 15 : 14;
    M[fi] = (Raw ? raw_.bit() : mq.decode(ctx)) ? M[fi] + half : M[fi] - half;
    F[fi] |= kRefined;
  };
  for (int y0 = 0; y0 < h_; y0 += 4) {
    const int rows = std::min(4, h_ - y0);
    size_t base = size_t(y0 / 4 + 1) * cs_ + 4;
    for (int x = 0; x < w_; ++x, base += 4) {
      if (!(column(F + base) & (kSig * kLanes))) continue;
      if (rows == 4) {
        one(base, 0), one(base + 1, 1), one(base + 2, 2), one(base + 3, 3);
      } else {
        for (int r = 0; r < rows; ++r) one(base + size_t(r), r);
      }
    }
  }
  mq_ = mq;
}

template <bool Causal>
void t1::cleanupPass(int p, bool segsym) {
  mqDecoder mq = mq_;
  uint16_t* F = flags_.data();
  uint32_t* M = mag_.data();
  const uint32_t first = 3u << p;
  constexpr uint16_t last = Causal ? kCausalMask : 0xFFFF;
  // Run-length mode: no sample of the column significant, visited or with a
  // significant neighbour (as its context sees it).
  constexpr uint64_t busy = 0x30FF * (kLanes >> 16) | uint64_t(0x30FF & last) << 48;
  auto one = [&](size_t fi, int r) RK_J2K_INLINE {
    uint16_t f = F[fi];
    if (f & kVisit) {
      F[fi] = uint16_t(f & ~kVisit);
      return;
    }
    if (f & kSig) return;
    if (r == 3) f &= last;
    if (mq.decode(zc_[f & 0xFF])) {
      becomeSignificant(fi, r, signOf(mq, f));
      M[fi] = first;
    }
  };
  for (int y0 = 0; y0 < h_; y0 += 4) {
    const int rows = std::min(4, h_ - y0);
    size_t base = size_t(y0 / 4 + 1) * cs_ + 4;
    if (rows < 4) {
      for (int x = 0; x < w_; ++x, base += 4)
        for (int r = 0; r < rows; ++r) one(base + size_t(r), r);
      continue;
    }
    for (int x = 0; x < w_; ++x, base += 4) {
      if (!(column(F + base) & busy)) {
        if (!mq.decode(17)) continue;
        int r = mq.decode(18) << 1;
        r |= mq.decode(18);
        const size_t fi = base + size_t(r);
        uint16_t f = F[fi];
        if (r == 3) f &= last;
        becomeSignificant(fi, r, signOf(mq, f));
        M[fi] = first;
        // The rest of the column after the run's end.
        switch (r) {
          case 0:
            one(base + 1, 1);
            [[fallthrough]];
          case 1:
            one(base + 2, 2);
            [[fallthrough]];
          case 2:
            one(base + 3, 3);
            break;
          default:
            break;
        }
        continue;
      }
      one(base, 0), one(base + 1, 1), one(base + 2, 2), one(base + 3, 3);
    }
  }
  if (segsym) {
    for (int k = 0; k < 4; ++k) mq.decode(18);
  }
  mq_ = mq;
}

#undef RK_J2K_INLINE

bool t1::decode(const codeblock& cb, int orient, int mb, int style) {
  int64_t w = cb.x1 - cb.x0, h = cb.y1 - cb.y0;
  if (w < 1 || h < 1 || w * h > kMaxBlockSamples || w > 1024 || h > 1024) return false;
  int planes = mb - cb.zeroBP;
  if (planes <= 0 || cb.segs.empty()) return false;
  w_ = int(w), h_ = int(h), cs_ = size_t(w_ + 2) * 4;
  // Magnitudes are written when a sample becomes significant and read only
  // after that, so only the flags are cleared.
  std::memset(flags_.data(), 0, sizeof(uint16_t) * flagEntries(size_t(w_), size_t(h_)));
  zc_ = kT.zc[orient & 3];
  causal_ = style & 0x08;
  mq_.resetContexts();
  const int limit = std::min(cb.passes, 3 * planes - 2);
  int i = 0;
  for (const segment& sg : cb.segs) {
    if (i >= limit) break;
    bool bypass = false;
    if ((style & 0x01) && i > 9 && (i - 10) % 3 != 2) {
      raw_.init(sg.data);
      bypass = true;
    } else {
      mq_.init(sg.data);
    }
    for (int k = 0; k < sg.passes && i < limit; ++k, ++i) {
      int kind = i == 0 ? 2 : (i - 1) % 3;
      int plane = i == 0 ? planes - 1 : planes - (i + 2) / 3 - 1;
      if ((style & 0x02) && i > 0) mq_.resetContexts();
      if ((style & 0x01) && i > 9) bypass = kind != 2;
      if (kind == 0) {
        if (causal_) {
          bypass ? sigPass<true, true>(plane) : sigPass<false, true>(plane);
        } else {
          bypass ? sigPass<true, false>(plane) : sigPass<false, false>(plane);
        }
      } else if (kind == 1) {
        if (causal_) {
          bypass ? refinePass<true, true>(plane) : refinePass<false, true>(plane);
        } else {
          bypass ? refinePass<true, false>(plane) : refinePass<false, false>(plane);
        }
      } else {
        causal_ ? cleanupPass<true>(plane, style & 0x20) : cleanupPass<false>(plane, style & 0x20);
      }
    }
  }
  return true;
}

namespace {

// A coefficient from its magnitude and sign (modulo 2^32: damaged data can
// give magnitudes of 2^31 and more).
inline int32_t signedOf(uint32_t m, bool neg) { return int32_t(neg ? 0u - m : m); }

// Each coefficient of a decoded block through conv(magnitude, negative).
template <class T, class Conv>
__attribute__((always_inline)) inline void putAll(const uint16_t* F, const uint32_t* M, size_t cs, int w, int h,
                                                  T* out, int64_t stride, Conv conv) {
  for (int y = 0; y < h; ++y) {
    T* o = out + y * stride;
    size_t fi = size_t(y / 4 + 1) * cs + 4 + size_t(y & 3);
    for (int x = 0; x < w; ++x, fi += 4) {
      const uint16_t f = F[fi];
      o[x] = conv((f & kSig) ? M[fi] : 0u, (f & kNeg) != 0);
    }
  }
}

}  // namespace

void t1::put(int32_t* out, int64_t stride, int roi, bool halve) const {
  const uint16_t* F = flags_.data();
  const uint32_t* M = mag_.data();
  if (roi > 0) {
    putAll(F, M, cs_, w_, h_, out, stride, [&](uint32_t m, bool neg) {
      const int32_t v = roiScale(signedOf(m, neg), roi);
      return halve ? v / 2 : v;
    });
  } else if (halve) {
    // Halved first, so the magnitude fits and is negated as a whole.
    putAll(F, M, cs_, w_, h_, out, stride, [](uint32_t m, bool neg) {
      const int32_t v = int32_t(m >> 1);
      return neg ? -v : v;
    });
  } else {
    putAll(F, M, cs_, w_, h_, out, stride, [](uint32_t m, bool neg) { return signedOf(m, neg); });
  }
}

void t1::put(double* out, int64_t stride, int roi, double scale) const {
  const uint16_t* F = flags_.data();
  const uint32_t* M = mag_.data();
  putAll(F, M, cs_, w_, h_, out, stride, [&](uint32_t m, bool neg) {
    int32_t v = signedOf(m, neg);
    if (roi > 0) v = roiScale(v, roi);
    return v * scale;
  });
}

void t1::decodeBlock(const codeblock& cb, int orient, int mb, int style, int32_t* out, int64_t ow, int64_t ox,
                     int64_t oy) {
  if (decode(cb, orient, mb, style)) return put(out + oy * ow + ox, ow, 0, false);
  // Nothing decoded: the block's rectangle is 0.
  const int64_t w = std::max<int64_t>(0, cb.x1 - cb.x0);
  for (int64_t y = 0; y < cb.y1 - cb.y0; ++y) std::fill_n(out + (oy + y) * ow + ox, w, 0);
}

}  // namespace rasterkit::jpeg2000

// The scan decoder follows T.87 clause A (context determination, prediction,
// Golomb decoding, context update and bias correction, run mode) and
// Annex C's default thresholds.
//
// The hot loop works on two line buffers per component with one sample of
// margin each side, so a sample's neighbours are always readable; the ends
// of a line are set once in Line::start. The bit window is 64 bits wide and
// is topped up to more than 56 bits, so every read of a conforming stream
// (Golomb parameters up to 16, codes of at most 32 bits) is served without a
// bounds check; a damaged stream that drives the parameter past kMaxK is
// caught once a line and ends the scan with an error.
#include "rasterkit/jpegls/scan.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cstring>

namespace rasterkit::jpegls::detail {

namespace {

// The run-length order table J of T.87 A.7.1.2.
constexpr int kJ[32] = {0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3,
                        4, 4, 5, 5, 6, 6, 7, 7, 8, 9, 10, 11, 12, 13, 14, 15};

// The largest Golomb parameter the decoder reads. Conforming streams stay at
// or below 16; beyond 24 the code no longer fits the refilled window's
// guarantee.
constexpr int kMaxK = 24;

constexpr int kRegular = 365;  // regular contexts 0..364, run contexts 365 and 366

class BitReader {
 public:
  BitReader(std::span<const uint8_t> d, size_t pos) : data_(d.data()), size_(d.size()), pos_(pos) {}

  size_t pos() const { return pos_; }

  // Restarts empty at p (after a restart marker).
  void reset(size_t p) {
    pos_ = p;
    win_ = 0;
    bits_ = 0;
    ended_ = false;
    prevFF_ = false;
  }

  uint32_t bits(int k) {
    if (k == 0) return 0;
    if (bits_ < k) fill();
    uint32_t v = uint32_t(win_ >> (64 - k));
    consume(k);
    return v;
  }

  int bit() {
    if (bits_ == 0) fill();
    int v = int(win_ >> 63);
    consume(1);
    return v;
  }

  // Zero bits up to and including the next 1 bit: their count; after m + 1
  // zeros it stops there and returns m + 1.
  int zeros(int m) {
    int z = 0;
    for (;;) {
      if (bits_ == 0) fill();
      int lz = win_ == 0 ? 64 : std::countl_zero(win_);
      if (lz < bits_) {
        if (z + lz <= m) {
          consume(lz + 1);
          return z + lz;
        }
        consume(m + 1 - z);
        return m + 1;
      }
      // Every valid bit of the window is 0.
      int take = std::min(bits_, m + 1 - z);
      consume(take);
      z += take;
      if (z > m) return m + 1;
    }
  }

  // A Golomb-coded value with parameter k and code-length limit limit
  // (T.87 A.5.3, with the escape of limited-length codes).
  uint32_t golomb(int k, int limit, int qbpp) {
    if (bits_ < 33) fill();
    int m = limit - qbpp - 1;
    int lz = win_ == 0 ? 64 : std::countl_zero(win_);
    if (lz < m && lz + 1 + k <= bits_) {
      // The common case: the whole code is in the window.
      uint64_t w = win_ << lz << 1;
      uint32_t v = k ? uint32_t(w >> (64 - k)) : 0;
      consume(lz + 1 + k);
      return (uint32_t(lz) << k) | v;
    }
    int z = zeros(m);
    if (z >= m) return bits(qbpp) + 1;
    return (uint32_t(z) << k) | bits(k);
  }

 private:
  void consume(int c) {
    win_ = c >= 64 ? 0 : win_ << c;
    bits_ -= c;
  }

  // Loads bytes while the window holds 56 bits or fewer. After a 0xFF byte,
  // a byte with its top bit set is a marker: the reader stops in front of
  // it; otherwise its top bit is the stuffed 0 and only 7 bits count. At a
  // marker or the end of the data, zero bits are fed.
  void fill() {
    while (bits_ <= 56) {
      if (!prevFF_ && pos_ + 8 <= size_ && !ended_) {
        // As many whole bytes as the window takes, at once when none of
        // them is 0xFF (a zero byte of the complement: the flags are exact
        // up to the first one, which is all that is looked at).
        const int take = (64 - bits_) >> 3;
        uint64_t x;
        std::memcpy(&x, data_ + pos_, 8);
        const uint64_t inv = ~x;
        const uint64_t ff = (inv - 0x0101010101010101u) & ~inv & 0x8080808080808080u;
        const int drop = 64 - 8 * take;
        if ((ff << drop) == 0) {
          win_ |= (__builtin_bswap64(x) >> drop << drop) >> bits_;
          bits_ += 8 * take;
          pos_ += size_t(take);
          continue;
        }
      }
      if (ended_ || pos_ >= size_) {
        bits_ += 8;
        continue;
      }
      uint8_t b = data_[pos_];
      if (prevFF_) {
        if (b & 0x80) {
          ended_ = true;
          continue;
        }
        win_ |= uint64_t(b) << (57 - bits_);
        bits_ += 7;
        prevFF_ = false;
      } else {
        win_ |= uint64_t(b) << (56 - bits_);
        bits_ += 8;
        prevFF_ = b == 0xFF;
      }
      ++pos_;
    }
  }

  const uint8_t* data_;
  size_t size_;
  size_t pos_;
  uint64_t win_ = 0;  // next bit in the top bit; bits past bits_ are 0
  int bits_ = 0;
  bool ended_ = false;
  bool prevFF_ = false;
};

// One component's line pair within a scan.
struct Line {
  Component* comp = nullptr;
  int w = 0;
  int32_t* prev = nullptr;  // w + 2 entries: [0] left of the first, [w + 1] right of the last
  int32_t* cur = nullptr;
  int runIndex = 0;
  bool first = true;
  int row = 0;  // rows stored so far

  void start() {
    std::swap(prev, cur);
    if (first) {
      std::fill(prev, prev + w + 2, 0);
      first = false;
    }
    prev[w + 1] = prev[w];
    cur[0] = prev[1];
  }
};

// The variables of one context side by side, 32 bytes aligned, so that a
// sample's update touches one cache line. B and C serve the regular
// contexts; the two run-interruption contexts keep their Nn in State.
struct alignas(32) Context {
  int64_t A, N, B, C;
};

struct State {
  Params p;
  Context ctx[367];
  int64_t Nn[2];               // of contexts 365 and 366
  const int8_t* qt = nullptr;  // gradient quantisation, indexed from -maxVal to maxVal
  int badK = 0;                // a Golomb parameter past kMaxK was met

  void init() {
    int64_t a = std::max(2, (p.range + 32) / 64);
    for (auto& c : ctx) c = Context{a, 1, 0, 0};
    Nn[0] = Nn[1] = 0;
  }

  // The smallest k with n × 2^k ≥ a (n ≥ 1): the bit lengths' difference
  // k0 brings n to a's length, and one more is needed when n × 2^k0 is
  // still below a.
  int golombK(int64_t n, int64_t a) {
    const int k0 = std::max(0, std::countl_zero(uint64_t(n)) - std::countl_zero(uint64_t(a)));
    const int k = k0 + int((n << k0) < a);
    if (k > kMaxK) [[unlikely]] {
      badK = kMaxK + 1;
      return kMaxK;
    }
    return k;
  }

  int32_t fix(int64_t rx) const {
    const int64_t span = int64_t(p.range) * (2 * p.near + 1);
    if (rx < -p.near)
      rx += span;
    else if (rx > p.maxVal + p.near)
      rx -= span;
    return int32_t(std::clamp<int64_t>(rx, 0, p.maxVal));
  }

  // A sample in regular mode with the quantised gradients q1, q2, q3.
  template <bool Lossless>
  int32_t regular(BitReader& br, int q1, int q2, int q3, int32_t ra, int32_t rb, int32_t rc) {
    int q = 81 * q1 + 9 * q2 + q3;
    const int neg = q >> 31;  // -1 when the first non-zero gradient is negative
    q = (q ^ neg) - neg;
    const int sign = neg | 1;
    Context& c = ctx[q];

    // The edge-detecting predictor, written as selections.
    const int32_t mx = std::max(ra, rb), mn = std::min(ra, rb);
    const int32_t edge = rc >= mx ? mn : mx;
    int32_t px = rc >= mx || rc <= mn ? edge : ra + rb - rc;
    px += sign * int32_t(c.C);
    px = std::clamp(px, 0, p.maxVal);

    const int k = golombK(c.N, c.A);
    const int64_t merr = br.golomb(k, p.limit, p.qbpp);
    // Odd values map to negative errors, even ones to positive; the special
    // mapping is the same error's complement.
    int64_t err = (merr >> 1) ^ -(merr & 1);
    if (Lossless) err ^= -int64_t(k == 0 && 2 * c.B <= -c.N);

    // Context update and bias correction (T.87 A.6).
    c.B += Lossless ? err : err * (2 * p.near + 1);
    c.A += err < 0 ? -err : err;
    if (c.N == p.reset) [[unlikely]] {
      c.A >>= 1;
      c.B >>= 1;
      c.N >>= 1;
    }
    ++c.N;
    if (c.B <= -c.N) {
      c.B += c.N;
      if (c.C > -128) --c.C;
      if (c.B <= -c.N) c.B = -c.N + 1;
    } else if (c.B > 0) {
      c.B -= c.N;
      if (c.C < 127) ++c.C;
      if (c.B > 0) c.B = 0;
    }

    if (Lossless) {
      int64_t rx = px + sign * err;
      if (rx < 0)
        rx += p.range;
      else if (rx > p.maxVal)
        rx -= p.range;
      return int32_t(std::clamp<int64_t>(rx, 0, p.maxVal));
    }
    return fix(px + sign * err * (2 * p.near + 1));
  }

  // A run-interruption sample (T.87 A.7.2): prediction px with sign, the
  // context of riType, and runIndex as it was before the run ended.
  int32_t interruption(BitReader& br, int riType, int32_t px, int sign, int runIndex) {
    Context& c = ctx[kRegular + riType];
    const int64_t temp = riType ? c.A + (c.N >> 1) : c.A;
    const int k = golombK(c.N, temp);
    const int64_t em = br.golomb(k, p.limit - kJ[runIndex] - 1, p.qbpp);
    const int64_t t = em + riType;
    const int64_t map = t & 1;
    int64_t err = (t + map) >> 1;
    int64_t& nn = Nn[riType];
    if ((k != 0 || 2 * nn >= c.N) == bool(map)) err = -err;
    if (err < 0) ++nn;
    c.A += (em + 1 - riType) >> 1;
    if (c.N == p.reset) {
      c.A >>= 1;
      c.N >>= 1;
      nn >>= 1;
    }
    ++c.N;
    return fix(px + sign * err * (2 * p.near + 1));
  }

  // Run mode of one component from x: the next position to decode.
  int run(BitReader& br, Line& l, int x) {
    int32_t* cur = l.cur;
    const int32_t* prev = l.prev;
    const int w = l.w;
    const int32_t val = cur[x - 1];
    while (br.bit()) {
      const int want = 1 << kJ[l.runIndex];
      const int n = std::min(want, w - x + 1);
      std::fill(cur + x, cur + x + n, val);
      x += n;
      if (n == want && l.runIndex < 31) ++l.runIndex;
      if (x > w) return x;
    }
    const int n = std::min<int64_t>(br.bits(kJ[l.runIndex]), w - x + 1);
    std::fill(cur + x, cur + x + n, val);
    x += n;
    if (x > w) return x;
    const int ri = l.runIndex;
    if (l.runIndex > 0) --l.runIndex;
    const int32_t ra = cur[x - 1], rb = prev[x];
    if (std::abs(ra - rb) <= p.near)
      cur[x] = interruption(br, 1, ra, 1, ri);
    else
      cur[x] = interruption(br, 0, rb, rb < ra ? -1 : 1, ri);
    return x + 1;
  }

  template <bool Lossless>
  void decodeLine(BitReader& br, Line& l) {
    int32_t* cur = l.cur;
    const int32_t* prev = l.prev;
    const int w = l.w;
    for (int x = 1; x <= w;) {
      const int32_t ra = cur[x - 1], rb = prev[x], rc = prev[x - 1], rd = prev[x + 1];
      const int q1 = qt[rd - rb], q2 = qt[rb - rc], q3 = qt[rc - ra];
      if ((q1 | q2 | q3) == 0) {
        x = run(br, l, x);
        continue;
      }
      cur[x] = regular<Lossless>(br, q1, q2, q3, ra, rb, rc);
      ++x;
    }
  }

  // Sample-interleaved lines: one pixel of every component at a time, the
  // run state in the first component's line.
  void decodeLines(BitReader& br, std::vector<Line>& ls) {
    const int w = ls[0].w;
    const size_t nc = ls.size();
    int qs[3 * 255];
    for (int x = 1; x <= w;) {
      bool flat = true;
      for (size_t c = 0; c < nc; ++c) {
        const int32_t* cur = ls[c].cur;
        const int32_t* prev = ls[c].prev;
        const int32_t ra = cur[x - 1], rb = prev[x], rc = prev[x - 1], rd = prev[x + 1];
        int* q = qs + 3 * c;
        q[0] = qt[rd - rb], q[1] = qt[rb - rc], q[2] = qt[rc - ra];
        if (q[0] | q[1] | q[2]) flat = false;
      }
      if (!flat) {
        for (size_t c = 0; c < nc; ++c) {
          int32_t* cur = ls[c].cur;
          const int32_t* prev = ls[c].prev;
          const int* q = qs + 3 * c;
          cur[x] = p.near == 0 ? regular<true>(br, q[0], q[1], q[2], cur[x - 1], prev[x], prev[x - 1])
                               : regular<false>(br, q[0], q[1], q[2], cur[x - 1], prev[x], prev[x - 1]);
        }
        ++x;
        continue;
      }
      int& ri = ls[0].runIndex;
      auto fillRun = [&](int n) {
        for (size_t c = 0; c < nc; ++c) {
          int32_t* cur = ls[c].cur;
          std::fill(cur + x, cur + x + n, cur[x - 1]);
        }
        x += n;
      };
      bool interrupted = true;
      while (br.bit()) {
        const int want = 1 << kJ[ri];
        const int n = std::min(want, w - x + 1);
        fillRun(n);
        if (n == want && ri < 31) ++ri;
        if (x > w) {
          interrupted = false;
          break;
        }
      }
      if (!interrupted) continue;
      fillRun(int(std::min<int64_t>(br.bits(kJ[ri]), w - x + 1)));
      if (x > w) continue;
      const int before = ri;
      if (ri > 0) --ri;
      for (size_t c = 0; c < nc; ++c) {
        int32_t* cur = ls[c].cur;
        const int32_t ra = cur[x - 1], rb = ls[c].prev[x];
        cur[x] = interruption(br, 0, rb, rb < ra ? -1 : 1, before);
      }
      ++x;
    }
  }
};

// T.87's CLAMP: the lower bound when i is past maxVal or below j.
int clampT(int i, int j, int maxVal) { return i > maxVal || i < j ? j : i; }

// Past the last group: the first 0xFF followed by a marker code (0x80 or
// above) other than a restart marker, or the end of the data.
size_t nextMarker(std::span<const uint8_t> d, size_t pos) {
  while (pos < d.size()) {
    const void* f = std::memchr(d.data() + pos, 0xFF, d.size() - pos);
    if (!f) return d.size();
    size_t i = size_t(static_cast<const uint8_t*>(f) - d.data());
    if (i + 1 < d.size() && d[i + 1] >= 0x80 && !(d[i + 1] >= 0xD0 && d[i + 1] <= 0xD7)) return i;
    pos = i + 1;
  }
  return d.size();
}

}  // namespace

base::Result<Params> setup(const ScanHeader& h) {
  Params p{};
  const int full = ((1 << h.precision) - 1) >> h.pt;
  if (h.presets.maxVal > full)
    return base::Fail(fmt::format("jpegls: preset MAXVAL {} for {}-bit samples", h.presets.maxVal, h.precision));
  p.maxVal = h.presets.maxVal ? h.presets.maxVal : full;
  p.near = h.near;
  if (p.near > std::min(255, p.maxVal / 2))
    return base::Fail(fmt::format("jpegls: NEAR {} for MAXVAL {}", p.near, p.maxVal));
  p.range = p.near == 0 ? p.maxVal + 1 : (p.maxVal + 2 * p.near) / (2 * p.near + 1) + 1;
  p.qbpp = 0;
  while ((1 << p.qbpp) < p.range) ++p.qbpp;
  int bpp = 0;
  while ((1 << bpp) < p.maxVal + 1) ++bpp;
  bpp = std::max(2, bpp);
  p.limit = 2 * (bpp + std::max(8, bpp));
  p.reset = h.presets.reset ? h.presets.reset : 64;

  int t1, t2, t3;
  const int mv = p.maxVal, nr = p.near;
  if (mv >= 128) {
    const int f = (std::min(mv, 4095) + 128) >> 8;
    t1 = clampT(f * (3 - 2) + 2 + 3 * nr, nr + 1, mv);
    t2 = clampT(f * (7 - 3) + 3 + 5 * nr, t1, mv);
    t3 = clampT(f * (21 - 4) + 4 + 7 * nr, t2, mv);
  } else {
    const int f = 256 / (mv + 1);
    t1 = clampT(std::max(2, 3 / f + 3 * nr), nr + 1, mv);
    t2 = clampT(std::max(3, 7 / f + 5 * nr), t1, mv);
    t3 = clampT(std::max(4, 21 / f + 7 * nr), t2, mv);
  }
  p.t1 = h.presets.t1 ? h.presets.t1 : t1;
  p.t2 = h.presets.t2 ? h.presets.t2 : t2;
  p.t3 = h.presets.t3 ? h.presets.t3 : t3;
  return p;
}

base::Result<size_t> decodeScan(std::span<const uint8_t> data, size_t start, const ScanHeader& h,
                                format::Budget& budget, Lines* out) {
  auto params = setup(h);
  if (!params) return base::Fail(params.error());
  const Params& p = *params;

  auto st = budget.Vector<State>(1);
  if (!st) return base::Fail(st.error());
  State& s = (*st)[0];
  s.p = p;
  s.init();

  // Gradient quantisation (T.87 A.3.3) for every difference of two samples.
  auto qtab = budget.Vector<int8_t>(2 * size_t(p.maxVal) + 1);
  if (!qtab) return base::Fail(qtab.error());
  for (int d = -p.maxVal; d <= p.maxVal; ++d) {
    int q;
    if (d <= -p.t3)
      q = -4;
    else if (d <= -p.t2)
      q = -3;
    else if (d <= -p.t1)
      q = -2;
    else if (d < -p.near)
      q = -1;
    else if (d <= p.near)
      q = 0;
    else if (d < p.t1)
      q = 1;
    else if (d < p.t2)
      q = 2;
    else if (d < p.t3)
      q = 3;
    else
      q = 4;
    (*qtab)[size_t(d + p.maxVal)] = int8_t(q);
  }
  s.qt = qtab->data() + p.maxVal;

  const size_t nc = h.comps.size();
  size_t total = 0;
  for (auto* c : h.comps) total += 2 * (size_t(c->Width) + 2);
  auto buf = budget.Vector<int32_t>(total);
  if (!buf) return base::Fail(buf.error());
  std::vector<Line> lines(nc);
  {
    int32_t* b = buf->data();
    for (size_t i = 0; i < nc; ++i) {
      Line& l = lines[i];
      l.comp = h.comps[i];
      l.w = l.comp->Width;
      l.prev = b;
      l.cur = b + l.w + 2;
      b += 2 * (size_t(l.w) + 2);
    }
  }

  // Lines handed out are made in one row of the widest component.
  std::vector<uint16_t> outRow;
  if (out) {
    int widest = 0;
    for (auto* c : h.comps) widest = std::max(widest, c->Width);
    auto r = budget.Vector<uint16_t>(size_t(widest));
    if (!r) return base::Fail(r.error());
    outRow = std::move(*r);
  }
  BitReader br(data, start);
  auto store = [&](Line& l) {
    uint16_t* row = out ? outRow.data() : l.comp->Data.data() + size_t(l.row) * size_t(l.w);
    for (int x = 0; x < l.w; ++x) row[x] = uint16_t(uint32_t(l.cur[x + 1]) << h.pt);
    if (out) out->Line(size_t(&l - lines.data()), l.row, row);
    ++l.row;
  };
  auto left = [&](const Line& l) { return l.row < l.comp->Height; };
  auto decode1 = [&](Line& l) {
    l.start();
    if (p.near == 0)
      s.decodeLine<true>(br, l);
    else
      s.decodeLine<false>(br, l);
  };

  int groups = 0;
  for (;;) {
    bool any = false;
    for (auto& l : lines) any = any || left(l);
    if (!any) break;
    if (h.restart > 0 && groups == h.restart) {
      // Resynchronise on the next restart marker, whatever its number.
      size_t q = br.pos();
      if (q > start && q <= data.size() && data[q - 1] == 0xFF) --q;
      bool found = false;
      while (q + 1 < data.size()) {
        const void* f = std::memchr(data.data() + q, 0xFF, data.size() - q - 1);
        if (!f) break;
        q = size_t(static_cast<const uint8_t*>(f) - data.data());
        if (data[q + 1] >= 0xD0 && data[q + 1] <= 0xD7) {
          found = true;
          break;
        }
        ++q;
      }
      if (!found) return base::Fail("jpegls: a restart marker is missing");
      br.reset(q + 2);
      s.init();
      for (auto& l : lines) l.runIndex = 0, l.first = true;
      groups = 0;
    }
    if (h.ilv == 2) {
      for (auto& l : lines) l.start();
      s.decodeLines(br, lines);
      for (auto& l : lines) store(l);
    } else {
      for (auto& l : lines) {
        const int n = h.ilv == 0 ? 1 : l.comp->V;
        for (int i = 0; i < n && left(l); ++i) {
          decode1(l);
          store(l);
        }
      }
    }
    if (s.badK)
      return base::Fail(fmt::format("jpegls: damaged scan data (a Golomb parameter of {} bits)", s.badK));
    if (out)
      if (auto err = out->Group()) return base::Fail(err);
    ++groups;
  }
  return nextMarker(data, start);
}

}  // namespace rasterkit::jpegls::detail

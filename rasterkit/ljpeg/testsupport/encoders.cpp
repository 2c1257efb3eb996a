/*
 * Builds small JPEG streams in memory, lossless or arithmetic-coded DCT, by appending marker
 * segments and entropy-coded data to a byte vector. Both stream writers emit tables and the frame
 * header first, then one header and one run of coded data per scan, then the end marker.
 * Arithmetic decisions all pass through one adaptive coder, which holds back bytes that a later
 * carry could still change, so it must be flushed before a marker follows. Adaptive contexts,
 * predictions and coder registers start afresh with each scan, and in lossless streams with each
 * restart interval, matching the points where a decoder resets.
 */
#include "rasterkit/ljpeg/testsupport/encoders.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <optional>

#include "rasterkit/ljpeg/ljpeg.hpp"
#include "rasterkit/ljpeg/qetable.hpp"

namespace rasterkit::testenc {

// A data byte of 0xFF is followed by a stuffed zero, so that a decoder does not take it for the
// start of a marker.
void ArithEncoder::emit(int b) {
  out_.push_back(uint8_t(b));
  if (b == 0xFF) out_.push_back(0);
}

// Writes the buffered byte, the zero bytes waiting for it and the stacked
// 0xFF bytes, none of which can change any more.
void ArithEncoder::pending() {
  // A zero byte is only counted, not written, until a non-zero byte follows it. Flush can then
  // drop zeros that end the data. A buffer_ of -1 means that no byte has been produced yet.
  if (buffer_ == 0) {
    ++zc_;
  } else if (buffer_ >= 0) {
    for (; zc_ > 0; --zc_) out_.push_back(0);
    emit(buffer_);
  }
  if (sc_) {
    for (; zc_ > 0; --zc_) out_.push_back(0);
    for (; sc_ > 0; --sc_) emit(0xFF);
  }
}

// Codes one decision by splitting the interval a_, whose base is c_. The more probable symbol
// takes the lower part, a_ - qe, and the less probable one the upper part, qe. When a_ - qe is
// smaller than qe the two parts are exchanged, so the more probable symbol keeps the larger one.
void ArithEncoder::Encode(arith::Context& bin, int bit) {
  const auto& e = arith::qe::kTable[bin.index];
  const uint32_t qe = e.qe;
  a_ -= qe;
  if (bit != bin.mps) {
    if (a_ >= qe) {
      c_ += a_;
      a_ = qe;
    }
    if (e.sw) bin.mps ^= 1;
    bin.index = e.nlps;
  } else {
    // The interval is still large enough, so nothing is shifted and the context keeps its state.
    // Estimates move only when the interval is renormalised, and a decoder has to follow the same
    // rule.
    if (a_ >= 0x8000) return;
    if (a_ < qe) {
      c_ += a_;
      a_ = qe;
    }
    bin.index = e.nmps;
  }
  do {
    a_ <<= 1;
    c_ <<= 1;
    if (--ct_ == 0) {
      // ct_ counts the shifts left until a byte is complete. The byte then stands in bits 19 to 26
      // of c_ and a carry out of it in bit 27, so temp exceeds 0xFF exactly when there is a carry.
      const uint32_t temp = c_ >> 19;
      if (temp > 0xFF) {
        // A carry: the buffered byte grows by one, stacked 0xFF bytes become 0.
        if (buffer_ >= 0) {
          for (; zc_ > 0; --zc_) out_.push_back(0);
          emit(buffer_ + 1);
        }
        zc_ += sc_;
        sc_ = 0;
        buffer_ = int(temp & 0xFF);
      } else if (temp == 0xFF) {
        // A later carry would run through a 0xFF byte into the one before it, so such bytes are
        // counted here until a smaller byte or a carry settles them.
        ++sc_;
      } else {
        pending();
        buffer_ = int(temp);
      }
      c_ &= 0x7FFFF;
      ct_ += 8;
    }
  } while (a_ < 0x8000);
}

// Picks the value inside the final interval that ends in the most zero bits. With c_ = 0x12345 and
// a_ = 0x9000 the top is 0x1B344; masking gives 0x10000, which is below c_, so 0x18000 is used.
// This works because a_ is at least 0x8000 between decisions. The registers are not reset, so
// further data needs a new encoder.
void ArithEncoder::Flush() {
  const uint32_t temp = (a_ - 1 + c_) & 0xFFFF0000u;
  c_ = temp < c_ ? temp + 0x8000 : temp;
  c_ <<= ct_;
  if (c_ & 0xF8000000u) {
    if (buffer_ >= 0) {
      for (; zc_ > 0; --zc_) out_.push_back(0);
      emit(buffer_ + 1);
    }
    zc_ += sc_;
    sc_ = 0;
  } else {
    pending();
  }
  // At most two bytes remain, and the second is written only if it is not zero. If both are zero,
  // the zeros counted in zc_ are dropped with them.
  if (c_ & 0x7FFF800u) {
    for (; zc_ > 0; --zc_) out_.push_back(0);
    emit(int((c_ >> 19) & 0xFF));
    if (c_ & 0x7F800u) emit(int((c_ >> 11) & 0xFF));
  }
}

// Codes the sign, then |v| - 1 as a unary size followed by the bits below its top bit. For v = -6,
// m is 5 and top is 4: a 1 in sn, a 1 in area[x1], a 1 in area[x2], a 0 in area[x2 + 1], then the
// low bits 0 and 1, both in area[x2 + 15]. A null ss codes the sign at fixed odds. v must not be
// zero; callers code that case themselves.
void ArithEncoder::Value(arith::Context* ss, arith::Context& sp, arith::Context& sn, arith::Context* area, size_t x1,
                         size_t x2, int v) {
  const int sign = v < 0;
  if (ss)
    Encode(*ss, sign);
  else
    Fixed(sign);
  const int m = std::abs(v) - 1;
  arith::Context& s = sign ? sn : sp;
  if (m == 0) {
    Encode(s, 0);
    return;
  }
  Encode(s, 1);
  int top = 1;
  while (top * 2 <= m) top *= 2;
  size_t last = x1;
  if (top == 1) {
    Encode(area[x1], 0);
  } else {
    Encode(area[x1], 1);
    size_t k = x2;
    for (int t = 2; t < top; t *= 2) Encode(area[k++], 1);
    Encode(area[k], 0);
    last = k;
  }
  for (int b = top >> 1; b > 0; b >>= 1) Encode(area[last + 14], (m & b) ? 1 : 0);
}

namespace {

void put16(std::vector<uint8_t>& o, int v) {
  o.push_back(uint8_t(v >> 8));
  o.push_back(uint8_t(v));
}

void marker(std::vector<uint8_t>& o, int code) {
  o.push_back(0xFF);
  o.push_back(uint8_t(code));
}

// Code lengths of categories 0 to 16: short codes for small differences.
constexpr int kLengths[17] = {3, 3, 3, 3, 3, 4, 4, 4, 4, 4, 5, 6, 7, 8, 9, 10, 11};

struct Code {
  uint32_t bits;
  int len;
};

// Assigns canonical codes, counting up within a length and doubling at each step to the next.
// Categories 0 to 4 get 000 to 100, category 5 gets 1010, and category 16 gets ten ones and a
// zero. The table segment lists symbols in the same order, by length and then by value, so a
// decoder derives the same codes.
std::array<Code, 17> codes() {
  std::array<Code, 17> c{};
  uint32_t code = 0;
  int sym = 0;
  for (int len = 1; len <= 16; ++len) {
    for (int s = 0; s < 17; ++s)
      if (kLengths[s] == len) c[size_t(s)] = {code++, len}, ++sym;
    code <<= 1;
  }
  return c;
}

// Packs bits with the highest first and stuffs a zero after each 0xFF byte. flush fills the last
// partial byte with ones and writes nothing when the output is already on a byte boundary.
class BitWriter {
 public:
  explicit BitWriter(std::vector<uint8_t>& o) : out_(o) {}
  void put(uint32_t v, int n) {
    for (int i = n - 1; i >= 0; --i) {
      acc_ = acc_ << 1 | ((v >> i) & 1);
      if (++n_ == 8) byte();
    }
  }
  void flush() {
    while (n_ != 0) {
      acc_ = acc_ << 1 | 1;
      if (++n_ == 8) byte();
    }
  }

 private:
  void byte() {
    out_.push_back(uint8_t(acc_));
    if (uint8_t(acc_) == 0xFF) out_.push_back(0);
    acc_ = 0;
    n_ = 0;
  }
  std::vector<uint8_t>& out_;
  uint32_t acc_ = 0;
  int n_ = 0;
};

}  // namespace

// The samples must hold width × height × comps values. Every component uses table 0, so of the
// conditioning pairs only the first affects the coding, although all are written.
std::vector<uint8_t> EncodeLossless(const std::vector<uint16_t>& samples, const Lossless& p) {
  std::vector<uint8_t> o;
  marker(o, 0xD8);
  const int nc = p.comps;
  if (!p.arithmetic) {
    marker(o, 0xC4);
    put16(o, 2 + 17 + 17);
    o.push_back(0x00);
    int counts[17] = {};
    for (int l : kLengths) ++counts[l];
    for (int l = 1; l <= 16; ++l) o.push_back(uint8_t(counts[l]));
    for (int l = 1; l <= 16; ++l)
      for (int s = 0; s < 17; ++s)
        if (kLengths[s] == l) o.push_back(uint8_t(s));
  } else if (!p.dac.empty()) {
    marker(o, 0xCC);
    put16(o, 2 + 2 * int(p.dac.size()));
    for (size_t t = 0; t < p.dac.size(); ++t) {
      o.push_back(uint8_t(t));
      o.push_back(uint8_t(p.dac[t].second << 4 | p.dac[t].first));
    }
  }
  if (p.restartRows) {
    marker(o, 0xDD);
    put16(o, 4);
    // The interval is counted in samples per component, so 2 rows of 100 give 200. Only 16 bits
    // are written, so the product must not exceed 65535.
    put16(o, p.restartRows * p.width);
  }
  marker(o, p.arithmetic ? 0xCB : 0xC3);
  put16(o, 8 + 3 * nc);
  o.push_back(uint8_t(p.precision));
  put16(o, p.height);
  put16(o, p.width);
  o.push_back(uint8_t(nc));
  for (int c = 0; c < nc; ++c) {
    o.push_back(uint8_t(c + 1));
    o.push_back(0x11);
    o.push_back(0);
  }
  const auto table = codes();
  const int L = p.dac.empty() ? 0 : p.dac[0].first, U = p.dac.empty() ? 1 : p.dac[0].second;
  std::vector<std::vector<int>> groups;
  if (p.separateScans)
    for (int c = 0; c < nc; ++c) groups.push_back({c});
  else {
    groups.emplace_back();
    for (int c = 0; c < nc; ++c) groups.back().push_back(c);
  }
  // The prediction for the first sample of a scan or restart interval is half the range left after
  // the point transform: 128 for 8 bits, 32 for 8 bits with a transform of 2.
  const int32_t dflt = 1 << (p.precision - p.pointTransform - 1);
  for (const auto& g : groups) {
    const int ns = int(g.size());
    marker(o, 0xDA);
    put16(o, 6 + 2 * ns);
    o.push_back(uint8_t(ns));
    for (int c : g) {
      o.push_back(uint8_t(c + 1));
      o.push_back(0x00);
    }
    o.push_back(uint8_t(p.predictor));
    o.push_back(0);
    o.push_back(uint8_t(p.pointTransform));

    auto at = [&](int c, int x, int y) -> int32_t {
      return samples[(size_t(y) * size_t(p.width) + size_t(x)) * size_t(nc) + size_t(c)] >> p.pointTransform;
    };
    std::vector<uint8_t> data;
    std::optional<BitWriter> bw(std::in_place, data);
    // Contexts 0 to 99 are 25 sets of four, chosen by the two neighbours' categories. Magnitudes
    // use 100 to 128 or 129 to 157. The largest difference, 32768, reaches x2 + 27, which is 157
    // for x2 = 130, so 158 entries are just enough.
    std::vector<arith::Context> stats(158);
    std::optional<ArithEncoder> ae(std::in_place, data);
    std::vector<std::vector<int32_t>> above(size_t(ns), std::vector<int32_t>(size_t(p.width)));
    std::vector<int32_t> left(size_t(ns), 0);
    bool first = true;
    int rst = 0;
    for (int y = 0; y < p.height; ++y) {
      // The coder is flushed before the marker goes in, and then replaced, because flushing does
      // not reset it. The marker bypasses byte stuffing, and its number cycles from 0 to 7.
      if (p.restartRows && y > 0 && y % p.restartRows == 0) {
        if (p.arithmetic) {
          ae->Flush();
          ae.emplace(data);
          std::fill(stats.begin(), stats.end(), arith::Context{});
        } else {
          bw->flush();
          bw.emplace(data);
        }
        data.push_back(0xFF);
        data.push_back(uint8_t(0xD0 + rst));
        rst = (rst + 1) & 7;
        first = true;
      }
      for (int x = 0; x < p.width; ++x)
        for (int j = 0; j < ns; ++j) {
          const int c = g[size_t(j)];
          int32_t pred;
          // The first row of a scan or interval has no usable row above, so it predicts from the
          // left whatever the chosen predictor. Later rows start from the sample above.
          if (first)
            pred = x == 0 ? dflt : at(c, x - 1, y);
          else if (x == 0)
            pred = at(c, x, y - 1);
          else {
            pred = ljpeg::Predict(p.predictor, at(c, x - 1, y), at(c, x, y - 1), at(c, x - 1, y - 1));
          }
          // Differences are taken modulo 65536 and brought into -32768 to 32767. A sample of 65535
          // predicted as 0 gives -1.
          int32_t d = (at(c, x, y) - pred) & 0xFFFF;
          if (d >= 0x8000) d -= 0x10000;
          if (!p.arithmetic) {
            // Category 16 stands for this one difference and carries no extra bits.
            if (d == -32768) {
              bw->put(table[16].bits, table[16].len);
              continue;
            }
            int s = 0;
            while ((std::abs(d) >> s) != 0) ++s;
            bw->put(table[size_t(s)].bits, table[size_t(s)].len);
            // Negative differences are sent as d + 2^s - 1, so a leading 0 bit marks them. In
            // category 2, -3 becomes 00, -2 becomes 01 and 3 becomes 11.
            if (s) bw->put(uint32_t(d < 0 ? d + (1 << s) - 1 : d), s);
            continue;
          }
          // left and above hold coded differences, not samples. above[x] still has the previous
          // row's value here, since it is overwritten only after this sample has been coded.
          if (x == 0) left[size_t(j)] = 0;
          if (first) above[size_t(j)][size_t(x)] = 0;
          const int a = arith::Category(left[size_t(j)], L, U), b = arith::Category(above[size_t(j)][size_t(x)], L, U);
          const size_t s0 = size_t(20 * a + 4 * b);
          // Both values are the same modulo 65536, and the positive form is the one coded.
          if (d == -32768) d = 32768;
          if (d == 0) {
            ae->Encode(stats[s0], 0);
          } else {
            ae->Encode(stats[s0], 1);
            const size_t x1 = b <= 2 ? 100 : 129;
            ae->Value(&stats[s0 + 1], stats[s0 + 2], stats[s0 + 3], stats.data(), x1, x1 + 1, d);
          }
          left[size_t(j)] = d;
          above[size_t(j)][size_t(x)] = d;
        }
      first = false;
    }
    if (p.arithmetic)
      ae->Flush();
    else
      bw->flush();
    o.insert(o.end(), data.begin(), data.end());
  }
  marker(o, 0xD9);
  return o;
}

namespace {

// One scan of the DCT coder: the decoder's procedures run backwards.
class DctScan {
 public:
  DctScan(const Dct& p, std::vector<uint8_t>& out) : p_(p), enc_(out) {}

  // Codes the difference from the component's previous block in this scan. The category of that
  // difference then selects the contexts for its next block. The shift rounds down, so -3 with al
  // = 1 becomes -2, and dcRefine can restore the value by adding the lowest bit.
  void dcFirst(int j, const int16_t* b, int al) {
    auto& area = dc_;
    const int v = b[0] >> al;
    const int diff = v - pred_[j];
    pred_[j] = v;
    arith::Context& s0 = area[size_t(ctx_[j])];
    if (diff == 0) {
      enc_.Encode(s0, 0);
    } else {
      enc_.Encode(s0, 1);
      enc_.Value(&area[size_t(ctx_[j]) + 1], area[size_t(ctx_[j]) + 2], area[size_t(ctx_[j]) + 3], area.data(), 20, 21,
                 diff);
    }
    ctx_[j] = 4 * arith::Category(diff, p_.dcL, p_.dcU);
  }

  void dcRefine(const int16_t* b, int al) { enc_.Fixed((b[0] >> al) & 1); }

  // AC values are cut towards zero, unlike DC: -3 with al = 1 has magnitude 1.
  static int mag(int16_t c, int al) { return (c < 0 ? -c : c) >> al; }

  // The end-of-block decision is coded only at the start and after a non-zero coefficient, as a
  // zero inside a run shows that more follows. With only b[3] set, it codes 0 for not ended, zeros
  // for k = 1 and 2, the value, then a 1 at k = 4. A block whose last coefficient is at end needs
  // no such decision.
  void acFirst(const int16_t* b, int start, int end, int al) {
    auto& area = ac_;
    int last = start - 1;
    for (int k = start; k <= end; ++k)
      if (mag(b[k], al)) last = k;
    int k = start;
    while (k <= end) {
      size_t se = size_t(3 * (k - 1));
      if (k > last) {
        enc_.Encode(area[se], 1);
        return;
      }
      enc_.Encode(area[se], 0);
      while (mag(b[k], al) == 0) {
        enc_.Encode(area[se + 1], 0);
        se = size_t(3 * k);
        ++k;
      }
      enc_.Encode(area[se + 1], 1);
      const int m = mag(b[k], al);
      enc_.Value(nullptr, area[se + 2], area[se + 2], area.data(), se + 2, k <= p_.kx ? 189 : 217, b[k] < 0 ? -m : m);
      ++k;
    }
  }

  void acRefine(const int16_t* b, int start, int end, int al) {
    auto& area = ac_;
    // eobx is one past the last coefficient already non-zero in the earlier pass, and eob one past
    // the last non-zero now. Before eobx a decoder knows that the block continues, so no end
    // decision is coded there.
    int eobx = start, eob = start;
    for (int k = start; k <= end; ++k) {
      if (mag(b[k], al + 1)) eobx = k + 1;
      if (mag(b[k], al)) eob = k + 1;
    }
    int k = start;
    while (k <= end) {
      size_t se = size_t(3 * (k - 1));
      if (k >= eobx) {
        if (k >= eob) {
          enc_.Encode(area[se], 1);
          return;
        }
        enc_.Encode(area[se], 0);
      }
      for (;;) {
        if (mag(b[k], al + 1)) {
          enc_.Encode(area[se + 2], mag(b[k], al) & 1);
          break;
        }
        // A coefficient that first appears in this pass has magnitude 1 here, so only its sign is
        // left to code.
        if (mag(b[k], al) & 1) {
          enc_.Encode(area[se + 1], 1);
          enc_.Fixed(b[k] < 0);
          break;
        }
        enc_.Encode(area[se + 1], 0);
        se = size_t(3 * k);
        ++k;
      }
      ++k;
    }
  }

  void finish() { enc_.Flush(); }

 private:
  const Dct& p_;
  ArithEncoder enc_;
  std::array<arith::Context, 64> dc_{};
  std::array<arith::Context, 256> ac_{};
  int pred_[4] = {0, 0, 0, 0};
  int ctx_[4] = {0, 0, 0, 0};
};

}  // namespace

std::vector<uint8_t> EncodeArithmeticDCT(const Dct& p) {
  std::vector<uint8_t> o;
  marker(o, 0xD8);
  const bool wide = p.precision > 8;
  for (size_t t = 0; t < p.tables.size(); ++t) {
    marker(o, 0xDB);
    put16(o, 3 + 64 * (wide ? 2 : 1));
    o.push_back(uint8_t((wide ? 0x10 : 0) | t));
    for (uint16_t q : p.tables[t]) {
      if (wide) o.push_back(uint8_t(q >> 8));
      o.push_back(uint8_t(q));
    }
  }
  marker(o, 0xCC);
  put16(o, 6);
  o.insert(o.end(), {0x00, uint8_t(p.dcU << 4 | p.dcL), 0x10, uint8_t(p.kx)});
  marker(o, p.progressive ? 0xCA : 0xC9);
  const int nc = int(p.comps.size());
  put16(o, 8 + 3 * nc);
  o.push_back(uint8_t(p.precision));
  put16(o, p.height);
  put16(o, p.width);
  o.push_back(uint8_t(nc));
  int hmax = 1, vmax = 1;
  for (auto& c : p.comps) {
    o.insert(o.end(), {uint8_t(c.id), uint8_t(c.h << 4 | c.v), uint8_t(c.tq)});
    hmax = std::max(hmax, c.h), vmax = std::max(vmax, c.v);
  }
  const int mcusX = (p.width + 8 * hmax - 1) / (8 * hmax), mcusY = (p.height + 8 * vmax - 1) / (8 * vmax);
  auto header = [&](const std::vector<int>& cs, int ss, int se, int ah, int al) {
    marker(o, 0xDA);
    put16(o, 6 + 2 * int(cs.size()));
    o.push_back(uint8_t(cs.size()));
    for (int c : cs) o.insert(o.end(), {uint8_t(p.comps[size_t(c)].id), 0x00});
    o.insert(o.end(), {uint8_t(ss), uint8_t(se), uint8_t(ah << 4 | al)});
  };
  auto blockAt = [&](int c, int bx, int by) {
    const auto& comp = p.comps[size_t(c)];
    return comp.coefs.data() + (size_t(by) * size_t(comp.bw) + size_t(bx)) * 64;
  };
  // An interleaved pass over the MCUs (or the one component's own blocks).
  auto pass = [&](const std::vector<int>& cs, auto&& fn) {
    if (cs.size() == 1) {
      const auto& comp = p.comps[size_t(cs[0])];
      const int w = (p.width * comp.h + hmax - 1) / hmax, h = (p.height * comp.v + vmax - 1) / vmax;
      for (int by = 0; by < (h + 7) / 8; ++by)
        for (int bx = 0; bx < (w + 7) / 8; ++bx) fn(0, blockAt(cs[0], bx, by));
      return;
    }
    for (int my = 0; my < mcusY; ++my)
      for (int mx = 0; mx < mcusX; ++mx)
        for (size_t j = 0; j < cs.size(); ++j) {
          const auto& comp = p.comps[size_t(cs[j])];
          for (int v = 0; v < comp.v; ++v)
            for (int h = 0; h < comp.h; ++h) fn(int(j), blockAt(cs[j], mx * comp.h + h, my * comp.v + v));
        }
  };
  std::vector<int> all;
  for (int c = 0; c < nc; ++c) all.push_back(c);
  if (!p.progressive) {
    header(all, 0, 63, 0, 0);
    DctScan s(p, o);
    pass(all, [&](int j, const int16_t* b) {
      s.dcFirst(j, b, 0);
      s.acFirst(b, 1, 63, 0);
    });
    s.finish();
  } else {
    {
      // Each header must be written before its scan is coded, because DctScan appends straight to
      // o. The first passes leave out the lowest bit and the refinements add it, with one scan per
      // component for AC.
      header(all, 0, 0, 0, 1);
      DctScan s(p, o);
      pass(all, [&](int j, const int16_t* b) { s.dcFirst(j, b, 1); });
      s.finish();
    }
    for (int c = 0; c < nc; ++c) {
      header({c}, 1, 63, 0, 1);
      DctScan s(p, o);
      pass({c}, [&](int, const int16_t* b) { s.acFirst(b, 1, 63, 1); });
      s.finish();
    }
    {
      header(all, 0, 0, 1, 0);
      DctScan s(p, o);
      pass(all, [&](int, const int16_t* b) { s.dcRefine(b, 0); });
      s.finish();
    }
    for (int c = 0; c < nc; ++c) {
      header({c}, 1, 63, 1, 0);
      DctScan s(p, o);
      pass({c}, [&](int, const int16_t* b) { s.acRefine(b, 1, 63, 0); });
      s.finish();
    }
  }
  marker(o, 0xD9);
  return o;
}

}  // namespace rasterkit::testenc

// One scan of a DCT frame: Huffman (T.81 Annex F, G.1.2) and arithmetic
// (F.1.4, G.1.3) decoding of sequential and progressive scans into the
// components' coefficient blocks.
#include <fmt/format.h>

#include <emmintrin.h>

#include <algorithm>
#include <array>
#include <bit>

#include "rasterkit/jpeg/decoder.hpp"
#include "rasterkit/ljpeg/arith.hpp"

namespace rasterkit::jpeg::detail {

namespace {

// Huffman-coded bits: the next bit in the top of acc. At a marker or the end
// of the data zero bytes are fed and counted; pos stays on the marker.
class BitReader {
 public:
  void start(std::span<const uint8_t> d, size_t pos) {
    data_ = d;
    pos_ = pos;
    acc_ = 0;
    bits_ = 0;
    marker = false;
    zeros = 0;
  }
  size_t pos() const { return std::min(pos_, data_.size()); }

  uint32_t bits(int c) {
    if (c == 0) return 0;
    if (bits_ < c) fill();
    const uint32_t v = acc_ >> (32 - c);
    acc_ <<= c;
    bits_ -= c;
    return v;
  }
  int bit() { return int(bits(1)); }
  int held() const { return bits_; }
  void refill() { fill(); }

  // The symbol of the next code, or -1 for a bad code. Codes of up to 9
  // bits come from the lookahead table here; longer ones from slowDecode.
  [[gnu::always_inline]] int decode(const Huffman& h) {
    if (bits_ < 9) fill();
    const uint16_t e = h.look[acc_ >> 23];
    if (e - 1u < 0xFFFEu) {
      const int len = e >> 8;
      acc_ <<= len;
      bits_ -= len;
      return e & 0xFF;
    }
    return e ? -1 : slowDecode(h);
  }

  [[gnu::noinline]] int slowDecode(const Huffman& h) {
    int32_t code = bit();
    for (int len = 1; len <= 16; ++len) {
      if (h.maxcode[size_t(len)] >= code) {
        const int64_t at = int64_t(h.valptr[size_t(len)]) + code - h.mincode[size_t(len)];
        if (at < 0 || at >= int64_t(h.vals.size())) break;
        return h.vals[size_t(at)];
      }
      code = code << 1 | bit();
    }
    return -1;
  }

  int32_t receive(int s) {
    if (s == 0) return 0;
    const int32_t v = int32_t(bits(s));
    return v >= (1 << (s - 1)) ? v : v - (1 << s) + 1;
  }

  bool marker = false;
  int64_t zeros = 0;

 private:
  void fill() {
    while (bits_ <= 24) {
      uint8_t b = 0;
      if (marker || !arith::EntropyByte(data_, pos_, b)) {
        // A marker or the end of the data: zero bytes from here on.
        marker = true;
        ++zeros;
        b = 0;
      }
      acc_ |= uint32_t(b) << (24 - bits_);
      bits_ += 8;
    }
  }

  std::span<const uint8_t> data_;
  size_t pos_ = 0;
  uint32_t acc_ = 0;
  int bits_ = 0;
};

class Scan {
 public:
  Scan(Decoder& d, const ScanParams& p) : decoder_(d), params_(p) {
    for (size_t i : p.comps) comps_.push_back(&d.comps[i]);
    pred_.assign(comps_.size(), 0);
    dcContext_.assign(comps_.size(), 0);
  }

  void start(size_t pos) {
    bits_.start(decoder_.data, pos);
    if (params_.arith) {
      for (auto& a : dcStats_) a.fill(arith::Context{});
      for (auto& a : acStats_) a.fill(arith::Context{});
      dec_.Init(decoder_.data, pos);
    }
    std::fill(pred_.begin(), pred_.end(), 0);
    std::fill(dcContext_.begin(), dcContext_.end(), 0);
    eobrun_ = 0;
  }

  size_t end() const { return params_.arith ? std::min(dec_.End(), decoder_.data.size()) : bits_.pos(); }

  base::Error decode() {
    int64_t cols, rows;
    if (comps_.size() == 1) {
      const Comp& c = *comps_[0];
      const int64_t w = (int64_t(decoder_.width) * c.h + decoder_.hmax - 1) / decoder_.hmax;
      const int64_t h = (int64_t(decoder_.height) * c.v + decoder_.vmax - 1) / decoder_.vmax;
      cols = (w + 7) / 8;
      rows = (h + 7) / 8;
    } else {
      cols = decoder_.mcusX;
      rows = decoder_.mcusY;
    }
    const int64_t total = cols * rows;
    int rst = 0;
    for (int64_t i = 0; i < total; ++i) {
      if (stopped()) return {};
      if (decoder_.restart > 0 && i > 0 && i % decoder_.restart == 0) {
        if (auto err = resync(0xD0 + rst)) return err;
        rst = (rst + 1) & 7;
      }
      if (auto err = mcu(int(i % cols), int(i / cols))) {
        if (stopped()) return {};
        return err;
      }
    }
    return {};
  }

 private:
  bool stopped() const {
    if (params_.arith) return dec_.Marker && (dec_.End() >= decoder_.data.size() || dec_.Zeros > 64);
    return bits_.marker && (bits_.pos() >= decoder_.data.size() || bits_.zeros > 64);
  }

  base::Error resync(int m) {
    size_t q = end();
    const auto& d = decoder_.data;
    while (q + 1 < d.size() && !(d[q] == 0xFF && d[q + 1] != 0x00 && d[q + 1] != 0xFF)) ++q;
    if (q + 1 < d.size() && d[q + 1] == m) {
      start(q + 2);
      return {};
    }
    return base::Error::New(fmt::format("jpegx: restart marker RST{} is missing", m - 0xD0));
  }

  base::Error mcu(int x, int y) {
    if (comps_.size() == 1) {
      Comp& c = *comps_[0];
      return block(0, c.coefs.data() + (size_t(y) * size_t(c.bw) + size_t(x)) * 64);
    }
    for (size_t j = 0; j < comps_.size(); ++j) {
      Comp& c = *comps_[j];
      for (int v = 0; v < c.v; ++v)
        for (int h = 0; h < c.h; ++h) {
          const size_t bx = size_t(x) * size_t(c.h) + size_t(h), by = size_t(y) * size_t(c.v) + size_t(v);
          if (auto err = block(j, c.coefs.data() + (by * size_t(c.bw) + bx) * 64)) return err;
        }
    }
    return {};
  }

  base::Error block(size_t j, int16_t* b) {
    if (params_.arith) return arithBlock(j, b);
    if (!params_.progressive) {
      if (auto err = huffDC(j, b, 0)) return err;
      return huffACFirst(j, b, 1, 63, 0);
    }
    if (params_.ss == 0) {
      if (params_.ah == 0) return huffDC(j, b, params_.al);
      if (bits_.bit()) b[0] = int16_t(b[0] | (1 << params_.al));
      return {};
    }
    return params_.ah > 0 ? huffACRefine(j, b) : huffACFirst(j, b, params_.ss, params_.se, params_.al);
  }

  static base::Error badCode() { return base::Error::New("jpegx: a bad Huffman code"); }

  base::Error huffDC(size_t j, int16_t* b, int shift) {
    const int s = bits_.decode(*decoder_.dc[size_t(params_.td[j])]);
    if (s < 0) return badCode();
    if (s > 16) return base::Error::New("jpegx: a DC difference category past 16");
    pred_[j] += bits_.receive(s);
    b[0] = int16_t(uint16_t(uint64_t(pred_[j]) << shift));
    return {};
  }

  base::Error huffACFirst(size_t j, int16_t* b, int start, int end, int shift) {
    if (eobrun_ > 0) {
      --eobrun_;
      return {};
    }
    const Huffman& h = *decoder_.ac[size_t(params_.ta[j])];
    for (int k = start; k <= end; ++k) {
      const int rs = bits_.decode(h);
      if (rs < 0) return badCode();
      const int r = rs >> 4, s = rs & 15;
      if (s > 0) {
        k += r;
        if (k > end) return base::Error::New("jpegx: AC coefficients past the band");
        b[k] = int16_t(uint16_t(uint32_t(bits_.receive(s)) << shift));
      } else if (r < 15) {
        if (params_.progressive) eobrun_ = (int64_t(1) << r) + bits_.bits(r) - 1;
        break;
      } else {
        k += 15;
      }
    }
    return {};
  }

  void refineOne(int16_t& c, int16_t p1, int16_t m1) {
    if (bits_.bit() && (c & p1) == 0) c = int16_t(c + (c >= 0 ? p1 : m1));
  }

  // Refines, in order, the coefficients of b whose bits are set in m: one
  // bit each, taken from the bits held in as few reads as possible, and the
  // reader filled only when it holds none, just as bit by bit.
  void refineAll(int16_t* b, uint64_t m, int16_t p1, int16_t m1) {
    while (m) {
      if (bits_.held() == 0) bits_.refill();
      const int n = std::min({std::popcount(m), bits_.held(), 16});
      uint32_t v = bits_.bits(n) << (32 - n);
      for (int i = 0; i < n; ++i, v <<= 1, m &= m - 1) {
        int16_t& c = b[std::countr_zero(m)];
        if ((v >> 31) && (c & p1) == 0) c = int16_t(c + (c >= 0 ? p1 : m1));
      }
    }
  }

  // The walk over a block's band is done on a mask of its non-zero
  // coefficients: refining one never makes it zero, and the zero where a
  // run ends is the run's (R + 1)-th zero.
  base::Error huffACRefine(size_t j, int16_t* b) {
    const int16_t p1 = int16_t(1 << params_.al), m1 = int16_t(-(1 << params_.al));
    const int se = params_.se;
    int k = params_.ss;
    uint64_t nz = nonZero(b);
    if (eobrun_ == 0) {
      const Huffman& h = *decoder_.ac[size_t(params_.ta[j])];
      while (k <= se) {
        const int rs = bits_.decode(h);
        if (rs < 0) return badCode();
        int r = rs >> 4;
        const int s = rs & 15;
        int16_t val = 0;
        if (s > 0) {
          if (s != 1) return base::Error::New("jpegx: a refinement coefficient of magnitude past 1");
          val = bits_.bit() ? p1 : m1;
        } else if (r < 15) {
          eobrun_ = (int64_t(1) << r) + bits_.bits(r);
          break;
        }
        uint64_t zeros = ~nz & span(k, se);
        for (; r > 0 && zeros; --r) zeros &= zeros - 1;
        if (!zeros) {
          // The run passes the band's end: every non-zero one is refined.
          refineAll(b, nz & span(k, se), p1, m1);
          break;
        }
        const int at = std::countr_zero(zeros);
        refineAll(b, nz & span(k, at - 1), p1, m1);
        if (val != 0) {
          b[at] = val;
          nz |= uint64_t(1) << at;
        }
        k = at + 1;
      }
    }
    if (eobrun_ > 0) {
      if (k <= se) refineAll(b, nz & span(k, se), p1, m1);
      --eobrun_;
    }
    return {};
  }

  // Bits first … last (none when last < first), both at most 63.
  static uint64_t span(int first, int last) {
    if (last < first) return 0;
    return (~uint64_t(0) >> (63 - last)) & (~uint64_t(0) << first);
  }

  // Bit k set for each coefficient b[k] other than 0.
  static uint64_t nonZero(const int16_t* b) {
    uint64_t m = 0;
    const __m128i zero = _mm_setzero_si128();
    for (int i = 0; i < 64; i += 16) {
      const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i));
      const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i + 8));
      const __m128i z = _mm_packs_epi16(_mm_cmpeq_epi16(a, zero), _mm_cmpeq_epi16(c, zero));
      m |= uint64_t(uint16_t(~_mm_movemask_epi8(z))) << i;
    }
    return m;
  }

  base::Error arithBlock(size_t j, int16_t* b) {
    if (params_.ss == 0 && params_.ah == 0) {
      const size_t t = size_t(params_.td[j]);
      auto& area = dcStats_[t];
      const size_t s0 = size_t(dcContext_[j]);
      int32_t diff = 0;
      if (dec_.Decode(area[s0])) {
        auto v = dec_.Value(&area[s0 + 1], area[s0 + 2], area[s0 + 3], area, 20, 21);
        if (!v.ok) return base::Error::New("jpegx: a DC difference past 2^15 (damaged data)");
        diff = v.value;
      }
      dcContext_[j] = 4 * arith::Category(diff, decoder_.dcL[t], decoder_.dcU[t]);
      pred_[j] += diff;
      b[0] = int16_t(uint16_t(uint64_t(pred_[j]) << params_.al));
    } else if (params_.ss == 0) {
      if (dec_.Fixed()) b[0] = int16_t(b[0] | (1 << params_.al));
    }
    if (!params_.progressive) return arithAC(j, b, 1, 63, 0);
    if (params_.ss == 0) return {};
    if (params_.ah > 0) return arithRefine(j, b);
    return arithAC(j, b, params_.ss, params_.se, params_.al);
  }

  base::Error arithAC(size_t j, int16_t* b, int start, int end, int shift) {
    const size_t t = size_t(params_.ta[j]);
    auto& area = acStats_[t];
    const int kx = decoder_.kx[t];
    // A local copy of the decoder: the bins are bytes, which may alias
    // anything, so the member's registers would be reloaded after every
    // decision.
    arith::Decoder dec = dec_;
    int k = start;
    base::Error err;
    while (k <= end) {
      size_t se = size_t(3 * (k - 1));
      if (dec.Decode(area[se])) break;
      while (!dec.Decode(area[se + 1])) {
        if (k + 1 > end) {
          err = base::Error::New("jpegx: AC coefficients past the band (damaged data)");
          break;
        }
        se = size_t(3 * k);
        ++k;
      }
      if (err) break;
      auto v = dec.Value(nullptr, area[se + 2], area[se + 2], area, se + 2, k <= kx ? 189 : 217);
      if (!v.ok) {
        err = base::Error::New("jpegx: an AC coefficient past 2^15 (damaged data)");
        break;
      }
      b[k] = int16_t(uint16_t(uint32_t(v.value) << shift));
      ++k;
    }
    dec_ = dec;
    return err;
  }

  // Every bound in a local and the bins through a plain pointer: the bins
  // and coefficients are stored through types that may alias anything, so
  // members read in the loop would be loaded again after every decision.
  base::Error arithRefine(size_t j, int16_t* b) {
    const int16_t p1 = int16_t(1 << params_.al), m1 = int16_t(-(1 << params_.al));
    arith::Context* const area = acStats_[size_t(params_.ta[j])].data();
    const int ss = params_.ss, last = params_.se;
    // EOBx: one past the last coefficient of the band that is not zero.
    const uint64_t nz = nonZero(b) & span(ss, last);
    const int eobx = nz ? 64 - std::countl_zero(nz) : ss;
    arith::Decoder dec = dec_;
    bool past = false;
    for (int k = ss; k <= last; ++k) {
      arith::Context* st = area + 3 * (k - 1);
      if (k >= eobx && dec.Decode(st[0])) break;
      for (;;) {
        const int16_t c = b[k];
        if (c != 0) {
          // A correction bit is near even odds: added without a branch.
          const int16_t step = c >= 0 ? p1 : m1;
          b[k] = int16_t(c + (dec.Decode(st[2]) ? step : 0));
          break;
        }
        if (dec.Decode(st[1])) {
          b[k] = dec.Fixed() ? m1 : p1;
          break;
        }
        if (k == last) {
          past = true;
          break;
        }
        st += 3;
        ++k;
      }
      if (past) break;
    }
    dec_ = dec;
    if (past) return base::Error::New("jpegx: refinement past the band (damaged data)");
    return {};
  }

  Decoder& decoder_;
  const ScanParams& params_;
  std::vector<Comp*> comps_;
  BitReader bits_;
  arith::Decoder dec_;
  int64_t eobrun_ = 0;
  std::vector<int64_t> pred_;
  std::vector<int> dcContext_;
  std::array<std::array<arith::Context, 64>, 4> dcStats_{};
  std::array<std::array<arith::Context, 256>, 4> acStats_{};
};

}  // namespace

base::Result<size_t> decodeScan(Decoder& d, const ScanParams& p, size_t pos) {
  auto s = std::make_unique<Scan>(d, p);
  s->start(pos);
  if (auto err = s->decode()) return base::Fail(err);
  return s->end();
}

}  // namespace rasterkit::jpeg::detail

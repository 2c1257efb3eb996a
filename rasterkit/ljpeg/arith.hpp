// The decoder of the adaptive binary arithmetic coder of ITU-T T.81 Annex D
// (the QM-coder), shared by lossless JPEG (SOF11) and the arithmetic-coded
// DCT processes of the extended decoder, with the one procedure both use for
// a signed value coded by magnitude categories (T.81 F.2.4.3.1).
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>

#include "rasterkit/ljpeg/qetable.hpp"

namespace rasterkit::arith {

// The next byte of entropy-coded data with T.81's byte stuffing (0xFF 0x00
// stands for 0xFF): false, with pos left on the 0xFF, at a marker or at the
// end of the data. Shared by every entropy-coded reader of ljpeg and jpeg.
inline bool EntropyByte(std::span<const uint8_t> d, size_t& pos, uint8_t& b) {
  if (pos >= d.size()) return false;
  b = d[pos];
  if (b != 0xFF) {
    ++pos;
    return true;
  }
  if (pos + 1 < d.size() && d[pos + 1] == 0) {
    pos += 2;
    return true;
  }
  return false;
}

// One adaptive statistics bin. The zero bin (state 0, MPS 0) is the initial
// state of every bin: resetting statistics means zeroing the bins.
struct Context {
  uint8_t index = 0;  // state in the probability estimation table, 0 to 112
  uint8_t mps = 0;    // the more probable symbol
};

class Decoder {
 public:
  // Starts on the entropy-coded data at pos.
  void Init(std::span<const uint8_t> data, size_t pos);

  // One binary decision; adapts the bin.
  int Decode(Context& bin);

  // One decision with the fixed estimate Qe = 0x5A1D that never adapts
  // (signs of AC coefficients, refinement bits).
  int Fixed() {
    Context c;
    return Decode(c);
  }

  struct Result {
    int value;
    bool ok;  // false when the data are damaged (a category past 15)
  };
  // The sign, magnitude category and magnitude bits of a value known to be
  // non-zero. ss is the sign bin (null: Fixed); sp and sn decide "magnitude
  // above 1" for a positive and a negative value; area holds the category
  // bins from x1 (the first) and x2 (the second and on), each category's
  // magnitude bins 14 places after it.
  Result Value(Context* ss, Context& sp, Context& sn, std::span<Context> area, size_t x1, size_t x2);

  // The first byte not consumed; a marker that stopped the decoder is there.
  size_t End() const { return pos_; }

  bool Marker = false;  // a marker or the end of the data: no more bytes are read
  int64_t Zeros = 0;    // zero bytes fed in place of data since Marker was set

 private:
  void refill(int need);
  void renorm();

  std::span<const uint8_t> data_;
  size_t pos_ = 0;
  // The code register C in the top 32 bits (Cx the top 16), with up to 40
  // bits of the bytes that follow read ahead below Cx: a renormalisation
  // then shifts them in without a byte-sized step at a time.
  uint64_t c_ = 0;
  uint32_t a_ = 0;  // interval register
  int ct_ = 0;      // bits held below Cx (CT, plus what was read ahead)
};

// Decoding is inline: one call a binary decision is the hot path of every
// arithmetic-coded scan.
//
// BYTE_IN (T.81 D.2.4), with the stuffed zero after 0xFF dropped, for as
// many bytes as fit below Cx. At a marker or the end of the data, zero bytes
// are fed only as the interval needs them, one at a time, and counted, so
// Marker, Zeros and the count of zeros are what byte-at-a-time input gives
// (no marker is ever passed, so End() is unchanged where it is asked).
inline void Decoder::refill(int need) {
  while (ct_ <= 32) {
    uint8_t b;
    if (Marker || !EntropyByte(data_, pos_, b)) break;
    c_ |= uint64_t(b) << (40 - ct_);
    ct_ += 8;
  }
  while (ct_ < need) {
    Marker = true;
    ++Zeros;
    ct_ += 8;
  }
}

// RENORM_D (T.81 D.2.6): every doubling the interval needs at once.
[[gnu::always_inline]] inline void Decoder::renorm() {
  // a_ is non-zero and below 0x8000 here: it needs this many doublings.
  const int need = std::countl_zero(a_) - 16;
  if (ct_ < need) refill(need);
  a_ <<= need;
  c_ <<= need;
  ct_ -= need;
}

// The decision without the branches of the exchanges: whether the symbol is
// the LPS depends on the subinterval C falls in and on whether the
// conditional exchange applies (A − Qe < Qe), which with bins near even odds
// the processor cannot foresee; both are combined as flags instead. Only the
// common case, the MPS subinterval with A still at least 0x8000 (no
// renormalisation, no change to the bin), keeps its branch.
[[gnu::always_inline]] inline int Decoder::Decode(Context& bin) {
  const qe::Entry& e = qe::kTable[bin.index];
  const uint32_t qe = e.qe;
  const uint32_t a = a_ - qe;
  const int mps = bin.mps;
  const bool upper = (c_ >> 48) >= a;
  if (!upper && a >= 0x8000) {
    a_ = a;
    return mps;
  }
  // In the upper subinterval the symbol is the LPS unless the exchange
  // applies; in the lower one it is the LPS only when it does.
  const int lps = int(upper) ^ int(a < qe);
  c_ -= upper ? uint64_t(a) << 48 : 0;
  a_ = upper ? qe : a;
  bin.index = lps ? e.nlps : e.nmps;
  bin.mps = uint8_t(mps ^ (lps & int(e.sw)));
  renorm();
  return mps ^ lps;
}

inline Decoder::Result Decoder::Value(Context* ss, Context& sp, Context& sn, std::span<Context> area, size_t x1,
                               size_t x2) {
  const int sign = ss ? Decode(*ss) : Fixed();
  if (Decode(sign ? sn : sp) == 0) return {sign ? -1 : 1, true};
  int m = 1;
  size_t last = x1;
  if (x1 + 14 >= area.size() || x2 + 14 >= area.size()) return {0, false};
  if (Decode(area[x1])) {
    m = 2;
    size_t k = x2;
    // Callers give areas with room for the first category's magnitude bins.
    while (Decode(area[k])) {
      m <<= 1;
      if (m >= 0x8000 || k + 15 >= area.size()) return {0, false};
      ++k;
    }
    last = k;
  }
  for (int b = m >> 1; b > 0; b >>= 1)
    if (Decode(area[last + 14])) m |= b;
  const int v = m + 1;
  return {sign ? -v : v, true};
}

// The conditioning category of a difference with bounds L and U (T.81
// F.1.4.4.1.2): 0 when |d| <= 2^(L-1) (0 for L = 0), 3 or 4 (positive or
// negative) when |d| > 2^U, else 1 or 2.
inline int Category(int32_t d, int L, int U) {
  const int32_t m = d < 0 ? -d : d;
  const int32_t lo = L == 0 ? 0 : int32_t(1) << (L - 1);
  if (m <= lo) return 0;
  if (m > (int32_t(1) << U)) return d > 0 ? 3 : 4;
  return d > 0 ? 1 : 2;
}

}  // namespace rasterkit::arith

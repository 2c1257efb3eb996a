#include "rasterkit/ljpeg/arith.hpp"

#include "rasterkit/ljpeg/qetable.hpp"

namespace rasterkit::arith {


void Decoder::Init(std::span<const uint8_t> data, size_t pos) {
  data_ = data;
  pos_ = pos;
  a_ = 0x10000;
  c_ = 0;
  ct_ = 0;
  Marker = false;
  Zeros = 0;
  byteIn();
  c_ <<= 8;
  byteIn();
  c_ <<= 8;
  ct_ = 0;
}

// BYTE_IN (T.81 D.2.4) with the stuffed zero after 0xFF dropped; at a
// marker or the end of the data, zero bytes are fed and counted.
void Decoder::byteIn() {
  if (Marker || pos_ >= data_.size()) {
    Marker = true;
    ++Zeros;
    return;
  }
  const uint8_t b = data_[pos_];
  if (b != 0xFF) {
    c_ += uint32_t(b) << 8;
    ++pos_;
    return;
  }
  if (pos_ + 1 < data_.size() && data_[pos_ + 1] == 0) {
    c_ += 0xFF00;
    pos_ += 2;
    return;
  }
  Marker = true;
  ++Zeros;
}

void Decoder::renorm() {
  do {
    if (ct_ == 0) {
      byteIn();
      ct_ = 8;
    }
    a_ <<= 1;
    c_ <<= 1;
    --ct_;
  } while (a_ < 0x8000);
}

int Decoder::Decode(Context& bin) {
  const qe::Entry& e = qe::kTable[bin.index];
  const uint32_t qe = e.qe;
  a_ -= qe;
  int d;
  auto mpsPath = [&] {
    d = bin.mps;
    bin.index = e.nmps;
  };
  auto lpsPath = [&] {
    d = 1 - bin.mps;
    if (e.sw) bin.mps ^= 1;
    bin.index = e.nlps;
  };
  if ((c_ >> 16) < a_) {
    if (a_ >= 0x8000) return bin.mps;
    // Conditional MPS exchange.
    if (a_ < qe)
      lpsPath();
    else
      mpsPath();
  } else {
    c_ -= a_ << 16;
    // Conditional LPS exchange.
    if (a_ < qe)
      mpsPath();
    else
      lpsPath();
    a_ = qe;
  }
  renorm();
  return d;
}

Decoder::Result Decoder::Value(Context* ss, Context& sp, Context& sn, std::span<Context> area, size_t x1,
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

}  // namespace rasterkit::arith

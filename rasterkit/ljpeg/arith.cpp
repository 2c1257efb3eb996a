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

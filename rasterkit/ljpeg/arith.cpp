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
  // INITDEC (T.81 D.2.7): the first two bytes make Cx.
  for (int shift : {56, 48}) {
    uint8_t b = 0;
    if (!Marker && EntropyByte(data_, pos_, b)) {
      c_ |= uint64_t(b) << shift;
    } else {
      Marker = true;
      ++Zeros;
    }
  }
}

}  // namespace rasterkit::arith

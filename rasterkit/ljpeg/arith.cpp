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

}  // namespace rasterkit::arith

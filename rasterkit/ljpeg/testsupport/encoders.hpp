// Test-only encoders: the QM arithmetic encoder (T.81 Annex D) and a
// lossless JPEG writer (SOF3 with every predictor and restart intervals,
// SOF11 with conditioning bounds). No Debian tool writes these streams; the
// decoders' tests make them here. Never linked into the program.
#pragma once

#include <array>
#include <cstdint>
#include <utility>
#include <vector>

#include "rasterkit/ljpeg/arith.hpp"

namespace rasterkit::testenc {

// The encoder of T.81 D.1 with carry propagation and byte stuffing, and the
// flush of D.1.8 (trailing zero bytes left out).
class ArithEncoder {
 public:
  explicit ArithEncoder(std::vector<uint8_t>& out) : out_(out) {}
  void Encode(arith::Context& bin, int bit);
  void Fixed(int bit) {
    arith::Context c;
    Encode(c, bit);
  }
  // The counterpart of Decoder::Value for a non-zero v.
  void Value(arith::Context* ss, arith::Context& sp, arith::Context& sn, arith::Context* area, size_t x1, size_t x2,
             int v);
  void Flush();

 private:
  void emit(int b);
  void pending();
  std::vector<uint8_t>& out_;
  uint32_t a_ = 0x10000, c_ = 0;
  int ct_ = 11, sc_ = 0, zc_ = 0, buffer_ = -1;
};

struct Lossless {
  int width = 0, height = 0, comps = 1, precision = 8;
  int predictor = 1;    // 1 to 7
  int pointTransform = 0;
  int restartRows = 0;  // rows per restart interval, 0 for none
  bool arithmetic = false;
  // Conditioning bounds (L, U) of table 0 for SOF11; none: no DAC segment.
  std::vector<std::pair<int, int>> dac;
  bool separateScans = false;  // one scan per component
};

// samples: interleaved, as ljpeg::Image::Pix; the stream codes
// sample >> pointTransform.
std::vector<uint8_t> EncodeLossless(const std::vector<uint16_t>& samples, const Lossless& p);

// An arithmetic-coded DCT stream (SOF9, or SOF10 with a DC scan, a DC
// refinement, and per component an AC scan and an AC refinement) of given
// quantised coefficients.
struct DctComponent {
  int id = 1, h = 1, v = 1, tq = 0;
  int bw = 0, bh = 0;           // blocks a row and block rows, whole MCUs
  std::vector<int16_t> coefs;   // bw × bh blocks of 64 in zigzag order
};

struct Dct {
  int width = 0, height = 0, precision = 8;
  std::vector<DctComponent> comps;
  std::vector<std::array<uint16_t, 64>> tables;  // zigzag order, numbered from 0
  bool progressive = false;
  int kx = 5, dcL = 0, dcU = 1;  // table 0's conditioning, written in a DAC segment
};

std::vector<uint8_t> EncodeArithmeticDCT(const Dct& p);

}  // namespace rasterkit::testenc

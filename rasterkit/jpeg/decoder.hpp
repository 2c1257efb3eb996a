// The extended JPEG decoder's state shared by the marker loop (jpeg.cpp),
// the scan decoder (scan.cpp) and the image output (output.cpp). Internal to
// the jpeg package and its tests.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "pkg/base/result.hpp"
#include "rasterkit/format/format.hpp"
#include "rasterkit/jpeg/jpeg.hpp"

namespace rasterkit::jpeg::detail {

// A decoding table (T.81 F.2.2.3) with a 9-bit lookahead.
struct Huffman {
  std::array<int32_t, 18> maxcode{};
  std::array<int32_t, 17> valptr{}, mincode{};
  std::vector<uint8_t> vals;
  // For each 9-bit prefix: code length (1 to 9) << 8 | symbol; 0 when the
  // code is longer; 0xFFFF when the code's index falls outside vals.
  std::array<uint16_t, 512> look{};
};

struct Comp {
  int id = 0, h = 1, v = 1, tq = 0;
  int bw = 0, bh = 0;           // blocks a row and block rows, whole MCUs
  std::vector<int16_t> coefs;   // bw × bh blocks of 64, zigzag order
  std::optional<std::array<uint16_t, 64>> q;  // taken at its first scan
  bool scanned = false, dcDone = false;
};

struct Decoder {
  std::span<const uint8_t> data;
  size_t pos = 0;
  int sof = -1;
  int prec = 0, width = 0, height = 0;
  std::vector<Comp> comps;
  int hmax = 1, vmax = 1;
  int mcusX = 0, mcusY = 0;
  std::array<std::optional<std::array<uint16_t, 64>>, 4> qt;
  std::array<std::optional<Huffman>, 4> dc, ac;
  std::array<int, 4> dcL{0, 0, 0, 0}, dcU{1, 1, 1, 1}, kx{5, 5, 5, 5};
  int restart = 0;
  bool jfif = false, adobe = false;
  int adobeTransform = 0;
  format::Budget budget{"jpegx"};
};

struct ScanParams {
  std::vector<size_t> comps;  // frame component indices, scan order
  std::vector<int> td, ta;
  int ss = 0, se = 63, ah = 0, al = 0;
  bool arith = false, progressive = false;
};

// Decodes one scan's entropy-coded data from pos; returns where the scan's
// data ended.
base::Result<size_t> decodeScan(Decoder& d, const ScanParams& p, size_t pos);

// Runs the marker loop of a DCT stream (not lossless) and returns the
// decoder with its coefficients.
base::Result<std::unique_ptr<Decoder>> decodeCoefficients(std::span<const uint8_t> data);

// The planes of a decoder after its scans.
base::Result<Image> image(Decoder& d);

// The inverse DCT of one block (natural order) into samples of P bits.
void idct(const double* in, int16_t* out, int precision);

// One row of 8-bit YCbCr samples as opaque RGBA, each channel the double
// sum rounded half up and clamped (samples outside 0 ... 255 allowed),
// computed in integers with the same results; yccRow8Portable is the path
// taken without AVX2.
void yccRow8(const int32_t* y, const int32_t* cb, const int32_t* cr, uint8_t* out, int w);
void yccRow8Portable(const int32_t* y, const int32_t* cb, const int32_t* cr, uint8_t* out, int w);

// SmoothRows (rgba) or SmoothRowsRGB as they run without AVX2.
void smoothRowsPortable(image::SubsampleRatio ratio, int width, int height, const RingPlane (&planes)[3], int y0,
                        int y1, uint8_t* out, size_t stride, bool rgba);

// Natural (row-major) position of each zigzag position.
extern const std::array<uint8_t, 64> kZigzag;

}  // namespace rasterkit::jpeg::detail

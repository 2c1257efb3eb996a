// CharLS, the reference JPEG-LS codec, as the tests and the benchmark use
// it: samples in, a stream out, and a stream decoded back to planes.
// Samples are kept as planes of 16-bit values (component by component,
// row by row) whatever the bit depth and interleave.
#pragma once

#include <charls/charls.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace rasterkit::jpegls::charlspeer {

struct Params {
  int width = 0, height = 0, bits = 8, comps = 1;
  int ilv = 0;   // 0 none, 1 line, 2 sample
  int near = 0;
  charls::jpegls_pc_parameters presets{};  // all 0: defaults
};

// CharLS's buffer layout: planes for ILV 0, pixels interleaved otherwise;
// one byte a sample up to 8 bits, two (native order) above.
inline std::vector<uint8_t> toBuffer(const std::vector<uint16_t>& planes, const Params& p) {
  const size_t n = size_t(p.width) * size_t(p.height);
  const size_t bps = p.bits > 8 ? 2 : 1;
  std::vector<uint8_t> out(n * size_t(p.comps) * bps);
  for (int c = 0; c < p.comps; ++c)
    for (size_t i = 0; i < n; ++i) {
      const size_t at = p.ilv == 0 ? size_t(c) * n + i : i * size_t(p.comps) + size_t(c);
      const uint16_t v = planes[size_t(c) * n + i];
      if (bps == 1)
        out[at] = uint8_t(v);
      else
        std::memcpy(&out[2 * at], &v, 2);
    }
  return out;
}

inline std::vector<uint16_t> fromBuffer(const std::vector<uint8_t>& buf, const Params& p) {
  const size_t n = size_t(p.width) * size_t(p.height);
  const size_t bps = p.bits > 8 ? 2 : 1;
  std::vector<uint16_t> planes(n * size_t(p.comps));
  for (int c = 0; c < p.comps; ++c)
    for (size_t i = 0; i < n; ++i) {
      const size_t at = p.ilv == 0 ? size_t(c) * n + i : i * size_t(p.comps) + size_t(c);
      uint16_t v;
      if (bps == 1)
        v = buf[at];
      else
        std::memcpy(&v, &buf[2 * at], 2);
      planes[size_t(c) * n + i] = v;
    }
  return planes;
}

inline std::vector<uint8_t> encode(const std::vector<uint16_t>& planes, const Params& p) {
  charls::jpegls_encoder enc;
  enc.frame_info({uint32_t(p.width), uint32_t(p.height), p.bits, p.comps})
      .interleave_mode(charls::interleave_mode(p.ilv))
      .near_lossless(p.near);
  const auto& pr = p.presets;
  if (pr.maximum_sample_value || pr.threshold1 || pr.threshold2 || pr.threshold3 || pr.reset_value)
    enc.preset_coding_parameters(pr);
  std::vector<uint8_t> out(enc.estimated_destination_size() + 1024);
  enc.destination(out);
  out.resize(enc.encode(toBuffer(planes, p)));
  return out;
}

// Decodes into a buffer made once (what the benchmark times).
class Decoder {
 public:
  explicit Decoder(const std::vector<uint8_t>& stream) : stream_(stream) {
    charls::jpegls_decoder d(stream_, true);
    buf_.resize(d.destination_size());
  }
  void run() {
    charls::jpegls_decoder d(stream_, true);
    d.decode(buf_);
  }
  const std::vector<uint8_t>& buffer() const { return buf_; }

 private:
  const std::vector<uint8_t>& stream_;
  std::vector<uint8_t> buf_;
};

inline std::vector<uint16_t> decode(const std::vector<uint8_t>& stream, const Params& p) {
  Decoder d(stream);
  d.run();
  return fromBuffer(d.buffer(), p);
}

}  // namespace rasterkit::jpegls::charlspeer

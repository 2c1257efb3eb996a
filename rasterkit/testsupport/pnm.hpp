// Netpbm files for comparing our decoders with the reference tools: a reader
// of PAM, PGM, PPM and PBM (binary forms) and the writers rkconvert uses.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "pkg/base/result.hpp"
#include "rasterkit/image/bands.hpp"
#include "rasterkit/image/image.hpp"

namespace rasterkit::testsupport {

struct Netpbm {
  int Width = 0, Height = 0, Depth = 0;
  uint32_t MaxVal = 0;
  std::string TupleType;          // "GRAYSCALE", "RGB_ALPHA", ... (PAM), or from the P-kind
  std::vector<uint16_t> Samples;  // Width × Height × Depth
  // A pixel as straight 16-bit RGBA (grey expanded, no alpha is opaque,
  // samples scaled from MaxVal to 65535).
  image::color::NRGBA64 At(int x, int y) const;
};

base::Result<Netpbm> ParseNetpbm(const std::vector<uint8_t>& data);

// PAM at the image's own depth: GRAYSCALE for grey kinds, RGB or RGB_ALPHA
// (straight colour) for the others, maxval 65535 for 16-bit kinds, CMYK and
// premultiplied 8-bit images with partial alpha, else 255. A pixel read back
// by At of the same kind gives the same value.
std::vector<uint8_t> WritePAM(const image::Image& img);
// PGM for grey kinds, else PPM of the straight colour (alpha dropped, as
// pngtopam and giftopnm write it), at the same depths as WritePAM.
std::vector<uint8_t> WritePNM(const image::Image& img);
// The same files, PAM when pam is set, handed to sink a few rows at a time
// (rows of the common kinds straight from the image's own storage), so a
// writer to a file holds a few rows, not the whole file.
void WriteNetpbm(const image::Image& img, bool pam, const std::function<void(std::span<const uint8_t>)>& sink);

// The same files from a decoder that streams its picture in bands: the
// header at Start (from the kind and the opacity it tells), then each band's
// rows, handed to sink a run of whole rows at a time (at most about 256 KB,
// or one row). Never fails.
class NetpbmBandWriter final : public image::BandSink {
 public:
  struct Layout {
    bool gray = false, alpha = false, sixteen = false;
  };
  NetpbmBandWriter(bool pam, std::function<void(std::span<const uint8_t>)> sink)
      : pam_(pam), sink_(std::move(sink)) {}
  base::Error Start(image::color::Model model, int width, int height, bool opaque) override;
  base::Error Band(int y0, const image::Image& band) override;
  // Rows of 8-bit RGB are the file's own rows in a PPM, or in a PAM
  // without alpha: the room is the writer's buffer.
  uint8_t* RGBRoom(int n) override;
  base::Error PutRGBRows(int y0, int n) override;

 private:
  bool pam_;
  std::function<void(std::span<const uint8_t>)> sink_;
  static constexpr size_t kRunBytes = size_t(256) << 10;
  Layout layout_;
  bool alpha_ = false;  // alpha written (PAM of a kind that is not opaque)
  size_t rowBytes_ = 0, rows_ = 1;  // bytes of a file row; rows in a run
  std::vector<uint8_t> buf_;
};

}  // namespace rasterkit::testsupport

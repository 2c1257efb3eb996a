// YCbCr images: a full-size luma plane and two chroma planes subsampled by
// a ratio, as JPEG stores them (8 bits a sample, JFIF full range).
//
// Chroma sample positions follow absolute coordinates, so a sub-image keeps
// the same pairing of luma and chroma samples as its parent: with 4:2:0,
// the chroma sample of (x, y) is the one of (x / 2, y / 2) counted from the
// plane's first chroma column Rect.Min.X / 2.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "rasterkit/image/image.hpp"

namespace rasterkit::image {

enum class SubsampleRatio { R444, R422, R420, R440, R411, R410 };
std::string_view RatioName(SubsampleRatio r);
// Horizontal and vertical chroma factors: 4:2:0 is (2, 2), 4:1:0 is (4, 2).
int RatioH(SubsampleRatio r);
int RatioV(SubsampleRatio r);

class YCbCr final : public Image {
 public:
  static std::shared_ptr<YCbCr> New(Rectangle r, SubsampleRatio ratio);
  // Chroma plane width and height for a rectangle at a ratio.
  static void ChromaSize(Rectangle r, SubsampleRatio ratio, int& cw, int& ch);

  color::Model ColorModel() const override { return color::Model::YCbCr; }
  Rectangle Bounds() const override { return rect_; }
  color::RGBA64 At(int x, int y) const override;
  bool Opaque() const override { return true; }

  SubsampleRatio Ratio() const { return ratio_; }
  int YStride() const { return yStride_; }
  int CStride() const { return cStride_; }
  // Offsets of the samples of (x, y), which must lie in Bounds.
  size_t YOffset(int x, int y) const { return size_t(y - rect_.Min.Y) * size_t(yStride_) + size_t(x - rect_.Min.X); }
  size_t COffset(int x, int y) const;
  std::span<uint8_t> Y() { return span(planes_->y, yBase_); }
  std::span<uint8_t> Cb() { return span(planes_->cb, cBase_); }
  std::span<uint8_t> Cr() { return span(planes_->cr, cBase_); }
  std::span<const uint8_t> Y() const { return cspan(planes_->y, yBase_); }
  std::span<const uint8_t> Cb() const { return cspan(planes_->cb, cBase_); }
  std::span<const uint8_t> Cr() const { return cspan(planes_->cr, cBase_); }
  color::YCbCr Get(int x, int y) const;
  std::shared_ptr<YCbCr> SubImage(Rectangle r) const;

 private:
  struct Planes {
    PixelMemory y, cb, cr;
  };
  static std::span<uint8_t> span(PixelMemory& v, size_t b) { return {v.data() + b, v.size() - b}; }
  static std::span<const uint8_t> cspan(const PixelMemory& v, size_t b) { return {v.data() + b, v.size() - b}; }

  std::shared_ptr<Planes> planes_ = std::make_shared<Planes>();  // never null
  size_t yBase_ = 0, cBase_ = 0;
  int yStride_ = 0, cStride_ = 0;
  SubsampleRatio ratio_ = SubsampleRatio::R444;
  Rectangle rect_;
};

}  // namespace rasterkit::image

/*
 * Lays out and addresses subsampled YCbCr images. New sizes the planes through ChromaSize, Get and
 * At turn a pixel position into a luma and a chroma offset, and SubImage makes a further view that
 * shares the planes but has its own rectangle and base offsets. ChromaSize and COffset must divide
 * coordinates the same way, or offsets would run past the planes.
 */
#include "rasterkit/image/ycbcr.hpp"

namespace rasterkit::image {

std::string_view RatioName(SubsampleRatio r) {
  switch (r) {
    case SubsampleRatio::R444: return "4:4:4";
    case SubsampleRatio::R422: return "4:2:2";
    case SubsampleRatio::R420: return "4:2:0";
    case SubsampleRatio::R440: return "4:4:0";
    case SubsampleRatio::R411: return "4:1:1";
    case SubsampleRatio::R410: return "4:1:0";
  }
  return "?";
}

int RatioH(SubsampleRatio r) {
  switch (r) {
    case SubsampleRatio::R422:
    case SubsampleRatio::R420: return 2;
    case SubsampleRatio::R411:
    case SubsampleRatio::R410: return 4;
    default: return 1;
  }
}

int RatioV(SubsampleRatio r) {
  switch (r) {
    case SubsampleRatio::R420:
    case SubsampleRatio::R440:
    case SubsampleRatio::R410: return 2;
    default: return 1;
  }
}

void YCbCr::ChromaSize(Rectangle r, SubsampleRatio ratio, int& cw, int& ch) {
  if (r.Empty()) {
    cw = ch = 0;
    return;
  }
  int h = RatioH(ratio), v = RatioV(ratio);
  // The right edge is rounded up and the left edge down, so a partly covered chroma column counts:
  // x from 1 to 8 at factor 2 gives 9 / 2 - 1 / 2 = 4.
  cw = (r.Max.X + h - 1) / h - r.Min.X / h;
  ch = (r.Max.Y + v - 1) / v - r.Min.Y / v;
}

std::shared_ptr<YCbCr> YCbCr::New(Rectangle r, SubsampleRatio ratio) {
  auto img = std::make_shared<YCbCr>();
  if (r.Empty()) r = Rectangle{};
  int cw, ch;
  ChromaSize(r, ratio, cw, ch);
  img->rect_ = r;
  img->ratio_ = ratio;
  img->yStride_ = r.Dx();
  img->cStride_ = cw;
  img->planes_ = std::make_shared<Planes>();
  img->planes_->y = PixelMemory(size_t(r.Dx()) * size_t(r.Dy()));
  img->planes_->cb = PixelMemory(size_t(cw) * size_t(ch));
  img->planes_->cr = PixelMemory(size_t(cw) * size_t(ch));
  return img;
}

size_t YCbCr::COffset(int x, int y) const {
  int h = RatioH(ratio_), v = RatioV(ratio_);
  return size_t(y / v - rect_.Min.Y / v) * size_t(cStride_) + size_t(x / h - rect_.Min.X / h);
}

color::YCbCr YCbCr::Get(int x, int y) const {
  if (!rect_.Contains(x, y)) return {};
  size_t c = COffset(x, y);
  return {Y()[YOffset(x, y)], Cb()[c], Cr()[c]};
}

color::RGBA64 YCbCr::At(int x, int y) const {
  if (!rect_.Contains(x, y)) return {};
  return color::ToRGBA64(Get(x, y));
}

std::shared_ptr<YCbCr> YCbCr::SubImage(Rectangle r) const {
  // The copy takes over the planes pointer and both strides, so writes through either image reach
  // the same samples.
  auto out = std::make_shared<YCbCr>(*this);
  r = r.Intersect(rect_);
  // An empty intersection keeps the old bases, since its corner need not lie inside the planes.
  if (!r.Empty()) {
    out->yBase_ = yBase_ + YOffset(r.Min.X, r.Min.Y);
    out->cBase_ = cBase_ + COffset(r.Min.X, r.Min.Y);
  }
  out->rect_ = r;
  return out;
}

}  // namespace rasterkit::image

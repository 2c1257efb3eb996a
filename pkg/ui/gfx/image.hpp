// In-memory pictures: 8-bit RGBA with straight (non-premultiplied) alpha.
//
// A picture handed to an ImageOp must not change afterwards: the renderer
// uploads it once per Id and reuses the texture while the picture is drawn.
// Make a new picture (a new Id) for new content.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "pkg/ui/gfx/color.hpp"
#include "pkg/ui/gfx/geom.hpp"

namespace gfx {

class Image {
 public:
  // A transparent w x h picture; sizes below 0 count as 0.
  Image(int w, int h);
  Image(int w, int h, std::vector<uint8_t> rgba);  // rgba.size() must be w*h*4

  int Width() const { return w_; }
  int Height() const { return h_; }
  // Unique for the life of the process; never reused.
  uint64_t Id() const { return id_; }
  const std::vector<uint8_t>& Pix() const { return pix_; }
  std::vector<uint8_t>& Pix() { return pix_; }

  NRGBA At(int x, int y) const;  // transparent outside the picture
  void Set(int x, int y, NRGBA c);
  void Fill(NRGBA c);

 private:
  int w_, h_;
  uint64_t id_;
  std::vector<uint8_t> pix_;
};

using ImagePtr = std::shared_ptr<const Image>;

// src reduced to w x h (each at least 1 and at most src's own size) by
// averaging the source pixels each target pixel covers, weighted by alpha
// so that transparent pixels lend no colour. For pictures larger than a
// GPU texture may be.
Image Downscale(const Image& src, int w, int h);

}  // namespace gfx

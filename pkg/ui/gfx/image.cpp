#include "pkg/ui/gfx/image.hpp"

#include <atomic>
#include <cstdlib>
#include <cstdio>

namespace gfx {

namespace {
std::atomic<uint64_t> nextImageId{1};
}

Image::Image(int w, int h)
    : w_(std::max(w, 0)), h_(std::max(h, 0)), id_(nextImageId++), pix_(size_t(w_) * h_ * 4, 0) {}

Image::Image(int w, int h, std::vector<uint8_t> rgba)
    : w_(std::max(w, 0)), h_(std::max(h, 0)), id_(nextImageId++), pix_(std::move(rgba)) {
  if (pix_.size() != size_t(w_) * h_ * 4) {
    std::fprintf(stderr, "gfx::Image: %zu bytes for %dx%d\n", pix_.size(), w_, h_);
    std::abort();
  }
}

NRGBA Image::At(int x, int y) const {
  if (x < 0 || y < 0 || x >= w_ || y >= h_) return {};
  const uint8_t* p = &pix_[(size_t(y) * w_ + x) * 4];
  return {p[0], p[1], p[2], p[3]};
}

void Image::Set(int x, int y, NRGBA c) {
  if (x < 0 || y < 0 || x >= w_ || y >= h_) return;
  uint8_t* p = &pix_[(size_t(y) * w_ + x) * 4];
  p[0] = c.R, p[1] = c.G, p[2] = c.B, p[3] = c.A;
}

void Image::Fill(NRGBA c) {
  for (size_t i = 0; i < pix_.size(); i += 4) pix_[i] = c.R, pix_[i + 1] = c.G, pix_[i + 2] = c.B, pix_[i + 3] = c.A;
}

}  // namespace gfx

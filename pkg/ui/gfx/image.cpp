/*
 * Stores pixels row by row, four bytes each, in one vector that must stay width x height x 4 long,
 * because At, Set and Downscale compute their indexes from the dimensions. Constructing a picture
 * from sizes draws a new id from a shared atomic counter, so threads may do it at once. Downscale
 * reads one picture and fills a new one.
 */
#include "pkg/ui/gfx/image.hpp"

#include <algorithm>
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
  // Later accesses check only x and y, not the vector's length, so a mismatch has to stop the
  // process here.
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

Image Downscale(const Image& src, int w, int h) {
  int sw = src.Width(), sh = src.Height();
  // An empty source still gets an upper bound of 1, as clamp needs low <= high; the result is then
  // 1 x 1 and transparent.
  w = std::clamp(w, 1, std::max(sw, 1));
  h = std::clamp(h, 1, std::max(sh, 1));
  Image out(w, h);
  if (sw == 0 || sh == 0) return out;
  const std::vector<uint8_t>& sp = src.Pix();
  std::vector<uint64_t> acc(size_t(w) * 4);
  for (int y = 0; y < h; y++) {
    // Bands meet without gap or overlap: 5 rows reduced to 2 give rows 0-1 and 2-4.
    int y0 = int(int64_t(y) * sh / h), y1 = std::max(int(int64_t(y + 1) * sh / h), y0 + 1);
    std::fill(acc.begin(), acc.end(), 0);
    for (int x = 0; x < w; x++) {
      int x0 = int(int64_t(x) * sw / w), x1 = std::max(int(int64_t(x + 1) * sw / w), x0 + 1);
      uint64_t* a = &acc[size_t(x) * 4];
      for (int sy = y0; sy < y1; sy++) {
        const uint8_t* p = &sp[(size_t(sy) * sw + x0) * 4];
        for (int sx = x0; sx < x1; sx++, p += 4) {
          a[0] += uint64_t(p[0]) * p[3], a[1] += uint64_t(p[1]) * p[3], a[2] += uint64_t(p[2]) * p[3];
          a[3] += p[3];
        }
      }
      uint64_t n = uint64_t(x1 - x0) * uint64_t(y1 - y0);
      NRGBA c{};
      if (a[3] > 0) {
        // Opaque red 255 beside a transparent pixel gives red 255 with alpha (255 + 1) / 2 = 128.
        c = {uint8_t((a[0] + a[3] / 2) / a[3]), uint8_t((a[1] + a[3] / 2) / a[3]), uint8_t((a[2] + a[3] / 2) / a[3]),
             uint8_t((a[3] + n / 2) / n)};
      }
      out.Set(x, y, c);
    }
  }
  return out;
}

void Image::Fill(NRGBA c) {
  for (size_t i = 0; i < pix_.size(); i += 4) pix_[i] = c.R, pix_[i + 1] = c.G, pix_[i + 2] = c.B, pix_[i + 3] = c.A;
}

}  // namespace gfx

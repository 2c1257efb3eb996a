/*
 * Turns terminal bitmaps into straight-alpha pictures and remembers the results. Get scans the
 * entries linearly and converts through ToImage only on a miss, after evicting if full. Recency
 * comes from a counter that Get advances; Contains leaves it alone.
 */
#include "pkg/ui/terminalview/imagecache.hpp"

#include <algorithm>

namespace terminalview {

namespace {
bool sameObject(const std::weak_ptr<const terminal::Bitmap>& a, const std::shared_ptr<const terminal::Bitmap>& b) {
  // Compares control blocks, so it still works once the weak reference has expired.
  return !a.owner_before(b) && !b.owner_before(a);
}
}  // namespace

gfx::ImagePtr ToImage(const terminal::Bitmap& bm) {
  if (bm.Width <= 0 || bm.Height <= 0 || bm.Stride < bm.Width * 4) return nullptr;
  // The last row needs no stride padding: width 1, height 2, stride 8 needs 8 + 4 = 12 bytes.
  size_t need = size_t(bm.Stride) * size_t(bm.Height - 1) + size_t(bm.Width) * 4;
  if (bm.Pix.size() < need) return nullptr;
  std::vector<uint8_t> out(size_t(bm.Width) * size_t(bm.Height) * 4);
  for (int y = 0; y < bm.Height; y++) {
    const uint8_t* src = bm.Pix.data() + size_t(y) * size_t(bm.Stride);
    uint8_t* dst = out.data() + size_t(y) * size_t(bm.Width) * 4;
    if (!bm.Premultiplied) {
      std::copy(src, src + size_t(bm.Width) * 4, dst);
      continue;
    }
    for (int x = 0; x < bm.Width; x++, src += 4, dst += 4) {
      uint8_t a = src[3];
      // Divides alpha back out, rounding to nearest: 64 at alpha 128 gives 16384 / 128 = 128. Zero
      // alpha would divide by zero; the cap handles colour above alpha.
      for (int k = 0; k < 3; k++) dst[k] = a == 0 ? 0 : uint8_t(std::min(255, (src[k] * 255 + a / 2) / a));
      dst[3] = a;
    }
  }
  return std::make_shared<const gfx::Image>(bm.Width, bm.Height, std::move(out));
}

bool ImageCache::Contains(const std::shared_ptr<const terminal::Bitmap>& bm) const {
  return std::any_of(entries_.begin(), entries_.end(), [&](const Entry& e) { return sameObject(e.Key, bm); });
}

gfx::ImagePtr ImageCache::Get(const std::shared_ptr<const terminal::Bitmap>& bm) {
  if (!bm) return nullptr;
  clock_++;
  for (Entry& e : entries_) {
    if (sameObject(e.Key, bm)) {
      e.Used = clock_;
      return e.Img;
    }
  }
  if (entries_.size() >= kMaxEntries) {
    auto lru = std::min_element(entries_.begin(), entries_.end(),
                                [](const Entry& a, const Entry& b) { return a.Used < b.Used; });
    entries_.erase(lru);
  }
  gfx::ImagePtr img = ToImage(*bm);
  // A null result is stored too, so a malformed bitmap is not converted again while its entry
  // lasts.
  entries_.push_back({bm, img, clock_});
  return img;
}

}  // namespace terminalview

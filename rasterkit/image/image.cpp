/*
 * Holds the out-of-line parts of the image kinds: large-page advice for new pixel blocks, the byte
 * count an image needs, and the paletted reads, where an index past the palette's end counts as
 * opaque both in At and in Opaque.
 */
#include "rasterkit/image/image.hpp"

#include <sys/mman.h>

#include <cstdint>
#include <limits>

#include "rasterkit/image/ycbcr.hpp"

namespace rasterkit::image {

void PixelMemory::adviseLarge(uint8_t* p, size_t n) {
  constexpr uintptr_t kHuge = uintptr_t(1) << 21;
  if (n < 2 * kHuge) return;
  // The start is rounded up and the end down to 2 MB boundaries, so only whole large pages inside
  // the block are named: 6 MB starting at 3 MB gives 4 to 8 MB.
  const uintptr_t from = (reinterpret_cast<uintptr_t>(p) + kHuge - 1) & ~(kHuge - 1);
  const uintptr_t to = (reinterpret_cast<uintptr_t>(p) + n) & ~(kHuge - 1);
  // Only advice: where the kernel has no large pages, small ones serve.
  if (to > from) ::madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
}

size_t PixelBytes(color::Model m, Rectangle r, int chromaDiv) {
  if (r.Empty()) return 0;
  size_t w = size_t(r.Dx()), h = size_t(r.Dy());
  size_t bpp = 0;
  switch (m) {
    case color::Model::Paletted:
    case color::Model::Gray: bpp = 1; break;
    case color::Model::Gray16: bpp = 2; break;
    case color::Model::RGBA:
    case color::Model::NRGBA:
    case color::Model::CMYK: bpp = 4; break;
    case color::Model::RGBA64:
    case color::Model::NRGBA64: bpp = 8; break;
    case color::Model::YCbCr: {
      // Luma plus two chroma planes of at most a chromaDiv-th each (rounded up).
      constexpr size_t max = std::numeric_limits<size_t>::max();
      if (w > max / h) return 0;
      size_t y = w * h;
      // An upper bound, with w + h + 1 as slack for rounding up. For 100 × 50 and chromaDiv 4, c
      // is 1250 + 151 = 1401 and the result 7802.
      size_t c = y / size_t(chromaDiv < 1 ? 1 : chromaDiv) + w + h + 1;
      if (c > (max - y) / 2) return 0;
      return y + 2 * c;
    }
  }
  if (w > std::numeric_limits<size_t>::max() / h / bpp) return 0;
  return w * h * bpp;
}

color::RGBA64 Paletted::At(int x, int y) const {
  if (!rect_.Contains(x, y)) return {};
  uint8_t i = Pix()[PixOffset(x, y)];
  if (i >= Palette.size()) return {0, 0, 0, 0xffff};
  return color::ToRGBA64(Palette[i]);
}

bool Paletted::Opaque() const {
  bool used[256] = {};
  for (int y = rect_.Min.Y; y < rect_.Max.Y; ++y) {
    const uint8_t* row = Row(y);
    for (int i = 0; i < rect_.Dx(); ++i) used[row[i]] = true;
  }
  for (size_t i = 0; i < 256; ++i) {
    // A translucent entry that no pixel uses does not make the image translucent.
    if (used[i] && i < Palette.size() && Palette[i].A != 0xff) return false;
  }
  return true;
}

}  // namespace rasterkit::image

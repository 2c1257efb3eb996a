// The drawable pictures of the session's inline images, prepared once per
// image and kept while they are drawn.
//
// An entry is keyed by the image's identity as a shared object: the cache
// holds a weak reference to it, which keeps its control block, and so its
// identity, from being reused while the entry lives. A key by plain address
// would hand a new image the stale picture of a freed one that happened to
// sit at the same address. UI thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "pkg/terminal/types.hpp"
#include "pkg/ui/gfx/image.hpp"

namespace terminalview {

class ImageCache {
 public:
  static constexpr size_t kMaxEntries = 16;

  // The drawable picture of bm (straight alpha), prepared on first use; the
  // least recently used entry makes room for a new one when the cache is
  // full. Null for an empty or malformed bitmap.
  gfx::ImagePtr Get(const std::shared_ptr<const terminal::Bitmap>& bm);
  bool Contains(const std::shared_ptr<const terminal::Bitmap>& bm) const;
  size_t Size() const { return entries_.size(); }

 private:
  struct Entry {
    std::weak_ptr<const terminal::Bitmap> Key;
    gfx::ImagePtr Img;
    uint64_t Used = 0;
  };
  std::vector<Entry> entries_;
  uint64_t clock_ = 0;
};

// The bitmap as a straight-alpha picture; null when its sizes do not match
// its pixels.
gfx::ImagePtr ToImage(const terminal::Bitmap& bm);

}  // namespace terminalview

// Tier 2 (T.800 Annex B, with the quantization of Annex E): the structure
// of one tile (tile-components, resolutions, sub-bands, precincts,
// code-blocks), its packets in every progression order, and the hand-over
// to reconstruction (reconstruct.cpp).
//
// A header can ask for much before any data is read, so the structure is
// capped (4,194,304 precincts per resolution, 4,194,304 code-blocks per
// tile) and allocated through the decode's Budget. All code-blocks of a tile
// live in one array and all tag-tree nodes in another; the smaller records
// refer to them by index.
#pragma once

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <functional>
#include <span>
#include <utility>
#include <vector>

#include "pkg/base/error.hpp"
#include "rasterkit/jpeg2000/codestream.hpp"
#include "rasterkit/jpeg2000/jpeg2000.hpp"
#include "rasterkit/jpeg2000/tier1.hpp"

namespace rasterkit::format {
class Budget;
}

namespace rasterkit::jpeg2000 {

class DecodePool;

inline constexpr int64_t kMaxPrecincts = 4'194'304;
inline constexpr int64_t kMaxCodeBlocks = 4'194'304;

struct band {
  int orient = 0;  // 0 LL, 1 HL, 2 LH, 3 HH
  int nb = 0;
  int64_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  int mb = 0;
  double delta = 1;
  int cbw = 0, cbh = 0;
  std::vector<uint32_t> blocks;  // indices into the tile's code-blocks
};

struct ttNode {
  int32_t value = 0, low = 0;
  bool known = false;
};

// The part of one sub-band inside one precinct.
struct precBand {
  int64_t nw = 0, nh = 0;
  uint32_t first = 0;  // its first code-block; the rest follow in raster order
  uint32_t incl = 0, zbp = 0;  // first node of each tag tree (root level first)
};

struct resolution {
  int64_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  int ppx = 15, ppy = 15;
  int64_t pw = 0, ph = 0;
  std::vector<band> bands;
  std::vector<precBand> precincts;  // pw × ph × bands.size(), precinct-major
  std::vector<int> done;            // per precinct: layers already read
};

struct tileComp {
  int64_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  cod cod_;
  qcd q;
  int roi = 0;
  int prec = 0;
  int dx = 1, dy = 1;
  std::vector<resolution> res;
};

struct tile {
  int64_t tx0 = 0, ty0 = 0, tx1 = 0, ty1 = 0;
  std::vector<tileComp> comps;
  std::vector<codeblock> blocks;
  std::vector<ttNode> nodes;
};

// Packet-header bits: most significant first, 7 bits after a 0xFF byte.
struct bitReader {
  const uint8_t* data = nullptr;
  size_t size = 0, pos = 0;
  uint32_t cur = 0;
  int left = 0;
  bool ff = false;

  bool bit(int& out) {
    if (left == 0) {
      if (pos >= size) return false;
      left = ff ? 7 : 8;
      cur = data[pos++];
      ff = cur == 0xFF;
    }
    --left;
    out = int(cur >> left & 1);
    return true;
  }
  bool bits(int n, uint32_t& out) {
    out = 0;
    for (int i = 0; i < n; ++i) {
      int b;
      if (!bit(b)) return false;
      out = out << 1 | uint32_t(b);
    }
    return true;
  }
  void align() {
    left = 0;
    if (ff) {
      ++pos;
      ff = false;
    }
    pos = std::min(pos, size);
  }
};

// The coding-pass count of T.800 Table B.4; false when the bits run out.
bool numPasses(bitReader& br, int& n);
// decode of a tag tree of nw × nh leaves whose nodes start at base (root
// level first): the leaf (x, y)'s value, or threshold when it is not below
// it; false when the bits run out. Node states carry over between calls.
bool ttDecode(ttNode* base, int64_t nw, int64_t nh, int64_t x, int64_t y, int32_t threshold, bitReader& br,
              int32_t& out);
int64_t ttNodes(int64_t nw, int64_t nh);
// The first pass index from s on that ends a codeword segment.
int segmentEnd(int s, int style);

cod codFor(const codestream& cs, const tileData& td, int c);
base::Result<tile> buildTile(const codestream& cs, int64_t t, const tileData& td, format::Budget& budget);

// Reads every packet of the tile into its code-blocks.
void readPackets(const codestream& cs, const tileData& td, tile& tl);

// The component planes of one decode, made when a tile first needs one.
// Until then a component's Data is null and its samples read its Fill: a
// tile-component of one value (a flat picture, whose code-blocks carry
// little or nothing) is recorded as that value, and costs neither memory
// nor a pass over its samples.
class LazyPlanes {
 public:
  // covered: every tile has data (else the samples of the tiles without
  // any read 0, and a plane made later starts cleared).
  LazyPlanes(size_t components, bool covered) : fixed_(components, uint8_t(!covered)) {}
  // The samples of component c, its plane made now if need be.
  base::Result<int32_t*> need(Image& img, size_t c, format::Budget& budget);
  // Sets the w × h samples at (px, py) of component c's plane to v.
  base::Error constant(Image& img, size_t c, int64_t px, int64_t py, int64_t w, int64_t h, int32_t v,
                       format::Budget& budget);
  // Sets the samples at (px, py) of component c's plane to those of k,
  // which stand for the plane when they cover it.
  base::Error classes(Image& img, size_t c, int64_t px, int64_t py, std::shared_ptr<const PlaneClasses> k,
                      format::Budget& budget);
  // What the planes made so far hold of the budget.
  size_t held() const { return held_; }

 private:
  std::vector<uint8_t> fixed_;  // per component: some samples already hold its Fill
  size_t held_ = 0;
};

// Writes the samples of k into rows of stride samples at out.
void expandClasses(const PlaneClasses& k, int32_t* out, int64_t stride);

// The platform image of a decode that writes each tile's samples straight
// into its pixels (decode.cpp), so that no component plane is made. Pixel
// (x, y) shows sample (min(⌊x / DX⌋, Width − 1), min(⌊y / DY⌋, Height − 1))
// of each component, as ToImage reads the planes; the decode goes this way
// only when the pixels of each tile read samples of that tile alone
// (pixelsLocal), so a tile writes its own rectangle of pixels.
class PixelRows {
 public:
  virtual ~PixelRows() = default;
  // Pixels [x, x + w) of image row y, from each codestream component's
  // stored samples at those pixels (rows[c][0] is pixel x's, a sub-sampled
  // component's samples repeated). Rows of the
  // components the image does not show may be null. Called from the
  // decode's workers, for rows no other call writes at the same time.
  virtual void put(int64_t y, int64_t x, int64_t w, const int32_t* const* rows) const = 0;
  // Pixels [x, x + w) of row to made the same as those of row from.
  virtual void copy(int64_t from, int64_t to, int64_t x, int64_t w) const = 0;
};

// The pixels [first, second) along one axis that read samples [k0, k1)
// of a component of n samples sub-sampled by d, in an image of size pixels:
// pixel x reads sample min(⌊x / d⌋, n − 1).
inline std::pair<int64_t, int64_t> pixelsOf(int64_t k0, int64_t k1, int64_t d, int64_t n, int64_t size) {
  auto at = [&](int64_t k) { return k < n ? std::min(k * d, size) : size; };
  return {at(k0), at(k1)};
}

// Whether the pixels of every tile read samples of that tile alone, in
// every component, and every component has samples: true without
// sub-sampling, and for one tile whose components are not empty.
bool pixelsLocal(const codestream& cs, const Image& img);

// The pixels [x0, x1) × [y0, y1) that read the samples of component 0 of
// the tile of [tx0, tx1) × [ty0, ty1) on the reference grid: when the
// pixels are local, those the tile writes.
struct PixelRect {
  int64_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;
};
PixelRect tilePixels(const codestream& cs, const Image& img, int64_t tx0, int64_t ty0, int64_t tx1, int64_t ty1);

// Tier 1 on every code-block (on the decode's worker pool, whose calling
// thread runs aside first, when given), then ROI, inverse wavelet and
// component transforms, and the store into img's planes (made through
// planes when a tile-component is not of one value), or, given out, into
// out's pixels. A tile whose whole-tile working set would pass stripsFrom
// is then rebuilt by strips of rows (strips.cpp).
base::Error reconstruct(const codestream& cs, const platform::Context& ctx, tile& tl, Image& img,
                        LazyPlanes& planes, format::Budget& budget, DecodePool& pool,
                        const std::function<void()>& aside = nullptr, const PixelRows* out = nullptr);

// The bytes of working buffers (the samples of every tile-component
// rebuilt, as 32-bit integers and, for 9/7, doubles) above which a tile
// written into PixelRows is rebuilt by strips of rows; and the height of a
// strip, 0 for about 2^19 samples (at least 64 rows, at most 1024), so a
// narrow tile is not cut into many small batches. Tests set them to run
// small pictures through the strips.
inline std::atomic<size_t> stripsFrom{size_t(32) << 20};
inline std::atomic<int64_t> stripRows{0};

// One-dimensional synthesis in place of n samples whose first sample sits at
// index i0 of its coordinate system (which decides low and high pass).
void filter53(int32_t* y, int64_t n, int64_t i0);
void filter97(double* y, int64_t n, int64_t i0);
// A reconstructed sample as stored in a plane: level-shifted (unsigned) and
// clamped to the precision; doubles are rounded to nearest, ties to even.
inline int32_t storeSample(int64_t v, int prec, bool sgnd) {
  if (sgnd) return int32_t(std::clamp(v, -(int64_t(1) << (prec - 1)), (int64_t(1) << (prec - 1)) - 1));
  return int32_t(std::clamp(v + (int64_t(1) << (prec - 1)), int64_t(0), (int64_t(1) << prec) - 1));
}
inline int32_t storeSample(double v, int prec, bool sgnd) {
  return storeSample(int64_t(std::nearbyint(std::clamp(v, -9.0e15, 9.0e15))), prec, sgnd);
}
// storeSample of n doubles into dst, written to be vectorised.
void storeDoubles(const double* src, int32_t* dst, int64_t n, int prec, bool sgnd);

// Decodes every tile that has data into img's planes, in order.
// Given out, the tiles are written into its pixels (and those of tiles
// without data as samples of 0) instead of the planes.
base::Error decodeTiles(const codestream& cs, const platform::Context& ctx, Image& img, LazyPlanes& planes,
                        format::Budget& budget, DecodePool& pool, const PixelRows* out = nullptr);

// The number of workers of a decode: the configured count, else the
// processors this process may run on (at least one).
unsigned workerCount();

}  // namespace rasterkit::jpeg2000

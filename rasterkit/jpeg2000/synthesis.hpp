// The pieces of the inverse wavelet transform that the whole-tile
// reconstruction (reconstruct.cpp) and the reconstruction by strips of rows
// (strips.cpp) share: buffers counted by the decode's budget, the lifting
// steps with mirrored ends, and the horizontal synthesis of rows.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <type_traits>
#include <vector>

#include "pkg/base/result.hpp"
#include "rasterkit/format/format.hpp"
#include "rasterkit/jpeg2000/memory.hpp"
#include "rasterkit/jpeg2000/pool.hpp"
#include "rasterkit/jpeg2000/tier2.hpp"

namespace rasterkit::jpeg2000 {

// A buffer of n samples that the caller fills whole, counted by the budget
// but not cleared (memory.hpp says why large ones are mapped).
struct Unmapper {
  size_t bytes = 0;
  Recycler* spare = nullptr;
  void operator()(void* p) const { spare->give(p, bytes); }
};

template <class T>
struct Buffer {
  std::unique_ptr<void, Unmapper> mem;
  size_t n = 0;
  T* data() { return static_cast<T*>(mem.get()); }
  const T* data() const { return static_cast<const T*>(mem.get()); }
  size_t size() const { return n; }
  T& operator[](size_t i) { return data()[i]; }
};
template <class T>
base::Result<Buffer<T>> newBuffer(format::Budget& budget, Recycler& spare, size_t n) {
  if (n > SIZE_MAX / sizeof(T)) return base::Fail(base::Error::Wrap("jpeg2000", format::ErrTooLarge));
  const size_t bytes = n * sizeof(T);
  if (auto err = budget.Reserve(bytes)) return base::Fail(err);
  Buffer<T> b;
  b.n = n;
  void* p = spare.take(bytes);
  if (!p) return base::Fail(base::Error::Wrap("jpeg2000: the tile can't be held", format::ErrTooLarge));
  b.mem = std::unique_ptr<void, Unmapper>(p, Unmapper{bytes, &spare});
  return b;
}

inline int32_t sat(int64_t v) {
  return v < INT32_MIN ? INT32_MIN : v > INT32_MAX ? INT32_MAX : int32_t(v);
}

// Mirrors index k into 0 … n − 1 (n ≥ 2, k within one of the ends).
inline int64_t mirror(int64_t k, int64_t n) { return k < 0 ? -k : k >= n ? 2 * (n - 1) - k : k; }

// One lifting step over the samples of one parity, first at index j: Y[j]
// from its two neighbours (the neighbour outside either end mirrored, which
// is the other neighbour, so the ends are taken apart and the loop between
// them needs no mirroring).
template <class T, class Step>
__attribute__((always_inline)) inline void liftStep(T* Y, int64_t n, int64_t j, Step step) {
  if (j == 0) {
    Y[0] = step(Y[0], Y[1], Y[1]);
    j = 2;
  }
  for (; j + 1 < n; j += 2) Y[j] = step(Y[j], Y[j - 1], Y[j + 1]);
  if (j < n) Y[j] = step(Y[j], Y[j - 1], Y[j - 1]);
}

// Whether every one of n values is below 2^28 in magnitude. The two 5/3
// steps then neither overflow 32 bits nor saturate (predicted values stay
// below 2^29, updated ones below 2^30), so plain 32-bit lifting gives the
// same samples as the 64-bit saturating one.
inline bool below(const int32_t* v, int64_t n, int bits) {
  uint32_t acc = 0;
  for (int64_t i = 0; i < n; ++i) acc |= uint32_t(v[i] ^ (v[i] >> 31));
  return acc < (uint32_t(1) << bits);
}
inline bool small53(const int32_t* v, int64_t n) { return below(v, n, 28); }

inline constexpr double kK = 1.230174104914001, kDelta = 0.443506852043971, kGamma = 0.882911075530934,
                 kBeta = -0.052980118572961, kAlpha = -1.586134342059924;

// Where a tile-component's values live while it is reconstructed: row y of
// its samples at v + y × stride. Before the inverse transform each
// resolution's sub-bands sit side by side in the area's top-left corner: the
// lower resolution, HL to its right, LH below it and HH below right. Each
// level's synthesis turns that corner into the next resolution's samples in
// place, so the code-blocks are decoded straight into the area and no band
// array is needed. A reversible component's area is its region of the
// plane itself.
template <class T>
struct Area {
  T* v = nullptr;
  int64_t stride = 0;
};

// The vertical pass lifts strips of columns 256 bytes wide: each row of a
// strip is four cache lines, so the strip's rows stay in the cache through
// the lifting steps.
constexpr int64_t kStripBytes = 256;
template <class T>
constexpr int64_t kStrip = kStripBytes / int64_t(sizeof(T));
// Column spans of the workers start on a multiple of this (a whole number
// of strips of either sample type).
constexpr int64_t kStripAlign = kStrip<int32_t>;

// One 9/7 lifting step on one half of a row held apart from the other:
// d[k] −= (s[k + o] + s[k + o + 1]) × c for the nd samples of d, from the ns
// samples of s, with o = −1 or 0; a neighbour outside s is the other
// neighbour (the signal's symmetric extension). Each loop is a plain pass
// over memory that the compiler vectorises.
inline void liftHalf(double* __restrict d, int64_t nd, const double* __restrict s, int64_t ns, int64_t o, double c) {
  int64_t k = 0;
  if (o < 0) {
    d[0] -= (s[0] + s[0]) * c;
    k = 1;
  }
  const int64_t end = std::min(nd, ns - o - 1);
  for (; k < end; ++k) d[k] -= (s[k + o] + s[k + o + 1]) * c;
  for (; k < nd; ++k) d[k] -= (s[k + o] + s[k + o]) * c;
}

// How many of n samples starting at coordinate i0 are low-pass (even).
inline int64_t lowCount(int64_t n, int64_t i0) { return (i0 & 1) ? n / 2 : (n + 1) / 2; }

// The horizontal synthesis of rows [a, b) of the w-wide corner whose first
// column has coordinate x0: each row's low and high halves are interleaved
// into the scratch row, lifted and copied back.
template <class T>
void rowsPass(Area<T> ar, int64_t w, int64_t x0, int64_t a, int64_t b, T* row) {
  const int64_t p = x0 & 1, nL = lowCount(w, x0), nH = w - nL;
  for (int64_t y = a; y < b; ++y) {
    T* v = ar.v + y * ar.stride;
    if constexpr (std::is_same_v<T, int32_t>) {
      for (int64_t k = 0; k < nL; ++k) row[2 * k + p] = v[k];
      for (int64_t k = 0; k < nH; ++k) row[2 * k + 1 - p] = v[nL + k];
      filter53(row, w, x0);
    } else if (w == 1) {
      row[0] = v[0];
      filter97(row, w, x0);
    } else {
      // Lifted in place as two halves, low (scaled by K) then high (by
      // 1 / K): low sample k sits at 2k + p, high sample k at 2k + 1 − p, so
      // low k's neighbours are high k − 1 + p and k + p, and high k's are
      // low k − p and k + 1 − p. Then interleaved.
      T* L = v;
      T* Hh = v + nL;
      for (int64_t k = 0; k < nL; ++k) L[k] *= kK;
      for (int64_t k = 0; k < nH; ++k) Hh[k] /= kK;
      liftHalf(L, nL, Hh, nH, p - 1, kDelta);
      liftHalf(Hh, nH, L, nL, -p, kGamma);
      liftHalf(L, nL, Hh, nH, p - 1, kBeta);
      liftHalf(Hh, nH, L, nL, -p, kAlpha);
      for (int64_t k = 0; k < nL; ++k) row[2 * k + p] = L[k];
      for (int64_t k = 0; k < nH; ++k) row[2 * k + 1 - p] = Hh[k];
    }
    std::copy_n(row, w, v);
  }
}


// The inverse RCT of one row of w samples, from y0, y1, y2 into r, g, b
// (each output may be its input). Below 2^28 no step can overflow 32 bits
// or saturate (the results stay below 2^30); otherwise it runs in 64 bits,
// saturated to 32.
inline void rctRow(const int32_t* y0, const int32_t* y1, const int32_t* y2, int32_t* r, int32_t* g, int32_t* b,
                   int64_t w) {
  if (below(y0, w, 28) && below(y1, w, 28) && below(y2, w, 28)) {
    for (int64_t i = 0; i < w; ++i) {
      const int32_t G = y0[i] - ((y2[i] + y1[i]) >> 2);
      const int32_t R = y2[i] + G, B = y1[i] + G;
      r[i] = R, g[i] = G, b[i] = B;
    }
  } else {
    for (int64_t i = 0; i < w; ++i) {
      const int64_t G = int64_t(y0[i]) - ((int64_t(y2[i]) + y1[i]) >> 2);
      const int64_t R = y2[i] + G, B = y1[i] + G;
      r[i] = sat(R), g[i] = sat(G), b[i] = sat(B);
    }
  }
}

// The inverse ICT of one row, as rctRow.
inline void ictRow(const double* y0, const double* y1, const double* y2, double* r, double* g, double* b,
                   int64_t w) {
  for (int64_t i = 0; i < w; ++i) {
    const double Y = y0[i], Cb = y1[i], Cr = y2[i];
    r[i] = Y + 1.402 * Cr;
    g[i] = Y - 0.34413 * Cb - 0.71414 * Cr;
    b[i] = Y + 1.772 * Cb;
  }
}

// storeSample of a row of w integer samples, in place.
inline void storeInts(int32_t* dst, int64_t w, int P, bool sgnd) {
  if (P <= 30 && below(dst, w, 30)) {
    // The same in 32 bits: the shifted value stays below 2^31.
    const int32_t half = int32_t(1) << (P - 1), add = sgnd ? 0 : half;
    const int32_t lo = sgnd ? -half : 0, hi = sgnd ? half - 1 : 2 * (half - 1) + 1;
    for (int64_t x = 0; x < w; ++x) {
      const int32_t v = dst[x] + add;
      dst[x] = v < lo ? lo : v > hi ? hi : v;
    }
  } else {
    for (int64_t x = 0; x < w; ++x) dst[x] = storeSample(int64_t(dst[x]), P, sgnd);
  }
}

// What reconstruct hands to the reconstruction by strips: the tile's
// pixels (w × h, placed at (px, py) of the image) and where each
// component's samples come from: rebuilt (full), or of one stored value, or
// of stored classes. A sub-sampled component's samples are repeated over
// the pixels that read them.
struct TileSources {
  int64_t w = 0, h = 0, px = 0, py = 0;
  std::vector<uint8_t> full;
  std::vector<int32_t> constant;
  std::vector<std::shared_ptr<const PlaneClasses>> classes;
  bool rct = false, ict = false;  // components 0, 1 and 2 are transformed
  // Per component: its tile's samples a row; each pixel column's sample
  // column (empty when pixel i reads sample i); and pixel row y reads
  // sample row min(⌊(py + y) / dy⌋, last) − r0.
  std::vector<int64_t> cw;
  std::vector<std::vector<int32_t>> cols;
  std::vector<int64_t> dy, last, r0;

  int64_t rowOf(size_t c, int64_t y) const { return std::min((py + y) / dy[c], last[c]) - r0[c]; }
  // Pixel row y of component c from its row of stored samples: the samples
  // themselves, or repeated into scratch (w samples).
  const int32_t* spread(size_t c, const int32_t* samples, int32_t* scratch) const {
    if (cols[c].empty()) return samples;
    const int32_t* k = cols[c].data();
    for (int64_t x = 0; x < w; ++x) scratch[x] = samples[k[x]];
    return scratch;
  }
};

// The reconstruction of tl's full components by strips of stripRows rows,
// written into out: code-blocks decoded a row of blocks at a time, the
// inverse transform level by level over a few rows. run runs a batch on the
// decode's pool.
base::Error reconstructStrips(const tile& tl, const Image& img, const TileSources& src, format::Budget& budget,
                              DecodePool& pool,
                              const std::function<base::Error(size_t, const DecodePool::Job&)>& run,
                              const PixelRows& out);

// Whether pixel row y (> 0) of src has the pixels of row y − 1: each
// component reads the same sample row for both, or is not rebuilt and has
// them in one row class. (A flat picture's rows are then copied, not made
// again.)
inline bool sameAsAbove(const TileSources& src, int64_t y) {
  for (size_t c = 0; c < src.full.size(); ++c) {
    const int64_t r = src.rowOf(c, y), above = src.rowOf(c, y - 1);
    if (r == above) continue;
    if (src.full[c]) return false;
    if (src.classes[c] && src.classes[c]->Rows[size_t(r)] != src.classes[c]->Rows[size_t(above)]) return false;
  }
  return true;
}

// Pixel row y of component c of src when it is not rebuilt: the constant's
// row (w samples), or the classes' row written into scratch.
inline const int32_t* sourceRow(const TileSources& src, size_t c, int64_t y, const int32_t* constRow,
                                int32_t* scratch) {
  if (!src.classes[c]) return constRow;
  const PlaneClasses& k = *src.classes[c];
  const int32_t* from = k.Values.data() + int64_t(k.Rows[size_t(src.rowOf(c, y))]) * k.Stride;
  const int32_t* cols = src.cols[c].empty() ? nullptr : src.cols[c].data();
  for (int64_t x = 0; x < src.w; ++x) scratch[x] = from[k.Columns[size_t(cols ? cols[x] : x)]];
  return scratch;
}

}  // namespace rasterkit::jpeg2000

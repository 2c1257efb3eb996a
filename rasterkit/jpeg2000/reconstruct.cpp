// Reconstruction of one tile (T.800 Annexes F, G and H): tier 1 of every
// code-block on the worker pool, region-of-interest scaling, the inverse
// 5/3 or 9/7 wavelet transform, the inverse component transform, and the
// store into the image planes.
//
// Lifting runs in place with mirrored neighbour indices at the region's
// ends, which gives the same samples as extending the signal symmetrically
// first (the extension commutes with every lifting step, since mirroring
// keeps each position's parity). The vertical pass lifts strips of columns
// 256 bytes wide, gathered into a worker's scratch, so it walks memory in
// order; the horizontal 9/7 pass lifts a row's low and high halves where
// they lie and interleaves them afterwards. The 5/3
// steps and the RCT are computed in 64 bits and saturated to 32, so damaged
// data cannot overflow (in 32 bits where the samples are small enough for
// that to give the same values); the store then clamps to the component's
// precision. Code-blocks, the lifting of each level and the store run as
// batches of jobs on the worker pool.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <new>
#include <span>

#include "rasterkit/format/format.hpp"
#include "rasterkit/jpeg2000/memory.hpp"
#include "rasterkit/jpeg2000/pool.hpp"
#include "rasterkit/jpeg2000/synthesis.hpp"
#include "rasterkit/jpeg2000/tier2.hpp"

namespace rasterkit::jpeg2000 {

namespace {

int64_t ceilDiv(int64_t a, int64_t b) { return (a + b - 1) / b; }

}  // namespace

void filter53(int32_t* Y, int64_t n, int64_t i0) {
  if (n == 1) {
    if (i0 & 1) Y[0] /= 2;
    return;
  }
  const int64_t even = (i0 & 1) ? 1 : 0;
  if (small53(Y, n)) {
    liftStep(Y, n, even, [](int32_t y, int32_t l, int32_t r) { return y - ((l + r + 2) >> 2); });
    liftStep(Y, n, 1 - even, [](int32_t y, int32_t l, int32_t r) { return y + ((l + r) >> 1); });
    return;
  }
  liftStep(Y, n, even, [](int64_t y, int64_t l, int64_t r) { return sat(y - ((l + r + 2) >> 2)); });
  liftStep(Y, n, 1 - even, [](int64_t y, int64_t l, int64_t r) { return sat(y + ((l + r) >> 1)); });
}

namespace {

// The same down the columns: each step lifts whole rows of width w.
void columns53(int32_t* v, int64_t w, int64_t n, int64_t i0) {
  if (n == 1) {
    if (i0 & 1)
      for (int64_t x = 0; x < w; ++x) v[x] /= 2;
    return;
  }
  if (small53(v, w * n)) {
    for (int64_t j = (i0 & 1) ? 1 : 0; j < n; j += 2) {
      int32_t* Y = v + j * w;
      const int32_t* L = v + mirror(j - 1, n) * w;
      const int32_t* R = v + mirror(j + 1, n) * w;
      for (int64_t x = 0; x < w; ++x) Y[x] -= (L[x] + R[x] + 2) >> 2;
    }
    for (int64_t j = (i0 & 1) ? 0 : 1; j < n; j += 2) {
      int32_t* Y = v + j * w;
      const int32_t* L = v + mirror(j - 1, n) * w;
      const int32_t* R = v + mirror(j + 1, n) * w;
      for (int64_t x = 0; x < w; ++x) Y[x] += (L[x] + R[x]) >> 1;
    }
    return;
  }
  for (int64_t j = (i0 & 1) ? 1 : 0; j < n; j += 2) {
    int32_t* Y = v + j * w;
    const int32_t* L = v + mirror(j - 1, n) * w;
    const int32_t* R = v + mirror(j + 1, n) * w;
    for (int64_t x = 0; x < w; ++x) Y[x] = sat(int64_t(Y[x]) - ((int64_t(L[x]) + R[x] + 2) >> 2));
  }
  for (int64_t j = (i0 & 1) ? 0 : 1; j < n; j += 2) {
    int32_t* Y = v + j * w;
    const int32_t* L = v + mirror(j - 1, n) * w;
    const int32_t* R = v + mirror(j + 1, n) * w;
    for (int64_t x = 0; x < w; ++x) Y[x] = sat(int64_t(Y[x]) + ((int64_t(L[x]) + R[x]) >> 1));
  }
}


}  // namespace

namespace {

// The four 9/7 lifting steps of n ≥ 2 samples already scaled by K (low)
// and 1 / K (high).
void lift97(double* Y, int64_t n, int64_t i0) {
  const int64_t even = (i0 & 1) ? 1 : 0, odd = 1 - even;
  auto step = [&](int64_t first, double c) {
    liftStep(Y, n, first, [c](double y, double l, double r) { return y - (l + r) * c; });
  };
  step(even, kDelta);
  step(odd, kGamma);
  step(even, kBeta);
  step(odd, kAlpha);
}

}  // namespace

void filter97(double* Y, int64_t n, int64_t i0) {
  if (n == 1) {
    if (i0 & 1) Y[0] *= 0.5;
    return;
  }
  const int64_t even = (i0 & 1) ? 1 : 0, odd = 1 - even;
  for (int64_t j = even; j < n; j += 2) Y[j] *= kK;
  for (int64_t j = odd; j < n; j += 2) Y[j] /= kK;
  lift97(Y, n, i0);
}

void storeDoubles(const double* __restrict src, int32_t* __restrict dst, int64_t n, int prec, bool sgnd) {
  // Clamping before rounding gives the same integers (both are monotonic
  // and the bounds are integers), and keeps every value within 32 bits. A
  // NaN becomes the lower bound. Adding and taking away 1.5 × 2^52 rounds a
  // double below 2^51 in magnitude to an integer, ties to even (the default
  // rounding), in two plain operations.
  const int32_t add = sgnd ? 0 : int32_t(int64_t(1) << (prec - 1));
  const double lo = sgnd ? -std::ldexp(1.0, prec - 1) : -double(add);
  const double hi = sgnd ? std::ldexp(1.0, prec - 1) - 1 : std::ldexp(1.0, prec) - 1 - add;
  constexpr double kRound = 6755399441055744.0;
  for (int64_t x = 0; x < n; ++x) {
    double v = src[x] > lo ? src[x] : lo;
    v = v < hi ? v : hi;
    dst[x] = int32_t((v + kRound) - kRound) + add;
  }
}

namespace {

void columnsLift97(double* v, int64_t w, int64_t n, int64_t i0);

void columns97(double* v, int64_t w, int64_t n, int64_t i0) {
  if (n == 1) {
    if (i0 & 1)
      for (int64_t x = 0; x < w; ++x) v[x] *= 0.5;
    return;
  }
  for (int64_t j = 0; j < n; ++j) {
    double s = ((j & 1) == (i0 & 1)) ? kK : 1 / kK;
    double* Y = v + j * w;
    for (int64_t x = 0; x < w; ++x) Y[x] *= s;
  }
  columnsLift97(v, w, n, i0);
}

// The four lifting steps down n ≥ 2 scaled rows of width w.
void columnsLift97(double* v, int64_t w, int64_t n, int64_t i0) {
  const int64_t even = (i0 & 1) ? 1 : 0, odd = 1 - even;
  auto step = [&](int64_t first, double c) {
    for (int64_t j = first; j < n; j += 2) {
      double* Y = v + j * w;
      const double* L = v + mirror(j - 1, n) * w;
      const double* R = v + mirror(j + 1, n) * w;
      for (int64_t x = 0; x < w; ++x) Y[x] -= (L[x] + R[x]) * c;
    }
  };
  step(even, kDelta);
  step(odd, kGamma);
  step(even, kBeta);
  step(odd, kAlpha);
}


// The vertical synthesis of columns [a, b) of the h-high corner whose first
// row has coordinate y0, a strip of columns at a time.
template <class T>
void columnsPass(Area<T> ar, int64_t h, int64_t y0, int64_t a, int64_t b, T* strip) {
  const int64_t p = y0 & 1, nL = lowCount(h, y0);
  for (int64_t x = a; x < b; x += kStrip<T>) {
    const int64_t k = std::min(kStrip<T>, b - x);
    auto gather = [&] {
      for (int64_t j = 0; j < h; ++j) {
        const T* from = ar.v + (((j & 1) == p) ? j >> 1 : nL + (j >> 1)) * ar.stride + x;
        for (int64_t i = 0; i < k; ++i) strip[j * k + i] = from[i];
      }
    };
    if constexpr (std::is_same_v<T, int32_t>) {
      gather();
      columns53(strip, k, h, y0);
    } else if (h == 1) {
      gather();
      columns97(strip, k, h, y0);
    } else {
      // Scaled by K (low) and 1 / K (high) on the way.
      for (int64_t j = 0; j < h; ++j) {
        const bool low = (j & 1) == p;
        const T* from = ar.v + (low ? j >> 1 : nL + (j >> 1)) * ar.stride + x;
        const double s = low ? kK : 1 / kK;
        for (int64_t i = 0; i < k; ++i) strip[j * k + i] = from[i] * s;
      }
      columnsLift97(strip, k, h, y0);
    }
    for (int64_t j = 0; j < h; ++j) {
      T* to = ar.v + j * ar.stride + x;
      for (int64_t i = 0; i < k; ++i) to[i] = strip[j * k + i];
    }
  }
}

// The samples of a tile-component as classes: sample (x, y) is
// m[rows[y] × stride + cols[x]]. A 9/7 component whose code-blocks carry
// nothing above its lowest resolution, whose coefficients are all one
// value, has few distinct rows and columns at every level (they differ only
// near the edges and by phase), so the synthesis is run on one row of each
// class and one column of each class, by the same rowsPass and columnsPass,
// which treat every row and every column alike: the samples are the same to
// the bit as the full synthesis gives.
struct ClassedReals {
  std::vector<int32_t> rows, cols;
  int64_t stride = 0;
  std::vector<double> m;
};

// Gives each of n vectors of k values (at v + i × k) a class: vectors equal
// to the bit share one. Returns the first vector of each class.
std::vector<int64_t> classify(const double* v, int64_t n, int64_t k, std::vector<int32_t>& cls) {
  std::map<std::vector<uint64_t>, int32_t> seen;
  std::vector<int64_t> first;
  std::vector<uint64_t> key(static_cast<size_t>(k));
  cls.resize(size_t(n));
  for (int64_t i = 0; i < n; ++i) {
    std::memcpy(key.data(), v + i * k, size_t(k) * sizeof(double));
    auto [it, added] = seen.emplace(key, int32_t(first.size()));
    if (added) first.push_back(i);
    cls[size_t(i)] = it->second;
  }
  return first;
}

// The synthesis of tc from a lowest resolution of value v and high-pass
// bands of zeros, as classes; false when the classes grow past what is
// worth holding, or past the budget (then the full synthesis runs). Each
// level's buffers are counted by the budget (given back with the tile's).
bool synthesiseClasses(const tileComp& tc, double v, ClassedReals& k, format::Budget& budget) {
  constexpr int64_t kMaxEntries = int64_t(1) << 21;
  const resolution& R0 = tc.res[0];
  k.rows.assign(size_t(std::max<int64_t>(0, R0.y1 - R0.y0)), 0);
  k.cols.assign(size_t(std::max<int64_t>(0, R0.x1 - R0.x0)), 0);
  k.stride = 1;
  k.m.assign(1, v);
  std::vector<double> rowArea, colArea, scratch, byColumn;
  for (size_t r = 1; r < tc.res.size(); ++r) {
    const resolution& R = tc.res[r];
    const int64_t rw = R.x1 - R.x0, rh = R.y1 - R.y0;
    const int64_t nLx = int64_t(k.cols.size()), nLy = int64_t(k.rows.size());
    const int64_t nr = int64_t(k.m.size()) / k.stride;
    if (rw < 1 || rh < 1 || nr * rw > kMaxEntries) return false;
    if (budget.Reserve(size_t(2 * nr * rw + kStrip<double> * rh + rw) * sizeof(double))) return false;
    // One row of each class: the low half from the classes, the high half 0.
    rowArea.assign(size_t(nr * rw), 0.0);
    for (int64_t i = 0; i < nr; ++i)
      for (int64_t x = 0; x < nLx; ++x) rowArea[size_t(i * rw + x)] = k.m[size_t(i * k.stride + k.cols[size_t(x)])];
    scratch.resize(size_t(std::max(rw, kStrip<double> * rh)));
    rowsPass(Area<double>{rowArea.data(), rw}, rw, R.x0, 0, nr, scratch.data());
    // Columns are alike when alike in every row class.
    byColumn.resize(size_t(rw * nr));
    for (int64_t x = 0; x < rw; ++x)
      for (int64_t i = 0; i < nr; ++i) byColumn[size_t(x * nr + i)] = rowArea[size_t(i * rw + x)];
    std::vector<int32_t> cols;
    const std::vector<int64_t> firstCol = classify(byColumn.data(), rw, nr, cols);
    const int64_t nc = int64_t(firstCol.size());
    if (rh * nc > kMaxEntries || budget.Reserve(size_t(2 * rh * nc) * sizeof(double))) return false;
    // One column of each class: the low rows by their class, the high rows 0.
    colArea.assign(size_t(rh * nc), 0.0);
    for (int64_t y = 0; y < nLy; ++y)
      for (int64_t q = 0; q < nc; ++q)
        colArea[size_t(y * nc + q)] = rowArea[size_t(k.rows[size_t(y)] * rw + firstCol[size_t(q)])];
    columnsPass(Area<double>{colArea.data(), nc}, rh, R.y0, 0, nc, scratch.data());
    std::vector<int32_t> rows;
    const std::vector<int64_t> firstRow = classify(colArea.data(), rh, nc, rows);
    k.m.resize(size_t(int64_t(firstRow.size()) * nc));
    for (size_t i = 0; i < firstRow.size(); ++i)
      std::copy_n(colArea.data() + firstRow[i] * nc, nc, k.m.data() + int64_t(i) * nc);
    k.rows = std::move(rows), k.cols = std::move(cols), k.stride = nc;
  }
  return true;
}

// Classes of several components at once: a row (column) class for each
// distinct tuple of their classes, and each component's values by the new
// classes.
void joinClasses(std::vector<ClassedReals*> ks) {
  auto join = [&](auto field, std::vector<int64_t>& first) {
    std::map<std::vector<int32_t>, int32_t> seen;
    const size_t n = (ks[0]->*field).size();
    std::vector<int32_t> out(n), key(ks.size());
    for (size_t i = 0; i < n; ++i) {
      for (size_t j = 0; j < ks.size(); ++j) key[j] = (ks[j]->*field)[i];
      auto [it, added] = seen.emplace(key, int32_t(first.size()));
      if (added) first.push_back(int64_t(i));
      out[i] = it->second;
    }
    return out;
  };
  std::vector<int64_t> fr, fc;
  const std::vector<int32_t> rows = join(&ClassedReals::rows, fr), cols = join(&ClassedReals::cols, fc);
  for (ClassedReals* k : ks) {
    std::vector<double> m(fr.size() * fc.size());
    for (size_t i = 0; i < fr.size(); ++i)
      for (size_t q = 0; q < fc.size(); ++q)
        m[i * fc.size() + q] = k->m[size_t(k->rows[size_t(fr[i])] * k->stride + k->cols[size_t(fc[q])])];
    k->rows = rows, k->cols = cols, k->stride = int64_t(fc.size()), k->m = std::move(m);
  }
}

struct BlockJob {
  const band* b;
  uint32_t cb;
  uint32_t c;
  int64_t x, y;  // the block's place in its component's area
};

// Rows or columns [a, b) of component c.
struct SpanJob {
  size_t c;
  int64_t a, b;
};

}  // namespace

base::Error reconstruct(const codestream& cs, const platform::Context& ctx, tile& tl, Image& img,
                        LazyPlanes& lazy, format::Budget& budget, DecodePool& pool,
                        const std::function<void()>& aside, const PixelRows* out) {
  const size_t ncomp = tl.comps.size();
  // Each component's area: its plane region (reversible), else doubles.
  std::vector<Area<int32_t>> planes(ncomp);
  std::vector<Area<double>> floats(ncomp);
  std::vector<Buffer<double>> held(ncomp);
  std::vector<int64_t> W(ncomp), H(ncomp), PX(ncomp), PY(ncomp);
  for (size_t c = 0; c < ncomp; ++c) {
    const tileComp& tc = tl.comps[c];
    const Component& comp = img.Components[c];
    const int64_t w = std::max<int64_t>(0, tc.x1 - tc.x0), h = std::max<int64_t>(0, tc.y1 - tc.y0);
    if (w == 0 || h == 0) continue;
    const int64_t px = tc.x0 - ceilDiv(cs.siz_.xo, tc.dx), py = tc.y0 - ceilDiv(cs.siz_.yo, tc.dy);
    if (px < 0 || py < 0 || px + w > comp.Width || py + h > comp.Height) {
      return base::Error::New("jpeg2000: a tile-component lies outside its plane");
    }
    W[c] = w, H[c] = h, PX[c] = px, PY[c] = py;
  }
  // Every sub-band must sit in its place in the area (below).
  for (size_t c = 0; c < ncomp; ++c) {
    if (W[c] == 0) continue;
    const tileComp& tc = tl.comps[c];
    for (size_t r = 0; r < tc.res.size(); ++r) {
      const resolution& R = tc.res[r];
      const int64_t rw = std::max<int64_t>(0, R.x1 - R.x0), rh = std::max<int64_t>(0, R.y1 - R.y0);
      int64_t nLx = 0, nLy = 0;
      if (r > 0) {
        const resolution& lower = tc.res[r - 1];
        nLx = std::max<int64_t>(0, lower.x1 - lower.x0), nLy = std::max<int64_t>(0, lower.y1 - lower.y0);
        if (nLx != lowCount(rw, R.x0) || nLy != lowCount(rh, R.y0)) {
          return base::Error::New("jpeg2000: resolutions that do not nest");
        }
      }
      if (rw > W[c] || rh > H[c]) return base::Error::New("jpeg2000: a resolution larger than its tile");
      for (const band& b : R.bands) {
        const int64_t ox = (b.orient & 1) ? nLx : 0, oy = (b.orient & 2) ? nLy : 0;
        const int64_t bw = std::max<int64_t>(0, b.x1 - b.x0), bh = std::max<int64_t>(0, b.y1 - b.y0);
        if (ox + bw > rw || oy + bh > rh) return base::Error::New("jpeg2000: a sub-band larger than its place");
      }
    }
  }
  bool rct = false, ict = false;
  if (ncomp >= 3 && tl.comps[0].cod_.mct == 1) {
    const tileComp &a = tl.comps[0], &b = tl.comps[1], &c = tl.comps[2];
    const bool same = a.x0 == b.x0 && a.x0 == c.x0 && a.y0 == b.y0 && a.y0 == c.y0 && a.x1 == b.x1 &&
                      a.x1 == c.x1 && a.y1 == b.y1 && a.y1 == c.y1;
    rct = same && W[0] && a.cod_.reversible && b.cod_.reversible && c.cod_.reversible;
    ict = same && W[0] && !a.cod_.reversible && !b.cod_.reversible && !c.cod_.reversible;
  }

  // The batches of this tile; the calling thread runs aside in the first.
  std::function<void()> pending = aside;
  auto run = [&](size_t n, const DecodePool::Job& job) {
    auto err = pool.run(ctx, n, job, pending);
    pending = nullptr;
    return err;
  };

  // Flat tile-components. When no code-block above the lowest resolution
  // carries data, every high-pass coefficient is 0, and when the lowest
  // resolution's coefficients are one value v as well, the 5/3 synthesis
  // gives v at every sample of every level (a low sample stays v, a high one
  // becomes the mean of two v; a single sample is always a low one, since
  // the lowest resolution is not empty), and 0 gives 0 in either filter. Such
  // a component is stored as one value, without an area, a transform or a
  // pass over its samples. The lowest resolution's code-blocks are decoded
  // first to see whether they hold one value; with no decomposition level
  // that would be the whole tile, decoded twice, so there only blocks
  // without data qualify.
  std::vector<uint8_t> flat(ncomp, 0);
  std::vector<int32_t> value(ncomp, 0);
  std::vector<double> real(ncomp, 0.0);  // 9/7: the value, dequantised
  // The lowest-resolution blocks with data of the candidates, component by
  // component in block order, from probeStart[c] on.
  std::vector<uint32_t> probes, probeComp;
  std::vector<size_t> probeStart(ncomp, 0);
  for (size_t c = 0; c < ncomp; ++c) {
    if (W[c] == 0) continue;
    const tileComp& tc = tl.comps[c];
    auto hasData = [&](uint32_t cbi) { return !tl.blocks[cbi].segs.empty(); };
    bool quiet = true;
    for (size_t r = 1; r < tc.res.size() && quiet; ++r)
      for (const band& b : tc.res[r].bands) quiet = quiet && std::none_of(b.blocks.begin(), b.blocks.end(), hasData);
    const std::vector<uint32_t>& low = tc.res[0].bands[0].blocks;
    if (!quiet || (tc.res.size() == 1 && std::any_of(low.begin(), low.end(), hasData))) continue;
    flat[c] = 1;
    probeStart[c] = probes.size();
    for (uint32_t cbi : low)
      if (hasData(cbi)) probes.push_back(cbi), probeComp.push_back(uint32_t(c));
  }
  if (!probes.empty()) {
    // Per probe: whether its block holds one value, and which.
    std::vector<uint8_t> one(probes.size(), 0);
    std::vector<int32_t> got(probes.size(), 0);
    std::vector<double> gotReal(probes.size(), 0.0);
    std::vector<int32_t> ints(size_t(pool.size()) * kMaxBlockSamples);
    std::vector<double> reals(size_t(pool.size()) * kMaxBlockSamples);
    // Set once a block of the component holds more than one value: its
    // other blocks need not be decoded here.
    std::unique_ptr<std::atomic<bool>[]> mixed(new std::atomic<bool>[ncomp]());
    auto probe = [&](t1& state, unsigned w, size_t k) -> base::Error {
      if (mixed[probeComp[k]].load(std::memory_order_relaxed)) return {};
      const tileComp& tc = tl.comps[probeComp[k]];
      const codeblock& cb = tl.blocks[probes[k]];
      const band& b = tc.res[0].bands[0];
      if (!state.decode(cb, b.orient, b.mb, tc.cod_.cbStyle)) {
        one[k] = 1;
        return {};
      }
      const int64_t bw = cb.x1 - cb.x0, n = bw * (cb.y1 - cb.y0);
      if (tc.cod_.reversible) {
        int32_t* v = ints.data() + size_t(w) * kMaxBlockSamples;
        state.put(v, bw, tc.roi, true);
        one[k] = std::all_of(v, v + n, [&](int32_t x) { return x == v[0]; });
        got[k] = v[0];
      } else {
        double* v = reals.data() + size_t(w) * kMaxBlockSamples;
        state.put(v, bw, tc.roi, 0.5 * b.delta);
        one[k] = std::all_of(v, v + n, [&](double x) { return x == v[0]; });
        gotReal[k] = v[0];
      }
      if (!one[k]) mixed[probeComp[k]].store(true, std::memory_order_relaxed);
      return {};
    };
    if (auto err = run(probes.size(), probe)) return err;
    // Every block must hold the same one value, 0 for those without data.
    for (size_t c = 0; c < ncomp; ++c) {
      if (!flat[c]) continue;
      const std::vector<uint32_t>& low = tl.comps[c].res[0].bands[0].blocks;
      size_t k = probeStart[c];
      for (size_t i = 0; i < low.size() && flat[c]; ++i) {
        int32_t v = 0;
        double d = 0;
        if (!tl.blocks[low[i]].segs.empty()) {
          if (!one[k]) flat[c] = 0;
          d = gotReal[k];
          v = got[k++];
        }
        if (i == 0) value[c] = v, real[c] = d;
        if (v != value[c] || d != real[c]) flat[c] = 0;
      }
    }
  }
  // A 9/7 component of one value other than 0 is synthesised as classes
  // (ClassedReals); the ICT's triple is, as a whole, when any of it is.
  std::vector<uint8_t> classed(ncomp, 0);
  for (size_t c = 0; c < ncomp; ++c)
    if (flat[c] && !tl.comps[c].cod_.reversible && real[c] != 0) flat[c] = 0, classed[c] = 1;
  if (ict && (flat[0] || classed[0]) && (flat[1] || classed[1]) && (flat[2] || classed[2]) &&
      (classed[0] || classed[1] || classed[2])) {
    flat[0] = flat[1] = flat[2] = 0, classed[0] = classed[1] = classed[2] = 1;
  }
  std::vector<ClassedReals> classes(ncomp);
  for (size_t c = 0; c < ncomp; ++c)
    if (classed[c] && !synthesiseClasses(tl.comps[c], real[c], classes[c], budget)) classed[c] = 0;
  if (ict && classed[0]) {
    if (classed[1] && classed[2]) {
      joinClasses({&classes[0], &classes[1], &classes[2]});
      std::vector<double>&m0 = classes[0].m, &m1 = classes[1].m, &m2 = classes[2].m;
      for (size_t i = 0; i < m0.size(); ++i) {
        double Y = m0[i], Cb = m1[i], Cr = m2[i];
        m0[i] = Y + 1.402 * Cr;
        m1[i] = Y - 0.34413 * Cb - 0.71414 * Cr;
        m2[i] = Y + 1.772 * Cb;
      }
      ict = false;
    } else {
      classed[0] = classed[1] = classed[2] = 0;
    }
  }
  // Written into pixels, the tile's pixels read its own samples of every
  // component (pixelsLocal): the flat components are kept as sources of rows.
  TileSources src;
  if (out) {
    const PixelRect pr = tilePixels(cs, img, tl.tx0, tl.ty0, tl.tx1, tl.ty1);
    src.px = pr.x0, src.py = pr.y0;
    src.w = std::max<int64_t>(0, pr.x1 - pr.x0), src.h = std::max<int64_t>(0, pr.y1 - pr.y0);
    src.full.assign(ncomp, 0), src.constant.assign(ncomp, 0), src.classes.assign(ncomp, nullptr);
    src.cw = W, src.cols.assign(ncomp, {}), src.dy.assign(ncomp, 1), src.last.assign(ncomp, 0), src.r0 = PY;
    for (size_t c = 0; c < ncomp; ++c) {
      const Component& comp = img.Components[c];
      src.dy[c] = comp.DY, src.last[c] = comp.Height - 1;
      bool inside = src.h == 0 || (src.rowOf(c, 0) >= 0 && src.rowOf(c, src.h - 1) < H[c]);
      std::vector<int32_t> k(size_t(src.w));
      bool same = true;
      for (int64_t x = 0; x < src.w; ++x) {
        const int64_t at = std::min((src.px + x) / comp.DX, comp.Width - 1) - PX[c];
        inside = inside && at >= 0 && at < W[c];
        k[size_t(x)] = int32_t(at);
        same = same && at == x;
      }
      if (!inside) return base::Error::New("jpeg2000: a tile's pixels read samples of another tile");
      if (!same) src.cols[c] = std::move(k);
    }
  }
  for (size_t c = 0; c < ncomp; ++c) {
    if (!classed[c]) continue;
    const ClassedReals& k = classes[c];
    auto stored = std::make_shared<PlaneClasses>();
    stored->Rows = k.rows, stored->Columns = k.cols, stored->Stride = k.stride;
    stored->Values.resize(k.m.size());
    storeDoubles(k.m.data(), stored->Values.data(), int64_t(k.m.size()), tl.comps[c].prec,
                 img.Components[c].Signed);
    if (out) {
      src.classes[c] = std::move(stored);
    } else if (auto err = lazy.classes(img, c, PX[c], PY[c], std::move(stored), budget)) {
      return err;
    }
    W[c] = H[c] = 0;
  }
  // A transformed triple is flat as a whole or not at all.
  if ((rct || ict) && !(flat[0] && flat[1] && flat[2])) flat[0] = flat[1] = flat[2] = 0;
  if (rct && flat[0]) {
    const int64_t y0 = value[0], y1 = value[1], y2 = value[2];
    const int64_t g = y0 - ((y2 + y1) >> 2);
    value[0] = sat(y2 + g), value[1] = sat(g), value[2] = sat(y1 + g);
  }
  if (flat[0]) rct = ict = false;  // done (the ICT of zeros is zeros)
  for (size_t c = 0; c < ncomp; ++c) {
    if (!flat[c]) continue;
    const int32_t stored = storeSample(int64_t(value[c]), tl.comps[c].prec, img.Components[c].Signed);
    if (out) {
      src.constant[c] = stored;
    } else if (auto err = lazy.constant(img, c, PX[c], PY[c], W[c], H[c], stored, budget)) {
      return err;
    }
    W[c] = H[c] = 0;  // nothing more to do for it
  }
  if (out) {
    // By strips when the whole tile's buffers would be large (or there is
    // nothing to synthesise).
    size_t whole = 0;
    for (size_t c = 0; c < ncomp; ++c) {
      src.full[c] = W[c] != 0;
      if (W[c]) whole += size_t(W[c] * H[c]) * (tl.comps[c].cod_.reversible ? 4 : 12);
    }
    src.rct = rct, src.ict = ict;
    if (whole == 0 || whole > stripsFrom.load()) {
      auto err = reconstructStrips(tl, img, src, budget, pool, run, *out);
      if (!err && pending) pending();
      return err;
    }
  }

  int64_t maxW = 0, maxH = 0;
  std::vector<Buffer<int32_t>> tileInts(ncomp);
  for (size_t c = 0; c < ncomp; ++c) {
    if (W[c] == 0) continue;
    maxW = std::max(maxW, W[c]), maxH = std::max(maxH, H[c]);
    if (out) {
      // The tile's own samples, written into pixels at the end.
      auto a = newBuffer<int32_t>(budget, pool.spare, size_t(W[c] * H[c]));
      if (!a) return a.error();
      planes[c] = {a->data(), W[c]};
      tileInts[c] = std::move(*a);
    } else {
      auto p = lazy.need(img, c, budget);
      if (!p) return p.error();
      const Component& comp = img.Components[c];
      planes[c] = {*p + PY[c] * comp.Width + PX[c], comp.Width};
    }
    if (!tl.comps[c].cod_.reversible) {
      auto a = newBuffer<double>(budget, pool.spare, size_t(W[c] * H[c]));
      if (!a) return a.error();
      held[c] = std::move(*a);
      floats[c] = {held[c].data(), W[c]};
    }
  }

  // The code-blocks, each decoded into its place in the area; the blocks
  // without data are cleared here.
  std::vector<BlockJob> jobs;
  for (size_t c = 0; c < ncomp; ++c) {
    if (W[c] == 0) continue;
    const tileComp& tc = tl.comps[c];
    for (size_t r = 0; r < tc.res.size(); ++r) {
      const resolution& R = tc.res[r];
      int64_t nLx = 0, nLy = 0;
      if (r > 0) {
        const resolution& lower = tc.res[r - 1];
        nLx = std::max<int64_t>(0, lower.x1 - lower.x0), nLy = std::max<int64_t>(0, lower.y1 - lower.y0);
      }
      for (const band& b : R.bands) {
        const int64_t ox = (b.orient & 1) ? nLx : 0, oy = (b.orient & 2) ? nLy : 0;
        for (uint32_t cbi : b.blocks) {
          const codeblock& cb = tl.blocks[cbi];
          const int64_t x = cb.x0 - b.x0 + ox, y = cb.y0 - b.y0 + oy;
          if (!cb.segs.empty()) {
            jobs.push_back({&b, cbi, uint32_t(c), x, y});
            continue;
          }
          for (int64_t j = 0; j < cb.y1 - cb.y0; ++j) {
            if (tc.cod_.reversible) {
              std::fill_n(planes[c].v + (y + j) * planes[c].stride + x, cb.x1 - cb.x0, 0);
            } else {
              std::fill_n(floats[c].v + (y + j) * floats[c].stride + x, cb.x1 - cb.x0, 0.0);
            }
          }
        }
      }
    }
  }
  auto block = [&](t1& state, unsigned, size_t k) -> base::Error {
    const BlockJob& j = jobs[k];
    const tileComp& tc = tl.comps[j.c];
    const codeblock& cb = tl.blocks[j.cb];
    const bool any = state.decode(cb, j.b->orient, j.b->mb, tc.cod_.cbStyle);
    const int64_t bw = cb.x1 - cb.x0, bh = cb.y1 - cb.y0;
    if (tc.cod_.reversible) {
      const Area<int32_t>& a = planes[j.c];
      int32_t* out = a.v + j.y * a.stride + j.x;
      if (any) {
        state.put(out, a.stride, tc.roi, true);
      } else {
        for (int64_t y = 0; y < bh; ++y) std::fill_n(out + y * a.stride, bw, 0);
      }
    } else {
      const Area<double>& a = floats[j.c];
      double* out = a.v + j.y * a.stride + j.x;
      if (any) {
        state.put(out, a.stride, tc.roi, 0.5 * j.b->delta);
      } else {
        for (int64_t y = 0; y < bh; ++y) std::fill_n(out + y * a.stride, bw, 0.0);
      }
    }
    return {};
  };
  if (auto err = run(jobs.size(), block)) return err;
  if (auto err = ctx.Err()) return err;

  // Spans of n samples for the workers: one per worker, unless small.
  const int64_t parts = pool.size();
  auto split = [&](std::vector<SpanJob>& out, size_t c, int64_t n, int64_t other, int64_t align) {
    int64_t k = (n * other < (int64_t(1) << 14)) ? 1 : parts;
    int64_t step = std::max<int64_t>(align, (n + k - 1) / k);
    step = (step + align - 1) / align * align;
    for (int64_t a = 0; a < n; a += step) out.push_back({c, a, std::min(n, a + step)});
  };

  // The inverse wavelet transform, level by level over every component:
  // first the rows of the level's corner, then its columns, each in spans.
  const size_t scratchPer = size_t(maxW + kStrip<double> * maxH);
  auto scratch = newBuffer<double>(budget, pool.spare, std::max<size_t>(1, scratchPer * pool.size()));
  if (!scratch) return scratch.error();
  size_t levels = 0;
  for (size_t c = 0; c < ncomp; ++c)
    if (W[c]) levels = std::max(levels, tl.comps[c].res.size() - 1);
  std::vector<SpanJob> spans;
  for (size_t r = 1; r <= levels; ++r) {
    for (int columns = 0; columns < 2; ++columns) {
      spans.clear();
      for (size_t c = 0; c < ncomp; ++c) {
        if (!W[c] || tl.comps[c].res.size() <= r) continue;
        const resolution& R = tl.comps[c].res[r];
        const int64_t rw = std::max<int64_t>(0, R.x1 - R.x0), rh = std::max<int64_t>(0, R.y1 - R.y0);
        if (rw == 0 || rh == 0) continue;
        if (columns) {
          split(spans, c, rw, rh, kStripAlign);
        } else {
          split(spans, c, rh, rw, 1);
        }
      }
      auto lift = [&](t1&, unsigned w, size_t k) -> base::Error {
        const SpanJob& j = spans[k];
        const resolution& R = tl.comps[j.c].res[r];
        const int64_t rw = R.x1 - R.x0, rh = R.y1 - R.y0;
        double* mine = scratch->data() + w * scratchPer;
        if (tl.comps[j.c].cod_.reversible) {
          int32_t* s = reinterpret_cast<int32_t*>(mine);
          columns ? columnsPass(planes[j.c], rh, R.y0, j.a, j.b, s) : rowsPass(planes[j.c], rw, R.x0, j.a, j.b, s);
        } else {
          columns ? columnsPass(floats[j.c], rh, R.y0, j.a, j.b, mine)
                  : rowsPass(floats[j.c], rw, R.x0, j.a, j.b, mine);
        }
        return {};
      };
      if (auto err = pool.run(ctx, spans.size(), lift)) return err;
    }
  }

  // The component transform and the store, in row spans. The store level
  // shifts and clamps a reversible component in place, and rounds the
  // doubles of an irreversible one into its plane.
  spans.clear();
  for (size_t c = (rct || ict) ? 2 : 0; c < ncomp; ++c)
    if (W[c]) split(spans, c, H[c], W[c], 1);
  auto store = [&](t1&, unsigned, size_t k) -> base::Error {
    const SpanJob& j = spans[k];
    // Job c = 2 of a transformed triple stores all three.
    const size_t first = (rct || ict) && j.c == 2 ? 0 : j.c;
    const int64_t w = W[j.c];
    for (int64_t y = j.a; y < j.b; ++y) {
      if (first != j.c && rct) {
        int32_t* y0 = planes[0].v + y * planes[0].stride;
        int32_t* y1 = planes[1].v + y * planes[1].stride;
        int32_t* y2 = planes[2].v + y * planes[2].stride;
        rctRow(y0, y1, y2, y0, y1, y2, w);
      } else if (first != j.c && ict) {
        double* y0 = floats[0].v + y * floats[0].stride;
        double* y1 = floats[1].v + y * floats[1].stride;
        double* y2 = floats[2].v + y * floats[2].stride;
        ictRow(y0, y1, y2, y0, y1, y2, w);
      }
      for (size_t c = first; c <= j.c; ++c) {
        const tileComp& tc = tl.comps[c];
        int32_t* dst = planes[c].v + y * planes[c].stride;
        if (tc.cod_.reversible) {
          storeInts(dst, w, tc.prec, img.Components[c].Signed);
        } else {
          storeDoubles(floats[c].v + y * floats[c].stride, dst, w, tc.prec, img.Components[c].Signed);
        }
      }
    }
    return {};
  };
  if (auto err = pool.run(ctx, spans.size(), store); err || !out) return err;

  // The pixels, from the stored samples and the flat components' rows.
  auto consts = newBuffer<int32_t>(budget, pool.spare, std::max<size_t>(1, ncomp * size_t(src.w) * (1 + pool.size())));
  if (!consts) return consts.error();
  for (size_t c = 0; c < ncomp; ++c)
    if (!src.full[c] && !src.classes[c]) std::fill_n(consts->data() + c * size_t(src.w), src.w, src.constant[c]);
  spans.clear();
  split(spans, 0, src.h, src.w, 1);
  auto pixels = [&](t1&, unsigned w, size_t k) -> base::Error {
    int32_t* mine = consts->data() + ncomp * size_t(src.w) * (1 + w);
    std::vector<const int32_t*> rows(ncomp);
    for (int64_t y = spans[k].a; y < spans[k].b; ++y) {
      if (y > spans[k].a && sameAsAbove(src, y)) {
        out->copy(src.py + y - 1, src.py + y, src.px, src.w);
        continue;
      }
      for (size_t c = 0; c < ncomp; ++c) {
        int32_t* scratch = mine + c * size_t(src.w);
        rows[c] = src.full[c] ? src.spread(c, planes[c].v + src.rowOf(c, y) * planes[c].stride, scratch)
                              : sourceRow(src, c, y, consts->data() + c * size_t(src.w), scratch);
      }
      out->put(src.py + y, src.px, src.w, rows.data());
    }
    return {};
  };
  return pool.run(ctx, spans.size(), pixels);
}

}  // namespace rasterkit::jpeg2000

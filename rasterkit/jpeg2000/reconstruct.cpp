// Reconstruction of one tile (T.800 Annexes F, G and H): tier 1 of every
// code-block on the worker pool, region-of-interest scaling, the inverse
// 5/3 or 9/7 wavelet transform, the inverse component transform, and the
// store into the image planes.
//
// Lifting runs in place with mirrored neighbour indices at the region's
// ends, which gives the same samples as extending the signal symmetrically
// first (the extension commutes with every lifting step, since mirroring
// keeps each position's parity). The vertical pass lifts whole rows at a
// time, so it walks memory in order. The 5/3 steps and the RCT are computed
// in 64 bits and saturated to 32, so damaged data cannot overflow; the store
// then clamps to the component's precision.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>
#include <span>

#include "rasterkit/format/format.hpp"
#include "rasterkit/jpeg2000/memory.hpp"
#include "rasterkit/jpeg2000/pool.hpp"
#include "rasterkit/jpeg2000/tier2.hpp"

namespace rasterkit::jpeg2000 {

namespace {

int64_t ceilDiv(int64_t a, int64_t b) { return (a + b - 1) / b; }

// A buffer of n samples that the caller fills whole, counted by the budget
// but not cleared (memory.hpp says why large ones are mapped).
struct unmapper {
  size_t bytes = 0;
  recycler* spare = nullptr;
  void operator()(void* p) const { spare->give(p, bytes); }
};

template <class T>
struct buffer {
  std::unique_ptr<void, unmapper> mem;
  size_t n = 0;
  T* data() { return static_cast<T*>(mem.get()); }
  const T* data() const { return static_cast<const T*>(mem.get()); }
  size_t size() const { return n; }
  T& operator[](size_t i) { return data()[i]; }
};
template <class T>
base::Result<buffer<T>> newBuffer(format::Budget& budget, recycler& spare, size_t n) {
  if (n > SIZE_MAX / sizeof(T)) return base::Fail(base::Error::Wrap("jpeg2000", format::ErrTooLarge));
  const size_t bytes = n * sizeof(T);
  if (auto err = budget.Reserve(bytes)) return base::Fail(err);
  buffer<T> b;
  b.n = n;
  void* p = spare.take(bytes);
  if (!p) return base::Fail(base::Error::Wrap("jpeg2000: the tile can't be held", format::ErrTooLarge));
  b.mem = std::unique_ptr<void, unmapper>(p, unmapper{bytes, &spare});
  return b;
}

inline int32_t sat(int64_t v) {
  return v < INT32_MIN ? INT32_MIN : v > INT32_MAX ? INT32_MAX : int32_t(v);
}

// Mirrors index k into 0 … n − 1 (n ≥ 2, k within one of the ends).
inline int64_t mirror(int64_t k, int64_t n) { return k < 0 ? -k : k >= n ? 2 * (n - 1) - k : k; }

// A rectangle of samples in the coordinates of its resolution or band.
template <class T>
struct region {
  int64_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  T* v = nullptr;
  int64_t w() const { return x1 - x0; }
  int64_t h() const { return y1 - y0; }
};

}  // namespace

void filter53(int32_t* Y, int64_t n, int64_t i0) {
  if (n == 1) {
    if (i0 & 1) Y[0] /= 2;
    return;
  }
  for (int64_t j = (i0 & 1) ? 1 : 0; j < n; j += 2) {
    int64_t l = Y[mirror(j - 1, n)], r = Y[mirror(j + 1, n)];
    Y[j] = sat(int64_t(Y[j]) - ((l + r + 2) >> 2));
  }
  for (int64_t j = (i0 & 1) ? 0 : 1; j < n; j += 2) {
    int64_t l = Y[mirror(j - 1, n)], r = Y[mirror(j + 1, n)];
    Y[j] = sat(int64_t(Y[j]) + ((l + r) >> 1));
  }
}

namespace {

// The same down the columns: each step lifts whole rows of width w.
void columns53(int32_t* v, int64_t w, int64_t n, int64_t i0) {
  if (n == 1) {
    if (i0 & 1)
      for (int64_t x = 0; x < w; ++x) v[x] /= 2;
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

constexpr double kK = 1.230174104914001, kDelta = 0.443506852043971, kGamma = 0.882911075530934,
                 kBeta = -0.052980118572961, kAlpha = -1.586134342059924;

}  // namespace

void filter97(double* Y, int64_t n, int64_t i0) {
  if (n == 1) {
    if (i0 & 1) Y[0] *= 0.5;
    return;
  }
  const int64_t even = (i0 & 1) ? 1 : 0, odd = 1 - even;
  for (int64_t j = even; j < n; j += 2) Y[j] *= kK;
  for (int64_t j = odd; j < n; j += 2) Y[j] /= kK;
  auto step = [&](int64_t first, double c) {
    for (int64_t j = first; j < n; j += 2) Y[j] -= (Y[mirror(j - 1, n)] + Y[mirror(j + 1, n)]) * c;
  };
  step(even, kDelta);
  step(odd, kGamma);
  step(even, kBeta);
  step(odd, kAlpha);
}

namespace {

void columns97(double* v, int64_t w, int64_t n, int64_t i0) {
  if (n == 1) {
    if (i0 & 1)
      for (int64_t x = 0; x < w; ++x) v[x] *= 0.5;
    return;
  }
  const int64_t even = (i0 & 1) ? 1 : 0, odd = 1 - even;
  for (int64_t j = 0; j < n; ++j) {
    double s = ((j & 1) == even) ? kK : 1 / kK;
    double* Y = v + j * w;
    for (int64_t x = 0; x < w; ++x) Y[x] *= s;
  }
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

// A source of interleave: a region and how its values become samples.
template <class T>
struct source {
  int64_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  const int32_t* ints = nullptr;  // band values (half units), or
  const T* ready = nullptr;       // samples of the lower resolution
  double scale = 0;               // 9/7: the band's 0.5 × delta
  T at(int64_t i) const {
    if (ready) return ready[i];
    if constexpr (std::is_same_v<T, int32_t>) {
      return ints[i] / 2;
    } else {
      return ints[i] * scale;
    }
  }
};

// out from LL (even, even), HL (odd, even), LH (even, odd), HH (odd, odd).
template <class T>
void interleave(region<T>& out, const source<T>* src) {
  const int64_t w = out.w();
  for (int64_t y = out.y0; y < out.y1; ++y) {
    T* row = out.v + (y - out.y0) * w;
    const int py = int(y & 1);
    for (int px = 0; px < 2; ++px) {
      const source<T>& s = src[py * 2 + px];
      const int64_t sy = (y >> 1) - s.y0;
      int64_t x = out.x0 + (((out.x0 & 1) != px) ? 1 : 0);
      const int64_t sw = s.x1 - s.x0;
      const bool rowIn = sy >= 0 && sy < s.y1 - s.y0;
      for (; x < out.x1; x += 2) {
        const int64_t sx = (x >> 1) - s.x0;
        row[x - out.x0] = (rowIn && sx >= 0 && sx < sw) ? s.at(sy * sw + sx) : T(0);
      }
    }
  }
}

template <class T>
void sr(region<T>& r) {
  const int64_t w = r.w(), h = r.h();
  if (w < 1 || h < 1) return;
  for (int64_t y = 0; y < h; ++y) {
    if constexpr (std::is_same_v<T, int32_t>) {
      filter53(r.v + y * w, w, r.x0);
    } else {
      filter97(r.v + y * w, w, r.x0);
    }
  }
  if constexpr (std::is_same_v<T, int32_t>) {
    columns53(r.v, w, h, r.y0);
  } else {
    columns97(r.v, w, h, r.y0);
  }
}

// The inverse transform of one tile-component into buf (tile-component
// size), with scratch of the same size; bands in flat order.
template <class T>
void idwt(const tileComp& tc, const std::vector<buffer<int32_t>>& bands, buffer<T>& buf, buffer<T>& scratch) {
  buffer<T>& cur = buf;
  buffer<T>& next = scratch;
  const resolution& R0 = tc.res[0];
  const band& LL = R0.bands[0];
  {
    const int64_t w = std::max<int64_t>(0, LL.x1 - LL.x0), h = std::max<int64_t>(0, LL.y1 - LL.y0);
    const int32_t* v = bands[0].data();
    const double scale = 0.5 * LL.delta;
    for (int64_t i = 0; i < w * h; ++i) {
      if constexpr (std::is_same_v<T, int32_t>) {
        cur[size_t(i)] = v[i] / 2;
      } else {
        cur[size_t(i)] = v[i] * scale;
      }
    }
  }
  region<T> prev{R0.x0, R0.y0, R0.x1, R0.y1, cur.data()};
  for (size_t r = 1; r < tc.res.size(); ++r) {
    const resolution& R = tc.res[r];
    region<T> out{R.x0, R.y0, R.x1, R.y1, next.data()};
    source<T> src[4];
    src[0] = {prev.x0, prev.y0, prev.x1, prev.y1, nullptr, prev.v, 0};
    for (int k = 0; k < 3; ++k) {
      const band& bd = R.bands[size_t(k)];
      src[k + 1] = {bd.x0, bd.y0, std::max(bd.x0, bd.x1), std::max(bd.y0, bd.y1),
                    bands[1 + 3 * (r - 1) + size_t(k)].data(), nullptr, 0.5 * bd.delta};
    }
    if (out.w() > 0 && out.h() > 0) {
      interleave(out, src);
      sr(out);
    }
    std::swap(cur, next);
    prev = {R.x0, R.y0, R.x1, R.y1, cur.data()};
  }
}

struct job {
  const band* b;
  uint32_t cb;
  int32_t* out;
  int style;
  int64_t ow, ox, oy;
};

}  // namespace

int32_t roiScale(int32_t v, int s) {
  const int64_t m = v < 0 ? -int64_t(v) : v;
  if (s <= 0 || m < (int64_t(1) << (s + 1))) return v;
  return int32_t(v < 0 ? -(m >> s) : (m >> s));
}

base::Error reconstruct(const codestream& cs, const platform::Context& ctx, tile& tl, Image& img,
                        format::Budget& budget, decodePool& pool) {
  const size_t ncomp = tl.comps.size();
  std::vector<std::vector<buffer<int32_t>>> bandArrays(ncomp);
  std::vector<job> jobs;
  for (size_t c = 0; c < ncomp; ++c) {
    const tileComp& tc = tl.comps[c];
    for (const resolution& R : tc.res)
      for (const band& b : R.bands) {
        const int64_t w = std::max<int64_t>(0, b.x1 - b.x0), h = std::max<int64_t>(0, b.y1 - b.y0);
        auto arr = newBuffer<int32_t>(budget, pool.spare, size_t(w * h));
        if (!arr) return arr.error();
        bandArrays[c].push_back(std::move(*arr));
        int32_t* out = bandArrays[c].back().data();
        // The code-blocks cover the band; each job writes its whole block,
        // and the blocks without data are cleared here.
        for (uint32_t cbi : b.blocks) {
          const codeblock& cb = tl.blocks[cbi];
          if (cb.segs.empty()) {
            for (int64_t y = cb.y0; y < cb.y1; ++y)
              std::fill_n(out + (y - b.y0) * w + (cb.x0 - b.x0), cb.x1 - cb.x0, 0);
            continue;
          }
          jobs.push_back({&b, cbi, out, tc.cod_.cbStyle, w, cb.x0 - b.x0, cb.y0 - b.y0});
        }
      }
  }

  auto block = [&](t1& state, size_t k) -> base::Error {
    const job& j = jobs[k];
    state.decodeBlock(tl.blocks[j.cb], j.b->orient, j.b->mb, j.style, j.out, j.ow, j.ox, j.oy);
    return {};
  };
  if (auto err = pool.run(ctx, jobs.size(), block)) return err;
  if (auto err = ctx.Err()) return err;

  // Region of interest: coefficients of at least 2^s (2^(s+1) in half
  // units) were scaled up by 2^s.
  for (size_t c = 0; c < ncomp; ++c) {
    const int s = tl.comps[c].roi;
    if (s <= 0) continue;
    for (auto& arr : bandArrays[c])
      for (int32_t& v : std::span<int32_t>(arr.data(), arr.size())) v = roiScale(v, s);
  }

  // The inverse transforms: buffers made here (the budget is this thread's),
  // then the tile-components transformed in parallel, one job each.
  std::vector<buffer<int32_t>> ints(ncomp), intScratch(ncomp);
  std::vector<buffer<double>> floats(ncomp), floatScratch(ncomp);
  for (size_t c = 0; c < ncomp; ++c) {
    const tileComp& tc = tl.comps[c];
    const size_t n = size_t(std::max<int64_t>(0, tc.x1 - tc.x0) * std::max<int64_t>(0, tc.y1 - tc.y0));
    if (tc.cod_.reversible) {
      auto a = newBuffer<int32_t>(budget, pool.spare, n);
      if (!a) return a.error();
      auto b = newBuffer<int32_t>(budget, pool.spare, n);
      if (!b) return b.error();
      ints[c] = std::move(*a), intScratch[c] = std::move(*b);
    } else {
      auto a = newBuffer<double>(budget, pool.spare, n);
      if (!a) return a.error();
      auto b = newBuffer<double>(budget, pool.spare, n);
      if (!b) return b.error();
      floats[c] = std::move(*a), floatScratch[c] = std::move(*b);
    }
  }
  auto transform = [&](t1&, size_t c) -> base::Error {
    if (tl.comps[c].cod_.reversible) {
      idwt(tl.comps[c], bandArrays[c], ints[c], intScratch[c]);
    } else {
      idwt(tl.comps[c], bandArrays[c], floats[c], floatScratch[c]);
    }
    return {};
  };
  if (auto err = pool.run(ctx, ncomp, transform)) return err;
  bandArrays.clear();
  intScratch.clear();
  floatScratch.clear();

  if (ncomp >= 3 && tl.comps[0].cod_.mct == 1) {
    const tileComp &a = tl.comps[0], &b = tl.comps[1], &c = tl.comps[2];
    const bool same = a.x0 == b.x0 && a.x0 == c.x0 && a.y0 == b.y0 && a.y0 == c.y0 && a.x1 == b.x1 &&
                      a.x1 == c.x1 && a.y1 == b.y1 && a.y1 == c.y1;
    const bool rev = a.cod_.reversible && b.cod_.reversible && c.cod_.reversible;
    const bool irr = !a.cod_.reversible && !b.cod_.reversible && !c.cod_.reversible;
    if (same && rev) {
      int32_t *y0 = ints[0].data(), *y1 = ints[1].data(), *y2 = ints[2].data();
      for (size_t i = 0, n = ints[0].size(); i < n; ++i) {
        int64_t g = int64_t(y0[i]) - ((int64_t(y2[i]) + y1[i]) >> 2);
        int64_t r = y2[i] + g, bl = y1[i] + g;
        y0[i] = sat(r), y1[i] = sat(g), y2[i] = sat(bl);
      }
    } else if (same && irr) {
      double *y0 = floats[0].data(), *y1 = floats[1].data(), *y2 = floats[2].data();
      for (size_t i = 0, n = floats[0].size(); i < n; ++i) {
        double Y = y0[i], Cb = y1[i], Cr = y2[i];
        y0[i] = Y + 1.402 * Cr;
        y1[i] = Y - 0.34413 * Cb - 0.71414 * Cr;
        y2[i] = Y + 1.772 * Cb;
      }
    }
  }

  for (size_t c = 0; c < ncomp; ++c) {
    const tileComp& tc = tl.comps[c];
    Component& comp = img.Components[c];
    const int P = tc.prec;
    const bool sgnd = comp.Signed;
    const int64_t ox = ceilDiv(cs.siz_.xo, tc.dx), oy = ceilDiv(cs.siz_.yo, tc.dy);
    const int64_t w = tc.x1 - tc.x0, h = tc.y1 - tc.y0;
    if (w <= 0 || h <= 0) continue;
    int32_t* plane = comp.Data->data();
    for (int64_t y = 0; y < h; ++y) {
      int32_t* dst = plane + (tc.y0 + y - oy) * comp.Width + (tc.x0 - ox);
      if (tc.cod_.reversible) {
        const int32_t* src = ints[c].data() + y * w;
        for (int64_t x = 0; x < w; ++x) dst[x] = storeSample(int64_t(src[x]), P, sgnd);
      } else {
        const double* src = floats[c].data() + y * w;
        for (int64_t x = 0; x < w; ++x) dst[x] = storeSample(src[x], P, sgnd);
      }
    }
  }
  return {};
}

}  // namespace rasterkit::jpeg2000

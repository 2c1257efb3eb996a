// Reconstruction of a large tile by strips of rows, for decodes that write
// the platform image (PixelRows): the working set follows the tile's width,
// not its area.
//
// Each resolution of a tile-component is a source of rows in order (level).
// A level keeps a ring of a few dozen rows of the samples being
// synthesised: each new row is its lower resolution's row (or the LH band's)
// beside the HL (HH) band's, synthesised horizontally with rowsPass. The
// vertical lifting steps then run on the rows as far as their neighbours
// allow: step s at row j needs the rows about it done by step s − 1, so
// with n rows made step s reaches row n − s, and the rows below n − K (K
// the number of steps) are final. Row by row these are the same operations
// on the same values as the whole-tile synthesis, mirrored ends included,
// so the samples are the same to the bit. A sub-band's rows come from a
// ring of rows of code-blocks, a row of blocks decoded (as a batch on the
// pool) when its first row is needed.
//
// A strip of the tile's rows is made by asking each component's top level
// for its rows, then the component transform, the store and the pixels run
// as one batch over the strip's rows.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "rasterkit/jpeg2000/synthesis.hpp"

namespace rasterkit::jpeg2000 {

namespace {

int64_t floorDiv(int64_t a, int64_t b) { return a >= 0 ? a / b : -((-a + b - 1) / b); }
int64_t ceilDiv(int64_t a, int64_t b) { return (a + b - 1) / b; }

using Runner = std::function<base::Error(size_t, const DecodePool::Job&)>;

// The rows of one sub-band, as decoded half-unit coefficients (halved for
// a reversible component, as the whole-tile path decodes them), in a ring
// of cap rows (a whole number of rows of code-blocks, so each row of blocks
// lies whole in the ring: absolute band row Y at slot Y mod cap).
struct BandRing {
  const band* b = nullptr;
  const tileComp* tc = nullptr;
  int64_t bw = 0, bh = 0, ch = 1, cap = 1;
  Buffer<int32_t> buf;
  std::vector<uint32_t> order;  // the band's blocks, a row of blocks after another
  std::vector<size_t> start;    // per row of blocks (from the band's first): its first in order
  int64_t decodedRows = 0;      // the rows of blocks decoded so far

  base::Error init(const band& bd, const tileComp& c, const tile& tl, int64_t perAdvance, format::Budget& budget,
                   Recycler& spare) {
    b = &bd, tc = &c;
    bw = std::max<int64_t>(0, bd.x1 - bd.x0), bh = std::max<int64_t>(0, bd.y1 - bd.y0);
    if (bw == 0 || bh == 0) return {};
    ch = int64_t(1) << bd.cbh;
    cap = ch * (ceilDiv(perAdvance, ch) + 1);
    auto m = newBuffer<int32_t>(budget, spare, size_t(cap * bw));
    if (!m) return m.error();
    buf = std::move(*m);
    const int64_t g0 = floorDiv(bd.y0, ch), rows = floorDiv(bd.y1 - 1, ch) - g0 + 1;
    order = bd.blocks;
    std::stable_sort(order.begin(), order.end(), [&](uint32_t p, uint32_t q) {
      const codeblock &P = tl.blocks[p], &Q = tl.blocks[q];
      return P.y0 != Q.y0 ? P.y0 < Q.y0 : P.x0 < Q.x0;
    });
    start.assign(size_t(rows) + 1, order.size());
    for (size_t i = order.size(); i-- > 0;) start[size_t(floorDiv(tl.blocks[order[i]].y0, ch) - g0)] = i;
    for (size_t g = size_t(rows); g-- > 0;) start[g] = std::min(start[g], start[g + 1]);
    return {};
  }
  // Row k (from the band's first) of the ring.
  const int32_t* row(int64_t k) const { return buf.data() + ((b->y0 + k) % cap) * bw; }
  // Adds to jobs the blocks of the rows of blocks that hold rows below n
  // and are not decoded yet.
  void need(int64_t n, std::vector<std::pair<BandRing*, uint32_t>>& jobs) {
    if (bw == 0 || bh == 0 || n <= 0) return;
    const int64_t g0 = floorDiv(b->y0, ch);
    const int64_t upTo = floorDiv(b->y0 + std::min(n, bh) - 1, ch) - g0 + 1;
    for (; decodedRows < upTo; ++decodedRows)
      for (size_t i = start[size_t(decodedRows)]; i < start[size_t(decodedRows) + 1]; ++i) jobs.push_back({this, order[i]});
  }
  // Decodes (or clears) one block into its place in the ring.
  void decode(t1& state, const tile& tl, uint32_t cbi) {
    const codeblock& cb = tl.blocks[cbi];
    int32_t* out = buf.data() + (cb.y0 % cap) * bw + (cb.x0 - b->x0);
    if (!cb.segs.empty() && state.decode(cb, b->orient, b->mb, tc->cod_.cbStyle)) {
      state.put(out, bw, tc->roi, tc->cod_.reversible);
      return;
    }
    for (int64_t y = 0; y < cb.y1 - cb.y0; ++y) std::fill_n(out + y * bw, cb.x1 - cb.x0, 0);
  }
};

// One resolution of a tile-component as a source of rows in order: T is
// int32_t for 5/3, double for 9/7.
template <class T>
struct Level {
  static constexpr int kSteps = std::is_same_v<T, int32_t> ? 2 : 4;
  const resolution* R = nullptr;
  int64_t rw = 0, rh = 0, nLx = 0;
  Level* lower = nullptr;  // null at resolution 0
  // Resolution 0: its LL band; above: HL, LH and HH.
  BandRing* bands[3] = {nullptr, nullptr, nullptr};
  double scale[3] = {1, 1, 1};  // 9/7: each band's dequantisation, 0.5 × delta
  int64_t cap = 1;
  Buffer<T> ring;
  std::vector<uint8_t> small;  // 5/3, per slot: the row's samples below 2^28
  int64_t made = 0, fin = 0;   // rows made; rows final
  int64_t done[kSteps + 1] = {};  // per step: positions below done the step has run on

  T* row(int64_t j) { return ring.data() + (j % cap) * rw; }
  const T* row(int64_t j) const { return ring.data() + (j % cap) * rw; }
};

// The levels and bands of one tile-component.
template <class T>
struct Pyramid {
  std::vector<std::unique_ptr<BandRing>> bands;
  std::vector<std::unique_ptr<Level<T>>> levels;  // lowest resolution first
};

// The resources of one tile's strips.
struct Context {
  const tile& tl;
  DecodePool& pool;
  const Runner& run;
  int64_t maxRW = 0;
  Buffer<double> scratch;  // per worker, maxRW doubles (rowsPass's row)
  std::vector<std::pair<BandRing*, uint32_t>> jobs;
};

template <class T>
base::Error build(Pyramid<T>& p, const tileComp& tc, const tile& tl, int64_t rowsPerStrip, format::Budget& budget,
                  Recycler& spare, int64_t& maxRW) {
  const size_t n = tc.res.size();
  // The most rows a level is asked for beyond those it has made final, top
  // down: its consumer's, plus the rows ahead its steps need, halved.
  std::vector<int64_t> chunk(n);
  chunk[n - 1] = rowsPerStrip;
  for (size_t r = n - 1; r > 0; --r) chunk[r - 1] = (chunk[r] + Level<T>::kSteps) / 2 + 2;
  p.levels.resize(n);
  for (size_t r = 0; r < n; ++r) {
    auto L = std::make_unique<Level<T>>();
    const resolution& R = tc.res[r];
    L->R = &R;
    L->rw = std::max<int64_t>(0, R.x1 - R.x0), L->rh = std::max<int64_t>(0, R.y1 - R.y0);
    maxRW = std::max(maxRW, L->rw);
    if (r > 0) {
      L->lower = p.levels[r - 1].get();
      L->nLx = std::max<int64_t>(0, tc.res[r - 1].x1 - tc.res[r - 1].x0);
    }
    // Band rows a level reads in one advance: half its new rows and its
    // steps' rows ahead (all of them at resolution 0).
    const int64_t perAdvance = r == 0 ? chunk[0] : (chunk[r] + Level<T>::kSteps) / 2 + 2;
    for (size_t i = 0; i < R.bands.size() && i < 3; ++i) {
      auto B = std::make_unique<BandRing>();
      if (auto err = B->init(R.bands[i], tc, tl, perAdvance, budget, spare)) return err;
      L->bands[i] = B.get();
      L->scale[i] = 0.5 * R.bands[i].delta;
      p.bands.push_back(std::move(B));
    }
    L->cap = chunk[r] + 2 * Level<T>::kSteps + 8;
    auto m = newBuffer<T>(budget, spare, size_t(std::max<int64_t>(1, L->cap * L->rw)));
    if (!m) return m.error();
    L->ring = std::move(*m);
    if constexpr (std::is_same_v<T, int32_t>) L->small.assign(size_t(L->cap), 0);
    p.levels[r] = std::move(L);
  }
  return {};
}

// Spans [a, b) of n items for the workers, aligned to align.
std::vector<std::pair<int64_t, int64_t>> spans(int64_t n, int64_t other, int64_t parts, int64_t align) {
  std::vector<std::pair<int64_t, int64_t>> out;
  const int64_t k = (n * other < (int64_t(1) << 14)) ? 1 : parts;
  int64_t step = std::max<int64_t>(align, (n + k - 1) / k);
  step = (step + align - 1) / align * align;
  for (int64_t a = 0; a < n; a += step) out.push_back({a, std::min(n, a + step)});
  return out;
}

base::Error decodeBlocks(Context& cx) {
  if (cx.jobs.empty()) return {};
  auto err = cx.run(cx.jobs.size(), [&](t1& state, unsigned, size_t k) -> base::Error {
    cx.jobs[k].first->decode(state, cx.tl, cx.jobs[k].second);
    return {};
  });
  cx.jobs.clear();
  return err;
}

// Copies n band values into T, dequantised for 9/7; zeros past the band.
template <class T>
void fromBand(T* to, int64_t n, const BandRing* B, int64_t k, double scale) {
  int64_t m = 0;
  if (B && B->bw > 0 && k < B->bh) {
    m = std::min(n, B->bw);
    const int32_t* from = B->row(k);
    if constexpr (std::is_same_v<T, int32_t>) {
      std::copy_n(from, m, to);
    } else {
      for (int64_t x = 0; x < m; ++x) to[x] = from[x] * scale;
    }
  }
  std::fill(to + m, to + n, T(0));
}

// Makes rows below target (≤ rh) of L final.
template <class T>
base::Error advance(Level<T>& L, int64_t target, Context& cx) {
  target = std::min(target, L.rh);
  if (target <= L.fin) return {};
  constexpr int K = Level<T>::kSteps;
  const resolution& R = *L.R;
  const int64_t rw = L.rw, rh = L.rh, y0 = R.y0;
  if (!L.lower) {
    // Resolution 0: the LL band's rows, dequantised.
    L.bands[0]->need(target, cx.jobs);
    if (auto err = decodeBlocks(cx)) return err;
    for (int64_t j = L.made; j < target; ++j) fromBand(L.row(j), rw, L.bands[0], j, L.scale[0]);
    L.made = L.fin = target;
    return {};
  }
  const int64_t made = rh == 1 ? 1 : std::min(rh, target + K);
  const int64_t nLow = lowCount(made, y0), nHigh = made - nLow;
  if (auto err = advance(*L.lower, nLow, cx)) return err;
  L.bands[0]->need(nLow, cx.jobs);
  L.bands[1]->need(nHigh, cx.jobs);
  L.bands[2]->need(nHigh, cx.jobs);
  if (auto err = decodeBlocks(cx)) return err;

  // The new rows, each a low row (the lower resolution's beside HL) or a
  // high one (LH beside HH), synthesised horizontally; for 9/7 of more
  // than one row, scaled by K or 1 / K as the vertical pass begins.
  const int64_t first = L.made;
  const auto rowSpans = spans(made - first, rw, cx.pool.size(), 1);
  if (auto err = cx.run(rowSpans.size(), [&](t1&, unsigned w, size_t k) -> base::Error {
        T* scratch = reinterpret_cast<T*>(cx.scratch.data() + size_t(w) * size_t(cx.maxRW + 8));
        for (int64_t j = first + rowSpans[k].first; j < first + rowSpans[k].second; ++j) {
          T* z = L.row(j);
          const int64_t q = j >> 1;
          const bool low = (j & 1) == (y0 & 1);
          const int64_t nL = std::min(L.nLx, rw);
          if (low) {
            if (q < L.lower->rh) {
              std::copy_n(L.lower->row(q), std::min(nL, L.lower->rw), z);
            } else {
              std::fill_n(z, nL, T(0));
            }
            fromBand(z + nL, rw - nL, L.bands[0], q, L.scale[0]);
          } else {
            fromBand(z, nL, L.bands[1], q, L.scale[1]);
            fromBand(z + nL, rw - nL, L.bands[2], q, L.scale[2]);
          }
          if (rw > 0) rowsPass(Area<T>{z, rw}, rw, R.x0, 0, 1, scratch);
          if constexpr (std::is_same_v<T, int32_t>) {
            L.small[size_t(j % L.cap)] = below(z, rw, 28);
          } else if (rh > 1) {
            const double s = low ? kK : 1 / kK;
            for (int64_t x = 0; x < rw; ++x) z[x] = z[x] * s;
          }
        }
        return {};
      }))
    return err;

  if (rh == 1) {
    // One row: a high-pass one is halved.
    if (y0 & 1) {
      T* z = L.row(0);
      for (int64_t x = 0; x < rw; ++x) {
        if constexpr (std::is_same_v<T, int32_t>) {
          z[x] /= 2;
        } else {
          z[x] *= 0.5;
        }
      }
    }
    L.made = L.fin = 1;
    return {};
  }

  // The vertical steps as far as the rows made allow, in spans of columns.
  int64_t lim[K + 1];
  for (int s = 1; s <= K; ++s) lim[s] = made == rh ? rh : std::max<int64_t>(0, made - s);
  const int64_t even = (y0 & 1) ? 1 : 0;
  auto firstAt = [&](int64_t from, int s) {
    const int64_t parity = (s & 1) ? even : 1 - even;
    return from + ((from & 1) != parity ? 1 : 0);
  };
  auto m = [&](int64_t k) { return mirror(k, rh); };
  const auto colSpans = spans(rw, made - first + K, cx.pool.size(), kStripAlign);
  if (auto err = cx.run(colSpans.size(), [&](t1&, unsigned, size_t k) -> base::Error {
        const int64_t xa = colSpans[k].first, n = colSpans[k].second - xa;
        for (int s = 1; s <= K; ++s) {
          for (int64_t j = firstAt(L.done[s], s); j < lim[s]; j += 2) {
            T* Y = L.row(j) + xa;
            const T* A = L.row(m(j - 1)) + xa;
            const T* B = L.row(m(j + 1)) + xa;
            if constexpr (std::is_same_v<T, int32_t>) {
              // 32 bits when the rows this step's values came from are
              // below 2^28 (as the whole-tile pass decides for its strips).
              bool fast = true;
              for (int64_t i = std::max<int64_t>(0, j - 2 * (s - 1) - 1); i <= std::min(rh - 1, j + 2 * (s - 1) + 1); ++i)
                fast = fast && L.small[size_t(i % L.cap)];
              if (s == 1) {
                if (fast) {
                  for (int64_t x = 0; x < n; ++x) Y[x] -= (A[x] + B[x] + 2) >> 2;
                } else {
                  for (int64_t x = 0; x < n; ++x) Y[x] = sat(int64_t(Y[x]) - ((int64_t(A[x]) + B[x] + 2) >> 2));
                }
              } else if (fast) {
                for (int64_t x = 0; x < n; ++x) Y[x] += (A[x] + B[x]) >> 1;
              } else {
                for (int64_t x = 0; x < n; ++x) Y[x] = sat(int64_t(Y[x]) + ((int64_t(A[x]) + B[x]) >> 1));
              }
            } else {
              const double c = s == 1 ? kDelta : s == 2 ? kGamma : s == 3 ? kBeta : kAlpha;
              for (int64_t x = 0; x < n; ++x) Y[x] -= (A[x] + B[x]) * c;
            }
          }
        }
        return {};
      }))
    return err;
  for (int s = 1; s <= K; ++s) L.done[s] = std::max(L.done[s], lim[s]);
  L.made = made;
  L.fin = lim[K];
  return {};
}

}  // namespace

base::Error reconstructStrips(const tile& tl, const Image& img, const TileSources& src, format::Budget& budget,
                              DecodePool& pool, const Runner& run, const PixelRows& out) {
  const size_t ncomp = tl.comps.size();
  const int64_t W = src.w, H = src.h;
  // Without a component to rebuild, the rows come from the flat ones alone:
  // one strip.
  const bool any = std::find(src.full.begin(), src.full.end(), 1) != src.full.end();
  const int64_t asked = stripRows.load();
  const int64_t S = !any ? std::max<int64_t>(1, H)
                    : asked > 0 ? asked
                                : std::clamp<int64_t>((int64_t(1) << 19) / std::max<int64_t>(1, W), 64, 1024);
  Context cx{tl, pool, run, 0, {}, {}};
  std::vector<Pyramid<int32_t>> ints(ncomp);
  std::vector<Pyramid<double>> reals(ncomp);
  for (size_t c = 0; c < ncomp; ++c) {
    if (!src.full[c]) continue;
    const tileComp& tc = tl.comps[c];
    auto err = tc.cod_.reversible ? build(ints[c], tc, tl, S, budget, pool.spare, cx.maxRW)
                                  : build(reals[c], tc, tl, S, budget, pool.spare, cx.maxRW);
    if (err) return err;
  }
  const size_t workers = pool.size();
  auto sc = newBuffer<double>(budget, pool.spare, workers * size_t(cx.maxRW + 8));
  if (!sc) return sc.error();
  cx.scratch = std::move(*sc);
  // Per worker and component: a row of stored samples and one of pixels
  // (a sub-sampled component's samples repeated), and three rows of
  // doubles for the ICT; and the constant components' rows.
  int64_t wide = W;
  for (size_t c = 0; c < ncomp; ++c) wide = std::max(wide, src.cw[c]);
  const size_t slot = 2 * size_t(wide);
  const size_t intsPer = (ncomp * slot + 1) & ~size_t(1);  // the doubles after them stay aligned
  const size_t perWorker = intsPer + (src.ict ? 3 * 2 * size_t(wide) : 0);
  auto rowsBuf = newBuffer<int32_t>(budget, pool.spare, std::max<size_t>(1, workers * perWorker));
  if (!rowsBuf) return rowsBuf.error();
  auto consts = newBuffer<int32_t>(budget, pool.spare, std::max<size_t>(1, ncomp * size_t(W)));
  if (!consts) return consts.error();
  for (size_t c = 0; c < ncomp; ++c)
    if (!src.full[c] && !src.classes[c]) std::fill_n(consts->data() + c * size_t(W), W, src.constant[c]);

  for (int64_t a = 0; a < H; a += S) {
    const int64_t b = std::min(H, a + S);
    for (size_t c = 0; c < ncomp; ++c) {
      if (!src.full[c]) continue;
      const int64_t need = src.rowOf(c, b - 1) + 1;
      auto err = tl.comps[c].cod_.reversible ? advance(*ints[c].levels.back(), need, cx)
                                             : advance(*reals[c].levels.back(), need, cx);
      if (err) return err;
    }
    const auto rowSpans = spans(b - a, W, pool.size(), 1);
    auto err = run(rowSpans.size(), [&](t1&, unsigned w, size_t k) -> base::Error {
      int32_t* mine = rowsBuf->data() + size_t(w) * perWorker;
      double* ict = reinterpret_cast<double*>(mine + intsPer);
      std::vector<const int32_t*> rows(ncomp);
      // The stored samples of row r of the transformed triple, into the
      // first half of each one's slot.
      auto triple = [&](int64_t r) {
        const int64_t n = src.cw[0];
        if (src.rct) {
          rctRow(ints[0].levels.back()->row(r), ints[1].levels.back()->row(r), ints[2].levels.back()->row(r), mine,
                 mine + slot, mine + 2 * slot, n);
          for (size_t i = 0; i < 3; ++i) storeInts(mine + i * slot, n, tl.comps[i].prec, img.Components[i].Signed);
        } else {
          ictRow(reals[0].levels.back()->row(r), reals[1].levels.back()->row(r), reals[2].levels.back()->row(r), ict,
                 ict + wide, ict + 2 * wide, n);
          for (size_t i = 0; i < 3; ++i)
            storeDoubles(ict + i * size_t(wide), mine + i * slot, n, tl.comps[i].prec, img.Components[i].Signed);
        }
      };
      for (int64_t y = a + rowSpans[k].first; y < a + rowSpans[k].second; ++y) {
        if (y > a + rowSpans[k].first && sameAsAbove(src, y)) {
          out.copy(src.py + y - 1, src.py + y, src.px, W);
          continue;
        }
        for (size_t c = 0; c < ncomp; ++c) {
          int32_t* stored = mine + c * slot;
          int32_t* pixels = stored + wide;
          if (!src.full[c]) {
            rows[c] = sourceRow(src, c, y, consts->data() + c * size_t(W), pixels);
            continue;
          }
          const tileComp& tc = tl.comps[c];
          const int64_t r = src.rowOf(c, y), n = src.cw[c];
          if ((src.rct || src.ict) && c < 3) {
            if (c < 2) continue;  // the triple is done at its third
            // Its three components read one row unless their sub-sampling
            // differs; then each is made from its own.
            const int64_t r0 = src.rowOf(0, y), r1 = src.rowOf(1, y);
            if (r0 == r1 && r1 == r) {
              triple(r);
              for (size_t i = 0; i < 3; ++i) rows[i] = src.spread(i, mine + i * slot, mine + i * slot + wide);
            } else {
              for (size_t i = 0; i < 3; ++i) {
                triple(src.rowOf(i, y));
                rows[i] = src.spread(i, mine + i * slot, mine + i * slot + wide);
                if (rows[i] == mine + i * slot) {
                  std::copy_n(mine + i * slot, n, mine + i * slot + wide);
                  rows[i] = mine + i * slot + wide;
                }
              }
            }
            continue;
          }
          if (tc.cod_.reversible) {
            std::copy_n(ints[c].levels.back()->row(r), n, stored);
            storeInts(stored, n, tc.prec, img.Components[c].Signed);
          } else {
            storeDoubles(reals[c].levels.back()->row(r), stored, n, tc.prec, img.Components[c].Signed);
          }
          rows[c] = src.spread(c, stored, pixels);
        }
        out.put(src.py + y, src.px, W, rows.data());
      }
      return {};
    });
    if (err) return err;
  }
  return {};
}

}  // namespace rasterkit::jpeg2000

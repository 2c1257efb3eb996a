// From coefficients to planes (dequantisation and a double-precision 8 × 8
// inverse DCT), and from planes to an image (triangle-filter upsampling of
// 2:1 chroma, YCbCr and CMYK/YCCK conversion).
//
// The sums of the inverse DCT and of the colour conversion are computed in a
// fixed order (the package is built without contraction into fused
// multiply-adds), so every build gives the same samples; the loops run
// across columns, which the compiler may vectorise without reordering any
// one sum. The 8-bit YCbCr conversion is done in integers that give the
// sums' very bytes.
#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "rasterkit/jpeg/decoder.hpp"
#include "rasterkit/image/ycbcr.hpp"

namespace rasterkit::jpeg {

namespace detail {

const std::array<uint8_t, 64> kZigzag = {0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,
                                         12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6,  7,  14, 21, 28,
                                         35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51,
                                         58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

namespace {

// TT[u][x] = T[x][u] = 0.5 × C(u) × cos((2x + 1) u π / 16).
struct Cosines {
  double tt[8][8];
  Cosines() {
    for (int x = 0; x < 8; ++x)
      for (int u = 0; u < 8; ++u)
        tt[u][x] = 0.5 * (u == 0 ? 0.7071067811865476 : 1.0) * std::cos((2 * x + 1) * u * M_PI / 16);
  }
};
const Cosines kCos;

}  // namespace

// Rounded half away from zero, then clamped to 0 ... maxv. Clamping to a
// margin first keeps the conversion in range and changes no result.
// Written without branches, so that a row of eight vectorises.
inline int16_t roundClamp(double s, double maxv) {
  const double v = std::min(std::max(s, -2.0), maxv + 2.0);
  const double w = double(int32_t(v)), frac = v - w;
  const double r = w + (frac >= 0.5 ? 1.0 : 0.0) - (frac <= -0.5 ? 1.0 : 0.0);
  return int16_t(int32_t(std::min(std::max(r, 0.0), maxv)));
}

namespace {

// Built for AVX2 as well where the processor has it (four doubles a vector,
// still one multiply and one add per term, in the same order).
__attribute__((target_clones("avx2", "default"))) void idctPortable(const double* F, int16_t* out, int precision) {
  alignas(32) double t[8][8];
  bool rows[8];
  for (int v = 0; v < 8; ++v) {
    const double* f = F + 8 * v;
    double* tv = t[v];
    // Terms of zero add nothing (no value here is infinite or NaN), so only
    // the non-zero coefficients are summed, still in order of u, and rows
    // of zeros are left out of the second pass.
    for (int x = 0; x < 8; ++x) tv[x] = 0;
    rows[v] = false;
    for (int u = 0; u < 8; ++u) {
      const double fu = f[u];
      if (fu == 0) continue;
      rows[v] = true;
      for (int x = 0; x < 8; ++x) tv[x] += fu * kCos.tt[u][x];
    }
  }
  const double shift = double(1 << (precision - 1)), maxv = double((1 << precision) - 1);
  for (int y = 0; y < 8; ++y) {
    alignas(32) double s[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    for (int v = 0; v < 8; ++v) {
      if (!rows[v]) continue;
      const double c = kCos.tt[v][y];
      for (int x = 0; x < 8; ++x) s[x] += t[v][x] * c;
    }
    // roundClamp two at a time, in SSE2 so that no data-dependent branch
    // is taken.
    const __m128d lo = _mm_set1_pd(-2.0), hi = _mm_set1_pd(maxv + 2.0), half = _mm_set1_pd(0.5),
                  mhalf = _mm_set1_pd(-0.5), one = _mm_set1_pd(1.0), zero = _mm_setzero_pd(), mx = _mm_set1_pd(maxv),
                  sh = _mm_set1_pd(shift);
    for (int x = 0; x < 8; x += 2) {
      __m128d v = _mm_add_pd(_mm_load_pd(s + x), sh);
      v = _mm_min_pd(_mm_max_pd(v, lo), hi);
      const __m128d w = _mm_cvtepi32_pd(_mm_cvttpd_epi32(v));
      const __m128d frac = _mm_sub_pd(v, w);
      const __m128d up = _mm_and_pd(_mm_cmpge_pd(frac, half), one);
      const __m128d dn = _mm_and_pd(_mm_cmple_pd(frac, mhalf), one);
      const __m128d r = _mm_min_pd(_mm_max_pd(_mm_sub_pd(_mm_add_pd(w, up), dn), zero), mx);
      const __m128i ri = _mm_cvttpd_epi32(r);
      out[8 * y + x] = int16_t(_mm_cvtsi128_si32(ri));
      out[8 * y + x + 1] = int16_t(_mm_cvtsi128_si32(_mm_srli_si128(ri, 4)));
    }
  }
}


// The same sums with AVX2 in registers: a row of eight is two vectors, every
// term of a non-zero row is summed (a zero term adds nothing), and rows of
// zeros are left out of the second pass, as above.
__attribute__((target("avx2"))) void idctAVX2(const double* F, int16_t* out, int precision) {
  __m256d tl[8], th[8];
  int rows[8], nr = 0;
  const __m256d zero = _mm256_setzero_pd();
  for (int v = 0; v < 8; ++v) {
    const double* f = F + 8 * v;
    const __m256d a = _mm256_loadu_pd(f), b = _mm256_loadu_pd(f + 4);
    if (_mm256_movemask_pd(_mm256_or_pd(_mm256_cmp_pd(a, zero, _CMP_NEQ_UQ), _mm256_cmp_pd(b, zero, _CMP_NEQ_UQ))) ==
        0)
      continue;
    __m256d lo = zero, hi = zero;
    for (int u = 0; u < 8; ++u) {
      const __m256d fu = _mm256_broadcast_sd(f + u);
      lo = _mm256_add_pd(lo, _mm256_mul_pd(fu, _mm256_loadu_pd(kCos.tt[u])));
      hi = _mm256_add_pd(hi, _mm256_mul_pd(fu, _mm256_loadu_pd(kCos.tt[u] + 4)));
    }
    tl[nr] = lo, th[nr] = hi, rows[nr] = v, ++nr;
  }
  const double maxv = double((1 << precision) - 1);
  const __m256d sh = _mm256_set1_pd(double(1 << (precision - 1))), lo2 = _mm256_set1_pd(-2.0),
                hi2 = _mm256_set1_pd(maxv + 2.0), half = _mm256_set1_pd(0.5), mhalf = _mm256_set1_pd(-0.5),
                one = _mm256_set1_pd(1.0), mx = _mm256_set1_pd(maxv);
  // roundClamp, four at a time.
  auto rc = [=](__m256d s) __attribute__((target("avx2"))) {
    __m256d v = _mm256_add_pd(s, sh);
    v = _mm256_min_pd(_mm256_max_pd(v, lo2), hi2);
    const __m256d w = _mm256_cvtepi32_pd(_mm256_cvttpd_epi32(v));
    const __m256d frac = _mm256_sub_pd(v, w);
    const __m256d up = _mm256_and_pd(_mm256_cmp_pd(frac, half, _CMP_GE_OQ), one);
    const __m256d dn = _mm256_and_pd(_mm256_cmp_pd(frac, mhalf, _CMP_LE_OQ), one);
    const __m256d r = _mm256_min_pd(_mm256_max_pd(_mm256_sub_pd(_mm256_add_pd(w, up), dn), zero), mx);
    return _mm256_cvttpd_epi32(r);
  };
  for (int y = 0; y < 8; ++y) {
    __m256d lo = zero, hi = zero;
    for (int i = 0; i < nr; ++i) {
      const __m256d c = _mm256_set1_pd(kCos.tt[rows[i]][y]);
      lo = _mm256_add_pd(lo, _mm256_mul_pd(tl[i], c));
      hi = _mm256_add_pd(hi, _mm256_mul_pd(th[i], c));
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 8 * y), _mm_packs_epi32(rc(lo), rc(hi)));
  }
}

const bool kAVX2 = __builtin_cpu_supports("avx2");

}  // namespace

void idct(const double* F, int16_t* out, int precision) {
  if (kAVX2) return idctAVX2(F, out, precision);
  idctPortable(F, out, precision);
}

void idctDC(double dc, int16_t* out, int precision) {
  // The one product of each pass; every other term is a zero.
  const double c = kCos.tt[0][0];
  const int16_t v = roundClamp((dc * c) * c + double(1 << (precision - 1)), double((1 << precision) - 1));
  std::fill(out, out + 64, v);
}

base::Result<Image> image(Decoder& d) {
  Image img;
  img.Width = d.width;
  img.Height = d.height;
  img.Precision = d.prec;
  img.Adobe = d.adobe;
  alignas(32) double F[64];
  int16_t out[64];
  for (auto& c : d.comps) {
    Component pc;
    pc.ID = c.id;
    pc.H = c.h;
    pc.V = c.v;
    pc.Width = int((int64_t(d.width) * c.h + d.hmax - 1) / d.hmax);
    pc.Height = int((int64_t(d.height) * c.v + d.vmax - 1) / d.vmax);
    auto data = d.budget.Vector<uint16_t>(size_t(pc.Width) * size_t(pc.Height));
    if (!data) return base::Fail(data.error());
    pc.Data = std::move(*data);
    std::array<uint16_t, 64> q{};
    if (c.q) q = *c.q;
    const int bxs = (pc.Width + 7) / 8, bys = (pc.Height + 7) / 8;
    for (int by = 0; by < bys; ++by)
      for (int bx = 0; bx < bxs; ++bx) {
        const int16_t* blk = c.coefs.data() + (size_t(by) * size_t(c.bw) + size_t(bx)) * 64;
        // Blocks without AC coefficients (a zero table entry only makes more
        // terms zero, which the full transform handles alike).
        int16_t any = 0;
        for (int i = 1; i < 64; ++i) any = int16_t(any | blk[i]);
        const bool acZero = any == 0;
        if (acZero) {
          idctDC(double(int32_t(blk[0]) * int32_t(q[0])), out, d.prec);
        } else {
          for (int i = 0; i < 64; ++i) F[kZigzag[size_t(i)]] = double(int32_t(blk[i]) * int32_t(q[size_t(i)]));
          idct(F, out, d.prec);
        }
        const int rows = std::min(8, pc.Height - 8 * by), cols = std::min(8, pc.Width - 8 * bx);
        for (int r = 0; r < rows; ++r) {
          uint16_t* dst = pc.Data.data() + size_t(8 * by + r) * size_t(pc.Width) + size_t(8 * bx);
          for (int x = 0; x < cols; ++x) dst[x] = uint16_t(out[8 * r + x]);
        }
      }
    // The coefficients are not needed any more.
    d.budget.Release(c.coefs.size() * sizeof(int16_t));
    std::vector<int16_t>().swap(c.coefs);
    img.Components.push_back(std::move(pc));
  }
  const size_t n = img.Components.size();
  if (n == 3) {
    if (d.jfif)
      img.YCbCr = true;
    else if (d.adobe)
      img.YCbCr = d.adobeTransform != 0;
    else
      img.YCbCr = !(d.comps[0].id == 'R' && d.comps[1].id == 'G' && d.comps[2].id == 'B');
  } else if (n == 4) {
    img.YCbCr = d.adobe && d.adobeTransform == 2;
  }
  return img;
}

}  // namespace detail

namespace {

// A plane of samples of type T, rows stride samples apart.
template <class T>
struct Plane {
  const T* data;
  size_t stride;
  int Width, Height, H, V;
};

Plane<uint16_t> planeOf(const Component& c) {
  return {c.Data.data(), size_t(c.Width), c.Width, c.Height, c.H, c.V};
}

// The inner columns of a 2:1 row, each plane sample giving two: 3 × itself
// plus the neighbour on that side, biased and shifted. Plain loops over
// pointers that do not overlap, so the compiler vectorises them.
template <int Shift, class S>
void twice(const S* __restrict m, int32_t* __restrict b, int wc, int32_t even, int32_t odd) {
  for (int c = 1; c < wc - 1; ++c) {
    const int32_t v = 3 * int32_t(m[c]);
    b[2 * c] = (v + int32_t(m[c - 1]) + even) >> Shift;
    b[2 * c + 1] = (v + int32_t(m[c + 1]) + odd) >> Shift;
  }
}

template <class S>
void nearFar(const S* __restrict a, const S* __restrict b, int32_t* __restrict m, int n) {
  for (int x = 0; x < n; ++x) m[x] = 3 * int32_t(a[x]) + int32_t(b[x]);
}

template <class S>
void widen(const S* __restrict s, int32_t* __restrict b, int n) {
  for (int x = 0; x < n; ++x) b[x] = s[x];
}

// One plane read at full image size, one output row at a time.
template <class T>
class Upsampler {
 public:
  Upsampler(const Plane<T>& c, int hmax, int vmax, int w) : plane_(c), hmax_(hmax), vmax_(vmax), w_(w) {
    if (hmax % c.H == 0 && vmax % c.V == 0) hr_ = hmax / c.H, vr_ = vmax / c.V;
    buf_.resize(size_t(std::max(w, 2 * c.Width)));
  }

  const int32_t* row(int y) {
    const int wc = plane_.Width;
    int32_t* b = buf_.data();
    if (hr_ == 1 && vr_ == 1) {
      const T* s = rowOf(y);
      const int n = std::min(w_, wc);
      widen(s, b, n);
      for (int x = n; x < w_; ++x) b[x] = s[wc - 1];
    } else if (hr_ == 2 && vr_ == 1 && wc > 2) {
      const T* s = rowOf(y);
      b[1] = (3 * s[0] + s[1] + 2) >> 2;
      twice<2>(s, b, wc, 1, 2);
      b[2 * wc - 2] = (3 * s[wc - 1] + s[wc - 2] + 1) >> 2;
      b[0] = s[0];
      b[2 * wc - 1] = s[wc - 1];
    } else if (hr_ == 1 && vr_ == 2) {
      vsums(y);
      const int32_t bias = 1 + (y % 2);
      for (int x = 0; x < w_; ++x) b[x] = (nearFar_[size_t(std::min(x, wc - 1))] + bias) >> 2;
    } else if (hr_ == 2 && vr_ == 2 && wc > 2) {
      vsums(y);
      const int32_t* m = nearFar_.data();
      b[1] = (3 * m[0] + m[1] + 7) >> 4;
      twice<4>(m, b, wc, 8, 7);
      b[2 * wc - 2] = (3 * m[wc - 1] + m[wc - 2] + 8) >> 4;
      b[0] = (4 * m[0] + 8) >> 4;
      b[2 * wc - 1] = (4 * m[wc - 1] + 7) >> 4;
    } else {
      const T* s = rowOf(int(int64_t(y) * plane_.V / vmax_));
      for (int x = 0; x < w_; ++x) b[x] = s[std::min(int(int64_t(x) * plane_.H / hmax_), wc - 1)];
    }
    return b;
  }

 private:
  const T* rowOf(int r) const {
    r = std::clamp(r, 0, plane_.Height - 1);
    return plane_.data + size_t(r) * plane_.stride;
  }
  // 3 × the nearer plane row + the farther one, for every plane column.
  void vsums(int y) {
    const int r = y / 2, r2 = y % 2 ? r + 1 : r - 1;
    const T *a = rowOf(r), *b = rowOf(r2);
    nearFar_.resize(size_t(plane_.Width));
    nearFar(a, b, nearFar_.data(), plane_.Width);
  }

  Plane<T> plane_;
  int hmax_, vmax_, w_;
  int hr_ = 0, vr_ = 0;
  std::vector<int32_t> buf_, nearFar_;
};

// One 8-bit channel of the colour sums: rounded half up, clamped.
inline uint8_t channel8(double v) { return uint8_t(int32_t(std::min(std::max(v + 0.5, 0.0), 255.0))); }

// The double sums themselves, for samples outside 0 ... 255 (which no
// decode makes: the inverse DCT clamps, and the platform's planes are bytes).
void yccPixelDoubles(int32_t y, int32_t b, int32_t c, uint8_t* op) {
  const double Y = y, cb = double(b) - 128.0, cr = double(c) - 128.0;
  op[0] = channel8(Y + 1.402 * cr);
  op[1] = channel8(Y - 0.344136 * cb - 0.714136 * cr);
  op[2] = channel8(Y + 1.772 * cb);
  op[3] = 0xFF;
}

// The same channels in integers for 8-bit samples: Y plus the chroma terms
// in fixed point with 22 fraction bits, shifted down (a floor). Each
// constant is its factor × 2^22 rounded; the bias is one half plus 2^-16,
// so that exact halves (1.772 × 125 = 221.5) round up as the sums do while
// the constants' own rounding never carries a sum across a half. Checked
// against the double sums for every triple of samples. The chroma's offset
// of 128 is folded into each channel's bias.
constexpr int kFrac = 22;
constexpr int32_t kR = 5880414, kGb = 1443411, kGr = 2995303, kB = 7432307;
constexpr int32_t kBias = (int32_t(1) << (kFrac - 1)) + 64;
constexpr int32_t kBiasR = kBias - 128 * kR, kBiasG = kBias + 128 * (kGb + kGr), kBiasB = kBias - 128 * kB;
// One triple falls exactly on a half in green, Cb 78 and Cr 178 (G = Y −
// 18.5 + 0.5), and there the double sums come out just below it for Y from
// 111 to 146 (Y − 19), just above elsewhere; the integers follow.
constexpr int32_t kTieCb = 78, kTieCr = 178, kTieYFirst = 111, kTieYLast = 146;

inline uint8_t clamp8(int32_t v) { return uint8_t(std::min(std::max(v, 0), 255)); }

// One pixel of 8-bit samples, as R, G, B (and opaque alpha).
inline void yccPixel3(int32_t y, int32_t b, int32_t c, uint8_t* op) {
  const bool tie = b == kTieCb && c == kTieCr && y >= kTieYFirst && y <= kTieYLast;
  op[0] = clamp8(y + ((kR * c + kBiasR) >> kFrac));
  op[1] = clamp8(y + ((kBiasG - kGb * b - kGr * c) >> kFrac) - int32_t(tie));
  op[2] = clamp8(y + ((kB * b + kBiasB) >> kFrac));
}

inline void yccPixel(int32_t y, int32_t b, int32_t c, uint8_t* op) {
  yccPixel3(y, b, c, op);
  op[3] = 0xFF;
}

void yccRow8Scalar(const int32_t* a, const int32_t* b, const int32_t* c, uint8_t* o, int from, int w) {
  for (int x = from; x < w; ++x) {
    uint8_t* op = o + 4 * size_t(x);
    if (uint32_t(a[x] | b[x] | c[x]) > 255)
      yccPixelDoubles(a[x], b[x], c[x], op);
    else
      yccPixel(a[x], b[x], c[x], op);
  }
}

// The integer channels eight pixels a vector. Saturating packs clamp them
// (to 16 bits, then to 8) and gather each 128-bit lane's four pixels as
// R, G, B, A runs, which one shuffle interleaves. A vector holding a sample
// outside 0 ... 255, or the tie, goes a pixel at a time.
// v in every lane, hidden from the optimiser: seeing the constants' values,
// it would build several afresh on every pass of the loop below (for want
// of registers) rather than keep them or read them from the stack.
__attribute__((target("avx2"), always_inline)) inline __m256i opaque(int32_t v) {
  __m256i r = _mm256_set1_epi32(v);
  asm("" : "+x"(r));
  return r;
}

__attribute__((target("avx2"))) void yccRow8AVX2(const int32_t* a, const int32_t* b, const int32_t* c, uint8_t* o,
                                                 int w) {
  const __m256i notByte = opaque(~0xFF), kr = opaque(kR), kgb = opaque(kGb), kgr = opaque(kGr), kb = opaque(kB),
                br = opaque(kBiasR), bg = opaque(kBiasG), bb = opaque(kBiasB), tieCb = opaque(kTieCb),
                tieCr = opaque(kTieCr), alpha = opaque(255);
  const __m256i order = _mm256_setr_epi8(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15, 0, 4, 8, 12, 1, 5, 9,
                                         13, 2, 6, 10, 14, 3, 7, 11, 15);
  int x = 0;
  for (; x + 8 <= w; x += 8) {
    const __m256i Y = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + x));
    const __m256i cb = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + x));
    const __m256i cr = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(c + x));
    if (!_mm256_testz_si256(_mm256_or_si256(_mm256_or_si256(Y, cb), cr), notByte) ||
        !_mm256_testz_si256(_mm256_cmpeq_epi32(cb, tieCb), _mm256_cmpeq_epi32(cr, tieCr))) {
      yccRow8Scalar(a, b, c, o, x, x + 8);
      continue;
    }
    const __m256i R =
        _mm256_add_epi32(Y, _mm256_srai_epi32(_mm256_add_epi32(_mm256_mullo_epi32(cr, kr), br), kFrac));
    const __m256i g = _mm256_sub_epi32(_mm256_sub_epi32(bg, _mm256_mullo_epi32(cb, kgb)),
                                       _mm256_mullo_epi32(cr, kgr));
    const __m256i G = _mm256_add_epi32(Y, _mm256_srai_epi32(g, kFrac));
    const __m256i B =
        _mm256_add_epi32(Y, _mm256_srai_epi32(_mm256_add_epi32(_mm256_mullo_epi32(cb, kb), bb), kFrac));
    const __m256i rgba = _mm256_packus_epi16(_mm256_packus_epi32(R, G), _mm256_packus_epi32(B, alpha));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(o + 4 * size_t(x)), _mm256_shuffle_epi8(rgba, order));
  }
  yccRow8Scalar(a, b, c, o, x, w);
}

}  // namespace

void detail::yccRow8(const int32_t* a, const int32_t* b, const int32_t* c, uint8_t* o, int w) {
  if (detail::kAVX2) return yccRow8AVX2(a, b, c, o, w);
  yccRow8Scalar(a, b, c, o, 0, w);
}

void detail::yccRow8Portable(const int32_t* a, const int32_t* b, const int32_t* c, uint8_t* o, int w) {
  yccRow8Scalar(a, b, c, o, 0, w);
}

namespace {

// One row of 8-bit colour from three upsampled rows: YCbCr converted (or
// RGB as it is), rounded half up, clamped, alpha opaque.
void colourRow8(const int32_t* a, const int32_t* b, const int32_t* c, uint8_t* o, int w, bool ycc) {
  if (ycc) return detail::yccRow8(a, b, c, o, w);
  auto clamp8 = [](int32_t v) { return uint8_t(std::min(std::max(v, 0), 255)); };
  for (int x = 0; x < w; ++x) {
    uint8_t* op = o + 4 * size_t(x);
    op[0] = clamp8(a[x]), op[1] = clamp8(b[x]), op[2] = clamp8(c[x]), op[3] = 0xFF;
  }
}

// Bytes of one band of SmoothBands: a few rows of a wide photo, well inside
// the second-level cache.
constexpr size_t kBandBytes = size_t(256) << 10;

// The picture of planes (at least one), made a run of rows at a time: grey
// from the first of fewer than three, else colour from three (or CMYK/YCCK
// from four). Each row depends only on its own y, so the rows may be made
// into a whole image or into a band that is reused.
template <class T>
class Renderer {
 public:
  Renderer(const std::vector<Plane<T>>& planes, int width, int height, int precision, bool ycbcr, bool adobe)
      : w_(width), h_(height), prec_(precision), ycc_(ycbcr), adobe_(adobe),
        maxv_((uint32_t(1) << precision) - 1) {
    int hmax = 1, vmax = 1;
    for (auto& c : planes) hmax = std::max(hmax, c.H), vmax = std::max(vmax, c.V);
    grey_ = planes.size() < 3;
    four_ = planes.size() >= 4;
    const size_t n = grey_ ? 1 : four_ ? 4 : 3;
    for (size_t i = 0; i < n; ++i) ups_.emplace_back(planes[i], hmax, vmax, width);
    if (!grey_) rgb_.resize(3 * size_t(width));
  }

  // The kind of the rows: 8- or 16-bit grey, 8-bit RGBA, or 16-bit RGBA
  // above 8 bits a sample.
  image::color::Model Model() const {
    using M = image::color::Model;
    if (grey_) return prec_ > 8 ? M::Gray16 : M::Gray;
    return prec_ > 8 ? M::RGBA64 : M::RGBA;
  }

  // Rows y0 to y1 − 1 into out, rows stride bytes apart.
  void Rows(int y0, int y1, uint8_t* out, size_t stride) {
    for (int y = y0; y < y1; ++y, out += stride) {
      if (grey_) {
        greyRow(y, out);
      } else if (prec_ == 8 && !four_) {
        // 8-bit colour: the 16-bit value's high byte is the clamped sample itself.
        const int32_t* a = ups_[0].row(y);
        const int32_t* b = ups_[1].row(y);
        const int32_t* c = ups_[2].row(y);
        colourRow8(a, b, c, out, w_, ycc_);
      } else {
        colourRow(y, out);
      }
    }
  }

 private:
  void greyRow(int y, uint8_t* o) {
    const int32_t* s = ups_[0].row(y);
    if (prec_ > 8) {
      for (int x = 0; x < w_; ++x) {
        // Lossless samples may pass 2^P - 1 in damaged data: clamp first.
        const uint32_t g = std::min(uint32_t(s[x]), maxv_);
        const uint32_t v = g * 65535u / maxv_;
        o[2 * x] = uint8_t(v >> 8);
        o[2 * x + 1] = uint8_t(v);
      }
    } else {
      for (int x = 0; x < w_; ++x) o[x] = uint8_t((std::min(uint32_t(s[x]), maxv_) * 65535u / maxv_) >> 8);
    }
  }

  void colourRow(int y, uint8_t* o) {
    const double md = double(maxv_), h = double(1 << (prec_ - 1));
    const int32_t* a = ups_[0].row(y);
    const int32_t* b = ups_[1].row(y);
    const int32_t* c = ups_[2].row(y);
    const int32_t* k = four_ ? ups_[3].row(y) : nullptr;
    for (int x = 0; x < w_; ++x) {
      double R, G, B;
      const double av = a[x], bv = b[x], cv = c[x];
      if (ycc_) {
        R = av + 1.402 * (cv - h);
        G = av - 0.344136 * (bv - h) - 0.714136 * (cv - h);
        B = av + 1.772 * (bv - h);
      } else {
        R = av, G = bv, B = cv;
      }
      if (four_) {
        double kv = k[x];
        if (ycc_) R = md - R, G = md - G, B = md - B;
        if (!adobe_) R = md - R, G = md - G, B = md - B, kv = md - kv;
        R = R * kv / md, G = G * kv / md, B = B * kv / md;
      }
      const double vals[3] = {R, G, B};
      for (int i = 0; i < 3; ++i)
        rgb_[3 * size_t(x) + size_t(i)] = uint16_t(std::min(std::max(vals[i] + 0.5, 0.0), md));
    }
    if (prec_ > 8) {
      for (int x = 0; x < w_; ++x) {
        for (int i = 0; i < 3; ++i) {
          const uint32_t v = uint32_t(rgb_[3 * size_t(x) + size_t(i)]) * 65535u / maxv_;
          o[8 * x + 2 * i] = uint8_t(v >> 8);
          o[8 * x + 2 * i + 1] = uint8_t(v);
        }
        o[8 * x + 6] = o[8 * x + 7] = 0xFF;
      }
    } else {
      for (int x = 0; x < w_; ++x) {
        for (int i = 0; i < 3; ++i)
          o[4 * x + i] = uint8_t((uint32_t(rgb_[3 * size_t(x) + size_t(i)]) * 65535u / maxv_) >> 8);
        o[4 * x + 3] = 0xFF;
      }
    }
  }

  int w_, h_, prec_;
  bool ycc_, adobe_, grey_ = false, four_ = false;
  uint32_t maxv_;
  std::vector<Upsampler<T>> ups_;
  std::vector<uint16_t> rgb_;
};

// A new image of the renderer's kind with every row made.
template <class Kind, class T>
base::Result<std::shared_ptr<image::Image>> renderInto(Renderer<T>& ren, int width, int height) {
  format::Budget budget("jpegx");
  auto img = budget.Image<Kind>(image::Rect(0, 0, width, height));
  if (!img) return base::Fail(img.error());
  if (height > 0) ren.Rows(0, height, (*img)->Row(0), size_t((*img)->Stride()));
  return std::shared_ptr<image::Image>(*img);
}

template <class T>
base::Result<std::shared_ptr<image::Image>> render(const std::vector<Plane<T>>& planes, int Width, int Height,
                                                   int Precision, bool YCbCr, bool Adobe) {
  Renderer<T> ren(planes, Width, Height, Precision, YCbCr, Adobe);
  using M = image::color::Model;
  switch (ren.Model()) {
    case M::Gray: return renderInto<image::Gray>(ren, Width, Height);
    case M::Gray16: return renderInto<image::Gray16>(ren, Width, Height);
    case M::RGBA64: return renderInto<image::RGBA64>(ren, Width, Height);
    default: return renderInto<image::RGBA>(ren, Width, Height);
  }
}

// Smooth's rows from 8-bit planes, a row at a time: each chroma plane's row
// upsampled into a row of bytes (the filters of Upsampler, whose values
// never leave 0 ... 255), then Y, Cb and Cr converted as yccPixel does and
// written as RGBA or packed RGB (Bytes 4 or 3 a pixel). Only rows of bytes
// of the picture's width pass through the cache, never rows of 32-bit sums.
// Upsampler and Renderer remain the path of 16-bit planes (the extended
// decoder's), and the reference these rows are tested against.
template <int Bytes>
class PackedRows {
 public:
  PackedRows(image::SubsampleRatio ratio, int width, int height, const RingPlane (&planes)[3], bool avx2)
      : w_(width), h_(height), fh_(image::RatioH(ratio)), fv_(image::RatioV(ratio)), avx2_(avx2) {
    cw_ = (width + fh_ - 1) / fh_, ch_ = (height + fv_ - 1) / fv_;
    for (int i = 0; i < 3; ++i) planes_[i] = planes[i];
    // The filters of Upsampler: 2:1 across (4:2:2, 4:2:0) on chroma rows
    // wider than two samples, 2:1 down alone (4:4:0); the nearest sample
    // otherwise.
    smoothAcross_ = fh_ == 2 && fv_ <= 2 && cw_ > 2;
    smoothDown_ = fv_ == 2 && (fh_ == 1 || smoothAcross_);
    // Room past the ends for whole vectors: sums at −1 … cw, bytes to 2 × cw.
    sums_.assign(size_t(cw_) + kSlack, 0);
    for (auto& u : chromaRows_) u.assign(size_t(std::max(w_, 2 * cw_)) + kSlack, 0);
  }

  void Rows(int y0, int y1, uint8_t* out, size_t stride) {
    for (int y = y0; y < y1; ++y, out += stride) {
      const uint8_t* cb = chroma(1, y);
      const uint8_t* cr = chroma(2, y);
      if (avx2_)
        convertAVX2(rowOf(0, y), cb, cr, out, w_);
      else
        convert(rowOf(0, y), cb, cr, out, 0, w_);
    }
  }

 private:
  static constexpr size_t kSlack = 64;

  const uint8_t* rowOf(int k, int r) const {
    r = std::clamp(r, 0, (k == 0 ? h_ : ch_) - 1);
    if (planes_[k].RingRows) r %= planes_[k].RingRows;
    return planes_[k].Data + size_t(r) * planes_[k].Stride;
  }

  // Plane k's samples for picture row y, upsampled to the picture's width.
  const uint8_t* chroma(int k, int y) {
    uint8_t* u = chromaRows_[k - 1].data();
    if (fh_ == 1 && fv_ == 1) return rowOf(k, y);
    if (!smoothAcross_ && !smoothDown_) {
      const uint8_t* s = rowOf(k, y / fv_);
      for (int x = 0; x < w_; ++x) u[x] = s[std::min(x / fh_, cw_ - 1)];
      return u;
    }
    // 3 × the nearer plane row + the farther one (or the row itself).
    const uint8_t* a = rowOf(k, smoothDown_ ? y / 2 : y);
    const uint8_t* b = smoothDown_ ? rowOf(k, y % 2 ? y / 2 + 1 : y / 2 - 1) : nullptr;
    int16_t* m = sums_.data() + 1;
    if (!smoothAcross_) {
      // 4:4:0: (sum + 1, or 2 on odd rows) / 4, across the full width.
      const int bias = 1 + y % 2;
      int x = avx2_ ? downAVX2(a, b, u, w_, bias) : 0;
      for (; x < w_; ++x) u[x] = uint8_t((3 * a[x] + b[x] + bias) >> 2);
      return u;
    }
    int c = avx2_ ? sumsAVX2(a, b, m, cw_) : 0;
    for (; c < cw_; ++c) m[c] = int16_t(b ? 3 * a[c] + b[c] : a[c]);
    m[-1] = m[0], m[cw_] = m[cw_ - 1];
    // Each sample gives two: 3 × itself plus its neighbour on that side,
    // biased and shifted; the edges' neighbours are the edge samples.
    const int shift = b ? 4 : 2, even = b ? 8 : 1, odd = b ? 7 : 2;
    if (avx2_) {
      acrossAVX2(m, u, cw_, shift, even, odd);
    } else {
      for (c = 0; c < cw_; ++c) {
        const int v = 3 * m[c];
        u[2 * c] = uint8_t((v + m[c - 1] + even) >> shift);
        u[2 * c + 1] = uint8_t((v + m[c + 1] + odd) >> shift);
      }
    }
    return u;
  }

  static void convert(const uint8_t* y, const uint8_t* cb, const uint8_t* cr, uint8_t* o, int from, int w) {
    for (int x = from; x < w; ++x) {
      if (Bytes == 4)
        yccPixel(y[x], cb[x], cr[x], o + 4 * size_t(x));
      else
        yccPixel3(y[x], cb[x], cr[x], o + 3 * size_t(x));
    }
  }

  // The sums of 16 columns a vector; returns the columns done.
  __attribute__((target("avx2"))) static int sumsAVX2(const uint8_t* a, const uint8_t* b, int16_t* m, int n) {
    int c = 0;
    for (; c + 16 <= n; c += 16) {
      __m256i v = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a + c)));
      if (b) {
        const __m256i f = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(b + c)));
        v = _mm256_add_epi16(_mm256_add_epi16(v, _mm256_add_epi16(v, v)), f);
      }
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(m + c), v);
    }
    return c;
  }

  __attribute__((target("avx2"))) static int downAVX2(const uint8_t* a, const uint8_t* b, uint8_t* u, int n,
                                                       int bias) {
    const __m256i bv = _mm256_set1_epi16(int16_t(bias));
    int x = 0;
    for (; x + 16 <= n; x += 16) {
      const __m256i va = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a + x)));
      const __m256i vb = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(b + x)));
      const __m256i s = _mm256_srli_epi16(
          _mm256_add_epi16(_mm256_add_epi16(_mm256_add_epi16(va, _mm256_add_epi16(va, va)), vb), bv), 2);
      // The two lanes' eight bytes each, side by side.
      const __m256i p = _mm256_permute4x64_epi64(_mm256_packus_epi16(s, s), 0x08);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(u + x), _mm256_castsi256_si128(p));
    }
    return x;
  }

  // Sixteen samples (sums padded at both ends, so every neighbour is there)
  // give 32 bytes: even and odd results interleaved as words, then packed,
  // which keeps each lane's order. Reads and writes run up to a vector past
  // the row, into the slack.
  __attribute__((target("avx2"))) static void acrossAVX2(const int16_t* m, uint8_t* u, int n, int shift, int even,
                                                         int odd) {
    const __m256i be = _mm256_set1_epi16(int16_t(even)), bo = _mm256_set1_epi16(int16_t(odd));
    const __m128i sh = _mm_cvtsi32_si128(shift);
    for (int c = 0; c < n; c += 16) {
      const __m256i l = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(m + c - 1));
      const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(m + c));
      const __m256i r = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(m + c + 1));
      const __m256i t = _mm256_add_epi16(v, _mm256_add_epi16(v, v));
      const __m256i e = _mm256_srl_epi16(_mm256_add_epi16(_mm256_add_epi16(t, l), be), sh);
      const __m256i o = _mm256_srl_epi16(_mm256_add_epi16(_mm256_add_epi16(t, r), bo), sh);
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(u + 2 * c),
                          _mm256_packus_epi16(_mm256_unpacklo_epi16(e, o), _mm256_unpackhi_epi16(e, o)));
    }
  }

  // yccPixel on eight pixels a vector, as yccRow8AVX2 computes it, packed to
  // 32 bytes of RGBA or 24 of RGB; the tie adjusts green in the lanes that
  // hold it. The tail, past whole vectors, a pixel at a time.
  __attribute__((target("avx2"))) static void convertAVX2(const uint8_t* y, const uint8_t* cb, const uint8_t* cr,
                                                          uint8_t* o, int w) {
    const __m256i kr = opaque(kR), kgb = opaque(kGb), kgr = opaque(kGr), kb = opaque(kB), br = opaque(kBiasR),
                  bg = opaque(kBiasG), bb = opaque(kBiasB), tieCb = opaque(kTieCb), tieCr = opaque(kTieCr),
                  tieBelow = opaque(kTieYFirst - 1), tieAbove = opaque(kTieYLast + 1), alpha = opaque(255);
    // Per lane R0-3 G0-3 B0-3 A0-3 to R G B A of each pixel; for RGB, per
    // lane R0-3 G0-3 B0-3 B0-3 to R G B, then the lanes' twelve bytes
    // together.
    const __m256i order = Bytes == 4 ? _mm256_setr_epi8(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15, 0, 4, 8,
                                                        12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15)
                                     : _mm256_setr_epi8(0, 4, 8, 1, 5, 9, 2, 6, 10, 3, 7, 11, -1, -1, -1, -1, 0, 4, 8,
                                                        1, 5, 9, 2, 6, 10, 3, 7, 11, -1, -1, -1, -1);
    const __m256i join = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 3, 7);
    int x = 0;
    for (; x + 8 <= w; x += 8) {
      const __m256i Y = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(y + x)));
      const __m256i b = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(cb + x)));
      const __m256i c = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(cr + x)));
      const __m256i R =
          _mm256_add_epi32(Y, _mm256_srai_epi32(_mm256_add_epi32(_mm256_mullo_epi32(c, kr), br), kFrac));
      const __m256i g =
          _mm256_sub_epi32(_mm256_sub_epi32(bg, _mm256_mullo_epi32(b, kgb)), _mm256_mullo_epi32(c, kgr));
      __m256i G = _mm256_add_epi32(Y, _mm256_srai_epi32(g, kFrac));
      const __m256i B =
          _mm256_add_epi32(Y, _mm256_srai_epi32(_mm256_add_epi32(_mm256_mullo_epi32(b, kb), bb), kFrac));
      const __m256i tie = _mm256_and_si256(_mm256_cmpeq_epi32(b, tieCb), _mm256_cmpeq_epi32(c, tieCr));
      if (!_mm256_testz_si256(tie, tie))
        G = _mm256_add_epi32(G, _mm256_and_si256(tie, _mm256_and_si256(_mm256_cmpgt_epi32(Y, tieBelow),
                                                                       _mm256_cmpgt_epi32(tieAbove, Y))));
      const __m256i bytes =
          _mm256_packus_epi16(_mm256_packus_epi32(R, G), _mm256_packus_epi32(B, Bytes == 4 ? alpha : B));
      uint8_t* op = o + Bytes * size_t(x);
      if (Bytes == 4) {
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(op), _mm256_shuffle_epi8(bytes, order));
        continue;
      }
      const __m256i rgb = _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(bytes, order), join);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(op), _mm256_castsi256_si128(rgb));
      _mm_storel_epi64(reinterpret_cast<__m128i*>(op + 16), _mm256_extracti128_si256(rgb, 1));
    }
    convert(y, cb, cr, o, x, w);
  }

  int w_, h_, fh_, fv_, cw_ = 0, ch_ = 0;
  bool avx2_, smoothAcross_ = false, smoothDown_ = false;
  RingPlane planes_[3];
  std::vector<int16_t> sums_;
  std::vector<uint8_t> chromaRows_[2];
};

// The planes of a platform image that Smooth rebuilds (4:2:2, 4:2:0, 4:4:0),
// or false.
bool smoothPlanes(const image::Image& img, image::SubsampleRatio& ratio, RingPlane (&planes)[3]) {
  auto* y = dynamic_cast<const image::YCbCr*>(&img);
  if (!y) return false;
  ratio = y->Ratio();
  if (ratio != image::SubsampleRatio::R422 && ratio != image::SubsampleRatio::R420 &&
      ratio != image::SubsampleRatio::R440)
    return false;
  planes[0] = {y->Y().data(), size_t(y->YStride()), 0};
  planes[1] = {y->Cb().data(), size_t(y->CStride()), 0};
  planes[2] = {y->Cr().data(), size_t(y->CStride()), 0};
  return true;
}

}  // namespace

base::Result<std::shared_ptr<image::Image>> Image::ToImage() const {
  if (Components.empty()) return base::Fail("jpegx: an image without components");
  std::vector<Plane<uint16_t>> planes;
  for (auto& c : Components) planes.push_back(planeOf(c));
  return render(planes, Width, Height, Precision, YCbCr, Adobe);
}

std::shared_ptr<image::Image> Smooth(std::shared_ptr<image::Image> img) {
  image::SubsampleRatio ratio{};
  RingPlane planes[3];
  if (!smoothPlanes(*img, ratio, planes)) return img;
  const image::Rectangle r = img->Bounds();
  format::Budget budget("jpegx");
  auto out = budget.Image<image::RGBA>(image::Rect(0, 0, r.Dx(), r.Dy()));
  if (!out) return img;
  if (r.Dy() > 0)
    PackedRows<4>(ratio, r.Dx(), r.Dy(), planes, detail::kAVX2).Rows(0, r.Dy(), (*out)->Row(0),
                                                                      size_t((*out)->Stride()));
  return *out;
}

void SmoothRows(image::SubsampleRatio ratio, int width, int height, const RingPlane (&planes)[3], int y0, int y1,
                uint8_t* out, size_t stride) {
  PackedRows<4>(ratio, width, height, planes, detail::kAVX2).Rows(y0, y1, out, stride);
}

void SmoothRowsRGB(image::SubsampleRatio ratio, int width, int height, const RingPlane (&planes)[3], int y0, int y1,
                   uint8_t* out, size_t stride) {
  PackedRows<3>(ratio, width, height, planes, detail::kAVX2).Rows(y0, y1, out, stride);
}

void detail::smoothRowsPortable(image::SubsampleRatio ratio, int width, int height, const RingPlane (&planes)[3],
                                int y0, int y1, uint8_t* out, size_t stride, bool rgba) {
  if (rgba)
    PackedRows<4>(ratio, width, height, planes, false).Rows(y0, y1, out, stride);
  else
    PackedRows<3>(ratio, width, height, planes, false).Rows(y0, y1, out, stride);
}

base::Error SmoothBands(std::shared_ptr<image::Image> img, image::BandSink& sink) {
  image::SubsampleRatio ratio{};
  RingPlane planes[3];
  if (!smoothPlanes(*img, ratio, planes)) return image::SendWhole(*img, sink);
  const image::Rectangle r = img->Bounds();
  const int W = r.Dx(), H = r.Dy();
  PackedRows<4> ren(ratio, W, H, planes, detail::kAVX2);
  if (auto err = sink.Start(image::color::Model::RGBA, W, H, true)) return err;
  // A band small enough to stay in the cache between the conversion that
  // writes it and the writer that reads it.
  const int rows = std::max(1, std::min(H, int(kBandBytes / (4 * size_t(std::max(W, 1))))));
  std::shared_ptr<image::RGBA> band;
  try {
    band = image::RGBA::New(image::Rect(0, 0, W, rows));
  } catch (const std::bad_alloc&) {
    return base::Error::Wrap("jpegx", format::ErrTooLarge);
  }
  for (int y = 0; y < H; y += rows) {
    const int n = std::min(rows, H - y);
    ren.Rows(y, y + n, band->Row(0), size_t(band->Stride()));
    if (n == rows) {
      if (auto err = sink.Band(y, *band)) return err;
    } else if (auto err = sink.Band(y, *band->SubImage(image::Rect(0, 0, W, n)))) {
      return err;
    }
  }
  return {};
}

}  // namespace rasterkit::jpeg

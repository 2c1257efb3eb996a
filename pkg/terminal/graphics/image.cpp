/*
 * Stores, converts and composites four-byte RGBA pixels held either straight or premultiplied by
 * alpha. An image is a window onto a shared bitmap, so sub-images and plain copies write to the
 * same pixels, while Clone makes a tightly packed private buffer. Drawing first clips to the
 * destination, then works row by row, doing its blending on premultiplied values. When source and
 * destination share pixels, the source part is cloned first.
 */
#include "pkg/terminal/graphics/image.hpp"

#include <algorithm>
#include <cstring>

namespace terminal::graphics {

namespace {

inline void premultiply(uint8_t* p) {
  unsigned a = p[3];
  if (a == 255) return;
  if (a == 0) {
    // Clearing the hidden colour gives fully transparent pixels a single form, all zeros.
    p[0] = p[1] = p[2] = 0;
    return;
  }
  p[0] = mul255(p[0], a);
  p[1] = mul255(p[1], a);
  p[2] = mul255(p[2], a);
}

inline void unpremultiply(uint8_t* p) {
  unsigned a = p[3];
  if (a == 255) return;
  if (a == 0) {
    p[0] = p[1] = p[2] = 0;
    return;
  }
  for (int i = 0; i < 3; i++) {
    // Adding a / 2 rounds to nearest: colour 64 at alpha 128 gives (16320 + 64) / 128 = 128. A
    // colour above its alpha would exceed 255, hence the clamp below.
    unsigned c = (p[i] * 255u + a / 2) / a;
    p[i] = static_cast<uint8_t>(c > 255 ? 255 : c);
  }
}

// Converts n pixels in place between modes.
void convertRow(uint8_t* p, int n, AlphaMode from, AlphaMode to) {
  // Without this exit, pixels already in the target mode would be scaled a second time.
  if (from == to) return;
  if (to == AlphaMode::Premultiplied) {
    for (int i = 0; i < n; i++) premultiply(p + 4 * i);
  } else {
    for (int i = 0; i < n; i++) unpremultiply(p + 4 * i);
  }
}

// Source-over of one premultiplied source pixel s onto destination d.
template <bool DstPremul>
inline void overPixel(uint8_t* d, const uint8_t s[4]) {
  unsigned sa = s[3];
  if (sa == 0) return;
  if (sa == 255) {
    // An opaque pixel has the same bytes in both modes, so it can be copied whatever the
    // destination's mode.
    std::memcpy(d, s, 4);
    return;
  }
  unsigned k = 255 - sa;
  if constexpr (DstPremul) {
    d[0] = static_cast<uint8_t>(s[0] + mul255(d[0], k));
    d[1] = static_cast<uint8_t>(s[1] + mul255(d[1], k));
    d[2] = static_cast<uint8_t>(s[2] + mul255(d[2], k));
    d[3] = static_cast<uint8_t>(sa + mul255(d[3], k));
  } else {
    // A straight destination is premultiplied in a temporary, blended and converted back, because
    // the sums hold only for premultiplied colours.
    uint8_t t[4] = {d[0], d[1], d[2], d[3]};
    premultiply(t);
    t[0] = static_cast<uint8_t>(s[0] + mul255(t[0], k));
    t[1] = static_cast<uint8_t>(s[1] + mul255(t[1], k));
    t[2] = static_cast<uint8_t>(s[2] + mul255(t[2], k));
    t[3] = static_cast<uint8_t>(sa + mul255(t[3], k));
    unpremultiply(t);
    std::memcpy(d, t, 4);
  }
}

// Both modes are template parameters, so the choice is made once a row by the caller and not for
// each pixel.
template <bool SrcPremul, bool DstPremul>
void overRow(uint8_t* d, const uint8_t* s, int n) {
  for (int i = 0; i < n; i++, d += 4, s += 4) {
    if constexpr (SrcPremul) {
      overPixel<DstPremul>(d, s);
    } else {
      uint8_t t[4] = {s[0], s[1], s[2], s[3]};
      premultiply(t);
      overPixel<DstPremul>(d, t);
    }
  }
}

// The destination rectangle and source origin of a clipped draw.
struct Clipped {
  Rect dr;
  Point sp;
};

// Drawing a 10x10 source at (-3, 2) on an 8x8 image gives columns 0 to 6 and rows 2 to 7, read
// from source origin (3, 0).
Clipped clip(const RGBA& dst, Point at, int sw, int sh) {
  Rect dr = Rect::XYWH(at.X, at.Y, sw, sh).Intersect(dst.Bounds());
  return {dr, {dr.X0 - at.X, dr.Y0 - at.Y}};
}

}  // namespace

Rect Rect::Intersect(const Rect& o) const {
  Rect r{std::max(X0, o.X0), std::max(Y0, o.Y0), std::min(X1, o.X1), std::min(Y1, o.Y1)};
  // Rectangles that do not overlap give the zero rectangle, not one with inverted edges.
  if (r.Empty()) return {};
  return r;
}

RGBA RGBA::New(int w, int h, AlphaMode mode) {
  RGBA m;
  // Refused sizes give an empty image, which callers must test for. The product is taken in 64
  // bits so that it cannot overflow before the comparison.
  if (w <= 0 || h <= 0 || w > MaxImageSide || h > MaxImageSide ||
      int64_t{w} * h > MaxImagePixels) {
    return m;
  }
  auto b = std::make_shared<Bitmap>();
  b->Width = w;
  b->Height = h;
  b->Stride = w * 4;
  b->Premultiplied = mode == AlphaMode::Premultiplied;
  b->Pix.assign(static_cast<size_t>(w) * h * 4, 0);
  // Must precede the move below, which leaves b null.
  m.base_ = b->Pix.data();
  m.buf_ = std::move(b);
  m.w_ = w;
  m.h_ = h;
  m.mode_ = mode;
  return m;
}

RGBA RGBA::CopyOf(const Bitmap& b) {
  AlphaMode mode = b.Premultiplied ? AlphaMode::Premultiplied : AlphaMode::Straight;
  // The last row needs no padding: width 10, stride 48 and height 3 require 48 * 2 + 40 = 136
  // bytes.
  if (b.Width <= 0 || b.Height <= 0 || b.Stride < b.Width * 4 ||
      b.Pix.size() < static_cast<size_t>(b.Stride) * (b.Height - 1) + size_t(b.Width) * 4) {
    return {};
  }
  RGBA m = New(b.Width, b.Height, mode);
  if (m.Empty()) return m;
  for (int y = 0; y < b.Height; y++) {
    std::memcpy(m.Row(y), b.Pix.data() + static_cast<size_t>(y) * b.Stride, size_t(b.Width) * 4);
  }
  return m;
}

// Answers straight alpha in either mode, and a default colour outside the image.
NRGBA RGBA::At(int x, int y) const {
  if (x < 0 || y < 0 || x >= w_ || y >= h_) return {};
  uint8_t p[4];
  std::memcpy(p, Row(y) + 4 * x, 4);
  if (mode_ == AlphaMode::Premultiplied) unpremultiply(p);
  return {p[0], p[1], p[2], p[3]};
}

void RGBA::Set(int x, int y, NRGBA c) {
  if (x < 0 || y < 0 || x >= w_ || y >= h_) return;
  uint8_t* p = Row(y) + 4 * x;
  p[0] = c.R;
  p[1] = c.G;
  p[2] = c.B;
  p[3] = c.A;
  // Premultiplying rounds, so At may not return exactly the colour set here at partial alpha.
  if (mode_ == AlphaMode::Premultiplied) premultiply(p);
}

// The rectangle is relative to this view, and the result shares its pixels. Rows still step by the
// full bitmap's stride.
RGBA RGBA::SubImage(Rect r) const {
  r = r.Intersect(Bounds());
  if (r.Empty()) return {};
  RGBA m = *this;
  m.base_ = base_ + static_cast<ptrdiff_t>(r.Y0) * buf_->Stride + 4 * r.X0;
  m.w_ = r.Dx();
  m.h_ = r.Dy();
  return m;
}

RGBA RGBA::Clone() const {
  if (Empty()) return {};
  RGBA m = New(w_, h_, mode_);
  for (int y = 0; y < h_; y++) std::memcpy(m.Row(y), Row(y), size_t(w_) * 4);
  return m;
}

RGBA RGBA::Converted(AlphaMode mode) const {
  // A matching mode returns a view of the same pixels, not a private copy.
  if (mode == mode_ || Empty()) return *this;
  RGBA m = Clone();
  m.mode_ = mode;
  // The bitmap carries its own mode flag, which must change with mode_ or ToBitmap would hand out
  // mislabelled pixels.
  m.buf_->Premultiplied = mode == AlphaMode::Premultiplied;
  for (int y = 0; y < h_; y++) convertRow(m.Row(y), w_, mode_, mode);
  return m;
}

std::shared_ptr<const Bitmap> RGBA::ToBitmap() const {
  if (Empty()) return nullptr;
  // A view covering the whole bitmap returns the live buffer, so later writes through this image
  // show in it; a smaller view is cloned.
  if (base_ == buf_->Pix.data() && w_ == buf_->Width && h_ == buf_->Height) return buf_;
  return Clone().buf_;
}

void Copy(RGBA& dst, Point at, const RGBA& src) {
  if (dst.Empty() || src.Empty()) return;
  auto [dr, sp] = clip(dst, at, src.Width(), src.Height());
  if (dr.Empty()) return;
  if (dst.SharesPixels(src)) {
    // An overlapping copy inside one buffer: go through a private copy of
    // the source part rather than reason about row order.
    RGBA tmp = src.SubImage(Rect::XYWH(sp.X, sp.Y, dr.Dx(), dr.Dy())).Clone();
    // Recurses once at most, as tmp has its own buffer.
    Copy(dst, {dr.X0, dr.Y0}, tmp);
    return;
  }
  size_t n = size_t(dr.Dx()) * 4;
  for (int y = 0; y < dr.Dy(); y++) {
    uint8_t* d = dst.Row(dr.Y0 + y) + 4 * dr.X0;
    std::memcpy(d, src.Row(sp.Y + y) + 4 * sp.X, n);
    // Conversion runs on the copied bytes, leaving the source untouched.
    convertRow(d, dr.Dx(), src.Mode(), dst.Mode());
  }
}

void Over(RGBA& dst, Point at, const RGBA& src) {
  if (dst.Empty() || src.Empty()) return;
  auto [dr, sp] = clip(dst, at, src.Width(), src.Height());
  if (dr.Empty()) return;
  if (dst.SharesPixels(src)) {
    // Blending in place could read pixels already blended as source, so the shared case uses a
    // private copy here too.
    RGBA tmp = src.SubImage(Rect::XYWH(sp.X, sp.Y, dr.Dx(), dr.Dy())).Clone();
    Over(dst, {dr.X0, dr.Y0}, tmp);
    return;
  }
  bool srcPremul = src.Mode() == AlphaMode::Premultiplied;
  bool dstPremul = dst.Mode() == AlphaMode::Premultiplied;
  for (int y = 0; y < dr.Dy(); y++) {
    uint8_t* d = dst.Row(dr.Y0 + y) + 4 * dr.X0;
    const uint8_t* s = src.Row(sp.Y + y) + 4 * sp.X;
    int n = dr.Dx();
    if (srcPremul && dstPremul) overRow<true, true>(d, s, n);
    else if (srcPremul) overRow<true, false>(d, s, n);
    else if (dstPremul) overRow<false, true>(d, s, n);
    else overRow<false, false>(d, s, n);
  }
}

void Fill(RGBA& dst, Rect r, NRGBA c) {
  r = r.Intersect(dst.Bounds());
  if (r.Empty()) return;
  uint8_t px[4] = {c.R, c.G, c.B, c.A};
  if (dst.Mode() == AlphaMode::Premultiplied) premultiply(px);
  // The pixel is packed once in the destination's mode; memcpy keeps its byte order on any
  // machine.
  uint32_t word;
  std::memcpy(&word, px, 4);
  for (int y = r.Y0; y < r.Y1; y++) {
    uint8_t* d = dst.Row(y) + 4 * r.X0;
    if (word == 0) {
      std::memset(d, 0, size_t(r.Dx()) * 4);
      continue;
    }
    for (int x = 0; x < r.Dx(); x++) std::memcpy(d + 4 * x, &word, 4);
  }
}

void FillOver(RGBA& dst, Rect r, NRGBA c) {
  // Opaque colour needs no blending. Alpha 0 changes nothing below, whereas Fill would erase the
  // area.
  if (c.A == 255) return Fill(dst, r, c);
  r = r.Intersect(dst.Bounds());
  if (r.Empty() || c.A == 0) return;
  uint8_t s[4] = {c.R, c.G, c.B, c.A};
  premultiply(s);
  bool dp = dst.Mode() == AlphaMode::Premultiplied;
  for (int y = r.Y0; y < r.Y1; y++) {
    uint8_t* d = dst.Row(y) + 4 * r.X0;
    for (int x = 0; x < r.Dx(); x++, d += 4) {
      if (dp) overPixel<true>(d, s);
      else overPixel<false>(d, s);
    }
  }
}

}  // namespace terminal::graphics

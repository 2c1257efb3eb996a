// In-memory 8-bit RGBA images shared by the inline-graphics code (sixel,
// kitty graphics, the placement layer): straight or premultiplied alpha,
// sub-images that share pixels, rectangle copy, source-over blending and
// uniform fills.
//
// An RGBA is a window onto a pixel buffer held by shared ownership: copying
// an RGBA or cutting a SubImage shares the pixels, Clone copies them. The
// buffer is a terminal::Bitmap, so a full-buffer image is handed to a Graphic
// without a copy (ToBitmap). Once a Bitmap has been handed out it is never
// drawn into again: code that must change a shown image clones it first.
//
// Not thread-safe: an image that several threads read must not be written.
#pragma once

#include "pkg/terminal/graphics/family.hpp"

#include <cstdint>
#include <memory>

#include "pkg/terminal/types.hpp"

namespace terminal::graphics {

// Sizes a peer can ask for reach New through the decoders; anything beyond
// these is refused (New answers an empty image) so no request can make us
// allocate more than 256 MiB for one image.
inline constexpr int MaxImageSide = 65536;
inline constexpr int64_t MaxImagePixels = int64_t{1} << 26;  // 256 MiB of RGBA

enum class AlphaMode : uint8_t {
  Straight,       // colour channels independent of alpha (NRGBA)
  Premultiplied,  // colour channels already multiplied by alpha
};

// A rectangle [X0, X1) x [Y0, Y1) in pixels.
struct Rect {
  int X0 = 0, Y0 = 0, X1 = 0, Y1 = 0;

  static Rect XYWH(int x, int y, int w, int h) { return {x, y, x + w, y + h}; }
  int Dx() const { return X1 - X0; }
  int Dy() const { return Y1 - Y0; }
  bool Empty() const { return X0 >= X1 || Y0 >= Y1; }
  Rect Intersect(const Rect& o) const;
  Rect Add(Point p) const { return {X0 + p.X, Y0 + p.Y, X1 + p.X, Y1 + p.Y}; }
  bool operator==(const Rect&) const = default;
};

class RGBA {
 public:
  RGBA() = default;

  // A new fully transparent image, or an empty one when w or h is not
  // positive or the size passes MaxImageSide / MaxImagePixels.
  static RGBA New(int w, int h, AlphaMode mode);
  // A copy of a bitmap's pixels (the bitmap may be shown, so never shared
  // for writing).
  static RGBA CopyOf(const Bitmap& b);

  bool Empty() const { return w_ <= 0 || h_ <= 0; }
  int Width() const { return w_; }
  int Height() const { return h_; }
  Rect Bounds() const { return {0, 0, w_, h_}; }
  AlphaMode Mode() const { return mode_; }
  // Bytes between rows.
  int Stride() const { return buf_ ? buf_->Stride : 0; }

  // Row y (0 <= y < Height), Width*4 bytes of R, G, B, A.
  uint8_t* Row(int y) { return base_ + static_cast<ptrdiff_t>(y) * buf_->Stride; }
  const uint8_t* Row(int y) const { return base_ + static_cast<ptrdiff_t>(y) * buf_->Stride; }

  // The pixel at (x, y) as straight alpha; transparent outside the bounds.
  NRGBA At(int x, int y) const;
  // Sets the pixel at (x, y) from a straight-alpha colour; ignored outside.
  void Set(int x, int y, NRGBA c);

  // The part of this image inside r (clipped to the bounds), with its own
  // origin at r's top-left corner, sharing this image's pixels.
  RGBA SubImage(Rect r) const;
  // A tightly packed copy of this image's pixels in the same mode.
  RGBA Clone() const;
  // This image in the other alpha mode (a copy), or itself when it already
  // is in that mode.
  RGBA Converted(AlphaMode mode) const;
  // True when both images look into the same pixel buffer.
  bool SharesPixels(const RGBA& o) const { return buf_ && buf_ == o.buf_; }

  // The image as an immutable Bitmap: the buffer itself when this image
  // covers all of it (no copy), else a copy of the pixels. The caller must
  // not draw into this image afterwards.
  std::shared_ptr<const Bitmap> ToBitmap() const;

 private:
  std::shared_ptr<Bitmap> buf_;
  uint8_t* base_ = nullptr;  // pixel (0, 0) of this image inside buf_
  int w_ = 0, h_ = 0;
  AlphaMode mode_ = AlphaMode::Straight;
};

// Copies src into dst with src's top-left at `at` in dst, clipped to dst:
// source pixels replace destination pixels (converted to dst's alpha mode).
// src and dst may share a buffer, even overlapping.
void Copy(RGBA& dst, Point at, const RGBA& src);
// Blends src over dst at `at` (Porter-Duff source-over), clipped to dst.
void Over(RGBA& dst, Point at, const RGBA& src);
// Sets every pixel of r (clipped to dst) to c.
void Fill(RGBA& dst, Rect r, NRGBA c);
// Blends the uniform colour c over every pixel of r (clipped to dst).
void FillOver(RGBA& dst, Rect r, NRGBA c);

// Exact a*b/255 rounded to nearest, for 8-bit channel arithmetic.
inline uint8_t mul255(unsigned a, unsigned b) {
  unsigned t = a * b + 128;
  return static_cast<uint8_t>((t + (t >> 8)) >> 8);
}

}  // namespace terminal::graphics

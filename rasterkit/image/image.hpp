// The image kinds: paletted, Gray, Gray16, RGBA, NRGBA, RGBA64, NRGBA64 and
// CMYK as interleaved pixel buffers, and YCbCr as subsampled planes (ycbcr.hpp).
//
// An image is a window (Rect) on a shared pixel buffer: SubImage returns a new
// window on the same pixels, so writing through one shows through the other.
// Pix() starts at the pixel Rect.Min; row y begins Stride bytes after row
// y − 1. 16-bit samples are stored big-endian, as PNG and PNM carry them.
// Images are made by New (which may throw std::bad_alloc; decoders allocate
// through format::Budget instead, which turns that into an error).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "rasterkit/image/color.hpp"
#include "rasterkit/image/geom.hpp"

namespace rasterkit::image {

class Image {
 public:
  virtual ~Image() = default;
  virtual color::Model ColorModel() const = 0;
  virtual Rectangle Bounds() const = 0;
  // The pixel at (x, y) in the common form; transparent black outside Bounds.
  virtual color::RGBA64 At(int x, int y) const = 0;
  // True when every pixel inside Bounds is fully opaque.
  virtual bool Opaque() const = 0;
  // The palette of a paletted image, else null.
  virtual const color::Palette* ImagePalette() const { return nullptr; }
};

// A colour model with an image size: what DecodeConfig reports.
struct Config {
  color::Model Model = color::Model::RGBA;
  color::Palette Palette;  // for Model::Paletted
  int Width = 0, Height = 0;
};

// Pixel memory, zeroed. It comes from calloc, which hands out large blocks
// as fresh pages that are zero already: a new image costs no pass over its
// memory (a vector's value-initialisation writes every byte once before the
// decoder writes it again), and pages a decode never reaches are never
// touched. Throws std::bad_alloc like New.
class PixelMemory {
 public:
  PixelMemory() = default;
  explicit PixelMemory(size_t n) : size_(n) {
    if (n && !(data_ = static_cast<uint8_t*>(std::calloc(n, 1)))) throw std::bad_alloc();
    adviseLarge(data_, n);
  }
  ~PixelMemory() { std::free(data_); }
  PixelMemory(const PixelMemory&) = delete;
  PixelMemory& operator=(const PixelMemory&) = delete;
  PixelMemory(PixelMemory&& o) noexcept : data_(std::exchange(o.data_, nullptr)), size_(std::exchange(o.size_, 0)) {}
  PixelMemory& operator=(PixelMemory&& o) noexcept {
    std::swap(data_, o.data_), std::swap(size_, o.size_);
    return *this;
  }
  uint8_t* data() { return data_; }
  const uint8_t* data() const { return data_; }
  size_t size() const { return size_; }

 private:
  // Asks for large pages over a block of several megabytes, so that its
  // first writes fault a page per 2 MB rather than per 4 KB.
  static void adviseLarge(uint8_t* p, size_t n);
  uint8_t* data_ = nullptr;
  size_t size_ = 0;
};

// Bytes of pixel data an image of this kind and size needs, or 0 when the
// count overflows size_t or the rectangle is empty.
size_t PixelBytes(color::Model m, Rectangle r, int chromaDiv = 1);

// The shared part of the interleaved kinds: BPP bytes a pixel.
template <int BPP>
class Buffer : public Image {
 public:
  static constexpr int BytesPerPixel = BPP;
  Rectangle Bounds() const override { return rect_; }
  int Stride() const { return stride_; }
  std::span<uint8_t> Pix() { return {buf_->data() + base_, buf_->size() - base_}; }
  std::span<const uint8_t> Pix() const { return {buf_->data() + base_, buf_->size() - base_}; }
  // Offset in Pix() of the pixel (x, y), which must lie in Bounds.
  size_t PixOffset(int x, int y) const {
    return size_t(y - rect_.Min.Y) * size_t(stride_) + size_t(x - rect_.Min.X) * BPP;
  }
  uint8_t* Row(int y) { return Pix().data() + size_t(y - rect_.Min.Y) * size_t(stride_); }
  const uint8_t* Row(int y) const { return Pix().data() + size_t(y - rect_.Min.Y) * size_t(stride_); }

 protected:
  void Init(Rectangle r) {
    rect_ = r;
    stride_ = r.Empty() ? 0 : r.Dx() * BPP;
    buf_ = std::make_shared<PixelMemory>(size_t(stride_) * size_t(r.Empty() ? 0 : r.Dy()));
    base_ = 0;
  }
  template <class T>
  static std::shared_ptr<T> Window(const T& self, Rectangle r) {
    auto out = std::make_shared<T>(self);
    r = r.Intersect(self.rect_);
    out->base_ = r.Empty() ? self.base_ : self.base_ + self.PixOffset(r.Min.X, r.Min.Y);
    out->rect_ = r;
    return out;
  }

  // Never null: an image made without New is empty, not broken.
  std::shared_ptr<PixelMemory> buf_ = std::make_shared<PixelMemory>();
  size_t base_ = 0;
  int stride_ = 0;
  Rectangle rect_;
};

namespace kind {
// How each interleaved kind stores one pixel.
struct GrayT {
  using Color = color::Gray;
  static constexpr int BPP = 1;
  static constexpr color::Model M = color::Model::Gray;
  static constexpr int AlphaAt = -1;
  static Color Load(const uint8_t* p) { return {p[0]}; }
  static void Store(uint8_t* p, Color c) { p[0] = c.Y; }
  static Color From(color::RGBA64 c) { return color::ToGray(c); }
};
struct Gray16T {
  using Color = color::Gray16;
  static constexpr int BPP = 2;
  static constexpr color::Model M = color::Model::Gray16;
  static constexpr int AlphaAt = -1;
  static Color Load(const uint8_t* p) { return {uint16_t(p[0] << 8 | p[1])}; }
  static void Store(uint8_t* p, Color c) { p[0] = uint8_t(c.Y >> 8), p[1] = uint8_t(c.Y); }
  static Color From(color::RGBA64 c) { return color::ToGray16(c); }
};
template <class C, color::Model Mo, C (*F)(color::RGBA64)>
struct Quad8T {
  using Color = C;
  static constexpr int BPP = 4;
  static constexpr color::Model M = Mo;
  static constexpr int AlphaAt = Mo == color::Model::CMYK ? -1 : 3;
  static Color Load(const uint8_t* p) { return {p[0], p[1], p[2], p[3]}; }
  static void Store(uint8_t* p, Color c) {
    const uint8_t* v = reinterpret_cast<const uint8_t*>(&c);
    p[0] = v[0], p[1] = v[1], p[2] = v[2], p[3] = v[3];
  }
  static Color From(color::RGBA64 c) { return F(c); }
};
template <class C, color::Model Mo, C (*F)(color::RGBA64)>
struct Quad16T {
  using Color = C;
  static constexpr int BPP = 8;
  static constexpr color::Model M = Mo;
  static constexpr int AlphaAt = 6;
  static Color Load(const uint8_t* p) {
    auto g = [&](int i) { return uint16_t(p[i] << 8 | p[i + 1]); };
    return {g(0), g(2), g(4), g(6)};
  }
  static void Store(uint8_t* p, Color c) {
    const uint16_t v[4] = {c.R, c.G, c.B, c.A};
    for (int i = 0; i < 4; ++i) p[2 * i] = uint8_t(v[i] >> 8), p[2 * i + 1] = uint8_t(v[i]);
  }
  static Color From(color::RGBA64 c) { return F(c); }
};
inline color::RGBA64 Same(color::RGBA64 c) { return c; }
using RGBAT = Quad8T<color::RGBA, color::Model::RGBA, color::ToRGBA>;
using NRGBAT = Quad8T<color::NRGBA, color::Model::NRGBA, color::ToNRGBA>;
using CMYKT = Quad8T<color::CMYK, color::Model::CMYK, color::ToCMYK>;
using RGBA64T = Quad16T<color::RGBA64, color::Model::RGBA64, Same>;
using NRGBA64T = Quad16T<color::NRGBA64, color::Model::NRGBA64, color::ToNRGBA64>;
}  // namespace kind

// One interleaved kind. Get and Set ignore positions outside Bounds (Get
// returns the zero colour there).
template <class T>
class Interleaved final : public Buffer<T::BPP> {
 public:
  using Color = typename T::Color;
  static constexpr color::Model StaticModel = T::M;
  static std::shared_ptr<Interleaved> New(Rectangle r) {
    auto p = std::make_shared<Interleaved>();
    p->Init(r);
    return p;
  }
  color::Model ColorModel() const override { return T::M; }
  color::RGBA64 At(int x, int y) const override {
    if (!this->rect_.Contains(x, y)) return {};
    return color::ToRGBA64(T::Load(this->Pix().data() + this->PixOffset(x, y)));
  }
  bool Opaque() const override {
    if constexpr (T::AlphaAt < 0) {
      return true;
    } else {
      // A row's pixels ANDed together, as whole words where a pixel is one
      // (a loop the compiler vectorises): the alpha bytes of the result are
      // all ones only if every pixel's are.
      for (int y = this->rect_.Min.Y; y < this->rect_.Max.Y; ++y) {
        const uint8_t* row = this->Row(y);
        const size_t n = size_t(this->rect_.Dx());
        uint8_t all[T::BPP];
        if constexpr (T::BPP == 4 || T::BPP == 8) {
          using Word = std::conditional_t<T::BPP == 4, uint32_t, uint64_t>;
          Word acc = ~Word(0);
          for (size_t i = 0; i < n; ++i) {
            Word w;
            std::memcpy(&w, row + i * T::BPP, T::BPP);
            acc &= w;
          }
          std::memcpy(all, &acc, T::BPP);
        } else {
          std::memset(all, 0xff, T::BPP);
          for (size_t i = 0; i < n; ++i) all[T::AlphaAt] &= row[i * T::BPP + T::AlphaAt];
        }
        if (all[T::AlphaAt] != 0xff) return false;
        if constexpr (T::BPP == 8) {
          if (all[T::AlphaAt + 1] != 0xff) return false;
        }
      }
      return true;
    }
  }
  Color Get(int x, int y) const {
    if (!this->rect_.Contains(x, y)) return {};
    return T::Load(this->Pix().data() + this->PixOffset(x, y));
  }
  void Set(int x, int y, Color c) {
    if (this->rect_.Contains(x, y)) T::Store(this->Pix().data() + this->PixOffset(x, y), c);
  }
  void SetRGBA64(int x, int y, color::RGBA64 c) { Set(x, y, T::From(c)); }
  std::shared_ptr<Interleaved> SubImage(Rectangle r) const { return this->Window(*this, r); }
};

using Gray = Interleaved<kind::GrayT>;
using Gray16 = Interleaved<kind::Gray16T>;
using RGBA = Interleaved<kind::RGBAT>;
using NRGBA = Interleaved<kind::NRGBAT>;
using RGBA64 = Interleaved<kind::RGBA64T>;
using NRGBA64 = Interleaved<kind::NRGBA64T>;
using CMYK = Interleaved<kind::CMYKT>;

// 8-bit indices into a palette of at most 256 straight colours. An index past
// the palette's end reads as opaque black.
class Paletted final : public Buffer<1> {
 public:
  static std::shared_ptr<Paletted> New(Rectangle r, color::Palette p) {
    auto img = std::make_shared<Paletted>();
    img->Init(r);
    if (p.size() > 256) p.resize(256);
    img->Palette = std::move(p);
    return img;
  }
  color::Palette Palette;

  color::Model ColorModel() const override { return color::Model::Paletted; }
  const color::Palette* ImagePalette() const override { return &Palette; }
  color::RGBA64 At(int x, int y) const override;
  bool Opaque() const override;
  uint8_t ColorIndexAt(int x, int y) const {
    return rect_.Contains(x, y) ? Pix()[PixOffset(x, y)] : 0;
  }
  void SetColorIndex(int x, int y, uint8_t i) {
    if (rect_.Contains(x, y)) Pix()[PixOffset(x, y)] = i;
  }
  void SetRGBA64(int x, int y, color::RGBA64 c) { SetColorIndex(x, y, uint8_t(color::Index(Palette, c))); }
  std::shared_ptr<Paletted> SubImage(Rectangle r) const { return Window(*this, r); }
};

}  // namespace rasterkit::image

// The registry of image formats, the shared size check every decoder applies
// before it allocates pixels, and the allocation budget of one decode.
//
// Codec packages register their Format from their Register function, which
// rasterkit::RegisterAll calls at start (static libraries drop unused static
// initialisers, so registration is an explicit call, made once, before any
// other thread looks formats up). Register also enters a readable format with
// a magic into the generic decoder (image/decode.hpp), unless Builtin says the
// generic decoder already knows it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.hpp"
#include "pkg/base/result.hpp"
#include "rasterkit/image/bands.hpp"
#include "rasterkit/image/decode.hpp"
#include "rasterkit/image/image.hpp"
#include "rasterkit/image/ycbcr.hpp"

namespace rasterkit::format {

using EncodeFunc = std::function<base::Error(std::vector<uint8_t>& out, const image::Image& img)>;
// Decodes into a sink a band of rows at a time (image/bands.hpp), the same
// pixels Decode returns, with Decode's errors.
using DecodeBandsFunc = std::function<base::Error(std::span<const uint8_t> data, image::BandSink& sink)>;

struct Format {
  std::string Name;         // registry key, short and lower-case; never empty
  std::string Description;  // human-readable name
  std::vector<std::string> Extensions;  // lower-case, with the leading dot
  std::string MIME;         // "" when the format has none
  std::string Magic;        // leading bytes, "?" any byte; "" when none is reliable
  image::DecodeFunc Decode;
  image::DecodeConfigFunc DecodeConfig;
  EncodeFunc Encode;
  // Optional: a streaming Decode for formats whose decoder can hand rows
  // over without building the whole picture; unset, callers use Decode.
  DecodeBandsFunc DecodeBands;
  bool Builtin = false;     // the generic decoder knows it already (PNG, JPEG, GIF)

  bool CanRead() const { return Decode && DecodeConfig; }
  bool CanWrite() const { return bool(Encode); }
};

// Adds or replaces a format (a second registration under a name replaces the
// first whole). An empty name is a fault of built-in data and stops the
// program with "format: a format with no name".
void Register(Format f);

// Lookups for tools: by name, by extension (".png", any case).
std::optional<Format> Lookup(std::string_view name);
std::optional<Format> ByExtension(std::string_view ext);
// Every registered format, sorted by name.
std::vector<Format> Formats();

// The largest width × height CheckSize lets through. Atomic, so an embedding
// program may lower it while decoders run; nothing in this system changes it.
inline std::atomic<int64_t> MaxPixels{100'000'000};

inline const base::Error ErrTooLarge = base::Error::Sentinel("the image is too large");

// "the image is W × H pixels: it has no pixels" when a side is 0 or less;
// ErrTooLarge wrapped as "the image is too large to show: W × H pixels" when
// a side or the product exceeds MaxPixels; else no error.
base::Error CheckSize(int64_t width, int64_t height);

// Whether have bytes of coded data can carry units of decoded data when the
// coder's best case packs perByte units into one byte (deflate 1032 bytes,
// PCX runs 31.5, a Huffman-coded JPEG 8 blocks). Decoders ask before they
// allocate what a header claims, so a file that claims more than its bytes
// can carry fails with the decoder's own error at the cost of its own size.
// Rounds in the file's favour: a file that can carry its claim always passes.
inline bool CanCarry(uint64_t have, uint64_t units, double perByte) {
  return double(units) <= double(have) * perByte + perByte;
}

// The most bytes one decode may hold through a Budget. The default lies above
// the largest need of an image the decoders accept at the default MaxPixels:
// about 2.5 GB for the worst case (an extended JPEG at its cap of 601,048,576
// 16-bit coefficients plus a 16-bit RGBA output), so only hostile headers
// and lowered limits reach it.
inline std::atomic<uint64_t> MaxDecodeBytes{4ull << 30};

// Whole-file readers take at most this many bytes (1 GiB).
inline constexpr size_t MaxInputBytes = size_t(1) << 30;

// The first MaxInputBytes bytes of data (what a stream reader capped there sees).
inline std::span<const uint8_t> Cap(std::span<const uint8_t> data, size_t limit = MaxInputBytes) {
  return data.size() > limit ? data.first(limit) : data;
}

// Reads a whole file of at most limit bytes; a longer file fails with
// ErrTooLarge wrapped as "%s: the file is larger than %d bytes" (path, limit).
base::Result<std::vector<uint8_t>> ReadFile(const std::string& path, size_t limit = MaxInputBytes);

// What one decode holds. Every buffer whose size comes from the data (pixels,
// planes, tables, coefficient arrays) is allocated through it: past
// MaxDecodeBytes, or when memory runs out, the allocation fails with
// ErrTooLarge under the codec's prefix ("bmp: the image is too large to
// hold: 123 bytes") instead of throwing. One Budget per decode, one thread.
class Budget {
 public:
  explicit Budget(std::string prefix) : prefix_(std::move(prefix)) {}

  // Counts n more bytes as held.
  base::Error Reserve(size_t n);
  // Gives back what a freed buffer held.
  void Release(size_t n) { held_ = n > held_ ? 0 : held_ - n; }
  size_t Held() const { return held_; }
  const std::string& Prefix() const { return prefix_; }

  template <class T>
  base::Result<std::vector<T>> Vector(size_t n) {
    if (n > SIZE_MAX / sizeof(T)) return base::Fail(tooLarge(SIZE_MAX));
    if (auto err = Reserve(n * sizeof(T))) return base::Fail(err);
    try {
      return std::vector<T>(n);
    } catch (const std::bad_alloc&) {
      return base::Fail(outOfMemory(n * sizeof(T)));
    }
  }

  // A new image of an interleaved kind (image::RGBA, image::Gray16, ...).
  template <class Kind>
  base::Result<std::shared_ptr<Kind>> Image(image::Rectangle r) {
    return make(image::PixelBytes(Kind::StaticModel, r), r, [&] { return Kind::New(r); });
  }
  base::Result<std::shared_ptr<image::Paletted>> Paletted(image::Rectangle r, image::color::Palette p);
  base::Result<std::shared_ptr<image::YCbCr>> YCbCr(image::Rectangle r, image::SubsampleRatio ratio);

 private:
  template <class F>
  auto make(size_t bytes, image::Rectangle r, F f) -> base::Result<decltype(f())> {
    if (bytes == 0 && !r.Empty()) return base::Fail(tooLarge(SIZE_MAX));
    if (auto err = Reserve(bytes)) return base::Fail(err);
    try {
      return f();
    } catch (const std::bad_alloc&) {
      return base::Fail(outOfMemory(bytes));
    }
  }
  base::Error tooLarge(size_t n) const;
  base::Error outOfMemory(size_t n) const;

  std::string prefix_;
  size_t held_ = 0;
};

}  // namespace rasterkit::format

// The DICOM dataset reader: a PS3.10 file (preamble, "DICM", file meta
// information) read under the rules of its transfer syntax (PS3.5: implicit
// or explicit VR, either byte order, a deflated dataset), with nested
// sequences, up to the pixel data, which stay native bytes or become the
// fragments of encapsulated data. The accessors answer typed values, text
// through the Specific Character Set, and the bytes of one frame.
//
// Values, pixels and fragments are views into the bytes given to parse (or
// into the inflated dataset, which the dataset keeps alive itself): the
// caller keeps the file's bytes alive as long as the dataset. Errors carry
// the "dicom: " prefix.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.hpp"
#include "pkg/base/result.hpp"

namespace rasterkit::dicom {

// Group in the upper 16 bits, element in the lower 16.
using tag = uint32_t;
constexpr tag makeTag(uint16_t group, uint16_t element) { return tag(group) << 16 | element; }

inline constexpr tag PixelDataTag = 0x7FE00010;
inline constexpr tag ExtendedOffsetTableTag = 0x7FE00001;
inline constexpr tag SpecificCharacterSetTag = 0x00080005;

enum class ByteOrder { Little, Big };

// Transfer syntaxes named in the codec.
inline constexpr std::string_view ImplicitVRLittleEndian = "1.2.840.10008.1.2";
inline constexpr std::string_view ExplicitVRLittleEndian = "1.2.840.10008.1.2.1";
inline constexpr std::string_view DeflatedExplicitVRLittleEndian = "1.2.840.10008.1.2.1.99";
inline constexpr std::string_view ExplicitVRBigEndian = "1.2.840.10008.1.2.2";
inline constexpr std::string_view RLELossless = "1.2.840.10008.1.2.5";

// The most bytes a deflated dataset inflates to (256 MiB); the rest of a
// longer stream is not read.
inline constexpr size_t MaxInflatedBytes = size_t(256) << 20;
// Sequences nest at most this deep.
inline constexpr int MaxDepth = 16;

// Running out of data anywhere in elements, items or fragments:
// base::ErrUnexpectedEOF wrapped as "dicom: reading an element: unexpected EOF".
extern const base::Error ErrTruncated;

// The pixel description of an image (read from the dataset by the pixel
// decoding stage); frame reads it and may clear planar.
struct pixelInfo {
  int rows = 0;
  int cols = 0;
  int spp = 1;
  std::string photometric{};
  bool planar = false;
  int bitsAllocated = 0;
  int bitsStored = 0;
  int highBit = 0;
  bool isSigned = false;
  int frames = 1;
};

// Bytes that are either a view into the dataset's bytes or held here (joined
// fragments, RLE output). Copies share what they hold.
struct Bytes {
  std::span<const uint8_t> view;
  std::shared_ptr<const std::vector<uint8_t>> held;

  static Bytes Own(std::vector<uint8_t> v) {
    auto p = std::make_shared<const std::vector<uint8_t>>(std::move(v));
    return Bytes{std::span<const uint8_t>(*p), p};
  }
};

// Only finite decimal numbers (an optional sign, digits, a point, an
// exponent: the DS and IS forms) count; "NaN", "Inf" and hexadecimal forms do
// not. The whole text must be the number.
std::optional<double> parseDecimal(std::string_view s);
// v truncated toward zero and clamped to the int range (NaN gives 0).
int clampToInt(double v);

// One parse, and also each sequence item.
struct dataset {
  std::string ts;  // transfer syntax UID (top level only), trailing NULs and spaces removed
  ByteOrder order = ByteOrder::Little;
  std::map<tag, std::span<const uint8_t>> values;  // empty for undefined length
  std::map<tag, std::vector<dataset>> seqs;
  std::span<const uint8_t> pixels;  // native pixel data
  bool swapped = false;             // pixels were byte-swapped from big-endian OW
  bool atPixels = false;            // reading reached (7FE0,0010)
  std::vector<std::span<const uint8_t>> fragments;  // encapsulated pixel data
  std::vector<uint32_t> offsets;                    // basic offset table
  // What the views point into when they are not the caller's bytes.
  std::shared_ptr<const std::vector<uint8_t>> inflated, swappedPixels;

  // Accessors: an absent element counts as an empty value; none fails.
  // The value as text, white space trimmed and then trailing NULs removed.
  std::string str(tag t) const;
  // The first backslash-separated part of str as a number, or def.
  double num(tag t, double def) const;
  // Every part as a number; none when empty or any part is not a number.
  std::vector<double> nums(tag t) const;
  // The backslash-separated parts, trimmed; none when str is empty.
  std::vector<std::string> strs(tag t) const;
  // The value as unsigned 16-bit integers in the dataset's byte order.
  std::vector<uint16_t> shorts(tag t) const;
  // The value decoded through the character set values (strs of
  // (0008,0005)), then trimmed like str.
  std::string text(tag t, const std::vector<std::string>& charset) const;
  std::vector<std::string> texts(tag t, const std::vector<std::string>& charset) const;

  // The bytes of frame index (from 0): a view of native pixels, the joined
  // fragments, or for RLE Lossless the decoded cells (planar then cleared).
  base::Result<Bytes> frame(pixelInfo& info, int index) const;
  // The fragments of frame index of an encapsulated image of `frames` frames.
  base::Result<std::vector<std::span<const uint8_t>>> frameFragments(int frames, int index) const;

  // The tag of private element byte `element` of group whose creator (a
  // value of (gggg,0010) to (gggg,00FF), first match) is exactly creator.
  std::optional<tag> privateTag(uint16_t group, std::string_view creator, uint8_t element) const;
};

// Reads a DICOM file. With headerOnly, reading stops in front of the pixel
// data and a file without pixel data is accepted.
base::Result<dataset> parse(std::span<const uint8_t> file, bool headerOnly);

// The element reader (exposed for the tests and the fuzz target).
struct reader {
  std::span<const uint8_t> data;
  size_t pos = 0;
  ByteOrder order = ByteOrder::Little;
  bool explicitVR = true;
  std::vector<uint32_t> lastOffsets;
  std::vector<std::span<const uint8_t>> lastFragments;
  std::string lastVR;

  struct Element {
    tag t = 0;
    std::span<const uint8_t> value;
    int64_t length = 0;  // -1 for undefined length
    std::vector<dataset> items;
  };
  base::Result<Element> element(int depth);
  // end: a position, or -1 for "up to the sequence delimitation item".
  base::Result<std::vector<dataset>> items(int depth, int64_t end);
  base::Error encapsulated();
  base::Error need(size_t n) const;
};

// RLE Lossless (PS3.5 Annex G): one frame into interleaved little-endian cells.
base::Result<std::vector<uint8_t>> decodeRLE(std::span<const uint8_t> frame, const pixelInfo& info);
// PackBits decoding into exactly n bytes (zero-padded when the source ends).
std::vector<uint8_t> unpackBits(std::span<const uint8_t> src, size_t n);

}  // namespace rasterkit::dicom

// DEC sixel graphics: decoding the body of a sixel device control string
// (the bytes after its final 'q') into an RGBA image.
//
// The decoder is a pure function of its input and limits: colour registers
// start from the VT340 default palette for every image, and nothing is kept
// between images. Malformed input never fails the decode: unknown bytes are
// skipped, incomplete commands do nothing and painting outside the limits is
// clipped. Memory is bounded by SixelMaxPixels (32 MiB per image).
#pragma once

#include "pkg/terminal/graphics/family.hpp"

#include <cstdint>
#include <span>
#include <string_view>

#include "pkg/base/error.hpp"
#include "pkg/base/result.hpp"
#include "pkg/terminal/graphics/image.hpp"

namespace terminal::graphics {

// The sixel limits, shared with the byte filter's XTSMGRAPHICS report.
inline constexpr int SixelMaxWidth = 4096;
inline constexpr int SixelMaxHeight = 4096;
inline constexpr int64_t SixelMaxPixels = 8388608;  // 2048 x 4096: 32 MiB of RGBA
inline constexpr int SixelDefaultRegisters = 256;
inline constexpr int SixelMaxRegisters = 1024;

// The decoder's one error: nothing was painted, or what was painted is too
// large for the pixel limit.
inline const base::Error ErrSixelNoPixels = base::Error::Sentinel("terminal: sixel stream has no pixels");

// Decodes a sixel body into a premultiplied RGBA image in which every pixel
// is either opaque or fully transparent. registers below 1 or above
// SixelMaxRegisters means SixelDefaultRegisters.
base::Result<RGBA> decodeSixel(std::span<const uint8_t> body, int maxWidth, int maxHeight,
                               int64_t maxPixels, int registers);
// decodeSixel with the package limits.
base::Result<RGBA> decodeSixel(std::span<const uint8_t> body, int registers = SixelDefaultRegisters);
inline base::Result<RGBA> decodeSixel(std::string_view body, int registers = SixelDefaultRegisters) {
  return decodeSixel(std::span(reinterpret_cast<const uint8_t*>(body.data()), body.size()), registers);
}

struct RGB8 {
  uint8_t R = 0, G = 0, B = 0;
  bool operator==(const RGB8&) const = default;
};

// DEC's HLS colour (hue circle with blue at 0, red at 120 and green at 240
// degrees; lightness and saturation in percent) as 8-bit RGB.
RGB8 hlsToRGB(int hue, int lightness, int saturation);

}  // namespace terminal::graphics

// The JP2 file format (T.800 Annex I): boxes, the JP2 header and how it
// changes the decoded planes (palette, component mapping, channel order).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "pkg/base/result.hpp"
#include "rasterkit/jpeg2000/jpeg2000.hpp"

namespace rasterkit::format {
class Budget;
}

namespace rasterkit::jpeg2000 {

struct box {
  std::string typ;
  std::span<const uint8_t> data;  // the contents after the box header
};

struct palette {
  int entries = 0;
  std::vector<int> bits;
  std::vector<bool> sgnd;
  std::vector<std::vector<int32_t>> values;  // per column
};

struct cmapEntry {
  int cmp = 0, mtyp = 0, pcol = 0;
};
struct cdefEntry {
  int cn = 0, typ = 0, asoc = 0;
};

// One component of the decoded image after the JP2 header: codestream
// component cmp, through palette column pcol (−1 for none).
struct ShownComponent {
  int cmp = 0, pcol = -1;
};

// The components a JP2 header shows, in order, and the colour it gives.
struct Jp2Layout {
  std::vector<ShownComponent> comps;
  Colour colour;
};

struct jp2Header {
  int64_t width = 0, height = 0;
  int nc = 0;
  ColourSpace colour = SpaceUnspecified;
  std::optional<palette> pal;
  std::vector<cmapEntry> cmap;
  std::vector<cdefEntry> cdef;

  // Changes img in place: colour space, palette planes (allocated through
  // budget), channel order and opacity.
  base::Error apply(Image& img, format::Budget& budget) const;
  // What apply makes of n codestream components, without planes; its
  // errors are apply's.
  base::Result<Jp2Layout> layout(int n) const;
};

inline constexpr uint8_t kSignature[12] = {0, 0, 0, 0x0C, 0x6A, 0x50, 0x20, 0x20, 0x0D, 0x0A, 0x87, 0x0A};
bool hasSignature(std::span<const uint8_t> data);

base::Result<std::vector<box>> boxes(std::span<const uint8_t> data);
base::Result<jp2Header> readJP2Header(std::span<const uint8_t> data);

struct Jp2File {
  jp2Header hdr;
  std::span<const uint8_t> codestream;
};
base::Result<Jp2File> readJP2(std::span<const uint8_t> data);

struct Rgb16 {
  uint16_t r, g, b;
};
Rgb16 syccToRGB(uint16_t y, uint16_t cb, uint16_t cr);

// The most bits a decoded plane holds: planes are signed 32-bit.
inline constexpr int kMaxDecodedBits = 31;

}  // namespace rasterkit::jpeg2000

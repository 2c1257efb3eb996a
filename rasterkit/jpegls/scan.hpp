// One JPEG-LS scan's entropy-coded data: the coding parameters, the context
// model, the Golomb and run-mode decoding, restart markers. Internal to the
// jpegls package.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "pkg/base/result.hpp"
#include "rasterkit/format/format.hpp"
#include "rasterkit/jpegls/jpegls.hpp"

namespace rasterkit::jpegls::detail {

// The preset coding parameters of the last LSE of type 1; 0 means the default.
struct Presets {
  uint16_t maxVal = 0, t1 = 0, t2 = 0, t3 = 0, reset = 0;
};

struct ScanHeader {
  std::vector<Component*> comps;  // in scan order
  int precision = 8;
  int near = 0;
  int ilv = 0;
  int pt = 0;
  int restart = 0;  // groups between restart markers, 0 for none
  Presets presets;
};

// The coding parameters a scan runs with (after defaults and presets).
struct Params {
  int maxVal, near, range, qbpp, limit, t1, t2, t3, reset;
};

// Applies the defaults and presets; fails for an out-of-range NEAR or preset MAXVAL.
base::Result<Params> setup(const ScanHeader& h);

// Where a scan's lines go instead of the components' Data: each line as it
// is finished, then the end of each group of lines (an error there ends the
// scan with it).
class Lines {
 public:
  virtual ~Lines() = default;
  // Line row of scan component comp (in scan order): its Width samples,
  // already shifted by the point transform and kept to 16 bits.
  virtual void Line(size_t comp, int row, const uint16_t* samples) = 0;
  virtual base::Error Group() = 0;
};

// Decodes the scan whose entropy-coded data begin at start and fills the
// scan components' rows (or hands them to out). Returns the position of the
// marker that follows the scan (or the end of the data).
base::Result<size_t> decodeScan(std::span<const uint8_t> data, size_t start, const ScanHeader& h,
                                format::Budget& budget, Lines* out = nullptr);

}  // namespace rasterkit::jpegls::detail

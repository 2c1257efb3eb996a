// Mosaics: MR volumes stored as one frame whose slices lie side by side in a
// grid, with the slice count in private elements. The Siemens CSA header
// ("SV10", a private binary format held in (0029,xx10)) gives the count and
// the slice normal; United Imaging images give the count in (0065,1050).
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/result.hpp"
#include "rasterkit/dicom/dataset.hpp"

namespace rasterkit::dicom {

// A CSA header holds at most this many elements.
inline constexpr uint32_t MaxCSAElements = 1000;

// A parsed CSA header: element name → its item values, in stored order.
struct csa {
  std::map<std::string, std::vector<std::string>> values;

  // n numbers from the first n values of name; none when there are fewer or
  // any is not a number.
  std::vector<double> floats(const std::string& name, size_t n) const;
};

// "dicom: Siemens CSA header is damaged" for every kind of damage.
base::Result<csa> parseCSA(std::span<const uint8_t> bytes);
// The CSA image header of a dataset, or none when it is missing or damaged.
std::optional<csa> siemensCSA(const dataset& ds);

struct mosaic {
  int slices = 0;  // at least 2
  int across = 0, down = 0;
  pixelInfo full{};  // the whole mosaic frame (filled by the caller)
  std::array<double, 3> normal{};  // Siemens slice normal, zero when not given
  bool uih = false;
  std::vector<std::array<double, 3>> positions{};  // United Imaging, per slice

  // The bytes of slice index (from 0) cut out of the mosaic frame, and the
  // slice's pixel description.
  base::Result<std::pair<std::vector<uint8_t>, pixelInfo>> tile(std::span<const uint8_t> frame, const pixelInfo& p,
                                                                int index) const;
};

// The mosaic layout of an image with pixel description p, or none.
std::optional<mosaic> findMosaic(const dataset& ds, const pixelInfo& p);

}  // namespace rasterkit::dicom

// The DICOM encoder: any image as a PS3.10 file holding one single-frame
// Secondary Capture image in Explicit VR Little Endian, 8 bits a sample,
// MONOCHROME2 for 8-bit grey images and RGB for every other image, with
// fresh UIDs, the local date and time and empty patient and study
// identification.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.hpp"
#include "pkg/base/result.hpp"
#include "rasterkit/image/image.hpp"
#include "rasterkit/platform/services.hpp"

namespace rasterkit::dicom {

// The implementation class UID (0002,0012) of files this codec writes.
inline constexpr std::string_view ImplementationClassUID = "2.25.142775818144802300317167760320821968723";
inline constexpr std::string_view ImplementationVersionName = "RASTERKIT_1";

// One element to write: tag, two-letter VR and the value before padding.
struct elem {
  uint32_t tag;
  std::string_view vr;
  std::string val;
};

// Appends each element in explicit VR little-endian, values padded to an
// even length (NUL for UI and OB, a space otherwise).
void writeElements(std::vector<uint8_t>& out, const std::vector<elem>& elems);

// "2.25." and a uniform random 128-bit integer in decimal.
base::Result<std::string> newUID(const platform::RandomSource& source = platform::SecureRandom);

// Appends the file to out; on an error nothing is appended.
base::Error Encode(std::vector<uint8_t>& out, const image::Image& img);
// Encode with the random source and the time given (for tests).
base::Error encodeWith(std::vector<uint8_t>& out, const image::Image& img, const platform::RandomSource& source,
                       std::time_t now);

}  // namespace rasterkit::dicom

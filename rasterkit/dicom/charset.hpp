// Text of a DICOM dataset in its Specific Character Set (0008,0005)
// (PS3.5 section 6.1 and PS3.3 C.12.1.1.2): single-byte sets, ISO 2022 code
// extension with G0 and G1 designations, and the multi-byte sets GBK,
// GB 18030 and UTF-8.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rasterkit/platform/services.hpp"

namespace rasterkit::dicom {

// s without leading and trailing ASCII white space (space, TAB, LF, VT, FF, CR).

// bytes decoded by the character set values (strs of (0008,0005)).
std::string decodeText(std::string_view bytes, const std::vector<std::string>& charset);
// A defined term with "ISO 2022 " and then "ISO_" removed: "ISO_IR 100" and
// "ISO 2022 IR 100" both give "IR 100".
std::string charsetTerm(std::string_view value);
// bytes when they are valid UTF-8, else read as ISO 8859-1.
std::string fallback(std::string_view bytes);
// The platform's conversion, or the bytes with invalid UTF-8 replaced when it
// has no converter.
std::string decodeWith(platform::Charset cs, std::string_view bytes);
// ISO 2022 code extension: ESC sequences switch G0 and G1; CR, LF, TAB, FF
// and backslash reset them while G0 is a single-byte set.
std::string decodeISO2022(std::string_view bytes, std::string_view initialG1);
// One run of bytes under fixed G0 and G1 designations.
std::string decodeRun(std::string_view run, std::string_view g0, std::string_view g1);

}  // namespace rasterkit::dicom

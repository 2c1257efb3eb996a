// Small text helpers of the package: trimming white space the way the
// record rules mean it (Unicode white space, not only ASCII) and full
// Unicode lower-casing. The byte-wise idioms are in pkg/base/text.hpp.
#pragma once

#include <string>
#include <string_view>

namespace telnetrec {

// Without leading and trailing white space: the ASCII space, \t \n \v \f \r,
// and U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F,
// U+205F, U+3000.
std::string_view trimSpace(std::string_view s);
// Full lower-casing of the letters (é becomes é, not only A-Z).
std::string lower(std::string_view s);

}  // namespace telnetrec

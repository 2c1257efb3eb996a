// Small text idioms the packages share: ASCII white space and case, and
// UTF-8 encoding of one code point. Byte-wise on purpose: file formats,
// addresses and key names are matched the same way whatever the locale.
#pragma once

#include <string>
#include <string_view>

namespace base {

// s without leading and trailing ASCII white space (space, \t, \n, \v, \f,
// \r), a view into s.
std::string_view TrimSpace(std::string_view s);

// s with A-Z turned to a-z; every other byte, UTF-8 included, as it is.
std::string LowerASCII(std::string_view s);

// The UTF-8 bytes of code point r appended to out (r is taken as valid).
void AppendUTF8(std::string& out, char32_t r);
// The UTF-8 bytes of code point r.
std::string UTF8(char32_t r);

}  // namespace base

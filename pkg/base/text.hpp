// Small text idioms the packages share: ASCII white space and case, and
// UTF-8 encoding and decoding of one code point. Byte-wise on purpose: file
// formats, addresses and key names are matched the same way whatever the
// locale.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace base {

// s without leading and trailing ASCII white space (space, \t, \n, \v, \f,
// \r), a view into s.
std::string_view TrimSpace(std::string_view s);
// s without the bytes of cutset at its end, a view into s: TrimRight(row, " ")
// drops a printed row's trailing blanks and keeps its leading ones.
std::string_view TrimRight(std::string_view s, std::string_view cutset);

// s with A-Z turned to a-z; every other byte, UTF-8 included, as it is.
std::string LowerASCII(std::string_view s);
// s with a-z turned to A-Z; every other byte as it is.
std::string UpperASCII(std::string_view s);
// a and b equal when only the case of A-Z and a-z differs.
bool EqualFoldASCII(std::string_view a, std::string_view b);
// s starts with prefix when only the case of A-Z and a-z differs (schemes
// such as "telnets://" and "local:").
bool HasPrefixFoldASCII(std::string_view s, std::string_view prefix);

// Unicode white space (the White_Space property): ASCII \t \n \v \f \r and
// space, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F,
// U+205F, U+3000.
bool IsSpaceRune(char32_t r);

// The UTF-8 bytes of code point r appended to out (r is taken as valid).
void AppendUTF8(std::string& out, char32_t r);
// The UTF-8 bytes of code point r.
std::string UTF8(char32_t r);

// The code point the valid UTF-8 sequence at the start of s encodes, and
// the sequence's length; len is 0 when the bytes there are not one (a stray
// or cut-off sequence, overlong forms, surrogates, values above U+10FFFF:
// RFC 3629), and then r is U+FFFD.
struct DecodedRune {
  char32_t r;
  size_t len;
};
DecodedRune DecodeUTF8(std::string_view s);

}  // namespace base

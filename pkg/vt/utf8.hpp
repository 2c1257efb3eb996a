#pragma once
// A small UTF-8 decoder for cell text (not the hot path: the parser decodes
// host output itself). Encoding is base's (pkg/base/text.hpp).
#include <cstddef>
#include <string_view>
#include <utility>

namespace vt {

// The first code point of s and its length in bytes; U+FFFD and 1 for a
// malformed start, (0, 0) for an empty string.
inline std::pair<char32_t, std::size_t> DecodeOne(std::string_view s) {
  if (s.empty()) return {0, 0};
  auto b = static_cast<unsigned char>(s[0]);
  if (b < 0x80) return {b, 1};
  std::size_t n = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 0;
  if (n == 0 || n > s.size()) return {0xFFFD, 1};
  char32_t cp = b & (0x7F >> n);
  for (std::size_t i = 1; i < n; ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if ((c & 0xC0) != 0x80) return {0xFFFD, 1};
    cp = (cp << 6) | (c & 0x3F);
  }
  if (cp > 0x10FFFF) return {0xFFFD, 1};
  return {cp, n};
}

inline char32_t DecodeFirst(std::string_view s) { return DecodeOne(s).first; }

}  // namespace vt

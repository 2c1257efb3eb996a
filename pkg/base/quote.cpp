/*
 * Builds the quoted form in one pass: ASCII bytes are escaped or copied singly, while a byte of
 * 0x80 or more goes through DecodeUTF8, whose length decides how far the pass moves on.
 */
#include "pkg/base/quote.hpp"

#include <fmt/format.h>

#include "pkg/base/text.hpp"

namespace base {

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (std::size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      // Each byte of a malformed sequence is shown as \x and its value.
      const auto d = DecodeUTF8(s.substr(i), UTF8Errors::kByte);
      if (!d.ok) {
        out += fmt::format("\\x{:02x}", c);
      } else if (d.r < 0xA0) {
        out += fmt::format("\\u{:04x}", uint32_t(d.r));  // a C1 control
      } else {
        out.append(s.substr(i, d.len));
      }
      // The input here is not empty, so len is at least 1 and the loop advances; with kByte a
      // malformed sequence moves it one byte.
      i += d.len;
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += fmt::format("\\x{:02x}", c);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
    ++i;
  }
  out.push_back('"');
  return out;
}

}  // namespace base

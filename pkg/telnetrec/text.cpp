#include "pkg/telnetrec/text.hpp"

#include <utf8proc.h>

#include "pkg/base/text.hpp"

namespace telnetrec {

std::string_view trimSpace(std::string_view s) {
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(s.data());
  size_t begin = 0;
  while (begin < s.size()) {
    utf8proc_int32_t c;
    auto n = utf8proc_iterate(p + begin, static_cast<utf8proc_ssize_t>(s.size() - begin), &c);
    if (n <= 0 || !base::IsSpaceRune(char32_t(c))) break;
    begin += static_cast<size_t>(n);
  }
  // From the end: step back over one sequence at a time.
  size_t end = s.size();
  while (end > begin) {
    size_t start = end - 1;
    while (start > begin && end - start < 4 && (p[start] & 0xC0) == 0x80) --start;
    utf8proc_int32_t c;
    auto n = utf8proc_iterate(p + start, static_cast<utf8proc_ssize_t>(end - start), &c);
    if (n <= 0 || static_cast<size_t>(n) != end - start || !base::IsSpaceRune(char32_t(c))) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

std::string lower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(s.data());
  size_t i = 0;
  while (i < s.size()) {
    utf8proc_int32_t c;
    auto n = utf8proc_iterate(p + i, static_cast<utf8proc_ssize_t>(s.size() - i), &c);
    if (n <= 0) {
      // A byte that is not UTF-8 stays as it is.
      out.push_back(s[i]);
      ++i;
      continue;
    }
    utf8proc_uint8_t buf[4];
    auto m = utf8proc_encode_char(utf8proc_tolower(c), buf);
    out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(m));
    i += static_cast<size_t>(n);
  }
  return out;
}

}  // namespace telnetrec

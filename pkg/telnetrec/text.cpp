#include "pkg/telnetrec/text.hpp"

#include <utf8proc.h>

#include "pkg/base/text.hpp"

namespace telnetrec {

std::string_view trimSpace(std::string_view s) {
  size_t begin = 0;
  while (begin < s.size()) {
    const auto d = base::DecodeUTF8(s.substr(begin));
    if (!d.ok || !base::IsSpaceRune(d.r)) break;
    begin += d.len;
  }
  // From the end: step back over one sequence at a time.
  size_t end = s.size();
  while (end > begin) {
    size_t start = end - 1;
    while (start > begin && end - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    const auto d = base::DecodeUTF8(s.substr(start, end - start));
    if (!d.ok || d.len != end - start || !base::IsSpaceRune(d.r)) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

std::string lower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const auto d = base::DecodeUTF8(s.substr(i));
    // Bytes that are not UTF-8 stay as they are.
    if (d.ok) base::AppendUTF8(out, char32_t(utf8proc_tolower(utf8proc_int32_t(d.r))));
    else out.append(s.substr(i, d.len));
    i += d.len;
  }
  return out;
}

}  // namespace telnetrec

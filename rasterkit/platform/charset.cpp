#include <iconv.h>

#include <cerrno>
#include <string>

#include "rasterkit/platform/services.hpp"

namespace rasterkit::platform {

namespace {
constexpr std::string_view kReplacement = "\xef\xbf\xbd";

// The length of the valid UTF-8 sequence at s[i], or 0 (RFC 3629: no
// overlong forms, no surrogates, nothing above U+10FFFF).
size_t utf8Len(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  size_t n = s.size() - i;
  if (c < 0x80) return 1;
  auto cont = [&](size_t k) { return k < s.size() && (b(k) & 0xc0) == 0x80; };
  if (c >= 0xc2 && c <= 0xdf) return n >= 2 && cont(i + 1) ? 2 : 0;
  if (c >= 0xe0 && c <= 0xef) {
    if (n < 3 || !cont(i + 1) || !cont(i + 2)) return 0;
    if (c == 0xe0 && b(i + 1) < 0xa0) return 0;
    if (c == 0xed && b(i + 1) > 0x9f) return 0;
    return 3;
  }
  if (c >= 0xf0 && c <= 0xf4) {
    if (n < 4 || !cont(i + 1) || !cont(i + 2) || !cont(i + 3)) return 0;
    if (c == 0xf0 && b(i + 1) < 0x90) return 0;
    if (c == 0xf4 && b(i + 1) > 0x8f) return 0;
    return 4;
  }
  return 0;
}
}  // namespace

std::string_view CharsetName(Charset cs) {
  switch (cs) {
    case Charset::ISO8859_1: return "ISO-8859-1";
    case Charset::ISO8859_2: return "ISO-8859-2";
    case Charset::ISO8859_3: return "ISO-8859-3";
    case Charset::ISO8859_4: return "ISO-8859-4";
    case Charset::ISO8859_5: return "ISO-8859-5";
    case Charset::ISO8859_6: return "ISO-8859-6";
    case Charset::ISO8859_7: return "ISO-8859-7";
    case Charset::ISO8859_8: return "ISO-8859-8";
    case Charset::ISO8859_9: return "ISO-8859-9";
    case Charset::ISO8859_15: return "ISO-8859-15";
    case Charset::Windows874: return "CP874";
    case Charset::ISO2022JP: return "ISO-2022-JP-2";
    case Charset::EUCKR: return "EUC-KR";
    case Charset::GBK: return "GBK";
    case Charset::GB18030: return "GB18030";
  }
  return "";
}

base::Result<std::string> ToUTF8(Charset cs, std::string_view text) {
  std::string name(CharsetName(cs));
  iconv_t cd = iconv_open("UTF-8", name.c_str());
  if (cd == iconv_t(-1)) return base::Fail("charset: no converter from " + name);
  std::string out;
  out.reserve(text.size() * 2);
  char* in = const_cast<char*>(text.data());
  size_t inLeft = text.size();
  char buf[4096];
  while (inLeft > 0) {
    char* o = buf;
    size_t oLeft = sizeof buf;
    size_t rc = iconv(cd, &in, &inLeft, &o, &oLeft);
    out.append(buf, size_t(o - buf));
    if (rc != size_t(-1)) break;
    if (errno == E2BIG) continue;
    // EILSEQ (a byte the set does not define) or EINVAL (a sequence cut off
    // at the end): one replacement character, skip a byte, go on.
    out.append(kReplacement);
    ++in;
    --inLeft;
  }
  // Flush a stateful encoding's shift back to its initial state.
  char* o = buf;
  size_t oLeft = sizeof buf;
  iconv(cd, nullptr, nullptr, &o, &oLeft);
  out.append(buf, size_t(o - buf));
  iconv_close(cd);
  return out;
}

bool ValidUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t n = utf8Len(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string ToValidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool inBad = false;
  for (size_t i = 0; i < s.size();) {
    size_t n = utf8Len(s, i);
    if (n == 0) {
      if (!inBad) out.append(kReplacement);
      inBad = true;
      ++i;
      continue;
    }
    inBad = false;
    out.append(s.substr(i, n));
    i += n;
  }
  return out;
}

}  // namespace rasterkit::platform

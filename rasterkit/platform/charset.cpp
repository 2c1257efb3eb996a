/*
 * Converts text from older character sets to UTF-8 through iconv, and checks or mends text that is
 * already meant to be UTF-8. In both conversions bad bytes become U+FFFD and the rest is still
 * converted, so the one error ToUTF8 reports is a missing converter. Its iconv handle is opened,
 * flushed and closed within the call, so calls share no conversion state.
 */
#include <iconv.h>

#include <cerrno>
#include <string>

#include "pkg/base/text.hpp"
#include "rasterkit/platform/services.hpp"

namespace rasterkit::platform {

namespace {
constexpr std::string_view kReplacement = "\xef\xbf\xbd";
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
    // iconv has already moved in and inLeft past what it converted, so these bytes are taken on
    // each turn, ahead of the replacement for a bad byte that follows them.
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
    const auto d = base::DecodeUTF8(s.substr(i));
    if (!d.ok) return false;
    i += d.len;
  }
  return true;
}

std::string ToValidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool inBad = false;
  for (size_t i = 0; i < s.size();) {
    const auto d = base::DecodeUTF8(s.substr(i));
    if (!d.ok) {
      // A run of bad stretches gets one replacement in all, where ToUTF8 writes one for each byte
      // it skips: "a", two bad bytes, "b" becomes "a", U+FFFD, "b".
      if (!inBad) out.append(kReplacement);
      inBad = true;
      i += d.len;
      continue;
    }
    inBad = false;
    out.append(s.substr(i, d.len));
    i += d.len;
  }
  return out;
}

}  // namespace rasterkit::platform

/*
 * Turns absolute paths into file URIs byte by byte, and admits a text as a web address only after
 * a full parse. The address handed back is the parsed form's own text, not the caller's string.
 */
#include "pkg/filetypes/weblink.hpp"

#include <algorithm>
#include <cctype>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <fmt/format.h>

#include "pkg/base/quote.hpp"
#include "pkg/base/text.hpp"

namespace filetypes {

namespace {

bool isUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

}  // namespace


std::string fileURI(const std::string& absPath) {
  std::string out = "file://";
  for (unsigned char c : absPath) {
    if (isUnreserved(c) || c == '/') out += char(c);
    else out += fmt::format("%{:02X}", c);
  }
  return out;
}

base::Result<std::string> webAddress(const std::string& address) {
  auto refused = [&] { return base::Fail("only web addresses can be opened: " + base::Quote(address)); };
  auto parsed = boost::urls::parse_uri(address);
  if (!parsed) return refused();
  boost::urls::url u(*parsed);
  std::string scheme = base::LowerASCII(u.scheme());
  if ((scheme != "http" && scheme != "https") || u.encoded_host().empty()) return refused();
  u.set_scheme(scheme);
  std::string text(u.buffer());
  if (text.find('\0') != std::string::npos || text.find('\n') != std::string::npos) return base::Fail("invalid address");
  return text;
}

}  // namespace filetypes

#include "pkg/filexfer/options.hpp"

#include <algorithm>
#include <string>

namespace filexfer {

using namespace std::chrono_literals;

int KermitOptions::packet() const {
  if (Packet <= 0) return 4000;
  return std::min(Packet, 9024);
}

int KermitOptions::window() const {
  if (Window <= 0) return 4;
  return std::min(Window, 31);
}

int KermitOptions::check() const { return (Check >= 1 && Check <= 3) ? Check : 3; }

Duration Options::timeout() const { return Timeout <= Duration::zero() ? Duration(10s) : Timeout; }
int Options::retries() const { return MaxRetries < 1 ? 10 : MaxRetries; }
Duration Options::startTimeout() const { return StartTimeout <= Duration::zero() ? Duration(60s) : StartTimeout; }
int Options::zblock() const { return (ZBlock < 64 || ZBlock > 8192) ? 1024 : ZBlock; }
int Options::window() const { return std::max(Window, 0); }
int Options::recvBuffer() const { return std::clamp(RecvBuffer, 0, 65535); }

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// One UTF-8 character at s[i]; an invalid or cut-off sequence is U+FFFD of
// length 1, as a byte-by-byte walk would see it.
char32_t decodeUTF8(std::string_view s, size_t i, size_t& len) {
  auto b0 = static_cast<uint8_t>(s[i]);
  len = 1;
  if (b0 < 0x80) return b0;
  int n;
  char32_t cp, min;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 1, cp = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 2, cp = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 3, cp = b0 & 0x07, min = 0x10000;
  } else {
    return kReplacement;
  }
  for (int k = 1; k <= n; k++) {
    if (i + k >= s.size()) return kReplacement;
    auto b = static_cast<uint8_t>(s[i + k]);
    if ((b & 0xC0) != 0x80) return kReplacement;
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return kReplacement;
  len = n + 1;
  return cp;
}

void appendUTF8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

bool isSpace(char32_t c) {
  switch (c) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// The last path element, "." for an empty name and "/" for slashes only.
std::string lastElement(std::string s) {
  if (s.empty()) return ".";
  while (!s.empty() && s.back() == '/') s.pop_back();
  if (s.empty()) return "/";
  auto slash = s.rfind('/');
  return slash == std::string::npos ? s : s.substr(slash + 1);
}

}  // namespace

std::string lastPathElement(std::string_view name) {
  std::string s(name);
  std::replace(s.begin(), s.end(), '\\', '/');
  return lastElement(std::move(s));
}

std::string CleanName(std::string_view name) {
  std::string s = lastPathElement(name);

  std::u32string kept;
  for (size_t i = 0; i < s.size();) {
    size_t len;
    char32_t c = decodeUTF8(s, i, len);
    i += len;
    // C1 controls go as C0 controls do: U+009B is CSI, and a name that
    // keeps it acts as a control sequence wherever the folder is listed.
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) continue;
    if (c < 0x80 && std::string_view(":*?\"<>|").find(static_cast<char>(c)) != std::string_view::npos) continue;
    kept.push_back(c);
  }
  size_t a = 0, b = kept.size();
  while (a < b && isSpace(kept[a])) a++;
  while (b > a && isSpace(kept[b - 1])) b--;
  std::string out;
  for (size_t i = a; i < b; i++) appendUTF8(out, kept[i]);
  if (out == "." || out == ".." || out == "/") return "";
  return out;
}

}  // namespace filexfer

#include "pkg/filexfer/options.hpp"

#include <algorithm>
#include <string>

#include "pkg/base/text.hpp"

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
    // Each byte of an invalid or cut-off sequence is one U+FFFD, as a
    // byte-by-byte walk would see it.
    const auto d = base::DecodeUTF8(std::string_view(s).substr(i), base::UTF8Errors::kByte);
    const char32_t c = d.r;
    i += d.len;
    // C1 controls go as C0 controls do: U+009B is CSI, and a name that
    // keeps it acts as a control sequence wherever the folder is listed.
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) continue;
    if (c < 0x80 && std::string_view(":*?\"<>|").find(static_cast<char>(c)) != std::string_view::npos) continue;
    kept.push_back(c);
  }
  size_t a = 0, b = kept.size();
  while (a < b && base::IsSpaceRune(kept[a])) a++;
  while (b > a && base::IsSpaceRune(kept[b - 1])) b--;
  std::string out;
  for (size_t i = a; i < b; i++) base::AppendUTF8(out, kept[i]);
  if (out == "." || out == ".." || out == "/") return "";
  return out;
}

}  // namespace filexfer

#include "pkg/terminal/graphics/kittycmd.hpp"

#include <algorithm>
#include <limits>

namespace terminal::graphics {

namespace {

// A signed decimal 64-bit integer: an optional sign and at least one digit,
// nothing else; out of range fails.
std::optional<int64_t> parseInt64(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  const uint64_t limit = neg ? uint64_t{1} << 63 : uint64_t(std::numeric_limits<int64_t>::max());
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const unsigned d = unsigned(c - '0');
    if (v > (limit - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  if (neg) return v == uint64_t{1} << 63 ? std::numeric_limits<int64_t>::min() : -int64_t(v);
  return int64_t(v);
}

bool charKey(uint8_t k) { return k == 'a' || k == 't' || k == 'o' || k == 'd'; }

// Base64 alphabet value of each byte, 0xFF for none.
constexpr std::array<uint8_t, 256> b64Table() {
  std::array<uint8_t, 256> t{};
  for (auto& v : t) v = 0xFF;
  constexpr std::string_view alpha = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (size_t i = 0; i < alpha.size(); i++) t[uint8_t(alpha[i])] = uint8_t(i);
  return t;
}
constexpr auto b64 = b64Table();

}  // namespace

std::expected<KittyCommand, std::string> parseKitty(std::string_view control) {
  KittyCommand c;
  while (!control.empty()) {
    size_t comma = control.find(',');
    std::string_view item = control.substr(0, comma);
    control = comma == std::string_view::npos ? std::string_view{} : control.substr(comma + 1);
    if (item.empty()) continue;
    if (item.size() < 3 || item[1] != '=') return std::unexpected(std::string("bad key"));
    const uint8_t key = uint8_t(item[0]);
    if (charKey(key)) {
      c.set(key, uint8_t(item[2]));
      continue;
    }
    auto v = parseInt64(item.substr(2));
    if (!v) return std::unexpected("bad number for " + std::string(1, char(key)));
    c.set(key, *v);
  }
  return c;
}

std::optional<std::vector<uint8_t>> kittyBase64(std::string_view text) {
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  std::vector<uint8_t> out;
  out.reserve(text.size() / 4 * 3 + 3);
  uint32_t acc = 0;
  int n = 0;  // characters in the current quantum
  // A partial quantum of two or three characters carries one or two bytes;
  // one character alone carries none and is an error.
  auto flush = [&]() -> bool {
    if (n == 1) return false;
    if (n == 2) out.push_back(uint8_t(acc >> 4));
    if (n == 3) {
      out.push_back(uint8_t(acc >> 10));
      out.push_back(uint8_t(acc >> 2));
    }
    acc = 0;
    n = 0;
    return true;
  };
  const size_t len = text.size();
  size_t i = 0;
  // Whole quanta of four alphabet characters, the common case, at once.
  out.resize(len / 4 * 3);
  uint8_t* o = out.data();
  for (; i + 4 <= len; i += 4) {
    const uint32_t a = b64[uint8_t(text[i])], b = b64[uint8_t(text[i + 1])], c = b64[uint8_t(text[i + 2])],
                   d = b64[uint8_t(text[i + 3])];
    if ((a | b | c | d) > 63) break;
    const uint32_t v = a << 18 | b << 12 | c << 6 | d;
    o[0] = uint8_t(v >> 16);
    o[1] = uint8_t(v >> 8);
    o[2] = uint8_t(v);
    o += 3;
  }
  out.resize(size_t(o - out.data()));
  for (; i < len; i++) {
    const char ch = text[i];
    if (ch == '\r' || ch == '\n') continue;
    if (ch == '=') {
      if (!flush()) return std::nullopt;
      continue;
    }
    const uint8_t v = b64[uint8_t(ch)];
    if (v == 0xFF) return std::nullopt;
    acc = (acc << 6) | v;
    if (++n == 4) {
      out.push_back(uint8_t(acc >> 16));
      out.push_back(uint8_t(acc >> 8));
      out.push_back(uint8_t(acc));
      acc = 0;
      n = 0;
    }
  }
  if (!flush()) return std::nullopt;
  return out;
}

}  // namespace terminal::graphics

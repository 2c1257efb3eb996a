#include <algorithm>

#include "pkg/base/text.hpp"
#include "pkg/terminal/net/websocket.hpp"

namespace terminal::net {

void fromText(std::vector<uint8_t>& partial, std::span<const uint8_t> payload, std::vector<uint8_t>& out) {
  std::vector<uint8_t> joined;
  std::span<const uint8_t> d = payload;
  if (!partial.empty()) {
    joined = std::move(partial);
    joined.insert(joined.end(), payload.begin(), payload.end());
    d = joined;
  }
  partial.clear();
  out.reserve(out.size() + d.size());
  size_t i = 0;
  while (i < d.size()) {
    uint8_t b = d[i];
    if (b < 0x80) {
      out.push_back(b);
      ++i;
      continue;
    }
    // The sequence's length and the range of its second byte (RFC 3629).
    size_t len;
    uint8_t lo = 0x80, hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
      len = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      len = 3;
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      len = 4;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    } else {
      ++i;  // cannot start a sequence: U+FFFD, dropped
      continue;
    }
    size_t have = std::min(len, d.size() - i);
    bool valid = true;
    for (size_t k = 1; k < have && valid; ++k) {
      uint8_t c = d[i + k];
      valid = k == 1 ? (c >= lo && c <= hi) : (c >= 0x80 && c <= 0xBF);
    }
    if (!valid) {
      ++i;
      continue;
    }
    if (have < len) {
      // A valid start that the next payload may complete.
      partial.assign(d.begin() + static_cast<ptrdiff_t>(i), d.end());
      return;
    }
    if (len == 2) {
      uint32_t cp = ((b & 0x1Fu) << 6) | (d[i + 1] & 0x3Fu);
      if (cp < 256) out.push_back(static_cast<uint8_t>(cp));
    }
    // Three- and four-byte sequences are all at or above U+0800: dropped.
    i += len;
  }
}

std::string toText(std::span<const uint8_t> p) {
  std::string s;
  s.reserve(p.size() * 2);
  for (uint8_t b : p) base::AppendUTF8(s, b);
  return s;
}

}  // namespace terminal::net

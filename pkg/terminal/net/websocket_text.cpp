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
    const auto c = base::DecodeUTF8(
        std::string_view(reinterpret_cast<const char*>(d.data() + i), d.size() - i), base::UTF8Errors::kByte);
    if (c.cut) {
      // A valid start that the next payload may complete.
      partial.assign(d.begin() + static_cast<ptrdiff_t>(i), d.end());
      return;
    }
    // Code points of 256 or more, and each byte of a malformed sequence
    // (U+FFFD), are dropped.
    if (c.ok && c.r < 256) out.push_back(static_cast<uint8_t>(c.r));
    i += c.len;
  }
}

std::string toText(std::span<const uint8_t> p) {
  std::string s;
  s.reserve(p.size() * 2);
  for (uint8_t b : p) base::AppendUTF8(s, b);
  return s;
}

}  // namespace terminal::net

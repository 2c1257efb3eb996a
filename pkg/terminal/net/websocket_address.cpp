/*
 * Cuts an address into its parts and takes the terminal settings out of its query. splitAddress
 * removes the fragment and query before the rest goes to the URI parser. WebSocketAddress then
 * checks scheme and host, sorts the query pieces into settings and kept ones, and joins the
 * address again. Decoding serves only to compare keys and read values, so kept pieces go out as
 * written.
 */
#include "pkg/terminal/net/websocket_address.hpp"

#include <array>
#include <cctype>
#include <optional>

#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "pkg/base/text.hpp"
#include "pkg/terminal/net/websocket.hpp"

namespace terminal::net {

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<std::string> queryUnescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%') {
      // Two characters must follow the "%": "%4" fails here, while "%41" gives 4 * 16 + 1 = 65, an
      // "A".
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

base::Result<AddressParts> splitAddress(std::string_view text) {
  auto unreadable = [&](std::string_view why) {
    base::Error cause = base::Error::New(fmt::format("parse \"{}\": {}", text, why));
    return base::Fail(base::Error::Wrap("the address can't be read", cause));
  };
  // Control characters are refused anywhere, the fragment included.
  for (char c : text) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed, and be refused
    // as control characters.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return unreadable("invalid control character in URL");
  }
  std::string t(text);
  if (size_t h = t.find('#'); h != std::string::npos) t.resize(h);
  AddressParts p;
  if (size_t q = t.find('?'); q != std::string::npos) {
    p.rawQuery = t.substr(q + 1);
    p.hasQuery = true;
    t.resize(q);
  }
  auto r = boost::urls::parse_uri_reference(t);
  if (!r) return unreadable(r.error().message());
  std::string rawScheme(r->scheme());
  p.scheme = base::LowerASCII(rawScheme);
  p.afterScheme = t.substr(rawScheme.size());
  std::string host(r->encoded_host());
  p.host = std::string(r->encoded_host_address());
  if (r->has_port()) p.port = std::string(r->port());
  // A colon with no digits after it is kept, so "h:" stays "h:".
  p.hostPort = p.port.empty() && !r->has_port() ? host : host + ":" + p.port;
  p.path = std::string(r->encoded_path());
  if (host.empty()) p.host.clear();
  return p;
}

base::Error notWebSocket(const std::string& scheme) {
  return base::Error::New(fmt::format("{}:// isn't a WebSocket address: use ws:// or wss://", scheme));
}


base::Result<WebSocketTarget> WebSocketAddress(std::string_view text) {
  auto p = splitAddress(base::TrimSpace(text));
  if (!p) return std::unexpected(p.error());
  if (p->scheme != "ws" && p->scheme != "wss") return base::Fail(notWebSocket(p->scheme));
  if (p->host.empty()) return base::Fail("the address has no server name");

  static constexpr std::array<std::string_view, 4> kTaken = {"emulation", "emu", "term", "fullspeed"};
  // Slots follow the order of kTaken. Only the first two are read below; the others match just to
  // be dropped.
  std::array<std::optional<std::string>, 4> taken;
  std::string kept;
  if (p->hasQuery) {
    std::string_view q = p->rawQuery;
    while (true) {
      size_t amp = q.find('&');
      std::string_view piece = q.substr(0, amp);
      if (!piece.empty()) {
        size_t eq = piece.find('=');
        std::string_view rawKey = piece.substr(0, eq);
        std::string_view rawValue = eq == std::string_view::npos ? std::string_view{} : piece.substr(eq + 1);
        bool isTaken = false;
        // A key that can't be decoded matches nothing, so its piece is kept.
        if (auto key = queryUnescape(rawKey)) {
          std::string k = base::LowerASCII(*key);
          for (size_t i = 0; i < kTaken.size(); ++i) {
            if (k == kTaken[i]) {
              // The last duplicate wins, even when empty. A malformed value counts as empty, so
              // "emulation=%zz&emu=xterm" gives xterm.
              taken[i] = queryUnescape(rawValue).value_or("");
              isTaken = true;
            }
          }
        }
        if (!isTaken) {
          if (!kept.empty()) kept += '&';
          kept += piece;
        }
      }
      // Must come before the advance: npos + 1 wraps to 0, and the loop would never end.
      if (amp == std::string_view::npos) break;
      q.remove_prefix(amp + 1);
    }
  }
  WebSocketTarget out;
  if (taken[0] && !taken[0]->empty()) {
    out.Emulation = *taken[0];
  } else if (taken[1] && !taken[1]->empty()) {
    out.Emulation = *taken[1];
  } else {
    out.Emulation = kWebSocketDefaultEmulation;
  }
  out.URL = p->scheme + p->afterScheme;
  // A bare "?" stays, as it was written; a query emptied of its keys goes.
  if (!kept.empty() || (p->hasQuery && p->rawQuery.empty())) out.URL += "?" + kept;
  return out;
}

}  // namespace terminal::net

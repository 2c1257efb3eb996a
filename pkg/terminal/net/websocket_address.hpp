// The parts of a ws:// or wss:// address that the WebSocket transport and
// its address grammar (WebSocketAddress) use. Internal to the transport.
#pragma once

#include "pkg/terminal/net/family.hpp"

#include <optional>
#include <string>
#include <string_view>

#include "pkg/base/result.hpp"

namespace terminal::net {

// An address cut into what the transport uses. The fragment is dropped and
// the query is kept raw (it is never validated, so "x=%zz" survives); the
// rest is parsed as a URI reference (RFC 3986).
struct AddressParts {
  std::string scheme;       // lower-cased
  std::string afterScheme;  // from the ':' after the scheme to the query, as written
  std::string rawQuery;
  bool hasQuery = false;
  std::string hostPort;  // host part with its port, as written ("Host:8080", "[::1]:80")
  std::string host;      // without port and brackets
  std::string port;      // empty when none
  std::string path;
};

// Fails with "the address can't be read: ..." when the text is no URI.
base::Result<AddressParts> splitAddress(std::string_view text);

// Decodes a query component: "+" is a space, "%XX" a byte; nullopt for a
// "%" without two hex digits. Share links decode their queries with it too.
std::optional<std::string> queryUnescape(std::string_view s);

// "%s:// isn't a WebSocket address: use ws:// or wss://".
base::Error notWebSocket(const std::string& scheme);

}  // namespace terminal::net

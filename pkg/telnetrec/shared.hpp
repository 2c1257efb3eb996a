// Shared: one terminal connection as it travels between users, either as a
// share file (a JSON list holding one connection record, ".qdterminal") or
// as a share link ("quindle-terminal://connect?..."). What is read comes
// from someone else, so every field is checked before it is handed on.
//
// Everything here is a pure function of its arguments, except the random
// identifier of the record a share file carries; any thread may call it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/base/error.hpp"
#include "pkg/base/result.hpp"
#include "pkg/telnetrec/record.hpp"

namespace telnetrec {

// Every refusal of a share is this error or wraps it.
inline const base::Error ErrNotShared = base::Error::Sentinel("this isn't a shared Quindle - Terminal connection");

// A bigger share file is refused before it is read.
inline constexpr size_t kMaxSharedFile = 64 * 1024;
// A longer share link is refused before it is read.
inline constexpr size_t kMaxSharedLink = 4096;
// In code points; a byte that is not UTF-8 counts as one.
inline constexpr size_t kMaxSharedName = 80;
inline constexpr size_t kMaxWebSocketAddress = 2048;
inline constexpr size_t kMaxHostName = 253;

struct Shared {
  // Every field has an initializer, so that a designated initializer may
  // leave any of them out.
  // Shown to the user; may be empty.
  std::string Name{};
  // A host name or an IP address.
  std::string Host{};
  // 0 means defaultPort().
  int64_t Port = 0;
  // A canonical emulation name, or empty for xterm.
  std::string Emulation{};
  bool FullSpeed = false;
  // A ws:// or wss:// address used instead of telnet, or empty.
  std::string WebSocket{};
  // Telnet over TLS.
  bool TLS = false;

  bool operator==(const Shared&) const = default;

  // Every field, the WebSocket address against the host included.
  base::Error Check() const;
  base::Error checkWebSocket() const;
  // 992 with TLS, else 23.
  int64_t defaultPort() const { return TLS ? 992 : 23; }
  // The record a share file carries, under a fresh random identifier
  // ("shared-" and 12 hexadecimal digits). Nothing but the shared fields:
  // no user, no password, no file paths.
  ConnectionRecord Record() const;
  // The share file's bytes: "[", the record one level deeper, "]", without
  // a final line feed. Check's error when a field fails it.
  base::Result<std::string> File() const;
  // The share link; neither checked nor made canonical.
  std::string Link() const;
  // The emulation by its canonical name, empty for xterm unless the
  // connection goes over a WebSocket.
  Shared canonical() const;
};

// A host name (letters, digits and "-" in dot-separated labels) or an IP
// address without brackets or zone; an IPv4 address only in dotted decimal.
base::Error checkHost(std::string_view host);

// The shared fields of a record, the default port as 0.
Shared SharedFrom(const ConnectionRecord& r);

base::Result<Shared> ParseSharedFile(std::string_view data);
base::Result<Shared> ParseSharedLink(std::string_view link);

// The query escaping of links: ASCII letters, digits and "-_.~" stay, a
// space becomes "+", every other byte "%XX" with upper-case digits.
std::string queryEscape(std::string_view s);

}  // namespace telnetrec

// The WebSocket transport (RFC 6455) for ws:// and wss:// addresses, over
// Boost.Beast, and the grammar of those addresses.
//
// Bytes for the host go out as text frames, one character per byte (U+0000
// to U+00FF in UTF-8); the host's binary frames come back unchanged and its
// text frames as one byte per character below 256 (others are dropped).
//
// Beast's stream is not safe for a read on one thread beside a write on
// another (a read writes pong and close frames itself), so every operation
// runs asynchronously on the connection's own I/O thread, and the blocking
// Read and Write of the transport wait for their completions.
#pragma once

#include "pkg/terminal/net/family.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "drivekit/trust/config.hpp"
#include "pkg/base/deadline.hpp"
#include "pkg/base/result.hpp"
#include "pkg/terminal/transport.hpp"

namespace terminal::net {

// A write that makes no progress for this long fails and ends the
// connection, as on the other network transports.
inline constexpr std::chrono::seconds kWebSocketWriteTimeout{30};
// The most payload taken from the connection per read; a frame of any size
// is handed out in pieces of at most this much.
inline constexpr size_t kWebSocketReadChunk = 64 * 1024;
// Waiting for the server's answer to our close frame.
inline constexpr std::chrono::milliseconds kWebSocketCloseWait{1000};
// The emulation of an address that names none.
inline constexpr std::string_view kWebSocketDefaultEmulation = "minitel";

struct WebSocketTarget {
  std::string URL;        // the address to dial, without the emulation keys
  std::string Emulation;  // as given, not checked
};

// Takes the emulation (keys "emulation", then "emu") out of a ws:// or wss://
// address and drops the "term" and "fullspeed" keys; every other query piece
// stays as written.
base::Result<WebSocketTarget> WebSocketAddress(std::string_view text);

struct WebSocketOptions {
  // Trust for wss (roots, client certificates, verification). Without it the
  // system's roots are trusted. The server name is the URL's host unless the
  // configuration names one.
  std::optional<trust::Config> TLS;
  std::chrono::milliseconds WriteTimeout = kWebSocketWriteTimeout;
};

// Dials url (ws or wss) within dl: TCP connect, TLS for wss, the opening
// handshake with an Origin of http(s):// and the URL's host part.
base::Result<std::unique_ptr<Transport>> DialWebSocket(const base::Deadline& dl, std::string_view url);
base::Result<std::unique_ptr<Transport>> DialWebSocketWith(const base::Deadline& dl, std::string_view url,
                                                           const WebSocketOptions& opts);

// Text-frame payload to bytes: `partial` holds the start of a UTF-8 sequence
// cut off at the end of the previous payload and is updated. Code points
// below 256 become one byte; others, and bytes that cannot be UTF-8, are
// dropped. Appends to out.
void fromText(std::vector<uint8_t>& partial, std::span<const uint8_t> payload, std::vector<uint8_t>& out);
// Bytes to the text sent: each byte is the character of that code point.
std::string toText(std::span<const uint8_t> p);

}  // namespace terminal::net

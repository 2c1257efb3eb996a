// The terminal's conventions on a ConnectionRecord: its emulation, its
// WebSocket address, full speed, telnet over TLS and the default port live
// in the generic record's "custom" map and "tls" member; these accessors
// are the one place that knows where.
//
// A record argument may be null: readers then answer as for an empty
// record, setters do nothing. Setters change only the record they are given.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "drivekit/trust/options.hpp"
#include "pkg/telnetrec/record.hpp"

namespace telnetrec {

// Provider "telnet", or "fish" with "transport" "telnet" (trimmed, any case).
bool IsTelnet(const ConnectionRecord* r);
// The FISH file-access mode over telnet: provider "fish" with "transport"
// "telnet", or provider "telnet" with "mode" "fish".
bool IsTelnetFISH(const ConnectionRecord* r);

// The stored emulation, trimmed and lower-cased; empty when none.
std::string TelnetEmulation(const ConnectionRecord* r);
// Stores the name trimmed and lower-cased; empty or "xterm" removes it.
void SetTelnetEmulation(ConnectionRecord* r, std::string_view name);
// The stored WebSocket address, trimmed; empty when none.
std::string WebSocketURL(const ConnectionRecord* r);
// Stores the address trimmed; an empty one removes it.
void SetWebSocketURL(ConnectionRecord* r, std::string_view address);
// The address, and with it the emulation: for a WebSocket connection the
// name is stored even when it is "xterm" (the address would otherwise name
// one), for telnet as SetTelnetEmulation does.
void SetWebSocket(ConnectionRecord* r, std::string_view address, std::string_view name);
// The stored emulation, else the one the WebSocket address names, else
// "minitel".
std::string WebSocketEmulation(const ConnectionRecord* r);

// The "tls" member's mode is "tls", "telnets" or "implicit" (trimmed, any case).
bool TelnetTLS(const ConnectionRecord* r);
// On: mode "implicit", making the member when absent. Off: clears the mode
// and drops the member when nothing else of it is set.
void SetTelnetTLS(ConnectionRecord* r, bool on);
// The endpoint port when it is 1 or more, else 992 with TLS, else 23.
int64_t TelnetPort(const ConnectionRecord* r);
// The trust options a telnet-over-TLS connection of the record dials with.
trust::Options TelnetTLSOptions(const ConnectionRecord* r);

}  // namespace telnetrec

// Telnet AUTHENTICATION (RFC 2941) with the KERBEROS_V5 type (RFC 2942),
// client to server, one-way or mutual, without telnet encryption and
// without credential forwarding. The Kerberos work itself is the caller's:
// it arrives as login hooks; this side only runs the exchange.
#pragma once

#include "pkg/terminal/net/family.hpp"

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "pkg/base/error.hpp"
#include "pkg/base/result.hpp"

namespace terminal::net {

// AUTHENTICATION commands and the KERBEROS_V5 sub-commands.
namespace telnetauth {
inline constexpr uint8_t kIS = 0, kSEND = 1, kREPLY = 2, kNAME = 3;
inline constexpr uint8_t kTypeNull = 0, kTypeKerberosV5 = 2;
inline constexpr uint8_t kWhoServerToClient = 0x01, kMutual = 0x02, kEncryptUsingTelopt = 0x04,
                         kForward = 0x08, kEncryptAfterExchange = 0x10;
inline constexpr uint8_t kAUTH = 0, kREJECT = 1, kACCEPT = 2, kRESPONSE = 3;
}  // namespace telnetauth

// What Request hands back: the data the IS message carries after AUTH (the
// AP-REQ for Kerberos V5) and, exactly when mutual authentication was asked
// for, the check of the server's RESPONSE data.
struct KerberosRequest {
  std::vector<uint8_t> data;
  std::function<base::Error(std::span<const uint8_t>)> finish;
};

// The login hooks.
struct TelnetKerberos {
  std::string User;
  // Asked once per accepted SEND with the chosen (type, modifiers) pair and
  // whether it is mutual. Runs on the transport's reader thread while the
  // transport's write lock is held, so it may not write to the transport.
  std::function<base::Result<KerberosRequest>(std::array<uint8_t, 2> pair, bool mutual)> Request;
  // Told once when a login ends; no error means the server accepted it. Runs
  // on the reader thread, outside the transport's locks. May be unset.
  std::function<void(base::Error)> Done;
};

// One login's progress; touched only by the reader thread.
struct authState {
  std::array<uint8_t, 2> pair{};
  std::function<base::Error(std::span<const uint8_t>)> finish;
  bool proved = false;
  bool over = false;
};

}  // namespace terminal::net

// Config: the TLS client configuration of one connection, as a plain value.
//
// It holds what a TLS client needs to dial (versions, verification, the name
// to verify and send, the trusted roots, client certificates, renegotiation);
// NewContext (context.hpp) turns it into an SSL_CTX at dial time. Copying a
// Config is cloning it: the root pool and the certificates are shared
// immutable objects, so a copy can be changed without touching the original.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "drivekit/trust/certpool.hpp"
#include "drivekit/trust/keypair.hpp"

namespace trust {

// Protocol versions, numbered as on the wire (and as OpenSSL's TLS1_2_VERSION).
inline constexpr std::uint16_t VersionTLS10 = 0x0301;
inline constexpr std::uint16_t VersionTLS11 = 0x0302;
inline constexpr std::uint16_t VersionTLS12 = 0x0303;
inline constexpr std::uint16_t VersionTLS13 = 0x0304;

enum class Renegotiation {
  // A server's request to renegotiate is refused (the default).
  Never,
  // The server may renegotiate as often as it asks (secure renegotiation,
  // RFC 5746, only; never the unsafe legacy form).
  FreelyAsClient,
};

struct Config {
  // 0 leaves the bound to the TLS library's own default.
  std::uint16_t MinVersion = 0;
  std::uint16_t MaxVersion = 0;
  // Accept any server certificate, for any name. Never set unless the user
  // asked for it.
  bool InsecureSkipVerify = false;
  // The name sent in SNI (unless it is an IP address) and verified against
  // the server's certificate (as an IP address SAN when it is one).
  std::string ServerName;
  // The trusted roots; none means the system's trust store.
  std::shared_ptr<const CertPool> RootCAs;
  // Offered, in order, when the server asks for a client certificate: the
  // first that suits the server's accepted CAs and signature algorithms is
  // sent.
  std::vector<Certificate> Certificates;
  trust::Renegotiation Renegotiation = Renegotiation::Never;
};

}  // namespace trust

// From a Config to OpenSSL objects: the SSL_CTX a TLS client dials with, and
// the per-connection settings (SNI, host-name or IP verification) of one SSL.
//
// Dialling with a Config:
//   auto ctx = trust::NewContext(cfg);              // once per Config or per dial
//   trust::SSLPtr ssl(SSL_new(ctx->get()));
//   if (auto err = trust::ConfigureSSL(ssl.get(), cfg)) ...
//   SSL_set_fd(ssl.get(), fd); SSL_connect(ssl.get());
// A failed verification is then told apart with SSL_get_verify_result
// (X509_V_ERR_HOSTNAME_MISMATCH, X509_V_ERR_IP_ADDRESS_MISMATCH,
// X509_V_ERR_CERT_HAS_EXPIRED, X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY...).
#pragma once

#include <string>

#include <openssl/ssl.h>

#include "drivekit/trust/config.hpp"
#include "drivekit/trust/ossl.hpp"
#include "pkg/base/error.hpp"
#include "pkg/base/result.hpp"

namespace trust {

// A client SSL_CTX for cfg: protocol bounds, verification mode, the root
// store (shared with cfg, one more reference), chain building that accepts
// any certificate of the pool as an anchor (an intermediate or a server's
// own self-signed certificate named as a CA file works), the client
// certificates offered on request, and renegotiation (secure renegotiation
// only when cfg allows it; the unsafe legacy form never). The context may be
// used by several connections, on several threads.
base::Result<CtxPtr> NewContext(const Config& cfg);

// Per-connection settings of ssl (made from a NewContext context): sends the
// server name as SNI unless it is an IP address, and, unless verification is
// off, verifies the certificate against it: DNS names without partial
// wildcards ("f*.example.com" matches nothing) and without falling back to
// the subject's common name; IP addresses against IP address SANs. Brackets
// around an IPv6 address, its zone and one trailing dot of a name are
// dropped first. Fails when verification is on and there is no name.
base::Error ConfigureSSL(SSL* ssl, const Config& cfg);

// The name ConfigureSSL uses for serverName, and whether it is an IP address.
struct ServerIdentity {
  std::string name;
  bool isIP = false;
};
ServerIdentity ParseServerName(const std::string& serverName);

}  // namespace trust

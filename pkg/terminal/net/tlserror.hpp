// TLS failures as error values that keep what OpenSSL found, so they can be
// told apart without reading their texts: a failed certificate verification
// carries its X509_V_ERR_* result, a received alert its RFC 8446 alert code,
// and a reply that is not a TLS record is a sentinel of its own.
//
// describeTLS turns any such failure into the sentence the user reads, naming
// the setting to change; isTLSError tells a TLS-layer read failure from a
// plain TCP one (reset, end of stream).
#pragma once

#include "pkg/terminal/net/family.hpp"

#include <optional>
#include <string>
#include <string_view>

#include <openssl/ssl.h>

#include "pkg/base/error.hpp"

namespace terminal::net {

// The server's first bytes are not a TLS record (a plain telnet server on the
// port, an HTTP server...).
inline const base::Error ErrNotTLSRecord = base::Error::Sentinel("tls: first record does not look like a TLS handshake");
// Any other failure of the TLS layer itself (bad record MAC, decode error,
// no shared cipher...). The wrapping error holds OpenSSL's reason.
inline const base::Error ErrTLSFailure = base::Error::Sentinel("tls: protocol failure");

// The error of a failed certificate verification with OpenSSL's result code
// (X509_V_ERR_*), e.g. "tls: failed to verify certificate: certificate has
// expired". One sentinel per code, so callers may test with base::Is.
const base::Error& VerifyError(long code);
// The error of an alert received from the peer (code 0 to 255), e.g.
// "tls: received alert: certificate required".
const base::Error& AlertError(int code);

// The verification result or the alert code carried by err's chain, if any.
std::optional<long> VerifyCodeOf(const base::Error& err);
std::optional<int> AlertCodeOf(const base::Error& err);

// The error for a failed SSL_* call on ssl: `ret` is what the call returned,
// `sys_errno` the errno right after it. Drains this thread's OpenSSL error
// queue. End of stream (a close_notify, or the peer closing the TCP
// connection) is base::ErrEOF.
base::Error tlsFailure(SSL* ssl, int ret, int sys_errno, std::string_view op);

// The same for one packed OpenSSL error code (ERR_get_error's form, as
// Asio's SSL error category carries it) that ended an operation on ssl
// (which may be null).
base::Error tlsErrorFromCode(SSL* ssl, unsigned long code);

// The user's sentence for a TLS failure at address ("host:port"); the result
// wraps err, so base::Is still finds err's causes.
base::Error describeTLS(std::string_view address, const base::Error& err);

// Whether a read failure comes from the TLS layer: an alert received, a
// certificate verification failure, a record that is not TLS, or another
// protocol failure; false for a closed or reset TCP connection and for end
// of stream.
bool isTLSError(const base::Error& err);

}  // namespace terminal::net

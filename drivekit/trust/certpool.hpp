// CertPool: a set of trusted root certificates kept in an X509_STORE.
//
// A pool is filled by one thread while a configuration is built and is then
// shared read-only (std::shared_ptr<const CertPool>) by every configuration
// cloned from it; each SSL_CTX made from such a configuration takes its own
// reference to the same X509_STORE (SSL_CTX_set1_cert_store). Nothing adds to
// the store after it is shared, and the store has no lookup methods that
// would fill it lazily, so concurrent handshakes only read it.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/x509.h>

#include "pkg/base/result.hpp"

namespace trust {

// Where Debian's ca-certificates package keeps the system's trust store as
// one PEM bundle. The SSL_CERT_FILE environment variable, when set and not
// empty, names another bundle (as OpenSSL's own tools honour it).
inline constexpr const char* kSystemCertFile = "/etc/ssl/certs/ca-certificates.crt";

class CertPool {
 public:
  CertPool();
  ~CertPool();
  CertPool(const CertPool&) = delete;
  CertPool& operator=(const CertPool&) = delete;

  // Adds every certificate of the PEM text (blocks "-----BEGIN CERTIFICATE-----"
  // without headers); other blocks and certificates that do not parse are
  // skipped. True when at least one certificate was taken (a certificate the
  // pool already holds counts as taken).
  bool AppendCertsFromPEM(std::string_view pem);
  // Adds one certificate (the pool takes its own reference).
  bool AddCert(X509* cert);
  // A new pool holding the same certificates.
  std::shared_ptr<CertPool> Clone() const;

  // Number of distinct certificates.
  std::size_t Len() const;
  // The subjects of the certificates, one line each (RFC 2253 form), sorted.
  std::vector<std::string> Subjects() const;

  // The store itself, for SSL_CTX_set1_cert_store and X509_STORE_CTX_init.
  // Callers must not add to it once the pool is shared.
  X509_STORE* Store() const { return store_; }

 private:
  X509_STORE* store_;
};

// A new pool holding the certificates of the system's trust store (see
// kSystemCertFile). Fails when the bundle cannot be read or holds no
// certificate, so that an empty or missing store is noticed.
base::Result<std::shared_ptr<CertPool>> SystemCertPool();

// The path SystemCertPool reads.
std::string SystemCertFile();

}  // namespace trust

// Certificate: a client certificate chain with its private key, loaded from
// PEM, as a configuration presents it to a server that asks for one.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "pkg/base/result.hpp"

namespace trust {

struct Certificate {
  // Leaf first, then the intermediates in the order the file gave them.
  // Shared, immutable: copies of a configuration share the same objects.
  std::vector<std::shared_ptr<X509>> Chain;
  std::shared_ptr<EVP_PKEY> PrivateKey;
};

// Parses a certificate chain (every "CERTIFICATE" block of certPEM) and the
// first private key of keyPEM (PKCS#8, RSA or EC; other blocks skipped), and
// checks that the key belongs to the first certificate. A key protected by a
// passphrase is refused at once: nothing ever prompts for one.
base::Result<Certificate> X509KeyPair(std::string_view certPEM, std::string_view keyPEM);

// X509KeyPair over two files (which may be the same file). Read failures
// read like "open /path: no such file or directory".
base::Result<Certificate> LoadX509KeyPair(const std::string& certFile, const std::string& keyFile);

}  // namespace trust

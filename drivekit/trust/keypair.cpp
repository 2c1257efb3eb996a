#include "drivekit/trust/keypair.hpp"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include "drivekit/trust/ossl.hpp"

namespace trust {

namespace {

// The passphrase callback of PEM_read_bio_PrivateKey. Without one OpenSSL
// would prompt on the controlling terminal; this one refuses and records that
// a passphrase was wanted.
int refusePassphrase(char* /*buf*/, int /*size*/, int /*rwflag*/, void* asked) {
  *static_cast<bool*>(asked) = true;
  return -1;
}

}  // namespace

base::Result<Certificate> X509KeyPair(std::string_view certPEM, std::string_view keyPEM) {
  Certificate out;
  {
    BIOPtr bio = MemBIO(certPEM);
    for (;;) {
      X509Ptr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
      if (!cert) break;
      out.Chain.push_back(ShareX509(std::move(cert)));
    }
    ERR_clear_error();
  }
  if (out.Chain.empty()) return base::Fail("tls: no PEM certificate found in the certificate input");

  bool asked = false;
  BIOPtr bio = MemBIO(keyPEM);
  PKeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, refusePassphrase, &asked));
  std::string why = ErrorText();
  if (!key) {
    if (asked) {
      return base::Fail(
          "tls: the private key is protected by a passphrase, which isn't supported: "
          "give the key without a passphrase");
    }
    if (keyPEM.find("PRIVATE KEY-----") == std::string_view::npos) {
      return base::Fail("tls: no PEM private key found in the key input");
    }
    return base::Fail("tls: the private key can't be read" + (why.empty() ? "" : " (" + why + ")"));
  }
  if (X509_check_private_key(out.Chain.front().get(), key.get()) != 1) {
    ErrorText();
    return base::Fail("tls: private key does not match public key");
  }
  out.PrivateKey = SharePKey(std::move(key));
  return out;
}

base::Result<Certificate> LoadX509KeyPair(const std::string& certFile, const std::string& keyFile) {
  auto certPEM = ReadFileCapped(certFile);
  if (!certPEM) return base::Fail(certPEM.error());
  // The texts may hold the private key: wiped before they are released.
  struct Wipe {
    std::string& s;
    ~Wipe() { OPENSSL_cleanse(s.data(), s.size()); }
  } wipeCert{*certPEM};
  if (keyFile == certFile) return X509KeyPair(*certPEM, *certPEM);
  auto keyPEM = ReadFileCapped(keyFile);
  if (!keyPEM) return base::Fail(keyPEM.error());
  Wipe wipeKey{*keyPEM};
  return X509KeyPair(*certPEM, *keyPEM);
}

}  // namespace trust

#include "drivekit/trust/certpool.hpp"

#include <algorithm>
#include <cstdlib>

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include "drivekit/trust/ossl.hpp"

namespace trust {

CertPool::CertPool() : store_(X509_STORE_new()) {
  if (store_ == nullptr) std::abort();  // out of memory
}

CertPool::~CertPool() { X509_STORE_free(store_); }

bool CertPool::AddCert(X509* cert) {
  if (cert == nullptr) return false;
  // OpenSSL 3 accepts a certificate the store already holds and returns 1.
  if (X509_STORE_add_cert(store_, cert) != 1) {
    ErrorText();
    return false;
  }
  return true;
}

bool CertPool::AppendCertsFromPEM(std::string_view pem) {
  BIOPtr bio = MemBIO(pem);
  if (!bio) return false;
  bool any = false;
  // Each PEM_read_bio call consumes at least one line, so the loop ends; the
  // bound only guards against a library that would not.
  for (std::size_t guard = 0; guard <= pem.size(); ++guard) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) {
      unsigned long e = ERR_peek_last_error();
      ERR_clear_error();
      // No further "-----BEGIN" line: done. Any other failure is one bad
      // block (bad base64, missing end line), skipped like a bad certificate.
      if (ERR_GET_LIB(e) == ERR_LIB_PEM && ERR_GET_REASON(e) == PEM_R_NO_START_LINE) break;
      if (BIO_eof(bio.get())) break;
      continue;
    }
    if (std::string_view(name) == "CERTIFICATE" && header[0] == '\0') {
      const unsigned char* p = data;
      X509Ptr cert(d2i_X509(nullptr, &p, len));
      if (cert && p == data + len) {
        any = AddCert(cert.get()) || any;
      } else {
        ERR_clear_error();
      }
    }
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  return any;
}

std::shared_ptr<CertPool> CertPool::Clone() const {
  auto out = std::make_shared<CertPool>();
  X509StackPtr certs(X509_STORE_get1_all_certs(store_));
  if (certs) {
    for (int i = 0; i < sk_X509_num(certs.get()); ++i) out->AddCert(sk_X509_value(certs.get(), i));
  }
  return out;
}

std::size_t CertPool::Len() const {
  X509StackPtr certs(X509_STORE_get1_all_certs(store_));
  return certs ? static_cast<std::size_t>(sk_X509_num(certs.get())) : 0;
}

std::vector<std::string> CertPool::Subjects() const {
  std::vector<std::string> out;
  X509StackPtr certs(X509_STORE_get1_all_certs(store_));
  if (!certs) return out;
  for (int i = 0; i < sk_X509_num(certs.get()); ++i) {
    BIOPtr bio(BIO_new(BIO_s_mem()));
    X509_NAME_print_ex(bio.get(), X509_get_subject_name(sk_X509_value(certs.get(), i)), 0,
                       XN_FLAG_RFC2253);
    char* p = nullptr;
    long n = BIO_get_mem_data(bio.get(), &p);
    out.emplace_back(p, static_cast<std::size_t>(n));
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::string SystemCertFile() {
  const char* env = std::getenv("SSL_CERT_FILE");
  return env != nullptr && *env != '\0' ? std::string(env) : std::string(kSystemCertFile);
}

base::Result<std::shared_ptr<CertPool>> SystemCertPool() {
  std::string path = SystemCertFile();
  auto text = ReadFileCapped(path);
  if (!text) return base::Fail(text.error());
  auto pool = std::make_shared<CertPool>();
  if (!pool->AppendCertsFromPEM(*text)) {
    return base::Fail(fmt::format("no certificates in {} (is ca-certificates installed?)", path));
  }
  return pool;
}

}  // namespace trust

#include "drivekit/trust/certpool.hpp"

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <sys/stat.h>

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

namespace {

// Every certificate of the PEM text (blocks "CERTIFICATE" without headers);
// blocks of other kinds and certificates that do not parse are skipped.
std::vector<X509Ptr> parsePEMCertificates(std::string_view pem) {
  std::vector<X509Ptr> out;
  BIOPtr bio = MemBIO(pem);
  if (!bio) return out;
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
    if (std::string_view(name) == "CERTIFICATE" && (header == nullptr || header[0] == '\0')) {
      const unsigned char* p = data;
      X509Ptr cert(d2i_X509(nullptr, &p, len));
      if (cert && p == data + len) {
        out.push_back(std::move(cert));
      } else {
        ERR_clear_error();
      }
    }
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  return out;
}

// The parsed certificates of the system bundle, kept while the file stays
// the same (device, inode, size and modification time): parsing the bundle
// costs some 20 ms, adding its certificates to a new store about 1 ms, and
// every TLS connection builds a pool.
struct SystemCache {
  std::mutex mu;
  std::string path;
  struct stat st{};
  std::vector<std::shared_ptr<X509>> certs;
};

SystemCache& systemCache() {
  static SystemCache c;
  return c;
}

bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

}  // namespace

bool CertPool::AppendCertsFromPEM(std::string_view pem) {
  bool any = false;
  for (const X509Ptr& cert : parsePEMCertificates(pem)) any = AddCert(cert.get()) || any;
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
  SystemCache& cache = systemCache();
  std::vector<std::shared_ptr<X509>> certs;
  struct stat st{};
  bool statted = ::stat(path.c_str(), &st) == 0;
  {
    std::lock_guard lock(cache.mu);
    if (statted && cache.path == path && sameFile(cache.st, st)) certs = cache.certs;
  }
  if (certs.empty()) {
    auto text = ReadFileCapped(path);
    if (!text) return base::Fail(text.error());
    for (X509Ptr& c : parsePEMCertificates(*text)) certs.push_back(ShareX509(std::move(c)));
    if (statted && !certs.empty()) {
      std::lock_guard lock(cache.mu);
      cache.path = path;
      cache.st = st;
      cache.certs = certs;
    }
  }
  auto pool = std::make_shared<CertPool>();
  bool any = false;
  for (const auto& c : certs) any = pool->AddCert(c.get()) || any;
  if (!any) return base::Fail(fmt::format("no certificates in {} (is ca-certificates installed?)", path));
  return pool;
}

}  // namespace trust

// Owning handles for OpenSSL objects and the few helpers every file of the
// package needs (reading a bounded file, OpenSSL's error queue as text).
//
// OpenSSL keeps a per-thread error queue that later SSL calls read through
// SSL_get_error; every failing call here drains it (ErrorText) so that a
// failed load never leaks a stale error into the caller's next handshake.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "pkg/base/result.hpp"

namespace trust {

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct PKeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct BIOFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct StoreFree {
  void operator()(X509_STORE* s) const { X509_STORE_free(s); }
};
struct CtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
struct SSLFree {
  void operator()(SSL* s) const { SSL_free(s); }
};
struct X509StackFree {
  void operator()(STACK_OF(X509) * s) const { sk_X509_pop_free(s, X509_free); }
};

using X509Ptr = std::unique_ptr<X509, X509Free>;
using PKeyPtr = std::unique_ptr<EVP_PKEY, PKeyFree>;
using BIOPtr = std::unique_ptr<BIO, BIOFree>;
using StorePtr = std::unique_ptr<X509_STORE, StoreFree>;
using CtxPtr = std::unique_ptr<SSL_CTX, CtxFree>;
using SSLPtr = std::unique_ptr<SSL, SSLFree>;
using X509StackPtr = std::unique_ptr<STACK_OF(X509), X509StackFree>;

// Shared handles that hold one OpenSSL reference each: copying the
// shared_ptr never copies the object, and the last owner drops the reference.
std::shared_ptr<X509> ShareX509(X509Ptr x);
std::shared_ptr<EVP_PKEY> SharePKey(PKeyPtr k);

// The largest file of certificates or keys read: a system bundle is a few
// hundred KiB; anything far larger (or endless, like /dev/zero) is refused
// instead of filling memory.
inline constexpr std::size_t kMaxPEMFileSize = 16u << 20;

// Reads the whole file at path (close-on-exec, non-blocking open so that a
// FIFO without writer reads as empty instead of hanging). Failures read like
// "open /path: no such file or directory".
base::Result<std::string> ReadFileCapped(const std::string& path);

// Text of the oldest entry of OpenSSL's error queue ("" when empty), and the
// queue cleared.
std::string ErrorText();

// A read-only memory BIO over text (which must outlive it).
BIOPtr MemBIO(std::string_view text);

}  // namespace trust

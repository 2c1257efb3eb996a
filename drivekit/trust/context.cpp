#include "drivekit/trust/context.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <vector>

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/tls1.h>
#include <openssl/x509v3.h>

namespace trust {

namespace {

// The client certificates of a context live in the context's ex_data and are
// freed with it.
void freeCerts(void* /*parent*/, void* ptr, CRYPTO_EX_DATA* /*ad*/, int /*idx*/, long /*argl*/, void* /*argp*/) {
  delete static_cast<std::vector<Certificate>*>(ptr);
}

int certsIndex() {
  static const int idx = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, freeCerts);
  return idx;
}

// Called when the server asks for a client certificate: the first
// certificate whose chain suits the server (its key and signature
// algorithms, and, when the server names the CAs it accepts, a chain issued
// by one of them) is sent; when none suits, none is sent, and the server
// decides whether to go on without.
int chooseClientCert(SSL* ssl, void* /*arg*/) {
  auto* certs = static_cast<std::vector<Certificate>*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), certsIndex()));
  if (certs == nullptr) return 1;
  for (const Certificate& c : *certs) {
    if (c.Chain.empty() || !c.PrivateKey) continue;
    X509StackPtr chain(sk_X509_new_null());
    if (!chain) return 0;
    for (std::size_t i = 1; i < c.Chain.size(); ++i) {
      if (sk_X509_push(chain.get(), c.Chain[i].get()) <= 0) return 0;
      X509_up_ref(c.Chain[i].get());
    }
    X509* leaf = c.Chain.front().get();
    int flags = SSL_check_chain(ssl, leaf, c.PrivateKey.get(), chain.get());
    if ((flags & CERT_PKEY_VALID) == 0 || (flags & CERT_PKEY_ISSUER_NAME) == 0) continue;
    if (SSL_use_cert_and_key(ssl, leaf, c.PrivateKey.get(), chain.get(), 1) != 1) {
      ERR_clear_error();
      continue;
    }
    return 1;
  }
  ERR_clear_error();
  return 1;
}

}  // namespace

base::Result<CtxPtr> NewContext(const Config& cfg) {
  CtxPtr ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) return base::Fail("tls: can't make a TLS context: " + ErrorText());

  if (cfg.MinVersion != 0 && SSL_CTX_set_min_proto_version(ctx.get(), cfg.MinVersion) != 1) {
    return base::Fail(fmt::format("tls: unsupported minimum version {:#06x}: {}", cfg.MinVersion, ErrorText()));
  }
  if (cfg.MaxVersion != 0 && SSL_CTX_set_max_proto_version(ctx.get(), cfg.MaxVersion) != 1) {
    return base::Fail(fmt::format("tls: unsupported maximum version {:#06x}: {}", cfg.MaxVersion, ErrorText()));
  }

  // Renegotiation with a server that lacks RFC 5746 secure renegotiation
  // (CVE-2009-3555) is never allowed. Without renegotiation such an old
  // server is harmless, so it may still be reached
  // (SSL_OP_LEGACY_SERVER_CONNECT, which OpenSSL 3 no longer sets); when the
  // server may renegotiate, only servers with secure renegotiation are
  // accepted.
  SSL_CTX_clear_options(ctx.get(), SSL_OP_ALLOW_UNSAFE_LEGACY_RENEGOTIATION);
  if (cfg.Renegotiation == Renegotiation::Never) {
    SSL_CTX_set_options(ctx.get(), SSL_OP_NO_RENEGOTIATION | SSL_OP_LEGACY_SERVER_CONNECT);
  } else {
    SSL_CTX_clear_options(ctx.get(), SSL_OP_NO_RENEGOTIATION | SSL_OP_LEGACY_SERVER_CONNECT);
  }

  std::shared_ptr<const CertPool> roots = cfg.RootCAs;
  if (!roots) {
    auto sys = SystemCertPool();
    roots = sys ? std::shared_ptr<const CertPool>(*sys) : std::make_shared<const CertPool>();
  }
  SSL_CTX_set1_cert_store(ctx.get(), roots->Store());
  // Any certificate of the pool is an anchor, not only self-signed roots.
  X509_VERIFY_PARAM_set_flags(SSL_CTX_get0_param(ctx.get()), X509_V_FLAG_PARTIAL_CHAIN);
  SSL_CTX_set_verify(ctx.get(), cfg.InsecureSkipVerify ? SSL_VERIFY_NONE : SSL_VERIFY_PEER, nullptr);

  if (!cfg.Certificates.empty()) {
    auto* certs = new std::vector<Certificate>(cfg.Certificates);
    if (SSL_CTX_set_ex_data(ctx.get(), certsIndex(), certs) != 1) {
      delete certs;
      return base::Fail("tls: can't keep the client certificates: " + ErrorText());
    }
    SSL_CTX_set_cert_cb(ctx.get(), chooseClientCert, nullptr);
  }
  return ctx;
}

ServerIdentity ParseServerName(const std::string& serverName) {
  std::string name = serverName;
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
  std::string ip = name;
  if (std::size_t pct = ip.find('%'); pct != std::string::npos) ip.resize(pct);
  unsigned char buf[sizeof(in6_addr)];
  if (inet_pton(AF_INET, ip.c_str(), buf) == 1 || inet_pton(AF_INET6, ip.c_str(), buf) == 1) {
    return {ip, true};
  }
  if (!name.empty() && name.back() == '.') name.pop_back();
  return {name, false};
}

base::Error ConfigureSSL(SSL* ssl, const Config& cfg) {
  ServerIdentity id = ParseServerName(cfg.ServerName);
  if (!id.isIP && !id.name.empty() && SSL_set_tlsext_host_name(ssl, id.name.c_str()) != 1) {
    return base::Error::New(fmt::format("tls: can't send the server name {}: {}", id.name, ErrorText()));
  }
  if (cfg.InsecureSkipVerify) return {};
  if (id.name.empty()) {
    return base::Error::New("tls: no server name to verify: set the TLS server name, or ignore invalid certificates");
  }
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS | X509_CHECK_FLAG_NEVER_CHECK_SUBJECT);
  int ok = id.isIP ? X509_VERIFY_PARAM_set1_ip_asc(param, id.name.c_str()) : SSL_set1_host(ssl, id.name.c_str());
  if (ok != 1) return base::Error::New(fmt::format("tls: can't verify the server name {}: {}", id.name, ErrorText()));
  return {};
}

}  // namespace trust

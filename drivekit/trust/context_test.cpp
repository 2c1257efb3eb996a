/*
 * Checks what NewContext and ConfigureSSL write into OpenSSL objects without opening a connection.
 * Configurations are built through Options from one CA file, then turned into an SSL_CTX and,
 * where names matter, an SSL. The name tests run X509_verify_cert directly with that context's
 * store and that SSL's parameters, while the other context tests read modes, version bounds and
 * options back through OpenSSL getters. ParseServerName is tested by itself at the end, on plain
 * strings.
 */
#include "drivekit/trust/context.hpp"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509_vfy.h>

#include "drivekit/trust/options.hpp"
#include "drivekit/trust/testsupport/pkifixture.hpp"

namespace trust {
namespace {

using testing::PKI;

class TrustContextTest : public testing::PKITest {};

// Returns null both when the file can't be opened and when it holds no readable PEM certificate.
X509Ptr readCert(const std::string& path) {
  BIOPtr bio(BIO_new_file(path.c_str(), "r"));
  return X509Ptr(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
}

// Verifies the certificate at certPath the way a handshake with cfg would:
// the context's store and flags, the connection's name checks.
long verifyAsHandshake(const Config& cfg, const std::string& certPath) {
  // The setup failures return negative numbers because X509_V_* codes start at 0 (X509_V_OK), so a
  // broken setup can't pass for a verification result.
  auto ctx = NewContext(cfg);
  if (!ctx) return -1;
  SSLPtr ssl(SSL_new(ctx->get()));
  if (base::Error err = ConfigureSSL(ssl.get(), cfg)) return -2;
  X509Ptr leaf = readCert(certPath);
  if (!leaf) return -3;
  std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> sctx(X509_STORE_CTX_new(), X509_STORE_CTX_free);
  // No untrusted intermediates are supplied (the last argument), so the issuer has to come from
  // the pool itself.
  X509_STORE_CTX_init(sctx.get(), SSL_CTX_get_cert_store(ctx->get()), leaf.get(), nullptr);
  X509_STORE_CTX_set_default(sctx.get(), "ssl_server");
  // SSL_new gave the connection's parameters the context's flags, and ConfigureSSL added the
  // expected host or IP. Without this copy neither the name check nor X509_V_FLAG_PARTIAL_CHAIN
  // would take part in the verification.
  X509_VERIFY_PARAM_set1(X509_STORE_CTX_get0_param(sctx.get()), SSL_get0_param(ssl.get()));
  X509_verify_cert(sctx.get());
  return X509_STORE_CTX_get_error(sctx.get());
}

Config withCA(const std::string& serverName, const std::string& caFile) {
  Options o;
  o.UseSystemRoots = false;
  o.CAFiles = {caFile};
  auto cfg = o.Build(serverName);
  // If Build fails, the default Config has no server name, so verifyAsHandshake returns -2 and the
  // case fails visibly.
  return cfg ? *cfg : Config{};
}

TEST_F(TrustContextTest, NameChecks) {
  struct Case {
    const char* name;
    std::string cert;
    std::string serverName;
    long want;
  };
  const PKI& p = *pki_;
  // With no verify callback, verification stops at the first error, and the chain is built before
  // names are compared. The last case therefore reports the missing issuer whatever names its
  // certificate carries.
  const Case cases[] = {
      {"DNS SAN", p.serverCert, "localhost", X509_V_OK},
      {"DNS SAN in another case", p.serverCert, "LocalHost", X509_V_OK},
      {"one trailing dot", p.serverCert, "localhost.", X509_V_OK},
      {"IP SAN", p.serverCert, "127.0.0.1", X509_V_OK},
      {"IP SAN in brackets", p.serverCert, "[127.0.0.1]", X509_V_OK},
      {"another IP", p.serverCert, "127.0.0.2", X509_V_ERR_IP_ADDRESS_MISMATCH},
      {"an IP written as a name is not a DNS SAN", p.sniCert, "127.0.0.1", X509_V_ERR_IP_ADDRESS_MISMATCH},
      {"another name", p.serverCert, "localhost.example", X509_V_ERR_HOSTNAME_MISMATCH},
      {"full wildcard matches one label", p.wildcardCert, "foo.example.com", X509_V_OK},
      {"full wildcard does not match two labels", p.wildcardCert, "a.b.example.com", X509_V_ERR_HOSTNAME_MISMATCH},
      {"partial wildcard matches nothing", p.partialWildcardCert, "foo.example.com", X509_V_ERR_HOSTNAME_MISMATCH},
      {"no fallback to the common name", p.cnOnlyCert, "cn-only.test", X509_V_ERR_HOSTNAME_MISMATCH},
      {"chain from an unknown CA", p.otherClientCert, "localhost", X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(verifyAsHandshake(withCA(c.serverName, p.caCert), c.cert), c.want);
  }
}

// Trusting the server's own certificate as a CA file works, as any
// certificate of the pool is an anchor.
TEST_F(TrustContextTest, ACertificateOfThePoolIsAnAnchorEvenIfNotSelfSigned) {
  // The pool holds the leaf but not its issuer, so this depends on the X509_V_FLAG_PARTIAL_CHAIN
  // that NewContext sets.
  EXPECT_EQ(verifyAsHandshake(withCA("localhost", pki_->serverCert), pki_->serverCert), X509_V_OK);
}

TEST_F(TrustContextTest, SkipVerifyTurnsVerificationOff) {
  Config cfg = withCA("localhost", pki_->caCert);
  auto ctx = NewContext(cfg);
  ASSERT_TRUE(ctx);
  EXPECT_EQ(SSL_CTX_get_verify_mode(ctx->get()), SSL_VERIFY_PEER);
  cfg.InsecureSkipVerify = true;
  // A context keeps the settings it was made with, so the changed cfg needs a new one.
  ctx = NewContext(cfg);
  ASSERT_TRUE(ctx);
  EXPECT_EQ(SSL_CTX_get_verify_mode(ctx->get()), SSL_VERIFY_NONE);
}

TEST_F(TrustContextTest, VerificationWithoutANameIsRefused) {
  Config cfg = withCA("", pki_->caCert);
  // NewContext doesn't look at the server name; the refusal comes from ConfigureSSL.
  auto ctx = NewContext(cfg);
  ASSERT_TRUE(ctx);
  SSLPtr ssl(SSL_new(ctx->get()));
  base::Error err = ConfigureSSL(ssl.get(), cfg);
  EXPECT_EQ(err.Text(), "tls: no server name to verify: set the TLS server name, or ignore invalid certificates");
  cfg.InsecureSkipVerify = true;
  // A false Error means success: with verification off, ConfigureSSL returns before it requires a
  // name.
  EXPECT_FALSE(ConfigureSSL(ssl.get(), cfg));
}

TEST_F(TrustContextTest, VersionsAndRenegotiation) {
  Config cfg = withCA("h", pki_->caCert);
  auto ctx = NewContext(cfg);
  ASSERT_TRUE(ctx);
  EXPECT_EQ(SSL_CTX_get_min_proto_version(ctx->get()), TLS1_2_VERSION);
  // 0 means that no upper bound is set, so the library's highest version applies.
  EXPECT_EQ(SSL_CTX_get_max_proto_version(ctx->get()), 0);
  uint64_t opts = SSL_CTX_get_options(ctx->get());
  EXPECT_TRUE(opts & SSL_OP_NO_RENEGOTIATION);
  EXPECT_FALSE(opts & SSL_OP_ALLOW_UNSAFE_LEGACY_RENEGOTIATION);
  EXPECT_TRUE(opts & SSL_OP_LEGACY_SERVER_CONNECT) << "an old server is reached, as it can't renegotiate";

  cfg.MaxVersion = VersionTLS12;
  cfg.Renegotiation = Renegotiation::FreelyAsClient;
  ctx = NewContext(cfg);
  ASSERT_TRUE(ctx);
  EXPECT_EQ(SSL_CTX_get_max_proto_version(ctx->get()), TLS1_2_VERSION);
  opts = SSL_CTX_get_options(ctx->get());
  EXPECT_FALSE(opts & SSL_OP_NO_RENEGOTIATION);
  EXPECT_FALSE(opts & SSL_OP_ALLOW_UNSAFE_LEGACY_RENEGOTIATION);
  EXPECT_FALSE(opts & SSL_OP_LEGACY_SERVER_CONNECT) << "renegotiation only with RFC 5746 servers";
}

// Contexts made from one configuration share its store; the store outlives
// the configuration for as long as a context holds it.
TEST_F(TrustContextTest, ContextsShareTheConfigurationsStore) {
  // Declared outside the block so that the contexts outlive cfg.
  CtxPtr a, b;
  X509_STORE* store = nullptr;
  {
    Config cfg = withCA("localhost", pki_->caCert);
    // A bare pointer without a reference of its own; after the block it is only compared, and the
    // contexts' references keep the store alive.
    store = cfg.RootCAs->Store();
    auto ca = NewContext(cfg);
    auto cb = NewContext(cfg);
    ASSERT_TRUE(ca && cb);
    a = std::move(*ca);
    b = std::move(*cb);
  }
  EXPECT_EQ(SSL_CTX_get_cert_store(a.get()), store);
  EXPECT_EQ(SSL_CTX_get_cert_store(b.get()), store);
  // Reading the store's contents, not just its address, exercises it after cfg is gone; the one
  // certificate is the CA file's.
  X509StackPtr certs(X509_STORE_get1_all_certs(SSL_CTX_get_cert_store(b.get())));
  ASSERT_TRUE(certs);
  EXPECT_EQ(sk_X509_num(certs.get()), 1);
}

// "[fe80::1%eth0]" loses its brackets, then its zone, and "fe80::1" parses as IPv6. "1.2.3" stays
// a DNS name because inet_pton wants all four parts of an IPv4 address.
TEST(TrustServerName, Parse) {
  struct Case {
    std::string in, name;
    bool isIP;
  } cases[] = {
      {"bbs.example", "bbs.example", false},
      {"bbs.example.", "bbs.example", false},
      {"127.0.0.1", "127.0.0.1", true},
      {"::1", "::1", true},
      {"[::1]", "::1", true},
      {"fe80::1%eth0", "fe80::1", true},
      {"[fe80::1%eth0]", "fe80::1", true},
      {"", "", false},
      {"1.2.3", "1.2.3", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    ServerIdentity id = ParseServerName(c.in);
    EXPECT_EQ(id.name, c.name);
    EXPECT_EQ(id.isIP, c.isIP);
  }
}

}  // namespace
}  // namespace trust

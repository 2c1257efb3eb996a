// Against a real peer: openssl s_server on 127.0.0.1, dialled with the
// contexts NewContext makes from built configurations.
#include <chrono>
#include <thread>

#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include "drivekit/trust/context.hpp"
#include "drivekit/trust/options.hpp"
#include "drivekit/trust/testsupport/pkifixture.hpp"
#include "drivekit/trust/testsupport/tlspeer.hpp"

namespace trust {
namespace {

using testing::Dial;
using testing::DialResult;
using testing::PKI;
using testing::SServer;

class TrustHandshakeTest : public testing::PKITest {
 protected:

  // A server with the localhost certificate; extra arguments added.
  void startServer(const std::vector<std::string>& extra = {}) {
    auto started = server_.Start(pki_->dir, pki_->serverCert, pki_->serverKey, extra);
    ASSERT_TRUE(started) << started.error().Text();
  }
  // A server that requires a client certificate from the test CA.
  void startClientAuthServer() {
    startServer({"-CAfile", pki_->caCert, "-Verify", "1", "-verify_return_error"});
  }

  Config build(const Options& o, const std::string& host) {
    auto cfg = o.Build(host);
    EXPECT_TRUE(cfg) << cfg.error().Text();
    return cfg ? *cfg : Config{};
  }

  SServer server_;
};

TEST_F(TrustHandshakeTest, TheCAFileVerifiesTheServer) {
  startServer();
  for (const char* host : {"localhost", "127.0.0.1"}) {
    SCOPED_TRACE(host);
    Options o;
    o.CAFiles = {pki_->caCert};
    DialResult r = Dial(build(o, host), server_.port());
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.verify, X509_V_OK);
    EXPECT_EQ(r.reply, "gnip\n");
    EXPECT_EQ(r.version, TLS1_3_VERSION);
  }
}

// One configuration, its store shared by the contexts of several threads
// dialling at once (s_server answers them one after the other).
TEST_F(TrustHandshakeTest, ConcurrentDialsShareOneConfiguration) {
  startServer();
  Options o;
  o.CAFiles = {pki_->caCert};
  o.ClientCertFile = pki_->clientCombined;
  const Config cfg = build(o, "localhost");
  std::vector<DialResult> results(4);
  {
    std::vector<std::jthread> threads;
    for (DialResult& r : results) threads.emplace_back([&] { r = Dial(cfg, server_.port()); });
  }
  for (const DialResult& r : results) {
    EXPECT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.reply, "gnip\n");
  }
}

TEST_F(TrustHandshakeTest, TheSystemRootsAloneDoNotTrustTheTestCA) {
  startServer();
  DialResult r = Dial(build(Options{}, "localhost"), server_.port());
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.verify, X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY) << r.error;
}

TEST_F(TrustHandshakeTest, SkipVerifyConnectsWithoutTheCA) {
  startServer();
  Options o;
  o.SkipVerify = true;
  o.ServerName = "not-the-server.example";
  DialResult r = Dial(build(o, "localhost"), server_.port());
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.reply, "gnip\n");
}

TEST_F(TrustHandshakeTest, AWrongServerNameFailsVerification) {
  startServer();
  struct Case {
    const char* serverName;
    long verify;
  } cases[] = {
      {"wrong.example", X509_V_ERR_HOSTNAME_MISMATCH},
      {"127.0.0.2", X509_V_ERR_IP_ADDRESS_MISMATCH},
      {"ocalhost", X509_V_ERR_HOSTNAME_MISMATCH},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.serverName);
    Options o;
    o.CAFiles = {pki_->caCert};
    o.ServerName = c.serverName;
    DialResult r = Dial(build(o, "localhost"), server_.port());
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.verify, c.verify) << r.error;
  }
}

// The server hands out the sni.test certificate only to a client that sends
// that name in SNI; a name that is an IP address is never sent.
TEST_F(TrustHandshakeTest, TheServerNameIsSentAsSNI) {
  startServer({"-servername", "sni.test", "-cert2", pki_->sniCert, "-key2", pki_->sniKey});
  Options o;
  o.CAFiles = {pki_->caCert};
  o.ServerName = "sni.test";
  DialResult r = Dial(build(o, "localhost"), server_.port());
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.reply, "gnip\n");

  o.ServerName = "127.0.0.1";
  r = Dial(build(o, "localhost"), server_.port());
  ASSERT_TRUE(r.ok) << r.error;
}

TEST_F(TrustHandshakeTest, AClientCertificateInOneFileIsPresented) {
  startClientAuthServer();
  Options o;
  o.CAFiles = {pki_->caCert};
  o.ClientCertFile = pki_->clientCombined;
  DialResult r = Dial(build(o, "localhost"), server_.port());
  ASSERT_TRUE(r.ok) << r.error << "\n" << server_.Log();
  EXPECT_EQ(r.reply, "gnip\n");
  EXPECT_NE(server_.Log().find("CN = Test Client"), std::string::npos) << server_.Log();
}

TEST_F(TrustHandshakeTest, AClientCertificateAndKeyInTwoFilesArePresented) {
  startClientAuthServer();
  Options o;
  o.CAFiles = {pki_->caCert};
  o.ClientCertFile = pki_->clientCert;
  o.ClientKeyFile = pki_->clientKey;
  DialResult r = Dial(build(o, "localhost"), server_.port());
  ASSERT_TRUE(r.ok) << r.error << "\n" << server_.Log();
  EXPECT_EQ(r.reply, "gnip\n");
  EXPECT_NE(server_.Log().find("CN = Test Client"), std::string::npos) << server_.Log();
}

TEST_F(TrustHandshakeTest, WithoutAClientCertificateTheServerRefuses) {
  startClientAuthServer();
  Options o;
  o.CAFiles = {pki_->caCert};
  DialResult r = Dial(build(o, "localhost"), server_.port());
  EXPECT_FALSE(r.ok);
  EXPECT_NE(r.error.find("certificate required"), std::string::npos) << r.error;
}

// Of two client certificates, the one issued by a CA the server names is
// sent, even when it comes second.
TEST_F(TrustHandshakeTest, TheClientCertificateTheServerAcceptsIsChosen) {
  startClientAuthServer();
  auto other = LoadX509KeyPair(pki_->otherClientCert, pki_->otherClientKey);
  ASSERT_TRUE(other) << other.error().Text();
  Options o;
  o.CAFiles = {pki_->caCert};
  o.Certificates = {*other};
  o.ClientCertFile = pki_->clientCombined;
  DialResult r = Dial(build(o, "localhost"), server_.port());
  ASSERT_TRUE(r.ok) << r.error << "\n" << server_.Log();
  EXPECT_NE(server_.Log().find("CN = Test Client"), std::string::npos) << server_.Log();
  EXPECT_EQ(server_.Log().find("CN = Other Client"), std::string::npos) << server_.Log();
}

TEST_F(TrustHandshakeTest, AMismatchedKeyFailsTheBuildWithoutDialling) {
  Options o;
  o.CAFiles = {pki_->caCert};
  o.ClientCertFile = pki_->clientCert;
  o.ClientKeyFile = pki_->otherClientKey;
  auto cfg = o.Build("localhost");
  ASSERT_FALSE(cfg);
  EXPECT_EQ(cfg.error().Text(), "reading the TLS client certificate " + pki_->clientCert + " and key " +
                                    pki_->otherClientKey + ": tls: private key does not match public key");
}

TEST_F(TrustHandshakeTest, LegacyRenegotiationNegotiatesTLS12) {
  startServer();
  Options o;
  o.CAFiles = {pki_->caCert};
  o.LegacyRenegotiation = true;
  DialResult r = Dial(build(o, "localhost"), server_.port());
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.version, TLS1_2_VERSION);
}

// How often s_server -state logged text.
int count(const std::string& log, const std::string& text) {
  int n = 0;
  for (std::size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
  return n;
}

// The server asks for a client certificate only after the first handshake,
// by renegotiating (as some servers do for one folder). The client's read
// carries the renegotiation through; the server sends its line only once
// the second handshake is finished, so the read returns after it.
TEST_F(TrustHandshakeTest, LegacyRenegotiationLetsTheServerAskForTheCertificateLater) {
  // Without a session to resume, the renegotiation is a full handshake in
  // which the server can ask for the certificate.
  auto started = server_.Start(pki_->dir, pki_->serverCert, pki_->serverKey,
                               {"-CAfile", pki_->caCert, "-state", "-no_cache", "-no_ticket"}, false);
  ASSERT_TRUE(started) << started.error().Text();
  Options o;
  o.CAFiles = {pki_->caCert};
  o.ClientCertFile = pki_->clientCombined;
  o.LegacyRenegotiation = true;
  testing::TLSClient client;
  DialResult r = client.Connect(build(o, "localhost"), server_.port());
  ASSERT_TRUE(r.ok) << r.error;
  ASSERT_TRUE(server_.WaitLog("read finished")) << server_.Log();
  EXPECT_EQ(count(server_.Log(), "read certificate verify"), 0) << "no certificate asked for yet";

  ASSERT_TRUE(server_.Type("R\n"));
  std::jthread typist([this] {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (count(server_.Log(), "read finished") < 2 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    server_.Type("hello\n");
  });
  auto line = client.ReadLine();
  typist.join();
  ASSERT_TRUE(line) << line.error().Text() << "\n" << server_.Log();
  EXPECT_EQ(*line, "hello\n");
  std::string log = server_.Log();
  EXPECT_EQ(count(log, "read finished"), 2) << log;
  EXPECT_EQ(count(log, "read certificate verify"), 1) << "the certificate went out in the renegotiation\n" << log;
  EXPECT_NE(SSL_get_certificate(client.ssl()), nullptr);
}

TEST_F(TrustHandshakeTest, WithoutLegacyRenegotiationTheServersRequestIsRefused) {
  auto started = server_.Start(pki_->dir, pki_->serverCert, pki_->serverKey, {"-CAfile", pki_->caCert, "-state"}, false);
  ASSERT_TRUE(started) << started.error().Text();
  Options o;
  o.CAFiles = {pki_->caCert};
  o.ClientCertFile = pki_->clientCombined;
  Config base;
  base.MaxVersion = VersionTLS12;
  o.Base = base;
  testing::TLSClient client;
  DialResult r = client.Connect(build(o, "localhost"), server_.port());
  ASSERT_TRUE(r.ok) << r.error;
  ASSERT_EQ(r.version, TLS1_2_VERSION);

  ASSERT_TRUE(server_.Type("R\n"));
  auto line = client.ReadLine();
  ASSERT_FALSE(line) << *line;
  EXPECT_NE(line.error().Text().find("handshake failure"), std::string::npos) << line.error().Text();
  std::string log = server_.Log();
  EXPECT_NE(log.find("no renegotiation"), std::string::npos) << log;
  EXPECT_EQ(count(log, "read finished"), 1) << log;
}

}  // namespace
}  // namespace trust

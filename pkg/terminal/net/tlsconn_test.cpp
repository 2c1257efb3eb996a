// The TLS start against real peers on 127.0.0.1: openssl s_server with the
// test PKI for each kind of failure and for clean sessions, a plain TCP
// listener that is no TLS server, and socat's TLS listener in front of
// inetutils telnetd.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include "drivekit/trust/certpool.hpp"
#include "drivekit/trust/keypair.hpp"
#include "drivekit/trust/loaders.hpp"
#include "pkg/base/testsupport/blocked.hpp"
#include "pkg/terminal/net/starttls.hpp"
#include "pkg/terminal/net/tlsconn.hpp"
#include "pkg/terminal/net/tlserror.hpp"
#include "pkg/terminal/net/testsupport/tlspeer.hpp"

namespace terminal::net {
namespace {

using namespace std::chrono_literals;
using testpeer::Cert;
using testpeer::Peer;

std::shared_ptr<trust::CertPool> poolOf(const std::string& file) {
  auto pool = std::make_shared<trust::CertPool>();
  EXPECT_FALSE(trust::LoadCertFile(*pool, file));
  return pool;
}

// Trusts the test CA and verifies "localhost" unless told otherwise.
trust::Config testConfig(const std::string& ca = "ca.pem", const std::string& client = "") {
  trust::Config c;
  c.ServerName = "localhost";
  c.RootCAs = poolOf(Cert(ca));
  if (!client.empty()) {
    auto kp = trust::LoadX509KeyPair(Cert(client + ".pem"), Cert(client + ".key"));
    EXPECT_TRUE(kp) << kp.error().Text();
    if (kp) c.Certificates.push_back(*kp);
  }
  return c;
}

// openssl s_server for one connection with the named certificate. -nbio:
// with blocking I/O s_server can sit in SSL_read waiting for the client
// while the greeting waits on its standard input.
std::unique_ptr<Peer> sServer(const std::string& cert, std::vector<std::string> extra = {}) {
  std::vector<std::string> argv = {"openssl", "s_server", "-accept", "127.0.0.1:0", "-naccept", "1", "-nbio",
                                   "-cert",   Cert(cert + ".pem"), "-key", Cert(cert + ".key")};
  // "@name" names a file of the test PKI, made at run time.
  for (auto& a : extra) argv.push_back(a.starts_with("@") ? Cert(a.substr(1)) : a);
  return std::make_unique<Peer>(argv);
}

struct Dialled {
  std::string addr;
  base::Result<std::unique_ptr<Conn>> conn;
};

Dialled dialTLS(int port, const trust::Config& cfg, base::Deadline dl = base::Deadline::After(15s)) {
  std::string addr = fmt::format("127.0.0.1:{}", port);
  auto tcp = DialTCP(dl, addr);
  if (!tcp) return {addr, std::unexpected(tcp.error())};
  return {addr, startTLS(dl, std::move(*tcp), addr, cfg)};
}

// A plain TCP listener on 127.0.0.1 that accepts one connection, writes
// `greeting` (if any) and then holds the connection open until destroyed.
class PlainListener {
 public:
  explicit PlainListener(std::string greeting) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    ::listen(fd_, 4);
    socklen_t len = sizeof sa;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    thread_ = std::thread([this, greeting] {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      if (!greeting.empty()) [[maybe_unused]] auto n = ::write(c, greeting.data(), greeting.size());
      char buf[4096];
      while (::read(c, buf, sizeof buf) > 0) {
      }
      ::close(c);
    });
  }
  ~PlainListener() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  int Port() const { return port_; }

 private:
  int fd_;
  int port_;
  std::thread thread_;
};

// The sentence starts of describeTLS, by row.
constexpr std::string_view kNameRow = "the server's certificate is for another name: set the TLS server name";
constexpr std::string_view kInvalidRow = "the server's certificate isn't valid (expired, or not yet valid)";
constexpr std::string_view kUnknownCARow = "the server's certificate is from a CA this computer doesn't trust";
constexpr std::string_view kNotTLSRow = "doesn't answer in TLS: it may be plain telnet";
constexpr std::string_view kCertRequiredRow = "wants a client certificate signed by a CA it trusts";
constexpr std::string_view kRefusedRow = "refused the client certificate: use one its CA signed";

struct FailureCase {
  std::string name;
  std::string serverCert;
  std::vector<std::string> serverArgs;
  std::string clientCA;
  std::string clientCert;
  std::string_view row;  // empty: the last row "addr: TLS: ..."
  std::optional<long> verify;
  std::optional<int> alert;
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class TLSFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(TLSFailure, DialFailsWithTheSentenceOfItsKind) {
  const FailureCase& tc = GetParam();
  auto server = sServer(tc.serverCert, tc.serverArgs);
  int port = server->PortAfter("ACCEPT 127.0.0.1:");
  ASSERT_GT(port, 0) << server->Output();
  auto d = dialTLS(port, testConfig(tc.clientCA, tc.clientCert));
  ASSERT_FALSE(d.conn) << "dial succeeded";
  const base::Error& err = d.conn.error();
  base::Error cause = err.Cause();
  EXPECT_TRUE(err.Text().starts_with(d.addr)) << err.Text();
  if (tc.row.empty()) {
    EXPECT_EQ(err.Text(), d.addr + ": TLS: " + cause.Text());
  } else {
    EXPECT_NE(err.Text().find(tc.row), std::string::npos) << err.Text();
    EXPECT_TRUE(err.Text().ends_with("(" + cause.Text() + ")")) << err.Text();
  }
  EXPECT_EQ(VerifyCodeOf(err), tc.verify) << err.Text();
  EXPECT_EQ(AlertCodeOf(err), tc.alert) << err.Text();
  EXPECT_TRUE(isTLSError(cause)) << cause.Text();
}

INSTANTIATE_TEST_SUITE_P(
    SServer, TLSFailure,
    ::testing::Values(
        FailureCase{"WrongHostName", "other", {}, "ca.pem", "", kNameRow, X509_V_ERR_HOSTNAME_MISMATCH, {}},
        FailureCase{"Expired", "expired", {}, "ca.pem", "", kInvalidRow, X509_V_ERR_CERT_HAS_EXPIRED, {}},
        FailureCase{"UnknownCA",
                    "good",
                    {},
                    "rogueca.pem",
                    "",
                    kUnknownCARow,
                    X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY,
                    {}},
        FailureCase{"SelfSigned", "self", {}, "ca.pem", "", kUnknownCARow, X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT, {}},
        // TLS 1.3: the server checks the (missing) client certificate after
        // the client's handshake is done, so the probe read meets the alert.
        FailureCase{"ClientCertRequiredAfterHandshake",
                    "good",
                    {"-Verify", "1", "-CAfile", "@ca.pem"},
                    "ca.pem",
                    "",
                    kCertRequiredRow,
                    {},
                    TLS13_AD_CERTIFICATE_REQUIRED},
        FailureCase{"ClientCertFromUnknownCA",
                    "good",
                    // No list of accepted CAs, so the client offers its certificate.
                    {"-Verify", "1", "-CAfile", "@ca.pem", "-no_ca_names", "-verify_return_error"},
                    "ca.pem",
                    "rogue",
                    kRefusedRow,
                    {},
                    SSL_AD_UNKNOWN_CA},
        // TLS 1.2 refuses a missing client certificate inside the handshake
        // with a generic alert: the last row.
        FailureCase{"HandshakeFailureAlert",
                    "good",
                    {"-Verify", "1", "-CAfile", "@ca.pem", "-tls1_2"},
                    "ca.pem",
                    "",
                    "",
                    {},
                    SSL_AD_HANDSHAKE_FAILURE}),
    [](const auto& info) { return info.param.name; });

TEST(StartTLS, PlainTCPServerIsNotATLSRecord) {
  // What a telnet server says first: DO TTYPE, then a banner.
  PlainListener plain("\xff\xfd\x18\xff\xfd\x20\r\nDebian GNU/Linux\r\nlogin: ");
  auto d = dialTLS(plain.Port(), testConfig());
  ASSERT_FALSE(d.conn);
  EXPECT_EQ(d.conn.error().Text(),
            d.addr +
                " doesn't answer in TLS: it may be plain telnet; turn TLS off, or use the server's TLS port (often "
                "992) (tls: first record does not look like a TLS handshake)");
  EXPECT_TRUE(d.conn.error().Is(ErrNotTLSRecord));
}

TEST(StartTLS, HandshakeGivesUpAtTheDeadline) {
  PlainListener silent("");
  trust::Config cfg = testConfig();
  auto start = std::chrono::steady_clock::now();
  auto d = dialTLS(silent.Port(), cfg, base::Deadline::After(300ms));
  ASSERT_FALSE(d.conn);
  EXPECT_EQ(d.conn.error().Text(), d.addr + ": TLS: context deadline exceeded");
  EXPECT_TRUE(d.conn.error().Is(base::ErrDeadlineExceeded));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

TEST(StartTLS, HandshakeStopsWhenCancelled) {
  PlainListener silent("");
  trust::Config cfg = testConfig();
  auto dl = base::Deadline::After(60s);
  // Cancelled once the dial waits on the silent server.
  std::jthread canceller([dl, dialer = qdtest::ThreadId()] {
    (void)qdtest::BlockedIn(dialer);
    dl.Cancel();
  });
  auto d = dialTLS(silent.Port(), cfg, dl);
  ASSERT_FALSE(d.conn);
  EXPECT_TRUE(d.conn.error().Is(base::ErrCanceled)) << d.conn.error().Text();
}

TEST(StartTLS, ServerClosingAfterHandshakeIsEndOfStream) {
  // socat completes the handshake, then its command ends at once and it
  // closes the connection.
  int port = testpeer::FreePort();
  Peer socat({"socat",
              fmt::format("OPENSSL-LISTEN:{},bind=127.0.0.1,reuseaddr,fork,cert={},key={},verify=0", port,
                          Cert("good.pem"), Cert("good.key")),
              "EXEC:true"});
  ASSERT_TRUE(testpeer::WaitListening(port)) << socat.Output();
  auto d = dialTLS(port, testConfig());
  ASSERT_FALSE(d.conn);
  EXPECT_EQ(d.conn.error().Text(), d.addr + ": TLS: EOF");
  EXPECT_TRUE(d.conn.error().Is(base::ErrEOF));
  EXPECT_FALSE(isTLSError(d.conn.error().Cause()));
}

TEST(StartTLS, GreetingWithinTheProbeIsTheFirstDataRead) {
  auto server = sServer("good");
  // Queued before the connection: s_server sends it right after the handshake.
  ASSERT_TRUE(server->Send("220 greeting from the host\n"));
  int port = server->PortAfter("ACCEPT 127.0.0.1:");
  ASSERT_GT(port, 0);
  auto d = dialTLS(port, testConfig());
  ASSERT_TRUE(d.conn) << d.conn.error().Text();
  Conn& c = **d.conn;
  // Small reads: the probe's bytes come out in order, in pieces.
  std::string got;
  uint8_t buf[5];
  while (got.size() < 27) {
    auto n = c.Read(buf);
    ASSERT_TRUE(n) << n.error().Text();
    got.append(reinterpret_cast<char*>(buf), *n);
  }
  EXPECT_EQ(got, "220 greeting from the host\n");
  // Later data follows the probe's.
  ASSERT_TRUE(server->Send("0123 more\n"));
  got.clear();
  while (got.size() < 10) {
    auto n = c.Read(buf);
    ASSERT_TRUE(n) << n.error().Text();
    got.append(reinterpret_cast<char*>(buf), *n);
  }
  EXPECT_EQ(got, "0123 more\n");
  std::string hello = "456 from the client\n";
  ASSERT_TRUE(c.Write({reinterpret_cast<const uint8_t*>(hello.data()), hello.size()}));
  EXPECT_TRUE(server->WaitFor(hello));
}

TEST(StartTLS, SilentServerDialsAfterTheProbeAndCloseWakesTheRead) {
  auto server = sServer("good");
  int port = server->PortAfter("ACCEPT 127.0.0.1:");
  ASSERT_GT(port, 0);
  auto start = std::chrono::steady_clock::now();
  auto d = dialTLS(port, testConfig());
  ASSERT_TRUE(d.conn) << d.conn.error().Text();
  EXPECT_GE(std::chrono::steady_clock::now() - start, kTLSProbeWait - 50ms);
  Conn& c = **d.conn;
  std::atomic<bool> returned{false};
  std::atomic<pid_t> readerTid{0};
  base::Error readErr;
  std::jthread reader([&] {
    readerTid = qdtest::ThreadId();
    uint8_t buf[64];
    auto n = c.Read(buf);
    if (!n) readErr = n.error();
    returned = true;
  });
  // Close once the read waits, so that it is the close that wakes it.
  EXPECT_TRUE(qdtest::BlockedIn(readerTid)) << "the read should wait on the connection";
  EXPECT_FALSE(c.Close());
  reader.join();
  EXPECT_TRUE(readErr.Is(ErrNetClosed)) << readErr.Text();
  EXPECT_TRUE(c.Close().Is(ErrNetClosed));
}

TEST(StartTLS, ClientCertificateAcceptedAndVerificationCanBeSkipped) {
  {
    auto server = sServer("good", {"-Verify", "1", "-CAfile", "@ca.pem"});
    ASSERT_TRUE(server->Send("220 hi\n"));
    int port = server->PortAfter("ACCEPT 127.0.0.1:");
    ASSERT_GT(port, 0);
    auto d = dialTLS(port, testConfig("ca.pem", "client"));
    ASSERT_TRUE(d.conn) << d.conn.error().Text();
    uint8_t buf[16];
    auto n = (*d.conn)->Read(buf);
    ASSERT_TRUE(n);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), *n), "220 hi\n");
  }
  {
    auto server = sServer("self");
    int port = server->PortAfter("ACCEPT 127.0.0.1:");
    ASSERT_GT(port, 0);
    trust::Config c = testConfig();
    c.InsecureSkipVerify = true;
    auto d = dialTLS(port, c);
    EXPECT_TRUE(d.conn) << d.conn.error().Text();
  }
}

// Host output floods in while keys go out, on two threads over one SSL:
// both directions arrive whole and in order (and ThreadSanitizer builds see
// no race).
TEST(StartTLS, FloodWhileWritingKeys) {
  auto server = sServer("good");
  int port = server->PortAfter("ACCEPT 127.0.0.1:");
  ASSERT_GT(port, 0);
  auto d = dialTLS(port, testConfig());
  ASSERT_TRUE(d.conn) << d.conn.error().Text();
  Conn& c = **d.conn;

  // Lines of digits only: s_server reads a line starting with a letter on
  // its standard input as a command.
  std::string flood;
  for (int i = 0; flood.size() < (2u << 20); ++i) flood += fmt::format("{:08d} 0123456789012345678901234567890123456789\n", i);
  std::string keys;
  for (int i = 0; i < 2000; ++i) keys += fmt::format("k{:05d};", i);

  std::jthread feeder([&] { server->Send(flood); });
  std::jthread typist([&] {
    for (size_t off = 0; off < keys.size(); off += 7) {
      auto w = c.Write({reinterpret_cast<const uint8_t*>(keys.data()) + off, 7});
      if (!w) {
        ADD_FAILURE() << w.error().Text();
        return;
      }
    }
  });
  std::string got;
  got.reserve(flood.size());
  std::vector<uint8_t> buf(16384);
  while (got.size() < flood.size()) {
    auto n = c.Read(buf);
    ASSERT_TRUE(n) << n.error().Text();
    got.append(reinterpret_cast<char*>(buf.data()), *n);
  }
  typist.join();
  EXPECT_TRUE(got == flood) << "host output corrupted";
  EXPECT_TRUE(server->WaitFor(keys)) << "keys corrupted or lost";
}

// A peer that stops reading: the write fails at the write deadline (the
// reader beside it is not held up), and a Close wakes a blocked Write and
// Read alike.
TEST(StartTLS, StalledPeerWriteDeadlineAndClose) {
  int port = testpeer::FreePort();
  // socat passes what it reads to a program that never reads: once the pipe
  // and the socket buffers are full, nothing moves.
  Peer socat({"socat",
              fmt::format("OPENSSL-LISTEN:{},bind=127.0.0.1,reuseaddr,fork,cert={},key={},verify=0", port,
                          Cert("good.pem"), Cert("good.key")),
              "SYSTEM:sleep 60"});
  ASSERT_TRUE(testpeer::WaitListening(port)) << socat.Output();
  auto d = dialTLS(port, testConfig());
  ASSERT_TRUE(d.conn) << d.conn.error().Text();
  Conn& c = **d.conn;
  std::atomic<bool> readReturned{false};
  std::jthread reader([&] {
    uint8_t buf[64];
    auto n = c.Read(buf);
    readReturned = true;
  });
  std::vector<uint8_t> big(64u << 20, 'x');
  c.SetWriteDeadline(Conn::Clock::now() + 500ms);
  auto w = c.Write(big);
  ASSERT_FALSE(w);
  EXPECT_TRUE(w.error().Is(ErrTimeout)) << w.error().Text();
  EXPECT_FALSE(readReturned.load());

  c.SetWriteDeadline(std::nullopt);
  base::Error writeErr;
  std::atomic<pid_t> writerTid{0};
  std::jthread writer([&] {
    writerTid = qdtest::ThreadId();
    auto w2 = c.Write(big);
    if (!w2) writeErr = w2.error();
  });
  EXPECT_TRUE(qdtest::BlockedIn(writerTid)) << "the write should wait for the peer";
  EXPECT_FALSE(c.Close());
  writer.join();
  reader.join();
  EXPECT_TRUE(writeErr.Is(ErrNetClosed)) << writeErr.Text();
}

// socat's TLS listener in front of inetutils telnetd: the telnet server's
// first negotiation arrives within the probe and is the first data read.
TEST(StartTLS, TelnetdBehindSocat) {
  if (::access("/usr/sbin/telnetd", X_OK) != 0) GTEST_SKIP() << "inetutils-telnetd is not installed";
  int port = testpeer::FreePort();
  Peer socat({"socat",
              fmt::format("OPENSSL-LISTEN:{},bind=127.0.0.1,reuseaddr,fork,cert={},key={},verify=0", port, Cert("good.pem"),
                          Cert("good.key")),
              "EXEC:/usr/sbin/telnetd -h -E /bin/cat"});
  ASSERT_TRUE(testpeer::WaitListening(port)) << socat.Output();
  auto d = dialTLS(port, testConfig());
  ASSERT_TRUE(d.conn) << d.conn.error().Text();
  uint8_t buf[64];
  auto n = (*d.conn)->Read(buf);
  ASSERT_TRUE(n) << n.error().Text();
  ASSERT_GE(*n, 3u);
  EXPECT_EQ(buf[0], 255) << "telnet negotiation expected first";
}

TEST(DescribeTLS, FirstMatchingRowWins) {
  struct Case {
    base::Error err;
    std::string want;
  };
  const std::string a = "host:992";
  std::vector<Case> cases = {
      {VerifyError(X509_V_ERR_HOSTNAME_MISMATCH),
       "host:992: the server's certificate is for another name: set the TLS server name, or ignore invalid "
       "certificates (tls: failed to verify certificate: hostname mismatch)"},
      {VerifyError(X509_V_ERR_IP_ADDRESS_MISMATCH), std::string(kNameRow)},
      {VerifyError(X509_V_ERR_CERT_NOT_YET_VALID),
       "host:992: the server's certificate isn't valid (expired, or not yet valid): ignore invalid certificates to "
       "connect all the same (tls: failed to verify certificate: certificate is not yet valid)"},
      {VerifyError(X509_V_ERR_INVALID_PURPOSE), std::string(kInvalidRow)},
      {VerifyError(X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN),
       "host:992: the server's certificate is from a CA this computer doesn't trust: add the CA certificate in the "
       "connection's TLS settings, or ignore invalid certificates (tls: failed to verify certificate: self-signed "
       "certificate in certificate chain)"},
      {VerifyError(X509_V_ERR_CERT_SIGNATURE_FAILURE), std::string(kUnknownCARow)},
      {ErrNotTLSRecord, std::string(kNotTLSRow)},
      {AlertError(TLS13_AD_CERTIFICATE_REQUIRED),
       "host:992 wants a client certificate signed by a CA it trusts: set one in the connection's TLS settings (tls: "
       "received alert: certificate required)"},
      {AlertError(SSL_AD_BAD_CERTIFICATE), std::string(kRefusedRow)},
      {AlertError(SSL_AD_CERTIFICATE_UNKNOWN), std::string(kRefusedRow)},
      {AlertError(SSL_AD_UNKNOWN_CA), std::string(kRefusedRow)},
      {AlertError(SSL_AD_PROTOCOL_VERSION), "host:992: TLS: tls: received alert: protocol version"},
      {base::ErrEOF, "host:992: TLS: EOF"},
      // The words of an alert in a text decide nothing: only codes do.
      {base::Error::New("remote error: certificate required"), "host:992: TLS: remote error: certificate required"},
      // A wrapped cause is still found.
      {base::Error::Wrap("read", VerifyError(X509_V_ERR_CERT_HAS_EXPIRED)), std::string(kInvalidRow)},
  };
  for (const auto& c : cases) {
    base::Error got = describeTLS(a, c.err);
    EXPECT_NE(got.Text().find(c.want), std::string::npos) << got.Text() << "\nwant: " << c.want;
    EXPECT_TRUE(got.Is(c.err)) << "the failure must stay reachable";
  }
}

TEST(IsTLSError, TLSLayerFailuresOnly) {
  EXPECT_TRUE(isTLSError(AlertError(SSL_AD_BAD_RECORD_MAC)));
  EXPECT_TRUE(isTLSError(VerifyError(X509_V_ERR_CERT_HAS_EXPIRED)));
  EXPECT_TRUE(isTLSError(base::Error::WithCause("tls: decryption failed", ErrTLSFailure)));
  EXPECT_TRUE(isTLSError(base::Error::Wrap("read", ErrNotTLSRecord)));
  EXPECT_FALSE(isTLSError(base::ErrEOF));
  EXPECT_FALSE(isTLSError(SysError("read", ECONNRESET)));
  EXPECT_FALSE(isTLSError(ErrNetClosed));
  EXPECT_FALSE(isTLSError(base::Error::New("tls: looks like one by its text only")));
  EXPECT_FALSE(isTLSError(base::Error()));
}

}  // namespace
}  // namespace terminal::net

// Dialling telnet and raw sessions with TLS on: socat's TLS listener in front
// of inetutils telnetd (running our test program) or of a plain command.
#include <openssl/ssl.h>

#include <chrono>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "drivekit/trust/loaders.hpp"
#include "pkg/terminal/net/rawtcp.hpp"
#include "pkg/terminal/net/telnet.hpp"
#include "pkg/terminal/net/testsupport/loopback.hpp"
#include "pkg/terminal/net/tlserror.hpp"
#include "pkg/terminal/net/testsupport/tlspeer.hpp"

namespace terminal::net {
namespace {

using namespace std::chrono_literals;
using testpeer::Cert;
using testpeer::Peer;
using testutil::Bytes;

// Trusts the test CA and verifies "localhost".
TelnetOptions TLSOptions() {
  trust::Config c;
  c.ServerName = "localhost";
  auto pool = std::make_shared<trust::CertPool>();
  // An Error is true when it holds a failure, so EXPECT_FALSE demands success here. ASSERT macros
  // cannot be used in a function that returns a value.
  EXPECT_FALSE(trust::LoadCertFile(*pool, Cert("ca.pem")));
  c.RootCAs = pool;
  TelnetOptions o;
  o.TLS = c;
  return o;
}

// With fork, socat goes on listening after it accepts a connection. verify=0 lets clients connect
// without a certificate.
std::string TLSListen(int port, bool fork = true) {
  return fmt::format("OPENSSL-LISTEN:{},bind=127.0.0.1,reuseaddr{},cert={},key={},verify=0", port,
                     fork ? ",fork" : "", Cert("good.pem"), Cert("good.key"));
}

bool HaveTelnetd() { return ::access("/usr/sbin/telnetd", X_OK) == 0; }

// Runs a whole session to show that terminal type, window size and resizing still work when telnet
// is carried inside TLS.
TEST(TelnetTLS, SessionThroughTelnetdInsideTLS) {
  if (!HaveTelnetd()) GTEST_SKIP() << "inetutils-telnetd is not installed";
  int port = testpeer::FreePort();
  Peer socat({"socat", TLSListen(port), fmt::format("EXEC:/usr/sbin/telnetd -h -E {}", TELNET_TESTPROG)});
  ASSERT_TRUE(testpeer::WaitListening(port)) << socat.Output();
  std::string addr = fmt::format("127.0.0.1:{}", port);
  auto t = DialTelnetWith(base::Deadline::After(15s), addr, "vt100", 100, 30, TLSOptions());
  ASSERT_TRUE(t) << t.error().Text();
  ASSERT_NE(dynamic_cast<telnet*>(t->get()), nullptr);
  testutil::Collector out(t->get());
  ASSERT_TRUE(out.WaitFor("READY")) << out.Out();
  std::string o = out.Out();
  // The test program prints rows before columns, the reverse of the dial arguments: 100 columns by
  // 30 rows reads as 30 100.
  EXPECT_NE(o.find("SIZE=30 100"), std::string::npos) << o;
  std::string lower = o;
  // Case is ignored because the transport sends the type as VT100. The cast to unsigned char is
  // needed since tolower is undefined for negative values other than EOF.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_NE(lower.find("term=vt100\r"), std::string::npos) << o;
  // Marks where the output stood before the resize, so the new size is looked for after this
  // point.
  size_t mark = o.size();
  EXPECT_FALSE((*t)->Resize(90, 20));
  // Ends in a bare CR, which Write follows with a NUL unless binary mode is on.
  std::string cmd = "size\r";
  ASSERT_TRUE((*t)->Write(Bytes(cmd.begin(), cmd.end())));
  EXPECT_TRUE(out.WaitFor("SIZE=20 90", mark)) << out.Out();
  // Closing comes before WaitEnd because it is what ends the collector's reading.
  EXPECT_FALSE((*t)->Close());
  ASSERT_TRUE(out.WaitEnd());
  EXPECT_EQ((*t)->Wait().second.Text(), "the connection was closed");
}

TEST(TelnetTLS, PlainTelnetServerIsToldApart) {
  if (!HaveTelnetd()) GTEST_SKIP() << "inetutils-telnetd is not installed";
  int port = testpeer::FreePort();
  Peer socat({"socat", fmt::format("TCP-LISTEN:{},bind=127.0.0.1,reuseaddr,fork", port),
              "EXEC:/usr/sbin/telnetd -h -E /bin/cat"});
  ASSERT_TRUE(testpeer::WaitListening(port)) << socat.Output();
  std::string addr = fmt::format("127.0.0.1:{}", port);
  // The dial itself has to fail, since the TLS handshake runs before a transport is returned.
  auto t = DialTelnetWith(base::Deadline::After(15s), addr, "", 80, 24, TLSOptions());
  ASSERT_FALSE(t);
  // Only the start is compared, which leaves room for the underlying failure after the sentence.
  EXPECT_TRUE(t.error().Text().starts_with(addr + " doesn't answer in TLS: it may be plain telnet; turn TLS off"))
      << t.error().Text();
}

TEST(RawTLS, BytesPassUnchangedInsideTLS) {
  int port = testpeer::FreePort();
  Peer socat({"socat", TLSListen(port), "EXEC:cat"});
  ASSERT_TRUE(testpeer::WaitListening(port)) << socat.Output();
  TelnetOptions o = TLSOptions();
  o.Raw = true;
  auto t = DialTelnetWith(base::Deadline::After(15s), fmt::format("127.0.0.1:{}", port), "", 80, 24, o);
  ASSERT_TRUE(t) << t.error().Text();
  ASSERT_NE(dynamic_cast<rawConn*>(t->get()), nullptr);
  // All byte values are sent because 255 and 13 are the ones a telnet layer would alter, by
  // doubling the first or adding a NUL after the second.
  Bytes all(256);
  for (int i = 0; i < 256; ++i) all[i] = static_cast<uint8_t>(i);
  // A failed write counts as 0 here, so it shows up as a mismatch with 256.
  ASSERT_EQ((*t)->Write(all).value_or(0), 256u);
  Bytes got;
  uint8_t b[512];
  // A stream may deliver the echo in several pieces, so reads are added up until 256 bytes are in.
  while (got.size() < 256) {
    auto r = (*t)->Read(b);
    ASSERT_TRUE(r) << r.error().Text();
    got.insert(got.end(), b, b + *r);
  }
  EXPECT_EQ(got, all);
  EXPECT_FALSE((*t)->Close());
}

// A connection whose reads fail with a given error, standing for a TLS
// connection that broke in a known way.
class FailingConn final : public Conn {
 public:
  explicit FailingConn(base::Error err) : err_(std::move(err)) {}
  base::Result<size_t> Read(std::span<uint8_t>) override { return std::unexpected(err_); }
  // Claims full success, so reading is the only thing that can fail in these cases.
  base::Result<size_t> Write(std::span<const uint8_t> p) override { return p.size(); }
  base::Error Close() override { return base::Error(); }
  void SetReadDeadline(std::optional<Clock::time_point>) override {}
  void SetWriteDeadline(std::optional<Clock::time_point>) override {}
  std::string LocalAddr() const override { return ""; }
  std::string RemoteAddr() const override { return ""; }

 private:
  base::Error err_;
};

// Gives the same failure to both transports and compares what Wait says. With an address set, a
// connection reset is where they differ: telnet reports a plain close, while raw adds the address
// and cause.
TEST(TLSWait, WordingOfTheFailureThatEndedReading) {
  const base::Error reset = SysError("read", ECONNRESET);
  const base::Error alert = AlertError(SSL_AD_BAD_CERTIFICATE);
  const std::string closed = "the connection was closed";
  struct Case {
    const char* name;
    base::Error readErr;
    std::string addr;  // empty: no TLS
    std::string telnetWait, rawWait;
  };
  const std::vector<Case> cases = {
      {"plain, reset", reset, "", closed, closed},
      {"plain, end of stream", base::ErrEOF, "", closed, closed},
      // The raw transport words any TLS-connection failure but the end; the
      // telnet transport only the TLS layer's own.
      {"TLS, reset", reset, "h:992", closed, closed + ": h:992: TLS: read: Connection reset by peer"},
      {"TLS, end of stream", base::ErrEOF, "h:992", closed, closed},
      {"TLS, alert", alert, "h:992", closed + ": h:992 refused the client certificate: use one its CA signed (" +
                                         alert.Text() + ")",
       closed + ": h:992 refused the client certificate: use one its CA signed (" + alert.Text() + ")"},
  };
  for (const auto& c : cases) {
    uint8_t b[8];
    rawConn raw(std::make_shared<FailingConn>(c.readErr), c.addr);
    // Reading has to fail before Wait is called, because Wait words what that read left behind.
    EXPECT_FALSE(raw.Read(b));
    auto [rc, rerr] = raw.Wait();
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(rerr.Text(), c.rawWait) << c.name;

    telnet t(std::make_shared<FailingConn>(c.readErr), "", 80, 24, {});
    // Set before the read, since telnet checks the address at the moment the read fails.
    t.SetAddr(c.addr);
    EXPECT_FALSE(t.Read(b));
    auto [tc, terr] = t.Wait();
    EXPECT_EQ(tc, 0);
    EXPECT_EQ(terr.Text(), c.telnetWait) << c.name;
    // The plain sentence carries no cause, so only longer wordings are checked for the original
    // error.
    if (terr.Text() != closed) {
      // The sentence keeps the failure reachable.
      EXPECT_TRUE(base::Is(terr, c.readErr)) << c.name;
    }
  }
}

}  // namespace
}  // namespace terminal::net

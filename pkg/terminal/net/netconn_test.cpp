/*
 * Checks address splitting and parsing, TCP dialling and the connection itself, the last two over
 * real loopback sockets. The string functions run through tables of inputs and expected results,
 * error texts included. The dialling tests cover success, refusal, malformed addresses and a
 * connect that hangs until a deadline or a cancellation ends it. The connection tests play the
 * peer by hand on the accepted descriptor, with threads where one call must be blocked while
 * another acts. The 10 s and 20 s limits are generous bounds against a hang, not measurements.
 */
#include "pkg/terminal/net/netconn.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/base/testsupport/blocked.hpp"
#include "pkg/terminal/net/testsupport/loopback.hpp"

namespace terminal::net {
namespace {

using namespace std::chrono_literals;

// An empty err marks an input that must be accepted, and such an input must also come back
// unchanged from JoinHostPort. So "[::1]:23" splits into "::1" and "23", and the colon in the host
// brings the brackets back.
TEST(SplitHostPort, Table) {
  struct Case {
    std::string in, host, port, err;
  };
  // Without brackets "::1:23" does not show where the host ends, so it is refused, while an empty
  // host or an empty port is accepted.
  const Case cases[] = {
      {"example.org:23", "example.org", "23", ""},
      {"127.0.0.1:992", "127.0.0.1", "992", ""},
      {"[::1]:23", "::1", "23", ""},
      {"[fe80::1%eth0]:23", "fe80::1%eth0", "23", ""},
      {":23", "", "23", ""},
      {"host:", "host", "", ""},
      {"host", "", "", "address host: missing port in address"},
      {"::1:23", "", "", "address ::1:23: too many colons in address"},
      {"[::1]", "", "", "address [::1]: missing port in address"},
      {"[::1]x:23", "", "", "address [::1]x:23: missing port in address"},
      {"[::1]:23:4", "", "", "address [::1]:23:4: too many colons in address"},
      {"[::1:23", "", "", "address [::1:23: missing ']' in address"},
      {"a[b:23", "", "", "address a[b:23: unexpected '[' in address"},
      {"a]b:23", "", "", "address a]b:23: unexpected ']' in address"},
  };
  for (const auto& c : cases) {
    auto r = SplitHostPort(c.in);
    if (c.err.empty()) {
      ASSERT_TRUE(r) << c.in << ": " << r.error().Text();
      EXPECT_EQ(r->host, c.host) << c.in;
      EXPECT_EQ(r->port, c.port) << c.in;
      EXPECT_EQ(JoinHostPort(r->host, r->port), c.in[0] == ':' ? c.in : c.in) << c.in;
    } else {
      ASSERT_FALSE(r) << c.in;
      EXPECT_EQ(r.error().Text(), c.err);
    }
  }
}

TEST(ParseIP, Table) {
  struct Case {
    std::string in;
    bool ok, v4;
    std::string out;
  };
  const Case cases[] = {
      {"127.0.0.1", true, true, "127.0.0.1"},
      {"255.255.255.255", true, true, "255.255.255.255"},
      {"::1", true, false, "::1"},
      {"2001:DB8::1", true, false, "2001:db8::1"},
      {"::ffff:10.0.0.1", true, false, "::ffff:10.0.0.1"},
      {"256.0.0.1", false, false, ""},
      {"1.2.3", false, false, ""},
      {"1.2.3.4 ", false, false, ""},
      {"localhost", false, false, ""},
      {"[::1]", false, false, ""},
      {"", false, false, ""},
  };
  for (const auto& c : cases) {
    auto ip = ParseIP(c.in);
    ASSERT_EQ(ip.has_value(), c.ok) << c.in;
    if (!ip) continue;
    EXPECT_EQ(ip->v4, c.v4) << c.in;
    EXPECT_EQ(ip->String(), c.out) << c.in;
  }
  EXPECT_EQ(*ParseIP("10.0.0.1"), *ParseIP("10.0.0.1"));
}

using testutil::Listener;

TEST(DialTCP, ExchangesBytesBothWays) {
  Listener l;
  auto c = DialTCP(base::Deadline::After(10s), l.Addr());
  ASSERT_TRUE(c) << c.error().Text();
  int s = l.Accept();
  ASSERT_GE(s, 0);
  EXPECT_EQ((*c)->RemoteAddr(), l.Addr());
  // The 0 and the 255 show that the bytes travel as binary data, not as text that would stop at
  // the zero.
  const uint8_t hello[] = {'h', 'i', 0, 255};
  ASSERT_TRUE((*c)->Write(hello));
  uint8_t got[8];
  ASSERT_EQ(::read(s, got, sizeof got), 4);
  EXPECT_EQ(std::vector<uint8_t>(got, got + 4), std::vector<uint8_t>(hello, hello + 4));
  ASSERT_EQ(::write(s, "yo", 2), 2);
  auto n = (*c)->Read(got);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 2u);
  ::close(s);
  // The peer had read everything before it closed, so the stream ends in order rather than with a
  // reset, and Read reports that as an error, not as a count of 0.
  auto eof = (*c)->Read(got);
  ASSERT_FALSE(eof);
  EXPECT_TRUE(base::Is(eof.error(), base::ErrEOF));
}

TEST(DialTCP, ResolvesLocalhostOnHelperThread) {
  Listener l;
  auto c = DialTCP(base::Deadline::After(10s), "localhost:" + std::to_string(l.port));
  // localhost may resolve to ::1 first, which is refused; 127.0.0.1 follows.
  ASSERT_TRUE(c) << c.error().Text();
}

TEST(DialTCP, RefusedPortNamesTheAddress) {
  // The port number outlives the listener, which is gone at the end of the inner block, so the
  // dial meets a port where nobody listens.
  int port;
  {
    Listener l;
    port = l.port;
  }
  std::string addr = "127.0.0.1:" + std::to_string(port);
  auto c = DialTCP(base::Deadline::After(10s), addr);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Text(), "dial tcp " + addr + ": connect: Connection refused");
}

TEST(DialTCP, BadAddresses) {
  EXPECT_EQ(DialTCP(base::Deadline::After(1s), "nohost").error().Text(),
            "dial tcp: address nohost: missing port in address");
  // SplitHostPort accepts an empty port, but a dial needs one and must refuse it. The doubled
  // colon in the text is the address's own, followed by the separator.
  EXPECT_EQ(DialTCP(base::Deadline::After(1s), "127.0.0.1:").error().Text(),
            "dial tcp: address 127.0.0.1:: missing port in address");
  // 99999 is above 65535, the highest TCP port; only the failure is checked, not its text.
  EXPECT_FALSE(DialTCP(base::Deadline::After(1s), "127.0.0.1:99999"));
}

// A listener whose queue is full drops further handshakes, so a connect to it
// hangs until the deadline or a cancellation ends it.
struct FullListener {
  Listener l{0};
  std::vector<int> fillers;
  FullListener() {
    // Non-blocking connects return at once whether or not the handshake completes, so the results
    // are ignored. Nothing accepts these connections, and the descriptors stay open until the
    // destructor.
    for (int i = 0; i < 8; ++i) {
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      sa.sin_port = htons(l.port);
      ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
      fillers.push_back(fd);
    }
  }
  ~FullListener() {
    for (int fd : fillers) ::close(fd);
  }
};

TEST(DialTCP, DeadlineEndsAHangingConnect) {
  FullListener f;
  auto t0 = std::chrono::steady_clock::now();
  auto c = DialTCP(base::Deadline::After(300ms), f.l.Addr());
  ASSERT_FALSE(c);
  EXPECT_TRUE(base::Is(c.error(), base::ErrDeadlineExceeded)) << c.error().Text();
  // The bound is far above the 300 ms deadline, so a loaded machine passes and only a dial that
  // ignores its deadline fails.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 20s);
}

TEST(DialTCP, CancelEndsAHangingConnect) {
  FullListener f;
  base::Deadline dl;  // no time limit
  // The lambda borrows dl and f, which are declared before fut and so destroyed after it; the
  // destructor of a future from std::async waits for its thread.
  auto fut = std::async(std::launch::async, [&] { return DialTCP(dl, f.l.Addr()); });
  // Still running after 200 ms means that the cancellation below ends a dial in progress, not one
  // that had already failed.
  EXPECT_EQ(fut.wait_for(200ms), std::future_status::timeout);
  dl.Cancel();
  ASSERT_EQ(fut.wait_for(20s), std::future_status::ready);
  auto c = fut.get();
  ASSERT_FALSE(c);
  EXPECT_TRUE(base::Is(c.error(), base::ErrCanceled)) << c.error().Text();
}

TEST(DialTCP, CancelledBeforeLookupFailsAtOnce) {
  base::Deadline dl;
  dl.Cancel();
  // No listener is set up, so the kind of error matters: it must be the cancellation, not a
  // refused connection.
  auto c = DialTCP(dl, "localhost:23");
  ASSERT_FALSE(c);
  EXPECT_TRUE(base::Is(c.error(), base::ErrCanceled));
}

TEST(TCPConn, CloseWakesBlockedReadAndWrite) {
  Listener l;
  auto c = DialTCP(base::Deadline::After(10s), l.Addr());
  ASSERT_TRUE(c);
  int s = l.Accept();
  std::atomic<pid_t> readerTid{0}, writerTid{0};
  auto reader = std::async(std::launch::async, [&] {
    readerTid = qdtest::ThreadId();
    uint8_t b[16];
    return (*c)->Read(b);
  });
  // Fill the socket buffers so a write blocks too.
  auto writer = std::async(std::launch::async, [&] {
    writerTid = qdtest::ThreadId();
    // 64 << 20 is 67,108,864 bytes, meant to exceed what the socket buffers take while the peer
    // reads nothing.
    std::vector<uint8_t> big(64 << 20, 'x');
    return (*c)->Write(big);
  });
  // Close once both wait, so that it is the close that wakes them.
  EXPECT_TRUE(qdtest::BlockedIn(readerTid));
  EXPECT_TRUE(qdtest::BlockedIn(writerTid));
  // An Error tests true when it holds a failure, so the negation expects the first Close to
  // succeed.
  EXPECT_TRUE(!(*c)->Close());
  ASSERT_EQ(reader.wait_for(10s), std::future_status::ready);
  ASSERT_EQ(writer.wait_for(10s), std::future_status::ready);
  auto r = reader.get();
  ASSERT_FALSE(r);
  // ErrNetClosed and not ErrEOF, so that a caller can tell a close on its own side from the peer
  // hanging up.
  EXPECT_TRUE(base::Is(r.error(), ErrNetClosed));
  EXPECT_FALSE(writer.get());
  // Later calls fail the same way; a second Close reports it.
  uint8_t b[4];
  EXPECT_TRUE(base::Is((*c)->Read(b).error(), ErrNetClosed));
  EXPECT_TRUE(base::Is((*c)->Close(), ErrNetClosed));
  ::close(s);
}

TEST(TCPConn, ReadDeadlineTimesOut) {
  Listener l;
  auto c = DialTCP(base::Deadline::After(10s), l.Addr());
  ASSERT_TRUE(c);
  int s = l.Accept();
  (*c)->SetReadDeadline(std::chrono::steady_clock::now() + 50ms);
  uint8_t b[4];
  // The peer has sent nothing, so only the deadline can end this Read.
  auto r = (*c)->Read(b);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrTimeout));
  // Clearing the deadline makes the connection usable again.
  (*c)->SetReadDeadline(std::nullopt);
  ASSERT_EQ(::write(s, "z", 1), 1);
  EXPECT_EQ((*c)->Read(b).value_or(0), 1u);
  ::close(s);
}

}  // namespace
}  // namespace terminal::net

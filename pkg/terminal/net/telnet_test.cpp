// The telnet transport against a scripted host on loopback (exact bytes of
// the negotiation and of the authentication exchange).
#include "pkg/terminal/net/telnet.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/base/testsupport/blocked.hpp"
#include "pkg/terminal/net/rawtcp.hpp"
#include "pkg/terminal/net/testsupport/telnethost.hpp"

namespace terminal::net {
namespace {

using namespace std::chrono_literals;
using namespace telnetproto;
using testutil::Bytes;

using testutil::Host;
using testutil::Pair;

TEST(Telnet, SuppressGoAheadAskedAtOnceAndNotAnsweredAgain) {
  TelnetOptions o;
  o.SuppressGoAhead = true;
  Pair p(o);
  p.host->Expect({IAC, DO, SGA});
  p.host->Send({IAC, WILL, SGA});
  p.host->ExpectNothingMore();
}

TEST(Telnet, NothingSentOnConnectWithoutSuppressGoAhead) {
  Pair p;
  p.host->ExpectNothingMore();
}

TEST(Telnet, NegotiationTable) {
  struct Step {
    Bytes host;
    Bytes answer;  // empty: no answer
  };
  const Step steps[] = {
      {{IAC, WILL, ECHO}, {IAC, DO, ECHO}},
      {{IAC, WILL, ECHO}, {}},
      {{IAC, WONT, ECHO}, {IAC, DONT, ECHO}},
      {{IAC, WONT, ECHO}, {}},
      {{IAC, DO, ECHO}, {IAC, WONT, ECHO}},
      {{IAC, WILL, TTYPE}, {IAC, DONT, TTYPE}},
      {{IAC, WILL, 42}, {IAC, DONT, 42}},
      {{IAC, DONT, BINARY}, {}},
      {{IAC, DO, BINARY}, {IAC, WILL, BINARY}},
      {{IAC, DO, BINARY}, {}},
      {{IAC, DONT, BINARY}, {IAC, WONT, BINARY}},
      {{IAC, DO, SGA}, {IAC, WILL, SGA}},
      {{IAC, DO, TTYPE}, {IAC, WILL, TTYPE}},
      {{IAC, WILL, SGA}, {IAC, DO, SGA}},
      {{IAC, WILL, BINARY}, {IAC, DO, BINARY}},
      {{IAC, DO, AUTHENTICATION}, {IAC, WONT, AUTHENTICATION}},
      {{IAC, DO, 39}, {IAC, WONT, 39}},    // NEW-ENVIRON
      {{IAC, DO, 34}, {IAC, WONT, 34}},    // LINEMODE
      {{IAC, WONT, 200}, {}},
      {{IAC, DONT, 200}, {}},
  };
  Pair p;
  for (const auto& s : steps) {
    p.host->Send(s.host);
    if (!s.answer.empty()) p.host->Expect(s.answer);
    p.host->ExpectNothingMore();
  }
}

TEST(Telnet, WindowSize) {
  Pair p;
  // Before the host asks for NAWS a resize sends nothing.
  EXPECT_FALSE(p.t->Resize(100, 30));
  p.host->ExpectNothingMore();
  EXPECT_FALSE(p.t->Resize(80, 24));
  p.host->Send({IAC, DO, NAWS});
  p.host->Expect({IAC, WILL, NAWS, IAC, SB, NAWS, 0, 80, 0, 24, IAC, SE});
  // Every DO NAWS sends the size again.
  p.host->Send({IAC, DO, NAWS});
  p.host->Expect({IAC, SB, NAWS, 0, 80, 0, 24, IAC, SE});
  // 255 is doubled inside the subnegotiation.
  EXPECT_FALSE(p.t->Resize(255, 24));
  p.host->Expect({IAC, SB, NAWS, 0, IAC, IAC, 0, 24, IAC, SE});
  EXPECT_FALSE(p.t->Resize(300, 511));
  p.host->Expect({IAC, SB, NAWS, 1, 44, 1, IAC, IAC, IAC, SE});
  // After DONT NAWS, nothing again.
  p.host->Send({IAC, DONT, NAWS});
  p.host->Expect({IAC, WONT, NAWS});
  EXPECT_FALSE(p.t->Resize(81, 25));
  p.host->ExpectNothingMore();
}

TEST(Telnet, TerminalTypeIsSentUpperCasedEveryTime) {
  struct Case {
    std::string given, sent;
  };
  const Case cases[] = {{"", "XTERM-256COLOR"}, {"vt100", "VT100"}, {"IBM-3279-2-E", "IBM-3279-2-E"}};
  for (const auto& c : cases) {
    Pair p({}, c.given);
    Bytes want = {IAC, SB, TTYPE, IS};
    want.insert(want.end(), c.sent.begin(), c.sent.end());
    want.push_back(IAC);
    want.push_back(SE);
    // Answered whether or not TTYPE was agreed, and the same each time.
    p.host->Send({IAC, SB, TTYPE, SEND, IAC, SE});
    p.host->Expect(want);
    p.host->Send({IAC, DO, TTYPE, IAC, SB, TTYPE, SEND, IAC, SE});
    p.host->Expect({IAC, WILL, TTYPE});
    p.host->Expect(want);
    // A TTYPE IS from the host, or another option's subnegotiation: ignored.
    p.host->Send({IAC, SB, TTYPE, IS, 'x', IAC, SE, IAC, SB, 42, 1, IAC, SE});
    p.host->ExpectNothingMore();
  }
}

TEST(Telnet, OverlongSubnegotiationIsCutNotGrown) {
  Pair p;
  Bytes sb = {IAC, SB, TTYPE, SEND};
  sb.insert(sb.end(), 100000, 'x');
  sb.push_back(IAC);
  sb.push_back(SE);
  p.host->Send(sb);
  // Still a SEND (its first byte survives the cut), so it is answered.
  Bytes want = {IAC, SB, TTYPE, IS};
  for (char c : std::string("XTERM-256COLOR")) want.push_back(static_cast<uint8_t>(c));
  want.push_back(IAC);
  want.push_back(SE);
  p.host->Expect(want);
}

// Host bytes in, data out, for every size of the caller's buffer: a buffer of
// one byte makes every byte its own read of the connection, so every split
// of a command or an escape is met.
TEST(Telnet, DecodingInEverySplit) {
  struct Case {
    const char* name;
    Bytes host;
    Bytes want;
    bool hostBinary;
  };
  const Case cases[] = {
      {"doubled IAC", {65, IAC, IAC, 66}, {65, IAC, 66}, false},
      {"lone IAC before data", {65, IAC, 65}, {65, IAC, 65}, false},
      {"CR NUL", {13, 0, 'a'}, {13, 'a'}, false},
      {"CR NUL binary", {13, 0, 'a'}, {13, 0, 'a'}, true},
      {"CR LF", {13, 10}, {13, 10}, false},
      {"NUL alone", {'a', 0, 'b'}, {'a', 0, 'b'}, false},
      {"IAC CR NUL", {IAC, 13, 0, 'z'}, {IAC, 13, 'z'}, false},
      {"commands dropped", {'a', IAC, 241, IAC, 249, IAC, SE, 'b'}, {'a', 'b'}, false},
      {"negotiation between data", {'a', IAC, WILL, ECHO, 'b'}, {'a', 'b'}, false},
      {"subnegotiation dropped", {'a', IAC, SB, 42, 1, IAC, IAC, 2, IAC, SE, 'b'}, {'a', 'b'}, false},
      {"abandoned subnegotiation", {'a', IAC, SB, 42, 1, IAC, 'q', 'b'}, {'a', 'b'}, false},
  };
  for (const auto& c : cases) {
    for (size_t bufSize : {1, 2, 3, 7, 4096}) {
      Pair p({}, "", 80, 24, false);
      Bytes host = c.hostBinary ? Bytes{IAC, WILL, BINARY} : Bytes{};
      for (uint8_t b : c.host) host.push_back(b);
      p.host->Send(host);
      p.host->Close();
      Bytes got;
      std::vector<uint8_t> buf(bufSize);
      for (;;) {
        auto r = p.t->Read(buf);
        if (!r) {
          EXPECT_TRUE(base::Is(r.error(), base::ErrEOF)) << r.error().Text();
          break;
        }
        // Only negotiation in a read never makes Read return nothing.
        EXPECT_GT(*r, 0u) << c.name;
        got.insert(got.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(*r));
      }
      EXPECT_EQ(got, c.want) << c.name << " in reads of " << bufSize;
    }
  }
}

TEST(Telnet, CommandSplitAcrossReadsIsNegotiatedOnce) {
  Pair p({}, "", 80, 24, false);
  p.host->Send({IAC});
  uint8_t b[1];
  std::atomic<pid_t> readerTid{0};
  auto fut = std::async(std::launch::async, [&] {
    readerTid = qdtest::ThreadId();
    return p.t->Read(b);
  });
  // The lone IAC is read by itself: the read takes it and waits for more.
  EXPECT_TRUE(qdtest::BlockedIn(readerTid));
  p.host->Send({WILL, ECHO, 'x'});
  p.host->Expect({IAC, DO, ECHO});
  auto r = fut.get();
  ASSERT_TRUE(r);
  EXPECT_EQ(b[0], 'x');
}

TEST(Telnet, WritingEscapes) {
  struct Case {
    Bytes in, wire;
  };
  const Case plain[] = {
      {{97, 13, 98}, {97, 13, 0, 98}},
      {{97, 13, 10}, {97, 13, 10}},
      {{97, 13}, {97, 13, 0}},
      {{13, 13, 10}, {13, 0, 13, 10}},
      {{IAC, 1, IAC}, {IAC, IAC, 1, IAC, IAC}},
      {{0, 10}, {0, 10}},
  };
  const Case binary[] = {
      {{97, 13, 98}, {97, 13, 98}},
      {{97, 13}, {97, 13}},
      {{IAC, 13}, {IAC, IAC, 13}},
  };
  Pair p;
  for (const auto& c : plain) {
    auto n = p.t->Write(c.in);
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, c.in.size());
    p.host->Expect(c.wire);
  }
  p.host->Send({IAC, DO, BINARY});
  p.host->Expect({IAC, WILL, BINARY});
  for (const auto& c : binary) {
    auto n = p.t->Write(c.in);
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, c.in.size());
    p.host->Expect(c.wire);
  }
}

TEST(Telnet, SetBinaryAndRestore) {
  Pair p;
  auto restore = p.t->SetBinary(true);
  p.host->Expect({IAC, WILL, BINARY, IAC, DO, BINARY});
  p.host->Send({IAC, DO, BINARY});  // already on: no answer
  p.host->Send({IAC, WILL, BINARY});
  p.host->Expect({IAC, DO, BINARY});
  p.host->ExpectNothingMore();
  // Binary now: a CR goes out bare.
  ASSERT_TRUE(p.t->Write(Bytes{13}));
  p.host->Expect({13});
  restore();
  p.host->Expect({IAC, WONT, BINARY, IAC, DONT, BINARY});
  ASSERT_TRUE(p.t->Write(Bytes{13}));
  p.host->Expect({13, 0});
}

TEST(Telnet, RestoreAfterRefusalTurnsBinaryOffBothWays) {
  Pair p;
  // Binary on only in this direction before the transfer.
  p.host->Send({IAC, DO, BINARY});
  p.host->Expect({IAC, WILL, BINARY});
  auto restore = p.t->SetBinary(true);
  p.host->Expect({IAC, DO, BINARY});
  p.host->Send({IAC, WONT, BINARY});  // refused; nothing was on, so no answer
  p.host->ExpectNothingMore();
  restore();
  p.host->Expect({IAC, WONT, BINARY, IAC, DONT, BINARY});
  // Nothing changed and nothing asked: restoring does nothing.
  auto again = p.t->SetBinary(false);
  again();
  p.host->ExpectNothingMore();
}

TEST(Telnet, CloseWakesReadAndEndsEverything) {
  Pair p({}, "", 80, 24, false);
  uint8_t b[16];
  std::atomic<pid_t> readerTid{0};
  auto fut = std::async(std::launch::async, [&] {
    readerTid = qdtest::ThreadId();
    return p.t->Read(b);
  });
  // Close once the read waits, so that it is the close that wakes it.
  EXPECT_TRUE(qdtest::BlockedIn(readerTid));
  EXPECT_FALSE(p.t->Close());
  ASSERT_EQ(fut.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(fut.get());
  EXPECT_FALSE(p.t->Close());
  auto w = p.t->Write(Bytes{'a'});
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().Text(), "connection closed or detached");
  auto r = p.t->Read(b);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), base::ErrEOF));
  EXPECT_FALSE(p.t->Resize(90, 30));
  auto [code, err] = p.t->Wait();
  EXPECT_EQ(code, 0);
  EXPECT_EQ(err.Text(), "the connection was closed");
}

TEST(Telnet, CloseDoesNotWaitForABlockedWrite) {
  Pair p({}, "", 80, 24, false);
  // The host reads nothing, so a large write blocks in the socket.
  auto fut = std::async(std::launch::async, [&] {
    Bytes big(64 << 20, 'x');
    return p.t->Write(big);
  });
  EXPECT_EQ(fut.wait_for(200ms), std::future_status::timeout);
  auto closed = std::async(std::launch::async, [&] { return p.t->Close(); });
  ASSERT_EQ(closed.wait_for(10s), std::future_status::ready);
  ASSERT_EQ(fut.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(fut.get());
}

TEST(Telnet, DataAndFailureOfOneReadComeInOrder) {
  Pair p({}, "", 80, 24, false);
  p.host->Send({'o', 'k'});
  p.host->Close();
  uint8_t b[16];
  Bytes got;
  base::Error end;
  for (int i = 0; i < 10 && !end; ++i) {
    auto r = p.t->Read(b);
    if (r) got.insert(got.end(), b, b + *r);
    else end = r.error();
  }
  EXPECT_EQ(got, (Bytes{'o', 'k'}));
  EXPECT_TRUE(base::Is(end, base::ErrEOF));
}

TEST(RawConn, PassesBytesUnchanged) {
  testutil::Listener l;
  TelnetOptions o;
  o.Raw = true;
  auto t = DialTelnetWith(base::Deadline::After(10s), l.Addr(), "", 80, 24, o);
  ASSERT_TRUE(t) << t.error().Text();
  Host h(l.Accept());
  ASSERT_NE(dynamic_cast<rawConn*>(t->get()), nullptr);
  EXPECT_FALSE((*t)->SetBinary(true)) << "a raw connection has no binary mode to set";
  Bytes all(256);
  for (int i = 0; i < 256; ++i) all[i] = static_cast<uint8_t>(i);
  ASSERT_EQ((*t)->Write(all).value_or(0), 256u);
  h.Expect(all);
  h.Send(all);
  Bytes got;
  uint8_t b[300];
  while (got.size() < 256) {
    auto r = (*t)->Read(b);
    ASSERT_TRUE(r);
    got.insert(got.end(), b, b + *r);
  }
  EXPECT_EQ(got, all);
  EXPECT_FALSE((*t)->Resize(100, 40));
  h.Close();
  auto r = (*t)->Read(b);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), base::ErrEOF));
  EXPECT_EQ((*t)->Wait().second.Text(), "the connection was closed");
  EXPECT_FALSE((*t)->Close());
  EXPECT_TRUE((*t)->Close());  // closing again answers the connection's failure
}

TEST(DialTelnetWith, FailuresComeBackUnchanged) {
  int port;
  {
    testutil::Listener l;
    port = l.port;
  }
  std::string addr = "127.0.0.1:" + std::to_string(port);
  auto t = DialTelnetWith(base::Deadline::After(10s), addr, "", 80, 24, {});
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().Text(), "dial tcp " + addr + ": connect: Connection refused");
}

}  // namespace
}  // namespace terminal::net

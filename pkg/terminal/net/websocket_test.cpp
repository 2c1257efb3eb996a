// The WebSocket transport against a scripted node-ws server on 127.0.0.1
// (testdata/tls/wsserver.js), plain and behind TLS with the test PKI, and
// its address grammar and text codec as tables.
#include <atomic>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "drivekit/trust/certpool.hpp"
#include "drivekit/trust/loaders.hpp"
#include "pkg/base/testsupport/blocked.hpp"
#include "pkg/terminal/net/netconn.hpp"
#include "pkg/terminal/net/tlserror.hpp"
#include "pkg/terminal/net/testsupport/tlspeer.hpp"
#include "pkg/terminal/net/websocket.hpp"

namespace terminal::net {
namespace {

using namespace std::chrono_literals;
using testpeer::Cert;
using testpeer::Peer;

std::span<const uint8_t> bytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

struct Server {
  std::unique_ptr<Peer> peer;
  int port = 0;
};

Server startServer(bool tls) {
  std::vector<std::string> argv = {"node", testpeer::DataDir() + "/wsserver.js", "--lifetime", "110"};
  if (tls) {
    argv.push_back("--tls");
    argv.push_back(Cert("good.pem"));
    argv.push_back(Cert("good.key"));
  }
  Server s;
  s.peer = std::make_unique<Peer>(argv, std::vector<std::string>{"NODE_PATH=/usr/share/nodejs"});
  s.port = s.peer->PortAfter("LISTENING ");
  return s;
}

WebSocketOptions trustingTestCA() {
  WebSocketOptions o;
  trust::Config c;
  auto pool = std::make_shared<trust::CertPool>();
  EXPECT_FALSE(trust::LoadCertFile(*pool, Cert("ca.pem")));
  c.RootCAs = pool;
  o.TLS = c;
  return o;
}

// Reads until the text holds `until` (or the stream ends); the bytes read.
std::string readUntil(Transport& t, std::string_view until, base::Error* end = nullptr) {
  std::string got;
  std::vector<uint8_t> buf(4096);
  while (got.find(until) == std::string::npos) {
    auto n = t.Read(buf);
    if (!n) {
      if (end) *end = n.error();
      break;
    }
    EXPECT_GT(*n, 0u) << "Read must not return 0 bytes";
    got.append(reinterpret_cast<char*>(buf.data()), *n);
  }
  return got;
}

class WebSocketPeer : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    srv_ = startServer(GetParam());
    ASSERT_GT(srv_.port, 0) << srv_.peer->Output();
  }
  std::string url(std::string_view path) {
    return fmt::format("{}://127.0.0.1:{}{}", GetParam() ? "wss" : "ws", srv_.port, path);
  }
  base::Result<std::unique_ptr<Transport>> dial(std::string_view path) {
    return DialWebSocketWith(base::Deadline::After(15s), url(path), trustingTestCA());
  }
  Server srv_;
};

TEST_P(WebSocketPeer, SendsOriginOfTheAddress) {
  auto t = dial("/origin");
  ASSERT_TRUE(t) << t.error().Text();
  base::Error end;
  std::string got = readUntil(**t, "\n", &end);
  EXPECT_EQ(got, fmt::format("origin={}://127.0.0.1:{}\n", GetParam() ? "https" : "http", srv_.port));
}

TEST_P(WebSocketPeer, FramesToBytes) {
  auto t = dial("/script");
  ASSERT_TRUE(t) << t.error().Text();
  base::Error end;
  std::string got = readUntil(**t, "\x01never", &end);
  // Latin-1 text as single bytes; the binary frame unchanged; the split
  // "é" decoded once whole; the euro sign gone; "end" only after the ping
  // was answered; then end of stream at the close frame.
  EXPECT_EQ(got, "Caf\xe9 \xff\n\xc3\xa9" "A\xe9" "Bend\n");
  EXPECT_TRUE(end.Is(base::ErrEOF)) << end.Text();
  auto [code, err] = (*t)->Wait();
  EXPECT_EQ(code, 0);
  EXPECT_EQ(err.Text(), "the connection was closed");
}

TEST_P(WebSocketPeer, WritesOneTextFrameOfCharacters) {
  auto t = dial("/echo");
  ASSERT_TRUE(t) << t.error().Text();
  const uint8_t keys[] = {0x41, 0xE9, 0xFF};
  auto w = (*t)->Write(keys);
  ASSERT_TRUE(w) << w.error().Text();
  EXPECT_EQ(*w, 3u);
  // The echo comes back as a binary frame: the exact payload we sent.
  std::string got = readUntil(**t, "\xc3\xbf");
  EXPECT_EQ(got, "T:\x41\xc3\xa9\xc3\xbf");
  EXPECT_FALSE((*t)->Resize(80, 24));
}

TEST_P(WebSocketPeer, CloseWakesABlockedRead) {
  auto t = dial("/echo");
  ASSERT_TRUE(t) << t.error().Text();
  std::atomic<pid_t> readerTid{0};
  base::Error err;
  std::jthread reader([&] {
    readerTid = qdtest::ThreadId();
    uint8_t buf[16];
    auto n = (*t)->Read(buf);
    if (!n) err = n.error();
  });
  // Close once the read waits, so that it is the close that wakes it.
  EXPECT_TRUE(qdtest::BlockedIn(readerTid)) << "the read should wait on the connection";
  EXPECT_FALSE((*t)->Close());
  reader.join();
  EXPECT_TRUE(err) << "Read after Close must fail";
  EXPECT_FALSE((*t)->Close()) << "a second Close is no error";
  EXPECT_FALSE((*t)->Write(bytes("x")));
}

// Host output floods in while keys go out: every byte arrives in order both
// ways, with no frame corrupted by a pong written from the read side
// (ThreadSanitizer builds also check the hand-over between threads).
TEST_P(WebSocketPeer, FloodWhileWritingKeys) {
  auto t = dial("/flood");
  ASSERT_TRUE(t) << t.error().Text();
  std::string keys;
  for (int i = 0; i < 2000; ++i) keys += fmt::format("k{:05d}\xe9;", i);
  std::jthread typist([&] {
    for (size_t off = 0; off < keys.size(); off += 8) {
      auto w = (*t)->Write(bytes(std::string_view(keys).substr(off, 8)));
      if (!w) {
        ADD_FAILURE() << w.error().Text();
        return;
      }
    }
  });
  std::string flood = readUntil(**t, "<<END>>");
  typist.join();
  ASSERT_TRUE(flood.ends_with("<<END>>"));
  flood.resize(flood.size() - 7);
  // Consecutive numbered lines, none lost or torn.
  size_t lines = 0;
  for (size_t at = 0; at < flood.size(); ++lines) {
    std::string want = fmt::format("{:08d} 0123456789012345678901234567890123456789\n", lines);
    ASSERT_EQ(flood.compare(at, want.size(), want), 0) << "line " << lines;
    at += want.size();
  }
  EXPECT_GT(flood.size(), 2u << 20);
  ASSERT_TRUE((*t)->Write(bytes("!")));
  std::string report = readUntil(**t, "!");
  EXPECT_TRUE(report == "\nKEYS:" + keys + "!") << "keys corrupted or lost: " << report.substr(0, 200);
}

TEST_P(WebSocketPeer, StalledPeerFailsTheWriteAtItsDeadline) {
  WebSocketOptions o = trustingTestCA();
  o.WriteTimeout = 500ms;
  auto t = DialWebSocketWith(base::Deadline::After(15s), url("/stall"), o);
  ASSERT_TRUE(t) << t.error().Text();
  // Far more than the socket buffers of both ends hold.
  std::vector<uint8_t> big(24u << 20, 'x');
  auto start = std::chrono::steady_clock::now();
  auto w = (*t)->Write(big);
  ASSERT_FALSE(w);
  EXPECT_TRUE(w.error().Is(ErrTimeout)) << w.error().Text();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  EXPECT_FALSE((*t)->Write(bytes("y"))) << "the connection is unusable after a failed write";
}

INSTANTIATE_TEST_SUITE_P(Node, WebSocketPeer, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "wss" : "ws"; });

TEST(WebSocketDial, FailuresNameTheServer) {
  // Nobody listens on a port just freed.
  int port = testpeer::FreePort();
  auto t = DialWebSocket(base::Deadline::After(15s), fmt::format("ws://127.0.0.1:{}/x", port));
  ASSERT_FALSE(t);
  EXPECT_TRUE(t.error().Text().starts_with(fmt::format("the WebSocket handshake with 127.0.0.1:{} failed: ", port)))
      << t.error().Text();
  EXPECT_TRUE(t.error().Text().ends_with(" (check the address and its path)"));

  t = DialWebSocket(base::Deadline::After(15s), "http://127.0.0.1/x");
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().Text(), "http:// isn't a WebSocket address: use ws:// or wss://");
}

TEST(WebSocketDial, WssWithoutTheCAIsRefused) {
  Server s = startServer(true);
  ASSERT_GT(s.port, 0);
  WebSocketOptions o;
  trust::Config c;
  c.RootCAs = std::make_shared<trust::CertPool>();  // trusts nothing
  o.TLS = c;
  auto t = DialWebSocketWith(base::Deadline::After(15s), fmt::format("wss://127.0.0.1:{}/echo", s.port), o);
  ASSERT_FALSE(t);
  EXPECT_TRUE(VerifyCodeOf(t.error()).has_value()) << t.error().Text();
  EXPECT_NE(t.error().Text().find("failed: tls: failed to verify certificate"), std::string::npos) << t.error().Text();
}

TEST(WebSocketDial, HandshakeGivesUpAtTheDeadline) {
  // A TCP listener that never answers the upgrade request.
  int port = testpeer::FreePort();
  Peer quiet({"socat", fmt::format("TCP-LISTEN:{},bind=127.0.0.1,reuseaddr,fork", port), "SYSTEM:sleep 30"});
  ASSERT_TRUE(testpeer::WaitListening(port));
  auto start = std::chrono::steady_clock::now();
  auto t = DialWebSocket(base::Deadline::After(400ms), fmt::format("ws://127.0.0.1:{}/", port));
  ASSERT_FALSE(t);
  EXPECT_TRUE(t.error().Is(base::ErrDeadlineExceeded)) << t.error().Text();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

TEST(WebSocketAddress, Grammar) {
  struct Case {
    std::string in, url, emulation, err;
  };
  std::vector<Case> cases = {
      {"  WS://Host:8080/tty?Emulation=prestel&x=1&term=vt100#top ", "ws://Host:8080/tty?x=1", "prestel", ""},
      {"wss://host/?emu=ansi-bbs&emulation=", "wss://host/", "ansi-bbs", ""},
      {"ws://host?emulation=a&emulation=b", "ws://host", "b", ""},
      {"ws://host/p?x=%zz&fullspeed=1", "ws://host/p?x=%zz", "minitel", ""},
      {"ws://host/p?&&a=1&&EMU=vt52&b", "ws://host/p?a=1&b", "vt52", ""},
      {"ws://host/p?emulation=%zz&emu=xterm", "ws://host/p", "xterm", ""},
      {"ws://host/p?emu%6Cation=prestel+plus", "ws://host/p", "prestel plus", ""},
      {"ws://[::1]:81/", "ws://[::1]:81/", "minitel", ""},
      {"ws://host", "ws://host", "minitel", ""},
      {"ws://host/?", "ws://host/?", "minitel", ""},
      {"ws://host/\x01", "", "", "the address can't be read: parse"},
      {"telnet://host:23", "", "", "telnet:// isn't a WebSocket address: use ws:// or wss://"},
      {"ws:///path", "", "", "the address has no server name"},
      {"ws://[::1/x", "", "", "the address can't be read: "},
  };
  for (const auto& c : cases) {
    auto got = WebSocketAddress(c.in);
    if (!c.err.empty()) {
      ASSERT_FALSE(got) << c.in;
      EXPECT_TRUE(got.error().Text().starts_with(c.err)) << c.in << ": " << got.error().Text();
      continue;
    }
    ASSERT_TRUE(got) << c.in << ": " << got.error().Text();
    EXPECT_EQ(got->URL, c.url) << c.in;
    EXPECT_EQ(got->Emulation, c.emulation) << c.in;
  }
}

TEST(WebSocketText, FromTextAndBack) {
  struct Case {
    std::vector<std::string> frames;
    std::string want;
  };
  std::vector<Case> cases = {
      {{"\xc3\xa9"}, "\xe9"},
      {{"\xe2\x82\xac"}, ""},                      // U+20AC: dropped
      {{"A\xc3", "\xa9" "B"}, "A\xe9" "B"},        // split between frames
      {{"\xe2", "\x82", "\xac" "C"}, "C"},          // a long character over three frames, dropped
      {{"\xff" "A\xc3(" }, "A("},                   // bytes that cannot be UTF-8: dropped one by one
      {{"\xe0\x80" "A"}, "A"},                      // overlong form is no valid start
      {{"\xc2\x80\xc2\xbf\xc3\xbf"}, "\x80\xbf\xff"},
      {{"\xf0\x9f\x98\x80" "x"}, "x"},
      {{"\xf4\x8f", "\xbf\xbf" "E"}, "E"},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> partial, out;
    for (const auto& f : c.frames) fromText(partial, bytes(f), out);
    EXPECT_EQ(std::string(out.begin(), out.end()), c.want);
  }
  // A binary frame in between leaves the cut-off start alone: only text
  // frames go through the decoder.
  std::vector<uint8_t> partial, out;
  fromText(partial, bytes("\xc3"), out);
  EXPECT_EQ(partial.size(), 1u);
  fromText(partial, bytes("\xa9"), out);
  EXPECT_EQ(std::string(out.begin(), out.end()), "\xe9");
  // Only a start that more bytes could complete is held: not a surrogate's,
  // an overlong form's or a stray continuation byte.
  for (std::string cut : {"\xe2\x82", "\xf4\x8f\xbf", "\xf0"}) {
    partial.clear();
    fromText(partial, bytes("x" + cut), out);
    EXPECT_EQ(partial.size(), cut.size()) << testing::PrintToString(cut);
  }
  for (std::string bad : {"\xed\xa0", "\xe0\x9f", "\xf4\x90", "\xc1", "\x80", "\xf5"}) {
    partial.clear();
    fromText(partial, bytes("x" + bad), out);
    EXPECT_TRUE(partial.empty()) << testing::PrintToString(bad);
  }

  const uint8_t raw[] = {0x41, 0xE9, 0xFF, 0x00, 0x7F, 0x80};
  EXPECT_EQ(toText(raw), std::string("\x41\xc3\xa9\xc3\xbf\x00\x7f\xc2\x80", 9));
}

}  // namespace
}  // namespace terminal::net

// The telnet transport against a real telnet server: inetutils telnetd,
// started by socat on loopback for each connection, running our small test
// program in place of a login.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "pkg/base/text.hpp"
#include "pkg/terminal/net/telnet.hpp"
#include "pkg/terminal/net/testsupport/loopback.hpp"

extern char** environ;

namespace terminal::net {
namespace {

using namespace std::chrono_literals;
using namespace telnetproto;
using testutil::Bytes;

// socat TCP-LISTEN:PORT,... EXEC:'telnetd -h -E PROGRAM', in a process group
// of its own so the whole tree goes at the end.
class Telnetd {
 public:
  Telnetd() {
    if (::access("/usr/sbin/telnetd", X_OK) != 0 || ::access("/usr/bin/socat", X_OK) != 0) return;
    {
      testutil::Listener probe;
      port = probe.port;
    }
    std::string listen = fmt::format("TCP-LISTEN:{},bind=127.0.0.1,reuseaddr,fork", port);
    std::string exec = fmt::format("EXEC:/usr/sbin/telnetd -h -E {},nofork", TELNET_TESTPROG);
    const char* argv[] = {"socat", listen.c_str(), exec.c_str(), nullptr};
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    if (posix_spawn(&pid_, "/usr/bin/socat", nullptr, &attr, const_cast<char**>(argv), environ) != 0) pid_ = 0;
    posix_spawnattr_destroy(&attr);
    ok = pid_ && testutil::WaitListening(port);
  }
  ~Telnetd() {
    if (!pid_) return;
    ::killpg(pid_, SIGTERM);
    int st;
    ::waitpid(pid_, &st, 0);
  }
  std::string Addr() const { return fmt::format("127.0.0.1:{}", port); }

  bool ok = false;
  int port = 0;

 private:
  pid_t pid_ = 0;
};

// A connection that keeps a copy of every byte in each direction.
class RecordingConn final : public Conn {
 public:
  explicit RecordingConn(std::unique_ptr<Conn> c) : conn_(std::move(c)) {}
  base::Result<size_t> Read(std::span<uint8_t> buf) override {
    auto r = conn_->Read(buf);
    if (r) {
      std::lock_guard lk(mu_);
      in_.insert(in_.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(*r));
    }
    return r;
  }
  base::Result<size_t> Write(std::span<const uint8_t> p) override {
    {
      std::lock_guard lk(mu_);
      out_.insert(out_.end(), p.begin(), p.end());
    }
    return conn_->Write(p);
  }
  base::Error Close() override { return conn_->Close(); }
  void SetReadDeadline(std::optional<Clock::time_point> t) override { conn_->SetReadDeadline(t); }
  void SetWriteDeadline(std::optional<Clock::time_point> t) override { conn_->SetWriteDeadline(t); }
  std::string LocalAddr() const override { return conn_->LocalAddr(); }
  std::string RemoteAddr() const override { return conn_->RemoteAddr(); }

  Bytes In() {
    std::lock_guard lk(mu_);
    return in_;
  }
  Bytes Out() {
    std::lock_guard lk(mu_);
    return out_;
  }

 private:
  std::unique_ptr<Conn> conn_;
  std::mutex mu_;
  Bytes in_, out_;
};

// The (verb, option) commands in a recorded stream, subnegotiations skipped.
std::vector<std::pair<uint8_t, uint8_t>> Commands(const Bytes& b) {
  std::vector<std::pair<uint8_t, uint8_t>> out;
  for (size_t i = 0; i + 1 < b.size(); ++i) {
    if (b[i] != IAC) continue;
    uint8_t v = b[i + 1];
    if (v == IAC) {
      ++i;
    } else if (v >= WILL && i + 2 < b.size()) {
      out.emplace_back(v, b[i + 2]);
      i += 2;
    } else if (v == SB) {
      while (i + 1 < b.size() && !(b[i] == IAC && b[i + 1] == SE)) ++i;
    }
  }
  return out;
}

std::string Hex(const Bytes& b) {
  std::string s;
  for (uint8_t x : b) s += fmt::format("{:02x}", x);
  return s;
}

Bytes AllBytes() {
  Bytes all(256);
  for (int i = 0; i < 256; ++i) all[i] = static_cast<uint8_t>(i);
  return all;
}

struct Session {
  RecordingConn* rec = nullptr;
  std::unique_ptr<telnet> t;
  std::unique_ptr<testutil::Collector> out;

  Session(const Telnetd& d, size_t readSize) {
    auto c = DialTCP(base::Deadline::After(10s), d.Addr());
    EXPECT_TRUE(c) << c.error().Text();
    auto r = std::make_shared<RecordingConn>(std::move(*c));
    rec = r.get();
    t = NewTelnetWith(r, "xterm-256color", 80, 24, {});
    out = std::make_unique<testutil::Collector>(t.get(), readSize);
  }
  ~Session() {
    t->Close();
    out.reset();
  }
  void Type(const Bytes& b) { ASSERT_EQ(t->Write(b).value_or(0), b.size()); }
  void Type(const std::string& s) { Type(Bytes(s.begin(), s.end())); }
  // The program's output between `begin` and `end` markers, from `from` on.
  Bytes Between(const std::string& begin, const std::string& end, size_t from) {
    std::string o = out->Out();
    size_t a = o.find(begin, from);
    size_t b = o.find(end, a == std::string::npos ? from : a + begin.size());
    if (a == std::string::npos || b == std::string::npos) return {};
    return Bytes(o.begin() + static_cast<ptrdiff_t>(a + begin.size()), o.begin() + static_cast<ptrdiff_t>(b));
  }
};

TEST(Telnetd, TerminalTypeSizeAndRefusals) {
  Telnetd d;
  if (!d.ok) GTEST_SKIP() << "telnetd or socat missing";
  Session s(d, 4096);
  ASSERT_TRUE(s.out->WaitFor("READY")) << s.out->Out();
  std::string o = s.out->Out();
  // We send the type upper-cased; the server may hand it on in either case.
  EXPECT_NE(base::LowerASCII(o).find("term=xterm-256color\r"), std::string::npos) << o;
  EXPECT_NE(o.find("SIZE=24 80"), std::string::npos) << o;

  size_t mark = s.out->Out().size();
  EXPECT_FALSE(s.t->Resize(132, 43));
  s.Type("size\r");
  EXPECT_TRUE(s.out->WaitFor("SIZE=43 132", mark)) << s.out->Out();

  // Every option the server offered or asked for that this side does not
  // support was refused, each with the one answer the table gives.
  auto in = Commands(s.rec->In());
  auto sent = Commands(s.rec->Out());
  auto count = [&](uint8_t v, uint8_t opt) {
    return std::count(sent.begin(), sent.end(), std::make_pair(v, opt));
  };
  int refusals = 0;
  for (auto [v, opt] : in) {
    bool weDo = opt == BINARY || opt == SGA || opt == TTYPE || opt == NAWS;
    bool heMay = opt == BINARY || opt == ECHO || opt == SGA;
    if (v == DO && !weDo) {
      EXPECT_EQ(count(WONT, opt), 1) << "DO " << int(opt);
      ++refusals;
    }
    if (v == WILL && !heMay) {
      EXPECT_EQ(count(DONT, opt), 1) << "WILL " << int(opt);
      ++refusals;
    }
    if (v == DO && weDo) {
      EXPECT_EQ(count(WILL, opt), 1) << "DO " << int(opt);
    }
    if (v == WILL && heMay) {
      EXPECT_EQ(count(DO, opt), 1) << "WILL " << int(opt);
    }
  }
  EXPECT_GT(refusals, 0);
  // Nothing was offered by this side that the server did not ask about.
  for (auto [v, opt] : sent) {
    if (v == WILL) {
      EXPECT_GE(std::count(in.begin(), in.end(), std::make_pair(DO, opt)), 1) << "WILL " << int(opt);
    }
  }
}

TEST(Telnetd, BinaryModePassesEveryByteBothWays) {
  Telnetd d;
  if (!d.ok) GTEST_SKIP() << "telnetd or socat missing";
  Session s(d, 4096);
  ASSERT_TRUE(s.out->WaitFor("READY"));
  auto restore = s.t->SetBinary(true);
  size_t mark = s.out->Out().size();
  s.Type("raw 256\r");
  ASSERT_TRUE(s.out->WaitFor("RAW\r\n", mark)) << s.out->Out();
  s.Type(AllBytes());
  ASSERT_TRUE(s.out->WaitFor("GOT=", mark));
  EXPECT_TRUE(s.out->WaitFor("GOT=" + Hex(AllBytes()) + "\r\n", mark)) << s.out->Out().substr(mark);

  mark = s.out->Out().size();
  s.Type("send\r");
  ASSERT_TRUE(s.out->WaitFor("END\r\n", mark));
  EXPECT_EQ(Hex(s.Between("BEGIN\r\n", "END\r\n", mark)), Hex(AllBytes()));
  // The server agreed to binary both ways.
  auto in = Commands(s.rec->In());
  EXPECT_NE(std::find(in.begin(), in.end(), std::make_pair(DO, BINARY)), in.end());
  EXPECT_NE(std::find(in.begin(), in.end(), std::make_pair(WILL, BINARY)), in.end());
  restore();
  // Back in NVT mode the session still works.
  mark = s.out->Out().size();
  s.Type("size\r");
  EXPECT_TRUE(s.out->WaitFor("SIZE=24 80", mark));
}

TEST(Telnetd, EscapesHoldAcrossChunkSplits) {
  Telnetd d;
  if (!d.ok) GTEST_SKIP() << "telnetd or socat missing";
  // Reads of one byte each: every IAC pair and CR NUL from the server is split.
  Session s(d, 1);
  ASSERT_TRUE(s.out->WaitFor("READY"));
  size_t mark = s.out->Out().size();
  s.Type("raw 7\r");
  ASSERT_TRUE(s.out->WaitFor("RAW\r\n", mark)) << s.out->Out();
  // Each write a chunk of its own: the CR at the end of a chunk goes out as
  // CR NUL, the 255s doubled; the program sees the bytes as written,
  // including a NUL of its own right after a CR.
  for (Bytes chunk : {Bytes{'a', 0xff}, Bytes{'\r'}, Bytes{'b'}, Bytes{0xff, '\r'}, Bytes{0}}) s.Type(chunk);
  EXPECT_TRUE(s.out->WaitFor("GOT=61ff0d62ff0d00\r\n", mark)) << s.out->Out().substr(mark);

  mark = s.out->Out().size();
  s.Type("send\r");
  ASSERT_TRUE(s.out->WaitFor("END\r\n", mark));
  EXPECT_EQ(Hex(s.Between("BEGIN\r\n", "END\r\n", mark)), Hex(AllBytes()));
}

}  // namespace
}  // namespace terminal::net

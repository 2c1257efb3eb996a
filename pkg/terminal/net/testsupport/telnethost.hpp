// A telnet transport dialled to a scripted host on loopback: the host's end
// reads exact byte counts, so a test states the whole conversation.
#pragma once

#include "pkg/terminal/net/family.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "pkg/terminal/net/rawtcp.hpp"
#include "pkg/terminal/net/telnet.hpp"
#include "pkg/terminal/net/testsupport/loopback.hpp"

namespace terminal::net::testutil {

// One accepted connection on the host's side, with exact reads.
class Host {
 public:
  explicit Host(int fd) : fd_(fd) {}
  ~Host() { Close(); }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  void Send(const Bytes& b) { ASSERT_EQ(::write(fd_, b.data(), b.size()), static_cast<ssize_t>(b.size())); }
  // Reads exactly n bytes, waiting up to a generous bound.
  Bytes Take(size_t n) {
    Bytes got;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (got.size() < n && std::chrono::steady_clock::now() < until) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      uint8_t buf[4096];
      ssize_t r = ::read(fd_, buf, std::min(sizeof buf, n - got.size()));
      if (r <= 0) break;
      got.insert(got.end(), buf, buf + r);
    }
    return got;
  }
  void Expect(const Bytes& want) { EXPECT_EQ(Take(want.size()), want); }
  // Proves that nothing else was sent before the answer to a probe: DO 42
  // is always refused with WONT 42, so those must be the next bytes.
  void ExpectNothingMore() {
    using namespace telnetproto;
    Send({IAC, DO, 42});
    Expect({IAC, WONT, 42});
  }

 private:
  int fd_;
};

// Our telnet transport and the host it dialled; collect starts a reader of
// what the transport delivers.
struct Pair {
  Listener l;
  std::unique_ptr<telnet> t;
  std::unique_ptr<Host> host;
  std::unique_ptr<Collector> reader;

  explicit Pair(TelnetOptions opts = {}, std::string ttype = "", int cols = 80, int rows = 24,
                bool collect = true) {
    auto c = DialTCP(base::Deadline::After(std::chrono::seconds(10)), l.Addr());
    EXPECT_TRUE(c);
    t = NewTelnetWith(std::shared_ptr<Conn>(std::move(*c)), ttype, cols, rows, opts);
    host = std::make_unique<Host>(l.Accept());
    if (collect) reader = std::make_unique<Collector>(t.get());
  }
  ~Pair() {
    t->Close();
    reader.reset();
  }
};

}  // namespace terminal::net::testutil

// The IBM terminals in a real session: a scripted host on 127.0.0.1 that
// the test's own thread plays, the session dialled over net's raw transport
// (the emulations speak telnet themselves), and the thread count that must
// come back after Close.
#pragma once

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "pkg/base/deadline.hpp"
#include "pkg/terminal/net/telnet.hpp"
#include "pkg/terminal/ibm/testsupport/hostio.hpp"
#include "pkg/terminal/term.hpp"

namespace terminal::ibm::sessiontest {

using testutil::baseline;
using testutil::threads;
using testutil::threadsBackTo;

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

inline constexpr auto kDeadline = 20s;

inline bool readable(int fd, Clock::time_point until) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
  if (left <= 0) return false;
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(left)) > 0;
}

// One connection on 127.0.0.1; the test's thread plays the host.
class Host {
 public:
  Host() {
    lfd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(lfd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(lfd_, 1);
    socklen_t l = sizeof a;
    ::getsockname(lfd_, reinterpret_cast<sockaddr*>(&a), &l);
    port = ntohs(a.sin_port);
  }
  ~Host() {
    if (fd >= 0) ::close(fd);
    ::close(lfd_);
  }
  bool Accept() {
    if (!readable(lfd_, Clock::now() + kDeadline)) return false;
    fd = ::accept4(lfd_, nullptr, nullptr, SOCK_CLOEXEC);
    return fd >= 0;
  }
  bool Send(const std::vector<uint8_t>& b) {
    size_t off = 0;
    while (off < b.size()) {
      ssize_t n = ::send(fd, b.data() + off, b.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return false;
      off += static_cast<size_t>(n);
    }
    return true;
  }
  // Exactly `want` bytes, or fewer at the deadline or the end.
  std::vector<uint8_t> Read(size_t want) {
    std::vector<uint8_t> got;
    auto until = Clock::now() + kDeadline;
    while (got.size() < want && readable(fd, until)) {
      uint8_t buf[4096];
      ssize_t n = ::read(fd, buf, std::min(sizeof buf, want - got.size()));
      if (n <= 0) break;
      got.insert(got.end(), buf, buf + n);
    }
    return got;
  }
  // One inbound record up to and including IAC EOR.
  std::vector<uint8_t> Record() {
    std::vector<uint8_t> got;
    while (got.size() < 2 || got[got.size() - 2] != 0xFF || got.back() != 0xEF) {
      auto b = Read(1);
      if (b.empty()) break;
      got.push_back(b[0]);
    }
    return got;
  }
  int port = 0;
  int fd = -1;

 private:
  int lfd_ = -1;
};
inline std::shared_ptr<Transport> dial(int port, int cols, int rows) {
  net::TelnetOptions o;
  o.Raw = true;
  auto t = net::DialTelnetWith(base::Deadline::After(kDeadline), "127.0.0.1:" + std::to_string(port), "", cols,
                               rows, o);
  EXPECT_TRUE(t) << (t ? "" : t.error().Text());
  return t ? std::shared_ptr<Transport>(std::move(*t)) : nullptr;
}

inline std::string rowText(Term& t, int row, int from, int to) {
  std::string s;
  for (int x = from; x <= to; ++x) s += t.Cell(x, row).Text;
  return s;
}

}  // namespace terminal::ibm::sessiontest

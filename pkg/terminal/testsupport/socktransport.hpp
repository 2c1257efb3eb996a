// Test support: a session transport over one end of a socketpair, the other
// end driven by the test or benchmark as the host. No test framework in it,
// so benchmarks use it too.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "pkg/base/error.hpp"
#include "pkg/terminal/transport.hpp"

namespace terminal::testing {

// A transport over one end of a socketpair; Peer() is the host's end.
class SockTransport : public Transport {
 public:
  SockTransport() {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
    fd_ = fds[0];
    peer_ = fds[1];
  }
  ~SockTransport() override {
    ::close(fd_);
    if (peer_ >= 0) ::close(peer_);
  }
  int Peer() const { return peer_; }
  void ClosePeer() {
    ::close(peer_);
    peer_ = -1;
  }

  std::atomic<int> closes{0};
  base::Error closeErr;  // what Close answers
  std::mutex rmu;
  std::vector<std::pair<int, int>> resizes;

  base::Error Close() override {
    closes++;
    ::shutdown(fd_, SHUT_RDWR);
    return closeErr;
  }
  base::Result<size_t> Read(std::span<uint8_t> buf) override {
    for (;;) {
      ssize_t n = ::read(fd_, buf.data(), buf.size());
      if (n > 0) return static_cast<size_t>(n);
      if (n == 0) return base::Fail(base::ErrEOF);
      if (errno == EINTR) continue;
      return base::Fail(base::Error::New(std::string("read: ") + strerror(errno)));
    }
  }
  base::Error Resize(int cols, int rows) override {
    std::lock_guard lk(rmu);
    resizes.emplace_back(cols, rows);
    return {};
  }
  base::Result<size_t> Write(std::span<const uint8_t> data) override {
    size_t done = 0;
    while (done < data.size()) {
      ssize_t n = ::send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        return base::Fail(base::Error::New(std::string("write: ") + strerror(errno)));
      }
      done += static_cast<size_t>(n);
    }
    return done;
  }
  std::vector<std::pair<int, int>> Resizes() {
    std::lock_guard lk(rmu);
    return resizes;
  }

 private:
  int fd_ = -1;
  int peer_ = -1;
};

}  // namespace terminal::testing

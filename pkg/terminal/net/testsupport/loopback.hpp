// Helpers of the transport tests: a loopback listener and a reader thread
// that collects what a transport delivers.
#pragma once

#include "pkg/terminal/net/family.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/terminal/transport.hpp"

namespace terminal::net::testutil {

using Bytes = std::vector<uint8_t>;

// A listening socket on 127.0.0.1 with an ephemeral port.
struct Listener {
  int fd = -1;
  int port = 0;
  explicit Listener(int backlog = 16) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    EXPECT_EQ(::listen(fd, backlog), 0);
    socklen_t len = sizeof sa;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    port = ntohs(sa.sin_port);
  }
  ~Listener() { ::close(fd); }
  int Accept() { return ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC); }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port); }
};

// Whether 127.0.0.1:port is listening, from the kernel's table: no probe
// connection, which a one-connection server would take as its client.
inline bool Listening(int port) {
  std::ifstream f("/proc/net/tcp");
  std::string line;
  char want[32];
  std::snprintf(want, sizeof want, "0100007F:%04X", port);
  while (std::getline(f, line)) {
    if (line.find(want) != std::string::npos && line.find(" 0A ") != std::string::npos) return true;
  }
  return false;
}

inline bool WaitListening(int port) {
  for (int i = 0; i < 2000; ++i) {
    if (Listening(port)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Reads a transport on a thread of its own until it fails; the transport
// must be closed (or end) before the collector goes.
class Collector {
 public:
  explicit Collector(Transport* t, size_t bufSize = 4096) {
    thread_ = std::thread([this, t, bufSize] {
      std::vector<uint8_t> buf(bufSize);
      for (;;) {
        auto n = t->Read(buf);
        std::lock_guard lk(mu_);
        if (!n) {
          err_ = n.error();
          done_ = true;
          cv_.notify_all();
          return;
        }
        out_.append(reinterpret_cast<char*>(buf.data()), *n);
        cv_.notify_all();
      }
    });
  }
  ~Collector() { thread_.join(); }

  // Waits (up to a generous bound) until the output holds s after `from`.
  bool WaitFor(const std::string& s, size_t from = 0, std::chrono::steady_clock::duration d = std::chrono::seconds(20)) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, d, [&] { return out_.find(s, from) != std::string::npos; });
  }
  bool WaitEnd(std::chrono::steady_clock::duration d = std::chrono::seconds(20)) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, d, [&] { return done_; });
  }
  std::string Out() {
    std::lock_guard lk(mu_);
    return out_;
  }
  base::Error Err() {
    std::lock_guard lk(mu_);
    return err_;
  }

 private:
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string out_;
  bool done_ = false;
  base::Error err_;
};

}  // namespace terminal::net::testutil

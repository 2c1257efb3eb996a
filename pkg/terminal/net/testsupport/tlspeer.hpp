// Test helpers of the TLS and WebSocket tests: the test PKI made once per
// test program by testdata/tls/mkcerts.sh, and a peer process (openssl
// s_server, socat, node) started with pipes, whose output is collected and
// waited on, killed when the helper goes.
#pragma once

#include "pkg/terminal/net/family.hpp"

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace terminal::net::testpeer {

// The folder of the generated certificates (made on the first call).
const std::string& CertDir();
// CertDir() + "/" + name.
std::string Cert(std::string_view name);
// The folder of the checked-in test data (scripts, servers).
std::string DataDir();

class Peer {
 public:
  // Starts argv[0] (searched in PATH) with extra environment entries;
  // stdout and stderr are collected together.
  explicit Peer(std::vector<std::string> argv, std::vector<std::string> env = {});
  ~Peer();
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  // Waits until the output holds text; false after timeout.
  bool WaitFor(std::string_view text, std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // The output collected so far.
  std::string Output();
  // Writes to the peer's standard input; false when that failed.
  bool Send(std::string_view data);
  void CloseStdin();
  // The port after `marker` in the output ("ACCEPT 127.0.0.1:" for s_server),
  // waiting for it; 0 when it never came.
  int PortAfter(std::string_view marker, std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Kills the peer (SIGKILL) and reaps it.
  void Kill();

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string out_;
  bool eof_ = false;
  std::thread reader_;
};

// A free-standing port, bound by nobody (for peers that cannot report the
// port they bound).
int FreePort();

// Waits until 127.0.0.1:port accepts connections.
bool WaitListening(int port, std::chrono::milliseconds timeout = std::chrono::seconds(20));

}  // namespace terminal::net::testpeer

// Test support: a real `openssl s_server` on 127.0.0.1 and a tiny blocking
// TLS client that dials it with a Config (NewContext + ConfigureSSL).
#pragma once

#include <chrono>
#include <string>
#include <sys/types.h>
#include <vector>

#include "drivekit/trust/config.hpp"
#include "drivekit/trust/testpki.hpp"
#include "pkg/base/result.hpp"

namespace trust::testing {

// `openssl s_server -rev` (each line sent comes back reversed) on a free
// loopback port, with its output in a log file; killed by the destructor,
// and by the kernel if the test process dies first.
class SServer {
 public:
  SServer() = default;
  ~SServer();
  SServer(const SServer&) = delete;
  SServer& operator=(const SServer&) = delete;

  // Starts the server with cert and key plus extra arguments and waits
  // (10 s at most) until it accepts.
  base::Result<void> Start(const TempDir& dir, const std::string& cert, const std::string& key,
                           const std::vector<std::string>& extra = {});
  int port() const { return port_; }
  // What the server printed so far.
  std::string Log() const;

 private:
  pid_t pid_ = -1;
  int port_ = 0;
  std::string logPath_;
};

struct DialResult {
  bool ok = false;
  // The handshake's verification result (X509_V_OK, X509_V_ERR_...).
  long verify = 0;
  // The negotiated protocol version (TLS1_3_VERSION...), 0 before a handshake.
  int version = 0;
  // What failed, with OpenSSL's reason and the verification error's text.
  std::string error;
  // The server's answer to "ping\n".
  std::string reply;
};

// Connects to 127.0.0.1:port, runs the handshake with cfg and one line's
// round trip ("ping\n" comes back "gnip\n" from s_server -rev), each step
// bounded by a 10 s socket timeout.
DialResult Dial(const Config& cfg, int port);

}  // namespace trust::testing

// Test support: a real `openssl s_server` on 127.0.0.1 and a tiny blocking
// TLS client that dials it with a Config (NewContext + ConfigureSSL).
#pragma once

#include <chrono>
#include <string>
#include <sys/types.h>
#include <vector>

#include "drivekit/trust/config.hpp"
#include "drivekit/trust/ossl.hpp"
#include "drivekit/trust/testsupport/pki.hpp"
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
  // (10 s at most) until it accepts. With rev false the server runs in its
  // interactive mode instead: lines given to Type go to the client, and a
  // line "R" asks the client to renegotiate and send a certificate.
  base::Result<void> Start(const TempDir& dir, const std::string& cert, const std::string& key,
                           const std::vector<std::string>& extra = {}, bool rev = true);
  int port() const { return port_; }
  // What the server printed so far.
  std::string Log() const;
  // Writes to the server's standard input (interactive mode only).
  bool Type(const std::string& text);
  // Waits (10 s at most) until the log holds text.
  bool WaitLog(const std::string& text);

 private:
  pid_t pid_ = -1;
  int port_ = 0;
  int stdin_ = -1;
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

// One blocking TLS connection to 127.0.0.1, each step bounded by a 10 s
// socket timeout.
class TLSClient {
 public:
  TLSClient() = default;
  ~TLSClient();
  TLSClient(const TLSClient&) = delete;
  TLSClient& operator=(const TLSClient&) = delete;

  // Connects and runs the handshake with cfg; fills ok, verify, version and
  // error of the result.
  DialResult Connect(const Config& cfg, int port);
  // Sends text; reads up to a newline. Failures read as in DialResult.error.
  base::Result<void> Write(const std::string& text);
  base::Result<std::string> ReadLine();
  // Handshakes completed so far (renegotiations included).
  int handshakes() const { return handshakes_; }
  SSL* ssl() const { return ssl_.get(); }

 private:
  std::string failure(const char* step, int rc);
  static void onInfo(const SSL* ssl, int where, int ret);

  CtxPtr ctx_;
  SSLPtr ssl_;
  int fd_ = -1;
  int handshakes_ = 0;
};

// Connect plus one line's round trip ("ping\n" comes back "gnip\n" from
// s_server -rev).
DialResult Dial(const Config& cfg, int port);

}  // namespace trust::testing

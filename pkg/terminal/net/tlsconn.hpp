// A TLS client connection (OpenSSL 3) over a connected TCP socket, itself a
// Conn, so the telnet and raw transports run over it unchanged.
//
// One SSL object must never be used by two threads at once, yet a session
// reads on one thread while it writes on another. So the socket is
// non-blocking, every SSL_* call runs under one mutex, and a call that
// cannot go on (SSL_ERROR_WANT_READ / WANT_WRITE, either way for either
// direction) drops the mutex and waits in poll(2) on the socket outside it.
// A Read blocked on a silent server never holds up a Write.
//
// Failures of the handshake and of later records are the classified errors
// of tlserror.hpp.
#pragma once

#include "pkg/terminal/net/family.hpp"

#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "drivekit/trust/config.hpp"
#include "drivekit/trust/ossl.hpp"
#include "pkg/base/deadline.hpp"
#include "pkg/base/result.hpp"
#include "pkg/terminal/net/netconn.hpp"

namespace terminal::net {

class TLSConn final : public Conn {
 public:
  // A client over tcp for cfg (trusted roots, server name for SNI and
  // host-name verification, client certificates); no byte is sent yet.
  // Fails only when the configuration cannot be turned into OpenSSL objects.
  static base::Result<std::unique_ptr<TLSConn>> Client(std::unique_ptr<TCPConn> tcp, const trust::Config& cfg);
  // The same over a context made elsewhere (shares one reference); cfg gives
  // the per-connection settings.
  static base::Result<std::unique_ptr<TLSConn>> Client(std::unique_ptr<TCPConn> tcp, SSL_CTX* ctx,
                                                       const trust::Config& cfg);
  ~TLSConn() override;

  // Runs the handshake until it completes, fails or dl ends (dl's error).
  // Call once, before any Read or Write.
  base::Error Handshake(const base::Deadline& dl);

  // Application data; end of stream (close_notify or the peer closing) is
  // base::ErrEOF. One Read may run beside one Write.
  base::Result<size_t> Read(std::span<uint8_t> buf) override;
  base::Result<size_t> Write(std::span<const uint8_t> p) override;
  // Sends close_notify when it can without waiting, then closes the socket;
  // a blocked Read or Write fails with ErrNetClosed.
  base::Error Close() override;
  void SetReadDeadline(std::optional<Clock::time_point> t) override { tcp_->SetReadDeadline(t); }
  void SetWriteDeadline(std::optional<Clock::time_point> t) override { tcp_->SetWriteDeadline(t); }
  std::string LocalAddr() const override { return tcp_->LocalAddr(); }
  std::string RemoteAddr() const override { return tcp_->RemoteAddr(); }

  // The negotiated protocol ("TLSv1.3") once the handshake is done.
  std::string Version() const;

 private:
  TLSConn(std::unique_ptr<TCPConn> tcp, trust::SSLPtr ssl);

  enum class Dir { Read, Write, Handshake };
  // Runs call() under mu_ until it makes progress; call returns the SSL
  // function's result (1 for success). Waits outside mu_.
  template <class Call>
  base::Error drive(Dir dir, Call&& call, const base::Deadline* cancel);

  std::unique_ptr<TCPConn> tcp_;
  mutable std::mutex mu_;  // every SSL call on ssl_, closed_, fatal_, kick_
  trust::SSLPtr ssl_;
  bool closed_ = false;
  // After SSL_ERROR_SSL or SSL_ERROR_SYSCALL OpenSSL forbids SSL_shutdown.
  bool fatal_ = false;
  // Cancelled (and replaced) when one side's SSL call may have consumed
  // socket bytes the other side waits for, which only happens while a
  // (re)negotiation runs: the other side's poll would otherwise never wake.
  base::Deadline kick_;
};

}  // namespace terminal::net

// Starting TLS on a freshly dialled TCP connection, for the telnet and raw
// transports: the handshake under the dial's deadline, then a short probe
// read so that a server which refuses the client only after the handshake
// (TLS 1.3 sends "certificate required" after its Finished) fails the dial
// instead of a session that starts and ends at once.
//
// How a dial uses it (telnets, or raw with TLS):
//   auto tcp = DialTCP(dl, addr);                       // error as is
//   auto conn = startTLS(dl, std::move(*tcp), addr, *opts.TLS);
//   if (!conn) return std::unexpected(conn.error());    // already worded
//   ... run telnet over *conn (a Conn); keep addr for Wait:
//   Wait's error joins errConnectionClosed and describeTLS(addr, readErr),
//   and Read keeps readErr only when isTLSError(readErr).
#pragma once

#include "pkg/terminal/net/family.hpp"

#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "drivekit/trust/config.hpp"
#include "pkg/base/deadline.hpp"
#include "pkg/base/result.hpp"
#include "pkg/terminal/net/netconn.hpp"
#include "pkg/terminal/net/tlserror.hpp"

namespace terminal::net {

// How long the probe after the handshake waits for the server's first bytes.
inline constexpr std::chrono::milliseconds kTLSProbeWait{750};
// The probe's buffer; what it reads is handed out before anything else.
inline constexpr size_t kTLSProbeBytes = 4096;

// A connection with bytes to hand out first: the probe's. Everything but
// Read goes to the wrapped connection unchanged.
class prefixConn final : public Conn {
 public:
  prefixConn(std::unique_ptr<Conn> conn, std::vector<uint8_t> pre) : conn_(std::move(conn)), pre_(std::move(pre)) {}

  // While pre holds bytes, copies as many as fit and returns without
  // touching the connection. Read runs on one thread only (the transport's
  // reader), so pre needs no lock.
  base::Result<size_t> Read(std::span<uint8_t> buf) override;
  base::Result<size_t> Write(std::span<const uint8_t> p) override { return conn_->Write(p); }
  base::Error Close() override { return conn_->Close(); }
  void SetReadDeadline(std::optional<Clock::time_point> t) override { conn_->SetReadDeadline(t); }
  void SetWriteDeadline(std::optional<Clock::time_point> t) override { conn_->SetWriteDeadline(t); }
  std::string LocalAddr() const override { return conn_->LocalAddr(); }
  std::string RemoteAddr() const override { return conn_->RemoteAddr(); }

  Conn& Wrapped() { return *conn_; }

 private:
  std::unique_ptr<Conn> conn_;
  std::vector<uint8_t> pre_;
  size_t off_ = 0;
};

// Starts TLS on conn with cfg under dl, probes for kTLSProbeWait, and
// returns a prefixConn over the TLS connection. address ("host:port", the
// one dialled) only serves the error texts, and gives the server name when
// cfg names none. Every failure closes the connection and comes back as
// describeTLS(address, failure).
base::Result<std::unique_ptr<Conn>> startTLS(const base::Deadline& dl, std::unique_ptr<TCPConn> conn,
                                             std::string_view address, const trust::Config& cfg);

}  // namespace terminal::net

// The connection layer under the network transports: a byte-stream
// connection with read and write deadlines whose Close wakes a blocked Read,
// TCP dialling bounded by a cancellable deadline, host:port splitting and IP
// address parsing.
//
// `Conn` is the seam for a secure channel: a TLS connection wraps a TCPConn
// (doing its own non-blocking I/O on Fd() and waiting through WaitReady) and
// is itself a Conn, so the telnet and raw transports run over either.
#pragma once

#include "pkg/terminal/net/family.hpp"

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "pkg/base/deadline.hpp"
#include "pkg/base/error.hpp"
#include "pkg/base/result.hpp"
#include "pkg/terminal/net/pollfd.hpp"

namespace terminal::net {

// What the network transports' Wait answers once the session has ended.
inline const base::Error errConnectionClosed = base::Error::Sentinel("the connection was closed");

// Reading or writing a connection after its Close.
inline const base::Error ErrNetClosed = base::Error::Sentinel("use of closed network connection");

class Conn {
 public:
  using Clock = std::chrono::steady_clock;
  virtual ~Conn() = default;

  // Blocks for at least one byte; end of stream is base::ErrEOF, a passed
  // read deadline ErrTimeout, a Close from another thread ErrNetClosed.
  // Safe beside one concurrent Write.
  virtual base::Result<size_t> Read(std::span<uint8_t> buf) = 0;
  // Writes all of p or fails.
  virtual base::Result<size_t> Write(std::span<const uint8_t> p) = 0;
  // Closes once and wakes blocked Reads and Writes; later calls answer
  // ErrNetClosed.
  virtual base::Error Close() = 0;
  // A deadline for later and blocked operations; nullopt clears it.
  virtual void SetReadDeadline(std::optional<Clock::time_point> t) = 0;
  virtual void SetWriteDeadline(std::optional<Clock::time_point> t) = 0;
  virtual std::string LocalAddr() const = 0;
  virtual std::string RemoteAddr() const = 0;
};

// An IPv4 or IPv6 address. IPv4 is held as the IPv4-mapped IPv6 form.
struct IP {
  std::array<uint8_t, 16> bytes{};
  bool v4 = false;

  std::string String() const;
  bool operator==(const IP&) const = default;
};

// Parses a dotted IPv4 address or an IPv6 address (no zone, no brackets);
// nullopt for anything else.
std::optional<IP> ParseIP(std::string_view s);

struct HostPort {
  std::string host;
  std::string port;
};

// Splits "host:port", "[v6addr]:port" or "[v6addr%zone]:port". The port part
// may be empty; the host loses its brackets. Errors name the address:
// "address x: missing port in address" and the like.
base::Result<HostPort> SplitHostPort(std::string_view hostport);
// The inverse: brackets around a host that holds a colon.
std::string JoinHostPort(std::string_view host, std::string_view port);

// A connected TCP socket.
class TCPConn final : public Conn {
 public:
  // Takes a connected socket.
  explicit TCPConn(int fd);

  base::Result<size_t> Read(std::span<uint8_t> buf) override;
  base::Result<size_t> Write(std::span<const uint8_t> p) override;
  base::Error Close() override;
  void SetReadDeadline(std::optional<Clock::time_point> t) override;
  void SetWriteDeadline(std::optional<Clock::time_point> t) override;
  std::string LocalAddr() const override { return local_; }
  std::string RemoteAddr() const override { return remote_; }

  // For a layer that runs its own protocol over the socket: the descriptor
  // (non-blocking, valid until Close) and a wait for readiness that honours
  // Close, the connection's deadlines and an optional cancellable deadline.
  int Fd() const { return pfd_.Fd(); }
  base::Result<short> WaitReady(short events, std::optional<Clock::time_point> deadline,
                                const base::Deadline* cancel = nullptr) {
    return pfd_.Wait(events, deadline, cancel);
  }
  std::optional<Clock::time_point> ReadDeadline() const;
  std::optional<Clock::time_point> WriteDeadline() const;

 private:
  PollFd pfd_;
  std::string local_, remote_;
  mutable std::mutex dmu_;  // guards the two deadlines
  std::optional<Clock::time_point> rdl_, wdl_;
};

// Dials a TCP address "host:port" within the deadline. Name resolution runs
// on a helper thread (glibc's getaddrinfo cannot be cancelled), so the
// deadline and its cancellation hold while it is under way. Each address is
// tried in turn with a non-blocking connect; the first failure is returned.
// The socket is close-on-exec, has TCP_NODELAY and keep-alive.
base::Result<std::unique_ptr<TCPConn>> DialTCP(const base::Deadline& dl, std::string_view address);

}  // namespace terminal::net

// The telnet transport: RFC 854 over a connection (TCP, or a secure channel
// over it), with the options this side supports: BINARY (RFC 856), ECHO
// (RFC 857), SGA (RFC 858), TTYPE (RFC 1091), NAWS (RFC 1073) and, with login
// hooks, AUTHENTICATION (RFC 2941). Everything else is refused.
#pragma once

#include "pkg/terminal/net/family.hpp"

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "drivekit/trust/config.hpp"
#include "pkg/base/deadline.hpp"
#include "pkg/terminal/net/netconn.hpp"
#include "pkg/terminal/net/telnetauth.hpp"
#include "pkg/terminal/transport.hpp"

namespace terminal::net {

struct TelnetOptions {
  // Ask the host at once to suppress go-ahead (the full-speed choice).
  bool SuppressGoAhead = false;
  // Run the connection inside TLS with this client configuration when set.
  std::optional<trust::Config> TLS;
  // No telnet layer: the emulation speaks telnet itself.
  bool Raw = false;
  // Login hooks; without them AUTHENTICATION is refused.
  std::shared_ptr<const TelnetKerberos> Kerberos;
};

namespace telnetproto {
inline constexpr uint8_t SE = 240, SB = 250, WILL = 251, WONT = 252, DO = 253, DONT = 254, IAC = 255;
inline constexpr uint8_t BINARY = 0, ECHO = 1, SGA = 3, TTYPE = 24, NAWS = 31, AUTHENTICATION = 37;
inline constexpr uint8_t IS = 0, SEND = 1;
}  // namespace telnetproto

// The telnet transport. Threads: Read on the session's reader only (the
// parser state, held bytes and the login state belong to it); Write from the
// writer; Resize, Close and SetBinary from others. wmu guards the option
// tables, the size, askedBin and every write to the connection; cmu guards
// only the connection reference, so Close never waits behind a blocked write.
class telnet final : public Transport {
 public:
  telnet(std::shared_ptr<Conn> conn, std::string_view ttype, int cols, int rows, const TelnetOptions& opts);
  ~telnet() override;

  base::Error Close() override;
  base::Result<size_t> Read(std::span<uint8_t> buf) override;
  base::Error Resize(int cols, int rows) override;
  base::Result<size_t> Write(std::span<const uint8_t> data) override;
  std::pair<int, base::Error> Wait() override;
  // The returned function must be called while the transport is alive.
  std::function<void()> SetBinary(bool on) override;

  // The dialled address, set only for a TLS connection, where it names the
  // server when Wait words a TLS failure.
  void SetAddr(std::string addr) { addr_ = std::move(addr); }

  // Longest subnegotiation payload kept; the rest is dropped.
  static constexpr size_t kMaxSubnegotiation = 512;
  // Bytes taken from the connection per read.
  static constexpr size_t kReadBuffer = 16384;

 private:
  std::shared_ptr<Conn> conn() const;
  // Decodes one read's bytes into out_; returns the count of data bytes.
  size_t decode(std::span<const uint8_t> in);
  int parse(uint8_t b);
  void negotiate(uint8_t verb, uint8_t opt);
  void subnegotiate(int opt, std::span<const uint8_t> payload);
  void sendLocked(std::span<const uint8_t> bytes);
  void sendSizeLocked();
  void appendSize(std::vector<uint8_t>& msg) const;  // IAC SB NAWS cols rows IAC SE
  void setBinaryLocked(bool on);
  // Telnet authentication (telnetauth.cpp). authSubnegotiate returns the
  // error to end the login with, if it ended; authDone tells the hooks.
  void authSubnegotiate(std::span<const uint8_t> payload);
  void authDone(const base::Error& err);
  void sendAuthLocked(std::span<const uint8_t> payload);

  mutable std::mutex cmu_;
  std::shared_ptr<Conn> conn_;
  std::string ttype_;
  std::string addr_;
  base::Error readErr_;  // the TLS failure that ended reading; under wmu_

  std::mutex wmu_;
  int cols_, rows_;
  std::array<bool, 256> us_{}, him_{};
  bool askedBin_ = false;
  std::vector<uint8_t> wire_;  // Write's escaped bytes, reused

  std::shared_ptr<const TelnetKerberos> krb_;
  authState auth_;

  // Reader-only state.
  std::vector<uint8_t> raw_;
  std::vector<uint8_t> out_;
  std::vector<uint8_t> held_;
  size_t heldAt_ = 0;
  base::Error pendingErr_;  // a read failure that came with bytes, for the next Read
  int state_ = 0;
  uint8_t verb_ = 0;
  int sbOpt_ = -1;
  std::vector<uint8_t> sbBuf_;
  bool lastCR_ = false;
};

// The telnet protocol over a connection already open; uses SuppressGoAhead
// and Kerberos of the options.
std::unique_ptr<telnet> NewTelnetWith(std::shared_ptr<Conn> conn, std::string_view ttype, int cols, int rows,
                                      const TelnetOptions& opts);

// Dials "host:port" within the deadline and returns the telnet transport, or
// with Raw the raw transport. Connection failures are returned unchanged.
base::Result<std::unique_ptr<Transport>> DialTelnetWith(const base::Deadline& dl, std::string_view address,
                                                        std::string_view ttype, int cols, int rows,
                                                        const TelnetOptions& opts);

}  // namespace terminal::net

#include "pkg/terminal/net/rawtcp.hpp"

#include <chrono>

#include "pkg/terminal/net/tlserror.hpp"

namespace terminal::net {

namespace {
constexpr auto kWriteTimeout = std::chrono::seconds(30);
}  // namespace

rawConn::rawConn(std::shared_ptr<Conn> conn, std::string addr) : conn_(std::move(conn)), addr_(std::move(addr)) {}

base::Result<size_t> rawConn::Read(std::span<uint8_t> buf) {
  auto r = conn_->Read(buf);
  if (!r && !base::Is(r.error(), base::ErrEOF)) {
    std::lock_guard lk(mu_);
    readErr_ = r.error();
  }
  return r;
}

base::Result<size_t> rawConn::Write(std::span<const uint8_t> data) {
  conn_->SetWriteDeadline(std::chrono::steady_clock::now() + kWriteTimeout);
  return conn_->Write(data);
}

base::Error rawConn::Close() { return conn_->Close(); }

base::Error rawConn::ReadErr() const {
  std::lock_guard lk(mu_);
  return readErr_;
}

// Unlike the telnet transport, any failure of a TLS connection other than
// the end of stream is worded, not only the TLS layer's own.
std::pair<int, base::Error> rawConn::Wait() {
  base::Error err = ReadErr();
  if (!err || addr_.empty()) return {0, errConnectionClosed};
  return {0, joinClosed(addr_, err)};
}

base::Error joinClosed(std::string_view addr, const base::Error& tlsErr) {
  base::Error sentence = describeTLS(addr, tlsErr);
  return base::Error::WithCause(errConnectionClosed.Text() + ": " + sentence.Text(), sentence);
}

}  // namespace terminal::net

/*
 * Turns a dialled TCP connection into a TLS one and replays whatever the probe read took off the
 * stream, so the session's first Read loses no bytes.
 */
#include "pkg/terminal/net/starttls.hpp"

#include <algorithm>
#include <cstring>

#include "pkg/terminal/net/pollfd.hpp"
#include "pkg/terminal/net/tlsconn.hpp"

namespace terminal::net {

base::Result<size_t> prefixConn::Read(std::span<uint8_t> buf) {
  if (off_ < pre_.size()) {
    // A small buf drains pre_ over several calls: 10 bytes read 4 at a time come out as 4, 4 and
    // 2, never mixed with fresh data.
    size_t n = std::min(buf.size(), pre_.size() - off_);
    std::memcpy(buf.data(), pre_.data() + off_, n);
    off_ += n;
    if (off_ == pre_.size()) {
      pre_ = {};
      off_ = 0;
    }
    return n;
  }
  return conn_->Read(buf);
}

base::Result<std::unique_ptr<Conn>> startTLS(const base::Deadline& dl, std::unique_ptr<TCPConn> conn,
                                             std::string_view address, const trust::Config& cfg) {
  trust::Config c = cfg;
  if (c.ServerName.empty()) {
    // Verify against the host that was dialled rather than fail for want of
    // a name.
    if (auto hp = SplitHostPort(address)) c.ServerName = hp->host;
  }
  auto tls = TLSConn::Client(std::move(conn), c);
  if (!tls) return std::unexpected(describeTLS(address, tls.error()));
  // For failures once the TLS connection exists; err is worded after the close.
  auto fail = [&](const base::Error& err) {
    (*tls)->Close();
    return std::unexpected(describeTLS(address, err));
  };
  if (auto err = (*tls)->Handshake(dl)) return fail(err);

  std::vector<uint8_t> pre(kTLSProbeBytes);
  (*tls)->SetReadDeadline(Conn::Clock::now() + kTLSProbeWait);
  // The deadline is cleared right after this read, or later session reads would time out too.
  auto n = (*tls)->Read(pre);
  (*tls)->SetReadDeadline(std::nullopt);
  if (n) {
    // Cuts the buffer to the bytes received; the zero padding would otherwise reach the reader as
    // server output.
    pre.resize(*n);
  } else if (n.error().Is(ErrTimeout)) {
    pre.clear();  // the usual case: the server waits for us
  } else {
    return fail(n.error());
  }
  return std::make_unique<prefixConn>(std::move(*tls), std::move(pre));
}

}  // namespace terminal::net

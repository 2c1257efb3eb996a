/*
 * Builds a session from the bottom up: TCP first, then TLS when configured, then either the raw or
 * the telnet transport on top. The first step that fails returns its error and no transport is
 * made.
 */
#include "pkg/terminal/net/rawtcp.hpp"
#include "pkg/terminal/net/starttls.hpp"
#include "pkg/terminal/net/telnet.hpp"

namespace terminal::net {

base::Result<std::unique_ptr<Transport>> DialTelnetWith(const base::Deadline& dl, std::string_view address,
                                                        std::string_view ttype, int cols, int rows,
                                                        const TelnetOptions& opts) {
  auto tcp = DialTCP(dl, address);
  if (!tcp) return std::unexpected(tcp.error());
  std::shared_ptr<Conn> conn;
  std::string tlsAddr;
  if (opts.TLS) {
    // TLS starts right after the TCP connect, before any telnet byte; its
    // failures come already worded for the user.
    auto secure = startTLS(dl, std::move(*tcp), address, *opts.TLS);
    if (!secure) return std::unexpected(secure.error());
    conn = std::move(*secure);
    tlsAddr = std::string(address);
  } else {
    conn = std::move(*tcp);
  }
  if (opts.Raw) return std::unique_ptr<Transport>(std::make_unique<rawConn>(std::move(conn), tlsAddr));
  auto t = NewTelnetWith(std::move(conn), ttype, cols, rows, opts);
  // Must precede the first Read, which records a TLS failure for Wait only when this address is
  // set. It stays empty for plain TCP.
  t->SetAddr(std::move(tlsAddr));
  return std::unique_ptr<Transport>(std::move(t));
}

}  // namespace terminal::net

// The raw transport: bytes unchanged over a connection (TCP, or a secure
// channel over it), for emulations that speak telnet themselves.
#pragma once

#include "pkg/terminal/net/family.hpp"

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "pkg/terminal/net/netconn.hpp"
#include "pkg/terminal/transport.hpp"

namespace terminal::net {

// errConnectionClosed joined with the user's sentence for a TLS failure at
// addr: "the connection was closed: <sentence>". The chain holds the
// sentence and, through it, the failure.
base::Error joinClosed(std::string_view addr, const base::Error& tlsErr);

class rawConn final : public Transport {
 public:
  // addr is the dialled address, given only for a secure channel, where it
  // names the server when a failure is worded.
  rawConn(std::shared_ptr<Conn> conn, std::string addr);

  base::Result<size_t> Read(std::span<uint8_t> buf) override;
  base::Result<size_t> Write(std::span<const uint8_t> data) override;
  // Closes the connection; a second call answers the connection's failure.
  base::Error Close() override;
  base::Error Resize(int cols, int rows) override { return base::Error(); }
  std::pair<int, base::Error> Wait() override;

  // The last read failure other than end of stream.
  base::Error ReadErr() const;

 private:
  std::shared_ptr<Conn> conn_;
  std::string addr_;
  mutable std::mutex mu_;  // guards readErr_
  base::Error readErr_;
};

}  // namespace terminal::net

// Test support: a free TCP port on 127.0.0.1 for a peer the test starts
// (socat, websocketd, openssl s_server, the program under test).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace qdtest {

// A port the kernel just handed out for 127.0.0.1 and nobody listens on
// now; 0 when none could be had. Another process may take it before the
// peer binds it, so a peer that fails to bind is started again on a new one.
inline int LoopbackPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

}  // namespace qdtest

/*
 * Opens TCP connections and wraps them for reading and writing with deadlines. DialTCP splits the
 * address, resolves the host, and tries the results in order under one deadline until a socket
 * connects. The descriptor then passes to a TCPConn, which does its transfers through pfd_ and
 * keeps the two deadlines under dmu_. The address helpers also serve to print the local and remote
 * ends.
 */
#include "pkg/terminal/net/netconn.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "pkg/base/event.hpp"

namespace terminal::net {

namespace {

// Keep-alive probes start after this much idle time, as is usual for
// interactive sessions that can sit quiet for a long while.
constexpr int kKeepAliveSeconds = 15;

base::Error AddrError(std::string_view addr, std::string_view why) {
  return base::Error::New(fmt::format("address {}: {}", addr, why));
}

// Gives an empty string for families other than IPv4 and IPv6. Ports are stored in network byte
// order, hence ntohs.
std::string SockaddrString(const sockaddr_storage& ss) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    auto* sa = reinterpret_cast<const sockaddr_in*>(&ss);
    ::inet_ntop(AF_INET, &sa->sin_addr, buf, sizeof buf);
    return JoinHostPort(buf, std::to_string(ntohs(sa->sin_port)));
  }
  if (ss.ss_family == AF_INET6) {
    auto* sa = reinterpret_cast<const sockaddr_in6*>(&ss);
    ::inet_ntop(AF_INET6, &sa->sin6_addr, buf, sizeof buf);
    return JoinHostPort(buf, std::to_string(ntohs(sa->sin6_port)));
  }
  return "";
}

std::string LocalOf(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) < 0) return "";
  return SockaddrString(ss);
}

std::string RemoteOf(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) < 0) return "";
  return SockaddrString(ss);
}

// addrs and lens run in parallel: lens[i] is the length that connect needs for addrs[i].
struct Resolved {
  std::vector<sockaddr_storage> addrs;
  std::vector<socklen_t> lens;
  base::Error err;
};

// Blocks for as long as the resolver takes, unless numeric_host rules a name lookup out. Failure
// is reported in err, also when the list turns out empty.
Resolved Lookup(const std::string& host, const std::string& port, bool numeric_host) {
  Resolved r;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  // No AI_ADDRCONFIG: on a machine with only loopback it hides "localhost";
  // an address of a family we cannot reach fails fast and the next is tried.
  hints.ai_flags = numeric_host ? AI_NUMERICHOST : 0;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &res);
  if (rc != 0) {
    // For EAI_SYSTEM the reason is in errno, which has to be read before another call changes it.
    std::string why = rc == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(rc);
    r.err = base::Error::New(fmt::format("lookup {}: {}", host, why));
    return r;
  }
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    if (ai->ai_addrlen > sizeof(sockaddr_storage)) continue;
    sockaddr_storage ss{};
    std::memcpy(&ss, ai->ai_addr, ai->ai_addrlen);
    r.addrs.push_back(ss);
    r.lens.push_back(ai->ai_addrlen);
  }
  ::freeaddrinfo(res);
  if (r.addrs.empty()) r.err = base::Error::New(fmt::format("lookup {}: no address", host));
  return r;
}

// Runs Lookup where the deadline still holds. getaddrinfo blocks without a
// way to stop it, so it runs on a thread of its own that owns (through a
// shared pointer) everything it touches; when the deadline ends first the
// thread is left to finish alone and its answer is dropped. It holds no
// descriptor of ours and no pointer into the caller.
base::Result<Resolved> LookupWithin(const base::Deadline& dl, const std::string& host, const std::string& port) {
  struct Shared {
    std::mutex mu;
    Resolved result;
    base::Event done;
  };
  auto sh = std::make_shared<Shared>();
  // Captures copies, because the thread can outlive the caller and its strings.
  std::thread([sh, host, port] {
    Resolved r = Lookup(host, port, false);
    {
      std::lock_guard lk(sh->mu);
      sh->result = std::move(r);
    }
    // Fired after the result is stored and the lock released, so a woken caller finds the answer
    // complete.
    sh->done.Fire();
  }).detach();
  // Index 0 is sh->done; other values mean a cancel or a time-out. ErrDeadlineExceeded fills in
  // when dl reports no error of its own.
  int which = base::WaitAny({sh->done, dl.CancelEvent()}, dl.When());
  if (which != 0) return std::unexpected(dl.Err() ? dl.Err() : base::ErrDeadlineExceeded);
  std::lock_guard lk(sh->mu);
  return std::move(sh->result);
}

// Connects one socket, waiting for the handshake within the deadline.
base::Result<int> ConnectOne(const base::Deadline& dl, const sockaddr_storage& ss, socklen_t len) {
  // Non-blocking, so that connect returns with EINPROGRESS and the wait happens in poll, where the
  // deadline can end it.
  int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) return std::unexpected(SysError("socket", errno));
  // Every failure from here on goes through this, or the descriptor would leak. The caller's error
  // is built from errno before close can overwrite it.
  auto fail = [&](base::Error e) {
    ::close(fd);
    return std::unexpected(std::move(e));
  };
  int r;
  do {
    r = ::connect(fd, reinterpret_cast<const sockaddr*>(&ss), len);
  } while (r < 0 && errno == EINTR);
  if (r < 0 && errno != EINPROGRESS) return fail(SysError("connect", errno));
  if (r < 0) {
    for (;;) {
      if (dl.Done()) return fail(dl.Err());
      // The second entry lets a cancel interrupt poll; the check at the top of the loop then
      // returns the error.
      struct pollfd pfd[2] = {{fd, POLLOUT, 0}, {dl.WakeFd(), POLLIN, 0}};
      int pr = ::poll(pfd, 2, dl.PollTimeoutMs());
      if (pr < 0 && errno == EINTR) continue;
      if (pr < 0) return fail(SysError("poll", errno));
      // An error or hang-up sets revents as well, so leaving the loop does not yet mean connected;
      // SO_ERROR below decides.
      if (pfd[0].revents) break;
    }
    int soerr = 0;
    socklen_t sl = sizeof soerr;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &sl) < 0) return fail(SysError("getsockopt", errno));
    if (soerr != 0) return fail(SysError("connect", soerr));
  }
  // The results of these options are not checked, so a refused option does not fail the dial.
  // TCP_NODELAY sends short writes such as keystrokes without waiting to gather more.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
  // The same 15 seconds serve as the idle time before the first probe and as the gap between
  // probes.
  int idle = kKeepAliveSeconds;
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &idle, sizeof idle);
  return fd;
}

}  // namespace

// IPv4 sits in the last four of the 16 bytes. The v4 flag, not the byte pattern, picks the printed
// form.
std::string IP::String() const {
  char buf[INET6_ADDRSTRLEN] = {};
  if (v4) {
    ::inet_ntop(AF_INET, bytes.data() + 12, buf, sizeof buf);
  } else {
    ::inet_ntop(AF_INET6, bytes.data(), buf, sizeof buf);
  }
  return buf;
}

std::optional<IP> ParseIP(std::string_view s) {
  // INET6_ADDRSTRLEN counts the closing zero, so longer text cannot be an address. The copy below
  // supplies the terminator that inet_pton needs.
  if (s.empty() || s.size() >= INET6_ADDRSTRLEN) return std::nullopt;
  std::string z(s);
  IP ip;
  in_addr a4;
  // inet_pton's IPv4 form is strict: four decimal parts, no leading zeros
  // beyond one digit's worth, nothing after.
  if (::inet_pton(AF_INET, z.c_str(), &a4) == 1) {
    ip.v4 = true;
    ip.bytes[10] = 0xff;
    ip.bytes[11] = 0xff;
    std::memcpy(ip.bytes.data() + 12, &a4, 4);
    return ip;
  }
  in6_addr a6;
  if (::inet_pton(AF_INET6, z.c_str(), &a6) == 1) {
    std::memcpy(ip.bytes.data(), &a6, 16);
    return ip;
  }
  return std::nullopt;
}

// Cuts at the last colon. "[::1]:23" gives host "::1" and port "23", while a bare "::1" fails with
// too many colons. An empty host or port is accepted here and left to the caller.
base::Result<HostPort> SplitHostPort(std::string_view hp) {
  constexpr std::string_view kMissingPort = "missing port in address";
  constexpr std::string_view kTooManyColons = "too many colons in address";
  size_t i = hp.rfind(':');
  if (i == std::string_view::npos) return std::unexpected(AddrError(hp, kMissingPort));
  HostPort out;
  size_t j = 0, k = 0;
  // front() is valid because a colon was found, so hp is not empty.
  if (hp.front() == '[') {
    size_t end = hp.find(']');
    if (end == std::string_view::npos) return std::unexpected(AddrError(hp, "missing ']' in address"));
    if (end + 1 == hp.size()) return std::unexpected(AddrError(hp, kMissingPort));
    // The closing bracket must stand right before the last colon: "[::1]:2:3" has too many colons,
    // and "[::1]x:23" counts as lacking a port.
    if (end + 1 != i) {
      if (hp[end + 1] == ':') return std::unexpected(AddrError(hp, kTooManyColons));
      return std::unexpected(AddrError(hp, kMissingPort));
    }
    out.host = std::string(hp.substr(1, end - 1));
    j = 1;
    k = end + 1;
  } else {
    out.host = std::string(hp.substr(0, i));
    if (out.host.find(':') != std::string::npos) return std::unexpected(AddrError(hp, kTooManyColons));
  }
  // j and k start the two searches behind the brackets already accepted, so only stray ones are
  // reported.
  if (hp.substr(j).find('[') != std::string_view::npos)
    return std::unexpected(AddrError(hp, "unexpected '[' in address"));
  if (hp.substr(k).find(']') != std::string_view::npos)
    return std::unexpected(AddrError(hp, "unexpected ']' in address"));
  out.port = std::string(hp.substr(i + 1));
  return out;
}

// Adds the brackets that SplitHostPort strips, so an IPv6 host survives a round trip.
std::string JoinHostPort(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

// Both names are read once, while the descriptor is open, and are empty if the system cannot
// supply them.
TCPConn::TCPConn(int fd) : pfd_(fd, ErrNetClosed), local_(LocalOf(fd)), remote_(RemoteOf(fd)) {}

// The deadline is fetched as the call starts, so a later SetReadDeadline applies to the next Read;
// Write works alike.
base::Result<size_t> TCPConn::Read(std::span<uint8_t> buf) { return pfd_.Read(buf, ReadDeadline()); }

base::Result<size_t> TCPConn::Write(std::span<const uint8_t> p) { return pfd_.Write(p, WriteDeadline()); }

base::Error TCPConn::Close() { return pfd_.Close(); }

void TCPConn::SetReadDeadline(std::optional<Clock::time_point> t) {
  std::lock_guard lk(dmu_);
  rdl_ = t;
}

void TCPConn::SetWriteDeadline(std::optional<Clock::time_point> t) {
  std::lock_guard lk(dmu_);
  wdl_ = t;
}

std::optional<Conn::Clock::time_point> TCPConn::ReadDeadline() const {
  std::lock_guard lk(dmu_);
  return rdl_;
}

std::optional<Conn::Clock::time_point> TCPConn::WriteDeadline() const {
  std::lock_guard lk(dmu_);
  return wdl_;
}

base::Result<std::unique_ptr<TCPConn>> DialTCP(const base::Deadline& dl, std::string_view address) {
  auto fail = [&](const base::Error& e) {
    return std::unexpected(base::Error::Wrap(fmt::format("dial tcp {}", address), e));
  };
  auto hp = SplitHostPort(address);
  if (!hp) return std::unexpected(base::Error::Wrap("dial tcp", hp.error()));
  if (hp->port.empty()) return std::unexpected(base::Error::Wrap("dial tcp", AddrError(address, "missing port in address")));
  // ":23" therefore dials localhost.
  if (hp->host.empty()) hp->host = "localhost";
  // Checked before the lookup, since the path for address literals does not consult the deadline
  // until it connects.
  if (dl.Done()) return fail(dl.Err());

  // An address literal needs no resolver and cannot block; a name goes to
  // the helper thread. A zone ("fe80::1%eth0") is numeric too.
  std::string literal = hp->host.substr(0, hp->host.find('%'));
  Resolved res;
  // Only the test uses the text without its zone. Lookup gets the full host, because a link-local
  // address needs the zone to be reachable.
  if (ParseIP(literal)) {
    res = Lookup(hp->host, hp->port, true);
  } else {
    auto r = LookupWithin(dl, hp->host, hp->port);
    if (!r) return fail(r.error());
    res = std::move(*r);
  }
  if (res.err) return std::unexpected(base::Error::Wrap("dial tcp", res.err));

  // The first failure is the one reported. Lookup sets err for an empty list, so the loop runs at
  // least once and first is set whenever it ends without a connection.
  base::Error first;
  for (size_t i = 0; i < res.addrs.size(); ++i) {
    auto fd = ConnectOne(dl, res.addrs[i], res.lens[i]);
    if (fd) return std::make_unique<TCPConn>(*fd);
    if (!first) first = fd.error();
    // Once the deadline has ended, the remaining addresses could only fail in the same way.
    if (dl.Done()) break;
  }
  return fail(first);
}

}  // namespace terminal::net

#include "pkg/terminal/net/tlsconn.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>

#include <openssl/bio.h>
#include <openssl/err.h>

#include "drivekit/trust/context.hpp"
#include "pkg/terminal/net/tlserror.hpp"

namespace terminal::net {

namespace {

// The largest plaintext handed to one SSL_write: one TLS record.
constexpr size_t kMaxWriteChunk = 16384;

// A socket BIO of our own: OpenSSL's writes with plain send(2), which raises
// SIGPIPE (ending the program) when the server has gone; this one uses
// MSG_NOSIGNAL, so a vanished peer is an EPIPE error like any other.
struct SockBIO {
  int fd;
  bool eof = false;
};

int sockWrite(BIO* b, const char* data, size_t len, size_t* written) {
  auto* s = static_cast<SockBIO*>(BIO_get_data(b));
  BIO_clear_retry_flags(b);
  ssize_t n;
  do {
    n = ::send(s->fd, data, len, MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  if (n >= 0) {
    *written = static_cast<size_t>(n);
    return 1;
  }
  if (errno == EAGAIN || errno == EWOULDBLOCK) BIO_set_retry_write(b);
  return 0;
}

int sockRead(BIO* b, char* data, size_t len, size_t* got) {
  auto* s = static_cast<SockBIO*>(BIO_get_data(b));
  BIO_clear_retry_flags(b);
  ssize_t n;
  do {
    n = ::recv(s->fd, data, len, 0);
  } while (n < 0 && errno == EINTR);
  if (n > 0) {
    *got = static_cast<size_t>(n);
    return 1;
  }
  if (n == 0) {
    s->eof = true;
    errno = 0;
  } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
    BIO_set_retry_read(b);
  }
  return 0;
}

long sockCtrl(BIO* b, int cmd, long /*num*/, void* /*ptr*/) {
  auto* s = static_cast<SockBIO*>(BIO_get_data(b));
  switch (cmd) {
    case BIO_CTRL_FLUSH:
      return 1;
    case BIO_CTRL_EOF:
      return s && s->eof ? 1 : 0;
    default:
      return 0;
  }
}

int sockCreate(BIO* b) {
  BIO_set_init(b, 1);
  return 1;
}

int sockDestroy(BIO* b) {
  delete static_cast<SockBIO*>(BIO_get_data(b));
  BIO_set_data(b, nullptr);
  return 1;
}

const BIO_METHOD* sockMethod() {
  static const BIO_METHOD* m = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR, "qd socket");
    BIO_meth_set_write_ex(m, sockWrite);
    BIO_meth_set_read_ex(m, sockRead);
    BIO_meth_set_ctrl(m, sockCtrl);
    BIO_meth_set_create(m, sockCreate);
    BIO_meth_set_destroy(m, sockDestroy);
    return m;
  }();
  return m;
}

}  // namespace

TLSConn::TLSConn(std::unique_ptr<TCPConn> tcp, trust::SSLPtr ssl) : tcp_(std::move(tcp)), ssl_(std::move(ssl)) {}

TLSConn::~TLSConn() { Close(); }

base::Result<std::unique_ptr<TLSConn>> TLSConn::Client(std::unique_ptr<TCPConn> tcp, const trust::Config& cfg) {
  auto ctx = trust::NewContext(cfg);
  if (!ctx) return std::unexpected(ctx.error());
  return Client(std::move(tcp), ctx->get(), cfg);
}

base::Result<std::unique_ptr<TLSConn>> TLSConn::Client(std::unique_ptr<TCPConn> tcp, SSL_CTX* ctx,
                                                       const trust::Config& cfg) {
  ERR_clear_error();
  trust::SSLPtr ssl(SSL_new(ctx));
  if (!ssl) return base::Fail("tls: can't make a TLS session: " + trust::ErrorText());
  if (auto err = trust::ConfigureSSL(ssl.get(), cfg)) return std::unexpected(err);
  // Partial writes let Write loop over records itself; a retried write may
  // then come from a buffer at another address (the caller's next chunk
  // never moves, but the guarantee costs nothing).
  SSL_set_mode(ssl.get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  BIO* bio = BIO_new(sockMethod());
  if (!bio) return base::Fail("tls: can't make a socket BIO: " + trust::ErrorText());
  BIO_set_data(bio, new SockBIO{tcp->Fd()});
  SSL_set_bio(ssl.get(), bio, bio);
  SSL_set_connect_state(ssl.get());
  return std::unique_ptr<TLSConn>(new TLSConn(std::move(tcp), std::move(ssl)));
}

template <class Call>
base::Error TLSConn::drive(Dir dir, Call&& call, const base::Deadline* cancel) {
  const char* op = dir == Dir::Read ? "read" : dir == Dir::Write ? "write" : "handshake";
  for (;;) {
    short want;
    base::Deadline epoch;
    {
      std::lock_guard lk(mu_);
      if (closed_) return ErrNetClosed;
      SSL* s = ssl_.get();
      bool initBefore = SSL_in_init(s);
      ERR_clear_error();
      errno = 0;
      int r = call(s);
      int savedErrno = errno;
      // While a renegotiation runs, either side's call may read handshake
      // records off the socket that the other side is polling for.
      if (dir != Dir::Handshake && (initBefore || SSL_in_init(s))) {
        kick_.Cancel();
        kick_ = base::Deadline();
      }
      if (r > 0) return {};
      switch (SSL_get_error(s, r)) {
        case SSL_ERROR_WANT_READ:
          want = POLLIN;
          break;
        case SSL_ERROR_WANT_WRITE:
          want = POLLOUT;
          break;
        case SSL_ERROR_SSL:
        case SSL_ERROR_SYSCALL:
          fatal_ = true;
          return tlsFailure(s, r, savedErrno, op);
        default:
          return tlsFailure(s, r, savedErrno, op);
      }
      epoch = kick_;
    }
    std::optional<Clock::time_point> until;
    if (dir == Dir::Read) until = tcp_->ReadDeadline();
    if (dir == Dir::Write) until = tcp_->WriteDeadline();
    auto w = tcp_->WaitReady(want, until, cancel ? cancel : &epoch);
    if (!w) {
      if (!cancel && w.error().Is(base::ErrCanceled)) continue;  // kicked: try again
      return w.error();
    }
  }
}

base::Error TLSConn::Handshake(const base::Deadline& dl) {
  return drive(Dir::Handshake, [](SSL* s) { return SSL_connect(s); }, &dl);
}

base::Result<size_t> TLSConn::Read(std::span<uint8_t> buf) {
  if (buf.empty()) return 0;
  size_t n = 0;
  auto err = drive(Dir::Read, [&](SSL* s) { return SSL_read_ex(s, buf.data(), buf.size(), &n); }, nullptr);
  if (err) return std::unexpected(err);
  return n;
}

base::Result<size_t> TLSConn::Write(std::span<const uint8_t> p) {
  size_t done = 0;
  while (done < p.size()) {
    size_t n = 0;
    size_t len = std::min(p.size() - done, kMaxWriteChunk);
    auto err = drive(Dir::Write, [&](SSL* s) { return SSL_write_ex(s, p.data() + done, len, &n); }, nullptr);
    if (err) return std::unexpected(err);
    done += n;
  }
  return done;
}

base::Error TLSConn::Close() {
  {
    std::lock_guard lk(mu_);
    if (closed_) return ErrNetClosed;
    closed_ = true;
    // One non-blocking try at close_notify: a peer that does not take it
    // now gets the TCP close instead.
    if (!fatal_ && SSL_is_init_finished(ssl_.get())) {
      ERR_clear_error();
      SSL_shutdown(ssl_.get());
      ERR_clear_error();
    }
  }
  return tcp_->Close();
}

std::string TLSConn::Version() const {
  std::lock_guard lk(mu_);
  return SSL_get_version(ssl_.get());
}

}  // namespace terminal::net

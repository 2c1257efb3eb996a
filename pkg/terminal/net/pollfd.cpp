/*
 * Provides blocking calls with deadlines on top of a non-blocking descriptor. Read and Write try
 * the system call first and turn to Wait only when it cannot proceed; Wait polls the descriptor
 * together with the eventfd that Close signals. Each operation holds a Use while it runs, and
 * these nest: Read's own spans those of ReadNow and Wait. Close sets closed_, which refuses new
 * Uses, and gives up the descriptor once users_ is back to zero.
 */
#include "pkg/terminal/net/pollfd.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <string>

namespace terminal::net {

namespace {

constexpr int kMaxErrno = 256;

}  // namespace

const base::Error& ErrnoError(int errnum) {
  // Built once, on the first call; the references handed out stay valid, so equal numbers give the
  // same sentinel.
  static const std::array<base::Error, kMaxErrno> table = [] {
    std::array<base::Error, kMaxErrno> t;
    for (int i = 0; i < kMaxErrno; ++i) {
      char buf[128];
      // The GNU strerror_r may return a fixed string and leave buf untouched, so its result is
      // used, not buf.
      t[i] = base::Error::Sentinel(strerror_r(i, buf, sizeof buf));
    }
    return t;
  }();
  static const base::Error unknown = base::Error::Sentinel("unknown system error");
  if (errnum < 0 || errnum >= kMaxErrno) return unknown;
  return table[errnum];
}

base::Error SysError(std::string_view op, int errnum) { return base::Error::Wrap(op, ErrnoError(errnum)); }

PollFd::PollFd(int fd, base::Error closed_err)
    : fd_(fd), wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), closed_err_(std::move(closed_err)) {
  int fl = ::fcntl(fd_, F_GETFL);
  if (fl >= 0 && !(fl & O_NONBLOCK)) ::fcntl(fd_, F_SETFL, fl | O_NONBLOCK);
  ::fcntl(fd_, F_SETFD, FD_CLOEXEC);
  struct stat st;
  // Decides between send and write in Write, and whether Close shuts the descriptor down.
  socket_ = ::fstat(fd_, &st) == 0 && S_ISSOCK(st.st_mode);
}

PollFd::~PollFd() {
  Close();
  if (wake_ >= 0) ::close(wake_);
}

PollFd::Use::Use(PollFd& p) : p(p) {
  std::lock_guard lk(p.mu_);
  ok = !p.closed_;
  if (ok) ++p.users_;
}

PollFd::Use::~Use() {
  if (!ok) return;
  std::lock_guard lk(p.mu_);
  if (--p.users_ == 0) p.idle_.notify_all();
}

bool PollFd::Closed() const {
  std::lock_guard lk(mu_);
  return closed_;
}

base::Result<short> PollFd::Wait(short events, std::optional<Clock::time_point> deadline,
                                 const base::Deadline* cancel) {
  Use u(*this);
  if (!u.ok) return std::unexpected(closed_err_);
  for (;;) {
    if (cancel && cancel->Done()) return std::unexpected(cancel->Err());
    int timeout = -1;
    if (deadline) {
      // Rounded up, so that 0.3 ms left polls for 1 ms instead of spinning on a zero timeout.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
      if (left <= 0) return std::unexpected(ErrTimeout);
      // The cap, about 11.5 days, keeps the value within an int; a longer wait goes round the loop
      // again.
      timeout = left > 1'000'000'000 ? 1'000'000'000 : static_cast<int>(left);
    }
    if (cancel) {
      int ct = cancel->PollTimeoutMs();
      // The shorter limit wins, and a negative one means none: 500 ms and 200 ms give 200.
      if (ct >= 0 && (timeout < 0 || ct < timeout)) timeout = ct;
    }
    struct pollfd pfd[3] = {{fd_, events, 0}, {wake_, POLLIN, 0}, {cancel ? cancel->WakeFd() : -1, POLLIN, 0}};
    int r = ::poll(pfd, cancel ? 3 : 2, timeout);
    if (r < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(SysError("poll", errno));
    }
    // Tested before readiness, so a Close wins over data that is waiting. The eventfd is never
    // drained, so one write wakes all waiters.
    if (pfd[1].revents) return std::unexpected(closed_err_);
    if (pfd[0].revents) return pfd[0].revents;
    // Timeout or cancellation: the top of the loop tells which.
    if (r == 0 && deadline && Clock::now() >= *deadline) return std::unexpected(ErrTimeout);
  }
}

base::Result<size_t> PollFd::Read(std::span<uint8_t> buf, std::optional<Clock::time_point> deadline) {
  Use u(*this);
  if (!u.ok) return std::unexpected(closed_err_);
  if (buf.empty()) return 0;
  for (;;) {
    // Reading before waiting returns data that has already arrived even when the deadline has
    // passed.
    auto r = ReadNow(buf);
    if (!r || *r > 0) return r;
    auto w = Wait(POLLIN, deadline);
    if (!w) return std::unexpected(w.error());
  }
}

base::Result<size_t> PollFd::ReadNow(std::span<uint8_t> buf) {
  Use u(*this);
  if (!u.ok) return std::unexpected(closed_err_);
  // A read(2) into an empty buffer returns 0, which would pass for end of stream below.
  if (buf.empty()) return 0;
  for (;;) {
    ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n > 0) return static_cast<size_t>(n);
    if (n == 0) return std::unexpected(base::ErrEOF);
    if (errno == EINTR) continue;
    if (errno == EAGAIN) return 0;
    return std::unexpected(SysError("read", errno));
  }
}

base::Result<size_t> PollFd::Write(std::span<const uint8_t> p, std::optional<Clock::time_point> deadline) {
  Use u(*this);
  if (!u.ok) return std::unexpected(closed_err_);
  size_t done = 0;
  while (done < p.size()) {
    // send(MSG_NOSIGNAL): a peer that has gone away is an error here, not a
    // SIGPIPE that ends the whole program.
    ssize_t n = socket_ ? ::send(fd_, p.data() + done, p.size() - done, MSG_NOSIGNAL)
                        : ::write(fd_, p.data() + done, p.size() - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) return std::unexpected(SysError("write", errno));
    // The deadline is a point in time, so it bounds the whole Write and does not start afresh
    // after each partial send.
    auto w = Wait(POLLOUT, deadline);
    if (!w) return std::unexpected(w.error());
  }
  return done;
}

base::Error PollFd::Close() {
  std::unique_lock lk(mu_);
  // A second caller returns at once, even while the first is still waiting for operations to
  // leave.
  if (closed_) return closed_err_;
  closed_ = true;
  uint64_t one = 1;
  if (wake_ >= 0) [[maybe_unused]] auto n = ::write(wake_, &one, sizeof one);
  // Waiting releases mu_, which a leaving Use needs. Calling Close from inside a Use, such as the
  // function given to With, would wait for itself.
  idle_.wait(lk, [&] { return users_ == 0; });
  lk.unlock();
  // A socket is shut down only now, after the waiters have left: done
  // earlier, a waiter would wake to an end of stream instead of closed_err.
  if (socket_) ::shutdown(fd_, SHUT_RDWR);
  int r = ::close(fd_);
  // Saved here because closing the eventfd may overwrite errno.
  int e = errno;
  fd_ = -1;
  if (wake_ >= 0) {
    ::close(wake_);
    wake_ = -1;
  }
  // On Linux the descriptor is released even when close(2) is interrupted, so EINTR counts as
  // success.
  if (r < 0 && e != EINTR) return SysError("close", e);
  return base::Error();
}

}  // namespace terminal::net

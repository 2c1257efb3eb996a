// A non-blocking descriptor whose Close wakes every thread that waits on it.
//
// On Linux, closing a descriptor does not wake a thread blocked in read(2) or
// poll(2) on it, and closing it under such a thread lets the number be reused
// by an unrelated open. So every wait here is a poll(2) on the descriptor and
// on an eventfd; Close marks the descriptor closed, kicks the eventfd, waits
// until the operations in flight have left, and only then closes it.
//
// Used by the TCP connections and by the pseudo-terminal master.
#pragma once

#include "pkg/terminal/net/family.hpp"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>

#include "pkg/base/deadline.hpp"
#include "pkg/base/error.hpp"
#include "pkg/base/result.hpp"

namespace terminal::net {

// A read or write deadline passed; the text matches what users see elsewhere.
inline const base::Error ErrTimeout = base::Error::Sentinel("i/o timeout");

// The error of a system error number: one sentinel per number, with the
// system's text, so callers can test for one with base::Is.
const base::Error& ErrnoError(int errnum);
// A failed system call: "op: <the system's text>", wrapping ErrnoError.
base::Error SysError(std::string_view op, int errnum);

class PollFd {
 public:
  using Clock = std::chrono::steady_clock;

  // Takes ownership of fd and makes it non-blocking. `closed_err` is what
  // operations answer after Close.
  PollFd(int fd, base::Error closed_err);
  ~PollFd();
  PollFd(const PollFd&) = delete;
  PollFd& operator=(const PollFd&) = delete;

  // One read(2) once the descriptor is readable. End of stream is
  // base::ErrEOF; an expired deadline ErrTimeout; after Close, closed_err.
  // Other failures wrap ErrnoError of the system's number.
  base::Result<size_t> Read(std::span<uint8_t> buf, std::optional<Clock::time_point> deadline);
  // One read(2) of what is waiting now; 0 when nothing is, never waits.
  base::Result<size_t> ReadNow(std::span<uint8_t> buf);
  // Writes all of p, waiting for room as needed; the count written so far is
  // lost on failure, which ends the connection anyway.
  base::Result<size_t> Write(std::span<const uint8_t> p, std::optional<Clock::time_point> deadline);

  // Waits until the descriptor is ready for `events` (POLLIN, POLLOUT), the
  // deadline passes (ErrTimeout), `cancel` is done (its error) or Close is
  // called (closed_err). For layers above that do their own I/O on Fd().
  base::Result<short> Wait(short events, std::optional<Clock::time_point> deadline,
                           const base::Deadline* cancel = nullptr);

  // Runs fn(fd) while the descriptor is held open, or returns closed_err.
  template <class Fn>
  auto With(Fn&& fn) -> base::Result<decltype(fn(0))> {
    Use u(*this);
    if (!u.ok) return std::unexpected(closed_err_);
    return fn(fd_);
  }

  // Marks the descriptor closed, wakes every waiter, waits for them to leave
  // and closes it. The first call returns close(2)'s error; later ones
  // closed_err.
  base::Error Close();
  bool Closed() const;

  // The descriptor, valid until Close; for option calls made by the owner.
  int Fd() const { return fd_; }

 private:
  struct Use {
    explicit Use(PollFd& p);
    ~Use();
    PollFd& p;
    bool ok;
  };

  int fd_;
  int wake_;
  base::Error closed_err_;
  mutable std::mutex mu_;
  std::condition_variable idle_;
  bool socket_ = false;
  int users_ = 0;
  bool closed_ = false;
};

}  // namespace terminal::net

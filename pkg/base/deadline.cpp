/*
 * Implements the deadline as a shared state: an optional end time, a one-shot cancel event and a
 * wake descriptor made on first use. Expiry is not signalled but found by comparing the clock, so
 * poll callers need both PollTimeoutMs and WakeFd. Cancel fires the event before it writes to the
 * descriptor, and WakeFd checks the event after creating the descriptor, so a cancel is seen
 * whichever comes first.
 */
#include "pkg/base/deadline.hpp"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <mutex>

namespace base {

struct Deadline::State {
  std::optional<Clock::time_point> when;
  Event cancelled;
  std::once_flag fd_once;
  int fd = -1;
  ~State() {
    if (fd >= 0) ::close(fd);
  }
};

Deadline::Deadline() : state_(std::make_shared<State>()) {}

Deadline Deadline::After(Clock::duration d) { return At(Clock::now() + d); }

Deadline Deadline::At(Clock::time_point t) {
  Deadline dl;
  dl.state_->when = t;
  return dl;
}

void Deadline::Cancel() const {
  if (!state_->cancelled.Fire()) return;
  // Make sure a poll that already took the descriptor wakes.
  int fd = WakeFd();
  uint64_t one = 1;
  if (fd >= 0) [[maybe_unused]] auto n = ::write(fd, &one, sizeof one);
}

bool Deadline::Cancelled() const { return state_->cancelled.Fired(); }

bool Deadline::Expired() const { return state_->when && Clock::now() >= *state_->when; }

Error Deadline::Err() const {
  // A cancel is reported even when the time has passed as well.
  if (Cancelled()) return ErrCanceled;
  if (Expired()) return ErrDeadlineExceeded;
  return Error();
}

std::optional<Deadline::Clock::time_point> Deadline::When() const { return state_->when; }

int Deadline::PollTimeoutMs(int cap_ms) const {
  if (Done()) return 0;
  if (!state_->when) return cap_ms;
  // Rounded up: 0.4 ms left gives 1, where rounding down would give 0 and make a poll loop spin
  // until expiry.
  auto left = std::chrono::ceil<std::chrono::milliseconds>(*state_->when - Clock::now()).count();
  if (left < 0) left = 0;
  if (cap_ms >= 0 && left > cap_ms) left = cap_ms;
  return static_cast<int>(left);
}

int Deadline::WakeFd() const {
  std::call_once(state_->fd_once, [this] {
    state_->fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (state_->fd >= 0 && state_->cancelled.Fired()) {
      uint64_t one = 1;
      [[maybe_unused]] auto n = ::write(state_->fd, &one, sizeof one);
    }
  });
  return state_->fd;
}

Event Deadline::CancelEvent() const { return state_->cancelled; }

bool Deadline::Sleep(Clock::duration d) const {
  auto until = Clock::now() + d;
  // The deadline comes before the sleep would end, so the result is false whether it expires or is
  // cancelled.
  if (state_->when && *state_->when < until) {
    state_->cancelled.WaitUntil(*state_->when);
    return false;
  }
  return !state_->cancelled.WaitUntil(until);
}

}  // namespace base

// A cancellable deadline, handed to work that must give up in time
// (connection attempts, transfers). A shared handle: copies see the same
// cancellation. Cancel wakes every waiter, including poll(2) callers that
// watch WakeFd().
#pragma once

#include <chrono>
#include <memory>
#include <optional>

#include "pkg/base/error.hpp"
#include "pkg/base/event.hpp"

namespace base {

inline const Error ErrCanceled = Error::Sentinel("context canceled");
inline const Error ErrDeadlineExceeded = Error::Sentinel("context deadline exceeded");

class Deadline {
 public:
  using Clock = std::chrono::steady_clock;

  // No time limit; only Cancel ends it.
  Deadline();
  static Deadline After(Clock::duration d);
  static Deadline At(Clock::time_point t);

  void Cancel() const;
  bool Cancelled() const;
  bool Expired() const;  // the time has passed
  bool Done() const { return Cancelled() || Expired(); }
  // ErrCanceled, ErrDeadlineExceeded, or no error while still running.
  Error Err() const;

  std::optional<Clock::time_point> When() const;
  // Milliseconds left for a poll(2) timeout: -1 without a limit, 0 when done,
  // at most `cap_ms` when cap_ms >= 0.
  int PollTimeoutMs(int cap_ms = -1) const;
  // A descriptor that becomes readable once Cancel is called. Lives as long
  // as any copy of this Deadline.
  int WakeFd() const;
  // Fires on Cancel (not at expiry).
  Event CancelEvent() const;

  // Sleeps until d has passed or the deadline is done; false when done first.
  bool Sleep(Clock::duration d) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace base

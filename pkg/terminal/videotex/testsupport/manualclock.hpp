// manualClock: timers for the Downloader (its After) that fire only when a
// test moves time on, on the test's own thread and in the order they fall
// due, so a test of idle and response times neither sleeps nor races a
// timer thread. A timer armed while others run falls due in the same move
// when its time comes before the move's end.
#pragma once

#include "pkg/terminal/videotex/family.hpp"

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>

#include "pkg/base/timer.hpp"

namespace terminal::videotex::testing {

class manualClock {
 public:
  using duration = std::chrono::steady_clock::duration;

  // The Downloader's After: the timer is kept here; the Timer it gives back
  // stops nothing, and the Downloader's generation check makes a stopped
  // one harmless.
  std::function<base::Timer(duration, std::function<void()>)> after() {
    return [this](duration d, std::function<void()> fn) {
      std::lock_guard lk(mu_);
      due_.emplace(now_ + std::max(d, duration::zero()), std::move(fn));
      return base::Timer();
    };
  }

  // Moves time on by d, running every timer due by then (outside the
  // clock's lock: a timer may arm the next).
  void advance(duration d) {
    std::unique_lock lk(mu_);
    const duration end = now_ + d;
    while (!due_.empty() && due_.begin()->first <= end) {
      auto first = due_.begin();
      now_ = first->first;
      std::function<void()> fn = std::move(first->second);
      due_.erase(first);
      lk.unlock();
      fn();
      lk.lock();
    }
    now_ = end;
  }

  size_t pending() {
    std::lock_guard lk(mu_);
    return due_.size();
  }

 private:
  std::mutex mu_;
  duration now_{};
  std::multimap<duration, std::function<void()>> due_;
};

}  // namespace terminal::videotex::testing

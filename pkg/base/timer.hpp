// One-shot timers: run a function once after a delay.
//
// All timers share one scheduler thread, which runs the functions in turn:
// keep them short (post work elsewhere, fire an event, close a port). A
// function that needs its owner holds a weak reference, since the owner may be
// gone when the timer fires.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

namespace base {

class Timer {
 public:
  Timer() = default;
  // Stops the timer; true when it was stopped before it fired. Never waits
  // for a function that is already running.
  bool Stop();
  // Re-arms the timer to fire d from now; true when it was still pending.
  bool Reset(std::chrono::steady_clock::duration d);

  struct Entry;

 private:
  friend Timer AfterFunc(std::chrono::steady_clock::duration, std::function<void()>);
  explicit Timer(std::shared_ptr<Entry> e) : entry_(std::move(e)) {}
  std::shared_ptr<Entry> entry_;
};

Timer AfterFunc(std::chrono::steady_clock::duration d, std::function<void()> fn);

}  // namespace base

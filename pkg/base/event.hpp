// One-shot events: fired once, waited on by any number of threads.
//
// An Event is a shared handle; copies refer to the same event. Firing is
// idempotent. Callbacks registered with OnFire run once, on the firing thread
// (or at once when the event has already fired), outside the event's lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>

namespace base {

class Event {
 public:
  using Clock = std::chrono::steady_clock;

  Event();

  // Fires the event; true for the call that fired it.
  bool Fire() const;
  bool Fired() const;

  void Wait() const;
  // True when the event fired before the time ran out.
  bool WaitFor(Clock::duration d) const;
  bool WaitUntil(Clock::time_point t) const;

  // Registers fn to run once when the event fires; returns an id for Remove.
  // When the event has fired already, fn runs now and the id is 0.
  uint64_t OnFire(std::function<void()> fn) const;
  void Remove(uint64_t id) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// Waits for the first of the events to fire; returns its index, or -1 when
// the deadline (if any) passes first.
int WaitAny(std::initializer_list<Event> events, std::optional<Event::Clock::time_point> until = std::nullopt);

}  // namespace base

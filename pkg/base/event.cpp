/*
 * Implements one-shot events on a shared state: a flag and a callback list guarded by a mutex,
 * with a condition variable for blocked threads. Fire sets the flag and takes the callbacks under
 * the lock; OnFire tests the flag under the same lock, so a callback is either listed in time or
 * run at once. WaitAny builds on this with a temporary event that its inputs fire.
 */
#include "pkg/base/event.hpp"

#include <condition_variable>
#include <mutex>
#include <utility>
#include <vector>

namespace base {

struct Event::State {
  std::mutex mu;
  std::condition_variable cv;
  bool fired = false;
  uint64_t next_id = 1;
  std::vector<std::pair<uint64_t, std::function<void()>>> callbacks;
};

Event::Event() : state_(std::make_shared<State>()) {}

bool Event::Fire() const {
  std::vector<std::pair<uint64_t, std::function<void()>>> run;
  {
    std::lock_guard lk(state_->mu);
    if (state_->fired) return false;
    state_->fired = true;
    run.swap(state_->callbacks);
  }
  state_->cv.notify_all();
  // With the lock released, a callback may use this same event without deadlocking.
  for (auto& [id, fn] : run) fn();
  return true;
}

bool Event::Fired() const {
  std::lock_guard lk(state_->mu);
  return state_->fired;
}

void Event::Wait() const {
  std::unique_lock lk(state_->mu);
  state_->cv.wait(lk, [&] { return state_->fired; });
}

bool Event::WaitFor(Clock::duration d) const { return WaitUntil(Clock::now() + d); }

bool Event::WaitUntil(Clock::time_point t) const {
  std::unique_lock lk(state_->mu);
  return state_->cv.wait_until(lk, t, [&] { return state_->fired; });
}

uint64_t Event::OnFire(std::function<void()> fn) const {
  {
    std::lock_guard lk(state_->mu);
    if (!state_->fired) {
      uint64_t id = state_->next_id++;
      state_->callbacks.emplace_back(id, std::move(fn));
      return id;
    }
  }
  fn();
  return 0;
}

// An id that is no longer listed, because Fire took it, is ignored without waiting for its
// callback.
void Event::Remove(uint64_t id) const {
  if (id == 0) return;
  std::lock_guard lk(state_->mu);
  auto& cbs = state_->callbacks;
  for (auto it = cbs.begin(); it != cbs.end(); ++it) {
    if (it->first == id) {
      cbs.erase(it);
      return;
    }
  }
}

int WaitAny(std::initializer_list<Event> events, std::optional<Event::Clock::time_point> until) {
  Event any;
  std::vector<std::pair<const Event*, uint64_t>> regs;
  regs.reserve(events.size());
  // Captured by value, so a callback still running after this function returns has a live event to
  // fire.
  for (const Event& e : events) regs.emplace_back(&e, e.OnFire([any] { any.Fire(); }));
  if (until) {
    any.WaitUntil(*until);
  } else {
    any.Wait();
  }
  for (auto& [e, id] : regs) e->Remove(id);
  // List order decides, not firing order: if events 0 and 1 have both fired by now, the result is
  // 0.
  int i = 0;
  for (const Event& e : events) {
    if (e.Fired()) return i;
    ++i;
  }
  return -1;
}

}  // namespace base

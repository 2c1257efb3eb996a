// Test support: counts a session's change callbacks so a test can wait for
// host output to reach the screen, with no fixed sleep.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace terminal::testing {

struct Changes {
  std::mutex mu;
  std::condition_variable cond;
  int n = 0;

  // The session's change callback.
  void Add() {
    {
      std::lock_guard lk(mu);
      ++n;
    }
    cond.notify_all();
  }

  // Waits until pred() holds, re-checking after each change; false once the
  // timeout passes with pred() still false. The count is taken before pred()
  // runs, so a change that lands while pred() looks is never missed (taken
  // after, such a change would leave the wait sitting out its whole timeout).
  template <class Pred>
  bool WaitFor(Pred pred, std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    std::unique_lock lk(mu);
    for (;;) {
      const int seen = n;
      lk.unlock();
      if (pred()) return true;
      lk.lock();
      if (!cond.wait_until(lk, end, [&] { return n != seen; })) {
        lk.unlock();
        return pred();
      }
    }
  }
};

}  // namespace terminal::testing

// The posted-task queue: how every other thread hands work to the UI thread.
//
// Any thread appends a closure (post) and wakes the window loop through the
// window's coalesced invalidation; the UI thread takes the whole queue in one
// swap at the start of a frame and runs it in posting order outside the lock.
// The queue is shared (held by shared_ptr) so that a connection attempt can
// outlive the App's UI state and still post safely; what it posts runs only
// while an App drains the queue.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace gfx {
class Invalidator;
}

namespace terminalapp {

class PostQueue {
 public:
  // Any thread.
  void post(std::function<void()> f);
  // Asks the window for a frame; nothing while there is no window. Any thread.
  void invalidate();
  // UI thread: runs what was posted before the call, in order. A closure
  // posted meanwhile (also by one of them) waits for the next call.
  void runPosts();
  // The window's wake-up, published once the window is open (or cleared when
  // it closes); readers on other threads see none or the whole of it.
  void setWindow(std::shared_ptr<gfx::Invalidator> inv) { window_.store(std::move(inv)); }
  size_t pending() const;
  // Drops what waits without running it (the App is going).
  void discard();

 private:
  mutable std::mutex mu_;  // guards posts_ and nothing else
  std::vector<std::function<void()>> posts_;
  std::atomic<std::shared_ptr<gfx::Invalidator>> window_;
};

// Asks a window for a new frame: the platform's hook, replaceable in tests.
extern std::function<void(gfx::Invalidator&)> invalidateWindow;

}  // namespace terminalapp

// ScreenLock: the session's read/write screen lock, on which the host's
// output gives way to everyone else.
//
// The session's feeder takes the lock for one batch of host output after
// another; between two batches it is free only for a moment, and a UI thread
// waiting for it (a snapshot, a key, a resize) could wait for many batches,
// or for the whole of a flood. Here a thread that is not the host's
// waits for at most the chunk being fed: the host's next LockForHost waits
// until every thread that was waiting when it asked has had the lock (not
// for those that come later, so a stream of them cannot hold the host off).
//
// lock/unlock and lock_shared/unlock_shared make it usable with
// std::unique_lock and std::shared_lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <shared_mutex>

namespace terminal {

class ScreenLock {
 public:
  void lock() {
    entered_.fetch_add(1, std::memory_order_acq_rel);
    mu_.lock();
    arrived();
  }
  void unlock() { mu_.unlock(); }
  void lock_shared() {
    entered_.fetch_add(1, std::memory_order_acq_rel);
    mu_.lock_shared();
    arrived();
  }
  void unlock_shared() { mu_.unlock_shared(); }

  // The host's write lock, after the threads that wait for it now.
  void LockForHost() {
    uint64_t want = entered_.load(std::memory_order_acquire);
    for (uint64_t a = arrived_.load(std::memory_order_acquire); a < want; a = arrived_.load(std::memory_order_acquire))
      arrived_.wait(a, std::memory_order_acquire);
    mu_.lock();
  }
  void UnlockForHost() { mu_.unlock(); }

  // Threads waiting for the lock now, other than the host (tests).
  int Waiting() const { return int(entered_.load() - arrived_.load()); }

 private:
  void arrived() {
    arrived_.fetch_add(1, std::memory_order_acq_rel);
    arrived_.notify_all();
  }

  std::shared_mutex mu_;
  std::atomic<uint64_t> entered_{0}, arrived_{0};
};

// std::unique_lock's counterpart for the host's side.
class HostLock {
 public:
  explicit HostLock(ScreenLock& l) : lock_(l) { lock_.LockForHost(); }
  ~HostLock() { lock_.UnlockForHost(); }
  HostLock(const HostLock&) = delete;
  HostLock& operator=(const HostLock&) = delete;

 private:
  ScreenLock& lock_;
};

}  // namespace terminal

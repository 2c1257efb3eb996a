#include "pkg/base/timer.hpp"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace base {

struct Timer::Entry {
  std::function<void()> fn;
  std::chrono::steady_clock::time_point when;
  uint64_t seq = 0;  // 0 when not scheduled
};

namespace {

// The scheduler: entries ordered by (time, sequence). Its thread lives for the
// rest of the process and is joined at static destruction.
class Scheduler {
 public:
  static Scheduler& Get() {
    static Scheduler s;
    return s;
  }

  void Add(const std::shared_ptr<Timer::Entry>& e, std::chrono::steady_clock::duration d) {
    std::lock_guard lk(mu_);
    RemoveLocked(*e);
    e->when = std::chrono::steady_clock::now() + d;
    e->seq = ++seq_;
    queue_.emplace(Key{e->when, e->seq}, e);
    cv_.notify_one();
  }

  // True when the entry was pending.
  bool Remove(Timer::Entry& e) {
    std::lock_guard lk(mu_);
    return RemoveLocked(e);
  }

  ~Scheduler() {
    {
      std::lock_guard lk(mu_);
      stop_ = true;
    }
    cv_.notify_one();
    if (thread_.joinable()) thread_.join();
  }

 private:
  using Key = std::pair<std::chrono::steady_clock::time_point, uint64_t>;

  Scheduler() : thread_([this] { Loop(); }) {}

  bool RemoveLocked(Timer::Entry& e) {
    if (e.seq == 0) return false;
    queue_.erase(Key{e.when, e.seq});
    e.seq = 0;
    return true;
  }

  void Loop() {
    std::unique_lock lk(mu_);
    while (!stop_) {
      if (queue_.empty()) {
        cv_.wait(lk);
        continue;
      }
      auto it = queue_.begin();
      // Copy the time: Stop or Reset may erase the entry while we wait.
      const auto when = it->first.first;
      if (when > std::chrono::steady_clock::now()) {
        cv_.wait_until(lk, when);
        continue;
      }
      std::shared_ptr<Timer::Entry> e = it->second;
      queue_.erase(it);
      e->seq = 0;
      std::function<void()> fn = e->fn;
      lk.unlock();
      if (fn) fn();
      lk.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<Key, std::shared_ptr<Timer::Entry>> queue_;
  uint64_t seq_ = 0;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace

Timer AfterFunc(std::chrono::steady_clock::duration d, std::function<void()> fn) {
  auto e = std::make_shared<Timer::Entry>();
  e->fn = std::move(fn);
  Scheduler::Get().Add(e, d);
  return Timer(e);
}

bool Timer::Stop() { return entry_ && Scheduler::Get().Remove(*entry_); }

bool Timer::Reset(std::chrono::steady_clock::duration d) {
  if (!entry_) return false;
  bool pending = Scheduler::Get().Remove(*entry_);
  Scheduler::Get().Add(entry_, d);
  return pending;
}

}  // namespace base

#include "rasterkit/jpeg2000/pool.hpp"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <system_error>

#include "rasterkit/format/format.hpp"

namespace rasterkit::jpeg2000 {

namespace {

// How many times a counter is looked at before its waiter sleeps: up to
// some tens of microseconds, about the gap between two batches of one tile,
// short enough not to take much from other work on a busy machine.
constexpr int kSpins = 1000;

inline void relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

// Waits until v no longer holds old.
template <class T>
void awaitChange(const std::atomic<T>& v, T old) {
  for (int i = 0; i < kSpins; ++i) {
    if (v.load(std::memory_order_acquire) != old) return;
    relax();
  }
  while (v.load(std::memory_order_acquire) == old) v.wait(old, std::memory_order_acquire);
}

}  // namespace

// One helper thread of the process: idle until a decode lends it, then the
// decode's worker number id until the decode ends.
struct Helper {
  std::mutex mu;
  std::condition_variable cv;
  DecodePool* pool = nullptr;  // guarded by mu
  unsigned id = 0;
  std::thread thread;

  void loop() {
    for (;;) {
      DecodePool* p;
      {
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return pool != nullptr; });
        p = pool;
      }
      p->work(id);
      // The decode waits for this (on the helper's own lock and condition,
      // which outlive it) before it ends.
      std::lock_guard lock(mu);
      pool = nullptr;
      cv.notify_all();
    }
  }
};

namespace {

// The helpers of the process, made as decodes first ask for them and kept
// for the rest of the run (never freed, so their threads never outlive
// what they use).
struct Helpers {
  std::mutex mu;
  std::vector<Helper*> idle;  // guarded by mu
  unsigned made = 0;          // guarded by mu

  // Up to n idle helpers, making new ones while fewer than cap exist.
  std::vector<Helper*> take(unsigned n, unsigned cap) {
    std::vector<Helper*> out;
    std::lock_guard lock(mu);
    while (out.size() < n && !idle.empty()) {
      out.push_back(idle.back());
      idle.pop_back();
    }
    while (out.size() < n && made < cap) {
      auto* h = new Helper;
      try {
        h->thread = std::thread([h] { h->loop(); });
      } catch (const std::system_error&) {
        delete h;
        break;  // the helpers there are do the work
      }
      ++made;
      out.push_back(h);
    }
    return out;
  }
  void give(const std::vector<Helper*>& hs) {
    std::lock_guard lock(mu);
    idle.insert(idle.end(), hs.begin(), hs.end());
  }
};

Helpers& shared() {
  static auto* h = new Helpers;
  return *h;
}

}  // namespace

DecodePool::DecodePool(unsigned workers) {
  const unsigned want = workers ? workers : 1;
  const unsigned cap = std::max(platform::DefaultWorkers(), want) - 1;
  helpers_ = shared().take(want - 1, cap);
  states_.resize(helpers_.size() + 1);
  for (size_t i = 0; i < helpers_.size(); ++i) {
    Helper* h = helpers_[i];
    std::lock_guard lock(h->mu);
    h->id = unsigned(i + 1);
    h->pool = this;
    h->cv.notify_one();
  }
}

DecodePool::~DecodePool() {
  closed_.store(true, std::memory_order_relaxed);
  batch_.fetch_add(1, std::memory_order_release);
  batch_.notify_all();
  // Every helper has left work before this pool goes away.
  for (Helper* h : helpers_) {
    std::unique_lock lock(h->mu);
    h->cv.wait(lock, [&] { return h->pool == nullptr; });
  }
  shared().give(helpers_);
}

void DecodePool::drain(unsigned id) {
  const size_t n = jobCount_;
  base::Error err;
  bool skipped = false;
  while (!stop_.load(std::memory_order_relaxed)) {
    const size_t k = next_.fetch_add(1, std::memory_order_relaxed);
    if (k >= n) break;
    if (ctx_->Err()) {
      skipped = true;
      stop_ = true;
      break;
    }
    try {
      err = (*job_)(states_[id], id, k);
    } catch (const std::bad_alloc&) {
      err = base::Error::Wrap("jpeg2000", format::ErrTooLarge);
    } catch (const std::exception& e) {
      err = base::Error::New(std::string("jpeg2000: a worker failed: ") + e.what());
    }
    if (err) {
      stop_ = true;
      break;
    }
  }
  if (skipped || err) {
    std::lock_guard lock(mu_);
    if (skipped) skipped_ = true;
    if (err && !failure_) failure_ = err;
  }
}

void DecodePool::work(unsigned id) {
  uint32_t seen = 0;
  for (;;) {
    awaitChange(batch_, seen);
    seen = batch_.load(std::memory_order_acquire);
    if (closed_.load(std::memory_order_relaxed)) return;
    drain(id);
    if (busy_.fetch_sub(1, std::memory_order_acq_rel) == 1) busy_.notify_one();
  }
}

base::Error DecodePool::run(const platform::Context& ctx, size_t n, const Job& job,
                            const std::function<void()>& aside) {
  if (n == 0) {
    if (aside) aside();
    return {};
  }
  job_ = &job;
  ctx_ = &ctx;
  jobCount_ = n;
  failure_ = {};
  skipped_ = false;
  next_.store(0, std::memory_order_relaxed);
  stop_.store(false, std::memory_order_relaxed);
  // A batch of one job runs on the caller alone, without waking the helpers.
  const uint32_t threads = n == 1 && !aside ? 0 : uint32_t(helpers_.size());
  if (threads) {
    busy_.store(threads, std::memory_order_relaxed);
    // Publishes the batch's fields with the new count.
    batch_.fetch_add(1, std::memory_order_release);
    batch_.notify_all();
  }
  // What aside throws is thrown again once the threads have left the batch.
  std::exception_ptr thrown;
  if (aside) {
    try {
      aside();
    } catch (...) {
      thrown = std::current_exception();
    }
  }
  drain(0);
  // The barrier: every thread has left the batch.
  for (uint32_t left; threads && (left = busy_.load(std::memory_order_acquire)) != 0;) awaitChange(busy_, left);
  job_ = nullptr;
  if (thrown) std::rethrow_exception(thrown);
  if (failure_) return failure_;
  if (skipped_) return ctx.Err();
  return {};
}

}  // namespace rasterkit::jpeg2000

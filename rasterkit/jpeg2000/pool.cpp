#include "rasterkit/jpeg2000/pool.hpp"

#include <exception>

#include "rasterkit/format/format.hpp"

namespace rasterkit::jpeg2000 {

decodePool::decodePool(unsigned workers) : states_(workers ? workers : 1) {
  threads_.reserve(states_.size());
  for (unsigned i = 0; i < states_.size(); ++i) threads_.emplace_back([this, i] { work(i); });
}

decodePool::~decodePool() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  start_.notify_all();
  threads_.clear();  // joins
}

void decodePool::work(unsigned id) {
  uint64_t seen = 0;
  for (;;) {
    const Job* job;
    const platform::Context* ctx;
    size_t n;
    {
      std::unique_lock lock(mu_);
      start_.wait(lock, [&] { return batch_ != seen || closed_; });
      if (closed_) return;
      seen = batch_;
      job = job_, ctx = ctx_, n = n_;
    }
    bool skipped = false;
    base::Error err;
    while (!stop_.load(std::memory_order_relaxed)) {
      const size_t k = next_.fetch_add(1, std::memory_order_relaxed);
      if (k >= n) break;
      if (ctx->Err()) {
        skipped = true;
        stop_ = true;
        break;
      }
      try {
        err = (*job)(states_[id], id, k);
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
    std::lock_guard lock(mu_);
    if (skipped) skipped_ = true;
    if (err && !failure_) failure_ = err;
    if (--busy_ == 0) done_.notify_one();
  }
}

base::Error decodePool::run(const platform::Context& ctx, size_t n, const Job& job) {
  if (n == 0) return {};
  std::unique_lock lock(mu_);
  job_ = &job;
  ctx_ = &ctx;
  n_ = n;
  failure_ = {};
  skipped_ = false;
  next_ = 0;
  stop_ = false;
  busy_ = unsigned(threads_.size());
  ++batch_;
  start_.notify_all();
  // The barrier: every worker has left the batch.
  done_.wait(lock, [&] { return busy_ == 0; });
  job_ = nullptr;
  if (failure_) return failure_;
  if (skipped_) return ctx.Err();
  return {};
}

}  // namespace rasterkit::jpeg2000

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
  cv_.notify_all();
  threads_.clear();  // joins
}

void decodePool::work(unsigned id) {
  for (;;) {
    size_t k;
    const Job* job;
    const platform::Context* ctx;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return slot_.has_value() || closed_; });
      if (!slot_) return;
      k = *slot_;
      slot_.reset();
      ++running_;
      job = job_;
      ctx = ctx_;
    }
    cv_.notify_all();
    base::Error err;
    bool skip = bool(ctx->Err());
    if (!skip) {
      try {
        err = (*job)(states_[id], id, k);
      } catch (const std::bad_alloc&) {
        err = base::Error::Wrap("jpeg2000", format::ErrTooLarge);
      } catch (const std::exception& e) {
        err = base::Error::New(std::string("jpeg2000: a worker failed: ") + e.what());
      }
    }
    {
      std::lock_guard lock(mu_);
      --running_;
      if (skip) skipped_ = true;
      if (err && !failure_) failure_ = err;
    }
    cv_.notify_all();
  }
}

base::Error decodePool::run(const platform::Context& ctx, size_t n, const Job& job) {
  bool stopped = false;
  std::unique_lock lock(mu_);
  job_ = &job;
  ctx_ = &ctx;
  failure_ = {};
  skipped_ = false;
  for (size_t k = 0; k < n; ++k) {
    lock.unlock();
    bool cancelled = bool(ctx.Err());
    lock.lock();
    if (cancelled) {
      stopped = true;
      break;
    }
    if (failure_) break;
    slot_ = k;
    cv_.notify_all();
    // Unbuffered: wait until a worker has taken it.
    cv_.wait(lock, [&] { return !slot_.has_value(); });
  }
  // The barrier: every job of the batch has ended.
  cv_.wait(lock, [&] { return running_ == 0; });
  job_ = nullptr;
  if (failure_) return failure_;
  if (stopped || skipped_) return ctx.Err();
  return {};
}

}  // namespace rasterkit::jpeg2000

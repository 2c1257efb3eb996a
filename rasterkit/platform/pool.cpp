#include <condition_variable>
#include <exception>
#include <optional>
#include <thread>
#include <vector>

#include "rasterkit/format/format.hpp"
#include "rasterkit/platform/services.hpp"

namespace rasterkit::platform {

unsigned DefaultWorkers() {
  unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : n;
}

namespace {

// The one-place hand-off between the caller and the workers, and the first
// failure. Guarded by mu.
struct Shared {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<size_t> slot;
  bool closed = false;
  bool skipped = false;  // a job was not started because the context was cancelled
  base::Error failure;
};

base::Error runOne(const std::function<base::Error(size_t)>& job, size_t k) {
  try {
    return job(k);
  } catch (const std::bad_alloc&) {
    return base::Error::Wrap("pool", format::ErrTooLarge);
  } catch (const std::exception& e) {
    return base::Error::New(std::string("pool: a job failed: ") + e.what());
  } catch (...) {
    return base::Error::New("pool: a job failed");
  }
}

}  // namespace

base::Error RunPool(const Context& ctx, size_t jobs, unsigned workers,
                    const std::function<base::Error(size_t)>& job) {
  if (jobs == 0) return ctx.Err();
  if (workers == 0) workers = 1;
  if (workers > jobs) workers = unsigned(jobs);
  Shared sh;
  bool stoppedByContext = false;
  {
    std::vector<std::jthread> threads;
    threads.reserve(workers);
    for (unsigned i = 0; i < workers; ++i) {
      threads.emplace_back([&sh, &job, &ctx] {
        for (;;) {
          size_t k;
          {
            std::unique_lock lock(sh.mu);
            sh.cv.wait(lock, [&] { return sh.slot.has_value() || sh.closed; });
            if (!sh.slot) return;
            k = *sh.slot;
            sh.slot.reset();
          }
          sh.cv.notify_all();
          // Asked again as the job starts: a cancel made while it waited in
          // the hand-off still keeps it from running.
          if (ctx.Err()) {
            std::lock_guard lock(sh.mu);
            sh.skipped = true;
            continue;
          }
          base::Error err = runOne(job, k);
          if (err) {
            std::lock_guard lock(sh.mu);
            if (!sh.failure) sh.failure = err;
          }
        }
      });
    }
    for (size_t k = 0; k < jobs; ++k) {
      if (ctx.Err()) {
        stoppedByContext = true;
        break;
      }
      std::unique_lock lock(sh.mu);
      if (sh.failure) break;
      sh.slot = k;
      sh.cv.notify_all();
      // Unbuffered: wait until a worker has taken it.
      sh.cv.wait(lock, [&] { return !sh.slot.has_value(); });
    }
    {
      std::lock_guard lock(sh.mu);
      sh.closed = true;
    }
    sh.cv.notify_all();
  }  // the jthreads join here: every started job has ended
  if (sh.failure) return sh.failure;
  if (stoppedByContext || sh.skipped) return ctx.Err();
  return {};
}

}  // namespace rasterkit::platform

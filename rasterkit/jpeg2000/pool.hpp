// The workers of one decode: started once, before the first tile, and given
// each batch of a tile's jobs at once: every worker takes the next job
// number in turn (one atomic counter, so the jobs start in order and nothing
// is queued), and the batch ends with a barrier. Each worker keeps its own
// tier-1 state for the whole decode.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "pkg/base/error.hpp"
#include "rasterkit/jpeg2000/memory.hpp"
#include "rasterkit/jpeg2000/tier1.hpp"
#include "rasterkit/platform/services.hpp"

namespace rasterkit::jpeg2000 {

class decodePool {
 public:
  // Job k of a batch, run on worker w (0 … size − 1) with that worker's t1.
  using Job = std::function<base::Error(t1& state, unsigned w, size_t k)>;

  explicit decodePool(unsigned workers);
  ~decodePool();
  decodePool(const decodePool&) = delete;
  decodePool& operator=(const decodePool&) = delete;

  unsigned size() const { return unsigned(threads_.size()); }

  // Runs jobs 0 … n − 1, started in order, asking ctx before each one; no
  // job starts after a failure or a cancellation. Returns once every started
  // job has ended: the first job's error (std::bad_alloc becomes
  // ErrTooLarge), else the context's error if it stopped the batch, else no
  // error.
  base::Error run(const platform::Context& ctx, size_t n, const Job& job);

  // The decode's tile buffers, kept from tile to tile.
  recycler spare;

 private:
  void work(unsigned id);

  std::mutex mu_;
  std::condition_variable start_, done_;
  uint64_t batch_ = 0;   // counts the batches begun
  unsigned busy_ = 0;    // workers still in the current batch
  bool closed_ = false;
  bool skipped_ = false;
  base::Error failure_;
  const Job* job_ = nullptr;
  const platform::Context* ctx_ = nullptr;
  size_t n_ = 0;
  std::atomic<size_t> next_{0};
  std::atomic<bool> stop_{false};
  std::vector<t1> states_;
  std::vector<std::jthread> threads_;
};

}  // namespace rasterkit::jpeg2000

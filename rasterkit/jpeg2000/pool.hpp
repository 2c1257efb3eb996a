// The workers of one decode: started once, before the first tile, and
// handed each tile's jobs in order through a one-place hand-off, with a
// barrier at the end of every batch. Each worker keeps its own tier-1
// state for the whole decode.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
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

  // Hands out jobs 0 … n − 1 in order, asking ctx before each one (and
  // again as each starts), and returns once every started job has ended:
  // the first job's error (std::bad_alloc becomes ErrTooLarge), else the
  // context's error if it stopped the batch, else no error.
  base::Error run(const platform::Context& ctx, size_t n, const Job& job);

  // The decode's tile buffers, kept from tile to tile.
  recycler spare;

 private:
  void work(unsigned id);

  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<size_t> slot_;
  size_t running_ = 0;
  bool closed_ = false;
  bool skipped_ = false;
  base::Error failure_;
  const Job* job_ = nullptr;
  const platform::Context* ctx_ = nullptr;
  std::vector<t1> states_;
  std::vector<std::jthread> threads_;
};

}  // namespace rasterkit::jpeg2000

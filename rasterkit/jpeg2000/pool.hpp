// The workers of one decode: the calling thread and size() − 1 helper
// threads lent by the process's one set of helpers for the whole decode,
// and given each batch of a tile's jobs at once: every worker takes the next job number in turn (one atomic
// counter, so the jobs start in order and nothing is queued), and the batch
// ends with a barrier. A batch costs one wake-up of the threads and one wait
// of the caller at its end, both on atomic counters that are spun on
// briefly before sleeping (the batches of a tile follow each other closely).
// Each worker keeps its own tier-1 state for the whole decode.
//
// The helpers are shared by every decode of the process and number at most
// one fewer than the processors (or than the workers asked for, when more
// are asked): a decode takes those that are idle, so decodes running at
// once never hold more threads together than the machine has, and a decode
// that finds none idle runs on its calling thread alone.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "pkg/base/error.hpp"
#include "rasterkit/jpeg2000/memory.hpp"
#include "rasterkit/jpeg2000/tier1.hpp"
#include "rasterkit/platform/services.hpp"

namespace rasterkit::jpeg2000 {

struct Helper;

class DecodePool {
 public:
  // Job k of a batch, run on worker w (0 … size − 1, 0 being the caller)
  // with that worker's t1.
  using Job = std::function<base::Error(t1& state, unsigned w, size_t k)>;

  // Asks for that many workers; fewer run when other decodes hold the
  // helpers or threads can't be started.
  explicit DecodePool(unsigned workers);
  ~DecodePool();
  DecodePool(const DecodePool&) = delete;
  DecodePool& operator=(const DecodePool&) = delete;

  unsigned size() const { return unsigned(helpers_.size() + 1); }

  // Runs jobs 0 … n − 1 (one job alone, without aside, on the caller only),
  // started in order, asking ctx before each one; no
  // job starts after a failure or a cancellation. The caller first runs
  // aside (when given) while the other workers take jobs, then takes jobs
  // itself. Returns once every started job has ended: the first job's error
  // (std::bad_alloc becomes ErrTooLarge), else the context's error if it
  // stopped the batch, else no error.
  base::Error run(const platform::Context& ctx, size_t n, const Job& job,
                  const std::function<void()>& aside = nullptr);

  // The decode's tile buffers, kept from tile to tile.
  Recycler spare;

 private:
  friend struct Helper;
  void work(unsigned id);
  // Takes jobs of the current batch until none is left or the batch stops.
  void drain(unsigned id);

  std::atomic<uint32_t> batch_{0};  // counts the batches begun
  std::atomic<uint32_t> busy_{0};   // threads still in the current batch
  std::atomic<bool> closed_{false};
  const Job* job_ = nullptr;
  const platform::Context* ctx_ = nullptr;
  size_t jobCount_ = 0;
  std::atomic<size_t> next_{0};
  std::atomic<bool> stop_{false};
  std::mutex mu_;  // guards the two below
  bool skipped_ = false;
  base::Error failure_;
  std::vector<t1> states_;
  std::vector<Helper*> helpers_;  // lent for this decode
};

}  // namespace rasterkit::jpeg2000

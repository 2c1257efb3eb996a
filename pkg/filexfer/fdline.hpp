// FdLine: a FeedPort over a descriptor pair, the way a session lends its
// line: a reader thread feeds the port from `in` in chunks, and the port's
// Write goes straight to `out`. The descriptors stay the caller's.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <thread>

#include "pkg/filexfer/feedport.hpp"

namespace filexfer {

// write(2) that answers EPIPE instead of raising SIGPIPE on a socket.
ssize_t writeSome(int fd, const void* p, size_t n);

class FdLine {
 public:
  static constexpr size_t kChunk = 64 * 1024;

  // Starts the reader. port must outlive this line.
  FdLine(int in, int out, FeedPort& port);
  ~FdLine();
  FdLine(const FdLine&) = delete;
  FdLine& operator=(const FdLine&) = delete;

  // Stops the reader, closes the port (which frees a Feed waiting for room)
  // and joins. Idempotent.
  void Stop();

  // Bytes read from `in` and written to `out` so far.
  uint64_t BytesIn() const { return in_bytes_.load(std::memory_order_relaxed); }
  uint64_t BytesOut() const { return out_bytes_.load(std::memory_order_relaxed); }

 private:
  void readLoop();
  base::Result<size_t> writeAll(std::span<const uint8_t> data);

  int in_, out_;
  FeedPort& port_;
  int wake_[2] = {-1, -1};
  std::atomic<uint64_t> in_bytes_{0}, out_bytes_{0};
  std::thread reader_;
};

}  // namespace filexfer

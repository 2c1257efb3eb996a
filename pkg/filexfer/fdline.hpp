// FdLine: a FeedPort over a descriptor pair, the way a session lends its
// line; the port's Write goes straight to `out`. The descriptors stay the
// caller's.
//
// Reading::Direct (the default) attaches `in` as the port's Source: the
// engine's own task reads the descriptor when the port is empty, so an
// answer wakes the engine straight from the kernel. Reading::Thread runs a
// reader thread that feeds the port in chunks, as a terminal session's
// transport reader does; it costs a hand-off between tasks per arrival.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <thread>

#include "pkg/filexfer/feedport.hpp"

namespace filexfer {

// write(2) that answers EPIPE instead of raising SIGPIPE on a socket.
ssize_t writeSome(int fd, const void* p, size_t n);
// The same for a descriptor known to be a socket or not: one system call.
ssize_t writeSome(int fd, const void* p, size_t n, bool socket);
bool isSocket(int fd);

class FdLine : private FeedPort::Source {
 public:
  static constexpr size_t kChunk = 64 * 1024;
  enum class Reading { Direct, Thread };

  // Joins `in` to port. port must outlive this line.
  FdLine(int in, int out, FeedPort& port, Reading how = Reading::Direct);
  ~FdLine() override;
  FdLine(const FdLine&) = delete;
  FdLine& operator=(const FdLine&) = delete;

  // Stops reading, closes the port (which wakes a read waiting on the line
  // and frees a Feed waiting for room) and, once no read of the descriptor
  // is under way any more, returns. Idempotent.
  void Stop();

  // Bytes read from `in` and written to `out` so far.
  uint64_t BytesIn() const { return in_bytes_.load(std::memory_order_relaxed); }
  uint64_t BytesOut() const { return out_bytes_.load(std::memory_order_relaxed); }

 private:
  base::Result<size_t> Pull(std::span<uint8_t> buf, Duration d) override;
  void Wake() override;
  void readLoop();
  base::Result<size_t> writeAll(std::span<const uint8_t> data);

  int in_, out_;
  bool outSocket_;
  FeedPort& port_;
  int wake_ = -1;  // an eventfd: Stop's (and the port's) wake-up
  bool attached_ = false;
  std::atomic<uint64_t> in_bytes_{0}, out_bytes_{0};
  std::thread reader_;
};

}  // namespace filexfer

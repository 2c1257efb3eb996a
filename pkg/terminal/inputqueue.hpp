// inputQueue: the blocking, unbounded queue of host-bound bytes behind the
// emulations that produce those bytes in their own code (IBM, Prestel,
// Teletel). Writes never block; read blocks until bytes come or the queue is
// closed; a closed queue still hands out what it holds before end of stream.
//
// One mutex and one condition, broadcast on every write and on close, so the
// session's emulator reader can call read beside the emulation's other
// operations.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <span>
#include <string_view>

#include "pkg/base/result.hpp"

namespace terminal {

class inputQueue {
 public:
  inputQueue() = default;
  inputQueue(const inputQueue&) = delete;
  inputQueue& operator=(const inputQueue&) = delete;

  // Appends a copy and wakes every reader. Bytes written after close are
  // still queued and readable.
  void write(std::span<const uint8_t> data);
  void write(std::string_view s) {
    write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
  }
  // Waits while empty and open; copies min(buf.size(), queued) bytes from the
  // front. base::ErrEOF when empty and closed.
  base::Result<size_t> read(std::span<uint8_t> buf);
  // Marks the queue closed (for good) and wakes every reader.
  void close();

  size_t queued() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable cond_;
  std::deque<uint8_t> buf_;
  bool closed_ = false;
};

}  // namespace terminal

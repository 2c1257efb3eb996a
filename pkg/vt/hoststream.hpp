#pragma once
// The host-bound byte stream of an engine: key presses, pasted text and the
// engine's own replies go in; the session's reader takes them out.
//
// Send blocks until a reader has taken every byte it added (or the stream is
// closed), so a host that floods requests cannot grow memory without bound:
// at most one sender's bytes wait at a time per sender. Read blocks until
// bytes are there. Close wakes every blocked party: waiting and later reads
// answer base::ErrEOF, waiting and later sends return false with their bytes
// dropped. Send and Read may run on different threads; everything else of the
// engine is single-threaded.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "pkg/base/result.hpp"

namespace vt {

class HostStream {
 public:
  // False when the stream is (or becomes, while waiting) closed.
  bool Send(std::string_view bytes);
  // Copies up to buf.size() bytes; base::ErrEOF after Close.
  base::Result<std::size_t> Read(std::span<std::uint8_t> buf);
  void Close();
  bool Closed() const;
  // Reads waiting for bytes now (tests wait for a reader to block).
  std::size_t WaitingReaders() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::string buf_;            // bytes not yet read, from buf_[head_]
  std::size_t head_ = 0;
  std::uint64_t added_ = 0;    // bytes ever added
  std::uint64_t taken_ = 0;    // bytes ever read
  bool closed_ = false;
  std::size_t waiting_ = 0;
};

}  // namespace vt

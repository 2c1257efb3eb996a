/*
 * Passes bytes from write to read through buf_; closed_ shares its mutex, so a reader tests both
 * in one step before it sleeps.
 */
#include "pkg/terminal/inputqueue.hpp"

#include <algorithm>

namespace terminal {

void inputQueue::write(std::span<const uint8_t> data) {
  if (data.empty()) return;
  {
    std::lock_guard lk(mu_);
    buf_.insert(buf_.end(), data.begin(), data.end());
  }
  cond_.notify_all();
}

base::Result<size_t> inputQueue::read(std::span<uint8_t> buf) {
  std::unique_lock lk(mu_);
  cond_.wait(lk, [&] { return !buf_.empty() || closed_; });
  if (buf_.empty()) return base::Fail(base::ErrEOF);
  // An empty buf yields 0 bytes rather than ErrEOF while data is queued.
  size_t n = std::min(buf.size(), buf_.size());
  std::copy_n(buf_.begin(), n, buf.begin());
  buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(n));
  return n;
}

void inputQueue::close() {
  {
    std::lock_guard lk(mu_);
    closed_ = true;
  }
  cond_.notify_all();
}

size_t inputQueue::queued() const {
  std::lock_guard lk(mu_);
  return buf_.size();
}

}  // namespace terminal

/*
 * One mutex guards all state and one condition variable serves senders and readers alike, so each
 * change wakes everyone and each waiter rechecks its own condition.
 */
#include "pkg/vt/hoststream.hpp"

#include <algorithm>
#include <cstring>

namespace vt {

bool HostStream::Send(std::string_view bytes) {
  std::unique_lock lock(mu_);
  if (closed_) return false;
  if (bytes.empty()) return true;
  buf_.append(bytes);
  added_ += bytes.size();
  // Running totals tell senders apart: with added_ at 10, a 4-byte send waits for taken_ to reach
  // 14, whatever is appended behind it.
  const std::uint64_t mine = added_;
  cv_.notify_all();
  cv_.wait(lock, [&] { return closed_ || taken_ >= mine; });
  // Bytes fully read before a close still count as sent.
  return taken_ >= mine;
}

base::Result<std::size_t> HostStream::Read(std::span<std::uint8_t> buf) {
  std::unique_lock lock(mu_);
  ++waiting_;
  cv_.wait(lock, [&] { return closed_ || head_ < buf_.size(); });
  --waiting_;
  if (closed_) return base::Fail(base::ErrEOF);
  std::size_t n = std::min(buf.size(), buf_.size() - head_);
  std::memcpy(buf.data(), buf_.data() + head_, n);
  head_ += n;
  taken_ += n;
  if (head_ == buf_.size()) {
    buf_.clear();
    head_ = 0;
  }
  cv_.notify_all();
  return n;
}

void HostStream::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  buf_.clear();
  head_ = 0;
  cv_.notify_all();
}

std::size_t HostStream::WaitingReaders() const {
  std::lock_guard lock(mu_);
  return waiting_;
}

bool HostStream::Closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

}  // namespace vt

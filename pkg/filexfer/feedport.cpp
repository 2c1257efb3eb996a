#include "pkg/filexfer/feedport.hpp"

#include <algorithm>
#include <cstring>

#include "pkg/filexfer/errors.hpp"

namespace filexfer {

void FeedPort::SetOutput(Output out) {
  std::lock_guard lock(mu_);
  out_ = out ? std::make_shared<const Output>(std::move(out)) : nullptr;
}

void FeedPort::Feed(std::span<const uint8_t> data) {
  if (data.empty()) return;
  std::unique_lock lock(mu_);
  if (inbox_.size() >= max_ && !closed_) {
    feedersWaiting_++;
    room_.wait(lock, [&] { return inbox_.size() < max_ || closed_; });
    feedersWaiting_--;
  }
  if (closed_) return;
  inbox_.insert(inbox_.end(), data.begin(), data.end());
  bool wake = readerWaiting_;
  lock.unlock();
  // Woken after the unlock, the reader does not block on mu_ at once.
  if (wake) readable_.notify_one();
}

void FeedPort::Close() {
  std::lock_guard lock(mu_);
  if (closed_) return;
  closed_ = true;
  readable_.notify_all();
  room_.notify_all();
}

void FeedPort::Purge() {
  local_.clear();
  pos_ = 0;
  std::lock_guard lock(mu_);
  inbox_.clear();
  if (feedersWaiting_ > 0) room_.notify_all();
}

bool FeedPort::refill() {
  std::lock_guard lock(mu_);
  if (inbox_.empty()) return false;
  // The swap hands the inbox's storage to the reader and the reader's
  // drained storage back to the feeders: no copy and, once warm, no
  // allocation.
  local_.clear();
  local_.swap(inbox_);
  pos_ = 0;
  if (feedersWaiting_ > 0) room_.notify_all();
  return true;
}

base::Result<uint8_t> FeedPort::ReadTimeout(Duration d) {
  if (pos_ < local_.size()) return local_[pos_++];
  if (refill()) return local_[pos_++];

  std::unique_lock lock(mu_);
  if (inbox_.empty()) {
    if (closed_) return base::Fail(base::ErrEOF);
    if (d < kNoWait) return base::Fail(ErrTimedOut);
    readerWaiting_ = true;
    readable_.wait_for(lock, d, [&] { return !inbox_.empty() || closed_; });
    readerWaiting_ = false;
    if (inbox_.empty()) return base::Fail(closed_ ? base::ErrEOF : ErrTimedOut);
  }
  local_.clear();
  local_.swap(inbox_);
  pos_ = 0;
  if (feedersWaiting_ > 0) room_.notify_all();
  return local_[pos_++];
}

size_t FeedPort::TakeBuffered(std::span<uint8_t> out) {
  if (pos_ >= local_.size() && !refill()) return 0;
  size_t n = std::min(out.size(), local_.size() - pos_);
  std::memcpy(out.data(), local_.data() + pos_, n);
  pos_ += n;
  return n;
}

base::Result<size_t> FeedPort::Write(std::span<const uint8_t> data) {
  std::shared_ptr<const Output> out;
  {
    std::lock_guard lock(mu_);
    out = out_;
  }
  if (!out) return base::Fail(ErrClosedPipe);
  return (*out)(data);
}

}  // namespace filexfer

/*
 * Carries bytes from feeding tasks or an attached source to a single reading task. The reader uses
 * up its private buffer without locking, then takes the whole inbox, and only then looks at the
 * closed flag, so bytes held at the end are still delivered. With nothing to take, it pulls from
 * the source, or sleeps on a condition variable when there is none. Writes pass by these buffers
 * and go to the output callback.
 */
#include "pkg/filexfer/feedport.hpp"

#include <algorithm>
#include <cstring>

#include "pkg/filexfer/errors.hpp"

namespace filexfer {

void FeedPort::SetOutput(Output out) {
  std::lock_guard lock(mu_);
  // Shared, so a callback replaced during a Write lives until that Write returns.
  out_ = out ? std::make_shared<const Output>(std::move(out)) : nullptr;
}

void FeedPort::SetSource(Source* src) {
  std::unique_lock lock(mu_);
  Source* old = source_;
  source_ = src;
  if (old != nullptr && old != src && pulling_) {
    old->Wake();
    // Once this returns after a detach, the reader is out of the old source and the caller may
    // destroy it.
    pulled_.wait(lock, [&] { return !pulling_; });
  }
}

void FeedPort::Feed(std::span<const uint8_t> data) {
  if (data.empty()) return;
  std::unique_lock lock(mu_);
  // The limit is tested before appending, not after: with max_ 100 and 99 bytes held, a Feed of 50
  // leaves 149.
  if (inbox_.size() >= max_ && !closed_) {
    feedersWaiting_++;
    room_.wait(lock, [&] { return inbox_.size() < max_ || closed_; });
    feedersWaiting_--;
  }
  if (closed_) return;
  inbox_.insert(inbox_.end(), data.begin(), data.end());
  if (pulling_) source_->Wake();
  bool wake = readerWaiting_;
  lock.unlock();
  // Woken after the unlock, the reader does not block on mu_ at once.
  if (wake) readable_.notify_one();
}

void FeedPort::Close() {
  std::lock_guard lock(mu_);
  if (closed_) return;
  closed_ = true;
  if (pulling_) source_->Wake();
  readable_.notify_all();
  room_.notify_all();
}

// The port stays open or closed as it was. A Feed still waiting for room adds its bytes after the
// purge, so those are kept.
void FeedPort::Purge() {
  local_.clear();
  pos_ = len_ = 0;
  std::lock_guard lock(mu_);
  inbox_.clear();
  if (feedersWaiting_ > 0) room_.notify_all();
}

bool FeedPort::takeInbox() {
  if (inbox_.empty()) return false;
  // The swap hands the inbox's storage to the reader and the reader's
  // drained storage back to the feeders: no copy and, once warm, no
  // allocation.
  local_.clear();
  local_.swap(inbox_);
  // cur_ may still point into pull_ or into the storage just given away.
  cur_ = local_.data();
  pos_ = 0;
  len_ = local_.size();
  if (feedersWaiting_ > 0) room_.notify_all();
  return true;
}

base::Result<uint8_t> FeedPort::ReadTimeout(Duration d) {
  if (pos_ < len_) return cur_[pos_++];
  std::unique_lock lock(mu_);
  if (takeInbox()) return cur_[pos_++];
  if (closed_) return base::Fail(base::ErrEOF);
  if (source_ != nullptr) return pull(lock, d);
  if (d < kNoWait) return base::Fail(ErrTimedOut);
  readerWaiting_ = true;
  // The predicate guards against spurious wake-ups.
  readable_.wait_for(lock, d, [&] { return !inbox_.empty() || closed_; });
  readerWaiting_ = false;
  if (takeInbox()) return cur_[pos_++];
  return base::Fail(closed_ ? base::ErrEOF : ErrTimedOut);
}

base::Result<uint8_t> FeedPort::pull(std::unique_lock<std::mutex>& lock, Duration d) {
  if (!pull_) pull_ = std::make_unique<uint8_t[]>(kPull);
  // The clock is read once per pull, never per byte served.
  const auto until = std::chrono::steady_clock::now() + d;
  for (Duration left = d;;) {
    // Copied under the lock, because source_ may change while the pull runs without it.
    Source* src = source_;
    pulling_ = true;
    lock.unlock();
    // Even with no time left one pull is made, so a zero wait still picks up bytes that have
    // already arrived.
    auto got = src->Pull(std::span(pull_.get(), kPull), left < kNoWait ? Duration::zero() : left);
    lock.lock();
    pulling_ = false;
    pulled_.notify_all();
    // Served straight from pull_; bytes fed meanwhile stay in the inbox for a later call.
    if (got && *got > 0) {
      cur_ = pull_.get();
      pos_ = 0;
      len_ = *got;
      return cur_[pos_++];
    }
    if (!got && !closed_) {
      // The line has ended, as when a feeding task closes the port.
      closed_ = true;
      readable_.notify_all();
      room_.notify_all();
    }
    // An empty pull may have been woken by Feed or Close, so both are checked before the time.
    if (takeInbox()) return cur_[pos_++];
    if (closed_) return base::Fail(base::ErrEOF);
    // A pull can end early: of 100 ms, a wake after 30 leaves 70 for the next round.
    left = std::chrono::duration_cast<Duration>(until - std::chrono::steady_clock::now());
    if (left < kNoWait) return base::Fail(ErrTimedOut);
    if (source_ == nullptr) {
      // Detached meanwhile: what is left of the wait is spent on Feed.
      readerWaiting_ = true;
      readable_.wait_for(lock, left, [&] { return !inbox_.empty() || closed_; });
      readerWaiting_ = false;
      if (takeInbox()) return cur_[pos_++];
      return base::Fail(closed_ ? base::ErrEOF : ErrTimedOut);
    }
  }
}

size_t FeedPort::TakeBuffered(std::span<uint8_t> out) {
  if (pos_ >= len_) {
    std::lock_guard lock(mu_);
    if (!takeInbox()) return 0;
  }
  // One buffer per call: with 10 bytes left and room for 64 it returns 10, even if the inbox holds
  // more. The source is not pulled.
  size_t n = std::min(out.size(), len_ - pos_);
  std::memcpy(out.data(), cur_ + pos_, n);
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
  // Called without mu_, so a slow write holds up neither Feed nor the reader.
  return (*out)(data);
}

}  // namespace filexfer

// FeedPort: the Port over a line whose bytes are pushed in by another task
// (a terminal session's transport reader, or an FdLine).
//
// Feed appends to an inbox under the lock. The one reading task swaps the
// whole inbox into its private buffer under one lock and then serves bytes
// from there with no lock, no clock read and no allocation; it waits on a
// condition variable, with a deadline, only when both are empty.
//
// The inbox is bounded (kMaxInbox): past that, Feed waits (the lock released
// while it waits) until the reader takes the bytes or the port closes, so a
// host that sends faster than the engine's sink takes it is slowed down
// through its transport instead of growing our memory. Close wakes such a
// Feed at once, so a feeding task that holds other locks is never stuck.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "pkg/filexfer/io.hpp"

namespace filexfer {

class FeedPort final : public Port, public BufferedPort {
 public:
  using Output = std::function<base::Result<size_t>(std::span<const uint8_t>)>;

  // Bytes fed and not yet taken by the reader beyond which Feed waits.
  static constexpr size_t kMaxInbox = 16u << 20;
  // A wait shorter than this on an empty port returns at once: a poll
  // between blocks must not cost a sleep.
  static constexpr Duration kNoWait = std::chrono::microseconds(50);

  // A line the reading task reads itself when nothing fed is waiting.
  class Source {
   public:
    virtual ~Source() = default;
    // Reads what has arrived into buf, waiting at most d (not at all when d
    // is zero or less): the count, 0 when nothing came in time or Wake was
    // called, or an error (base::ErrEOF) once the line has ended.
    virtual base::Result<size_t> Pull(std::span<uint8_t> buf, Duration d) = 0;
    // Makes a Pull under way, or the next one, return at once. Any task;
    // never blocks.
    virtual void Wake() = 0;
  };

  FeedPort() = default;
  explicit FeedPort(size_t maxInbox) : max_(maxInbox) {}
  FeedPort(const FeedPort&) = delete;
  FeedPort& operator=(const FeedPort&) = delete;

  // Where Write sends; any task.
  void SetOutput(Output out);
  // Attaches the line the reader pulls from (before the reader starts), or
  // with nullptr detaches it, waiting for a pull under way to return. The
  // source must outlive its attachment. Any task but the reader.
  void SetSource(Source* src);
  // Appends a copy of data; waits while the inbox is full and the port open.
  // Bytes fed after Close are dropped. Any task but the reader.
  void Feed(std::span<const uint8_t> data);
  // The line has ended: the reader gets the bytes still held, then
  // base::ErrEOF. Wakes a waiting reader and a waiting Feed. Idempotent.
  void Close();

  // The reading task only.
  void Purge() override;
  base::Result<uint8_t> ReadTimeout(Duration d) override;
  size_t TakeBuffered(std::span<uint8_t> out) override;
  // Any task.
  base::Result<size_t> Write(std::span<const uint8_t> data) override;

 private:
  // With the reader's buffer used up: moves the inbox into local_ and serves
  // from there; true when there is a byte. Needs mu_.
  bool takeInbox();
  // Pulls from source_ for at most d, the lock held around the pull but
  // not during it.
  base::Result<uint8_t> pull(std::unique_lock<std::mutex>& lock, Duration d);
  // Pulls bigger than this come in several.
  static constexpr size_t kPull = 64 * 1024;

  const size_t max_ = kMaxInbox;

  std::mutex mu_;
  std::condition_variable readable_;  // inbox filled or closed; the reader waits
  std::condition_variable room_;      // inbox emptied or closed; feeders wait
  // Guarded by mu_:
  std::shared_ptr<const Output> out_;
  std::vector<uint8_t> inbox_;
  bool closed_ = false;
  bool readerWaiting_ = false;
  int feedersWaiting_ = 0;
  Source* source_ = nullptr;
  bool pulling_ = false;            // the reader is in source_->Pull, mu_ released
  std::condition_variable pulled_;  // a pull has ended; SetSource waits

  // The reader's own, touched by the reading task only: bytes are served
  // from cur_[pos_, len_), which is local_'s storage or pull_'s.
  std::vector<uint8_t> local_;
  std::unique_ptr<uint8_t[]> pull_;
  const uint8_t* cur_ = nullptr;
  size_t pos_ = 0, len_ = 0;
};

}  // namespace filexfer

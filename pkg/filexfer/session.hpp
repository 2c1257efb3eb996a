// session: what every engine's state starts with: the caller's cancellation
// token, the port and the options, and the cancellable one-byte read.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>

#include "pkg/base/deadline.hpp"
#include "pkg/filexfer/errors.hpp"
#include "pkg/filexfer/io.hpp"
#include "pkg/filexfer/options.hpp"

namespace filexfer {

inline constexpr uint8_t CAN = 0x18;

class session {
 public:
  // The longest single wait on the port, so a cancellation is seen within
  // about this time during a long wait.
  static constexpr Duration kSlice = std::chrono::milliseconds(100);

  session(base::Deadline ctx, Port& p, Options opt);
  ~session();
  session(const session&) = delete;
  session& operator=(const session&) = delete;

  // One byte within d, in slices of at most kSlice, checking the token
  // before each: ErrCancelled once it is cancelled (or its time is up).
  base::Result<uint8_t> read(Duration d);
  // Fills out from the line with d for each byte; bytes already buffered
  // are taken in runs.
  base::Error readFull(std::span<uint8_t> out, Duration d);
  // The cancel sequence (five CAN), then drops input until the line has
  // been quiet a moment (at most kDrainLimit), so the other end's answers
  // and retries never reach whoever gets the line next; an answer (ACK,
  // NAK, a request) seen meanwhile gets the sequence again, a few times.
  void cancel();
  // Just after a CAN: true when the next byte (within 1 s) is CAN as well.
  bool gotCancel();
  // A lock-free look at the token.
  bool cancelled();

  base::Result<size_t> write(std::span<const uint8_t> data) { return p.Write(data); }
  base::Error writeByte(uint8_t b);

  static constexpr Duration kQuiet = std::chrono::milliseconds(300);
  static constexpr Duration kDrainLimit = std::chrono::seconds(3);
  static constexpr int kCancelRepeats = 3;

  base::Deadline ctx;
  Port& p;
  Options opt;

 private:
  // Set by the token's cancel event, so the per-byte check is one load.
  std::shared_ptr<std::atomic<bool>> stop_;
  uint64_t onFire_ = 0;
  // The token's own time limit is looked at every kExpiryStride reads and
  // after every slice that timed out, not on every byte.
  static constexpr unsigned kExpiryStride = 4096;
  unsigned sinceExpiryCheck_ = 0;
  BufferedPort* buffered_;
};

}  // namespace filexfer

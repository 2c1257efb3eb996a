// Where a received file goes while it arrives: a hidden partial file beside
// its final place (".NAME.qd-partial-XXXXXX", mode 0600), renamed to a free
// final name when the file is complete, kept for a later ZMODEM resume when
// the transfer fails with data in it, deleted otherwise.
//
// A partial is somebody else's while it is in use: this process keeps a
// registry of the partials its sinks hold, and every sink holds an flock on
// its descriptor, so neither another tab nor another program reuses or
// deletes it, however long its transfer stalls. Partials are opened without
// following links and checked on the open descriptor.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "pkg/base/deadline.hpp"
#include "pkg/filexfer/io.hpp"

namespace terminalapp {

using SinkClock = std::function<std::chrono::system_clock::time_point()>;

// A partial file counts as left over (to reuse or delete) only when it was
// last changed longer ago than this, and no sink holds it.
inline constexpr std::chrono::seconds kPartialAge{10};

class localSink final : public filexfer::ResumableSink {
 public:
  ~localSink() override;
  base::Result<size_t> Write(std::span<const uint8_t> data) override;
  int64_t Offset() override { return have_; }
  base::Result<uint32_t> PrefixCRC() override;
  base::Error Restart() override;
  base::Error Close(bool ok) override;

  const std::string& name() const { return name_; }
  const std::string& partial() const { return partial_; }
  // The final path once the file was completed; "" before or on failure.
  const std::string& path() const { return path_; }
  // Bytes left in a partial kept after a failure; 0 otherwise.
  int64_t kept() const { return kept_; }
  int64_t have() const { return have_; }

  // Called after every Close, whatever its result.
  std::function<void(localSink&)> onClose;

 private:
  friend base::Result<std::shared_ptr<localSink>> newLocalSink(base::Deadline ctx, const std::string& dir,
                                                               const std::string& sentName, bool resume,
                                                               int64_t size, SinkClock now);
  localSink() = default;
  base::Error close(bool ok);
  void release();

  base::Deadline ctx_;
  std::string dir_, name_, partial_, path_;
  int fd_ = -1;
  bool resume_ = false;
  int64_t have_ = 0, written_ = 0, kept_ = 0;
  SinkClock now_;
};

// A sink for one received file in dir (made with its parents): the sent
// name cleaned ("received.bin" when nothing is left) and made safe. With
// resume, the largest left-over partial of that name not above size (when
// size >= 0) is continued; otherwise a new partial is made.
base::Result<std::shared_ptr<localSink>> newLocalSink(base::Deadline ctx, const std::string& dir,
                                                      const std::string& sentName, bool resume, int64_t size,
                                                      SinkClock now = std::chrono::system_clock::now);

// The left-over partials of name in dir, in name order: regular files (not
// links) older than kPartialAge that no sink of this process holds.
std::vector<std::string> partialsOf(const std::string& dir, const std::string& name,
                                    SinkClock now = std::chrono::system_clock::now);

}  // namespace terminalapp

// ZMODEM: a batch sender that streams within an optional window, restarts
// from any position the receiver asks for, can compress each data frame
// with LZW and answers CRC requests for resuming; and a receiver that
// resumes a kept prefix once the sender has proved it matches.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "pkg/base/deadline.hpp"
#include "pkg/filexfer/errors.hpp"
#include "pkg/filexfer/io.hpp"
#include "pkg/filexfer/options.hpp"

namespace filexfer {

// Optional parts of a SendFile's reader, found with dynamic_cast: moving to
// an offset (for restarts and resumes) and reading at an offset without
// moving (for the CRC of a prefix).
class Seeker {
 public:
  virtual ~Seeker() = default;
  virtual base::Error Seek(int64_t offset) = 0;
};

class ReaderAt {
 public:
  virtual ~ReaderAt() = default;
  // Up to buf.size() bytes from offset; base::ErrEOF (with no bytes) past the end.
  virtual base::Result<size_t> ReadAt(std::span<uint8_t> buf, int64_t offset) = 0;
};

// What became of one file of a batch.
enum class SendOutcome { NotSent, Sent, Skipped };

// Positions on the line are 32 bits: files this size or larger are refused.
inline constexpr int64_t kZModemMaxFile = int64_t(1) << 32;

// CRC-32 (IEEE polynomial, reflected), continuing from crc: what ZMODEM
// checks frames and resumed prefixes with.
uint32_t crc32(std::span<const uint8_t> data, uint32_t crc = 0);

base::Error SendZModem(base::Deadline ctx, Port& port, const std::vector<SendFile>& files, Options opt);
// The same; outcome gets one entry per file (a skipped file is not sent).
base::Error SendZModem(base::Deadline ctx, Port& port, const std::vector<SendFile>& files, Options opt,
                       std::vector<SendOutcome>& outcome);
// The number of files received whole, and the error that ended the batch.
std::pair<int, base::Error> ReceiveZModem(base::Deadline ctx, Port& port, const OpenFunc& open, Options opt);

}  // namespace filexfer

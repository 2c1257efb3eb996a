// What every engine shares: its options, progress reports, the files it
// sends, the open callback of receivers, and the name cleaner.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/base/result.hpp"
#include "pkg/filexfer/io.hpp"

namespace filexfer {

using TimePoint = std::chrono::system_clock::time_point;

struct Progress {
  std::string Name;  // empty when the protocol carries no name (XMODEM)
  int64_t Done = 0;  // bytes of the current file so far
  int64_t Total = 0; // announced size; -1 or 0 when unknown
};

struct KermitOptions {
  int Packet = 0;
  int Window = 0;
  int Check = 0;
  bool EightBit = false;
  bool NoRepeat = false;
  bool NoAttributes = false;
  bool LiteralNames = false;

  // 4000 when unset, else at most 9024 (below 96 turns long packets off).
  int packet() const;
  // 4 when unset, 1 means no sliding windows, at most 31.
  int window() const;
  // 1, 2 or 3; 3 otherwise.
  int check() const;
};

// Passed by value to every engine; the zero value gives the defaults, which
// the accessors apply where a value is used.
struct Options {
  Duration Timeout{0};
  int MaxRetries = 0;
  Duration StartTimeout{0};
  bool Checksum = false;
  bool Use1K = false;
  bool Streaming = false;
  bool TrimPadding = false;
  bool KeepInput = false;
  int ZBlock = 0;
  bool EscapeControl = false;
  bool NoCRC32 = false;
  int Window = 0;
  int RecvBuffer = 0;
  bool NoOverlap = false;
  bool Compress = false;
  KermitOptions Kermit;
  // Called on the engine's task after each block of file data; may be unset.
  std::function<void(const Progress&)> Progress;

  Duration timeout() const;       // 10 s when <= 0
  int retries() const;            // 10 when < 1
  Duration startTimeout() const;  // 60 s when <= 0
  int zblock() const;             // 1024 outside 64..8192
  int window() const;             // 0: no window of its own
  int recvBuffer() const;         // clamped to 0..65535; 0 is unlimited
};

// One file to send. The XMODEM and YMODEM senders read R from its current
// position to its end.
struct SendFile {
  std::string Name;                  // only the last path element is sent
  int64_t Size = 0;
  std::optional<TimePoint> ModTime;  // unset: unknown
  uint32_t Mode = 0;                 // 0: a regular file, 0644
  std::shared_ptr<Reader> R;
};

// The open callback of the batch receivers: (cleaned name, announced size or
// -1, modification time or unset, Unix mode or 0) → the sink for the file.
// ErrFileSkipped asks the protocols that can to skip the file.
using OpenFunc = std::function<base::Result<std::shared_ptr<Sink>>(const std::string& name, int64_t size,
                                                                   std::optional<TimePoint> modTime, uint32_t mode)>;

// The last path element of a name from the other end, without control
// characters and the characters :*?"<>|; empty when nothing usable is left.
std::string CleanName(std::string_view name);

// The last element of a path with backslashes read as "/": "." for the
// empty text, "/" for slashes only.
std::string lastPathElement(std::string_view name);

}  // namespace filexfer

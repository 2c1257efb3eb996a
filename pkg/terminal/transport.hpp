// The interface of a connection (telnet, raw TCP, WebSocket, pseudo-terminal)
// and its optional parts, found with dynamic_cast.
//
// Threading: Read runs on the session's transport reader, Write on its writer
// (or on a file transfer's thread while it holds the line), never two Writes
// at once; Resize and Close come from the UI thread. Close must wake a
// blocked Read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <utility>

#include "pkg/base/error.hpp"
#include "pkg/base/result.hpp"

namespace terminal {

class Transport {
 public:
  virtual ~Transport() = default;

  // Closes the connection; a blocked or later Read then fails.
  virtual base::Error Close() = 0;
  // Blocks for host bytes; an error ends the session. Bytes that arrived
  // before a failure are returned first; the error comes with the next call.
  virtual base::Result<size_t> Read(std::span<uint8_t> buf) = 0;
  // Tells the host the window size where the protocol can.
  virtual base::Error Resize(int cols, int rows) = 0;
  // Writes all of data or returns an error.
  virtual base::Result<size_t> Write(std::span<const uint8_t> data) = 0;
};

// Exit code and reason, asked once after Read has failed.
class Waiter {
 public:
  virtual ~Waiter() = default;
  virtual std::pair<int, base::Error> Wait() = 0;
};

// Bytes that are already waiting, taken without blocking, so that the
// session hands host output to the emulation in large chunks (a pseudo-
// terminal gives at most a few KiB per read). 0 when nothing waits; an error
// as Read would give it.
class waitingReader {
 public:
  virtual ~waitingReader() = default;
  virtual base::Result<size_t> ReadWaiting(std::span<uint8_t> buf) = 0;
};

// Telnet binary mode; the returned function puts the previous mode back.
class BinaryModer {
 public:
  virtual ~BinaryModer() = default;
  virtual std::function<void()> SetBinary(bool on) = 0;
};

}  // namespace terminal

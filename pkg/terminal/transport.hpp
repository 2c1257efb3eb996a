// The interface of a connection (telnet, raw TCP, WebSocket, pseudo-terminal)
// and its optional parts: virtual functions whose defaults stand for a
// connection without them, so the session calls them all alike.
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

  // ---- Optional parts ----

  // Exit code and reason, asked once after Read has failed; 0 and no error
  // for a connection that has none to give.
  virtual std::pair<int, base::Error> Wait() { return {0, base::Error()}; }
  // Bytes that are already waiting, taken without blocking, so that the
  // session hands host output to the emulation in large chunks (a pseudo-
  // terminal gives at most a few KiB per read). 0 when nothing waits (the
  // default); an error as Read would give it.
  virtual base::Result<size_t> ReadWaiting(std::span<uint8_t> /*buf*/) { return size_t(0); }
  // Telnet binary mode; the returned function (none by default) puts the
  // previous mode back.
  virtual std::function<void()> SetBinary(bool /*on*/) { return nullptr; }
};

}  // namespace terminal

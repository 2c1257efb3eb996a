// The byte interfaces the engines talk through: the line (Port), the files
// they read (Reader) and the places received data goes (Writer, Sink).
#pragma once

#include <chrono>
#include <cstdint>
#include <span>

#include "pkg/base/error.hpp"
#include "pkg/base/result.hpp"

namespace filexfer {

using Duration = std::chrono::nanoseconds;

// The line an engine reads and writes. One task reads at a time.
class Port {
 public:
  virtual ~Port() = default;
  // Drops every byte that has arrived and was not read yet.
  virtual void Purge() = 0;
  // The next byte, waiting at most d: ErrTimedOut when none came in time,
  // base::ErrEOF once the line has closed and everything was read.
  virtual base::Result<uint8_t> ReadTimeout(Duration d) = 0;
  // Sends all of data to the other end.
  virtual base::Result<size_t> Write(std::span<const uint8_t> data) = 0;
};

// Optional part of a Port: hands out bytes that are already buffered without
// waiting, so engines can take a block's worth at once instead of one call a
// byte. Discovered with dynamic_cast.
class BufferedPort {
 public:
  virtual ~BufferedPort() = default;
  // Copies up to out.size() buffered bytes into out and returns how many; 0
  // when nothing is buffered (never waits).
  virtual size_t TakeBuffered(std::span<uint8_t> out) = 0;
};

// A source of file bytes; base::ErrEOF (with no bytes) at its end.
class Reader {
 public:
  virtual ~Reader() = default;
  virtual base::Result<size_t> Read(std::span<uint8_t> buf) = 0;
};

class Writer {
 public:
  virtual ~Writer() = default;
  virtual base::Result<size_t> Write(std::span<const uint8_t> data) = 0;
};

// One received file. The engines close every sink they obtained exactly
// once; ok tells that the file arrived whole.
class Sink : public Writer {
 public:
  virtual base::Error Close(bool ok) = 0;
};

// Optional part of a Sink: the bytes it already holds from an earlier
// attempt (the resume point).
class Offsetter {
 public:
  virtual ~Offsetter() = default;
  virtual int64_t Offset() = 0;
};

// A Sink that can resume.
class ResumableSink : public Sink, public Offsetter {
 public:
  // CRC-32 (IEEE) of the first Offset() bytes held.
  virtual base::Result<uint32_t> PrefixCRC() = 0;
  // Throws the held bytes away so writing starts at 0.
  virtual base::Error Restart() = 0;
};

}  // namespace filexfer

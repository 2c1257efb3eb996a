// What the transfer fuzz targets share: the line, and a sink that checks
// the engines close every file once.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "pkg/filexfer/options.hpp"

namespace fuzzing {

// Serves the input, then the end of the line; keeps nothing of what is sent.
class FuzzPort final : public filexfer::Port {
 public:
  explicit FuzzPort(std::span<const uint8_t> d) : data_(d) {}
  void Purge() override {}
  base::Result<uint8_t> ReadTimeout(filexfer::Duration) override {
    if (off_ == data_.size()) return base::Fail(base::ErrEOF);
    return data_[off_++];
  }
  base::Result<size_t> Write(std::span<const uint8_t> d) override { return d.size(); }

 private:
  std::span<const uint8_t> data_;
  size_t off_ = 0;
};

// Options that make every wait and retry budget short, so a run ends soon
// after the input does.
inline filexfer::Options quickOptions() {
  filexfer::Options o;
  o.Timeout = std::chrono::milliseconds(1);
  o.StartTimeout = std::chrono::milliseconds(1);
  o.MaxRetries = 2;
  return o;
}

// Counts the files open in `open`; aborts on a second close, and on bytes
// beyond `size` when it is 0 or more.
struct Counted final : filexfer::Sink {
  int64_t size;
  int64_t written = 0;
  int& open;
  Counted(int64_t s, int& o) : size(s), open(o) { open++; }
  base::Result<size_t> Write(std::span<const uint8_t> d) override {
    written += static_cast<int64_t>(d.size());
    if (size >= 0 && written > size) std::abort();
    return d.size();
  }
  base::Error Close(bool) override {
    if (--open < 0) std::abort();
    return {};
  }
};

}  // namespace fuzzing

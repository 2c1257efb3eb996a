// What the transfer-engine fuzz targets share: a port that serves the
// input and then the end of the line, and keeps nothing of what is sent.
#pragma once

#include <cstdint>
#include <span>

#include "pkg/filexfer/io.hpp"

namespace filexfer::fuzzing {

class FuzzPort final : public Port {
 public:
  explicit FuzzPort(std::span<const uint8_t> d) : d_(d) {}
  void Purge() override {}
  base::Result<uint8_t> ReadTimeout(Duration) override {
    if (off_ == d_.size()) return base::Fail(base::ErrEOF);
    return d_[off_++];
  }
  base::Result<size_t> Write(std::span<const uint8_t> d) override { return d.size(); }

 private:
  std::span<const uint8_t> d_;
  size_t off_ = 0;
};

}  // namespace filexfer::fuzzing

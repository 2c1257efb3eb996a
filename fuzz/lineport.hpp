// The line of the transfer fuzz targets: serves the input, then the end of
// the line; keeps nothing of what is sent.
#pragma once

#include <cstdint>
#include <span>

#include "pkg/filexfer/io.hpp"

namespace fuzzing {

class FuzzPort final : public filexfer::Port {
 public:
  explicit FuzzPort(std::span<const uint8_t> d) : d_(d) {}
  void Purge() override {}
  base::Result<uint8_t> ReadTimeout(filexfer::Duration) override {
    if (off_ == d_.size()) return base::Fail(base::ErrEOF);
    return d_[off_++];
  }
  base::Result<size_t> Write(std::span<const uint8_t> d) override { return d.size(); }

 private:
  std::span<const uint8_t> d_;
  size_t off_ = 0;
};

}  // namespace fuzzing

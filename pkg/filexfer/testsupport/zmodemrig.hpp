// Helpers of the ZMODEM tests: a file reader that can seek and read at
// offsets, a sink that holds a kept prefix and can resume, and a
// back-to-back line that records and can damage one direction.
#pragma once

#include <algorithm>
#include <cstring>
#include <map>
#include <vector>

#include "pkg/filexfer/feedport.hpp"
#include "pkg/filexfer/testsupport/memline.hpp"
#include "pkg/filexfer/zmodem.hpp"
#include "pkg/filexfer/zmodem_frame.hpp"

namespace filexfer::testing {

class SeekReader : public Reader, public Seeker, public ReaderAt {
 public:
  explicit SeekReader(std::vector<uint8_t> d) : data_(std::move(d)) {}
  base::Result<size_t> Read(std::span<uint8_t> buf) override {
    auto n = ReadAt(buf, pos_);
    if (n) pos_ += static_cast<int64_t>(*n);
    return n;
  }
  base::Result<size_t> ReadAt(std::span<uint8_t> buf, int64_t off) override {
    if (off >= static_cast<int64_t>(data_.size())) return base::Fail(base::ErrEOF);
    size_t n = std::min(buf.size(), data_.size() - static_cast<size_t>(off));
    std::memcpy(buf.data(), data_.data() + off, n);
    return n;
  }
  base::Error Seek(int64_t off) override {
    pos_ = off;
    seeks++;
    lastSeek = off;
    return {};
  }
  int seeks = 0;
  int64_t lastSeek = -1;

 private:
  std::vector<uint8_t> data_;
  int64_t pos_ = 0;
};

// A sink that already holds kept bytes from an earlier attempt.
class ResumeSink : public ResumableSink {
 public:
  ResumeSink(ReceivedFile& f, std::vector<uint8_t> kept) : file_(f) { file_.data = std::move(kept); }
  int64_t Offset() override { return static_cast<int64_t>(file_.data.size()); }
  base::Result<uint32_t> PrefixCRC() override { return crc32(file_.data); }
  base::Error Restart() override {
    file_.data.clear();
    restarts++;
    return {};
  }
  base::Result<size_t> Write(std::span<const uint8_t> d) override {
    file_.data.insert(file_.data.end(), d.begin(), d.end());
    return d.size();
  }
  base::Error Close(bool ok) override {
    file_.closes++;
    file_.ok = ok;
    return {};
  }
  int restarts = 0;

 private:
  ReceivedFile& file_;
};

struct LineDamage {
  std::map<uint64_t, bool> at;  // offset → true: flip all bits, false: drop it
};

// Two ports back to back (a MemLine) whose a-to-b direction is recorded
// (after damage).
struct TapLine : MemLine {
  std::vector<uint8_t> aToB;  // read after both ends have returned
  explicit TapLine(LineDamage d = {}) : damage_(std::move(d)) {
    a.SetOutput([this](std::span<const uint8_t> d) -> base::Result<size_t> {
      std::vector<uint8_t> out;
      out.reserve(d.size());
      for (uint8_t c : d) {
        auto it = damage_.at.find(sent_++);
        if (it == damage_.at.end()) {
          out.push_back(c);
        } else if (it->second) {
          out.push_back(static_cast<uint8_t>(~c));
        }
      }
      aToB.insert(aToB.end(), out.begin(), out.end());
      b.Feed(out);
      return d.size();
    });
  }

 private:
  LineDamage damage_;
  uint64_t sent_ = 0;
};

// The frame ends (ZDLE and 'h'..'k') in what a sender wrote, in order: an
// escaped byte never looks like one.
inline std::string frameEnds(const std::vector<uint8_t>& wire) {
  std::string out;
  for (size_t i = 0; i + 1 < wire.size(); i++) {
    if (wire[i] == zm::ZDLE && wire[i + 1] >= zm::ZCRCE && wire[i + 1] <= zm::ZCRCW) {
      out.push_back(static_cast<char>(wire[i + 1]));
      i++;
    } else if (wire[i] == zm::ZDLE) {
      i++;
    }
  }
  return out;
}

}  // namespace filexfer::testing

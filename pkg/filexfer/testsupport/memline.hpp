// In-memory helpers of the engine tests: byte readers and writers, sinks,
// a pair of ports joined back to back, and a scripted fake peer whose
// timeouts take no time.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "pkg/filexfer/errors.hpp"
#include "pkg/filexfer/feedport.hpp"
#include "pkg/filexfer/options.hpp"

namespace filexfer::testing {

class BytesReader : public Reader {
 public:
  explicit BytesReader(std::vector<uint8_t> d, size_t failAt = SIZE_MAX) : data_(std::move(d)), failAt_(failAt) {}
  base::Result<size_t> Read(std::span<uint8_t> buf) override {
    if (pos_ >= failAt_) return base::Fail("disk on fire");
    if (pos_ >= data_.size()) return base::Fail(base::ErrEOF);
    size_t n = std::min({buf.size(), data_.size() - pos_, failAt_ - pos_});
    std::copy_n(data_.begin() + static_cast<long>(pos_), n, buf.begin());
    pos_ += n;
    return n;
  }

 private:
  std::vector<uint8_t> data_;
  size_t pos_ = 0;
  size_t failAt_;
};

class BytesWriter : public Writer {
 public:
  std::vector<uint8_t> data;
  base::Result<size_t> Write(std::span<const uint8_t> d) override {
    data.insert(data.end(), d.begin(), d.end());
    return d.size();
  }
};

struct ReceivedFile {
  std::string name;
  int64_t size = 0;
  std::optional<TimePoint> modTime;
  uint32_t mode = 0;
  std::vector<uint8_t> data;
  int closes = 0;
  bool ok = false;
};

class MemSink : public Sink {
 public:
  explicit MemSink(ReceivedFile& f) : file_(f) {}
  base::Result<size_t> Write(std::span<const uint8_t> d) override {
    file_.data.insert(file_.data.end(), d.begin(), d.end());
    return d.size();
  }
  base::Error Close(bool ok) override {
    file_.closes++;
    file_.ok = ok;
    return {};
  }

 private:
  ReceivedFile& file_;
};

// Files received through an open callback, kept in order.
struct Received {
  std::deque<ReceivedFile> files;
  OpenFunc open() {
    return [this](const std::string& name, int64_t size, std::optional<TimePoint> t,
                  uint32_t mode) -> base::Result<std::shared_ptr<Sink>> {
      ReceivedFile f;
      f.name = name;
      f.size = size;
      f.modTime = t;
      f.mode = mode;
      files.push_back(std::move(f));
      return std::make_shared<MemSink>(files.back());
    };
  }
};

// Two ports joined back to back: what one writes the other reads.
struct MemLine {
  FeedPort a, b;
  MemLine() {
    a.SetOutput([this](std::span<const uint8_t> d) -> base::Result<size_t> {
      b.Feed(d);
      return d.size();
    });
    b.SetOutput([this](std::span<const uint8_t> d) -> base::Result<size_t> {
      a.Feed(d);
      return d.size();
    });
  }
  ~MemLine() {
    a.Close();
    b.Close();
  }
};

// A fake peer run from the engine's own task: every Write is shown to
// onWrite, which queues the answer; an empty queue times out at once, so
// a script's timeouts cost no time.
class ScriptPort : public Port {
 public:
  std::deque<uint8_t> in;
  std::vector<uint8_t> out;
  std::vector<std::vector<uint8_t>> writes;
  int timeouts = 0;
  std::function<void(ScriptPort&, std::span<const uint8_t>)> onWrite;
  std::function<void(ScriptPort&)> onIdle;  // called before an empty read times out

  void push(std::span<const uint8_t> d) { in.insert(in.end(), d.begin(), d.end()); }
  void push(std::initializer_list<uint8_t> d) { in.insert(in.end(), d.begin(), d.end()); }

  void Purge() override { in.clear(); }
  base::Result<uint8_t> ReadTimeout(Duration) override {
    if (in.empty() && onIdle) onIdle(*this);
    if (in.empty()) {
      timeouts++;
      return base::Fail(ErrTimedOut);
    }
    uint8_t b = in.front();
    in.pop_front();
    return b;
  }
  base::Result<size_t> Write(std::span<const uint8_t> d) override {
    out.insert(out.end(), d.begin(), d.end());
    writes.emplace_back(d.begin(), d.end());
    if (onWrite) onWrite(*this, d);
    return d.size();
  }
};

}  // namespace filexfer::testing

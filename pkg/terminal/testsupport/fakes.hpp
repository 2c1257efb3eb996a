// Test doubles for the session tests: a scripted emulation whose cells the
// test sets, and transports over one end of a socketpair whose other end the
// test drives as the host (socktransport.hpp) or over a script.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <algorithm>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pkg/base/error.hpp"
#include "pkg/terminal/emulator.hpp"
#include "pkg/terminal/inputqueue.hpp"
#include "pkg/terminal/testsupport/socktransport.hpp"
#include "pkg/terminal/transport.hpp"

namespace terminal::testing {

using namespace std::chrono_literals;
inline constexpr auto kWait = 10s;  // generous: loaded CI machines

// Polls ok until it holds or kWait has passed.
template <class F>
bool waitUntil(F&& ok) {
  for (auto deadline = std::chrono::steady_clock::now() + kWait; !ok();) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Watches an emulation's image decodes inside a session: at each decode a
// frame is asked for on another thread, and it must come back while the
// decode still runs (the decode holds no screen lock). Attach before the
// image arrives; join() once the image has been placed.
struct decodeWatch {
  std::thread drawer;
  std::atomic<bool> drawnDuringDecode{false};
  std::atomic<int> decodes{0};

  template <class Emu, class Session>
  void attach(Emu& emu, Session& t) {
    emu.setDecodeObserver([this, &t] {
      decodes++;
      auto drawn = std::make_shared<std::promise<void>>();
      auto f = drawn->get_future();
      drawer = std::thread([&t, drawn] {
        (void)t->Snapshot(0);
        drawn->set_value();
      });
      drawnDuringDecode = f.wait_for(kWait) == std::future_status::ready;
    });
  }
  void join() {
    if (drawer.joinable()) drawer.join();
  }
  ~decodeWatch() { join(); }
};

// Cells from text: one cell per code point; "\x01" after a character makes it
// wide (the next cell is its right half, width 0).
inline std::vector<Cell> CellsOf(const std::string& s, int cols) {
  std::vector<Cell> out;
  size_t i = 0;
  while (i < s.size() && static_cast<int>(out.size()) < cols) {
    if (s[i] == '\x01') {
      if (!out.empty()) {
        out.back().Width = 2;
        Cell half;
        half.Text = "";
        half.Width = 0;
        out.push_back(half);
      }
      i++;
      continue;
    }
    size_t n = 1;
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0xF0) n = 4;
    else if (c >= 0xE0) n = 3;
    else if (c >= 0xC0) n = 2;
    Cell cell;
    cell.Text = s.substr(i, n);
    out.push_back(cell);
    i += n;
  }
  while (static_cast<int>(out.size()) < cols) out.push_back(Cell{});
  return out;
}

class FakeEmu : public Emulator {
 public:
  FakeEmu(int cols, int rows) : cols_(cols), rows_(rows) { screen_.assign(rows, CellsOf("", cols)); }

  // ---- set-up by the test (before the session starts, or under its lock)
  void SetRow(int y, const std::string& s) { screen_[y] = CellsOf(s, cols_); }
  void AddScrollback(const std::string& s) { scrollback_.push_back(CellsOf(s, cols_)); }
  std::vector<std::vector<terminal::Cell>> screen_;
  std::vector<std::vector<terminal::Cell>> scrollback_;
  int cx_ = 0, cy_ = 0;
  bool alt_ = false;
  bool tracking_ = false;
  std::optional<terminal::FixedGrid> grid_;
  std::vector<Graphic> graphics_;

  // ---- observed by the test
  std::atomic<int> resizes{0};
  std::atomic<int> closes{0};
  std::atomic<int> texts{0};
  std::atomic<int> pastes{0};
  std::atomic<int> overlaps{0};  // mutating calls that overlapped another call
  Callbacks cb;
  inputQueue q;

  // Host output seen so far.
  std::string Written() {
    std::lock_guard lk(wmu_);
    return written_;
  }
  // Waits until the host output seen contains want.
  bool WaitWritten(const std::string& want, std::chrono::milliseconds d = kWait) {
    std::unique_lock lk(wmu_);
    return wcv_.wait_for(lk, d, [&] { return written_.find(want) != std::string::npos; });
  }
  size_t WrittenSize() {
    std::lock_guard lk(wmu_);
    return written_.size();
  }
  // Waits until Read has been entered at least n times.
  bool WaitReadEntries(int n) {
    std::unique_lock lk(wmu_);
    return wcv_.wait_for(lk, kWait, [&] { return readEntries_ >= n; });
  }
  int ReadEntries() {
    std::lock_guard lk(wmu_);
    return readEntries_;
  }

  // ---- Emulator
  bool AltScreen() override { return alt_; }
  terminal::Cell Cell(int x, int y) override {
    QGuard g(this);
    if (x < 0 || y < 0 || y >= rows_ || x >= cols_) return terminal::Cell{};
    return screen_[y][x];
  }
  base::Error Close() override {
    closes++;
    q.close();
    return {};
  }
  std::pair<int, int> Cursor() override { return {cx_, cy_}; }
  std::optional<terminal::FixedGrid> FixedGrid() override { return grid_; }
  std::vector<Graphic> Graphics() override { return graphics_; }
  void Key(terminal::Key k, terminal::Mod) override {
    Guard g(this);
    std::string s;
    if (k < 0x80) s.push_back(static_cast<char>(k));
    else s = "<key>";
    q.write(s);
  }
  void Mouse(const MouseEvent&) override { Guard g(this); }
  bool MouseTracking() override { return tracking_; }
  void Paste(std::string_view text) override {
    Guard g(this);
    pastes++;
    q.write(text);
  }
  base::Result<size_t> Read(std::span<uint8_t> buf) override {
    {
      std::lock_guard lk(wmu_);
      readEntries_++;
    }
    wcv_.notify_all();
    return q.read(buf);
  }
  void Resize(int cols, int rows) override {
    Guard g(this);
    resizes++;
    cols_ = cols;
    rows_ = rows;
    screen_.assign(rows, CellsOf("", cols));
  }
  terminal::Cell ScrollbackCell(int x, int i) override {
    // A line keeps the width it had when it was added: the grid may be wider.
    if (i < 0 || i >= static_cast<int>(scrollback_.size()) || x < 0 ||
        x >= static_cast<int>(scrollback_[i].size()))
      return terminal::Cell{};
    return scrollback_[i][x];
  }
  int ScrollbackLen() override { return static_cast<int>(scrollback_.size()); }
  void SetCallbacks(Callbacks c) override { cb = std::move(c); }
  std::pair<int, int> Size() override {
    QGuard g(this);
    return {cols_, rows_};
  }
  void Text(std::string_view text) override {
    Guard g(this);
    texts++;
    q.write(text);
  }
  base::Result<size_t> Write(std::span<const uint8_t> data) override {
    Guard g(this);
    {
      std::lock_guard lk(wmu_);
      written_.append(data.begin(), data.end());
    }
    wcv_.notify_all();
    return data.size();
  }

 protected:
  // Counts calls that overlap: the session must serialise mutating calls.
  struct Guard {
    explicit Guard(FakeEmu* e) : e(e) {
      if (e->inCall_.fetch_add(1) != 0 || e->inQuery_.load() != 0) e->overlaps++;
    }
    ~Guard() { e->inCall_.fetch_sub(1); }
    FakeEmu* e;
  };
  // Queries may overlap each other (read lock) but no mutating call.
  struct QGuard {
    explicit QGuard(FakeEmu* e) : e(e) {
      e->inQuery_.fetch_add(1);
      if (e->inCall_.load() != 0) e->overlaps++;
    }
    ~QGuard() { e->inQuery_.fetch_sub(1); }
    FakeEmu* e;
  };
  std::atomic<int> inCall_{0};
  std::atomic<int> inQuery_{0};
  int cols_, rows_;
  std::mutex wmu_;
  std::condition_variable wcv_;
  std::string written_;
  int readEntries_ = 0;
};

inline const base::Error ErrTestClosed = base::Error::Sentinel("the connection was closed");

class WaitingSockTransport : public SockTransport {
 public:
  std::pair<int, base::Error> Wait() override { return {0, ErrTestClosed}; }
};

class BinarySockTransport : public SockTransport {
 public:
  std::atomic<int> ons{0}, restores{0};
  std::function<void()> SetBinary(bool on) override {
    if (on) ons++;
    return [this] { restores++; };
  }
};

// A transport whose reads return exactly the chunks the test pushes, one
// chunk per read, so a test controls how host output is split.
class ScriptTransport : public Transport {
 public:
  void Push(std::string_view chunk) {
    {
      std::lock_guard lk(mu_);
      chunks_.emplace_back(chunk);
    }
    cv_.notify_all();
  }
  std::string Sent() {
    std::lock_guard lk(mu_);
    return sent_;
  }
  bool WaitSent(const std::string& want) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, kWait, [&] { return sent_.find(want) != std::string::npos; });
  }
  std::atomic<int> binaryOn{0}, restores{0};

  base::Error Close() override {
    {
      std::lock_guard lk(mu_);
      closed_ = true;
    }
    cv_.notify_all();
    return {};
  }
  // Waits until Read has been entered n times: with n one more than the
  // chunks pushed, the session's reader has queued them all.
  bool WaitReads(int n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, kWait, [&] { return reads_ >= n; });
  }

  base::Result<size_t> Read(std::span<uint8_t> buf) override {
    std::unique_lock lk(mu_);
    reads_++;
    cv_.notify_all();
    cv_.wait(lk, [&] { return !chunks_.empty() || closed_; });
    if (chunks_.empty()) return base::Fail(base::ErrEOF);
    std::string& c = chunks_.front();
    size_t n = std::min(c.size(), buf.size());
    std::copy_n(c.begin(), n, buf.begin());
    c.erase(0, n);
    if (c.empty()) chunks_.erase(chunks_.begin());
    return n;
  }
  base::Error Resize(int, int) override { return {}; }
  base::Result<size_t> Write(std::span<const uint8_t> data) override {
    {
      std::lock_guard lk(mu_);
      sent_.append(data.begin(), data.end());
    }
    cv_.notify_all();
    return data.size();
  }
  std::function<void()> SetBinary(bool on) override {
    if (on) binaryOn++;
    return [this] { restores++; };
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> chunks_;
  std::string sent_;
  bool closed_ = false;
  int reads_ = 0;
};

// Reads from fd until want bytes arrived or the time is up.
inline std::string ReadPeer(int fd, size_t want, std::chrono::milliseconds d = kWait) {
  std::string got;
  auto until = std::chrono::steady_clock::now() + d;
  char buf[4096];
  while (got.size() < want) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    ssize_t n = ::read(fd, buf, std::min(sizeof buf, want - got.size()));
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

inline void WritePeer(int fd, std::string_view s) {
  size_t done = 0;
  while (done < s.size()) {
    ssize_t n = ::send(fd, s.data() + done, s.size() - done, MSG_NOSIGNAL);
    ASSERT_GT(n, 0);
    done += static_cast<size_t>(n);
  }
}

}  // namespace terminal::testing

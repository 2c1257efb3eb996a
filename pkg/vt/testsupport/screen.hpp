#pragma once
// Test helpers: the screen as text, and a reader that collects the engine's
// host-bound bytes on its own thread (sends block until they are read).
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pkg/vt/engine.hpp"

namespace vt::testing {

// One string per row: each cell's text (a space for an empty cell, nothing for
// the right half of a wide character), trailing blanks trimmed.
inline std::string RowText(const Engine& e, int row) {
  std::string s;
  for (int x = 0; x < e.Cols(); ++x) {
    auto c = e.GetCell(x, row);
    if (c->width == 0) continue;
    s += c->text.empty() ? " " : c->text;
  }
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

// Feeds the bytes one write at a time, as a host that sends them slowly would.
inline void WriteBytewise(Engine& e, std::string_view bytes) {
  for (char c : bytes) e.Write(std::string_view(&c, 1));
}

inline std::vector<std::string> Screen(const Engine& e) {
  std::vector<std::string> rows;
  for (int y = 0; y < e.Rows(); ++y) rows.push_back(RowText(e, y));
  return rows;
}

inline std::string ScrollbackText(const Engine& e, std::size_t i) {
  std::string s;
  for (int x = 0; x < e.ScrollbackWidth(i); ++x) {
    auto c = e.ScrollbackCell(x, i);
    if (c->width == 0) continue;
    s += c->text.empty() ? " " : c->text;
  }
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

class Replies {
 public:
  explicit Replies(Engine& e) : e_(e), t_([this] { Loop(); }) {}
  ~Replies() { e_.Close(); }  // ends Loop; the thread is joined after

  // Everything the engine sent since the last Take. A status request (whose
  // answer ends the batch) is written after the caller's bytes, so the answer
  // marks the point where all earlier replies have arrived.
  std::string Take() {
    e_.Write("\x1b[5n");
    static const std::string kMark = "\x1b[0n";
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(20), [&] {
      return buf_.size() >= kMark.size() && buf_.compare(buf_.size() - kMark.size(), kMark.size(), kMark) == 0;
    });
    std::string out = buf_.size() >= kMark.size() ? buf_.substr(0, buf_.size() - kMark.size()) : buf_;
    buf_.clear();
    return out;
  }

 private:
  void Loop() {
    std::uint8_t b[256];
    for (;;) {
      auto n = e_.Read(b);
      if (!n) return;
      std::lock_guard lock(mu_);
      buf_.append(reinterpret_cast<char*>(b), *n);
      cv_.notify_all();
    }
  }

  Engine& e_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string buf_;
  std::jthread t_;
};

}  // namespace vt::testing

// Helpers of the IBM terminal tests: host bytes in by Write, host-bound bytes
// out by Read, and the grid read back as text.
#pragma once

#include <dirent.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "pkg/terminal/ibm/colours.hpp"
#include "pkg/terminal/ibm/terminal.hpp"
#include "pkg/terminal/ibm/tn3270/testsupport/hex.hpp"

namespace terminal::ibm::testutil {

using tn3270::testutil::hex;
using tn3270::testutil::hexText;

// The negotiation as Hercules runs it: TTYPE, the terminal-type request,
// EOR and BINARY both ways.
inline constexpr const char* kNegotiation = "fffd18 fffa1801fff0 fffd19fffb19 fffd00fffb00";

inline void write(IbmTerminal& e, std::string_view hexBytes) {
  auto b = hex(hexBytes);
  auto r = e.Write(b);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, b.size());
}

// A record from the host: its bytes with FF doubled, then IAC EOR.
inline void record(IbmTerminal& e, const std::vector<uint8_t>& bytes) {
  ASSERT_TRUE(e.Write(frame(bytes)));
}
inline void record(IbmTerminal& e, std::string_view hexBytes) { record(e, hex(hexBytes)); }

// Everything queued for the host now, without blocking.
inline std::vector<uint8_t> drain(IbmTerminal& e) {
  std::vector<uint8_t> out;
  while (e.queued() > 0) {
    uint8_t buf[4096];
    auto r = e.Read(buf);
    if (!r) break;
    out.insert(out.end(), buf, buf + *r);
  }
  return out;
}

// At least `want` bytes for the host, waiting for the copier thread.
inline std::vector<uint8_t> await(IbmTerminal& e, size_t want) {
  std::vector<uint8_t> out;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (out.size() < want && std::chrono::steady_clock::now() < until) {
    auto more = drain(e);
    out.insert(out.end(), more.begin(), more.end());
    if (out.size() < want) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return out;
}

// Columns from..to of a row as text.
inline std::string rowText(IbmTerminal& e, int row, int from, int to) {
  std::string s;
  for (int x = from; x <= to; ++x) s += e.Cell(x, row).Text;
  return s;
}

// ---- Threads: the emulations leave none behind after Close

// In NVT mode, after "Hello\r\nA": the fallback's screen lies on the grid's
// black, not on the theme's background; a background the host chose (SGR
// 41, red) stays.
inline void expectFallbackOnBlack(IbmTerminal& e) {
  write(e, "1b 5b 34 31 6d 42 1b 5b 6d");  // ESC[41m B ESC[m
  for (auto [x, y] : {std::pair(0, 0), std::pair(70, 10), std::pair(0, 23)}) {
    EXPECT_FALSE(e.Cell(x, y).BgDefault) << x << "," << y;
    EXPECT_EQ(e.Cell(x, y).Bg, kIBMBlack) << x << "," << y;
  }
  EXPECT_EQ(rowText(e, 1, 1, 1), "B");
  EXPECT_FALSE(e.Cell(1, 1).BgDefault);
  EXPECT_NE(e.Cell(1, 1).Bg, kIBMBlack);
}

inline int threads();

// The threads before a test starts any: a sanitizer's own helper thread
// starts with the first thread made, so one is made and joined first.
inline int baseline() {
  std::thread([] {}).join();
  return threads();
}

inline int threads() {
  int n = 0;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (dirent* ent = ::readdir(d))
      if (ent->d_name[0] != '.') ++n;
    ::closedir(d);
  }
  return n;
}

// The thread count back to at most `want` within the deadline (an ended
// thread leaves /proc a moment after its join). Fewer is fine: a thread of
// an earlier test may still have been ending when `want` was counted.
inline bool threadsBackTo(int want) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (threads() > want && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return threads() <= want;
}

}  // namespace terminal::ibm::testutil

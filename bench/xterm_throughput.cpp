// xterm emulation throughput: the corpora of the VT engine benchmark
// (vt_throughput.cpp, same generators and seeds) through the whole emulation
// (mouse-mode scan, byte filter, engine, after-chunk step) beside the engine
// alone, both fed the way a session feeds them (reads of 32 KiB, which the
// emulation cuts into chunks of 4096; the engine alone gets 4096 at a time).
// Prints MB/s for the engine alone (a plain ring scrollback), the engine under
// the xterm's scrollback policy (limit plus 8192, trimmed after each chunk)
// and the whole emulation; the filter's cost is the emulation against the
// engine under the same policy, with a goal of at most 25% on the ASCII
// corpus.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>

#include "bench/vt_corpora.hpp"
#include "pkg/terminal/xterm/xterm.hpp"
#include "pkg/vt/engine.hpp"

namespace {

using namespace vtcorpora;
constexpr std::size_t kScrollback = 10000;
constexpr std::size_t kSessionRead = 32768;

using Clock = std::chrono::steady_clock;

double RunEngine(const std::string& data) {
  vt::Engine e(kCols, kRows);
  e.Close();
  e.SetScrollbackCapacity(kScrollback);
  auto t0 = Clock::now();
  for (std::size_t off = 0; off < data.size(); off += 4096) {
    std::size_t n = std::min<std::size_t>(4096, data.size() - off);
    e.Write(std::string_view(data.data() + off, n));
  }
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// The engine alone under the xterm's scrollback policy: capacity limit +
// slack, cut back to the limit after each chunk that took it past (as the
// xterm's after-chunk step does), so the two differ only by the filter.
double RunEngineTrimmed(const std::string& data) {
  vt::Engine e(kCols, kRows);
  e.Close();
  e.SetScrollbackCapacity(kScrollback + terminal::graphics::gfxScrollbackSlack);
  auto t0 = Clock::now();
  for (std::size_t off = 0; off < data.size(); off += 4096) {
    std::size_t n = std::min<std::size_t>(4096, data.size() - off);
    e.Write(std::string_view(data.data() + off, n));
    if (e.ScrollbackLen() > kScrollback) {
      e.SetScrollbackCapacity(kScrollback);
      e.SetScrollbackCapacity(kScrollback + terminal::graphics::gfxScrollbackSlack);
    }
  }
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

double RunXterm(const std::string& data) {
  auto x = terminal::xterm::makeXterm(kCols, kRows, false);
  // Nobody reads the host stream here: replies are dropped, not waited for.
  x->Close();
  auto t0 = Clock::now();
  for (std::size_t off = 0; off < data.size(); off += kSessionRead) {
    std::size_t n = std::min(kSessionRead, data.size() - off);
    (void)x->Write(std::span(reinterpret_cast<const std::uint8_t*>(data.data()) + off, n));
  }
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

}  // namespace

int main() {
  struct Corpus {
    const char* name;
    std::string (*make)();
  };
  const Corpus corpora[] = {
      {"plain ASCII lines", PlainAscii},      {"SGR colour runs", SgrRuns},
      {"CJK and emoji", CjkEmoji},            {"scrolling in a margin region", MarginScroll},
      {"random writes, alternate screen", AltRandom},
  };
  std::printf("%-34s %6s %12s %14s %12s %12s\n", "corpus", "MB", "engine MB/s", "engine+trim MB/s",
              "xterm MB/s", "filter cost");
  double asciiCost = 0;
  for (const auto& c : corpora) {
    std::string data = c.make();
    const double mb = double(data.size()) / 1e6;
    // Best of three each: the machine may be shared with other work.
    double eng = 1e9, trim = 1e9, xt = 1e9;
    for (int i = 0; i < 3; i++) {
      eng = std::min(eng, RunEngine(data));
      trim = std::min(trim, RunEngineTrimmed(data));
      xt = std::min(xt, RunXterm(data));
    }
    // The filter's cost against the engine under the same scrollback policy.
    const double cost = (xt - trim) / trim * 100;
    if (c.make == PlainAscii) asciiCost = cost;
    std::printf("%-34s %6.1f %12.1f %14.1f %12.1f %11.1f%%\n", c.name, mb, mb / eng, mb / trim, mb / xt, cost);
    std::fflush(stdout);
  }
  std::printf("filter cost on plain ASCII: %.1f%% (goal: at most 25%%)\n", asciiCost);
  return 0;
}

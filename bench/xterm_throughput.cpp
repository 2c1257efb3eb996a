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

#include "pkg/terminal/xterm.hpp"
#include "pkg/vt/engine.hpp"

namespace {

constexpr int kCols = 100, kRows = 30;
constexpr std::size_t kScrollback = 10000;
constexpr std::size_t kCorpusBytes = 50u << 20;
constexpr std::size_t kSessionRead = 32768;

using Clock = std::chrono::steady_clock;

std::string Words(std::mt19937& rng, int n) {
  static const char* kWords[] = {"the", "quick", "brown", "fox", "jumps", "over", "lazy", "dog", "terminal",
                                 "emulator", "control", "sequence", "screen", "cell", "0x1F", "main.cpp",
                                 "README", "src/vt/engine.cpp", "-rw-r--r--", "1024"};
  std::string s;
  for (int i = 0; i < n; ++i) {
    if (i) s += ' ';
    s += kWords[rng() % 20];
  }
  return s;
}

std::string PlainAscii() {
  std::mt19937 rng(1);
  std::string s;
  s.reserve(kCorpusBytes + 256);
  while (s.size() < kCorpusBytes) {
    s += Words(rng, 4 + int(rng() % 14));
    s += "\r\n";
  }
  return s;
}

std::string SgrRuns() {
  std::mt19937 rng(2);
  std::string s;
  s.reserve(kCorpusBytes + 256);
  char buf[64];
  while (s.size() < kCorpusBytes) {
    for (int w = 0; w < 8; ++w) {
      switch (rng() % 4) {
        case 0: std::snprintf(buf, sizeof buf, "\x1b[%um", 30 + unsigned(rng() % 8)); break;
        case 1: std::snprintf(buf, sizeof buf, "\x1b[1;38;5;%um", unsigned(rng() % 256)); break;
        case 2:
          std::snprintf(buf, sizeof buf, "\x1b[38;2;%u;%u;%u;48;5;%um", unsigned(rng() % 256), unsigned(rng() % 256),
                        unsigned(rng() % 256), unsigned(rng() % 256));
          break;
        default: std::snprintf(buf, sizeof buf, "\x1b[0;4;%um", 90 + unsigned(rng() % 8)); break;
      }
      s += buf;
      s += Words(rng, 1);
      s += ' ';
    }
    s += "\x1b[m\r\n";
  }
  return s;
}

std::string CjkEmoji() {
  std::mt19937 rng(3);
  std::string s;
  s.reserve(kCorpusBytes + 256);
  auto put = [&](char32_t cp) {
    if (cp < 0x10000) {
      s += char(0xE0 | (cp >> 12));
      s += char(0x80 | ((cp >> 6) & 0x3F));
      s += char(0x80 | (cp & 0x3F));
    } else {
      s += char(0xF0 | (cp >> 18));
      s += char(0x80 | ((cp >> 12) & 0x3F));
      s += char(0x80 | ((cp >> 6) & 0x3F));
      s += char(0x80 | (cp & 0x3F));
    }
  };
  while (s.size() < kCorpusBytes) {
    int n = 20 + int(rng() % 28);
    for (int i = 0; i < n; ++i) {
      unsigned r = rng() % 10;
      if (r < 6) put(0x4E00 + rng() % 0x5000);
      else if (r < 8) put(0x3041 + rng() % 0x50);
      else if (r < 9) put(0x1F600 + rng() % 0x40);
      else s += ' ';
    }
    s += "\r\n";
  }
  return s;
}

std::string MarginScroll() {
  std::mt19937 rng(4);
  std::string s = "\x1b[5;25r\x1b[25;1H";
  s.reserve(kCorpusBytes + 256);
  int n = 0;
  while (s.size() < kCorpusBytes) {
    s += Words(rng, 3 + int(rng() % 10));
    s += "\r\n";
    if (++n % 500 == 0) s += "\x1b[r\x1b[5;25r\x1b[25;1H";
  }
  return s;
}

std::string AltRandom() {
  std::mt19937 rng(5);
  std::string s = "\x1b[?1049h";
  s.reserve(kCorpusBytes + 256);
  char buf[32];
  while (s.size() < kCorpusBytes) {
    std::snprintf(buf, sizeof buf, "\x1b[%u;%uH", 1 + unsigned(rng() % kRows), 1 + unsigned(rng() % kCols));
    s += buf;
    if (rng() % 4 == 0) {
      std::snprintf(buf, sizeof buf, "\x1b[%um", 31 + unsigned(rng() % 7));
      s += buf;
    }
    s += Words(rng, 1 + int(rng() % 3));
  }
  return s;
}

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
  e.SetScrollbackCapacity(kScrollback + terminal::gfxScrollbackSlack);
  auto t0 = Clock::now();
  for (std::size_t off = 0; off < data.size(); off += 4096) {
    std::size_t n = std::min<std::size_t>(4096, data.size() - off);
    e.Write(std::string_view(data.data() + off, n));
    if (e.ScrollbackLen() > kScrollback) {
      e.SetScrollbackCapacity(kScrollback);
      e.SetScrollbackCapacity(kScrollback + terminal::gfxScrollbackSlack);
    }
  }
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

double RunXterm(const std::string& data) {
  auto x = terminal::newXterm(kCols, kRows, false);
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

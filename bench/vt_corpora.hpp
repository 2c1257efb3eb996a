// The fixed corpora of the VT throughput benchmarks, generated
// deterministically (fixed seeds), each at least kCorpusBytes long: plain
// ASCII lines, SGR-heavy colour runs, CJK and emoji, scrolling inside a
// margin region, and random cursor writes on the alternate screen (for a
// kCols x kRows screen). Shared by vt_throughput and xterm_throughput so both
// measure the same bytes.
#pragma once

#include <cstdio>
#include <random>
#include <string>

#include "pkg/base/text.hpp"

namespace vtcorpora {

constexpr int kCols = 100, kRows = 30;
constexpr std::size_t kCorpusBytes = 50u << 20;  // 52,428,800 bytes, at least 50 MB

inline std::string Words(std::mt19937& rng, int n) {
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

inline std::string PlainAscii() {
  std::mt19937 rng(1);
  std::string s;
  s.reserve(kCorpusBytes + 256);
  while (s.size() < kCorpusBytes) {
    s += Words(rng, 4 + int(rng() % 14));
    s += "\r\n";
  }
  return s;
}

inline std::string SgrRuns() {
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

inline std::string CjkEmoji() {
  std::mt19937 rng(3);
  std::string s;
  s.reserve(kCorpusBytes + 256);
  auto put = [&](char32_t cp) { base::AppendUTF8(s, cp); };
  while (s.size() < kCorpusBytes) {
    int n = 20 + int(rng() % 28);
    for (int i = 0; i < n; ++i) {
      unsigned r = rng() % 10;
      if (r < 6) put(0x4E00 + rng() % 0x5000);        // CJK ideographs
      else if (r < 8) put(0x3041 + rng() % 0x50);     // kana
      else if (r < 9) put(0x1F600 + rng() % 0x40);    // emoji
      else s += ' ';
    }
    s += "\r\n";
  }
  return s;
}

inline std::string MarginScroll() {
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

inline std::string AltRandom() {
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

}  // namespace vtcorpora

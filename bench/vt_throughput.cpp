// VT engine throughput against libvterm 0.1.4 (its screen layer, with a
// scrollback callback that keeps the same number of lines), on fixed corpora
// generated here, each at least 50 MB: plain ASCII lines, SGR-heavy colour
// runs, CJK and emoji, scrolling inside a margin region, and random cursor
// writes on the alternate screen. Both engines get the bytes in chunks of
// 4096, as a session feeds them. Prints MB/s for both (best of three runs),
// the ratio, our allocations per MB (two per line that enters the scrollback
// until it is full, none after), and the memory a full 200-column scrollback
// takes.
#include <malloc.h>
#include <vterm.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "pkg/vt/engine.hpp"

// Counts every operator new in this program (ours only: libvterm uses malloc).
static std::atomic<long> g_allocs{0};
void* operator new(std::size_t n) {
  ++g_allocs;
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

constexpr int kCols = 100, kRows = 30;
constexpr std::size_t kScrollback = 10000;
constexpr std::size_t kCorpusBytes = 50u << 20;  // 52,428,800 bytes, at least 50 MB

using Clock = std::chrono::steady_clock;

// Deterministic corpora.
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
      if (r < 6) put(0x4E00 + rng() % 0x5000);        // CJK ideographs
      else if (r < 8) put(0x3041 + rng() % 0x50);     // kana
      else if (r < 9) put(0x1F600 + rng() % 0x40);    // emoji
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

// Our engine.
struct Ours {
  double seconds = 0;
  long allocs = 0;
};

Ours RunOurs(const std::string& data) {
  vt::Engine e(kCols, kRows);
  e.Close();
  e.SetScrollbackCapacity(kScrollback);
  const long a0 = g_allocs.load();
  auto t0 = Clock::now();
  for (std::size_t off = 0; off < data.size(); off += 4096) {
    std::size_t n = std::min<std::size_t>(4096, data.size() - off);
    e.Write(std::string_view(data.data() + off, n));
  }
  auto t1 = Clock::now();
  return {std::chrono::duration<double>(t1 - t0).count(), g_allocs.load() - a0};
}

// libvterm with its screen layer and a scrollback of the same length.
struct VtermScrollback {
  std::vector<VTermScreenCell> cells = std::vector<VTermScreenCell>(kScrollback * kCols);
  std::size_t next = 0;
};

int PushLine(int cols, const VTermScreenCell* cells, void* user) {
  auto* sb = static_cast<VtermScrollback*>(user);
  VTermScreenCell* dst = sb->cells.data() + (sb->next % kScrollback) * kCols;
  std::copy(cells, cells + std::min(cols, kCols), dst);
  ++sb->next;
  return 1;
}

double RunVterm(const std::string& data) {
  VTerm* vt = vterm_new(kRows, kCols);
  vterm_set_utf8(vt, 1);
  vterm_output_set_callback(vt, [](const char*, size_t, void*) {}, nullptr);
  VTermScreen* screen = vterm_obtain_screen(vt);
  VtermScrollback sb;
  VTermScreenCallbacks cbs{};
  cbs.sb_pushline = PushLine;
  vterm_screen_set_callbacks(screen, &cbs, &sb);
  vterm_screen_enable_altscreen(screen, 1);
  vterm_screen_reset(screen, 1);
  auto t0 = Clock::now();
  for (std::size_t off = 0; off < data.size(); off += 4096) {
    std::size_t n = std::min<std::size_t>(4096, data.size() - off);
    vterm_input_write(vt, data.data() + off, n);
  }
  auto t1 = Clock::now();
  vterm_free(vt);
  return std::chrono::duration<double>(t1 - t0).count();
}

// Heap bytes of an engine whose 200-column scrollback holds 18,192 full lines.
void Memory() {
  const int cols = 200, rows = 50;
  const std::size_t lines = 18192;
  std::size_t before = mallinfo2().uordblks;
  {
    vt::Engine e(cols, rows);
    e.Close();
    e.SetScrollbackCapacity(lines);
    std::string line(cols, 'x');
    for (std::size_t i = 0; i < lines + rows; ++i) e.Write(line);  // autowrap: one full line each
    std::size_t used = mallinfo2().uordblks - before;
    const double cells = double(lines + rows) * cols;
    std::printf("memory: %zu scrollback lines of %d columns + screen: %.1f MiB, %.2f bytes per cell (cell %zu bytes)\n",
                e.ScrollbackLen(), cols, double(used) / (1 << 20), double(used) / cells, sizeof(vt::PackedCell));
  }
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
  std::printf("%-34s %10s %12s %12s %8s %12s\n", "corpus", "MB", "vt MB/s", "libvterm MB/s", "ratio", "allocs/MB");
  double worst = 1e9;
  for (const auto& c : corpora) {
    std::string data = c.make();
    const double mb = double(data.size()) / 1e6;
    // Best of three runs each: the machine may be shared with other work.
    Ours ours = RunOurs(data);
    double theirs = RunVterm(data);
    for (int i = 0; i < 2; ++i) {
      if (Ours again = RunOurs(data); again.seconds < ours.seconds) ours = again;
      theirs = std::min(theirs, RunVterm(data));
    }
    const double ratio = theirs / ours.seconds;
    worst = std::min(worst, ratio);
    std::printf("%-34s %10.1f %12.1f %12.1f %7.2fx %12.2f\n", c.name, mb, mb / ours.seconds, mb / theirs, ratio,
                double(ours.allocs) / mb);
    std::fflush(stdout);
  }
  std::printf("lowest ratio: %.2fx (goal: at least 4x)\n", worst);
  Memory();
  return 0;
}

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

#include "bench/vt_corpora.hpp"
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

using namespace vtcorpora;
constexpr std::size_t kScrollback = 10000;

using Clock = std::chrono::steady_clock;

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

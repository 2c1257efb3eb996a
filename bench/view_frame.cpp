// view_frame: the CPU cost of one frame of the terminal view on the
// recording back end (layout and operation list, no GPU): a 200 x 60 grid
// with every cell set in coloured text, the same grid with a colour change
// at every cell (the worst case for runs), and an empty screen. Counts the
// heap allocations of a frame to show that none is made per cell, and a
// grid of decomposed accents, where every cell is a cluster to shape.
//
// Goal: the full coloured grid, and the grid of accents, under 4 ms of CPU
// per frame.
//
// Also the session's Snapshot of a real xterm emulation of 200 x 60 cells
// full of coloured text (every cell set, half of the window in the
// scrollback when scrolled), which each frame takes once, and of one whose
// every cell is a cluster of several code points; and the frame of accents
// drawn from a real xterm, whose snapshot interns each cluster once.
#include <time.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "pkg/terminal/emulator.hpp"
#include "pkg/terminal/inputqueue.hpp"
#include "pkg/terminal/term.hpp"
#include "pkg/terminal/xterm/xterm.hpp"
#include "pkg/ui/terminalview/view.hpp"

// Every allocation of the process is counted. (The replacements pair malloc
// with free; g++ cannot see that and warns about a mismatch.)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
static std::atomic<uint64_t> gAllocs{0};
void* operator new(std::size_t n) {
  gAllocs.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

constexpr int kCols = 200, kRows = 60;

// A screen that keeps its size whatever the view asks.
class Screen : public terminal::Emulator {
 public:
  std::vector<std::vector<terminal::Cell>> rows;
  terminal::inputQueue q;
  bool AltScreen() override { return false; }
  terminal::Cell Cell(int x, int y) override { return rows[size_t(y)][size_t(x)]; }
  base::Error Close() override {
    q.close();
    return {};
  }
  std::pair<int, int> Cursor() override { return {0, kRows - 1}; }
  std::optional<terminal::FixedGrid> FixedGrid() override { return std::nullopt; }
  std::vector<terminal::Graphic> Graphics() override { return {}; }
  void Key(terminal::Key, terminal::Mod) override {}
  void Mouse(const terminal::MouseEvent&) override {}
  bool MouseTracking() override { return false; }
  void Paste(std::string_view) override {}
  base::Result<size_t> Read(std::span<uint8_t> b) override { return q.read(b); }
  void Resize(int, int) override {}
  terminal::Cell ScrollbackCell(int, int) override { return {}; }
  int ScrollbackLen() override { return 0; }
  void SetCallbacks(terminal::Callbacks) override {}
  std::pair<int, int> Size() override { return {kCols, kRows}; }
  void Text(std::string_view) override {}
  base::Result<size_t> Write(std::span<const uint8_t> d) override { return d.size(); }
};

class Idle : public terminal::Transport {
 public:
  base::Error Close() override {
    done.store(true);
    done.notify_all();
    return {};
  }
  base::Result<size_t> Read(std::span<uint8_t>) override {
    done.wait(false);
    return base::Fail(base::ErrEOF);
  }
  base::Error Resize(int, int) override { return {}; }
  base::Result<size_t> Write(std::span<const uint8_t> d) override { return d.size(); }
  std::atomic<bool> done{false};
};

const terminal::NRGBA kPalette[8] = {{205, 0, 0, 255},   {0, 205, 0, 255},   {205, 205, 0, 255}, {0, 0, 238, 255},
                                     {205, 0, 205, 255}, {0, 205, 205, 255}, {229, 229, 229, 255}, {255, 128, 0, 255}};

// Words of 2 to 9 letters, one colour per word, some bold, some on a
// coloured background; spaces between words are set cells too.
std::vector<std::vector<terminal::Cell>> words() {
  std::vector<std::vector<terminal::Cell>> rows(kRows);
  const std::string text = "the quick brown fox jumps over lazy dogs while terminal cells render runs of styled text ";
  int k = 0;
  for (int y = 0; y < kRows; y++) {
    int word = y;
    for (int x = 0; x < kCols; x++) {
      terminal::Cell c;
      char ch = text[size_t(k++) % text.size()];
      c.Text = std::string(1, ch);
      if (ch == ' ') word++;
      c.Fg = kPalette[word % 8];
      c.FgDefault = false;
      c.Bold = word % 3 == 0;
      if (word % 5 == 0) {
        c.Bg = kPalette[(word + 3) % 8];
        c.BgDefault = false;
      }
      rows[size_t(y)].push_back(c);
    }
  }
  return rows;
}

// A different foreground at every cell: one run, and one text, per cell.
std::vector<std::vector<terminal::Cell>> confetti() {
  std::vector<std::vector<terminal::Cell>> rows(kRows);
  for (int y = 0; y < kRows; y++)
    for (int x = 0; x < kCols; x++) {
      terminal::Cell c;
      c.Text = std::string(1, char('A' + (x + y) % 26));
      c.Fg = kPalette[(x + y) % 8];
      c.FgDefault = false;
      rows[size_t(y)].push_back(c);
    }
  return rows;
}

// Every cell a letter followed by combining marks (decomposed accents, as
// in text copied from many mail clients), in coloured words: each cell is a
// cluster of its own for the shaper.
std::vector<std::vector<terminal::Cell>> accents() {
  const char* const marks[] = {"\u0301", "\u0300", "\u0308", "\u0303", "\u0323\u0302", "\u0302"};
  std::vector<std::vector<terminal::Cell>> rows = words();
  int k = 0;
  for (auto& row : rows)
    for (terminal::Cell& c : row)
      if (c.Text != " ") c.Text += marks[k++ % 6];
  return rows;
}

std::vector<std::vector<terminal::Cell>> empty() {
  return std::vector<std::vector<terminal::Cell>>(kRows, std::vector<terminal::Cell>(kCols));
}

double cpuNow() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

struct Figure {
  double ms;
  double allocs;
  size_t ops;
};

Figure run(const char* name, std::shared_ptr<terminal::Emulator> emu, int frames) {
  auto idle = std::make_shared<Idle>();
  auto term = terminal::Term::NewWith(emu, idle, [] {});
  auto th = theme::NewDarkTheme();
  auto view = terminalview::View::New(term, "bench");

  gfx::Ops ops;
  auto frame = [&](gfx::Point size) {
    ops.Reset();
    gfx::Context ctx;
    ctx.Constraints = gfx::Constraints::Exact(size);
    ctx.Metric = {1, 1};
    ctx.Ops = &ops;
    ctx.Now = std::chrono::system_clock::now();
    view->Layout(*th, ctx);
  };
  // One frame measures the cell and the bars; then the window is sized so
  // that the grid is exactly 200 x 60 and every cell is on screen.
  frame({1600, 1200});
  int chrome = 1200 - view->ScreenSize().Y;
  gfx::Point size{8 + int(std::ceil(kCols * view->CellW())) + 1, chrome + 8 + kRows * view->CellH()};
  for (int i = 0; i < 5; i++) frame(size);

  double t0 = cpuNow();
  uint64_t a0 = gAllocs.load();
  for (int i = 0; i < frames; i++) frame(size);
  double t1 = cpuNow();
  uint64_t a1 = gAllocs.load();
  Figure f{(t1 - t0) * 1000 / frames, double(a1 - a0) / frames, ops.Size()};
  fmt::print("{:<34} {:8.3f} ms CPU/frame  {:9.0f} allocations/frame ({:.3f} per cell)  {} top-level ops\n", name,
             f.ms, f.allocs, f.allocs / (kCols * kRows), f.ops);
  term->Close();
  return f;
}

Figure run(const char* name, std::vector<std::vector<terminal::Cell>> rows, int frames) {
  auto screen = std::make_shared<Screen>();
  screen->rows = std::move(rows);
  return run(name, screen, frames);
}

// The text of accents() as host output: what a real xterm shows as clusters.
std::string accentsOutput() {
  std::string out = "\x1b[H";
  for (const auto& row : accents()) {
    for (const terminal::Cell& c : row) out += c.Text;
  }
  return out;
}

// Snapshot of a real xterm: at the bottom and scrolled up by half a screen.
void snapshots(int n) {
  auto x = terminal::xterm::NewXterm(kCols, kRows);
  auto idle = std::make_shared<Idle>();
  auto term = terminal::Term::NewWith(x, idle, [] {});
  std::string out;
  for (int y = 0; y < 2 * kRows; y++) {
    for (int x0 = 0; x0 < kCols; x0 += 10) out += fmt::format("\x1b[3{};4{}mcoloured {}", x0 % 8, (x0 / 10) % 8, y % 10);
    out += "\x1b[m\r\n";
  }
  (void)x->Write(std::span(reinterpret_cast<const uint8_t*>(out.data()), out.size()));
  for (int scroll : {0, kRows / 2}) {
    size_t cells = 0;
    for (int i = 0; i < 5; i++) cells += term->Snapshot(scroll).Cells.size();
    double t0 = cpuNow();
    for (int i = 0; i < n; i++) cells += term->Snapshot(scroll).Cells.size();
    double ms = (cpuNow() - t0) * 1000 / n;
    fmt::print("xterm Snapshot, scroll {:<2}              {:8.3f} ms CPU/snapshot ({:.1f} ns per cell){}\n", scroll, ms,
               ms * 1e6 / (kCols * kRows), cells ? "" : " ");
  }
  // As the view takes them: into the storage of the last frame's snapshot.
  terminal::ScreenSnapshot s;
  {
    // Every cell a cluster of several code points.
    auto xa = terminal::xterm::NewXterm(kCols, kRows);
    auto ta = terminal::Term::NewWith(xa, std::make_shared<Idle>(), [] {});
    const std::string host = accentsOutput();
    (void)xa->Write(std::span(reinterpret_cast<const uint8_t*>(host.data()), host.size()));
    for (int i = 0; i < 5; i++) ta->Snapshot(0, s);
    double t0 = cpuNow();
    for (int i = 0; i < n; i++) ta->Snapshot(0, s);
    double ms = (cpuNow() - t0) * 1000 / n;
    fmt::print("xterm Snapshot reused, accents          {:8.3f} ms CPU/snapshot ({:.1f} ns per cell)\n", ms,
               ms * 1e6 / (kCols * kRows));
    ta->Close();
  }
  for (int scroll : {0, kRows / 2}) {
    for (int i = 0; i < 5; i++) term->Snapshot(scroll, s);
    double t0 = cpuNow();
    for (int i = 0; i < n; i++) term->Snapshot(scroll, s);
    double ms = (cpuNow() - t0) * 1000 / n;
    fmt::print("xterm Snapshot reused, scroll {:<2}       {:8.3f} ms CPU/snapshot ({:.1f} ns per cell); goal 0.167 ms: {}\n",
               scroll, ms, ms * 1e6 / (kCols * kRows), ms <= 0.5 / 3 ? "met" : "NOT met");
  }
  term->Close();
}

}  // namespace

int main() {
  fmt::print("view_frame: one frame of the terminal view, {} x {} cells, recording back end\n", kCols, kRows);
  Figure full = run("coloured words, every cell set", words(), 200);
  run("a new colour at every cell", confetti(), 100);
  Figure marks = run("decomposed accents in every cell", accents(), 100);
  {
    auto x = terminal::xterm::NewXterm(kCols, kRows);
    const std::string host = accentsOutput();
    (void)x->Write(std::span(reinterpret_cast<const uint8_t*>(host.data()), host.size()));
    run("the same accents from an xterm", x, 100);
  }
  Figure none = run("empty screen", empty(), 400);
  snapshots(200);
  fmt::print("goal: coloured grid under 4 ms: {}; decomposed accents under 4 ms: {}; empty screen {:.3f} ms\n",
             full.ms < 4 ? "met" : "NOT met", marks.ms < 4 ? "met" : "NOT met", none.ms);
  return 0;
}

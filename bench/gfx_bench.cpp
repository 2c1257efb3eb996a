// gfx_bench: the window loop's idle cost and frame timing, the coalesced
// wake-up, and the cost of drawing a terminal-sized grid of text runs.
// Plain main printing figures; needs a display, so without one it runs
// itself again under xvfb-run with Mesa's software renderer.
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include <SDL.h>
#include <fmt/format.h>

#include "pkg/ui/gfx/fonts.hpp"
#include "pkg/ui/gfx/label.hpp"
#include "pkg/ui/gfx/window.hpp"

using namespace gfx;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

static double cpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) + double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

int main(int argc, char** argv) {
  if (!std::getenv("DISPLAY") && !std::getenv("SDL_VIDEODRIVER") && !std::getenv("QD_GFX_BENCH_CHILD")) {
    setenv("QD_GFX_BENCH_CHILD", "1", 1);
    setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
    std::vector<char*> args{const_cast<char*>("xvfb-run"), const_cast<char*>("-a"), argv[0]};
    for (int i = 1; i < argc; i++) args.push_back(argv[i]);
    args.push_back(nullptr);
    execvp("xvfb-run", args.data());
    std::puts("gfx_bench: no display and no xvfb-run; skipped");
    return 0;
  }
  double idleSeconds = argc > 1 ? std::atof(argv[1]) : 10;

  auto w = Window::Open({"gfx bench", 800, 600, 100, 100, false});
  if (!w) {
    fmt::print("gfx_bench: {}\n", w.error().Text());
    return 1;
  }
  Window& win = **w;
  Shaper shaper({{{"TerminalMono"}, *ParseFace(fonts::MonoRegular())},
                 {{"TerminalMono", FontStyle::Regular, WeightBold}, *ParseFace(fonts::MonoBold())}});

  // 1. Frames asked for 250 ms ahead: how late do they come?
  {
    std::vector<double> late;
    std::chrono::system_clock::time_point want{};
    int n = 0;
    (void)win.Run([&](Context ctx) {
      if (n > 0) late.push_back(std::chrono::duration<double, std::milli>(std::chrono::system_clock::now() - want).count());
      if (++n > 10) {
        win.Close();
        return;
      }
      want = ctx.Now + 250ms;
      ctx.InvalidateAt(want);
    });
    double worst = 0, sum = 0;
    for (double l : late) worst = std::max(worst, l), sum += l;
    fmt::print("timed frame 250 ms ahead: mean {:.1f} ms late, worst {:.1f} ms late over {} frames (goal: within 50 ms)\n",
               late.empty() ? 0 : sum / late.size(), worst, late.size());
  }

  // 2. An idle window: CPU used while nothing happens.
  {
    std::atomic<bool> stop{false};
    auto inv = win.Invalidator();
    uint64_t frames0 = win.Counters().Frames, wakes0 = win.Counters().Wakeups;
    double cpu0 = 0;
    auto t0 = Clock::now();
    std::jthread waker;
    bool first = true;
    (void)win.Run([&](Context ctx) {
      if (stop) {
        win.Close();
        return;
      }
      if (first) {
        first = false;
        cpu0 = cpuSeconds();
        t0 = Clock::now();
        waker = std::jthread([&, inv] {
          std::this_thread::sleep_for(std::chrono::duration<double>(idleSeconds));
          stop = true;
          inv->Invalidate();
        });
      }
    });
    double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    double cpu = cpuSeconds() - cpu0;
    fmt::print("idle window: {:.3f}% CPU over {:.1f} s, {} frames, {} wake-ups (goal: under 1%)\n", 100 * cpu / wall, wall,
               win.Counters().Frames - frames0, win.Counters().Wakeups - wakes0);
  }

  // 3. Four threads invalidating 100,000 times each.
  {
    auto inv = Invalidator::New();
    {
      std::vector<std::jthread> ts;
      for (int t = 0; t < 4; t++)
        ts.emplace_back([&] {
          for (int i = 0; i < 100000; i++) inv->Invalidate();
        });
    }
    int pending = SDL_PeepEvents(nullptr, 0, SDL_PEEKEVENT, inv->EventType(), inv->EventType());
    fmt::print("400,000 invalidations from 4 threads: {} wake-up(s) pending (goal: at most 1)\n", pending);
    SDL_FlushEvent(inv->EventType());
  }

  // 4. Drawing a 200 x 60 terminal grid: shaping runs plus rendering.
  {
    const int cols = 200, rows = 60;
    std::vector<std::string> lines(rows);
    for (int r = 0; r < rows; r++)
      for (int c = 0; c < cols; c++) lines[r] += char('!' + (r * 7 + c) % 90);
    float px = 14;
    float cellW = shaper.Shape("M", {"TerminalMono"}, px).Width;
    int cellH = LineHeight(shaper, {"TerminalMono"}, px);
    // shade tints every cell (all rows change) or, with row >= 0, that row
    // only.
    auto build = [&](Ops& ops, bool text, int shade = 0, int row = -1) {
      ops.Reset();
      for (int r = 0; r < rows; r++)
        for (int c = 0; c < cols; c += 10) {
          NRGBA bg{uint8_t(r * 4), uint8_t(c), uint8_t(40 + (row < 0 || row == r ? shade : 0)), 255};
          ops.Add(FillRRectOp{RRect::Of({{c * cellW, float(r * cellH)}, {(c + 10) * cellW, float((r + 1) * cellH)}}, 0), bg});
          if (!text) continue;
          ShapedLine l = shaper.Shape(std::string_view(lines[r]).substr(c, 10), {"TerminalMono", FontStyle::Regular,
                                                                               (c / 10) % 2 ? int(WeightBold) : int(WeightNormal)}, px);
          ops.Add(TextOp{{c * cellW, float(r * cellH) + std::ceil(l.Ascent)}, px, {240, 246, 252, 255}, std::move(l.Glyphs), {}});
        }
    };
    Point size{int(cols * cellW) + 1, rows * cellH};
    for (bool text : {false, true}) {
      Ops ops;
      build(ops, text);
      (void)win.DrawToImage(ops, size, {0, 0, 0, 255});  // warm the atlas and textures
      const int n = 20;
      auto t0 = Clock::now();
      double layout = 0;
      for (int i = 0; i < n; i++) {
        auto l0 = Clock::now();
        build(ops, text);
        layout += std::chrono::duration<double, std::milli>(Clock::now() - l0).count();
        (void)win.DrawToImage(ops, size, {0, 0, 0, 255});
      }
      double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count() / n;
      fmt::print("{}x{} grid, {}: {:.2f} ms per frame ({:.2f} ms building ops), {}x{} px incl. read-back\n", cols, rows,
                 text ? "backgrounds and 1200 text runs" : "backgrounds only (reference)", ms, layout / n, size.X, size.Y);
    }
    // The grid on screen, one frame after another (no read-back): every
    // cell changing each frame, or one row (drawn again alone).
    for (auto [text, oneRow] : {std::pair{false, false}, {true, false}, {true, true}}) {
      int frames = 0;
      auto t0 = Clock::now();
      double cpu0 = cpuSeconds();
      (void)win.Run([&](Context ctx) {
        if (frames == 1) t0 = Clock::now(), cpu0 = cpuSeconds();  // the first frame warms up
        if (++frames > 31) {
          win.Close();
          return;
        }
        Ops grid;
        build(grid, text, frames % 2, oneRow ? frames % rows : -1);
        for (auto& op : grid.List()) ctx.Ops->Add(op.V);
        ctx.Invalidate();
      });
      double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count() / 30;
      // CPU of every thread of the process: a software renderer's own
      // threads draw in parallel, so the time alone hides their work.
      double cpuMs = (cpuSeconds() - cpu0) * 1000 / 30;
      fmt::print("{}x{} grid on screen, {}, {}: {:.2f} ms per frame, {:.2f} ms CPU\n", cols, rows,
                 text ? "backgrounds and 1200 text runs" : "backgrounds only (reference)",
                 oneRow ? "one row changing" : "every cell changing", ms, cpuMs);
    }
  }
  return 0;
}

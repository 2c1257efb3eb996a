// e2e_flood_bench: `cat` of a 40 MB stream of cursor moves, colours and
// short words (bench/e2e_flood_stream.py, seed 39) inside a 100 x 30 window
// of qdterminal, Alacritty and xterm under one private Xvfb (Mesa's
// software GL), interleaved round by round. The figure is the time from the
// command's start to its end as the shell inside the terminal measures it;
// medians per terminal and qdterminal's ratio to Alacritty (goal: at most
// 0.5). The peers are benchmark references only.
//
//   e2e_flood_bench [ROUNDS (3)] [BYTES (40000000)]
#include <fmt/format.h>

#include <map>

#include "e2e_common.hpp"

using namespace e2ebench;

namespace {

constexpr int kCols = 100, kRows = 30;
// A run that takes longer than this is a failure, not a figure.
constexpr auto kRunLimit = std::chrono::milliseconds(180'000);

// One cat inside one terminal; the seconds it took, or nothing.
std::optional<double> runOnce(const XServer& x, const Peer& p, const fs::path& stream, const fs::path& work) {
  fs::path dir = work / fmt::format("{}-{}", p.name, std::chrono::steady_clock::now().time_since_epoch().count());
  fs::create_directories(dir);
  fs::path script = writeScript(dir, "run.sh", kCols, kRows,
                                fmt::format("t0=$(date +%s%N)\n"
                                            "cat '{1}'\n"
                                            "t1=$(date +%s%N)\n"
                                            "echo $((t1 - t0)) > '{0}/ns.part' && mv '{0}/ns.part' '{0}/ns'\n",
                                            dir.string(), stream.string()));
  Proc proc(p.argv(script, kCols, kRows, 0, 0), peerEnv(x, dir / "home", script), dir / "log");
  if (!proc.pid()) return std::nullopt;
  if (p.fit) {
    Window w = findWindow(x, proc.pid(), p.cls);
    if (!w || !fitGrid(x, w, dir / "size", kCols, kRows)) {
      fmt::print("  {}: no {}x{} grid (saw {})\n", p.name, kCols, kRows, readFile(dir / "size"));
      return std::nullopt;
    }
  }
  if (!waitFor([&] { return fs::exists(dir / "ns"); }, kRunLimit, 10ms)) {
    fmt::print("  {}: no result within {} s (log {})\n", p.name, kRunLimit.count() / 1000, (dir / "log").string());
    return std::nullopt;
  }
  double s = std::atof(readFile(dir / "ns").c_str()) / 1e9;
  proc.Stop();
  std::error_code ec;
  fs::remove_all(dir, ec);
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::max(std::atoi(argv[1]), 1) : 3;
  long bytes = argc > 2 ? std::max(std::atol(argv[2]), 1L) : 40'000'000;
  fs::path build = fs::path(QD_BENCH_DIR);
  fs::path stream = floodStream(build, bytes);
  if (stream.empty()) {
    fmt::print("e2e_flood: cannot make the flood stream (python3?); skipped\n");
    return 0;
  }
  if (!onPath("Xvfb") || !onPath("xdotool")) {
    fmt::print("e2e_flood: needs Xvfb and xdotool; skipped\n");
    return 0;
  }
  XServer x(1600, 1000);
  if (!x.dpy) {
    fmt::print("e2e_flood: no Xvfb; skipped\n");
    return 0;
  }
  fs::path work = fs::temp_directory_path() / fmt::format("e2e-flood-{}", ::getpid());
  fs::create_directories(work);
  std::vector<Peer> ps = peers();
  fmt::print("cat of {:.1f} MB in a {}x{} window, {} round(s), peers interleaved\n", double(bytes) / 1e6, kCols, kRows,
             rounds);
  std::map<std::string, std::vector<double>> secs;
  for (int r = 0; r < rounds; r++) {
    for (const Peer& p : ps) {
      auto s = runOnce(x, p, stream, work);
      if (s) secs[p.name].push_back(*s);
      fmt::print("  round {} {:<11} {}\n", r + 1, p.name, s ? fmt::format("{:.2f} s", *s) : std::string("failed"));
      std::fflush(stdout);
    }
  }
  std::error_code ec;
  fs::remove_all(work, ec);
  for (const Peer& p : ps) {
    auto& v = secs[p.name];
    if (v.empty()) continue;
    fmt::print("{:<11} median {:.2f} s over {} run(s) ({:.0f} MB/s)\n", p.name, median(v), v.size(),
               double(bytes) / 1e6 / median(v));
  }
  if (!secs["qdterminal"].empty() && !secs["alacritty"].empty())
    fmt::print("qdterminal / alacritty: {:.2f} (goal: at most 0.5)\n",
               median(secs["qdterminal"]) / median(secs["alacritty"]));
  if (!secs["qdterminal"].empty() && !secs["xterm"].empty())
    fmt::print("qdterminal / xterm: {:.2f}\n", median(secs["qdterminal"]) / median(secs["xterm"]));
  return 0;
}

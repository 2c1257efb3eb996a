// e2e_flood_bench: `cat` of four 40 MB streams (bench/e2e_flood_stream.py,
// seed 39: mixed cursor moves, colours and short words; a dense alternate
// screen with a move and a colour every few characters; a scrolling log;
// scrolling UTF-8 with CJK and emoji) inside a 100 x 30 window of
// qdterminal and Alacritty (and xterm when QD_E2E_PEERS names it: it takes
// 5-25 s a stream, longer than the rest of a round) under one private Xvfb
// (Mesa's software GL), and beside them "qd-session": qdterminal's session
// (pseudo-terminal, Term, xterm emulation) without a window, which shows
// what the window adds. The floor is the same script on a bare
// pseudo-terminal whose master side is read and thrown away. The command
// starts once the terminal has its grid and has finished starting (it
// idles), and the figure is the time from the command's start to its end as
// the shell inside the terminal measures it.
//
// The machine's speed drifts (other work, frequency) by more than the
// differences measured, so every terminal run stands between two floor
// runs of the same stream (floor, terminal, floor, terminal, floor, the
// terminals' order turned each round) and is taken relative to the mean of
// those two. Printed per stream: the median and spread (min-max) of the
// times, the median and spread of each terminal's ratios to its floors, and
// qdterminal over Alacritty per round as the quotient of their ratios; the
// goals are qdterminal at most 1.3 x the floor and at most 0.5 x Alacritty.
// The peers are benchmark references only.
//
//   e2e_flood_bench [ROUNDS (5)] [BYTES (40000000)] [KINDS (mixed,dense,log,utf8)]
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <pty.h>
#include <sys/ioctl.h>

#include <map>
#include <numeric>

#include "e2e_common.hpp"

using namespace e2ebench;

namespace {

constexpr int kCols = 100, kRows = 30;
// A run that takes longer than this is a failure, not a figure.
constexpr auto kRunLimit = std::chrono::milliseconds(180'000);

// The script every run executes: wait for the grid and for the go file
// (the terminal has finished starting), then time one cat.
fs::path catScript(const fs::path& dir, const fs::path& stream) {
  return writeScript(dir, "run.sh", kCols, kRows,
                     fmt::format("while [ ! -e '{0}/go' ]; do sleep 0.02; done\n"
                                 "t0=$(date +%s%N)\n"
                                 "cat '{1}'\n"
                                 "t1=$(date +%s%N)\n"
                                 "echo $((t1 - t0)) > '{0}/ns.part' && mv '{0}/ns.part' '{0}/ns'\n",
                                 dir.string(), stream.string()));
}

// The CPU time a process has used so far (all its threads), or nothing once
// it is gone.
std::optional<std::chrono::milliseconds> cpuOf(pid_t pid) {
  std::string stat = readFile(fmt::format("/proc/{}/stat", pid));
  size_t close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream in(stat.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  // After the name: state is field 3; utime and stime are fields 14 and 15.
  for (int f = 3; f <= 15 && in >> field; f++) {
    if (f == 14) utime = std::stoull(field);
    if (f == 15) stime = std::stoull(field);
  }
  const long hz = ::sysconf(_SC_CLK_TCK);
  return std::chrono::milliseconds((utime + stime) * 1000 / static_cast<unsigned long long>(hz > 0 ? hz : 100));
}

// Waits until the terminal has finished starting: no more than 5 % of one
// core over 300 ms (its first frames at the new size drawn, Mesa's shaders
// compiled), at most kQuietLimit. A flood that begins while a terminal is
// still starting measures its start-up, which the floor does not pay.
constexpr auto kQuietLimit = std::chrono::milliseconds(10'000);
void waitQuiet(pid_t pid) {
  constexpr auto kSpan = std::chrono::milliseconds(300);
  auto deadline = std::chrono::steady_clock::now() + kQuietLimit;
  auto before = cpuOf(pid);
  while (before && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(kSpan);
    auto after = cpuOf(pid);
    if (!after || *after - *before <= kSpan / 20) return;
    before = after;
  }
}

std::optional<double> secondsIn(const fs::path& dir) {
  if (!fs::exists(dir / "ns")) return std::nullopt;
  double s = std::atof(readFile(dir / "ns").c_str()) / 1e9;
  std::error_code ec;
  fs::remove_all(dir, ec);
  return s;
}

fs::path runDir(const fs::path& work, const std::string& name) {
  fs::path dir = work / fmt::format("{}-{}", name, std::chrono::steady_clock::now().time_since_epoch().count());
  fs::create_directories(dir);
  return dir;
}

// One cat inside one terminal: the seconds it took, and the CPU seconds the
// terminal's own process (every thread of it, not the shell or cat) used
// meanwhile.
struct Run {
  double secs = 0, cpu = 0;
};

std::optional<Run> runOnce(const XServer& x, const Peer& p, const fs::path& stream, const fs::path& work) {
  fs::path dir = runDir(work, p.name);
  fs::path script = catScript(dir, stream);
  Proc proc(p.argv(script, kCols, kRows, 0, 0), peerEnv(x, dir / "home", script), dir / "log");
  if (!proc.pid()) return std::nullopt;
  if (p.fit) {
    Window w = findWindow(x, proc.pid(), p.cls);
    if (!w || !fitGrid(x, w, dir / "size", kCols, kRows)) {
      fmt::print("  {}: no {}x{} grid (saw {})\n", p.name, kCols, kRows, readFile(dir / "size"));
      return std::nullopt;
    }
  }
  waitQuiet(proc.pid());
  auto cpu0 = cpuOf(proc.pid());
  std::ofstream(dir / "go").flush();
  if (!waitFor([&] { return fs::exists(dir / "ns"); }, kRunLimit, 10ms)) {
    fmt::print("  {}: no result within {} s (log {})\n", p.name, kRunLimit.count() / 1000, (dir / "log").string());
    return std::nullopt;
  }
  auto cpu1 = cpuOf(proc.pid());
  proc.Stop();
  auto s = secondsIn(dir);
  if (!s) return std::nullopt;
  return Run{*s, cpu0 && cpu1 ? std::chrono::duration<double>(*cpu1 - *cpu0).count() : std::nan("")};
}

// The same cat on a bare pseudo-terminal of the same grid, its master side
// read in large pieces and thrown away: what the bytes cost without any
// terminal.
std::optional<double> ptyFloor(const fs::path& stream, const fs::path& work) {
  fs::path dir = runDir(work, "pty");
  fs::path script = catScript(dir, stream);
  std::ofstream(dir / "go").flush();
  winsize ws{};
  ws.ws_col = kCols;
  ws.ws_row = kRows;
  int master = -1;
  pid_t pid = ::forkpty(&master, nullptr, nullptr, &ws);
  if (pid < 0) return std::nullopt;
  if (pid == 0) {
    ::execl("/bin/sh", "sh", script.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  std::vector<char> buf(1 << 16);
  // The child's end closes the slave side: the read then fails with EIO.
  for (;;) {
    ssize_t n = ::read(master, buf.data(), buf.size());
    if (n > 0) continue;
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  ::close(master);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return secondsIn(dir);
}

// The figures of one stream: times per terminal ("pty": every floor run),
// each terminal run over the mean of the floor runs beside it, the
// terminals' CPU seconds, and per round the ratios of the terminals that
// ran in it.
struct Figures {
  std::map<std::string, std::vector<double>> secs, ratios, cpu;
  std::vector<std::map<std::string, double>> rounds;
};

std::string spread(const std::vector<double>& v) {
  if (v.empty()) return "-";
  auto [lo, hi] = std::minmax_element(v.begin(), v.end());
  return fmt::format("{:.2f} ({:.2f}-{:.2f})", median(v), *lo, *hi);
}

// qdterminal over Alacritty in each round where both ran, from their
// ratios to their own floors: a slow spell during one of the two runs shows
// in its floors too and does not count against it.
std::vector<double> qdOverAlacritty(const Figures& f) {
  std::vector<double> out;
  for (const auto& r : f.rounds) {
    auto q = r.find("qdterminal"), a = r.find("alacritty");
    if (q != r.end() && a != r.end()) out.push_back(q->second / a->second);
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const auto start = std::chrono::steady_clock::now();
  int rounds = argc > 1 ? std::max(std::atoi(argv[1]), 1) : 5;
  long bytes = argc > 2 ? std::max(std::atol(argv[2]), 1L) : 40'000'000;
  std::vector<std::string> kinds;
  {
    std::stringstream in(argc > 3 ? argv[3] : "mixed,dense,log,utf8");
    for (std::string k; std::getline(in, k, ',');)
      if (!k.empty()) kinds.push_back(k);
  }
  fs::path build = fs::path(QD_BENCH_DIR);
  std::map<std::string, fs::path> streams;
  for (const auto& k : kinds) {
    streams[k] = floodStream(build, bytes, k);
    if (streams[k].empty()) {
      fmt::print("e2e_flood: cannot make the {} flood stream (python3?); skipped\n", k);
      return 0;
    }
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
  std::vector<Peer> ps = peers("qdterminal,alacritty");
  fmt::print(
      "cat of {:.1f} MB per stream in a {}x{} window, {} round(s); each terminal run between two floor runs, "
      "the terminals' order turned each round\n",
      double(bytes) / 1e6, kCols, kRows, rounds);
  std::map<std::string, Figures> figs;
  // A floor run; what it is printed with says which terminal run it was
  // the second neighbour of.
  auto floorRun = [&](const std::string& k) {
    auto f = ptyFloor(streams[k], work);
    if (f) figs[k].secs["pty"].push_back(*f);
    return f;
  };
  auto show = [](int r, const std::string& k, const std::string& name, std::optional<double> s,
                 const std::string& note = {}) {
    fmt::print("  round {} {:<6} {:<11} {}{}\n", r + 1, k, name, s ? fmt::format("{:.2f} s", *s) : "failed", note);
    std::fflush(stdout);
  };
  for (int r = 0; r < rounds; r++) {
    std::vector<Peer> order = ps;
    if (!order.empty()) std::rotate(order.begin(), order.begin() + ptrdiff_t(size_t(r) % order.size()), order.end());
    for (const auto& k : kinds) {
      Figures& fig = figs[k];
      fig.rounds.emplace_back();
      auto before = floorRun(k);
      show(r, k, "pty", before);
      for (const Peer& p : order) {
        auto s = runOnce(x, p, streams[k], work);
        // On a busy machine a window may miss its grid: one more try.
        if (!s && p.fit) s = runOnce(x, p, streams[k], work);
        show(r, k, p.name, s ? std::optional(s->secs) : std::nullopt,
             s && !std::isnan(s->cpu) ? fmt::format(", {:.2f} s of CPU", s->cpu) : "");
        auto after = floorRun(k);
        std::vector<double> beside;
        for (const auto& f : {before, after})
          if (f && *f > 0) beside.push_back(*f);
        std::string note;
        if (s) {
          fig.secs[p.name].push_back(s->secs);
          if (!std::isnan(s->cpu)) fig.cpu[p.name].push_back(s->cpu);
          if (!beside.empty()) {
            double q = s->secs / (std::accumulate(beside.begin(), beside.end(), 0.0) / double(beside.size()));
            fig.ratios[p.name].push_back(q);
            fig.rounds.back()[p.name] = q;
            note = fmt::format("   {} {:.2f} x its floors", p.name, q);
          }
        }
        show(r, k, "pty", after, note);
        before = after;
      }
    }
  }
  std::error_code ec;
  fs::remove_all(work, ec);

  // Each column holds "median (min-max)": 16 characters at most.
  constexpr int kCol = 17;
  fmt::print("\nseconds per stream ({:.1f} MB), median (min-max); pty: every floor run\n", double(bytes) / 1e6);
  std::string head = fmt::format("{:<7}{:>{}}", "stream", "pty", kCol);
  for (const Peer& p : ps) head += fmt::format("{:>{}}", p.name, kCol);
  fmt::print("{}\n", head);
  for (const auto& k : kinds) {
    std::string line = fmt::format("{:<7}{:>{}}", k, spread(figs[k].secs["pty"]), kCol);
    for (const Peer& p : ps) line += fmt::format("{:>{}}", spread(figs[k].secs[p.name]), kCol);
    fmt::print("{}\n", line);
  }
  fmt::print("\nruns over their neighbouring floor runs, median (min-max); qd/alac per round, from those\n");
  head = fmt::format("{:<7}", "stream");
  for (const Peer& p : ps) head += fmt::format("{:>{}}", p.name, kCol);
  head += fmt::format("{:>{}}", "qd/alac", kCol);
  fmt::print("{}\n", head);
  std::vector<std::string> verdicts;
  for (const auto& k : kinds) {
    Figures& fig = figs[k];
    std::string line = fmt::format("{:<7}", k);
    for (const Peer& p : ps) line += fmt::format("{:>{}}", spread(fig.ratios[p.name]), kCol);
    auto qa = qdOverAlacritty(fig);
    line += fmt::format("{:>{}}", spread(qa), kCol);
    fmt::print("{}\n", line);
    auto& qp = fig.ratios["qdterminal"];
    if (qp.empty() || qa.empty()) continue;
    std::vector<std::string> missed;
    if (median(qp) > 1.3) missed.push_back(fmt::format("qd/pty {:.2f}", median(qp)));
    if (median(qa) > 0.5) missed.push_back(fmt::format("qd/alac {:.2f}", median(qa)));
    verdicts.push_back(missed.empty() ? k + " met" : fmt::format("{} missed ({})", k, fmt::join(missed, ", ")));
  }
  // CPU time moves less with the machine's load than elapsed time does.
  fmt::print("\nCPU seconds of the terminal's own process during the cat (not the X server's), median (min-max)\n");
  head = fmt::format("{:<7}", "stream");
  for (const Peer& p : ps) head += fmt::format("{:>{}}", p.name, kCol);
  fmt::print("{}\n", head);
  for (const auto& k : kinds) {
    std::string line = fmt::format("{:<7}", k);
    for (const Peer& p : ps) line += fmt::format("{:>{}}", spread(figs[k].cpu[p.name]), kCol);
    fmt::print("{}\n", line);
  }
  fmt::print("goals (medians): qd/pty at most 1.3, qd/alac at most 0.5{}{}\n", verdicts.empty() ? "" : ": ",
             fmt::join(verdicts, "; "));
  fmt::print("took {:.0f} s\n",
             std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  return 0;
}

// e2e_flood_bench: `cat` of four 40 MB streams (bench/e2e_flood_stream.py,
// seed 39: mixed cursor moves, colours and short words; a dense alternate
// screen with a move and a colour every few characters; a scrolling log;
// scrolling UTF-8 with CJK and emoji) inside a 100 x 30 window of
// qdterminal, Alacritty and xterm under one private Xvfb (Mesa's software
// GL), interleaved round by round. Beside them, per stream, the floor: the
// same script on a bare pseudo-terminal whose master side is read and
// thrown away. The command starts once the terminal has its grid and has
// finished starting (it idles), and the figure is the time from the
// command's start to its end as the shell inside the terminal measures it;
// medians per terminal and stream, and qdterminal's ratios to the floor
// (goal: at most 1.3) and to Alacritty (goal: at most 0.5). The peers are
// benchmark references only.
//
//   e2e_flood_bench [ROUNDS (3)] [BYTES (40000000)] [KINDS (mixed,dense,log,utf8)]
#include <fmt/format.h>

#include <pty.h>
#include <sys/ioctl.h>

#include <map>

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

// One cat inside one terminal; the seconds it took, or nothing.
std::optional<double> runOnce(const XServer& x, const Peer& p, const fs::path& stream, const fs::path& work) {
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
  std::ofstream(dir / "go").flush();
  if (!waitFor([&] { return fs::exists(dir / "ns"); }, kRunLimit, 10ms)) {
    fmt::print("  {}: no result within {} s (log {})\n", p.name, kRunLimit.count() / 1000, (dir / "log").string());
    return std::nullopt;
  }
  proc.Stop();
  return secondsIn(dir);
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

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::max(std::atoi(argv[1]), 1) : 3;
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
  std::vector<Peer> ps = peers();
  fmt::print("cat of {:.1f} MB per stream in a {}x{} window, {} round(s), streams and peers interleaved\n",
             double(bytes) / 1e6, kCols, kRows, rounds);
  // secs[stream][terminal]; "pty" is the floor.
  std::map<std::string, std::map<std::string, std::vector<double>>> secs;
  for (int r = 0; r < rounds; r++) {
    for (const auto& k : kinds) {
      auto f = ptyFloor(streams[k], work);
      if (f) secs[k]["pty"].push_back(*f);
      fmt::print("  round {} {:<6} {:<11} {}\n", r + 1, k, "pty", f ? fmt::format("{:.2f} s", *f) : "failed");
      for (const Peer& p : ps) {
        auto s = runOnce(x, p, streams[k], work);
        // On a busy machine a window may miss its grid: one more try.
        if (!s && p.fit) s = runOnce(x, p, streams[k], work);
        if (s) secs[k][p.name].push_back(*s);
        fmt::print("  round {} {:<6} {:<11} {}\n", r + 1, k, p.name, s ? fmt::format("{:.2f} s", *s) : "failed");
        std::fflush(stdout);
      }
    }
  }
  std::error_code ec;
  fs::remove_all(work, ec);
  auto med = [&](const std::string& k, const std::string& n) {
    auto& v = secs[k][n];
    return v.empty() ? std::nan("") : median(v);
  };
  auto cell = [](double v) { return std::isnan(v) ? std::string("-") : fmt::format("{:.2f}", v); };
  fmt::print("\nmedian seconds per stream ({} MB)\n", double(bytes) / 1e6);
  std::string head = fmt::format("{:<7} {:>6}", "stream", "pty");
  for (const Peer& p : ps) head += fmt::format(" {:>11}", p.name);
  head += fmt::format(" {:>9} {:>9}", "qd/pty", "qd/alac");
  fmt::print("{}\n", head);
  for (const auto& k : kinds) {
    std::string line = fmt::format("{:<7} {:>6}", k, cell(med(k, "pty")));
    for (const Peer& p : ps) line += fmt::format(" {:>11}", cell(med(k, p.name)));
    double qd = med(k, "qdterminal");
    line += fmt::format(" {:>9} {:>9}", cell(qd / med(k, "pty")), cell(qd / med(k, "alacritty")));
    fmt::print("{}\n", line);
  }
  fmt::print("goals: qd/pty at most 1.3, qd/alac at most 0.5\n");
  return 0;
}

// e2e_latency_bench: keystroke to pixels. XTest presses a letter while the
// terminal runs `cat` (the pseudo-terminal echoes it); the benchmark then
// polls the window's pixels until the character's cell changes. 200 keys per
// terminal and mode, in qdterminal, Alacritty and xterm under one private
// Xvfb (Mesa's software GL), interleaved round by round; once with nothing
// else running and once with a flood in another tab (qdterminal: a second
// tab fed the 40 MB stream over telnet from this benchmark, endlessly; the
// peers, which have no tabs: a second window running `cat` of it in a loop).
// Median and 99th percentile per terminal and mode (goal: qdterminal's at
// most Alacritty's, and no worse under the flood than without).
//
//   e2e_latency_bench [ROUNDS (3)] [KEYS (200)]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <map>

#include "e2e_common.hpp"

using namespace e2ebench;

namespace {

constexpr int kCols = 100, kRows = 30;
// A key whose echo has not shown after this counts as this long.
constexpr auto kKeyLimit = std::chrono::milliseconds(2000);

// Serves the stream over and over to whoever connects on 127.0.0.1 (a telnet
// host that never negotiates: the stream is 7-bit, so it needs no escaping).
class FloodHost {
 public:
  explicit FloodHost(const fs::path& stream) : data_(readFile(stream)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 4) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      return;
    port = ntohs(a.sin_port);
    thread_ = std::jthread([this](std::stop_token st) { serve(st); });
  }
  ~FloodHost() {
    thread_.request_stop();
    ::shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  int port = 0;
  std::atomic<uint64_t> sent{0};

 private:
  void serve(std::stop_token st) {
    int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return;
    timeval tv{0, 200'000};
    ::setsockopt(c, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    size_t off = 0;
    while (!st.stop_requested()) {
      ssize_t n = ::send(c, data_.data() + off, std::min<size_t>(65536, data_.size() - off), MSG_NOSIGNAL);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (n <= 0) break;
      sent += uint64_t(n);
      off = (off + size_t(n)) % data_.size();
    }
    ::close(c);
  }
  std::string data_;
  int fd_ = -1;
  std::jthread thread_;
};

void xdo(const XServer& x, const std::string& args) { sh(fmt::format("DISPLAY={} xdotool {}", x.display, args)); }

// Types keys into the window: the latency of each in milliseconds.
std::vector<double> typeKeys(const XServer& x, Window w, int keys) {
  std::vector<double> out;
  Display* d = x.dpy;
  XSetInputFocus(d, w, RevertToParent, CurrentTime);
  XSync(d, False);
  auto [W, H] = windowSize(d, w);
  Shot before = stable(d, w, 0, 0, W, H, 300ms, 5000ms);
  if (std::getenv("QD_E2E_DEBUG")) sh(fmt::format("DISPLAY={} import -window {} /tmp/e2e-latency-start.png", x.display, w));
  auto press = [&](KeySym k) {
    KeyCode kc = XKeysymToKeycode(d, k);
    XTestFakeKeyEvent(d, kc, True, CurrentTime);
    XTestFakeKeyEvent(d, kc, False, CurrentTime);
    XFlush(d);
  };
  // The first key finds the row the echo lands on; only that band is
  // watched afterwards (the rest of the window may change for other
  // reasons, and a small picture is quick to take).
  press(XK_x);
  if (!waitFor([&] { return !(grab(d, w, 0, 0, W, H) == before); }, kKeyLimit, 1ms)) {
    fmt::print("  the first key changed nothing in the window\n");
    if (std::getenv("QD_E2E_DEBUG")) sh(fmt::format("DISPLAY={} import -window {} /tmp/e2e-latency-nokey.png", x.display, w));
    return out;
  }
  Shot after = stable(d, w, 0, 0, W, H, 100ms, 2000ms);
  Box b = diffBox(before, after);
  if (b.x1 < 0) {
    fmt::print("  the window went back to what it was before the first key\n");
    return out;
  }
  int rowH = b.y1 - b.y0 + 1;
  int y0 = std::max(b.y0 - rowH, 0), y1 = std::min(b.y1 + 3 * rowH, H - 1);
  for (int i = 0; i < keys; i++) {
    Shot base = grab(d, w, 0, y0, W, y1 - y0 + 1);
    auto t0 = Clock::now();
    press(XK_a + KeySym(i % 26));
    bool seen = false;
    while (Clock::now() - t0 < kKeyLimit) {
      if (!(grab(d, w, 0, y0, W, y1 - y0 + 1) == base)) {
        seen = true;
        break;
      }
      std::this_thread::sleep_for(200us);
    }
    out.push_back(seen ? std::chrono::duration<double, std::milli>(Clock::now() - t0).count()
                       : double(kKeyLimit.count()));
    // Whatever the same key still draws (a cursor a frame later) settles
    // before the next key's picture is taken.
    std::this_thread::sleep_for(30ms);
  }
  return out;
}

// One run: the terminal started with `cat`, optionally the flood beside it,
// then keys typed. The latencies, empty on failure.
std::vector<double> runOnce(const XServer& x, const Peer& p, bool flood, const fs::path& stream, const fs::path& work,
                            int keys) {
  fs::path dir = work / fmt::format("{}-{}", p.name, Clock::now().time_since_epoch().count());
  fs::create_directories(dir);
  fs::path script = writeScript(dir, "type.sh", kCols, kRows, "exec cat");
  Proc proc(p.argv(script, kCols, kRows, 0, 0), peerEnv(x, dir / "home", script), dir / "log");
  Window w = findWindow(x, proc.pid(), p.cls);
  if (!w) {
    fmt::print("  {}: no window\n", p.name);
    return {};
  }
  if (p.fit && !fitGrid(x, w, dir / "size", kCols, kRows)) {
    fmt::print("  {}: no {}x{} grid (saw {})\n", p.name, kCols, kRows, readFile(dir / "size"));
    return {};
  }
  std::optional<FloodHost> host;
  std::optional<Proc> other;
  if (flood && p.name == "qdterminal") {
    // Another tab, connected to the flood host by its address.
    host.emplace(stream);
    xdo(x, fmt::format("windowfocus --sync {}", w));
    xdo(x, "key ctrl+shift+t");
    std::this_thread::sleep_for(500ms);
    xdo(x, fmt::format("type --delay 10 'telnet://127.0.0.1:{}?emulation=xterm'", host->port));
    xdo(x, "key Return");
    if (!waitFor([&] { return host->sent > 4'000'000; }, 20000ms)) {
      fmt::print("  qdterminal: the flood tab did not connect\n");
      return {};
    }
    xdo(x, "key ctrl+shift+1");
    // The first tab shows (frames are slow while the other floods) before
    // the click, which must land on its screen.
    {
      auto [W, H] = windowSize(x.dpy, w);
      stable(x.dpy, w, 0, 0, W, H, 300ms, 5000ms);
    }
    // A click on the screen gives the first tab's terminal the keyboard
    // again (the new tab's page had it).
    auto [W, H] = windowSize(x.dpy, w);
    xdo(x, fmt::format("mousemove --window {} {} {} click 1", w, W / 2, H / 2));
  } else if (flood) {
    fs::path fl = dir / "flood";
    fs::create_directories(fl);
    fs::path fscript = writeScript(fl, "flood.sh", kCols, kRows,
                              fmt::format("while :; do cat '{}'; done", stream.string()));
    other.emplace(p.argv(fscript, kCols, kRows, 1150, 0), peerEnv(x, fl / "home", fscript), fl / "log");
    if (!findWindow(x, other->pid(), "-") || !waitFor([&] { return gridOf(fl / "size").first > 0; }, 20000ms))
      return {};
  }
  std::this_thread::sleep_for(500ms);
  std::vector<double> lat = typeKeys(x, w, keys);
  other.reset();
  proc.Stop();
  std::error_code ec;
  if (!lat.empty()) fs::remove_all(dir, ec);
  return lat;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::max(std::atoi(argv[1]), 1) : 3;
  int keys = argc > 2 ? std::max(std::atoi(argv[2]), 1) : 200;
  fs::path stream = floodStream(fs::path(QD_BENCH_DIR));
  if (stream.empty()) {
    fmt::print("e2e_latency: cannot make the flood stream (python3?); skipped\n");
    return 0;
  }
  if (!onPath("Xvfb") || !onPath("xdotool")) {
    fmt::print("e2e_latency: needs Xvfb and xdotool; skipped\n");
    return 0;
  }
  XServer x(2300, 1000);
  if (!x.dpy) {
    fmt::print("e2e_latency: no Xvfb; skipped\n");
    return 0;
  }
  int ev, er, maj, min;
  if (!XTestQueryExtension(x.dpy, &ev, &er, &maj, &min)) {
    fmt::print("e2e_latency: the X server has no XTest; skipped\n");
    return 0;
  }
  fs::path work = fs::temp_directory_path() / fmt::format("e2e-latency-{}", ::getpid());
  fs::create_directories(work);
  std::vector<Peer> ps = peers();
  fmt::print("keystroke to pixels in `cat`, {} keys per terminal and mode over {} round(s), peers interleaved\n", keys,
             rounds);
  std::map<std::string, std::vector<double>> ms;
  auto key = [](const Peer& p, bool flood) { return p.name + (flood ? " flood" : " quiet"); };
  for (int r = 0; r < rounds; r++) {
    int n = keys / rounds + (r < keys % rounds ? 1 : 0);
    for (bool flood : {false, true})
      for (const Peer& p : ps) {
        auto lat = runOnce(x, p, flood, stream, work, n);
        auto& all = ms[key(p, flood)];
        all.insert(all.end(), lat.begin(), lat.end());
        fmt::print("  round {} {:<17} {}\n", r + 1, key(p, flood),
                   lat.empty() ? std::string("failed")
                               : fmt::format("median {:.1f} ms, p99 {:.1f} ms ({} keys)", median(lat),
                                             percentile(lat, 99), lat.size()));
        std::fflush(stdout);
      }
  }
  std::error_code ec;
  fs::remove_all(work, ec);
  for (bool flood : {false, true})
    for (const Peer& p : ps) {
      auto& v = ms[key(p, flood)];
      if (v.empty()) continue;
      fmt::print("{:<17} median {:.1f} ms, p99 {:.1f} ms over {} keys\n", key(p, flood), median(v), percentile(v, 99),
                 v.size());
    }
  for (bool flood : {false, true}) {
    auto& q = ms[flood ? "qdterminal flood" : "qdterminal quiet"];
    auto& a = ms[flood ? "alacritty flood" : "alacritty quiet"];
    if (q.empty() || a.empty()) continue;
    fmt::print("qdterminal / alacritty, {}: median {:.2f}, p99 {:.2f} (goal: at most 1)\n", flood ? "flood" : "quiet",
               median(q) / median(a), percentile(q, 99) / percentile(a, 99));
  }
  auto& qq = ms["qdterminal quiet"];
  auto& qf = ms["qdterminal flood"];
  if (!qq.empty() && !qf.empty())
    fmt::print("qdterminal flood / quiet: median {:.2f}, p99 {:.2f} (goal: at most 1)\n", median(qf) / median(qq),
               percentile(qf, 99) / percentile(qq, 99));
  return 0;
}

// What the two end-to-end benchmarks share (e2e_flood, e2e_latency): a
// private Xvfb, the terminals under test as process groups, their windows
// found, sized to a grid and photographed through Xlib, key presses through
// XTest, the seeded flood stream, the script each terminal runs, and the
// figures (median, percentile).
//
// Every terminal gets the same work: its command is a small shell script
// written per run, which first waits until the terminal's grid is the one
// asked for (stty size), then does the run's work.
#pragma once

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "pkg/base/testsupport/reporter.hpp"
#include "pkg/terminalapp/testsupport/e2e.hpp"

namespace e2ebench {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

using e2e::readFile;
using e2e::sh;

template <class F>
bool waitFor(F cond, std::chrono::milliseconds limit, std::chrono::milliseconds step = 20ms) {
  auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(step);
  }
  return cond();
}

inline bool onPath(const std::string& prog) { return sh("command -v " + prog + " >/dev/null 2>&1").has_value(); }

// The seeded stream of bench/e2e_flood_stream.py of the given kind (mixed,
// dense, log or utf8) for a 100 x 30 grid, made once into the build folder
// (kept out of git) and reused; empty when it cannot be made.
inline fs::path floodStream(const fs::path& dir, long size = 40'000'000, const std::string& kind = "mixed") {
  fs::path p = dir / (kind == "mixed" ? fmt::format("e2e-flood-{}.bin", size)
                                      : fmt::format("e2e-flood-{}-{}.bin", kind, size));
  std::error_code ec;
  if (fs::exists(p, ec) && long(fs::file_size(p, ec)) >= size) return p;
  fmt::print("making the flood stream {} (once)\n", p.string());
  std::fflush(stdout);
  if (!sh(fmt::format("python3 '{}' '{}.part' {} 39 {} && mv '{}.part' '{}'", QD_FLOOD_SCRIPT, p.string(), size, kind,
                      p.string(), p.string())))
    return {};
  return p;
}

// A private Xvfb of the given size, without key auto-repeat.
class XServer {
 public:
  XServer(int w, int h)
      : geom_(fmt::format("{}x{}x24", w, h)),
        xvfb_({"Xvfb", "-displayfd", "3", "-screen", "0", geom_.c_str(), "-nolisten", "tcp", "-r"}) {
    if (!xvfb_.Line().empty()) display = ":" + xvfb_.Line();
    if (!display.empty()) dpy = XOpenDisplay(display.c_str());
  }
  ~XServer() {
    if (dpy) XCloseDisplay(dpy);
  }
  std::string display;
  Display* dpy = nullptr;

 private:
  std::string geom_;
  qdtest::Reporter xvfb_;
};

// A terminal under test: its own process group, ended (the whole group) when
// destroyed, with output kept in a log file.
class Proc {
 public:
  Proc(const std::vector<std::string>& args, const std::vector<std::string>& env, const fs::path& log) {
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<std::string> all;
    for (char** e = environ; *e; e++) all.emplace_back(*e);
    for (auto& e : env) {
      std::string key = e.substr(0, e.find('=') + 1);
      std::erase_if(all, [&](const std::string& x) { return x.starts_with(key); });
      all.push_back(e);
    }
    for (auto& e : all) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    posix_spawnattr_t at;
    posix_spawnattr_init(&at);
    posix_spawnattr_setflags(&at, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&at, 0);
    if (posix_spawnp(&pid_, args[0].c_str(), &fa, &at, argv.data(), envp.data()) != 0) pid_ = 0;
    posix_spawnattr_destroy(&at);
    posix_spawn_file_actions_destroy(&fa);
  }
  ~Proc() { Stop(); }
  Proc(const Proc&) = delete;
  Proc& operator=(const Proc&) = delete;
  void Stop() {
    if (!pid_) return;
    ::killpg(pid_, SIGTERM);
    bool gone = waitFor([&] { return ::waitpid(pid_, nullptr, WNOHANG) == pid_; }, 3000ms);
    if (!gone) {
      ::killpg(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::killpg(pid_, SIGKILL);  // what the group left behind
    pid_ = 0;
  }
  bool Alive() { return pid_ && ::waitpid(pid_, nullptr, WNOHANG) == 0; }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = 0;
};

// The mapped top-level window of a process, found through xdotool (by
// _NET_WM_PID, else by class); 0 when none shows within the limit.
inline Window findWindow(const XServer& x, pid_t pid, const std::string& cls) {
  Window w = 0;
  waitFor(
      [&] {
        for (std::string q : {fmt::format("--pid {}", pid), fmt::format("--class '^{}$'", cls)}) {
          auto out = sh(fmt::format("DISPLAY={} xdotool search --onlyvisible {} 2>/dev/null | tail -n1", x.display, q));
          if (out && !out->empty()) {
            w = Window(std::strtoul(out->c_str(), nullptr, 10));
            if (w) return true;
          }
        }
        return false;
      },
      30000ms, 100ms);
  return w;
}

inline std::pair<int, int> windowSize(Display* d, Window w) {
  XWindowAttributes a{};
  if (!XGetWindowAttributes(d, w, &a)) return {0, 0};
  return {a.width, a.height};
}

// "rows cols" as the script last wrote it.
inline std::pair<int, int> gridOf(const fs::path& sizeFile) {
  int r = 0, c = 0;
  std::istringstream(readFile(sizeFile)) >> r >> c;
  return {c, r};
}

// Resizes the window until the terminal's grid is cols x rows: two sizes
// 160 pixels apart give the cell size, then the window is set to the middle
// of the wanted grid's range and corrected cell by cell. Each step waits for
// the grid to change and then to hold still (a busy terminal may pass
// through sizes on its way), and the cell size is measured again from every
// pair of steps whose grids differ, so one stale reading does not steer the
// rest.
inline bool fitGrid(const XServer& x, Window w, const fs::path& sizeFile, int cols, int rows) {
  auto want = std::pair{cols, rows};
  auto settle = [&](std::pair<int, int> before) {
    waitFor([&] { return gridOf(sizeFile) != before; }, 3000ms);
    auto g = gridOf(sizeFile);
    for (int i = 0; i < 10; i++) {
      std::this_thread::sleep_for(200ms);
      auto again = gridOf(sizeFile);
      if (again == g) break;
      g = again;
    }
    return g;
  };
  if (!waitFor([&] { return gridOf(sizeFile).first > 0; }, 20000ms)) return false;
  // The first size may be the pseudo-terminal's before the window's first
  // frame sized it (the script checks twice for that reason).
  std::this_thread::sleep_for(800ms);
  auto g0 = settle({-1, -1});
  if (g0 == want) return true;
  auto [w0, h0] = windowSize(x.dpy, w);
  XResizeWindow(x.dpy, w, unsigned(w0 + 160), unsigned(h0 + 160));
  XFlush(x.dpy);
  auto g1 = settle(g0);
  if (g1 == want) return true;
  // Cell size from two (window, grid) pairs, kept within sane bounds.
  double cw = 8, ch = 16;
  auto measure = [&](int wa, int ha, std::pair<int, int> ga, int wb, int hb, std::pair<int, int> gb) {
    if (ga.first != gb.first) cw = std::clamp(double(wb - wa) / (gb.first - ga.first), 3.0, 60.0);
    if (ga.second != gb.second) ch = std::clamp(double(hb - ha) / (gb.second - ga.second), 6.0, 120.0);
  };
  measure(w0, h0, g0, w0 + 160, h0 + 160, g1);
  int W = int(w0 + (cols - g0.first + 0.5) * cw), H = int(h0 + (rows - g0.second + 0.5) * ch);
  int lastW = w0 + 160, lastH = h0 + 160;
  auto last = g1;
  for (int i = 0; i < 10; i++) {
    XResizeWindow(x.dpy, w, unsigned(W), unsigned(H));
    XFlush(x.dpy);
    auto g = settle(last);
    if (g == want) return true;
    measure(lastW, lastH, last, W, H, g);
    lastW = W, lastH = H, last = g;
    W += int((cols - g.first) * cw);
    H += int((rows - g.second) * ch);
  }
  return gridOf(sizeFile) == want;
}

// The script a terminal runs: waits (at most 20 s) for the grid of cols x
// rows, seen twice half a second apart, writing what it sees into DIR/size,
// then runs body.
inline fs::path writeScript(const fs::path& dir, const std::string& name, int cols, int rows, const std::string& body) {
  fs::path p = dir / name;
  std::ofstream(p) << fmt::format(
      "#!/bin/sh\n"
      "i=0\n"
      "while :; do\n"
      "  s=$(stty size 2>/dev/null)\n"
      "  echo \"$s\" > '{0}/size'\n"
      "  if [ \"$s\" = \"{2} {1}\" ]; then sleep 0.5; [ \"$(stty size 2>/dev/null)\" = \"$s\" ] && break; fi\n"
      "  i=$((i+1)); [ $i -ge 400 ] && exit 1\n"
      "  sleep 0.05\n"
      "done\n"
      "{3}\n",
      dir.string(), cols, rows, body);
  fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
  return p;
}

// A terminal's program and environment for running a script. The peers take
// the grid on their command line; qdterminal runs the script as its login
// shell and is sized by fitGrid. QD_E2E_QDTERMINAL names another qdterminal
// binary to measure instead of this build's; QD_E2E_BASE names one to
// measure beside it as "qd-base" (an earlier build, for before-and-after
// figures taken in the same run).
struct Peer {
  std::string name;
  std::string cls;  // window class, to find a window without _NET_WM_PID (empty: no window)
  bool fit = false;
  std::vector<std::string> (*argv)(const fs::path& script, int cols, int rows, int x, int y);
};

// The terminals to measure: QD_E2E_PEERS (names joined by commas) keeps only
// those; without it, those of fallback, or all when fallback is empty.
inline std::vector<Peer> peers(std::string_view fallback = {}) {
  std::vector<Peer> out;
  out.push_back({"qdterminal", "qdterminal", true, [](const fs::path&, int, int, int, int) {
                   const char* other = std::getenv("QD_E2E_QDTERMINAL");
                   return std::vector<std::string>{other && *other ? other : QDTERMINAL_PATH, "local:"};
                 }});
  if (const char* base = std::getenv("QD_E2E_BASE"); base && *base)
    out.push_back({"qd-base", "qdterminal", true, [](const fs::path&, int, int, int, int) {
                     return std::vector<std::string>{std::getenv("QD_E2E_BASE"), "local:"};
                   }});
#ifdef QD_SESSION_PEER_PATH
  // The session alone (e2e_flood only: it has no window to type into or
  // to look at).
  out.push_back({"qd-session", "", false, [](const fs::path&, int cols, int rows, int, int) {
                   return std::vector<std::string>{QD_SESSION_PEER_PATH, std::to_string(cols), std::to_string(rows)};
                 }});
#endif
  if (onPath("alacritty"))
    out.push_back({"alacritty", "Alacritty", false, [](const fs::path& s, int c, int r, int x, int y) {
                     return std::vector<std::string>{"alacritty",
                                                     "--config-file",
                                                     "/dev/null",
                                                     "-o",
                                                     fmt::format("window.dimensions.columns={}", c),
                                                     "-o",
                                                     fmt::format("window.dimensions.lines={}", r),
                                                     "-o",
                                                     fmt::format("window.position.x={}", x),
                                                     "-o",
                                                     fmt::format("window.position.y={}", y),
                                                     "-e",
                                                     s.string()};
                   }});
  if (onPath("xterm"))
    out.push_back({"xterm", "XTerm", false, [](const fs::path& s, int c, int r, int x, int y) {
                     return std::vector<std::string>{"xterm", "-geometry", fmt::format("{}x{}+{}+{}", c, r, x, y),
                                                     "-e", s.string()};
                   }});
  std::string list;
  if (const char* only = std::getenv("QD_E2E_PEERS"); only && *only)
    list = only;
  else
    list = std::string(fallback);
  if (!list.empty()) {
    list = fmt::format(",{},", list);
    // A base build asked for by QD_E2E_BASE, and the session alone, stay
    // unless the list leaves out qdterminal itself.
    if (list.find(",qdterminal,") != std::string::npos) list += "qd-base,qd-session,";
    std::erase_if(out, [&](const Peer& p) { return list.find("," + p.name + ",") == std::string::npos; });
  }
  return out;
}

// The environment every terminal runs in: the display, software GL, a
// private home, and for qdterminal the script as its shell.
inline std::vector<std::string> peerEnv(const XServer& x, const fs::path& home, const fs::path& script) {
  fs::create_directories(home / "config");
  return {"DISPLAY=" + x.display,       "LIBGL_ALWAYS_SOFTWARE=1",
          "HOME=" + home.string(),      "XDG_CONFIG_HOME=" + (home / "config").string(),
          "SHELL=" + script.string(),   "QUINDLE_LOG_LEVEL=error",
          "WAYLAND_DISPLAY="};
}

// Pixels of a rectangle of a window, as the X server holds them (its own
// layout, compared byte for byte).
struct Shot {
  int w = 0, h = 0, stride = 0, bpp = 0;
  std::vector<char> px;
  bool operator==(const Shot&) const = default;
};

inline Shot grab(Display* d, Window w, int x, int y, int width, int height) {
  Shot s;
  XImage* im = XGetImage(d, w, x, y, unsigned(width), unsigned(height), AllPlanes, ZPixmap);
  if (!im) return s;
  s.w = width;
  s.h = height;
  s.stride = im->bytes_per_line;
  s.bpp = im->bits_per_pixel;
  s.px.assign(im->data, im->data + size_t(im->bytes_per_line) * size_t(height));
  XDestroyImage(im);
  return s;
}

// The bounding box of the pixels where two shots of one size differ
// (x0, y0, x1, y1 inclusive); x1 < 0 when they are equal.
struct Box {
  int x0 = 1 << 30, y0 = 1 << 30, x1 = -1, y1 = -1;
};
inline Box diffBox(const Shot& a, const Shot& b) {
  Box r;
  if (a.px.size() != b.px.size() || a.bpp < 8) return r;
  int bytes = a.bpp / 8;
  for (int y = 0; y < a.h; y++)
    for (int x = 0; x < a.w; x++) {
      size_t o = size_t(y) * size_t(a.stride) + size_t(x) * size_t(bytes);
      if (std::equal(a.px.begin() + long(o), a.px.begin() + long(o) + bytes, b.px.begin() + long(o))) continue;
      r.x0 = std::min(r.x0, x), r.y0 = std::min(r.y0, y), r.x1 = std::max(r.x1, x), r.y1 = std::max(r.y1, y);
    }
  return r;
}

// Waits until a window's pixels stay the same for quiet (at most limit).
inline Shot stable(Display* d, Window w, int x, int y, int width, int height, std::chrono::milliseconds quiet,
                   std::chrono::milliseconds limit) {
  Shot last = grab(d, w, x, y, width, height);
  auto since = Clock::now(), end = Clock::now() + limit;
  while (Clock::now() < end && Clock::now() - since < quiet) {
    std::this_thread::sleep_for(10ms);
    Shot now = grab(d, w, x, y, width, height);
    if (!(now == last)) {
      last = std::move(now);
      since = Clock::now();
    }
  }
  return last;
}

inline double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// The p-th percentile (nearest rank).
inline double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t k = size_t(std::ceil(p / 100 * double(v.size())));
  return v[std::clamp<size_t>(k, 1, v.size()) - 1];
}

}  // namespace e2ebench

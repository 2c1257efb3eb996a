// What the end-to-end tests of the program share: shell commands, files,
// waiting, pictures of the window, the program as a child process and a
// private X server for each test.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "pkg/base/testsupport/command.hpp"
#include "pkg/base/testsupport/loopback.hpp"
#include "pkg/base/testsupport/reporter.hpp"

namespace e2e {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Output of a shell command (its standard output), or nothing on failure.
inline std::optional<std::string> sh(const std::string& cmd) { return qdtest::CommandOutput(cmd); }

inline std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

template <class F>
bool waitFor(F cond, std::chrono::seconds limit = 30s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return cond();
}

struct Picture {
  int w = 0, h = 0;
  std::vector<uint8_t> rgb;
  // 0xFFFFFFFF outside the picture.
  uint32_t at(int x, int y) const {
    if (x < 0 || y < 0 || x >= w || y >= h) return 0xFFFFFFFF;
    const uint8_t* p = &rgb[(size_t(y) * size_t(w) + size_t(x)) * 3];
    return uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2];
  }
  // Pixels within 40 of this colour on every channel (text is smoothed).
  int near(uint32_t c) const {
    int n = 0;
    for (size_t i = 0; i + 2 < rgb.size(); i += 3) {
      int dr = int(rgb[i]) - int(c >> 16 & 0xFF), dg = int(rgb[i + 1]) - int(c >> 8 & 0xFF),
          db = int(rgb[i + 2]) - int(c & 0xFF);
      n += std::abs(dr) < 40 && std::abs(dg) < 40 && std::abs(db) < 40;
    }
    return n;
  }
  // Pixels of exactly this colour inside the rectangle.
  int count(uint32_t c, int x0 = 0, int y0 = 0, int x1 = -1, int y1 = -1) const {
    if (x1 < 0) x1 = w;
    if (y1 < 0) y1 = h;
    int n = 0;
    for (int y = y0; y < y1; ++y)
      for (int x = x0; x < x1; ++x) n += at(x, y) == c;
    return n;
  }
};

// A binary PPM of 8-bit samples read into a Picture; empty when it is not
// one.
inline Picture parsePPM(const std::string& ppm) {
  Picture p;
  std::istringstream in(ppm);
  std::string magic;
  int maxv = 0;
  in >> magic >> p.w >> p.h >> maxv;
  in.get();
  if (magic != "P6" || maxv != 255 || p.w <= 0 || p.h <= 0) return {};
  p.rgb.resize(size_t(p.w) * size_t(p.h) * 3);
  in.read(reinterpret_cast<char*>(p.rgb.data()), std::streamsize(p.rgb.size()));
  return p;
}

// A picture of window win on the display, kept as the PNG png (ImageMagick's
// import, then convert to PPM).
inline Picture windowPicture(const std::string& display, const std::string& win, const fs::path& png) {
  sh(fmt::format("DISPLAY={} timeout 20 import -window {} '{}'", display, win, png.string()));
  auto ppm = sh(fmt::format("convert '{}' -depth 8 ppm:-", png.string()));
  return ppm ? parsePPM(*ppm) : Picture{};
}

// A picture of window win on the display, kept as the PPM file keep (its
// folder made when missing). ImageMagick's import can wait for a click
// when it cannot take the window (one not mapped yet, or gone): bounded,
// that is an empty picture, which callers wait past.
inline Picture keptPicture(const std::string& display, const std::string& win, const fs::path& keep) {
  auto ppm = sh(fmt::format("DISPLAY={} timeout 20 import -window {} -depth 8 ppm:-", display, win));
  if (!ppm) return {};
  Picture p = parsePPM(*ppm);
  if (p.w == 0) return p;
  fs::create_directories(keep.parent_path());
  std::ofstream(keep, std::ios::binary) << *ppm;
  return p;
}

// A program as a child with its own environment (found on our PATH when
// the name has no slash).
class Program {
 public:
  Program(const std::vector<std::string>& args, const std::vector<std::string>& env) {
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    if (posix_spawnp(&pid_, args[0].c_str(), nullptr, nullptr, argv.data(), envp.data()) != 0) pid_ = 0;
  }
  ~Program() {
    if (pid_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  // SIGTERM ends SDL's loop as a closed window does; the exit status.
  int Stop() {
    if (!pid_) return -1;
    ::kill(pid_, SIGTERM);
    int st = 0;
    for (int i = 0; i < 300; ++i) {
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        pid_ = 0;
        return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      }
      std::this_thread::sleep_for(100ms);
    }
    return -1;
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = 0;
};

// The most soft-key buttons (runs of 20 pixels or more of colour key) on
// one pixel row of p from row y0 down.
inline int softKeyRow(const Picture& p, int y0, uint32_t key) {
  int keys = 0;
  for (int y = y0; y < p.h; ++y) {
    int n = 0, run = 0;
    for (int x = 0; x <= p.w; ++x) {
      if (x < p.w && p.at(x, y) == key) {
        run++;
        continue;
      }
      n += run >= 20;
      run = 0;
    }
    keys = std::max(keys, n);
  }
  return keys;
}

// The id of the program's window ("Quindle - Terminal") on display once it
// is mapped (a window found before it is viewable cannot take the focus),
// within 30 s; "" when none shows.
inline std::string windowOf(const std::string& display, pid_t pid) {
  auto id = sh(fmt::format("DISPLAY={} timeout 30 xdotool search --sync --onlyvisible --pid {} --name '^Quindle - Terminal$' | head -n1",
                           display, pid));
  return id ? id->substr(0, id->find('\n')) : "";
}

// Xvfb on a display it picks itself (-displayfd), ended when destroyed.
// Key auto-repeat is off (-r): on a busy machine xdotool can be held up
// between a key's press and its release long enough for the server to
// repeat the key. Nor does it reset when its last client leaves
// (-noreset): a reset closes every connection, so a program started again
// just then, as a test that restarts qdterminal does, kept running with
// its window gone.
class XServer {
 public:
  XServer() {
    if (!xvfb_.Line().empty()) display = ":" + xvfb_.Line();
  }
  std::string display;

 private:
  qdtest::Reporter xvfb_{{"Xvfb", "-displayfd", "3", "-screen", "0", "1280x1024x24", "-nolisten", "tcp", "-r", "-noreset"}};
};

// Something accepts connections on 127.0.0.1:port.
inline bool accepting(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// inetutils telnetd behind socat on loopback, one telnetd per connection,
// running `program` in place of a login; its own process group.
class Telnetd {
 public:
  explicit Telnetd(const std::string& program) {
    if (::access("/usr/sbin/telnetd", X_OK) != 0 || ::access("/usr/bin/socat", X_OK) != 0) return;
    port = qdtest::LoopbackPort();
    std::string listen = fmt::format("TCP-LISTEN:{},bind=127.0.0.1,reuseaddr,fork", port);
    std::string exec = fmt::format("EXEC:/usr/sbin/telnetd -h -E {},nofork", program);
    const char* argv[] = {"socat", listen.c_str(), exec.c_str(), nullptr};
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    if (posix_spawn(&pid, "/usr/bin/socat", nullptr, &attr, const_cast<char**>(argv), environ) != 0) pid = 0;
    posix_spawnattr_destroy(&attr);
    ok = pid && waitFor([&] { return accepting(port); }, 10s);
  }
  ~Telnetd() {
    if (!pid) return;
    ::killpg(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
  }
  // telnetd processes that socat started (live connections).
  int children() const {
    auto out = sh(fmt::format("pgrep -P {} | wc -l", pid));
    return out ? std::atoi(out->c_str()) : -1;
  }
  bool ok = false;
  int port = 0;
  pid_t pid = 0;
};

// The bounding box of the pixels of one colour.
struct Box {
  int x0 = 1 << 30, y0 = 1 << 30, x1 = -1, y1 = -1;
  bool empty() const { return x1 < 0; }
};
// Below the tab strip, whose active tab is marked in the accent colour.
inline Box boxOf(const Picture& p, uint32_t c, int fromY = 40) {
  Box b;
  for (int y = fromY; y < p.h; ++y)
    for (int x = 0; x < p.w; ++x)
      if (p.at(x, y) == c) {
        b.x0 = std::min(b.x0, x), b.y0 = std::min(b.y0, y);
        b.x1 = std::max(b.x1, x), b.y1 = std::max(b.y1, y);
      }
  return b;
}

// The box of colour c within the rows y0..y1, from column x0.
inline Box boxIn(const Picture& p, uint32_t c, int y0, int y1, int x0 = 0) {
  Box b;
  for (int y = std::max(y0, 0); y < std::min(y1, p.h); ++y)
    for (int x = std::max(x0, 0); x < p.w; ++x)
      if (p.at(x, y) == c) {
        b.x0 = std::min(b.x0, x), b.y0 = std::min(b.y0, y);
        b.x1 = std::max(b.x1, x), b.y1 = std::max(b.y1, y);
      }
  return b;
}

// The first row (from the top, below the tab strip) holding colour c; -1
// for none.
inline int firstRowOf(const Picture& p, uint32_t c, int from = 60) {
  for (int y = from; y < p.h; ++y)
    for (int x = 0; x < p.w; ++x)
      if (p.at(x, y) == c) return y;
  return -1;
}

// A light mark of the title bar (rows y0 to y1), counted from the right:
// 1 the close icon, 2 the camera icon, 3 the Transfer menu's arrow. Its
// centre, or (-1, -1).
inline std::pair<int, int> titleMark(const Picture& p, int y0, int y1, int which) {
  std::vector<bool> lit(size_t(p.w), false);
  for (int x = 0; x < p.w; ++x)
    for (int y = y0; y < y1; ++y) {
      uint32_t c = p.at(x, y);
      if ((c >> 16 & 0xFF) > 150 && (c >> 8 & 0xFF) > 150 && (c & 0xFF) > 150) lit[size_t(x)] = true;
    }
  int cluster = 0;
  for (int x = p.w - 1; x >= 0;) {
    if (!lit[size_t(x)]) {
      --x;
      continue;
    }
    int end = x;
    while (x >= 0 && lit[size_t(x)]) --x;
    if (++cluster == which) return {(x + end) / 2, (y0 + y1) / 2};
    // Marks less than 4 pixels apart belong together.
    while (x >= 0 && !lit[size_t(x)] && end - x < 4) --x;
  }
  return {-1, -1};
}

// The buttons of colour c (a dialog's actions are accent-coloured, its
// Close button is the plain button colour) in reading order: rows from the
// top, each from the left. A button is a solid block of the colour at least
// 16 pixels tall around its label; thin lines and letter holes are not.
inline std::vector<Box> buttonsOf(const Picture& p, uint32_t c) {
  std::vector<Box> out;
  std::vector<uint8_t> seen(size_t(p.w) * size_t(p.h), 0);
  std::vector<std::pair<int, int>> stack;
  for (int y0 = 0; y0 < p.h; ++y0)
    for (int x0 = 0; x0 < p.w; ++x0) {
      if (seen[size_t(y0) * size_t(p.w) + size_t(x0)] || p.at(x0, y0) != c) continue;
      Box b;
      long n = 0;
      stack.push_back({x0, y0});
      seen[size_t(y0) * size_t(p.w) + size_t(x0)] = 1;
      while (!stack.empty()) {
        auto [x, y] = stack.back();
        stack.pop_back();
        n++;
        b.x0 = std::min(b.x0, x), b.y0 = std::min(b.y0, y), b.x1 = std::max(b.x1, x), b.y1 = std::max(b.y1, y);
        for (auto [dx, dy] : {std::pair{1, 0}, {-1, 0}, {0, 1}, {0, -1}}) {
          int nx = x + dx, ny = y + dy;
          if (nx < 0 || ny < 0 || nx >= p.w || ny >= p.h) continue;
          size_t i = size_t(ny) * size_t(p.w) + size_t(nx);
          if (seen[i] || p.at(nx, ny) != c) continue;
          seen[i] = 1;
          stack.push_back({nx, ny});
        }
      }
      const long area = long(b.x1 - b.x0 + 1) * long(b.y1 - b.y0 + 1);
      if (b.y1 - b.y0 + 1 >= 16 && b.x1 - b.x0 + 1 >= 30 && n * 2 >= area) out.push_back(b);
    }
  std::sort(out.begin(), out.end(), [](const Box& a, const Box& b) {
    if (std::abs(a.y0 - b.y0) > 8) return a.y0 < b.y0;
    return a.x0 < b.x0;
  });
  return out;
}


}  // namespace e2e

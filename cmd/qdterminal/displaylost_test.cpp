// The program on an X server whose connection is cut: at start-up (during
// the wait for a display, while the window is made) and under a shown
// window. Every time it ends within 5 s with status 1 and says why, and a
// running shell gets its hang-up. The cut is made by a proxy of ours that
// stands for the display and passes connections on to a private Xvfb.
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "pkg/terminalapp/testsupport/e2e.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// A display number of its own in front of an X server's socket. The cut
// closes the connection that carries the program's requests, on all its
// connections together, past bytes, or every connection at once when cutAll
// is called. (The program connects for the wait for a display, then SDL
// briefly, then for the window, and later for the clipboard.)
class CuttingProxy {
 public:
  // refuseFrom: connections from this one on (0 the first) are closed as
  // soon as they come, as by a server that resets.
  CuttingProxy(const std::string& serverDisplay, size_t bytes, int refuseFrom = 1 << 30)
      : bytes_(bytes), refuseFrom_(refuseFrom) {
    server_ = "/tmp/.X11-unix/X" + serverDisplay.substr(1);
    // A lock file keeps X servers started meanwhile off our number.
    for (int n = 400; n < 600 && listen_ < 0; n++) {
      std::string lock = fmt::format("/tmp/.X{}-lock", n), path = fmt::format("/tmp/.X11-unix/X{}", n);
      int fd = ::open(lock.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0444);
      if (fd < 0) continue;
      std::string pid = fmt::format("{:10}\n", ::getpid());
      (void)!::write(fd, pid.data(), pid.size());
      ::close(fd);
      int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un a{};
      a.sun_family = AF_UNIX;
      std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
      if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(s, 8) != 0) {
        ::close(s);
        ::unlink(lock.c_str());
        continue;
      }
      listen_ = s;
      lock_ = lock;
      path_ = path;
      display = fmt::format(":{}", n);
    }
    if (listen_ >= 0) thread_ = std::jthread([this](std::stop_token st) { serve(st); });
  }
  ~CuttingProxy() {
    if (thread_.joinable()) {
      thread_.request_stop();
      thread_.join();
    }
    if (listen_ >= 0) ::close(listen_);
    if (!path_.empty()) ::unlink(path_.c_str());
    if (!lock_.empty()) ::unlink(lock_.c_str());
  }
  void cutAll() { cutAll_ = true; }
  std::optional<Clock::time_point> cutAt() {
    std::lock_guard lk(mu_);
    return cutAt_;
  }
  int connections() const { return accepted_; }
  // What each connection's client sent, in order: for failure messages.
  std::string sent() {
    std::lock_guard lk(mu_);
    std::string out;
    for (size_t n : sent_) out += fmt::format(" {}", n);
    return out;
  }

  std::string display;  // empty when no display number was free

 private:
  struct Link {
    int client, server;
    size_t sent;
    int index;
  };

  void serve(std::stop_token st) {
    std::vector<Link> links;
    std::vector<char> buf(65536);
    while (!st.stop_requested()) {
      std::vector<pollfd> fds{{listen_, POLLIN, 0}};
      for (auto& l : links) fds.push_back({l.client, POLLIN, 0}), fds.push_back({l.server, POLLIN, 0});
      ::poll(fds.data(), fds.size(), 20);
      if (fds[0].revents & POLLIN) {
        int c = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
        int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::snprintf(a.sun_path, sizeof a.sun_path, "%s", server_.c_str());
        if (c >= 0 && accepted_ >= refuseFrom_) {
          accepted_++;
          ::close(c);
          ::close(s);
          std::lock_guard lk(mu_);
          if (!cutAt_) cutAt_ = Clock::now();
        } else if (c >= 0 && ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
          links.push_back({c, s, 0, accepted_++});
          std::lock_guard lk(mu_);
          sent_.push_back(0);
        } else {
          if (c >= 0) ::close(c);
          ::close(s);
        }
      }
      std::vector<bool> dead(links.size(), false);
      for (size_t i = 0; i < links.size() && 1 + 2 * i < fds.size(); i++) {
        Link& l = links[i];
        for (int dir = 0; dir < 2; dir++) {
          if (!(fds[1 + 2 * i + size_t(dir)].revents & (POLLIN | POLLHUP | POLLERR))) continue;
          int from = dir == 0 ? l.client : l.server, to = dir == 0 ? l.server : l.client;
          ssize_t n = ::read(from, buf.data(), buf.size());
          if (n <= 0 || ::write(to, buf.data(), size_t(n)) != n) {
            dead[i] = true;
            break;
          }
          if (dir == 0) {
            l.sent += size_t(n);
            total_ += size_t(n);
            std::lock_guard lk(mu_);
            sent_[size_t(l.index)] = l.sent;
          }
        }
        bool cut = cutAll_ || total_ >= bytes_;
        if (cut && !dead[i]) {
          dead[i] = true;
          std::lock_guard lk(mu_);
          if (!cutAt_) cutAt_ = Clock::now();
        }
      }
      for (size_t i = links.size(); i-- > 0;) {
        if (!dead[i]) continue;
        ::close(links[i].client);
        ::close(links[i].server);
        links.erase(links.begin() + long(i));
      }
    }
    for (auto& l : links) ::close(l.client), ::close(l.server);
  }

  size_t bytes_, total_ = 0;
  int refuseFrom_;
  std::string server_, path_, lock_;
  int listen_ = -1;
  std::atomic<int> accepted_{0};
  std::atomic<bool> cutAll_{false};
  std::mutex mu_;
  std::optional<Clock::time_point> cutAt_;
  std::vector<size_t> sent_;  // guarded by mu_
  std::jthread thread_;
};

// The program with standard error kept in a file.
struct Child {
  pid_t pid = 0;
  int status = -1;  // the exit status, or 128 + the signal

  Child(const std::vector<std::string>& args, const std::vector<std::string>& env, const fs::path& errFile) {
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (posix_spawn(&pid, args[0].c_str(), &fa, nullptr, argv.data(), envp.data()) != 0) pid = 0;
    posix_spawn_file_actions_destroy(&fa);
  }
  ~Child() {
    if (pid) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
  bool ended() {
    if (!pid) return true;
    int st = 0;
    if (::waitpid(pid, &st, WNOHANG) != pid) return false;
    pid = 0;
    status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return true;
  }
};

class DisplayLost : public ::testing::Test {
 protected:
  void SetUp() override {
    x = std::make_unique<e2e::XServer>();
    if (x->display.empty()) GTEST_SKIP() << "Xvfb could not be started";
    home = fs::temp_directory_path() / fmt::format("qdt-lost-{}-{}", ::getpid(), ++serial);
    fs::create_directories(home);
    std::ofstream(home / ".profile") << "echo $$ > \"$HOME/shell.pid\"\n";
  }
  void TearDown() override {
    x.reset();
    if (!home.empty()) fs::remove_all(home);
  }
  std::vector<std::string> env(const std::string& display) {
    return {"HOME=" + home.string(), "SHELL=/bin/sh", "PATH=/usr/bin:/bin", "DISPLAY=" + display,
            "LIBGL_ALWAYS_SOFTWARE=1", "XDG_CONFIG_HOME=" + (home / "config").string()};
  }
  // The program on the proxy until it ends (at most 60 s); then the checks:
  // status 1 within 5 s of the cut, and the reason (said) on standard error.
  void expectEnd(CuttingProxy& proxy, Child& run, const std::string& said) {
    ASSERT_TRUE(e2e::waitFor([&] { return run.ended(); }, 60s))
        << "still running; connections " << proxy.connections() << " sent" << proxy.sent()
        << (proxy.cutAt() ? ", cut" : ", not cut");
    auto ended = Clock::now();
    auto cut = proxy.cutAt();
    ASSERT_TRUE(cut) << "the program ended before the cut, status " << run.status << ": "
                     << e2e::readFile(home / "err");
    EXPECT_LT(ended - *cut, 5s);
    EXPECT_EQ(run.status, 1) << e2e::readFile(home / "err");
    std::string err = e2e::readFile(home / "err");
    EXPECT_NE(err.find("Quindle - Terminal: " + said), std::string::npos) << err;
  }

  static inline int serial = 0;
  std::unique_ptr<e2e::XServer> x;
  fs::path home;
};

// Cut points during start-up: in the wait for a display (its connection
// carries some 1700 bytes), as SDL starts for the window, and while the
// window is made (its connection carries some 13000).
TEST_F(DisplayLost, AtStartUpTheProgramEndsWithStatus1) {
  struct Case {
    const char* name;
    size_t bytes;
  };
  for (const Case& c : {Case{"in the wait for a display", 200}, Case{"as SDL starts for the window", 2500},
                        Case{"as the window is made", 8000}}) {
    SCOPED_TRACE(c.name);
    CuttingProxy proxy(x->display, c.bytes);
    ASSERT_FALSE(proxy.display.empty()) << "no free display number";
    Child run({QDTERMINAL_BINARY, "local:"}, env(proxy.display), home / "err");
    ASSERT_NE(run.pid, 0);
    expectEnd(proxy, run, "the connection to the display " + proxy.display + " was lost");
  }
}

// The wait's connection ends and every later one is closed as it comes, as
// by a server that resets when its last client leaves: SDL then starts a
// driver without a screen, and the program must not run on unseen.
TEST_F(DisplayLost, AServerThatResetsAsTheWindowConnectsEndsTheProgram) {
  CuttingProxy proxy(x->display, SIZE_MAX, 1);
  ASSERT_FALSE(proxy.display.empty()) << "no free display number";
  Child run({QDTERMINAL_BINARY, "local:"}, env(proxy.display), home / "err");
  ASSERT_NE(run.pid, 0);
  expectEnd(proxy, run, "window: cannot connect to the display " + proxy.display);
}

// The window shown and a shell running in it: the cut ends both.
TEST_F(DisplayLost, UnderAShownWindowTheShellGetsItsHangUp) {
  CuttingProxy proxy(x->display, SIZE_MAX);
  ASSERT_FALSE(proxy.display.empty()) << "no free display number";
  Child run({QDTERMINAL_BINARY, "local:"}, env(proxy.display), home / "err");
  ASSERT_NE(run.pid, 0);
  ASSERT_TRUE(e2e::sh(fmt::format("DISPLAY={} timeout 30 xdotool search --sync --pid {} --name '^Quindle - Terminal$'",
                                  x->display, run.pid)))
      << "no window";
  ASSERT_TRUE(e2e::waitFor([&] { return fs::exists(home / "shell.pid") && !e2e::readFile(home / "shell.pid").empty(); }))
      << "the shell did not start";
  std::string shell = e2e::readFile(home / "shell.pid");
  shell = shell.substr(0, shell.find('\n'));
  proxy.cutAll();
  expectEnd(proxy, run, "the connection to the display " + proxy.display + " was lost");
  EXPECT_TRUE(e2e::waitFor([&] { return !fs::exists("/proc/" + shell); }, 5s)) << "the shell still runs";
}

}  // namespace

#include "pkg/terminal/net/pty.hpp"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <mutex>
#include <string_view>
#include <thread>

#include <fmt/format.h>

#include "pkg/base/event.hpp"
#include "pkg/base/timer.hpp"
#include "pkg/terminal/net/pollfd.hpp"

extern char** environ;

namespace terminal::net {

using namespace std::chrono_literals;

namespace {

constexpr std::array<std::string_view, 13> kInteractiveShells = {
    "sh", "bash", "zsh", "dash", "ksh", "mksh", "fish", "tcsh", "csh", "quarry", "nu", "elvish", "xonsh"};

// The steps of Close's escalation: SIGTERM this long after the hang-up, then
// SIGKILL as long again after that.
constexpr auto kEscalationStep = 2s;

// Window-size re-checks after each resize, undoing a change the program makes
// on its own while the view still has the old size.
constexpr std::array<std::chrono::milliseconds, 3> kResizeChecks = {50ms, 250ms, 1000ms};

// What the child writes to the error pipe when it cannot start the program.
struct ChildFailure {
  int stage;  // 0 exec, 1 chdir, 2 the terminal set-up
  int errnum;
};

std::string BaseName(std::string_view p) {
  size_t i = p.rfind('/');
  return std::string(i == std::string_view::npos ? p : p.substr(i + 1));
}

bool Executable(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// argv[0] as a path: unchanged when it holds a '/', else the first
// executable of that name on PATH.
base::Result<std::string> LookPath(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* path = ::getenv("PATH");
  std::string_view dirs = path && *path ? path : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    size_t c = dirs.find(':');
    std::string_view d = dirs.substr(0, c);
    std::string cand = fmt::format("{}/{}", d.empty() ? "." : d, name);
    if (Executable(cand)) return cand;
    if (c == std::string_view::npos) break;
    dirs.remove_prefix(c + 1);
  }
  return base::Fail(fmt::format("exec: \"{}\": executable file not found in $PATH", name));
}

// Moves fd to a number of at least 3, so dup2 onto the standard streams never
// meets itself; close-on-exec kept.
int AboveStdio(int fd) {
  if (fd >= 3) return fd;
  int nfd = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  ::close(fd);
  return nfd;
}

// The child between fork and exec: async-signal-safe calls only.
[[noreturn]] void Child(int slave, int errfd, const char* path, char* const* argv, char* const* envp,
                        const char* dir) {
  auto fail = [&](int stage) {
    ChildFailure f{stage, errno};
    [[maybe_unused]] auto n = ::write(errfd, &f, sizeof f);
    ::_exit(127);
  };
  // Default dispositions and an empty mask: an ignored SIGPIPE or a blocked
  // signal of ours must not carry over into the user's shell.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int s = 1; s < NSIG; ++s) ::sigaction(s, &dfl, nullptr);
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);

  if (::setsid() < 0) fail(2);
  if (::ioctl(slave, TIOCSCTTY, 0) < 0) fail(2);
  for (int s = 0; s < 3; ++s) {
    if (::dup2(slave, s) < 0) fail(2);
  }
  // Every other descriptor goes, whether or not its opener asked for
  // close-on-exec; the error pipe closes itself at exec.
  ::close(slave);
  if (errfd > 3) ::close_range(3, errfd - 1, 0);
  ::close_range(errfd + 1, ~0U, 0);
  if (dir && *dir && ::chdir(dir) < 0) fail(1);
  ::execve(path, argv, envp);
  fail(0);
  ::_exit(127);
}

}  // namespace

// The master side, shared with the resize checks (which hold it weakly).
struct PTY::Master {
  explicit Master(int fd) : pfd(fd, ErrFileClosed) {}
  PollFd pfd;
  std::mutex mu;  // guards want, and makes each check's read-compare-set atomic
  struct winsize want {};
};

// The program, shared with the threads that wait for it and escalate Close.
// Holds no descriptor.
struct PTY::Proc {
  pid_t pid = 0;
  // Guards the reaping against signals: a group is signalled only while its
  // leader has not been reaped, so a signal never reaches a recycled id.
  std::mutex mu;
  bool reaped = false;
  int code = 0;
  base::Error err;
  base::Event exited;
  std::once_flag closed;

  // Sends sig to each group unless the program has been reaped.
  void Signal(std::span<const pid_t> groups, int sig) {
    std::lock_guard lk(mu);
    if (reaped) return;
    for (pid_t g : groups) ::killpg(g, sig);
  }
};

namespace {

// Waits for the program's end on a thread of its own. waitid(WNOWAIT) first
// learns of the end without reaping, so the reaping itself happens under the
// lock that Signal takes.
void StartReaper(const std::shared_ptr<PTY::Proc>& p) {
  std::thread([p] {
    siginfo_t si{};
    int r;
    do {
      r = ::waitid(P_PID, p->pid, &si, WEXITED | WNOWAIT);
    } while (r < 0 && errno == EINTR);
    {
      std::lock_guard lk(p->mu);
      if (r == 0) {
        do {
          r = ::waitid(P_PID, p->pid, &si, WEXITED);
        } while (r < 0 && errno == EINTR);
      }
      if (r < 0) {
        p->code = 0;
        p->err = SysError("wait", errno);
      } else if (si.si_code == CLD_EXITED) {
        p->code = si.si_status;
      } else if (si.si_code == CLD_KILLED || si.si_code == CLD_DUMPED) {
        p->code = 128 + si.si_status;
      } else {
        p->code = -1;
      }
      p->reaped = true;
    }
    p->exited.Fire();
  }).detach();
}

void StartEscalation(const std::shared_ptr<PTY::Proc>& p, std::vector<pid_t> groups) {
  std::thread([p, groups = std::move(groups)] {
    if (p->exited.WaitFor(kEscalationStep)) return;
    {
      std::lock_guard lk(p->mu);
      if (p->reaped || ::kill(p->pid, 0) < 0) return;
    }
    p->Signal(groups, SIGTERM);
    if (p->exited.WaitFor(kEscalationStep)) return;
    p->Signal(groups, SIGKILL);
  }).detach();
}

base::Error SetSize(int fd, const struct winsize& ws) {
  if (::ioctl(fd, TIOCSWINSZ, &ws) < 0) return SysError("set window size", errno);
  return base::Error();
}

}  // namespace

PTY::PTY(std::shared_ptr<Master> master, std::shared_ptr<Proc> cmd, bool shell)
    : master_(std::move(master)), cmd_(std::move(cmd)), shell_(shell) {}

PTY::~PTY() {
  // A PTY dropped without Close still hangs up its program and escalates; the
  // threads that see to that own what they use.
  Close();
}

pid_t PTY::Pid() const { return cmd_->pid; }

base::Result<size_t> PTY::Read(std::span<uint8_t> buf) {
  auto r = master_->pfd.Read(buf, std::nullopt);
  if (!r && base::Is(r.error(), ErrnoError(EIO))) return std::unexpected(ErrFileClosed);
  return r;
}

base::Result<size_t> PTY::ReadWaiting(std::span<uint8_t> buf) {
  auto r = master_->pfd.ReadNow(buf);
  if (!r && base::Is(r.error(), ErrnoError(EIO))) return std::unexpected(ErrFileClosed);
  return r;
}

base::Result<size_t> PTY::Write(std::span<const uint8_t> data) { return master_->pfd.Write(data, std::nullopt); }

base::Error PTY::Resize(int cols, int rows) {
  struct winsize ws {};
  ws.ws_row = static_cast<uint16_t>(rows);
  ws.ws_col = static_cast<uint16_t>(cols);
  {
    std::lock_guard lk(master_->mu);
    master_->want = ws;
  }
  auto set = master_->pfd.With([&](int fd) { return SetSize(fd, ws); });
  if (!set) return set.error();
  if (*set) return *set;
  std::weak_ptr<Master> weak = master_;
  for (auto d : kResizeChecks) {
    base::AfterFunc(d, [weak, ws] {
      auto m = weak.lock();
      if (!m) return;
      std::lock_guard lk(m->mu);
      if (m->want.ws_row != ws.ws_row || m->want.ws_col != ws.ws_col) return;
      m->pfd.With([&](int fd) {
        struct winsize cur {};
        if (::ioctl(fd, TIOCGWINSZ, &cur) < 0) return 0;
        if (cur.ws_row != ws.ws_row || cur.ws_col != ws.ws_col) ::ioctl(fd, TIOCSWINSZ, &ws);
        return 0;
      });
    });
  }
  return base::Error();
}

std::pair<int, base::Error> PTY::Wait() {
  cmd_->exited.Wait();
  std::lock_guard lk(cmd_->mu);
  return {cmd_->code, cmd_->err};
}

base::Error PTY::Close() {
  bool first = false;
  std::call_once(cmd_->closed, [&] { first = true; });
  if (!first) return master_->pfd.Close();

  pid_t p = cmd_->pid;
  pid_t g = 0;
  if (auto fg = master_->pfd.With([](int fd) { return ::tcgetpgrp(fd); }); fg && *fg > 0) g = *fg;
  std::vector<pid_t> groups{p};
  if (g != 0 && g != p) groups.push_back(g);

  cmd_->Signal(std::span<const pid_t>(groups.data(), 1), SIGHUP);
  base::Error err = master_->pfd.Close();
  StartEscalation(cmd_, std::move(groups));
  return err;
}

base::Result<std::unique_ptr<PTY>> StartPTY(const std::vector<std::string>& argv, const std::string& dir, int cols,
                                            int rows) {
  if (argv.empty()) return base::Fail("nothing to run");
  auto path = LookPath(argv[0]);
  if (!path) return std::unexpected(path.error());

  // Everything the child needs is built here: after fork only
  // async-signal-safe calls are allowed.
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view kv(*e);
    if (kv.starts_with("TERM=") || kv.starts_with("COLORTERM=")) continue;
    env.emplace_back(kv);
  }
  env.emplace_back("TERM=xterm-256color");
  env.emplace_back("COLORTERM=truecolor");
  std::vector<char*> envp, args;
  for (auto& s : env) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argcopy = argv;
  for (auto& s : argcopy) args.push_back(s.data());
  args.push_back(nullptr);

  int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0) return std::unexpected(SysError("open /dev/ptmx", errno));
  master = AboveStdio(master);
  char name[PATH_MAX];
  if (::grantpt(master) < 0 || ::unlockpt(master) < 0 || ::ptsname_r(master, name, sizeof name) != 0) {
    int e = errno;
    ::close(master);
    return std::unexpected(SysError("open pseudo-terminal", e));
  }
  int slave = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (slave < 0) {
    int e = errno;
    ::close(master);
    return std::unexpected(SysError(fmt::format("open {}", name), e));
  }
  slave = AboveStdio(slave);
  struct winsize ws {};
  ws.ws_row = static_cast<uint16_t>(rows);
  ws.ws_col = static_cast<uint16_t>(cols);
  ::ioctl(slave, TIOCSWINSZ, &ws);

  int pipefd[2];
  if (::pipe2(pipefd, O_CLOEXEC) < 0) {
    int e = errno;
    ::close(slave);
    ::close(master);
    return std::unexpected(SysError("pipe", e));
  }
  pipefd[0] = AboveStdio(pipefd[0]);
  pipefd[1] = AboveStdio(pipefd[1]);

  pid_t pid = ::fork();
  if (pid == 0) Child(slave, pipefd[1], path->c_str(), args.data(), envp.data(), dir.c_str());
  int fork_errno = errno;
  ::close(slave);
  ::close(pipefd[1]);
  if (pid < 0) {
    ::close(pipefd[0]);
    ::close(master);
    return std::unexpected(SysError("fork", fork_errno));
  }

  // The pipe closes at a successful exec; otherwise it carries the failure.
  ChildFailure f{};
  ssize_t n;
  do {
    n = ::read(pipefd[0], &f, sizeof f);
  } while (n < 0 && errno == EINTR);
  ::close(pipefd[0]);
  if (n > 0) {
    ::close(master);
    int st;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    if (f.stage == 1) return std::unexpected(SysError(fmt::format("chdir {}", dir), f.errnum));
    if (f.stage == 2) return std::unexpected(SysError("start on the pseudo-terminal", f.errnum));
    return std::unexpected(SysError(fmt::format("fork/exec {}", *path), f.errnum));
  }

  auto m = std::make_shared<PTY::Master>(master);
  {
    std::lock_guard lk(m->mu);
    m->want = ws;
  }
  auto p = std::make_shared<PTY::Proc>();
  p->pid = pid;
  StartReaper(p);
  return std::unique_ptr<PTY>(new PTY(std::move(m), std::move(p), interactiveShell(argv)));
}

std::vector<std::string> LoginShell(const std::string& shell) { return {shell, "-l"}; }

std::vector<std::string> WindowsShell(const std::string& interpreter) {
  return {interpreter.empty() ? std::string("cmd.exe") : interpreter};
}

bool interactiveShell(const std::vector<std::string>& argv) {
  if (argv.empty()) return false;
  std::string name = BaseName(argv[0]);
  if (name.starts_with('-')) name.erase(0, 1);
  bool known = false;
  for (auto s : kInteractiveShells) known = known || name == s;
  if (!known) return false;
  for (size_t i = 1; i < argv.size(); ++i) {
    const std::string& a = argv[i];
    if (a == "-c") return false;
    if (a.size() >= 2 && a[0] == '-' && a[1] != '-' && a.find('c') != std::string::npos) return false;
  }
  return true;
}

}  // namespace terminal::net

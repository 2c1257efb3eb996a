/*
 * Starts a program detached from the caller's session and turns the way it ends into an error
 * value. runLauncher spawns it, then waits on a pidfd together with the context's wake descriptor,
 * or polls waitpid when no pidfd can be had. Whichever loop runs, the child must be collected
 * exactly once: by the loop when it sees the exit, or by reapLater when the wait is given up.
 */
#include "pkg/filetypes/launch.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include <fmt/format.h>

extern char** environ;

namespace filetypes {

namespace {

base::Error sysError(std::string_view what, int err) {
  return base::Error::New(fmt::format("{}: {}", what, std::strerror(err)));
}

int pidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

// An empty Error means success. The status must come from a waitpid that returned the child, since
// the macros decode that raw value: exit code 3 reads "failed with exit status 3".
base::Error exitError(const std::string& program, int status) {
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return {};
    return base::Error::New(fmt::format("{} failed with exit status {}", program, WEXITSTATUS(status)));
  }
  if (WIFSIGNALED(status)) return base::Error::New(fmt::format("{} was killed by signal {}", program, WTERMSIG(status)));
  return base::Error::New(fmt::format("{} ended abnormally", program));
}

// The child may outlive the wait: a thread that holds nothing but its pid
// collects it, so it never lingers as a zombie.
void reapLater(pid_t pid) {
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

// Wrapped rather than formatted into text, so base::Is still finds the sentinel.
base::Error timedOut(const std::string& program) { return base::Error::Wrap(program, ErrLaunchTimedOut); }

}  // namespace

base::Error runLauncher(const base::Deadline& ctx, const std::vector<std::string>& argv,
                        std::chrono::milliseconds limit) {
  if (argv.empty() || argv[0].empty()) return base::Error::New("no launcher program");
  if (auto err = ctx.Err()) return err;

  // These pointers borrow from argv's strings, which must stay unchanged until the spawn returns.
  // The null pointer ends the list, as exec requires.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  // A session of its own: the application must not be hung up with our
  // terminal, nor get our terminal's signals.
  sigset_t none;
  // A blocked signal mask survives exec, so the child is given an empty one.
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  sigset_t dflt;
  sigemptyset(&dflt);
  // Ignored signals stay ignored across exec. Resetting them keeps this process's choices, such as
  // ignoring SIGPIPE, out of the launched application.
  for (int sig : {SIGPIPE, SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGCHLD, SIGUSR1, SIGUSR2}) sigaddset(&dflt, sig);
  posix_spawnattr_setsigdefault(&attr, &dflt);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, args[0], &actions, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // posix_spawnp returns the error number itself and does not report through errno.
  if (rc != 0) return sysError(fmt::format("start {}", argv[0]), rc);

  int pidfd = pidfdOpen(pid);
  if (pidfd < 0) {
    // Without pidfd (old kernels) poll for the exit in short steps.
    const auto until = std::chrono::steady_clock::now() + limit;
    int status = 0;
    for (;;) {
      // The exit is tested before the context and the limit, so a launcher that has already ended
      // reports its own result even when both have run out.
      pid_t got = ::waitpid(pid, &status, WNOHANG);
      if (got == pid) return exitError(argv[0], status);
      if (got < 0 && errno != EINTR) return sysError("wait", errno);
      if (auto err = ctx.Err()) {
        reapLater(pid);
        return err;
      }
      if (std::chrono::steady_clock::now() >= until) {
        reapLater(pid);
        return timedOut(argv[0]);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    // A negative poll timeout would wait forever, so a limit already passed, say -3 ms left,
    // becomes 0.
    int timeout = static_cast<int>(std::max<int64_t>(0, left.count()));
    int ctxTimeout = ctx.PollTimeoutMs(timeout);
    // A pidfd turns readable when its process ends. The second descriptor lets a cancel interrupt
    // the sleep instead of waiting for the timeout.
    pollfd fds[2] = {{pidfd, POLLIN, 0}, {ctx.WakeFd(), POLLIN, 0}};
    int n = ::poll(fds, 2, ctxTimeout);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first because close may overwrite errno.
      int e = errno;
      ::close(pidfd);
      reapLater(pid);
      return sysError("poll", e);
    }
    if (fds[0].revents != 0) {
      ::close(pidfd);
      int status = 0;
      // The process has already ended, so this collects its status without a real wait.
      while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return sysError("wait", errno);
      }
      return exitError(argv[0], status);
    }
    if (auto err = ctx.Err()) {
      ::close(pidfd);
      reapLater(pid);
      return err;
    }
    // The clock decides, not poll returning 0: milliseconds are rounded down, so poll can wake
    // slightly early, and the loop then goes round again.
    if (std::chrono::steady_clock::now() >= until) {
      ::close(pidfd);
      reapLater(pid);
      return timedOut(argv[0]);
    }
  }
}

}  // namespace filetypes

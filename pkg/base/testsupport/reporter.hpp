// Test support: a helper program (Xvfb, dbus-daemon) that tells where it
// listens by writing one line on descriptor 3, such as Xvfb's -displayfd 3
// or dbus-daemon's --print-address=3. The child is ended and reaped when the
// Reporter goes.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

extern char** environ;

namespace qdtest {

class Reporter {
 public:
  // Starts argv (found on PATH) with standard output and error on /dev/null
  // and waits up to a minute for its line. Line() is "" when it could not
  // start or said nothing.
  explicit Reporter(std::vector<const char*> argv) {
    argv.push_back(nullptr);
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 3);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    int rc = posix_spawnp(&pid_, argv[0], &fa, nullptr, const_cast<char**>(argv.data()), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    if (rc != 0) {
      pid_ = 0;
      ::close(fds[0]);
      return;
    }
    pollfd p{fds[0], POLLIN, 0};
    char c;
    while (::poll(&p, 1, 60000) > 0 && ::read(fds[0], &c, 1) == 1 && c != '\n') line_ += c;
    ::close(fds[0]);
    while (!line_.empty() && line_.back() == ' ') line_.pop_back();
  }
  ~Reporter() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int st = 0;
    while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
    }
  }
  Reporter(const Reporter&) = delete;
  Reporter& operator=(const Reporter&) = delete;
  const std::string& Line() const { return line_; }

 private:
  pid_t pid_ = 0;
  std::string line_;
};

}  // namespace qdtest

// A private X server for GUI tests that move the pointer or use the
// clipboard (xdotool, xclip): tests run in parallel under one shared
// xvfb-run display, where another test's window could take the clicks or
// the clipboard. Xvfb picks a free display itself (-displayfd) and says
// which once it accepts connections; DISPLAY is pointed at it for this
// process and the programs it starts. Ends the server when destroyed.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

extern char** environ;

namespace privatex {

class Server {
 public:
  // Empty Display() when Xvfb could not be started or did not answer.
  Server() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 3);  // dup2 clears close-on-exec on 3
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    std::string a0 = "Xvfb", a1 = "-displayfd", a2 = "3", a3 = "-screen", a4 = "0", a5 = "1280x1024x24", a6 = "-nolisten",
                a7 = "tcp";
    char* argv[] = {a0.data(), a1.data(), a2.data(), a3.data(), a4.data(), a5.data(), a6.data(), a7.data(), nullptr};
    int rc = posix_spawnp(&pid_, "Xvfb", &fa, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&fa);
    close(fds[1]);
    if (rc != 0) {
      pid_ = -1;
      close(fds[0]);
      return;
    }
    std::string num;
    pollfd p{fds[0], POLLIN, 0};
    // Xvfb writes the number and a line feed once it is ready.
    while (num.find('\n') == std::string::npos && poll(&p, 1, 60000) > 0) {
      char buf[16];
      ssize_t n = read(fds[0], buf, sizeof buf);
      if (n <= 0) break;
      num.append(buf, size_t(n));
    }
    close(fds[0]);
    while (!num.empty() && (num.back() == '\n' || num.back() == ' ')) num.pop_back();
    if (num.empty()) return;
    display_ = ":" + num;
    if (const char* d = std::getenv("DISPLAY")) old_ = d, hadOld_ = true;
    setenv("DISPLAY", display_.c_str(), 1);
  }
  ~Server() {
    if (hadOld_) setenv("DISPLAY", old_.c_str(), 1);
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int st = 0;
      waitpid(pid_, &st, 0);
    }
  }
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  const std::string& Display() const { return display_; }

 private:
  pid_t pid_ = -1;
  std::string display_, old_;
  bool hadOld_ = false;
};

}  // namespace privatex

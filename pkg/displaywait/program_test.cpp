// The program started with no display server: it says so and exits 1
// instead of waiting for ever.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

extern char** environ;

namespace {

TEST(Program, NoDisplayServerExitsWithStatusOne) {
  // The environment without DISPLAY, WAYLAND_DISPLAY and SDL_VIDEODRIVER.
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string s = *e;
    // The '=' is part of each prefix, so only these exact names are dropped; a variable such as
    // DISPLAY_X=1 would stay.
    if (s.starts_with("DISPLAY=") || s.starts_with("WAYLAND_DISPLAY=") || s.starts_with("SDL_VIDEODRIVER=")) continue;
    env.push_back(s);
  }
  std::vector<char*> envp;
  // These pointers lead into env's strings, so env must not change from here until the spawn.
  for (auto& s : env) envp.push_back(s.data());
  envp.push_back(nullptr);

  int fds[2];
  // Both pipe ends close in the child on exec; only the copy made onto its stderr (2) stays open.
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  std::string prog = QDTERMINAL_BINARY;
  char* argv[] = {prog.data(), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, prog.c_str(), &fa, nullptr, argv, envp.data()), 0);
  posix_spawn_file_actions_destroy(&fa);
  // Without this close the parent would itself hold a write end, and the read loop below would
  // never see the end of the pipe.
  close(fds[1]);

  std::string err;
  char buf[4096];
  for (;;) {
    ssize_t n = read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    err.append(buf, size_t(n));
  }
  close(fds[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_NE(err.find("neither DISPLAY nor WAYLAND_DISPLAY is set"), std::string::npos) << err;
}

}  // namespace

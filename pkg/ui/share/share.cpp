#include "pkg/ui/share/share.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include <fmt/format.h>

extern char** environ;

namespace share {

std::function<base::Error(const std::string& path)> Reveal = revealWithXdgOpen;

std::string folderOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

base::Error revealWithXdgOpen(const std::string& path) {
  std::string folder = folderOf(path);
  std::string prog = "xdg-open";
  char* argv[] = {prog.data(), folder.data(), nullptr};
  pid_t pid = 0;
  // Our descriptors are all close-on-exec, so the child inherits none; it
  // starts with SIGPIPE as programs expect it, not ignored as ours is.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t dflt;
  sigemptyset(&dflt);
  sigaddset(&dflt, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &dflt);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
  int rc = posix_spawnp(&pid, prog.c_str(), nullptr, &attr, argv, environ);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return base::Error::New(fmt::format("cannot start xdg-open: {}", std::strerror(rc)));
  // Reaps the child so that it does not linger as a zombie; the thread
  // holds nothing but the pid.
  std::thread([pid] {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return {};
}

base::Error shareFiles(uint64_t, const std::vector<std::string>& paths, int, int) {
  std::vector<std::string> done;
  base::Error first;
  for (const auto& p : paths) {
    std::string folder = folderOf(p);
    if (std::find(done.begin(), done.end(), folder) != done.end()) continue;
    done.push_back(folder);
    base::Error err = Reveal ? Reveal(p) : base::Error{};
    if (err && !first) first = err;
  }
  return first;
}

base::Error Files(uint64_t view, const std::vector<std::string>& paths, int x, int y) {
  if (view == 0) return ErrNoWindow;
  if (paths.empty()) return ErrNothing;
  return shareFiles(view, paths, x, y);
}

}  // namespace share

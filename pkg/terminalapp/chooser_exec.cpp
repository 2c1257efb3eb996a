// zenity and kdialog as file choosers: child programs started with an
// argument list (no shell), their standard output read, then reaped.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "pkg/terminalapp/panels.hpp"

extern char** environ;

namespace terminalapp {

namespace {

// zenity joins several chosen files with this; a path holding it would be
// cut, but unlike a line feed it does not appear in real file names.
constexpr char kZenitySeparator = '\x1f';

// How long a program stopped by a closing Panels has to end before it is
// killed.
constexpr auto kStopGrace = std::chrono::seconds(1);

std::string withoutFinalNewline(std::string s) {
  if (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out;
  size_t from = 0;
  while (from <= s.size()) {
    size_t to = s.find(sep, from);
    if (to == std::string::npos) to = s.size();
    if (to > from) out.push_back(s.substr(from, to - from));
    from = to + 1;
  }
  return out;
}

// Waits for the child; after closing, gives it kStopGrace to end on SIGTERM,
// then kills it. Returns the wait status.
int reap(pid_t pid, bool stop) {
  int status = 0;
  if (stop) {
    ::kill(pid, SIGTERM);
    auto until = std::chrono::steady_clock::now() + kStopGrace;
    for (;;) {
      pid_t got = ::waitpid(pid, &status, WNOHANG);
      if (got == pid || (got < 0 && errno != EINTR)) return status;
      if (std::chrono::steady_clock::now() >= until) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(pid, SIGKILL);
  }
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

// A path given as a separate argument must not read as an option: "-x"
// becomes "./-x".
std::string notAnOption(const std::string& path) { return path.starts_with("-") ? "./" + path : path; }

}  // namespace

std::vector<std::string> chooserArgv(Chooser c, const PanelRequest& r) {
  std::string title = panelTitle(r.kind);
  std::string savePath = r.downloads.empty() ? r.name : r.downloads + "/" + r.name;
  if (c == Chooser::Zenity) {
    std::vector<std::string> a{"zenity", "--file-selection", "--title=" + title};
    switch (r.kind) {
      case PanelKind::Files:
        a.push_back("--multiple");
        a.push_back(std::string("--separator=") + kZenitySeparator);
        break;
      case PanelKind::Folder:
        a.push_back("--directory");
        // A trailing "/" makes zenity open the folder itself.
        if (!r.startFolder.empty())
          a.push_back("--filename=" + r.startFolder + (r.startFolder.ends_with("/") ? "" : "/"));
        break;
      case PanelKind::Save:
        a.push_back("--save");
        a.push_back("--filename=" + savePath);
        break;
      case PanelKind::Share:
        a.push_back("--file-filter=*.qdterminal");
        a.push_back("--file-filter=*");
        break;
    }
    return a;
  }
  if (c == Chooser::Kdialog) {
    std::vector<std::string> a{"kdialog", "--title", title};
    switch (r.kind) {
      case PanelKind::Files:
        a.insert(a.end(), {"--multiple", "--separate-output", "--getopenfilename"});
        break;
      case PanelKind::Folder:
        a.push_back("--getexistingdirectory");
        if (!r.startFolder.empty()) a.push_back(notAnOption(r.startFolder));
        break;
      case PanelKind::Save:
        a.push_back("--getsavefilename");
        a.push_back(notAnOption(savePath));
        break;
      case PanelKind::Share:
        a.push_back("--getopenfilename");
        break;
    }
    return a;
  }
  return {};
}

std::vector<std::string> chooserPaths(Chooser c, PanelKind k, const std::string& out) {
  std::string text = withoutFinalNewline(out);
  if (k != PanelKind::Files) {
    if (text.empty()) return {};
    return {text};
  }
  return split(text, c == Chooser::Zenity ? kZenitySeparator : '\n');
}

ChooserAnswer execChooser(Chooser c, const PanelRequest& r, const base::Deadline& closing) {
  std::vector<std::string> argv = chooserArgv(c, r);
  if (argv.empty()) return {};
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  // Toolkit warnings of the chooser are not ours to show.
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  sigset_t none, dflt;
  sigemptyset(&none);
  sigemptyset(&dflt);
  for (int sig : {SIGPIPE, SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGCHLD}) sigaddset(&dflt, sig);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &dflt);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  // Every descriptor of ours is close-on-exec: the chooser gets only the
  // three set up here.
  int rc = ::posix_spawnp(&pid, args[0], &fa, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    return {};  // not installed: the next chooser is tried
  }

  std::string out;
  bool stopped = false;
  char buf[4096];
  for (;;) {
    pollfd p[2] = {{fds[0], POLLIN, 0}, {closing.WakeFd(), POLLIN, 0}};
    int n = ::poll(p, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (closing.Done() || n < 0) {
      stopped = true;
      break;
    }
    if (p[0].revents == 0) continue;
    ssize_t got = ::read(fds[0], buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    if (out.size() < kMaxPanelOutput) out.append(buf, std::min(size_t(got), kMaxPanelOutput - out.size()));
  }
  ::close(fds[0]);
  int status = reap(pid, stopped);
  if (stopped) return {true, {}};
  if (!WIFEXITED(status)) return {};
  // 0: chosen; 1: cancelled or closed (both programs). Anything else (no
  // display, a broken install) lets the next chooser try.
  if (WEXITSTATUS(status) == 1) return {true, {}};
  if (WEXITSTATUS(status) != 0) return {};
  return {true, chooserPaths(c, r.kind, out)};
}

}  // namespace terminalapp

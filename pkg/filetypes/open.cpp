#include "pkg/filetypes/open.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <thread>

#include <fmt/format.h>

extern char** environ;

namespace filetypes {

namespace {

// The session bus answers in microseconds; a file manager that is slow to
// start is not waited for (ShowItems is sent without asking for a reply).
constexpr uint64_t kBusTimeoutUsec = 500'000;

// The file manager's ShowItems when one is on the session bus or can be
// started by it. Any failure (no bus, no file manager) gives an error, and
// the caller falls back to opening the folder.
base::Error showItems(const std::string& absPath) {
  sd_bus* bus = nullptr;
  int rc = sd_bus_open_user(&bus);
  if (rc < 0) return base::Error::New(fmt::format("no session bus: {}", std::strerror(-rc)));
  sd_bus_set_method_call_timeout(bus, kBusTimeoutUsec);
  struct Closer {
    sd_bus* b;
    ~Closer() { sd_bus_flush_close_unref(b); }
  } closeBus{bus};

  const char* name = "org.freedesktop.FileManager1";
  bool there = false;
  sd_bus_error err = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  for (const char* method : {"NameHasOwner", "ListActivatableNames"}) {
    bool owner = std::strcmp(method, "NameHasOwner") == 0;
    rc = owner ? sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                    method, &err, &reply, "s", name)
               : sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                    method, &err, &reply, "");
    sd_bus_error_free(&err);
    if (rc < 0) break;
    if (owner) {
      int has = 0;
      if (sd_bus_message_read(reply, "b", &has) >= 0) there = has != 0;
    } else if (sd_bus_message_enter_container(reply, 'a', "s") >= 0) {
      const char* n = nullptr;
      while (!there && sd_bus_message_read(reply, "s", &n) > 0) there = std::strcmp(n, name) == 0;
    }
    reply = sd_bus_message_unref(reply);
    if (there) break;
  }
  if (!there) return base::Error::New("no file manager on the session bus");

  sd_bus_message* call = nullptr;
  rc = sd_bus_message_new_method_call(bus, &call, name, "/org/freedesktop/FileManager1", name, "ShowItems");
  std::string uri = fileURI(absPath);
  char* uris[] = {uri.data(), nullptr};
  if (rc >= 0) rc = sd_bus_message_append_strv(call, uris);
  if (rc >= 0) rc = sd_bus_message_append(call, "s", "");
  if (rc >= 0) rc = sd_bus_message_set_expect_reply(call, 0);
  if (rc >= 0) rc = sd_bus_send(bus, call, nullptr);
  sd_bus_message_unref(call);
  if (rc < 0) return base::Error::New(fmt::format("ShowItems: {}", std::strerror(-rc)));
  return {};
}

}  // namespace

base::Error startDetached(const Command& c) {
  if (c.program.empty()) return base::Error::New("no program to start");
  std::vector<char*> argv;
  std::string prog = c.program;
  argv.push_back(prog.data());
  std::vector<std::string> args = c.args;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  // A session of its own, with default signal handling and nothing blocked:
  // the browser or file manager must not share our terminal's signals.
  sigset_t none, dflt;
  sigemptyset(&none);
  sigemptyset(&dflt);
  for (int sig : {SIGPIPE, SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGCHLD, SIGUSR1, SIGUSR2}) sigaddset(&dflt, sig);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &dflt);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  // Our descriptors are all close-on-exec: the child inherits none of them.
  int rc = posix_spawnp(&pid, prog.c_str(), &fa, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return base::Error::New(fmt::format("start {}: {}", c.program, std::strerror(rc)));
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return {};
}

base::Error OpenURL(const std::string& address) {
  auto text = webAddress(address);
  if (!text) return text.error();
  return startDetached({"xdg-open", {*text}});
}

std::optional<Command> revealCommand(const std::string& system, const std::string& path) {
  if (system == "darwin") return Command{"open", {"-R", path}};
  if (system == "linux" || system == "freebsd" || system == "openbsd" || system == "netbsd") {
    // A file right under the root is in "/", not in "".
    size_t slash = path.rfind('/');
    return Command{"xdg-open", {slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash)}};
  }
  if (system == "windows") return Command{"explorer.exe", {"/select," + path}};
  return std::nullopt;
}

base::Error RevealFile(const std::string& path) {
  std::error_code ec;
  std::string abs = std::filesystem::absolute(path, ec).lexically_normal().string();
  if (ec) abs = path;
  if (!ec && !showItems(abs)) return {};
  // The absolute path's folder: a relative one such as "-x" would reach
  // xdg-open as an option.
  auto c = revealCommand("linux", abs);
  if (!c) return base::Error::New("this system has no file manager to show the file in");
  return startDetached(*c);
}

}  // namespace filetypes

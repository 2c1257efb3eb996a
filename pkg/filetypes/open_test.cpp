/*
 * Tests the link opener and the file revealer by starting real child processes and checking what
 * reached them. A shell script named xdg-open, first on PATH, writes its process id and arguments
 * to a file; the tests poll for that file because the code under test returns without waiting for
 * the child. The bus address decides the path of a reveal: a socket that does not exist forces the
 * fallback to xdg-open, while a fake bus with a fake file manager takes the ShowItems call. PATH
 * and the bus address belong to the whole process, so a test that changes them must put them back.
 */
#include "pkg/filetypes/open.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/base/event.hpp"
#include "pkg/filetypes/testsupport/fakebus.hpp"

namespace filetypes {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A temporary folder holding a fake xdg-open that records its process id and
// its arguments (one per line) into "calls", first on PATH while it lives.
class FakeXdgOpen {
 public:
  FakeXdgOpen() {
    std::string tmpl = (fs::temp_directory_path() / "qd-open-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) std::abort();
    dir_ = tmpl;
    // The script writes calls.tmp and then renames it, so a reader that finds calls sees it
    // complete. $$ is the pid of the spawned process itself.
    std::ofstream(dir_ / "xdg-open") << "#!/bin/sh\n"
                                        "{ echo \"pid=$$\"; echo \"argc=$#\"; for a in \"$@\"; do "
                                        "printf 'arg=%s\\n' \"$a\"; done; } > \"$(dirname \"$0\")/calls.tmp\"\n"
                                        "mv \"$(dirname \"$0\")/calls.tmp\" \"$(dirname \"$0\")/calls\"\n";
    ::chmod((dir_ / "xdg-open").c_str(), 0755);
    // Copied into a string, because the setenv below may invalidate the pointer getenv returned.
    oldPath_ = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
    ::setenv("PATH", (dir_.string() + ":" + oldPath_).c_str(), 1);
  }
  ~FakeXdgOpen() {
    ::setenv("PATH", oldPath_.c_str(), 1);
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  // The lines the fake wrote, once it has written them (empty after 20 s).
  std::vector<std::string> calls() const {
    for (auto until = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < until;) {
      std::ifstream in(dir_ / "calls");
      if (in) {
        std::vector<std::string> lines;
        for (std::string l; std::getline(in, l);) lines.push_back(l);
        return lines;
      }
      std::this_thread::sleep_for(5ms);
    }
    return {};
  }
  bool called() const { return fs::exists(dir_ / "calls"); }
  const fs::path& dir() const { return dir_; }

 private:
  fs::path dir_;
  std::string oldPath_;
};

// True once the process is gone from the process table: reaped, not a zombie.
bool reaped(pid_t pid) {
  for (auto until = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < until;) {
    // A zombie keeps its /proc entry until waitpid collects it, so a missing entry means the child
    // was reaped.
    if (!fs::exists("/proc/" + std::to_string(pid))) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

pid_t pidOf(const std::vector<std::string>& calls) {
  for (const auto& l : calls)
    if (l.starts_with("pid=")) return pid_t(std::stol(l.substr(4)));
  return 0;
}

TEST(OpenURL, RefusesWhatIsNotAWebAddress) {
  FakeXdgOpen fake;
  for (std::string addr : {"ftp://example.com/f", "mailto:someone@example.com", "file:///etc/passwd", "example.com",
                           "https://", "https:///path", "javascript:alert(1)", "", "http//example.com"}) {
    base::Error err = OpenURL(addr);
    ASSERT_TRUE(err) << addr;
    EXPECT_EQ(err.Text(), "only web addresses can be opened: \"" + addr + "\"");
  }
  // The refused address is quoted with its special characters escaped.
  EXPECT_EQ(OpenURL("gopher://a\"b\n\x01\xff").Text(),
            "only web addresses can be opened: \"gopher://a\\\"b\\n\\x01\\xff\"");
  EXPECT_FALSE(fake.called());
}

TEST(OpenURL, OneArgumentAndTheChildIsReaped) {
  struct Row {
    std::string address, arg;
  };
  // A shell would run $(reboot); here it must arrive as plain text. The %20 row checks that
  // escapes are neither decoded nor escaped again.
  for (const Row& r : std::vector<Row>{
           {"https://example.com/a?q=1&r=2#top", "https://example.com/a?q=1&r=2#top"},
           {"HTTP://example.com/x;$(reboot)", "http://example.com/x;$(reboot)"},  // the scheme is lower-cased
           {"https://example.com/%20with%20spaces", "https://example.com/%20with%20spaces"},
       }) {
    // A new folder for each row, so the calls file of an earlier row cannot be read as this one's.
    FakeXdgOpen fake;
    ASSERT_FALSE(OpenURL(r.address)) << r.address;
    auto calls = fake.calls();
    ASSERT_EQ(calls.size(), 3u) << r.address;
    EXPECT_EQ(calls[1], "argc=1");
    EXPECT_EQ(calls[2], "arg=" + r.arg);
    pid_t pid = pidOf(calls);
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(reaped(pid)) << "xdg-open " << pid << " was left a zombie";
  }
}

TEST(OpenURL, MissingProgramIsAStartError) {
  std::string old = std::getenv("PATH");
  ::setenv("PATH", "/nonexistent", 1);
  base::Error err = OpenURL("https://example.com");
  ::setenv("PATH", old.c_str(), 1);
  // PATH is already restored here: a failing ASSERT leaves the test at once and would skip any
  // later cleanup.
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("xdg-open"), std::string::npos) << err.Text();
}

TEST(RevealCommand, Table) {
  struct Row {
    std::string system, path, program;
    std::vector<std::string> args;
  };
  // The system is a plain argument, so each branch can run on any host. The slash cases: "a/b"
  // gives "a", "f" has no slash and gives ".", "/file.txt" has its slash at 0 and gives "/".
  for (const Row& r : std::vector<Row>{
           {"darwin", "/Users/me/My File.txt", "open", {"-R", "/Users/me/My File.txt"}},
           {"linux", "/home/me/My File.txt", "xdg-open", {"/home/me"}},
           {"freebsd", "/home/me/f", "xdg-open", {"/home/me"}},
           {"openbsd", "a/b", "xdg-open", {"a"}},
           {"netbsd", "f", "xdg-open", {"."}},
           {"linux", "file.txt", "xdg-open", {"."}},
           {"linux", "/file.txt", "xdg-open", {"/"}},
           {"windows", "C:\\Users\\me\\f.txt", "explorer.exe", {"/select,C:\\Users\\me\\f.txt"}},
       }) {
    auto c = revealCommand(r.system, r.path);
    ASSERT_TRUE(c) << r.system;
    EXPECT_EQ(c->program, r.program) << r.system;
    EXPECT_EQ(c->args, r.args) << r.system << " " << r.path;
  }
  EXPECT_FALSE(revealCommand("plan9", "/x"));
  EXPECT_FALSE(revealCommand("", "/x"));
}

TEST(FileURI, PercentEncodes) {
  // Slashes stay; ü becomes its two UTF-8 bytes, C3 BC. A bare # or ? would end the path part of
  // the URI.
  EXPECT_EQ(fileURI("/tmp/a b/ü#?%.txt"), "file:///tmp/a%20b/%C3%BC%23%3F%25.txt");
}

TEST(RevealFile, WithoutAFileManagerOpensTheFolder) {
  FakeXdgOpen fake;
  // No session bus at all.
  std::string old = std::getenv("DBUS_SESSION_BUS_ADDRESS") ? std::getenv("DBUS_SESSION_BUS_ADDRESS") : "";
  ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (fake.dir() / "no-bus").string()).c_str(), 1);
  // showItems fails to connect, so the folder is opened instead. The folder's space must not split
  // the argument.
  base::Error err = RevealFile("/tmp/some folder/it's \"here\".txt");
  if (old.empty()) ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  else ::setenv("DBUS_SESSION_BUS_ADDRESS", old.c_str(), 1);
  ASSERT_FALSE(err) << err.Text();
  auto calls = fake.calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[1], "argc=1");
  EXPECT_EQ(calls[2], "arg=/tmp/some folder");
  EXPECT_TRUE(reaped(pidOf(calls)));
}

TEST(RevealFile, ARelativePathCannotReadAsAnOption) {
  FakeXdgOpen fake;
  std::string old = std::getenv("DBUS_SESSION_BUS_ADDRESS") ? std::getenv("DBUS_SESSION_BUS_ADDRESS") : "";
  ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (fake.dir() / "no-bus").string()).c_str(), 1);
  // Cut at its last slash as it stands, this path would hand xdg-open "--help"; made absolute
  // first, it starts with a slash.
  base::Error err = RevealFile("--help/f.txt");
  if (old.empty()) ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  else ::setenv("DBUS_SESSION_BUS_ADDRESS", old.c_str(), 1);
  ASSERT_FALSE(err) << err.Text();
  auto calls = fake.calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[2], "arg=" + (fs::current_path() / "--help").string());
  EXPECT_TRUE(reaped(pidOf(calls)));
}

TEST(RevealFile, FileManagerOnTheBusShowsTheItem) {
  qdtest::FakeBus bus;
  if (bus.address().empty()) GTEST_SKIP() << "dbus-daemon did not start";
  std::mutex mu;
  std::vector<std::string> got;
  std::string startup = "unset";
  base::Event called;
  // Declared after the variables its handler captures by reference, so it is destroyed before
  // them.
  qdtest::FakeService fm(
      bus.address(), "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
      {{"ShowItems", {"ass", "", [&](sd_bus*, sd_bus_message* m) {
          auto uris = qdtest::readStrv(m);
          const char* s = nullptr;
          sd_bus_message_read(m, "s", &s);
          {
            // The lock ends before Fire, so the woken test does not have to wait for it.
            std::lock_guard lk(mu);
            got = uris;
            startup = s ? s : "";
          }
          called.Fire();
          return sd_bus_reply_method_return(m, "");
        }}}});
  ASSERT_TRUE(fm.ok());
  FakeXdgOpen fake;
  ASSERT_FALSE(RevealFile("/tmp/a folder/b.txt"));
  // ShowItems is sent without asking for a reply, so RevealFile can return before the handler has
  // run.
  ASSERT_TRUE(called.WaitFor(20s));
  std::lock_guard lk(mu);
  EXPECT_EQ(got, std::vector<std::string>{"file:///tmp/a%20folder/b.txt"});
  EXPECT_EQ(startup, "");
  EXPECT_FALSE(fake.called());
}

}  // namespace
}  // namespace filetypes

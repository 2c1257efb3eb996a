#include "pkg/terminal/net/pty.hpp"

#include <dirent.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

namespace terminal::net {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

int CountFds() {
  int n = 0;
  DIR* d = ::opendir("/proc/self/fd");
  while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
  ::closedir(d);
  return n - 1;  // the directory's own descriptor
}

// Whether a process has ended (no such process, or a zombie), waiting a while.
bool Ended(pid_t pid) {
  for (int i = 0; i < 1000; ++i) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    std::getline(f, stat);
    auto close = stat.rfind(')');
    if (!f || close == std::string::npos || stat.substr(close + 2, 1) == "Z") return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// A started program with a reader thread collecting everything it prints.
class Running {
 public:
  explicit Running(std::vector<std::string> argv, int cols = 80, int rows = 24, std::string dir = "") {
    auto p = StartPTY(argv, dir, cols, rows);
    EXPECT_TRUE(p) << (p ? "" : p.error().Text());
    if (!p) return;
    pty = std::move(*p);
    reader = std::thread([this] {
      uint8_t buf[4096];
      for (;;) {
        auto n = pty->Read(buf);
        std::lock_guard lk(mu);
        if (!n) {
          readErr = n.error();
          done = true;
          cv.notify_all();
          return;
        }
        out.append(reinterpret_cast<char*>(buf), *n);
        cv.notify_all();
      }
    });
  }
  ~Running() {
    if (!pty) return;
    pty->Close();
    reader.join();
    pty->Wait();
  }

  // Waits (up to a generous bound) until the output holds s.
  bool WaitFor(const std::string& s, Clock::duration d = 20s) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, d, [&] { return out.find(s) != std::string::npos; });
  }
  bool WaitEnd(Clock::duration d = 20s) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, d, [&] { return done; });
  }
  std::string Out() {
    std::lock_guard lk(mu);
    return out;
  }
  void Type(const std::string& s) {
    auto r = pty->Write(std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
    EXPECT_TRUE(r);
  }

  std::unique_ptr<PTY> pty;
  std::thread reader;
  std::mutex mu;
  std::condition_variable cv;
  std::string out;
  bool done = false;
  base::Error readErr;
};

TEST(InteractiveShell, Table) {
  struct Case {
    std::vector<std::string> argv;
    bool want;
  };
  const Case cases[] = {
      {{"zsh", "-l"}, true},
      {{"/bin/zsh", "-l"}, true},
      {{"-bash"}, true},
      {{"bash", "--rcfile", "x"}, true},
      {{"/usr/local/bin/fish"}, true},
      {{"bash", "-c", "ls"}, false},
      {{"bash", "-lc", "ls"}, false},
      {{"sh", "-ic"}, false},
      {{"vim"}, false},
      {{"bashful"}, false},
      {{}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(interactiveShell(c.argv), c.want) << (c.argv.empty() ? "" : c.argv[0]) << " " << c.argv.size();
  }
}

TEST(LoginShell, AddsDashL) {
  EXPECT_EQ(LoginShell("/bin/zsh"), (std::vector<std::string>{"/bin/zsh", "-l"}));
  EXPECT_EQ(WindowsShell(""), (std::vector<std::string>{"cmd.exe"}));
}

TEST(StartPTY, Failures) {
  EXPECT_EQ(StartPTY({}, "", 80, 24).error().Text(), "nothing to run");
  auto nf = StartPTY({"no-such-program-here"}, "", 80, 24);
  ASSERT_FALSE(nf);
  EXPECT_EQ(nf.error().Text(), "exec: \"no-such-program-here\": executable file not found in $PATH");
  auto ne = StartPTY({"/nonexistent/prog"}, "", 80, 24);
  ASSERT_FALSE(ne);
  EXPECT_EQ(ne.error().Text(), "fork/exec /nonexistent/prog: No such file or directory");
  auto nd = StartPTY({"/bin/sh", "-c", "true"}, "/nonexistent-folder", 80, 24);
  ASSERT_FALSE(nd);
  EXPECT_EQ(nd.error().Text(), "chdir /nonexistent-folder: No such file or directory");
}

TEST(PTY, ExitStatusAndSignals) {
  struct Case {
    std::string script;
    int code;
  };
  const Case cases[] = {
      {"exit 0", 0},
      {"exit 3", 3},
      {"kill -KILL $$", 128 + SIGKILL},
      {"kill -HUP $$", 128 + SIGHUP},
      {"kill -TERM $$", 128 + SIGTERM},
  };
  for (const auto& c : cases) {
    auto p = StartPTY({"/bin/sh", "-c", c.script}, "", 80, 24);
    ASSERT_TRUE(p);
    auto [code, err] = (*p)->Wait();
    EXPECT_EQ(code, c.code) << c.script;
    EXPECT_FALSE(err) << c.script;
    // Asked again, the same answer.
    EXPECT_EQ((*p)->Wait().first, c.code);
  }
}

TEST(PTY, OutputThenClosedFileAndNoZombieOrDescriptorLeft) {
  int before = CountFds();
  pid_t pid;
  {
    Running r({"/bin/sh", "-c", "printf 'hello\\n'; exit 3"});
    pid = r.pty->Pid();
    ASSERT_TRUE(r.WaitEnd());
    EXPECT_NE(r.Out().find("hello"), std::string::npos);
    // Once the last process lets go of the terminal: the closed-file error,
    // not an input/output error.
    EXPECT_TRUE(base::Is(r.readErr, ErrFileClosed)) << r.readErr.Text();
    EXPECT_EQ(r.pty->Wait(), (std::pair<int, base::Error>{3, base::Error()}));
  }
  int st;
  EXPECT_EQ(::waitpid(pid, &st, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
  EXPECT_EQ(CountFds(), before);
}

TEST(PTY, EnvironmentDescriptorsFolderAndSize) {
  ::setenv("TERM", "dumb", 1);
  ::setenv("COLORTERM", "nope", 1);
  auto dir = std::filesystem::temp_directory_path();
  Running r({"/bin/sh", "-c",
             "printf 'T=%s C=%s N=%s\\n' \"$TERM\" \"$COLORTERM\" \"$(env | grep -c -e ^TERM= -e ^COLORTERM=)\"; "
             "printf 'FD=%s\\n' \"$(ls /proc/$$/fd | tr '\\n' ' ')\"; "
             "printf 'PWD=%s\\n' \"$(pwd -P)\"; printf 'SIZE=%s\\n' \"$(stty size)\"; "
             "printf 'SID=%s\\n' \"$(ps -o sid= -p $$ | tr -d ' ')\"; echo PID=$$; echo END"},
            120, 33, dir.string());
  ::unsetenv("COLORTERM");
  ASSERT_TRUE(r.WaitFor("END"));
  std::string out = r.Out();
  EXPECT_NE(out.find("T=xterm-256color C=truecolor N=2"), std::string::npos) << out;
  // Only the standard streams (and the listing's own descriptor, if any).
  EXPECT_NE(out.find("FD=0 1 2 "), std::string::npos) << out;
  EXPECT_EQ(out.find("FD=0 1 2 4"), std::string::npos) << out;
  EXPECT_NE(out.find("PWD=" + std::filesystem::canonical(dir).string()), std::string::npos) << out;
  EXPECT_NE(out.find("SIZE=33 120"), std::string::npos) << out;
  // The program leads its own session.
  std::string pid = std::to_string(r.pty->Pid());
  EXPECT_NE(out.find("SID=" + pid), std::string::npos) << out;
  EXPECT_FALSE(r.pty->Shell());
}

TEST(PTY, ResizeChecksUndoTheProgramsOwnChangeAndOnlyTheLatestCounts) {
  // The program waits for a line, shrinks its own terminal, and reports the
  // size once the re-check has put the latest size back (or after a
  // generous bound), and a little later, so that a stale re-check of the
  // first size would show.
  Running r({"/bin/sh", "-c",
             "read x; stty cols 50 rows 10; echo SET; i=0; "
             "while [ \"$(stty size)\" != \"30 90\" ] && [ $i -lt 400 ]; do sleep 0.05; i=$((i+1)); done; "
             "sleep 1.2; echo \"NOW=$(stty size)\""});
  ASSERT_FALSE(r.pty->Resize(100, 40));
  std::this_thread::sleep_for(20ms);
  ASSERT_FALSE(r.pty->Resize(90, 30));
  r.Type("\n");
  ASSERT_TRUE(r.WaitFor("NOW=", 30s));
  EXPECT_TRUE(r.WaitFor("NOW=30 90", 2s)) << r.Out();
}

TEST(PTY, CloseHangsUpAndLeavesNoDescriptorOrZombie) {
  int before = CountFds();
  pid_t pid;
  {
    Running r({"/bin/sh", "-c", "echo UP; sleep 30"});
    ASSERT_TRUE(r.WaitFor("UP"));
    pid = r.pty->Pid();
    EXPECT_FALSE(r.pty->Close());
    // The blocked reader is woken with the closed-file error.
    ASSERT_TRUE(r.WaitEnd());
    EXPECT_TRUE(base::Is(r.readErr, ErrFileClosed)) << r.readErr.Text();
    EXPECT_TRUE(base::Is(r.pty->Resize(80, 24), ErrFileClosed));
    uint8_t b[1] = {'x'};
    EXPECT_FALSE(r.pty->Write(b));
    EXPECT_TRUE(base::Is(r.pty->Close(), ErrFileClosed));
    // A hang-up ends the plain program at once.
    EXPECT_EQ(r.pty->Wait().first, 128 + SIGHUP);
  }
  int st;
  EXPECT_EQ(::waitpid(pid, &st, WNOHANG), -1);
  EXPECT_EQ(CountFds(), before);
}

TEST(PTY, CloseEscalatesToTermThenKillForAProgramIgnoringHangup) {
  auto dir = std::filesystem::temp_directory_path() / ("qd-pty-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto mark = (dir / "mark").string();
  Running r({"/bin/sh", "-c",
             "trap '' HUP; trap 'echo TERM >> " + mark + "' TERM; echo READY; while :; do sleep 0.05; done"});
  ASSERT_TRUE(r.WaitFor("READY"));
  auto t0 = Clock::now();
  EXPECT_FALSE(r.pty->Close());
  auto [code, err] = r.pty->Wait();
  auto took = Clock::now() - t0;
  EXPECT_EQ(code, 128 + SIGKILL);
  EXPECT_FALSE(err);
  // TERM came at the 2 s step and was survived; KILL only at the 4 s step.
  EXPECT_GE(took, 3900ms);
  std::ifstream f(mark);
  std::stringstream ss;
  ss << f.rdbuf();
  EXPECT_NE(ss.str().find("TERM"), std::string::npos);
  std::filesystem::remove_all(dir);
}

TEST(PTY, CloseKillsTheForegroundJobGroupOfAShell) {
  // An interactive shell with job control runs a job in a group of its own;
  // both ignore hang-up and terminate, so only the kill step ends them.
  Running r({"/bin/bash", "--norc", "--noprofile", "-i"});
  r.Type("trap '' HUP TERM; PS1='$ '\n");
  // The quotes keep the echoed command line from matching.
  r.Type("/bin/sh -c 'echo J\"\"OB=$$:; exec sleep 100'\n");
  ASSERT_TRUE(r.WaitFor("JOB="));
  ASSERT_TRUE(r.WaitFor(":\r\n"));
  std::string out = r.Out();
  pid_t job = std::stoi(out.substr(out.find("JOB=") + 4));
  ASSERT_NE(job, r.pty->Pid());
  // Wait until the shell has made the job the terminal's foreground group.
  for (int i = 0; i < 200 && ::getpgid(job) != job; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(::getpgid(job), job);

  EXPECT_FALSE(r.pty->Close());
  EXPECT_EQ(r.pty->Wait().first, 128 + SIGKILL);
  // The job was killed with its group: gone, or a zombie left for whoever
  // inherited it to reap.
  EXPECT_TRUE(Ended(job));
}

TEST(PTY, InteractiveShellIsMarked) {
  Running r({"/bin/sh"});
  EXPECT_TRUE(r.pty->Shell());
}

}  // namespace
}  // namespace terminal::net

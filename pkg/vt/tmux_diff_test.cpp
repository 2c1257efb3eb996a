// Differential test against tmux: each recorded stream under testdata/ is
// shown by tmux in a 100 x 30 pane (through `cat` on a raw terminal, so the
// pane sees exactly the recorded bytes) and replayed by vtreplay; the two
// screens must match row by row, and for the recorded sessions the
// scrollback too (tmux also keeps lines that a cleared screen or a region
// below the first row loses, which xterm does not, so the synthetic streams
// compare the screen only).
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace vt {
namespace {

namespace fs = std::filesystem;

struct Output {
  int status = -1;
  std::string out;
};

// Runs argv with standard output captured; standard input is /dev/null.
Output RunCmd(const std::vector<std::string>& argv, const std::vector<std::string>& env_extra = {}) {
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, p[1], 1);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> envs;
  for (char** e = environ; *e; ++e) {
    std::string_view v(*e);
    if (v.starts_with("TMUX=") || v.starts_with("TMUX_TMPDIR=")) continue;
    envs.emplace_back(v);
  }
  for (const auto& e : env_extra) envs.push_back(e);
  std::vector<char*> envp;
  for (auto& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid;
  int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  close(p[1]);
  Output o;
  if (rc != 0) {
    close(p[0]);
    return o;
  }
  char buf[4096];
  ssize_t n;
  while ((n = read(p[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
    if (n > 0) o.out.append(buf, std::size_t(n));
  close(p[0]);
  int st;
  while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  o.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return o;
}

std::vector<std::string> Lines(const std::string& s) {
  std::vector<std::string> v;
  std::istringstream in(s);
  for (std::string l; std::getline(in, l);) {
    while (!l.empty() && l.back() == ' ') l.pop_back();
    v.push_back(l);
  }
  while (!v.empty() && v.back().empty()) v.pop_back();
  return v;
}

struct Stream {
  const char* name;
  bool scrollback;
};

TEST(Vtreplay, PrintsScreenAndScrollback) {
  char tmpl[] = "/tmp/vt-replay-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const fs::path dir = tmpl;
  std::ofstream(dir / "a") << "1\r\n2\r\n";
  std::ofstream(dir / "b") << "3\r\n\xe4\xb8\xadx \x1b[5n";  // files are joined; replies are dropped

  auto screen = RunCmd({VTREPLAY_PATH, "--cols", "4", "--rows=2", (dir / "a").string(), (dir / "b").string()});
  EXPECT_EQ(screen.status, 0);
  EXPECT_EQ(screen.out, "3\n\xe4\xb8\xadx\n");
  auto all = RunCmd({VTREPLAY_PATH, "--scrollback", "--cols=4", "--rows", "2", (dir / "a").string(),
                     (dir / "b").string()});
  EXPECT_EQ(all.out, "1\n2\n3\n\xe4\xb8\xadx\n");

  EXPECT_EQ(RunCmd({VTREPLAY_PATH}).status, 2);
  EXPECT_EQ(RunCmd({VTREPLAY_PATH, "--cols", "0", (dir / "a").string()}).status, 2);
  EXPECT_EQ(RunCmd({VTREPLAY_PATH, "--bogus", (dir / "a").string()}).status, 2);
  EXPECT_EQ(RunCmd({VTREPLAY_PATH, (dir / "missing").string()}).status, 1);
  fs::remove_all(dir);
}

void PrintTo(const Stream& s, std::ostream* os) { *os << s.name; }

class TmuxDiff : public ::testing::TestWithParam<Stream> {};

TEST_P(TmuxDiff, SameScreenAsTmux) {
  if (RunCmd({"sh", "-c", "command -v tmux"}).status != 0) GTEST_SKIP() << "tmux is not installed";
  const fs::path stream = fs::path(VT_TESTDATA) / (std::string(GetParam().name) + ".bin");
  const bool history = GetParam().scrollback;
  ASSERT_TRUE(fs::exists(stream)) << stream;

  char tmpl[] = "/tmp/vt-tmux-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const fs::path dir = tmpl;
  std::ofstream(dir / "conf") << "set -g status off\n";
  const std::vector<std::string> env = {"TMUX_TMPDIR=" + dir.string(), "LANG=C.UTF-8", "LC_ALL=C.UTF-8"};
  const std::string sock = "vtdiff";
  // The pane's terminal is raw and does not echo, so tmux's answers to the
  // stream's requests go nowhere and "\n" reaches tmux unchanged.
  const std::string cmd = "stty raw -echo; cat '" + stream.string() + "'; tmux wait-for -S shown; sleep 60";
  auto started = RunCmd({"timeout", "30", "tmux", "-u", "-L", sock, "-f", (dir / "conf").string(), "new-session", "-d",
                      "-x", "100", "-y", "30", cmd},
                     env);
  ASSERT_EQ(started.status, 0);
  auto waited = RunCmd({"timeout", "60", "tmux", "-L", sock, "wait-for", "shown"}, env);
  std::vector<std::string> capture = {"timeout", "30", "tmux", "-L", sock, "capture-pane", "-p"};
  if (history) capture.insert(capture.end(), {"-S", "-"});
  auto captured = RunCmd(capture, env);
  RunCmd({"timeout", "30", "tmux", "-L", sock, "kill-server"}, env);
  fs::remove_all(dir);
  ASSERT_EQ(waited.status, 0) << "tmux did not finish showing the stream";
  ASSERT_EQ(captured.status, 0);

  std::vector<std::string> replay = {VTREPLAY_PATH, "--cols", "100", "--rows", "30", stream.string()};
  if (history) replay.insert(replay.begin() + 1, "--scrollback");
  auto replayed = RunCmd(replay);
  ASSERT_EQ(replayed.status, 0);

  auto want = Lines(captured.out), got = Lines(replayed.out);
  EXPECT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < std::min(want.size(), got.size()); ++i) EXPECT_EQ(got[i], want[i]) << "row " << i;
}

INSTANTIATE_TEST_SUITE_P(Recorded, TmuxDiff,
                         ::testing::Values(Stream{"shell", true}, Stream{"vim", true}, Stream{"less", true},
                                           Stream{"edits", false}, Stream{"random", false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vt

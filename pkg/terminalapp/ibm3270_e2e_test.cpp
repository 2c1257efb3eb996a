// IBM 3270 sessions end to end: the real qdterminal, on an X server of its
// own, opens 'telnet://127.0.0.1:PORT?emulation=ibm-3278-N' against a real
// Hercules (no operating system loaded) whose console port serves its logo
// screen. A picture of the window (ImageMagick's import) is probed cell by
// cell: the protected labels in blue, the intensified values in bold white,
// the status row with the model and the cursor position, "X SYSTEM" after
// Enter (Hercules alone never answers), model 4's 24 × 80 screen in the top
// rows of its 80 × 44 grid, and the IBM soft keys. The pictures are kept as
// terminalapp-shots/ibm3270-*.ppm in the build folder.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "pkg/terminalapp/testsupport/ibm_e2e.hpp"

namespace {

using namespace ibme2e;

// Hercules with one 3270 console (device 0010) on a loopback port, in a
// process group of its own that is killed whole at the end. It reads
// commands from its standard input, which a sleeping pipe keeps open.
class Hercules {
 public:
  explicit Hercules(const fs::path& dir) : dir_(dir) {
    port = qdtest::LoopbackPort();
    if (port == 0) return;
    std::ofstream(dir / "herc.cnf") << "CPUSERIAL 000611\nCPUMODEL 3090\nMAINSIZE 16\nNUMCPU 1\n"
                                    << "ARCHMODE S/370\nCNSLPORT 127.0.0.1:" << port << "\n0010 3270\n";
    posix_spawnattr_t at;
    posix_spawnattr_init(&at);
    posix_spawnattr_setflags(&at, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&at, 0);
    std::vector<std::string> args = {"/bin/sh", "-c",
                                     "cd \"$0\" && sleep 600 | hercules -d -f herc.cnf >herc.log 2>&1", dir.string()};
    std::vector<std::string> env = {"PATH=/usr/bin:/bin", "HOME=" + dir.string()};
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], nullptr, &at, argv.data(), envp.data()) != 0) pid_ = 0;
    posix_spawnattr_destroy(&at);
  }
  ~Hercules() {
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  // Hercules says so in its log once the console port listens (a probe
  // connection would take the console device itself).
  bool Ready() {
    return pid_ > 0 && waitFor([&] { return log().find("Waiting for console connection") != std::string::npos; }, 30s);
  }
  // The version Hercules prints on its first line ("3.13").
  std::string Version() {
    std::smatch m;
    std::string l = log();
    return std::regex_search(l, m, std::regex("Hercules Version ([^ \r\n]+)")) ? m[1].str() : "";
  }
  std::string log() const { return readFile(dir_ / "herc.log"); }
  int port = 0;

 private:
  fs::path dir_;
  pid_t pid_ = 0;
};

class IBM3270E2E : public IBME2E {
 protected:
  void SetUp() override {
    if (!sh("command -v hercules >/dev/null")) GTEST_FAIL() << "hercules is missing: run scripts/install-deps";
    IBME2E::SetUp();
  }
  void TearDown() override {
    IBME2E::TearDown();
    herc.reset();
  }
  // Hercules, then qdterminal on its console port with this emulation.
  void open(const std::string& emulation) {
    fs::create_directories(home / "herc");
    herc = std::make_unique<Hercules>(home / "herc");
    ASSERT_NE(herc->port, 0);
    ASSERT_TRUE(herc->Ready()) << "Hercules does not listen:\n" << herc->log();
    launch(fmt::format("telnet://127.0.0.1:{}?emulation={}", herc->port, emulation));
  }
  std::unique_ptr<Hercules> herc;
};

TEST_F(IBM3270E2E, Model2ShowsHerculesLogoStatusRowAndSoftKeys) {
  open("ibm-3278-2");
  if (HasFatalFailure()) return;
  const std::string version = herc->Version();
  ASSERT_FALSE(version.empty()) << herc->log();

  // The logo screen is on once row 0's label and the status row's model are.
  Grid g;
  Picture p = shootUntil("ibm3270-model2.ppm", g, kIBMBlue, 0, 0, [&](const Picture& p) {
    return g.Ink(p, 1, 0, kIBMBlue) > 2 && g.Ink(p, 0, 24, kIBMBlue) > 2;
  });
  ASSERT_TRUE(g.ok) << "no cursor block at the top left";

  // Row 0: the protected label in blue, its intensified value in white.
  expectText(p, g, 1, 0, "Hercules Version  :", kIBMBlue);
  expectText(p, g, 21, 0, version + "  ", kIBMWhite);
  for (int c = 1; c <= 16; ++c) EXPECT_EQ(g.Ink(p, c, 0, kIBMWhite), 0) << "label column " << c;
  for (int c = 21; c < 21 + int(version.size()); ++c) EXPECT_EQ(g.Ink(p, c, 0, kIBMBlue), 0) << "value column " << c;
  // Bold: the value's "1" carries more weight than the status row's
  // regular "1" of "001/001".
  const size_t one = version.find('1');
  if (one != std::string::npos) {
    EXPECT_GT(g.Lit(p, 21 + int(one), 0), g.Lit(p, 74, 24)) << "the value is not bold";
  }
  // The status row: the model at column 0, the cursor position at 72, and
  // nothing at 9 while the keyboard is free.
  expectText(p, g, 0, 24, "3279-2", kIBMBlue);
  expectText(p, g, 72, 24, "001/001", kIBMBlue);
  for (int c = 9; c <= 16; ++c) EXPECT_EQ(g.Lit(p, c, 24), 0) << "status column " << c;

  EXPECT_GE(softKeys(p, g, 25), 10) << "the IBM soft keys";

  // Enter: the keyboard locks until the host answers, and Hercules alone
  // never does.
  sh(fmt::format("DISPLAY={} xdotool windowfocus --sync {}", x->display, win));
  ASSERT_TRUE(sh(fmt::format("DISPLAY={} xdotool key Return", x->display)).has_value());
  p = shootUntil("ibm3270-model2-enter.ppm", g, kIBMBlue, 0, 0,
                 [&](const Picture& p) { return g.Ink(p, 9, 24, kIBMYellow) > 2; });
  expectText(p, g, 9, 24, "X SYSTEM", kIBMYellow);
  expectText(p, g, 0, 24, "3279-2", kIBMBlue);
  expectText(p, g, 1, 0, "Hercules Version", kIBMBlue);
}

TEST_F(IBM3270E2E, Model4KeepsTheDefaultScreenInTheTopRows) {
  open("ibm-3278-4");
  if (HasFatalFailure()) return;
  Grid g;
  Picture p = shootUntil("ibm3270-model4.ppm", g, kIBMBlue, 0, 0, [&](const Picture& p) {
    return g.Ink(p, 1, 0, kIBMBlue) > 2 && g.Ink(p, 0, 43, kIBMBlue) > 2;
  });
  ASSERT_TRUE(g.ok) << "no cursor block at the top left";

  // Hercules' 24 × 80 Erase/Write fills rows 0 to 23: its labels down to
  // "Subchannel" on row 7, its copyright line on row 21.
  expectText(p, g, 1, 0, "Hercules Version  :", kIBMBlue);
  expectText(p, g, 1, 7, "Subchannel        :", kIBMBlue);
  EXPECT_GT(g.Ink(p, 12, 21, kIBMBlue), 2)
      << "the copyright line on row 21";
  // Rows 24 to 42 stay blank; the status row is the last.
  for (int r = 24; r < 43; ++r) {
    int lit = 0;
    for (int c = 0; c < 80; ++c) lit += g.Lit(p, c, r);
    EXPECT_EQ(lit, 0) << "row " << r;
  }
  expectText(p, g, 0, 43, "3279-4", kIBMBlue);
  expectText(p, g, 72, 43, "001/001", kIBMBlue);
  EXPECT_GE(softKeys(p, g, 44), 10) << "the IBM soft keys";
}

}  // namespace

#include "pkg/filetypes/launch.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include <thread>

#include "pkg/filetypes/linuxprovider.hpp"
#include "pkg/filetypes/testutil_test.hpp"

namespace filetypes {
namespace {

using testing::readFile;
using testing::TempDir;
using testing::writeFile;

// A provider whose launcher programs are small scripts of the test: each
// writes its arguments, one a line, to args.txt and then behaves as told.
class LaunchFixture : public ::testing::Test {
 protected:
  std::string script(const std::string& name, const std::string& then) {
    const std::string path = tmp / name;
    writeFile(path,
              "#!/bin/sh\necho $$ > \"" + (tmp / "pid") + "\"\nprintf '%s\\n' \"$@\" > \"" + (tmp / "args.txt") +
                  "\"\n" + then + "\n",
              true);
    return path;
  }
  linuxProvider provider(const std::string& program) {
    linuxProvider p(0, xdgDirs{});
    p.openCommand = {program};
    p.launchCommand = {program, "launch"};
    return p;
  }
  std::string args() { return readFile(tmp / "args.txt"); }
  // A slow launcher, still asleep when the wait gave up, is ended by the test
  // itself (only that one: the pid of a finished script may be reused).
  void TearDown() override {
    std::string pid = readFile(tmp / "pid");
    if (stillSleeping && !pid.empty()) ::kill(std::stoi(pid), SIGKILL);
  }
  bool stillSleeping = false;

  TempDir tmp;
};

TEST_F(LaunchFixture, OpensWithTheDefaultOrTheChosenEntryAsPlainArguments) {
  auto p = provider(script("ok", "exit 0"));
  const std::string file = tmp / "a file with 'quotes' and $(echo no).txt";
  ASSERT_FALSE(p.LaunchFile(base::Deadline(), file, nullptr));
  EXPECT_EQ(args(), file + "\n");

  AppLauncher app;
  app.Path = "/usr/share/applications/viewer.desktop";
  ASSERT_FALSE(p.LaunchFile(base::Deadline(), file, &app));
  EXPECT_EQ(args(), "launch\n/usr/share/applications/viewer.desktop\n" + file + "\n");
}

TEST_F(LaunchFixture, ARelativePathThatLooksLikeAnOptionGoesAbsolute) {
  auto p = provider(script("ok", "exit 0"));
  ASSERT_FALSE(p.LaunchFile(base::Deadline(), "--help", nullptr));
  std::string got = args();
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.front(), '/');
  EXPECT_TRUE(got.ends_with("/--help\n")) << got;
}

TEST_F(LaunchFixture, FailuresAreReported) {
  auto p = provider(script("fail", "exit 3"));
  base::Error err = p.LaunchFile(base::Deadline(), "/tmp/x", nullptr);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("exit status 3"), std::string::npos) << err.Text();

  EXPECT_TRUE(p.LaunchFile(base::Deadline(), "", nullptr));  // no file
  AppLauncher noEntry;
  noEntry.Name = "Viewer";
  EXPECT_TRUE(p.LaunchFile(base::Deadline(), "/tmp/x", &noEntry));

  auto missing = provider(tmp / "no-such-launcher");
  err = missing.LaunchFile(base::Deadline(), "/tmp/x", nullptr);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("no-such-launcher"), std::string::npos) << err.Text();
}

// A launcher that never answers must not pass for a successful launch.
TEST_F(LaunchFixture, NoAnswerInTimeIsAFailure) {
  EXPECT_EQ(launchTimeout, std::chrono::seconds(5));
  auto p = provider(script("slow", "exec sleep 30 2>/dev/null"));
  stillSleeping = true;
  p.launchLimit = std::chrono::milliseconds(300);
  const auto start = std::chrono::steady_clock::now();
  base::Error err = p.LaunchFile(base::Deadline(), "/tmp/x", nullptr);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  ASSERT_TRUE(err);
  EXPECT_TRUE(base::Is(err, ErrLaunchTimedOut)) << err.Text();
}

TEST_F(LaunchFixture, CancelledWaitIsAFailure) {
  auto p = provider(script("slow", "exec sleep 30 2>/dev/null"));
  stillSleeping = true;
  p.launchLimit = std::chrono::seconds(60);
  base::Deadline ctx;
  std::jthread canceller([ctx] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ctx.Cancel();
  });
  base::Error err = p.LaunchFile(ctx, "/tmp/x", nullptr);
  ASSERT_TRUE(err);
  EXPECT_TRUE(base::Is(err, base::ErrCanceled)) << err.Text();

  base::Deadline done;
  done.Cancel();
  EXPECT_TRUE(base::Is(runLauncher(done, {"true"}, std::chrono::seconds(1)), base::ErrCanceled));
}

}  // namespace
}  // namespace filetypes

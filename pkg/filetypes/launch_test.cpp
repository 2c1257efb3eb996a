#include "pkg/filetypes/launch.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include <map>
#include <optional>
#include <thread>

#include "pkg/filetypes/linuxprovider.hpp"
#include "pkg/filetypes/testsupport/files.hpp"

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
  LinuxProvider provider(const std::string& program) {
    LinuxProvider p(0, XdgDirs{});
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
  // Cancelled once the launcher runs (it has written its arguments), so the
  // cancel meets the wait for its answer.
  std::jthread canceller([ctx, this] {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (args().empty() && std::chrono::steady_clock::now() < limit)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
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

namespace filetypes {
namespace {

// The real launchers of the desktop: gio for a chosen entry, xdg-open for
// the default one, each running an entry whose program records its arguments.
class RealLaunchers : public ::testing::Test {
 protected:
  void SetUp() override {
    recorder = tmp / "bin/record";
    writeFile(recorder, "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"" + (tmp / "args.txt") + "\"\n", true);
    writeFile(tmp / "data/applications/qd-recorder.desktop",
              "[Desktop Entry]\nType=Application\nName=Recorder\nExec=" + recorder + " %f\n"
              "MimeType=text/x-qdrecord;\n");
    writeFile(tmp / "config/mimeapps.list", "[Default Applications]\ntext/plain=qd-recorder.desktop;\n");
    file = tmp / "docs/a note; with 'quotes'.txt";
    writeFile(file, "hello\n");
  }
  // The launcher's answer can come before the entry's program has written.
  std::string waitForArgs() {
    for (int i = 0; i < 500; ++i) {
      std::string got = readFile(tmp / "args.txt");
      if (!got.empty() && got.back() == '\n') return got;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return "";
  }

  TempDir tmp;
  std::string recorder, file;
};

TEST_F(RealLaunchers, GioLaunchOpensTheFileWithTheChosenEntry) {
  if (testing::run({"gio", "help", "launch"}).status != 0) GTEST_SKIP() << "gio launch is not installed";
  LinuxProvider p(0, XdgDirs{});
  AppLauncher app;
  app.ID = "qd-recorder.desktop";
  app.Path = tmp / "data/applications/qd-recorder.desktop";
  ASSERT_FALSE(p.LaunchFile(base::Deadline(), file, &app));
  EXPECT_EQ(waitForArgs(), file + "\n");
}

TEST_F(RealLaunchers, XdgOpenOpensTheFileWithTheDefaultEntry) {
  // xdg-open is a child of this process and reads the desktop from the
  // environment; without a display named it would look for a text browser.
  const std::map<std::string, std::string> env = {
      {"DISPLAY", ":99"},
      {"XDG_CURRENT_DESKTOP", "X-Generic"}, {"XDG_DATA_HOME", tmp / "data"},
      {"XDG_CONFIG_HOME", tmp / "config"},  {"XDG_DATA_DIRS", "/usr/share"},
  };
  std::map<std::string, std::optional<std::string>> saved;
  for (const auto& [k, v] : env) {
    const char* old = std::getenv(k.c_str());
    saved[k] = old ? std::optional<std::string>(old) : std::nullopt;
    ::setenv(k.c_str(), v.c_str(), 1);
  }
  LinuxProvider p(0, XdgDirs{});
  base::Error err = p.LaunchFile(base::Deadline(), file, nullptr);
  for (const auto& [k, v] : saved) {
    if (v) ::setenv(k.c_str(), v->c_str(), 1);
    else ::unsetenv(k.c_str());
  }
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(waitForArgs(), file + "\n");
}

}  // namespace
}  // namespace filetypes

// Ready against real peers: a private Xvfb for SDL's displays and a scripted
// logind on a private bus (DBUS_SYSTEM_BUS_ADDRESS) for LockedHint.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/base/event.hpp"
#include "pkg/base/log.hpp"
#include "pkg/displaywait/displaywait.hpp"
#include "pkg/filetypes/testsupport/fakebus.hpp"

extern char** environ;

namespace displaywait {
namespace {

using namespace std::chrono_literals;

// An X server of its own; display() is "" when Xvfb could not start.
class Xvfb {
 public:
  Xvfb() {
    if (!xvfb_.Line().empty()) display_ = ":" + xvfb_.Line();
  }
  const std::string& display() const { return display_; }

 private:
  qdtest::Reporter xvfb_{{"Xvfb", "-displayfd", "3", "-nolisten", "tcp", "-screen", "0", "640x480x24"}};
  std::string display_;
};

// Sets environment variables for the test's life.
class EnvScope {
 public:
  void set(const std::string& k, const std::string& v) {
    if (!saved_.contains(k)) {
      const char* old = std::getenv(k.c_str());
      saved_[k] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    ::setenv(k.c_str(), v.c_str(), 1);
  }
  ~EnvScope() {
    for (auto& [k, v] : saved_) {
      if (v) ::setenv(k.c_str(), v->c_str(), 1);
      else ::unsetenv(k.c_str());
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

// A private system bus with a scripted logind whose LockedHint is `locked`,
// and a private X server; the process's environment points at both.
class LogindAndDisplay : public ::testing::Test {
 protected:
  void SetUp() override {
    if (bus.address().empty()) GTEST_SKIP() << "dbus-daemon did not start";
    if (x.display().empty()) GTEST_SKIP() << "Xvfb did not start";
    env.set("DBUS_SYSTEM_BUS_ADDRESS", bus.address());
    env.set("DISPLAY", x.display());
    env.set("SDL_VIDEODRIVER", "x11");
    logind = std::make_unique<qdtest::FakeService>(
        bus.address(), "org.freedesktop.login1", "/org/freedesktop/login1/session/auto",
        "org.freedesktop.login1.Session", std::map<std::string, qdtest::FakeService::MethodSpec>{},
        std::map<std::string, std::function<bool()>>{{"LockedHint", [this] { return locked.load(); }}});
    ASSERT_TRUE(logind->ok());
  }
  qdtest::FakeBus bus;
  Xvfb x;
  EnvScope env;
  std::atomic<bool> locked{false};
  std::unique_ptr<qdtest::FakeService> logind;
};

TEST_F(LogindAndDisplay, LockedScreenThenUnlockedOnARealDisplay) {
  locked = true;

  EXPECT_EQ(dwLocked(), 1);
  EXPECT_EQ(dwActiveDisplays(), 1);
  Readiness r = Ready();
  EXPECT_FALSE(r.ready);
  EXPECT_EQ(r.reason, kReasonLocked);

  // Unlocked at the third look: one report, then ready.
  int calls = 0;
  std::vector<std::string> reasons;
  auto err = Wait(
      base::Deadline::After(60s),
      [&] {
        if (++calls == 3) locked = false;
        return Ready();
      },
      20ms, [&](const std::string& why) { reasons.push_back(why); });
  EXPECT_FALSE(err) << err.Text();
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(reasons, std::vector<std::string>{kReasonLocked});
}

TEST_F(LogindAndDisplay, StartupWaitLogsOneWarningUntilUnlocked) {
  std::mutex mu;
  std::vector<std::string> lines;
  base::Event logged;
  base::log::SetSink([&](std::string_view l) {
    std::lock_guard lk(mu);
    lines.emplace_back(l);
    logged.Fire();
  });

  // Unlocked with a display: at once, and nothing logged.
  StartupWait();
  {
    std::lock_guard lk(mu);
    EXPECT_TRUE(lines.empty());
  }

  // Locked: one warning; unlocking lets the wait end at a later tick.
  locked = true;
  std::jthread waiter([] { StartupWait(); });
  ASSERT_TRUE(logged.WaitFor(30s));
  locked = false;
  waiter.join();
  base::log::SetSink(nullptr);
  std::lock_guard lk(mu);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("level=WARN"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("Quindle - Terminal waits to open its window: the screen is locked. Unlock the screen "
                          "to go on."),
            std::string::npos)
      << lines[0];
}

TEST(ReadyPeers, NoDisplayIsOnAndNoLogind) {
  EnvScope env;
  // No system bus and an X display nobody serves.
  env.set("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/qd-no-bus");
  env.set("DISPLAY", ":31999");
  env.set("SDL_VIDEODRIVER", "x11");
  EXPECT_EQ(dwLocked(), -1);
  EXPECT_EQ(dwActiveDisplays(), 0);
  Readiness r = Ready();
  EXPECT_FALSE(r.ready);
  EXPECT_EQ(r.reason, kReasonNoDisplay);
}

}  // namespace
}  // namespace displaywait

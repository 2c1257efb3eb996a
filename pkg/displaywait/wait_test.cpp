/*
 * Checks the polling loop of Wait, and the pure functions around it, without a display, a bus or a
 * changed environment. A scripted probe stands for the platform's readiness test, and counters or
 * a list of reasons record what Wait did with its answers. The remaining tests feed readyFrom a
 * table of lock and display values, and noDisplayServer small maps in place of the environment.
 */
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/displaywait/displaywait.hpp"

namespace displaywait {
namespace {

using namespace std::chrono_literals;

// A readiness test that gives its answers in order, then keeps the last.
struct ScriptedProbe {
  std::vector<Readiness> answers;
  int calls = 0;
  Readiness operator()() {
    // Once the answers run out the index stays at the last one: with 4 answers, the sixth call has
    // calls = 5 and reads index 3. answers must not be empty, since size() - 1 would wrap round.
    Readiness r = answers[std::min<size_t>(size_t(calls), answers.size() - 1)];
    calls++;
    return r;
  }
};

TEST(Wait, ReadyAtOnceReportsNothing) {
  ScriptedProbe p{{{true, ""}}};
  int waits = 0;
  // std::function copies what it is given, so std::ref is needed for the calls to be counted in p
  // itself.
  auto err = Wait(base::Deadline(), std::ref(p), 10ms, [&](const std::string&) { waits++; });
  EXPECT_FALSE(err);
  EXPECT_EQ(p.calls, 1);
  EXPECT_EQ(waits, 0);
}

TEST(Wait, OnWaitOnceThenReady) {
  // The reason changes while waiting: only the first one is reported.
  ScriptedProbe p{{{false, kReasonLocked}, {false, kReasonNoDisplay}, {false, kReasonLocked}, {true, ""}}};
  std::vector<std::string> reasons;
  auto err = Wait(base::Deadline(), std::ref(p), 2ms, [&](const std::string& r) { reasons.push_back(r); });
  EXPECT_FALSE(err);
  EXPECT_EQ(p.calls, 4);
  EXPECT_EQ(reasons, std::vector<std::string>{kReasonLocked});
}

TEST(Wait, WithoutOnWaitStillWaits) {
  ScriptedProbe p{{{false, kReasonNoDisplay}, {true, ""}}};
  EXPECT_FALSE(Wait(base::Deadline(), std::ref(p), 1ms, nullptr));
  EXPECT_EQ(p.calls, 2);
}

TEST(Wait, EndOfContextEndsTheWait) {
  ScriptedProbe p{{{false, kReasonLocked}}};
  int waits = 0;
  // The only answer is never ready, so nothing but the 30 ms deadline can end this wait.
  auto err = Wait(base::Deadline::After(30ms), std::ref(p), 5ms, [&](const std::string&) { waits++; });
  EXPECT_TRUE(base::Is(err, base::ErrDeadlineExceeded)) << err.Text();
  EXPECT_EQ(waits, 1);

  base::Deadline ctx;
  ctx.Cancel();
  ScriptedProbe q{{{false, kReasonLocked}}};
  // Wait asks the test once before it sleeps on ctx, so a context cancelled beforehand still costs
  // one call. With an interval of one hour, a missed cancellation would show as a hang.
  err = Wait(ctx, std::ref(q), 1h, nullptr);
  EXPECT_TRUE(base::Is(err, base::ErrCanceled)) << err.Text();
  EXPECT_EQ(q.calls, 1);
}

TEST(Ready, Table) {
  struct Row {
    int locked, displays;
    bool ready;
    std::string reason;
  };
  for (const Row& r : std::vector<Row>{
           {0, 1, true, ""},
           {-1, -1, true, ""},  // no session and a failed display query: never hold the start back
           {0, -1, true, ""},
           {-1, 2, true, ""},
           {1, 1, false, kReasonLocked},
           {1, 0, false, kReasonLocked},  // the lock is asked first
           {0, 0, false, kReasonNoDisplay},
           {-1, 0, false, kReasonNoDisplay},
       }) {
    Readiness got = readyFrom(r.locked, r.displays);
    EXPECT_EQ(got.ready, r.ready) << r.locked << "," << r.displays;
    EXPECT_EQ(got.reason, r.reason) << r.locked << "," << r.displays;
  }
}

TEST(Ready, WaitMessage) {
  EXPECT_EQ(waitMessage(kReasonLocked),
            "Quindle - Terminal waits to open its window: the screen is locked. Unlock the screen to go on.");
}

TEST(NoDisplayServer, ByEnvironment) {
  struct Row {
    std::map<std::string, std::string> env;
    bool refused;
  };
  for (const Row& r : std::vector<Row>{
           {{}, true},
           {{{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}}, true},  // set but empty names no server
           {{{"DISPLAY", ":0"}}, false},
           {{{"WAYLAND_DISPLAY", "wayland-0"}}, false},
           {{{"SDL_VIDEODRIVER", "offscreen"}}, false},
       }) {
    // Acts like getenv: a null pointer for a missing name, otherwise a pointer into r.env, which
    // stays valid for the whole row.
    auto get = [&](const char* name) -> const char* {
      auto it = r.env.find(name);
      return it == r.env.end() ? nullptr : it->second.c_str();
    };
    std::string msg = noDisplayServer(get);
    EXPECT_EQ(!msg.empty(), r.refused) << r.env.size();
    if (r.refused) {
      EXPECT_NE(msg.find("neither DISPLAY nor WAYLAND_DISPLAY"), std::string::npos) << msg;
    }
  }
}

}  // namespace
}  // namespace displaywait

/*
 * Exercises events, timers and deadlines with real threads and short real delays. Timed waits that
 * should succeed have limits far longer than the delay under test, to leave room for a slow
 * machine, while the check that a stopped timer stays silent waits past the time it was due.
 */
#include "pkg/base/event.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "pkg/base/testsupport/blocked.hpp"
#include "pkg/base/deadline.hpp"
#include "pkg/base/timer.hpp"

namespace base {
namespace {

using namespace std::chrono_literals;

TEST(Event, FiresOnceAndWakesWaiters) {
  Event e;
  std::atomic<int> woke{0};
  std::thread a([&] { e.Wait(); woke++; });
  std::thread b([&] { e.Wait(); woke++; });
  EXPECT_TRUE(e.Fire());
  EXPECT_FALSE(e.Fire());
  a.join();
  b.join();
  EXPECT_EQ(woke, 2);
  EXPECT_TRUE(e.WaitFor(0ms));
}

TEST(Event, OnFireRunsOnceEvenWhenLate) {
  Event e;
  int n = 0;
  auto id = e.OnFire([&] { n++; });
  e.OnFire([&] { n += 10; });
  e.Remove(id);
  e.Fire();
  e.OnFire([&] { n += 100; });
  // The removed callback adds nothing; 10 comes from Fire and 100 from the late registration, run
  // at once.
  EXPECT_EQ(n, 110);
}

TEST(Event, WaitAnyReturnsFirstOrTimeout) {
  Event a, b;
  EXPECT_EQ(WaitAny({a, b}, Event::Clock::now() + 10ms), -1);
  auto t = AfterFunc(5ms, [b] { b.Fire(); });
  EXPECT_EQ(WaitAny({a, b}), 1);
}

TEST(Timer, FiresAfterDelayUnlessStopped) {
  Event fired, never;
  // The returned Timer is dropped at once; the callback must still run.
  AfterFunc(5ms, [fired] { fired.Fire(); });
  Timer t = AfterFunc(50ms, [never] { never.Fire(); });
  EXPECT_TRUE(t.Stop());
  EXPECT_FALSE(t.Stop());
  EXPECT_TRUE(fired.WaitFor(2s));
  EXPECT_FALSE(never.WaitFor(80ms));
}

TEST(Timer, ResetMovesTheFiringTime) {
  std::atomic<int> n{0};
  Event done;
  Timer t = AfterFunc(10ms, [&] { n++; done.Fire(); });
  // True because the 10 ms firing was still pending; the callback then runs once, at the new time.
  EXPECT_TRUE(t.Reset(30ms));
  EXPECT_TRUE(done.WaitFor(2s));
  EXPECT_EQ(n, 1);
  EXPECT_FALSE(t.Stop());
}

TEST(Deadline, ExpiresAndCancels) {
  Deadline never;
  EXPECT_FALSE(never.Done());
  EXPECT_EQ(never.PollTimeoutMs(), -1);
  EXPECT_EQ(never.PollTimeoutMs(50), 50);

  Deadline soon = Deadline::After(10ms);
  // Asks for 1 s with at most 10 ms left, so the sleep ends at the deadline and gives false.
  EXPECT_FALSE(soon.Sleep(1s));
  EXPECT_TRUE(soon.Expired());
  EXPECT_TRUE(Is(soon.Err(), ErrDeadlineExceeded));
  EXPECT_EQ(soon.PollTimeoutMs(), 0);

  Deadline c = Deadline::After(1h);
  int fd = c.WakeFd();
  ASSERT_GE(fd, 0);
  // Cancelled once the sleep waits, so that it is the cancel that wakes it.
  std::thread canceller([c, sleeper = qdtest::ThreadId()] {
    EXPECT_TRUE(qdtest::BlockedIn(sleeper));
    c.Cancel();
  });
  EXPECT_FALSE(c.Sleep(10s));
  canceller.join();
  EXPECT_TRUE(Is(c.Err(), ErrCanceled));
}

}  // namespace
}  // namespace base

namespace base {
namespace {

// The scheduler waits on the earliest entry's time; stopping and re-arming
// that entry while it waits must not leave it reading a freed entry.
TEST(Timer, StopAndResetWhileTheSchedulerWaits) {
  // The 100 odd rounds stop their timer before it is due and the 100 even ones move it to 100
  // microseconds, so exactly 100 callbacks run.
  std::atomic<int> fired{0};
  for (int i = 0; i < 200; ++i) {
    Timer t = AfterFunc(std::chrono::milliseconds(2 + i % 3), [&] { fired++; });
    if (i % 2) {
      t.Stop();
    } else {
      t.Reset(std::chrono::microseconds(100));
    }
  }
  Event done;
  // Due 20 ms after the loop, which gives the last re-armed timers time to run first.
  AfterFunc(std::chrono::milliseconds(20), [done] { done.Fire(); });
  EXPECT_TRUE(done.WaitFor(std::chrono::seconds(5)));
  EXPECT_EQ(fired.load(), 100);
}

}  // namespace
}  // namespace base

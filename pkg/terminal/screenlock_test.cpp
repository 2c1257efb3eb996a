// The screen lock: a thread that waits for it gets it before the host's
// next chunk of output, however fast the host comes back for it.
#include "pkg/terminal/screenlock.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

namespace terminal {
namespace {

using namespace std::chrono_literals;

// Waits (generously) until cond holds.
template <class F>
bool eventually(F cond) {
  auto end = std::chrono::steady_clock::now() + 30s;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::yield();
  }
  return true;
}

TEST(ScreenLock, AWaiterGetsItBeforeTheHostsNextChunk) {
  for (bool shared : {false, true}) {
    SCOPED_TRACE(shared ? "a reader" : "a writer");
    ScreenLock l;
    std::vector<char> order;
    std::mutex orderMu;
    auto note = [&](char c) {
      std::lock_guard g(orderMu);
      order.push_back(c);
    };
    l.LockForHost();  // the host feeds a chunk
    std::jthread ui([&] {
      if (shared) {
        std::shared_lock lk(l);
        note('u');
      } else {
        std::unique_lock lk(l);
        note('u');
      }
    });
    ASSERT_TRUE(eventually([&] { return l.Waiting() == 1; }));
    l.UnlockForHost();
    l.LockForHost();  // the host comes straight back for its next chunk
    note('h');
    l.UnlockForHost();
    ui.join();
    EXPECT_EQ(std::string(order.begin(), order.end()), "uh");
    EXPECT_EQ(l.Waiting(), 0);
  }
}

TEST(ScreenLock, ManyWaitersAndAHostInALoopAllFinish) {
  ScreenLock l;
  std::atomic<bool> stop{false};
  int value = 0;
  std::jthread host([&] {
    while (!stop) {
      HostLock lk(l);
      value++;
    }
  });
  std::vector<std::jthread> ui;
  std::atomic<int> done{0};
  for (int t = 0; t < 4; t++)
    ui.emplace_back([&, t] {
      for (int i = 0; i < 2000; i++) {
        if ((i + t) % 2) {
          std::shared_lock lk(l);
          (void)value;
        } else {
          std::unique_lock lk(l);
          value++;
        }
      }
      done++;
    });
  EXPECT_TRUE(eventually([&] { return done == 4; }));
  stop = true;
}

}  // namespace
}  // namespace terminal

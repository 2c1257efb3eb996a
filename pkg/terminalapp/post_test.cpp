#include "pkg/terminalapp/post.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace terminalapp {
namespace {

// Many threads post at once while the UI thread drains: nothing is lost and
// each thread's closures run in the order it posted them.
TEST(PostQueue, EightThreadsLoseNothingAndKeepOrder) {
  constexpr int kThreads = 8, kEach = 10000;
  PostQueue q;
  std::vector<int> next(kThreads, 0);  // touched only by closures on this thread
  int ran = 0;
  bool ordered = true;
  std::atomic<bool> go{false};
  std::vector<std::jthread> ts;
  for (int t = 0; t < kThreads; ++t) {
    ts.emplace_back([&, t] {
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < kEach; ++i) {
        q.post([&, t, i] {
          if (next[t] != i) ordered = false;
          next[t] = i + 1;
          ++ran;
        });
      }
    });
  }
  go = true;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (ran < kThreads * kEach && std::chrono::steady_clock::now() < deadline) q.runPosts();
  ts.clear();
  q.runPosts();
  EXPECT_EQ(ran, kThreads * kEach);
  EXPECT_TRUE(ordered);
  EXPECT_EQ(q.pending(), 0u);
}

TEST(PostQueue, ClosurePostedWhileRunningWaitsForNextRun) {
  PostQueue q;
  std::vector<std::string> log;
  q.post([&] {
    log.push_back("first");
    q.post([&] { log.push_back("inner"); });
  });
  q.post([&] { log.push_back("second"); });
  q.runPosts();
  EXPECT_EQ(log, (std::vector<std::string>{"first", "second"}));
  q.runPosts();
  EXPECT_EQ(log, (std::vector<std::string>{"first", "second", "inner"}));
}

}  // namespace
}  // namespace terminalapp

/*
 * Checks byte order, short reads, end of stream and wake-ups. Reads that may block run on a second
 * thread, since a read on an empty open queue holds its caller.
 */
#include "pkg/terminal/inputqueue.hpp"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <future>
#include <thread>

#include "pkg/base/testsupport/blocked.hpp"
#include "pkg/base/error.hpp"

namespace terminal {
namespace {

TEST(InputQueue, PartialReadsThenEOFAfterClose) {
  inputQueue q;
  q.write(std::string_view("0123456789"));
  std::array<uint8_t, 4> buf{};
  auto n = q.read(buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 4u);
  EXPECT_EQ(q.queued(), 6u);
  q.close();
  std::array<uint8_t, 16> big{};
  // Six bytes are left for a buffer of 16: the closed queue hands them out first, and only the
  // next read reports the end.
  n = q.read(big);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 6u);
  EXPECT_EQ(std::string(big.begin(), big.begin() + 6), "456789");
  n = q.read(big);
  ASSERT_FALSE(n);
  EXPECT_TRUE(base::Is(n.error(), base::ErrEOF));
}

TEST(InputQueue, WriteAfterCloseStillReadable) {
  inputQueue q;
  q.close();
  q.write(std::string_view("ab"));
  std::array<uint8_t, 8> buf{};
  auto n = q.read(buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 2u);
  // Returns at once instead of blocking, because the late write did not reopen the queue.
  EXPECT_FALSE(q.read(buf));
}

TEST(InputQueue, BlockedReadWakesOnCloseAndOnWrite) {
  inputQueue q;
  std::atomic<pid_t> readerTid{0};
  auto r = std::async(std::launch::async, [&] {
    readerTid = qdtest::ThreadId();
    std::array<uint8_t, 8> buf{};
    return q.read(buf);
  });
  // Close once the read waits, so that it is the close that wakes it.
  EXPECT_TRUE(qdtest::BlockedIn(readerTid));
  q.close();
  auto res = r.get();
  ASSERT_FALSE(res);
  EXPECT_TRUE(base::Is(res.error(), base::ErrEOF));

  inputQueue q2;
  auto r2 = std::async(std::launch::async, [&] {
    std::array<uint8_t, 8> buf{};
    return q2.read(buf);
  });
  // May run before or after the read starts to wait; both orders give one byte.
  q2.write(std::string_view("x"));
  auto res2 = r2.get();
  ASSERT_TRUE(res2);
  EXPECT_EQ(*res2, 1u);
}

}  // namespace
}  // namespace terminal

// The line port, the engines' cancellable read, the option defaults and the
// name cleaner.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <random>
#include <thread>

#include "pkg/base/testsupport/blocked.hpp"
#include "pkg/filexfer/fdline.hpp"
#include "pkg/filexfer/feedport.hpp"
#include "pkg/filexfer/session.hpp"

namespace filexfer {
namespace {

using namespace std::chrono_literals;

// Copies the characters without a closing zero, so bytes("") is an empty vector.
std::vector<uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

TEST(FeedPort, ReadTimeoutEdges) {
  struct Case {
    const char* name;
    std::string fed;
    bool close;
    Duration d;
    int want;  // byte, or -1 timed out, -2 end of input
  };
  const Case cases[] = {
      {"buffered byte at once", "ab", false, 10s, 'a'},
      {"buffered byte after close", "ab", true, 10s, 'a'},
      {"empty and closed ends at once", "", true, 10s, -2},
      {"zero wait on empty times out", "", false, 0s, -1},
      {"tiny wait on empty times out", "", false, 1us, -1},
      {"negative wait times out", "", false, -5s, -1},
  };
  // A byte read back is 0 to 255, so a want of -1 or -2 cannot be mistaken for one. Rows with
  // nothing fed still call Feed with an empty vector, which must leave the port as it was.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FeedPort p;
    p.Feed(bytes(c.fed));
    if (c.close) p.Close();
    auto r = p.ReadTimeout(c.d);
    if (c.want >= 0) {
      ASSERT_TRUE(r) << r.error().Text();
      EXPECT_EQ(*r, c.want);
    } else {
      ASSERT_FALSE(r);
      EXPECT_TRUE(base::Is(r.error(), c.want == -1 ? ErrTimedOut : base::ErrEOF)) << r.error().Text();
    }
  }
}

TEST(FeedPort, FedBytesComeOutInOrderThenCloseEnds) {
  FeedPort p;
  p.Feed(bytes("hel"));
  // An empty chunk must be neither a byte nor an end of input, or the loop below would stop after
  // "hel".
  p.Feed(bytes(""));
  p.Feed(bytes("lo"));
  p.Close();
  // A second Close has to change nothing: the five bytes already fed must still come out before
  // ErrEOF.
  p.Close();
  std::string got;
  for (;;) {
    auto r = p.ReadTimeout(1s);
    if (!r) {
      EXPECT_TRUE(base::Is(r.error(), base::ErrEOF));
      break;
    }
    got.push_back(static_cast<char>(*r));
  }
  EXPECT_EQ(got, "hello");
  // Bytes fed after Close are dropped, so the read still fails instead of returning 'l'.
  p.Feed(bytes("late"));
  EXPECT_FALSE(p.ReadTimeout(0s));
}

TEST(FeedPort, PurgeDropsBytesButNotTheEnd) {
  FeedPort p;
  p.Feed(bytes("abc"));
  ASSERT_EQ(*p.ReadTimeout(0s), 'a');  // "bc" now in the reader's own buffer
  p.Feed(bytes("def"));
  // At this point bytes wait in two places, "bc" with the reader and "def" in the inbox. Clearing
  // just one of them would let the next read succeed.
  p.Purge();
  EXPECT_TRUE(base::Is(p.ReadTimeout(0s).error(), ErrTimedOut));
  p.Feed(bytes("g"));
  p.Close();
  // The end is a state of the port and not a queued item: Purge takes "g" away, yet the next read
  // must report ErrEOF and not a timeout.
  p.Purge();
  EXPECT_TRUE(base::Is(p.ReadTimeout(1s).error(), base::ErrEOF));
}

TEST(FeedPort, ReaderWakesOnFeedAndOnClose) {
  FeedPort p;
  std::thread t([&] { p.Feed(bytes("x")); });
  // The feeder may run before or after this read begins, and both orders must give 'x'. The long
  // wait is an upper bound for a slow machine, not the expected time.
  auto r = p.ReadTimeout(60s);
  t.join();
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 'x');
  std::thread c([&] { p.Close(); });
  auto e = p.ReadTimeout(60s);
  c.join();
  ASSERT_FALSE(e);
  EXPECT_TRUE(base::Is(e.error(), base::ErrEOF));
}

TEST(FeedPort, WriteGoesToOutputOrFailsWithout) {
  FeedPort p;
  auto none = p.Write(bytes("x"));
  ASSERT_FALSE(none);
  EXPECT_TRUE(base::Is(none.error(), ErrClosedPipe));
  std::string sent;
  // The callback copies the bytes into sent during the call, and the count it returns is what
  // Write reports, here 2.
  p.SetOutput([&](std::span<const uint8_t> d) -> base::Result<size_t> {
    sent.append(d.begin(), d.end());
    return d.size();
  });
  EXPECT_EQ(*p.Write(bytes("hi")), 2u);
  EXPECT_EQ(sent, "hi");
}

TEST(FeedPort, FullInboxMakesFeedWaitUntilTheReaderTakesBytes) {
  FeedPort p(16);
  auto a = std::vector<uint8_t>(16, 'a');
  p.Feed(a);
  std::atomic<bool> done{false};
  std::thread t([&] {
    // The inbox holds 16 bytes and is full, so this call cannot finish until the reader has made
    // room.
    p.Feed(bytes("bb"));
    done = true;
  });
  std::string got;
  // The count is 18, the 16 bytes of the first feed and the 2 that had to wait. Stopping at 16
  // would not show that the late bytes arrive, and arrive last.
  while (got.size() < 18) {
    auto r = p.ReadTimeout(60s);
    ASSERT_TRUE(r);
    got.push_back(static_cast<char>(*r));
  }
  t.join();
  EXPECT_TRUE(done);
  EXPECT_EQ(got, std::string(16, 'a') + "bb");
}

TEST(FeedPort, CloseFreesAFeedWaitingForRoom) {
  FeedPort p(16);
  p.Feed(std::vector<uint8_t>(16, 'a'));
  std::thread t([&] { p.Feed(bytes("dropped")); });
  // Close may come before the thread's Feed or while it waits for room. In either case join must
  // return and "dropped" must not reach the reader, while the 16 bytes accepted earlier stay
  // readable.
  p.Close();
  t.join();
  std::string got;
  while (auto r = p.ReadTimeout(1s)) got.push_back(static_cast<char>(*r));
  EXPECT_EQ(got, std::string(16, 'a'));
}

// Run under ThreadSanitizer by the sanitizer build: a feeder pushes random
// chunks of a counting sequence while the reader reads with random timeouts
// and purges now and then; between purges every byte follows its
// predecessor, and once closed the rest drains and the port ends.
TEST(FeedPort, ConcurrentFeedReadPurgeKeepsOrder) {
  // Below 256, so each value of the sequence fits in a byte, and 250 is followed by 0. A lost run
  // goes unnoticed only when its length is a multiple of 251.
  constexpr int kMod = 251;
  FeedPort p(4096);
  std::thread feeder([&] {
    // Fixed seeds repeat the chunk sizes and the reader's choices from run to run; only the
    // interleaving of the two threads varies.
    std::mt19937 g(7);
    int next = 0;
    for (int i = 0; i < 3000; i++) {
      std::vector<uint8_t> chunk(g() % 300 + 1);
      for (auto& b : chunk) {
        b = static_cast<uint8_t>(next);
        next = (next + 1) % kMod;
      }
      p.Feed(chunk);
    }
    // This is what ends the reader's loop, since a timeout there just leads to another read.
    p.Close();
  });
  std::mt19937 g(11);
  int prev = -1;
  size_t total = 0;
  for (;;) {
    if (g() % 5000 == 0) {
      p.Purge();
      // A purge drops an unknown number of bytes, so the next one has no known predecessor and is
      // accepted whatever its value.
      prev = -1;
    }
    // About one read in three polls without waiting and the rest wait up to 50 ms, so both ways
    // through the port meet the feeder.
    auto r = p.ReadTimeout(Duration(g() % 3 == 0 ? 0us : 50ms));
    if (!r) {
      if (base::Is(r.error(), base::ErrEOF)) break;
      ASSERT_TRUE(base::Is(r.error(), ErrTimedOut));
      continue;
    }
    if (prev >= 0) {
      ASSERT_EQ(*r, (prev + 1) % kMod) << "after " << total << " bytes";
    }
    prev = *r;
    total++;
  }
  feeder.join();
  EXPECT_GT(total, 0u);
}

// A port that only times out, recording the waits it was asked for.
class SilentPort : public Port {
 public:
  std::vector<Duration> waits;
  // Runs after the wait is recorded, so a hook that looks at waits.size() counts the current read
  // too.
  std::function<void()> onRead;
  void Purge() override {}
  base::Result<uint8_t> ReadTimeout(Duration d) override {
    waits.push_back(d);
    if (onRead) onRead();
    return base::Fail(ErrTimedOut);
  }
  base::Result<size_t> Write(std::span<const uint8_t> d) override { return d.size(); }
};

// The fd line, read on the engine's task (Direct) or by a reader thread
// (Thread): the same port contract either way.
class FdLineTest : public ::testing::TestWithParam<FdLine::Reading> {
 protected:
  void SetUp() override {
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    ours_ = sv[0];
    theirs_ = sv[1];
  }
  // Each FdLine is a local of its test body, so it is gone before its descriptor is closed here. A
  // test that closes theirs_ itself sets it to -1 to keep it from being closed twice.
  void TearDown() override {
    ::close(ours_);
    if (theirs_ >= 0) ::close(theirs_);
  }
  void send(std::string_view s) { ASSERT_EQ(::write(theirs_, s.data(), s.size()), static_cast<ssize_t>(s.size())); }
  int ours_ = -1, theirs_ = -1;
};

TEST_P(FdLineTest, BytesInOrderThenTheLineEnds) {
  FeedPort p;
  FdLine line(ours_, ours_, p, GetParam());
  EXPECT_TRUE(base::Is(p.ReadTimeout(0s).error(), ErrTimedOut));
  EXPECT_TRUE(base::Is(p.ReadTimeout(30ms).error(), ErrTimedOut));
  send("hel");
  send("lo");
  ::close(theirs_);
  theirs_ = -1;
  std::string got;
  for (;;) {
    auto r = p.ReadTimeout(60s);
    if (!r) {
      EXPECT_TRUE(base::Is(r.error(), base::ErrEOF)) << r.error().Text();
      break;
    }
    got.push_back(static_cast<char>(*r));
  }
  EXPECT_EQ(got, "hello");
  EXPECT_EQ(line.BytesIn(), 5u);
}

TEST_P(FdLineTest, StopWakesAReadWaitingOnTheLine) {
  FeedPort p;
  FdLine line(ours_, ours_, p, GetParam());
  // Once the reader waits, the line is stopped.
  std::thread t([&, reader = qdtest::ThreadId()] {
    // The id was captured while the lambda was being built on the test's own thread, so it names
    // the thread that is about to wait in ReadTimeout, not this one.
    EXPECT_TRUE(qdtest::BlockedIn(reader));
    line.Stop();
  });
  auto start = std::chrono::steady_clock::now();
  auto r = p.ReadTimeout(60s);
  t.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), base::ErrEOF)) << r.error().Text();
  // Half of the 60 s asked for, which tells a read woken by Stop from one that ran out its time.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  // The line is the caller's again: what comes now stays there.
  send("x");
  char c = 0;
  EXPECT_EQ(::read(ours_, &c, 1), 1);
  EXPECT_EQ(c, 'x');
}

TEST_P(FdLineTest, FeedBesideTheLineWakesTheReader) {
  FeedPort p;
  FdLine line(ours_, ours_, p, GetParam());
  // Nothing is sent on the socket here, so the byte can come only from Feed. A reader that watched
  // the descriptor alone would sleep through it.
  std::thread t([&] { p.Feed(bytes("f")); });
  auto r = p.ReadTimeout(60s);
  t.join();
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(*r, 'f');
}

TEST_P(FdLineTest, WriteGoesToTheDescriptor) {
  FeedPort p;
  FdLine line(ours_, ours_, p, GetParam());
  // The test never calls SetOutput, so this write succeeds only if the line gave the port its
  // output.
  ASSERT_TRUE(p.Write(bytes("out")));
  char buf[8] = {};
  ASSERT_EQ(::read(theirs_, buf, sizeof buf), 3);
  EXPECT_EQ(std::string(buf, 3), "out");
  EXPECT_EQ(line.BytesOut(), 3u);
}

INSTANTIATE_TEST_SUITE_P(Reading, FdLineTest, ::testing::Values(FdLine::Reading::Direct, FdLine::Reading::Thread),
                         [](const auto& i) { return i.param == FdLine::Reading::Direct ? "Direct" : "Thread"; });

TEST(Session, ReadWaitsInSlicesOfAtMost100ms) {
  struct Case {
    const char* name;
    Duration d;
    std::vector<Duration> waits;
  };
  const Case cases[] = {
      {"350 ms", 350ms, {100ms, 100ms, 100ms, 50ms}},
      {"100 ms", 100ms, {100ms}},
      {"zero makes one attempt", 0ms, {0ms}},
      {"negative makes one attempt", -1s, {-1s}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SilentPort port;
    session s(base::Deadline(), port, Options{});
    auto r = s.read(c.d);
    ASSERT_FALSE(r);
    EXPECT_TRUE(base::Is(r.error(), ErrTimedOut));
    EXPECT_EQ(port.waits, c.waits);
  }
}

TEST(Session, CancelDuringAWaitEndsAfterTheCurrentSlice) {
  SilentPort port;
  base::Deadline ctx;
  port.onRead = [&] {
    // The token is cancelled inside the second wait, which still returns a timeout. The loop then
    // sees the cancellation before a third wait; without it, 10 s would take 100 waits.
    if (port.waits.size() == 2) ctx.Cancel();
  };
  session s(ctx, port, Options{});
  auto r = s.read(10s);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrCancelled));
  EXPECT_EQ(port.waits.size(), 2u);
}

TEST(Session, AnExpiredTokenCountsAsCancelled) {
  SilentPort port;
  session s(base::Deadline::After(-1s), port, Options{});
  port.onRead = [] {};
  auto r = s.read(10s);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrCancelled));
  // One wait is made although the time is already up: the first read is too early for the counted
  // expiry check, and it is the check after a timed-out slice that notices.
  EXPECT_EQ(port.waits.size(), 1u);
}

TEST(Options, ZeroValuesGiveTheDefaults) {
  Options o;
  EXPECT_EQ(o.timeout(), 10s);
  EXPECT_EQ(o.retries(), 10);
  EXPECT_EQ(o.startTimeout(), 60s);
  EXPECT_EQ(o.zblock(), 1024);
  EXPECT_EQ(o.window(), 0);
  EXPECT_EQ(o.recvBuffer(), 0);
  // Sizes on both sides of the range 64 to 8192 fall back to the default and are not clamped to
  // the nearest limit, unlike the receive buffer below, where 100000 becomes 65535.
  for (int z : {32, 9000, 63, 8193}) {
    o.ZBlock = z;
    EXPECT_EQ(o.zblock(), 1024) << z;
  }
  o.ZBlock = 64;
  EXPECT_EQ(o.zblock(), 64);
  // Negative times and counts are treated as unset, just like zero.
  o.Timeout = -1s;
  o.MaxRetries = -3;
  o.StartTimeout = 2s;
  o.RecvBuffer = 100000;
  EXPECT_EQ(o.timeout(), 10s);
  EXPECT_EQ(o.retries(), 10);
  EXPECT_EQ(o.startTimeout(), 2s);
  EXPECT_EQ(o.recvBuffer(), 65535);
}

TEST(Options, KermitAccessors) {
  struct Case {
    int value, packet, window, check;
  };
  const Case cases[] = {
      {0, 4000, 4, 3}, {10000, 9024, 31, 3}, {90, 90, 31, 3}, {1, 1, 1, 1},
      {2, 2, 2, 2},    {3, 3, 3, 3},         {7, 7, 7, 3},    {40, 40, 31, 3},
  };
  // One number goes into all three fields, so each row shows three separate limits: 40 is kept as
  // a packet length, cut to 31 as a window and to 3 as a check type. Zero selects each default.
  for (const auto& c : cases) {
    KermitOptions k{c.value, c.value, c.value};
    EXPECT_EQ(k.packet(), c.packet) << c.value;
    EXPECT_EQ(k.window(), c.window) << c.value;
    EXPECT_EQ(k.check(), c.check) << c.value;
  }
}

TEST(CleanName, Table) {
  struct Case {
    std::string in, want;
  };
  // Some literals are split, as in "\x7f" "c", because a hex escape would otherwise take the
  // following letter or digit as part of its number.
  const Case cases[] = {
      {"dir\\sub\\file.txt", "file.txt"},
      {"a/b/", "b"},
      {" x?y:z.bin ", "xyz.bin"},
      {"ta\tb\x7f" "c", "tabc"},
      {"", ""},
      {"///", ""},
      {"..", ""},
      {"dir/..", ""},
      {".", ""},
      {"/", ""},
      {"a*b\"c<d>e|f", "abcdef"},
      {"\xc2\x85keep\xc2\x9f", "keep"},  // C1 controls go as C0 controls do
      {"ls\xc2\x9b" "2J.txt", "ls2J.txt"},      // U+009B, CSI
      {"\xc2\x80\xc2\xa0nbsp", "nbsp"},         // U+00A0 is no control, but a space
      {"raw\x9b.bin", "raw\xef\xbf\xbd.bin"},    // a lone C1 byte is no character at all
      {"bad\xff.bin", "bad\xef\xbf\xbd.bin"},
      {"\xe3\x80\x80wide\xe3\x80\x80", "wide"},
      {"\xc3\xa9t\xc3\xa9.txt", "\xc3\xa9t\xc3\xa9.txt"},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanName(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace filexfer

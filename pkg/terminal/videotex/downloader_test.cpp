// The downloader around a real Prestel emulation: host bytes go in through
// Write, and the keys it sends are read from the emulation's host-bound
// queue, as the session's emulator reader would.
#include "pkg/terminal/videotex/downloader.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>

#include "pkg/terminal/videotex/testsupport/manualclock.hpp"
#include "pkg/terminal/videotex/prestel.hpp"
#include "pkg/terminal/videotex/teletel.hpp"

namespace terminal::videotex {
namespace {

using namespace std::chrono_literals;

// Generous: CI may run on two busy cores.
constexpr auto kWait = 20s;

std::span<const uint8_t> bytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

std::string frame(std::string_view body) {
  int sum = 0;
  for (char c : body) sum ^= uint8_t(c);
  return fmt::format("\x0c\x1b" "CTELESOFTWARE\r\n|A{}|Z{:03d}", body, sum);
}
std::string lettered(char c, std::string_view content) { return frame(fmt::format("|G{}|I{}", c, content)); }

// Counts things and lets a test wait for a condition on them.
class Watch {
 public:
  void bump() {
    {
      std::lock_guard lk(mu_);
      ++count_;
    }
    cv_.notify_all();
  }
  int count() {
    std::lock_guard lk(mu_);
    return count_;
  }
  template <class Pred>
  bool waitFor(Pred pred, std::chrono::steady_clock::duration d = kWait) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, d, [&] { return pred(); });
  }
  void append(std::span<const uint8_t> b) {
    {
      std::lock_guard lk(mu_);
      text_.append(b.begin(), b.end());
    }
    cv_.notify_all();
  }
  // Call only inside a waitFor predicate or under no lock.
  const std::string& textLocked() const { return text_; }
  std::string text() {
    std::lock_guard lk(mu_);
    return text_;
  }
  int countLocked() const { return count_; }
  // Wakes waiters so they look again (for conditions outside the Watch).
  // Taking the lock first means a waiter between its check and its wait
  // cannot miss the wake-up.
  void poke() {
    { std::lock_guard lk(mu_); }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int count_ = 0;
  std::string text_;
};

// A downloader around Prestel, with the host side of the line drained by a
// thread into `wire` and every OnChange counted in `changes`. A manual rig's
// timers fire only when the test moves `clock` on; the others run on the
// timer thread.
struct Rig {
  testing::manualClock clock;
  std::shared_ptr<Prestel> prestel = NewPrestel({});
  std::shared_ptr<Downloader> d = NewDownloader(prestel);
  // Shared with OnChange, which a timer may still be running when the rig
  // goes away.
  std::shared_ptr<Watch> wireP = std::make_shared<Watch>(), changesP = std::make_shared<Watch>();
  Watch& wire = *wireP;
  Watch& changes = *changesP;
  std::jthread reader;

  explicit Rig(std::chrono::milliseconds idle = 100ms, std::chrono::milliseconds response = 10s, bool manual = false) {
    d->IdleTimeout = idle;
    d->ResponseTimeout = response;
    if (manual) d->After = clock.after();
    d->OnChange = [w = wireP, c = changesP] {
      c->bump();
      w->poke();
    };
    reader = std::jthread([this] {
      uint8_t buf[256];
      for (;;) {
        auto n = d->Read(buf);
        if (!n) return;
        wire.append(std::span<const uint8_t>(buf, *n));
      }
    });
  }
  ~Rig() {
    d->Cancel();
    d->Close();
  }
  bool wireIs(const std::string& want) {
    return wire.waitFor([&] { return wire.textLocked() == want; });
  }
  bool stateIs(DownloadState s) {
    // OnChange pokes the wire's waiters after every change of state.
    return wire.waitFor([&] { return d->Status().State == s; });
  }
  bool changesAre(int n) {
    return changes.waitFor([&] { return changes.countLocked() == n; });
  }
  void host(std::string_view s) { d->Write(bytes(s)); }
  // On a manual rig: host bytes, then the quiet time that ends their frame.
  void frameIn(std::string_view s) {
    host(s);
    clock.advance(d->IdleTimeout);
  }
  // The wire holds want and nothing more was sent: a key typed now arrives
  // after everything sent before it.
  bool sentOnly(const std::string& want) {
    d->Text("!");
    return wireIs(want + "!");
  }
};

TEST(Downloader, StartSendsStarZeroZeroAndReportsOnce) {
  Rig r;
  EXPECT_EQ(r.d->Status().State, DownloadState::Idle);
  EXPECT_FALSE(r.d->Start());
  EXPECT_EQ(r.changes.count(), 1);
  ASSERT_TRUE(r.wireIs("\x2a\x30\x30"));
  const DownloadStatus st = r.d->Status();
  EXPECT_EQ(st.State, DownloadState::Running);
  EXPECT_EQ(st.Frames, 0);
  // A second Start changes nothing.
  const base::Error again = r.d->Start();
  EXPECT_TRUE(again.Is(ErrDownloadRunning));
  EXPECT_EQ(again.Text(), "a download is already going on");
  EXPECT_EQ(r.changes.count(), 1);
  EXPECT_EQ(r.d->Status().State, DownloadState::Running);
}

TEST(Downloader, HeaderAnsweredHashAndFrameZAnsweredZero) {
  Rig r(30ms, 10s, true);
  ASSERT_FALSE(r.d->Start());
  ASSERT_TRUE(r.wireIs("*00"));
  r.frameIn(frame("|Ga|IGAME|L999"));
  std::string want = "*00\x5f";
  ASSERT_TRUE(r.wireIs(want));
  EXPECT_EQ(r.d->Status().Frames, 1);
  for (char c = 'b'; c <= 'z'; ++c) {
    r.frameIn(lettered(c, std::string(1, char(c - 32))));
    want += c == 'z' ? "0" : "\x5f";
    ASSERT_TRUE(r.wireIs(want)) << "after frame " << c;
  }
  EXPECT_EQ(r.d->Status().Frames, 26);
  r.frameIn(lettered('a', "!|F"));
  ASSERT_TRUE(r.stateIs(DownloadState::Done));
  const DownloadStatus st = r.d->Status();
  EXPECT_EQ(st.Frames, 27);
  ASSERT_TRUE(st.File);
  EXPECT_EQ(st.File->Name, "GAME");
  EXPECT_EQ(std::string(st.File->Data.begin(), st.File->Data.end()), "BCDEFGHIJKLMNOPQRSTUVWXYZ!");
  EXPECT_EQ(r.wire.text(), want);  // nothing sent after the last frame
}

// One frame in two bursts: closer than the idle time they are one frame (the
// header is accepted); further apart each half is judged alone and is asked
// for again.
TEST(Downloader, BurstsAndTheIdleTime) {
  const std::string header = frame("|Ga|IGAME|L999");
  const std::string first = header.substr(0, header.size() / 2), second = header.substr(header.size() / 2);
  {
    Rig r(500ms, 10s, true);
    ASSERT_FALSE(r.d->Start());
    ASSERT_TRUE(r.wireIs("*00"));
    r.host(first);
    r.clock.advance(450ms);  // the gap under test, inside the idle time
    r.host(second);
    r.clock.advance(500ms);
    ASSERT_TRUE(r.wireIs("*00\x5f"));
    EXPECT_EQ(r.d->Status().Frames, 1);
  }
  {
    Rig r(100ms, 10s, true);
    ASSERT_FALSE(r.d->Start());
    ASSERT_TRUE(r.wireIs("*00"));
    r.host(first);
    r.clock.advance(100ms);
    ASSERT_TRUE(r.wireIs("*00*00"));  // the first half judged alone
    r.host(second);
    r.clock.advance(100ms);
    ASSERT_TRUE(r.wireIs("*00*00*00"));
    EXPECT_EQ(r.d->Status().Frames, 0);
    EXPECT_EQ(r.d->Status().State, DownloadState::Running);
  }
}

TEST(Downloader, SilentHostIsAskedThreeTimesThenFails) {
  Rig r(30ms, 150ms, true);
  ASSERT_FALSE(r.d->Start());
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(r.d->Status().State, DownloadState::Running) << "after " << i << " resends";
    r.clock.advance(150ms);
  }
  EXPECT_EQ(r.d->Status().State, DownloadState::Running) << "after the third resend";
  r.clock.advance(150ms);
  ASSERT_EQ(r.d->Status().State, DownloadState::Failed);
  EXPECT_TRUE(r.wireIs("*00*00*00*00"));  // the first and three resends
  const DownloadStatus st = r.d->Status();
  EXPECT_TRUE(st.Err.Is(ErrNoFrame));
  EXPECT_EQ(st.Err.Text(), "the host did not send the frame");
  // One change for Start, one per resend, one for the failure.
  EXPECT_TRUE(r.changesAre(5));
  // The failure stays until Cancel.
  r.clock.advance(10s);
  EXPECT_EQ(r.d->Status().Err.Text(), "the host did not send the frame");
  r.d->Cancel();
  EXPECT_EQ(r.d->Status().State, DownloadState::Idle);
  EXPECT_FALSE(r.d->Status().Err);
}

TEST(Downloader, OneHostByteResetsTheResends) {
  Rig r(30ms, 150ms, true);
  ASSERT_FALSE(r.d->Start());
  r.clock.advance(150ms);
  r.clock.advance(150ms);
  ASSERT_TRUE(r.wireIs("*00*00*00"));  // two resends
  r.host("x");                         // not a frame: the session asks again
  r.clock.advance(30ms);
  ASSERT_TRUE(r.wireIs("*00*00*00*00"));
  // Three resends again before the failure.
  for (int i = 0; i < 4; ++i) r.clock.advance(150ms);
  ASSERT_EQ(r.d->Status().State, DownloadState::Failed);
  // And nothing after it, however long the host stays silent.
  r.clock.advance(10s);
  EXPECT_EQ(r.clock.pending(), 0u);
  EXPECT_TRUE(r.sentOnly("*00*00*00*00*00*00*00"));
}

TEST(Downloader, FatalFrameFailsAndKeepsTheCount) {
  Rig r(30ms, 10s, true);
  ASSERT_FALSE(r.d->Start());
  r.frameIn(frame("|Ga|IGAME|L999"));
  ASSERT_TRUE(r.wireIs("*00\x5f"));
  r.frameIn(lettered('d', "D"));
  ASSERT_TRUE(r.stateIs(DownloadState::Failed));
  const DownloadStatus st = r.d->Status();
  EXPECT_EQ(st.Err.Text(), "telesoftware: frame out of order: got d, wanted b");
  EXPECT_EQ(st.Frames, 1);
  EXPECT_FALSE(st.File);
  EXPECT_FALSE(r.d->Take());
  // A new Start begins afresh.
  ASSERT_FALSE(r.d->Start());
  EXPECT_FALSE(r.d->Status().Err);
  EXPECT_EQ(r.d->Status().Frames, 0);
}

TEST(Downloader, CancelSilencesOldTimersAndStartWorksAgain) {
  Rig r(300ms, 100ms, true);
  ASSERT_FALSE(r.d->Start());
  ASSERT_TRUE(r.wireIs("*00"));
  r.d->Cancel();
  EXPECT_EQ(r.d->Status().State, DownloadState::Idle);
  EXPECT_EQ(r.changes.count(), 2);
  // The response timer, now stale, falls due and does nothing.
  r.clock.advance(1s);
  EXPECT_EQ(r.changes.count(), 2);
  EXPECT_EQ(r.d->Status().State, DownloadState::Idle);
  // Cancel during a frame, too: the pending quiet timer is stale.
  ASSERT_FALSE(r.d->Start());
  r.host(frame("|Ga|IGAME|L999"));
  r.d->Cancel();
  r.clock.advance(1s);
  EXPECT_EQ(r.changes.count(), 4);
  EXPECT_EQ(r.d->Status().State, DownloadState::Idle);
  ASSERT_FALSE(r.d->Start());
  r.host(frame("|Ga|IGAME|L999"));
  r.clock.advance(300ms);
  // Each Start's "*00" and the one answer: nothing from the stale timers.
  ASSERT_TRUE(r.wireIs("*00*00*00\x5f"));
  EXPECT_EQ(r.d->Status().Frames, 1);
}

TEST(Downloader, TakeOnlyWhenDoneAndOnce) {
  Rig r(30ms, 10s, true);
  EXPECT_FALSE(r.d->Take());  // idle
  ASSERT_FALSE(r.d->Start());
  EXPECT_FALSE(r.d->Take());  // running
  EXPECT_EQ(r.d->Status().State, DownloadState::Running);
  r.host(frame("|Ga|IGAME|L002"));
  r.frameIn("");  // an empty write is no host byte
  ASSERT_TRUE(r.wireIs("*00\x5f"));
  r.frameIn(lettered('b', "10 REM|L"));
  ASSERT_TRUE(r.wireIs("*00\x5f\x5f"));
  r.frameIn(lettered('c', "20 END|L|F"));
  ASSERT_TRUE(r.stateIs(DownloadState::Done));
  ASSERT_TRUE(r.changesAre(4));  // Start, two replies, done
  const int changes = r.changes.count();
  auto f = r.d->Take();
  ASSERT_TRUE(f);
  EXPECT_EQ(std::string(f->Data.begin(), f->Data.end()), "10 REM\r20 END\r");
  EXPECT_EQ(f->Frames, 2);
  EXPECT_EQ(r.d->Status().State, DownloadState::Idle);
  EXPECT_FALSE(r.d->Take());
  EXPECT_EQ(r.changes.count(), changes);  // Take does not report
}

TEST(Downloader, BytesWhileIdleReachTheScreenOnly) {
  Rig r(30ms, 200ms, true);
  r.host(frame("|Ga|IGAME|L999"));
  EXPECT_EQ(r.d->Cell(1, 0).Text, "T");  // the page shows "TELESOFTWARE" after the attribute
  EXPECT_EQ(r.d->Status().State, DownloadState::Idle);
  r.clock.advance(30ms);
  ASSERT_FALSE(r.d->Start());
  // What came before Start is not a frame: the host is asked again, never
  // answered with "#".
  r.clock.advance(200ms);
  ASSERT_TRUE(r.wireIs("*00*00"));
  EXPECT_EQ(r.d->Status().Frames, 0);
  EXPECT_TRUE(r.changesAre(2));
}

// A wrapper keeps what the wrapped emulation offers beyond the interface's
// defaults: the connection letter of a Teletel on its status row.
TEST(Downloader, PassesOnTheOptionalOperations) {
  auto d = NewDownloader(std::shared_ptr<Emulator>(NewTeletel()));
  d->SetConnected(true);
  EXPECT_EQ(d->Cell(38, 0).Text, "C");
  d->SetConnected(false);
  EXPECT_EQ(d->Cell(38, 0).Text, "F");
  d->Close();
}

TEST(Downloader, LongFrameIsCutAtTheCap) {
  Rig r(100ms, 10s, true);
  ASSERT_FALSE(r.d->Start());
  // A valid header preceded by more than the cap of page bytes: the block is
  // beyond what is collected, so the frame is asked for again.
  r.host(std::string(kMaxFrameBytes, 'x'));
  r.frameIn(frame("|Ga|IGAME|L999"));
  ASSERT_TRUE(r.wireIs("*00*00"));
  EXPECT_EQ(r.d->Status().Frames, 0);
}

// A host that announces 999 frames and never sends |F: the file stops at
// its cap and the download fails like any other.
TEST(Downloader, UnendingFileFailsAtTheCap) {
  Rig r(30ms, 10s, true);
  ASSERT_FALSE(r.d->Start());
  r.frameIn(frame("|Ga|IBIG|L999"));
  std::string want = "*00\x5f";
  ASSERT_TRUE(r.wireIs(want));
  const std::string content(1000000, 'A');  // an even count: its XOR is 0
  char letter = 'a';
  for (int i = 0; i < 20; ++i) {
    letter = letter == 'z' ? 'a' : char(letter + 1);
    r.frameIn(fmt::format("|A|G{}|I{}|Z{:03d}", letter, content, (('|' ^ 'G' ^ letter ^ '|' ^ 'I'))));
    if (i == 16) break;
    want += "\x5f";
    ASSERT_TRUE(r.wireIs(want)) << "frame " << i;
  }
  ASSERT_TRUE(r.stateIs(DownloadState::Failed));
  const DownloadStatus st = r.d->Status();
  EXPECT_TRUE(st.Err.Is(telesoftware::ErrFileTooLarge)) << st.Err.Text();
  EXPECT_NE(st.Err.Text().find("16 MiB"), std::string::npos);
  EXPECT_EQ(st.Frames, 17);  // the header and 16 frames of 1,000,000 bytes
}

TEST(Downloader, OperationsReachTheWrappedEmulation) {
  Rig r;
  EXPECT_EQ(r.d->Size(), (std::pair<int, int>{40, 24}));
  ASSERT_TRUE(r.d->FixedGrid());
  r.d->Key(KeyEnter, 0);
  r.d->Text("#*1");
  ASSERT_TRUE(r.wireIs("\x5f\x5f*1"));
}

// Host bytes, the timers and the UI's calls all at once (run under
// ThreadSanitizer in the thread build). The session's screen lock is stood
// in for by a shared mutex around Write and the cell queries.
TEST(Downloader, ConcurrentHostTimersAndUI) {
  Rig r(1ms, 3ms);
  std::shared_mutex screen;
  std::atomic<bool> stop{false};
  std::atomic<int> hostRounds{0}, uiRounds{0};
  std::jthread host([&] {
    const std::string header = frame("|Ga|IGAME|L999");
    int i = 0;
    while (!stop.load()) {
      std::unique_lock lk(screen);
      r.host(i++ % 3 ? lettered(char('b' + i % 3), "AB") : header);
      lk.unlock();
      ++hostRounds;
      std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
  });
  std::jthread ui([&] {
    int i = 0;
    while (!stop.load()) {
      switch (i++ % 4) {
        case 0: (void)r.d->Start(); break;
        case 1: (void)r.d->Status(); break;
        case 2: (void)r.d->Take(); break;
        case 3: if (i % 7 == 0) r.d->Cancel(); break;
      }
      std::shared_lock lk(screen);
      (void)r.d->Cell(1, 1);
      lk.unlock();
      ++uiRounds;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  // Until both sides have made many calls and the timers have fired
  // between them.
  const bool busy = r.changes.waitFor([&] {
    return hostRounds.load() >= 1500 && uiRounds.load() >= 1500 && r.changes.countLocked() > 50;
  });
  stop = true;
  host.join();
  ui.join();
  r.d->Cancel();
  ASSERT_TRUE(busy) << hostRounds.load() << " host writes, " << uiRounds.load() << " UI calls, " << r.changes.count()
                    << " changes";
  EXPECT_EQ(r.d->Status().State, DownloadState::Idle);
}

}  // namespace
}  // namespace terminal::videotex

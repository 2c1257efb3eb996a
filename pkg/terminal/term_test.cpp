#include "pkg/terminal/term.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <string>

#include "pkg/terminal/testsupport/fakes.hpp"

namespace terminal {
namespace {

using namespace terminal::testing;

// Counts redraw requests; tests can wait for one.
struct Counter {
  std::mutex m;
  std::condition_variable cv;
  int n = 0;
  void Add() {
    {
      std::lock_guard lk(m);
      n++;
    }
    cv.notify_all();
  }
  int Get() {
    std::lock_guard lk(m);
    return n;
  }
  bool WaitAbove(int v) {
    std::unique_lock lk(m);
    return cv.wait_for(lk, kWait, [&] { return n > v; });
  }
};

struct Session {
  std::shared_ptr<FakeEmu> emu;
  std::shared_ptr<SockTransport> tr;
  std::shared_ptr<Counter> changes = std::make_shared<Counter>();
  std::shared_ptr<Term> t;

  explicit Session(std::shared_ptr<FakeEmu> e = std::make_shared<FakeEmu>(80, 24),
                   std::shared_ptr<SockTransport> s = std::make_shared<SockTransport>())
      : emu(std::move(e)), tr(std::move(s)) {
    auto c = changes;
    t = Term::NewWith(emu, tr, [c] { c->Add(); });
  }
  ~Session() {
    if (t) t->Close();
  }
};

TEST(TermResize, Table) {
  struct Case {
    const char* name;
    int cols, rows;
    bool fixed;
    bool applied;
  } cases[] = {
      {"zero columns", 0, 30, false, false},
      {"negative rows", 100, -1, false, false},
      {"same size", 80, 24, false, false},
      {"new size", 100, 30, false, true},
      {"fixed grid", 100, 30, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto emu = std::make_shared<FakeEmu>(80, 24);
    if (c.fixed) emu->grid_ = terminal::FixedGrid{80, 24, 0.5f, nullptr};
    Session s(emu);
    ASSERT_EQ(s.tr->Resizes().size(), 1u);  // NewWith tells the host the size
    EXPECT_EQ(s.tr->Resizes()[0], std::make_pair(80, 24));
    int before = s.changes->Get();
    s.t->Resize(c.cols, c.rows);
    EXPECT_EQ(emu->resizes.load(), c.applied ? 1 : 0);
    EXPECT_EQ(s.tr->Resizes().size(), c.applied ? 2u : 1u);
    EXPECT_EQ(s.changes->Get() - before, c.applied ? 1 : 0);
    if (c.applied) {
      EXPECT_EQ(s.t->Size(), std::make_pair(c.cols, c.rows));
    }
  }
}

// Scrollback line i reads "sb<i>", screen row r reads "row<r>".
std::shared_ptr<FakeEmu> Numbered(int cols, int rows, int S) {
  auto emu = std::make_shared<FakeEmu>(cols, rows);
  for (int i = 0; i < S; i++) emu->AddScrollback("sb" + std::to_string(i));
  for (int r = 0; r < rows; r++) emu->SetRow(r, "row" + std::to_string(r));
  return emu;
}

std::string RowText(const ScreenSnapshot& snap, int r) {
  std::string s;
  for (int x = 0; x < snap.Cols; x++)
    if (const Cell c = snap.CellAt(x, r); c.Width != 0) s += c.Text;
  return s.substr(0, s.find(' '));
}

TEST(TermSnapshot, OffsetsAndCursorRows) {
  struct Case {
    const char* name;
    int S;
    bool alt;
    int scroll;
    int cy;
    std::string firstRow;
    int cursorY;
    bool visible;
  } cases[] = {
      {"negative scroll is 0", 40, false, -5, 3, "row0", 3, true},
      {"no scroll", 40, false, 0, 3, "row0", 3, true},
      {"scroll past the scrollback", 40, false, 100, 3, "sb0", 43, false},
      {"scroll 2", 40, false, 2, 3, "sb38", 5, true},
      {"alternate screen ignores scroll", 40, true, 7, 3, "row0", 3, true},
      {"cursor pushed off the bottom", 40, false, 1, 9, "sb39", 10, false},
      {"no scrollback", 0, false, 5, 9, "row0", 9, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto emu = Numbered(20, 10, c.S);
    emu->alt_ = c.alt;
    emu->cy_ = c.cy;
    emu->cx_ = 4;
    Session s(emu);
    auto snap = s.t->Snapshot(c.scroll);
    EXPECT_EQ(snap.Cols, 20);
    EXPECT_EQ(snap.Rows, 10);
    ASSERT_EQ(snap.Cells.size(), 200u);
    EXPECT_EQ(RowText(snap, 0), c.firstRow);
    EXPECT_EQ(snap.CursorX, 4);
    EXPECT_EQ(snap.CursorY, c.cursorY);
    EXPECT_EQ(snap.CursorVisible, c.visible);
    EXPECT_EQ(snap.ScrollbackLen, c.S);
    EXPECT_EQ(snap.AltScreen, c.alt);
    EXPECT_EQ(snap.TopLine, s.t->TopLine(c.scroll));
    EXPECT_FALSE(snap.Grid);
  }
  // Scrolled by 100 over 40 lines, the window holds lines 0..rows-1.
  Session s(Numbered(20, 10, 40));
  auto snap = s.t->Snapshot(100);
  for (int i = 0; i < 10; i++) EXPECT_EQ(RowText(snap, i), "sb" + std::to_string(i));
}

TEST(TermSnapshot, HiddenCursorFixedGridAndCursorColour) {
  struct ColouredEmu : FakeEmu {
    ColouredEmu() : FakeEmu(80, 24) {}
    std::optional<NRGBA> CursorColour() override { return NRGBA{255, 0, 0, 255}; }
  };
  auto emu = std::make_shared<ColouredEmu>();
  emu->grid_ = terminal::FixedGrid{40, 24, 0.6f, nullptr};
  Session s(emu);
  emu->cb.CursorVisible(false);
  auto snap = s.t->Snapshot(0);
  EXPECT_FALSE(snap.CursorVisible);
  EXPECT_TRUE(snap.HasCursorColour);
  EXPECT_EQ(snap.CursorColour, (NRGBA{255, 0, 0, 255}));
  ASSERT_TRUE(snap.Grid);
  EXPECT_EQ(snap.Grid->Cols, 40);
  emu->cb.CursorVisible(true);
  EXPECT_TRUE(s.t->Snapshot(0).CursorVisible);
}

TEST(TermSnapshot, GraphicsKeptOrLeftOut) {
  auto img = std::make_shared<const Bitmap>();
  struct Case {
    const char* name;
    bool image;
    int line, rows;
    bool kept;
    int snapLine;
  } cases[] = {
      // S = 30 scrollback lines, 10 rows, scroll 5: the window's top is line 25.
      {"image ending at the window's first row", true, 20, 5, false, 0},
      {"image reaching one row into the window", true, 20, 6, true, -5},
      {"image inside", true, 27, 2, true, 2},
      {"image starting on the last row", true, 34, 3, true, 9},
      {"image below the window", true, 35, 1, false, 0},
      {"plot far outside is kept unchanged", false, 3, 1, true, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto emu = Numbered(20, 10, 30);
    Graphic g;
    if (c.image) g.Image = img;
    g.Line = c.line;
    g.Rows = c.rows;
    emu->graphics_ = {g};
    Session s(emu);
    auto snap = s.t->Snapshot(5);
    ASSERT_EQ(snap.Graphics.size(), c.kept ? 1u : 0u);
    if (c.kept) {
      EXPECT_EQ(snap.Graphics[0].Line, c.snapLine);
      EXPECT_EQ(snap.Graphics[0].Image, g.Image);  // shared, not copied
    }
  }
}

TEST(TermClose, TwiceClosesOnceAndReportsTheFirstError) {
  auto tr = std::make_shared<SockTransport>();
  tr->closeErr = base::Error::New("close failed");
  Session s(std::make_shared<FakeEmu>(80, 24), tr);
  auto err = s.t->Close();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "close failed");
  EXPECT_FALSE(s.t->Close());
  EXPECT_EQ(tr->closes.load(), 1);
  EXPECT_EQ(s.emu->closes.load(), 1);
  ASSERT_TRUE(s.t->Done().WaitFor(kWait));
  s.t.reset();  // joins the threads
  EXPECT_EQ(tr->closes.load(), 1);
  EXPECT_EQ(s.emu->closes.load(), 1);
}

// The names of this process's threads, as the kernel reports them.
std::multiset<std::string> threadNames() {
  std::multiset<std::string> names;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream in(e.path() / "comm");
    std::string n;
    if (std::getline(in, n)) names.insert(n);
  }
  return names;
}

TEST(TermThreads, EachNamesItselfAndTheNamesGoWithTheSession) {
  const char* kNames[] = {"qd-reader", "qd-feeder", "qd-emureader", "qd-writer"};
  auto count = [&] {
    auto names = threadNames();
    size_t n = 0;
    for (const char* k : kNames) n += names.count(k);
    return n;
  };
  ASSERT_EQ(count(), 0u);
  {
    Session s;
    waitUntil([&] { return count() >= 4; });
    auto names = threadNames();
    for (const char* k : kNames) EXPECT_EQ(names.count(k), 1u) << k;
    s.t->Close();
    ASSERT_TRUE(s.t->Done().WaitFor(kWait));
    s.t.reset();  // joins the threads
  }
  EXPECT_EQ(count(), 0u);
}

TEST(TermExited, WithAndWithoutWait) {
  struct Case {
    const char* name;
    bool waiter;
  } cases[] = {{"network transport with Wait", true}, {"transport without Wait", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::shared_ptr<SockTransport> tr =
        c.waiter ? std::make_shared<WaitingSockTransport>() : std::make_shared<SockTransport>();
    Session s(std::make_shared<FakeEmu>(80, 24), tr);
    auto before = s.t->Exited();
    EXPECT_FALSE(before.Exited);
    EXPECT_EQ(before.Code, 0);
    EXPECT_FALSE(before.Err);
    int changes = s.changes->Get();
    tr->ClosePeer();  // the host hangs up
    ASSERT_TRUE(s.t->Done().WaitFor(kWait));
    for (int i = 0; i < 2; i++) {  // stays the same once true
      auto e = s.t->Exited();
      EXPECT_TRUE(e.Exited);
      EXPECT_EQ(e.Code, 0);
      if (c.waiter) {
        EXPECT_TRUE(base::Is(e.Err, ErrTestClosed));
      } else {
        EXPECT_FALSE(e.Err);
      }
    }
    EXPECT_TRUE(s.changes->WaitAbove(changes));
  }
}

TEST(TermFinish, ReleasingAClosedSessionNeverWaitsForItsEnd) {
  // A program that ignores the hang-up: Wait answers only when the test
  // lets it, as a pseudo-terminal's does once the close escalation ends.
  struct SlowExit : SockTransport {
    base::Event exited;
    std::pair<int, base::Error> Wait() override {
      exited.Wait();
      return {0, {}};
    }
  };
  auto tr = std::make_shared<SlowExit>();
  auto t = Term::NewWith(std::make_shared<FakeEmu>(80, 24), tr, [] {});
  std::weak_ptr<Term> weak = t;
  // The window's release of a closed tab, on its UI thread.
  auto release = std::async(std::launch::async, [t = std::move(t)]() mutable { Term::Finish(std::move(t)); });
  ASSERT_EQ(release.wait_for(kWait), std::future_status::ready) << "the release waited for the program's end";
  EXPECT_EQ(tr->closes.load(), 1);
  EXPECT_FALSE(weak.expired()) << "the session is still ending";
  tr->exited.Fire();
  for (auto deadline = std::chrono::steady_clock::now() + kWait; !weak.expired();) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the finished session was never released";
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

TEST(TermInput, EmptyTextIgnoredEmptyPastePassed) {
  Session s;
  s.t->Text("");
  s.t->Paste("");
  EXPECT_EQ(s.emu->texts.load(), 0);
  EXPECT_EQ(s.emu->pastes.load(), 1);
  s.t->Text("hi");
  EXPECT_EQ(s.emu->texts.load(), 1);
}

TEST(TermInput, KeysAndTextReachTheHostInOrder) {
  Session s;
  s.t->Key('a', 0);
  s.t->Text("bc");
  s.t->Paste("d");
  EXPECT_EQ(ReadPeer(s.tr->Peer(), 4), "abcd");
}

TEST(TermOutput, HostOutputReachesTheEmulationAndAsksForARedraw) {
  Session s;
  WritePeer(s.tr->Peer(), "hello");
  ASSERT_TRUE(s.emu->WaitWritten("hello"));
  EXPECT_TRUE(s.changes->WaitAbove(0));
}

TEST(TermReset, WritesTheResetBytes) {
  Session s;
  int changes = s.changes->Get();
  s.t->Reset();
  EXPECT_EQ(s.emu->Written(), std::string("\x1b" "c\x1b[H\x1b[2J\x1b[3J"));
  EXPECT_EQ(s.emu->Written().size(), 13u);
  EXPECT_EQ(s.changes->Get() - changes, 1);
}

TEST(TermNotifications, TitleShapeAndCursor) {
  Session s;
  EXPECT_EQ(s.t->Title(), "");
  int changes = s.changes->Get();
  s.emu->cb.Title("build");
  s.emu->cb.PointerShape("text");
  EXPECT_EQ(s.t->Title(), "build");
  EXPECT_EQ(s.t->PointerShape(), "text");
  EXPECT_EQ(s.changes->Get() - changes, 2);
  s.emu->cb.CursorVisible(false);
  EXPECT_EQ(s.changes->Get() - changes, 2);  // no redraw for the cursor flag
}

TEST(TermOptional, DefaultsWithoutTheInterfaces) {
  Session s;
  EXPECT_FALSE(s.t->GIN());
  EXPECT_EQ(s.t->Animating(), std::chrono::nanoseconds::zero());
  EXPECT_FALSE(s.t->HasPlot());
  EXPECT_FALSE(s.t->PlotSVG());
  EXPECT_FALSE(s.t->DefaultColours());
  EXPECT_FALSE(s.t->MouseMotionTracking());
  s.t->Focus(true);
  s.t->KeyRelease('a', 0);
  s.t->SetCellPixels(8, 16);
  s.t->Pointer(0.5f, 0.5f, MousePress, 0);
}

TEST(TermOptional, ConnectionLightAndExtras) {
  struct RichEmu : FakeEmu {
    RichEmu() : FakeEmu(80, 24) {}
    std::mutex m;
    std::vector<bool> lights;
    std::pair<int, int> px;
    bool focused = false;
    int pointers = 0;
    void SetConnected(bool on) override {
      std::lock_guard lk(m);
      lights.push_back(on);
    }
    void SetCellPixels(int w, int h) override { px = {w, h}; }
    void Focus(bool f) override { focused = f; }
    bool GIN() override { return true; }
    bool Pointer(float, float, MouseKind, int) override {
      pointers++;
      return true;
    }
    std::chrono::nanoseconds Animating() override { return std::chrono::milliseconds(40); }
  };
  auto emu = std::make_shared<RichEmu>();
  Session s(emu, std::make_shared<SockTransport>());
  s.t->SetCellPixels(9, 18);
  s.t->Focus(true);
  int changes = s.changes->Get();
  s.t->Pointer(0.1f, 0.2f, MouseMotion, -1);
  EXPECT_EQ(emu->px, std::make_pair(9, 18));
  EXPECT_TRUE(emu->focused);
  EXPECT_EQ(emu->pointers, 1);
  EXPECT_EQ(s.changes->Get() - changes, 1);
  EXPECT_TRUE(s.t->GIN());
  EXPECT_EQ(s.t->Animating(), std::chrono::milliseconds(40));
  s.tr->ClosePeer();
  ASSERT_TRUE(s.t->Done().WaitFor(kWait));
  std::lock_guard lk(emu->m);
  EXPECT_EQ(emu->lights, (std::vector<bool>{true, false}));
}

TEST(Outbox, LimitDropsWholeChunksThatDoNotFit) {
  outbox ob;
  std::vector<uint8_t> big(outbox::kOutboxLimit - 10, 'x');
  ob.put(big);
  EXPECT_EQ(ob.size(), outbox::kOutboxLimit - 10);
  std::vector<uint8_t> eleven(11, 'y'), ten(10, 'z');
  ob.put(eleven);  // would pass the limit: dropped
  EXPECT_EQ(ob.size(), outbox::kOutboxLimit - 10);
  ob.put(ten);  // fits exactly
  EXPECT_EQ(ob.size(), outbox::kOutboxLimit);
  ob.put(std::vector<uint8_t>(1, 'w'));
  EXPECT_EQ(ob.size(), outbox::kOutboxLimit);
  EXPECT_EQ(ob.take()->size(), big.size());
  EXPECT_EQ(*ob.take(), ten);
  EXPECT_FALSE(ob.take());
  EXPECT_EQ(ob.size(), 0u);
}

TEST(Outbox, SignalsCoalesce) {
  outbox ob;
  ob.put(std::vector<uint8_t>{1});
  ob.put(std::vector<uint8_t>{2});
  ob.wait([] { return false; });  // the two signals are one, consumed here
  int checks = 0;
  ob.wait([&] { return ++checks > 0; });  // nothing pending: only the stop condition ends it
  EXPECT_EQ(checks, 1);
  EXPECT_EQ(ob.take()->at(0), 1);
  EXPECT_EQ(ob.take()->at(0), 2);
}

std::vector<uint8_t> Bytes(std::string_view s) { return std::vector<uint8_t>(s.begin(), s.end()); }

std::string Joined(const std::vector<std::vector<uint8_t>>& chunks) {
  std::string out;
  for (auto& c : chunks) out.append(c.begin(), c.end());
  return out;
}

TEST(Inbox, KeepsOrderAndHandsOutWholeChunksUpToTheBatch) {
  Inbox in;
  for (auto s : {"a", "bb", "", "ccc", "dddd"}) ASSERT_TRUE(in.put(Bytes(s)));
  EXPECT_EQ(in.size(), 10u);
  std::vector<std::vector<uint8_t>> got;
  ASSERT_TRUE(in.take(got, 3));
  EXPECT_EQ(got.size(), 2u);  // the empty chunk was never queued
  EXPECT_EQ(Joined(got), "abb");
  got.clear();
  ASSERT_TRUE(in.take(got, 1));  // a chunk larger than the batch still comes, alone
  EXPECT_EQ(Joined(got), "ccc");
  in.finish();
  EXPECT_FALSE(in.put(Bytes("late")));
  got.clear();
  ASSERT_TRUE(in.take(got, 100));  // what waited before the end is still handed out
  EXPECT_EQ(Joined(got), "dddd");
  EXPECT_FALSE(in.take(got, 100));
  EXPECT_EQ(in.size(), 0u);
}

TEST(Inbox, AFullInboxHoldsTheReaderUntilTheFeederTakes) {
  Inbox in;
  ASSERT_TRUE(in.waitRoom());
  in.put(std::vector<uint8_t>(Inbox::kInboxLimit - 1, 'x'));
  ASSERT_TRUE(in.waitRoom());  // one byte short of the limit: room
  in.put(Bytes("yz"));
  auto reader = std::async(std::launch::async, [&] { return in.waitRoom(); });
  EXPECT_EQ(reader.wait_for(100ms), std::future_status::timeout) << "read past the limit";
  std::vector<std::vector<uint8_t>> got;
  ASSERT_TRUE(in.take(got, 1));
  ASSERT_EQ(reader.wait_for(kWait), std::future_status::ready);
  EXPECT_TRUE(reader.get());
  EXPECT_EQ(in.size(), 2u);
}

TEST(Inbox, CloseWakesABlockedReaderAndFinishABlockedFeeder) {
  Inbox in;
  in.put(std::vector<uint8_t>(Inbox::kInboxLimit, 'x'));
  auto reader = std::async(std::launch::async, [&] { return in.waitRoom(); });
  in.close();
  ASSERT_EQ(reader.wait_for(kWait), std::future_status::ready);
  EXPECT_FALSE(reader.get());
  EXPECT_FALSE(in.put(Bytes("after")));

  std::vector<std::vector<uint8_t>> got;
  ASSERT_TRUE(in.take(got, Inbox::kInboxLimit));  // queued before the close: still handed out
  auto feeder = std::async(std::launch::async, [&] {
    std::vector<std::vector<uint8_t>> more;
    return in.take(more, 100);
  });
  EXPECT_EQ(feeder.wait_for(100ms), std::future_status::timeout) << "the feeder ended before the reader";
  in.finish();
  ASSERT_EQ(feeder.wait_for(kWait), std::future_status::ready);
  EXPECT_FALSE(feeder.get());
}

// A transport that hands out total bytes of a fixed pattern, as much as each
// read asks for, then the end of the connection; it counts what was read.
class PatternTransport : public Transport {
 public:
  explicit PatternTransport(size_t total) : total_(total) {}
  static uint8_t At(size_t i) { return uint8_t('a' + (i * 7 + i / 251) % 26); }
  std::atomic<size_t> read{0};
  std::atomic<bool> closed{false};

  base::Error Close() override {
    closed = true;
    return {};
  }
  base::Result<size_t> Read(std::span<uint8_t> buf) override {
    size_t at = read.load();
    if (at >= total_ || closed) return base::Fail(base::ErrEOF);
    size_t n = std::min(buf.size(), total_ - at);
    for (size_t k = 0; k < n; k++) buf[k] = At(at + k);
    read = at + n;
    return n;
  }
  base::Error Resize(int, int) override { return {}; }
  base::Result<size_t> Write(std::span<const uint8_t> data) override { return data.size(); }

 private:
  size_t total_;
};

// An emulation whose host output waits at a gate the test opens.
struct StalledEmu : FakeEmu {
  StalledEmu() : FakeEmu(80, 24) {}
  std::mutex gm;
  std::condition_variable gcv;
  bool open = false;
  void Open() {
    {
      std::lock_guard lk(gm);
      open = true;
    }
    gcv.notify_all();
  }
  base::Result<size_t> Write(std::span<const uint8_t> data) override {
    {
      std::unique_lock lk(gm);
      gcv.wait(lk, [&] { return open; });
    }
    return FakeEmu::Write(data);
  }
};

// The reader stops reading while the emulation is stalled and the inbox is
// full, so memory stays bounded; once the emulation goes on, every byte
// arrives in order, and the session ends only after the last one.
TEST(TermOutput, ReaderStopsAtTheQueueLimitAndLosesNothingOnceTheEmulationGoesOn) {
  constexpr size_t kTotal = 3 * Inbox::kInboxLimit;
  auto emu = std::make_shared<StalledEmu>();
  auto tr = std::make_shared<PatternTransport>(kTotal);
  auto t = Term::NewWith(emu, tr, nullptr);
  // One batch stuck in the emulation, the inbox full behind it.
  constexpr size_t kMost = Term::kFeedBatch + Inbox::kInboxLimit + Term::kReadBuffer;
  auto deadline = std::chrono::steady_clock::now() + kWait;
  while (tr->read.load() < Inbox::kInboxLimit && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(1ms);
  ASSERT_GE(tr->read.load(), Inbox::kInboxLimit);
  for (int i = 0; i < 50; i++) {
    ASSERT_LE(tr->read.load(), kMost) << "read on past the queue limit";
    std::this_thread::sleep_for(2ms);
  }
  EXPECT_FALSE(t->Done().Fired());

  emu->Open();
  ASSERT_TRUE(t->Done().WaitFor(6 * kWait));  // megabytes through a fake: slow under a sanitizer
  std::string got = emu->Written();  // complete when the session has ended
  ASSERT_EQ(got.size(), kTotal);
  std::string want(kTotal, '\0');
  for (size_t i = 0; i < kTotal; i++) want[i] = char(PatternTransport::At(i));
  auto diff = std::mismatch(got.begin(), got.end(), want.begin());
  EXPECT_EQ(diff.first, got.end()) << "first difference at byte " << (diff.first - got.begin());
  t->Close();
  t.reset();
}

// Closing a session whose emulation is stalled behind a full inbox stops
// the reader at once; the session ends when the emulation goes on.
TEST(TermOutput, CloseStopsAReaderWaitingBehindAStalledEmulation) {
  auto emu = std::make_shared<StalledEmu>();
  auto tr = std::make_shared<PatternTransport>(64 * Inbox::kInboxLimit);
  auto t = Term::NewWith(emu, tr, nullptr);
  auto deadline = std::chrono::steady_clock::now() + kWait;
  while (tr->read.load() < Inbox::kInboxLimit && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(1ms);
  t->Close();
  emu->Open();
  ASSERT_TRUE(t->Done().WaitFor(kWait));
  EXPECT_LE(emu->WrittenSize(), Term::kFeedBatch + Inbox::kInboxLimit + Term::kReadBuffer);
  t.reset();
}

// Types into a session every couple of milliseconds until stopped: the user
// at work in the shown tab.
class Typist {
 public:
  explicit Typist(std::shared_ptr<Term> t)
      : thread_([t = std::move(t)](std::stop_token st) {
          while (!st.stop_requested()) {
            t->Text("k");
            std::this_thread::sleep_for(2ms);
          }
        }) {}

 private:
  std::jthread thread_;
};

// Host output of a hidden session waits until the user's input is
// kGiveWay old: the output arrives after the input, so it can't be handed
// on before then.
TEST(TermGiveWay, HiddenSessionsOutputWaitsAfterInput) {
  Session typing, hidden;
  hidden.t->SetShown(false);
  auto t0 = std::chrono::steady_clock::now();
  typing.t->Text("k");
  WritePeer(hidden.tr->Peer(), "after the key");
  ASSERT_TRUE(hidden.emu->WaitWritten("after the key"));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, Term::kGiveWay);
}

// While the user keeps typing, a hidden session's flood waits; shown again,
// it goes on at once, every byte in order, and it ends normally.
TEST(TermGiveWay, ShowingTheSessionEndsTheWaitAndLosesNothing) {
  constexpr size_t kTotal = 4 * Term::kReadBuffer + 1234;
  auto emu = std::make_shared<FakeEmu>(80, 24);
  auto tr = std::make_shared<PatternTransport>(kTotal);
  Session typing;
  {
    Typist user(typing.t);
    auto t = Term::NewWith(emu, tr, nullptr);
    t->SetShown(false);
    auto deadline = std::chrono::steady_clock::now() + kWait;
    while (tr->read.load() < kTotal && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(tr->read.load(), kTotal) << "the reader goes on while the feeder waits";
    t->SetShown(true);
    ASSERT_TRUE(t->Done().WaitFor(kWait)) << "a shown session does not give way";
    t->Close();
  }
  std::string got = emu->Written();
  ASSERT_EQ(got.size(), kTotal);
  for (size_t i = 0; i < kTotal; i++) ASSERT_EQ(uint8_t(got[i]), PatternTransport::At(i)) << "byte " << i;
}

// Closing a hidden session while the user types ends it without waiting for
// a pause in the typing.
TEST(TermGiveWay, CloseEndsAHiddenSessionWhileTheUserTypes) {
  auto emu = std::make_shared<FakeEmu>(80, 24);
  auto tr = std::make_shared<PatternTransport>(64 * Inbox::kInboxLimit);
  Session typing;
  auto t = Term::NewWith(emu, tr, nullptr);
  t->SetShown(false);
  Typist user(typing.t);
  auto deadline = std::chrono::steady_clock::now() + kWait;
  while (tr->read.load() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  t->Close();
  EXPECT_TRUE(t->Done().WaitFor(kWait));
}

// A transport whose writes fail while its reads still block used to leave a
// session that looked alive and silently dropped every key. The first write
// error now closes the transport, so the session ends with that error.
TEST(TermWriteError, ClosesTheTransportAndEndsTheSessionWithTheError) {
  Session s;
  ASSERT_EQ(::shutdown(s.tr->Peer(), SHUT_RD), 0);  // the host stops reading: our writes fail
  s.t->Key('a', 0);
  ASSERT_TRUE(s.t->Done().WaitFor(kWait));
  auto e = s.t->Exited();
  EXPECT_TRUE(e.Exited);
  ASSERT_TRUE(e.Err);
  EXPECT_NE(e.Err.Text().find("write"), std::string::npos) << e.Err.Text();
  EXPECT_EQ(s.tr->closes.load(), 1);
  EXPECT_FALSE(s.t->Close());  // the transport was closed already, without error
  EXPECT_EQ(s.tr->closes.load(), 1);
}

TEST(TermWriteError, OurOwnCloseIsNotReportedAsAWriteError) {
  auto tr = std::make_shared<WaitingSockTransport>();
  Session s(std::make_shared<FakeEmu>(80, 24), tr);
  s.t->Close();
  ASSERT_TRUE(s.t->Done().WaitFor(kWait));
  EXPECT_TRUE(base::Is(s.t->Exited().Err, ErrTestClosed));
}

}  // namespace
}  // namespace terminal

namespace terminal {
namespace {

using namespace terminal::testing;

// An emulation that hands its bytes over synchronously: Key returns only
// once Read has taken them (as the xterm emulation does).
struct HandOverEmu : FakeEmu {
  HandOverEmu() : FakeEmu(80, 24) {}
  std::mutex hm;
  std::condition_variable hcv;
  std::string pending;
  bool closed = false;

  void Key(terminal::Key, terminal::Mod) override {
    std::unique_lock lk(hm);
    pending.assign(1024, 'k');
    hcv.notify_all();
    hcv.wait(lk, [&] { return pending.empty() || closed; });
  }
  base::Result<size_t> Read(std::span<uint8_t> buf) override {
    std::unique_lock lk(hm);
    hcv.wait(lk, [&] { return !pending.empty() || closed; });
    if (pending.empty()) return base::Fail(base::ErrEOF);
    size_t n = std::min(buf.size(), pending.size());
    std::copy_n(pending.begin(), n, buf.begin());
    pending.erase(0, n);
    hcv.notify_all();
    return n;
  }
  base::Error Close() override {
    {
      std::lock_guard lk(hm);
      closed = true;
    }
    hcv.notify_all();
    return {};
  }
};

// The host stops reading: the writer blocks in the transport, yet typing
// must not: the emulator reader only queues (up to the outbox limit).
TEST(TermHandOver, TypingNeverWaitsForAStalledHost) {
  auto emu = std::make_shared<HandOverEmu>();
  auto tr = std::make_shared<SockTransport>();
  auto t = Term::NewWith(emu, tr, nullptr);
  auto typing = std::async(std::launch::async, [&] {
    for (int i = 0; i < 4096; i++) t->Key('k', 0);  // 4 MiB, far beyond the socket's buffer
  });
  ASSERT_EQ(typing.wait_for(60s), std::future_status::ready) << "a key waited for the host";
  // While a transfer holds the line, the handed-over bytes are dropped and
  // typing still returns.
  auto lease = t->TakeLine([](std::vector<uint8_t>) {}, nullptr);
  ASSERT_TRUE(lease);
  t->Key('k', 0);
  lease->Release();
  t->Close();  // wakes the writer blocked in the transport
  ASSERT_TRUE(t->Done().WaitFor(kWait));
  t.reset();
}

}  // namespace
}  // namespace terminal

/*
 * Checks how transfer starts are found in host output and how the line is lent to a transfer. The
 * first tests call indexStart and partialStart on plain byte strings. The later ones push chunks
 * through a ScriptTransport into a Term and compare what reached the FakeEmu's screen with what
 * the handler or the lease's feed received. Handlers run on the session's own threads, so results
 * are passed to the test under a mutex and condition variable, and sessions are closed and dropped
 * before that state is read for the last time or destroyed.
 */
#include "pkg/terminal/transfer.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <vector>

#include "pkg/terminal/term.hpp"
#include "pkg/terminal/testsupport/fakes.hpp"

namespace terminal {
namespace {

using namespace terminal::testing;
using Bytes = std::string;

// The span points into s, so the string must live as long as the span is used; a temporary lasts
// until the end of the full expression, which is enough for a call argument.
std::span<const uint8_t> B(const Bytes& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// The literal is split after \x18 because B and 0 are hex digits and would otherwise be read as
// part of the escape.
const Bytes ZRQINIT = "**\x18" "B00";
const Bytes ZRINIT = "**\x18" "B01";

// A ZMODEM start needs six bytes, since the sixth tells the two directions apart, and a Kermit
// start four. In "\x01\x01( S" the first SOH fails because the second is no valid length, and the
// scan must resume at offset 1, not past the bytes it looked at.
TEST(IndexStart, Table) {
  struct Case {
    const char* name;
    Bytes p;
    ptrdiff_t at;
    TransferStart kind;
  } cases[] = {
      {"ZRQINIT after text", "hi " + ZRQINIT + "000000", 3, HostSendsZmodem},
      {"ZRINIT", ZRINIT + "00000023be50", 0, HostReceivesZmodem},
      {"ZMODEM frame type 02 is no start", Bytes("**\x18" "B02"), -1, HostSendsZmodem},
      {"ZMODEM lead-in too short", Bytes("**\x18" "B0"), -1, HostSendsZmodem},
      {"Kermit NAK of packet 0", Bytes("\x01# N"), 0, HostReceivesKermit},
      {"Kermit NAK with another length", Bytes("\x01$ N"), -1, HostSendsZmodem},
      {"Kermit Send-Init", Bytes("x\x01( S~"), 1, HostSendsKermit},
      {"Kermit length below 0x23", Bytes("\x01! S"), -1, HostSendsZmodem},
      {"Kermit length above 0x7E", Bytes("\x01\x7f S"), -1, HostSendsZmodem},
      {"Kermit sequence not 0", Bytes("\x01(!S"), -1, HostSendsZmodem},
      {"the earliest start wins", Bytes("\x01# N") + ZRQINIT, 0, HostReceivesKermit},
      {"a failed SOH does not hide a later start", Bytes("\x01\x01( S"), 1, HostSendsKermit},
      {"plain text", "hello world", -1, HostSendsZmodem},
  };
  // The kind is compared only on a hit, since it means nothing when the position is -1.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [at, kind] = indexStart(B(c.p));
    EXPECT_EQ(at, c.at);
    if (c.at >= 0) {
      EXPECT_EQ(kind, c.kind);
    }
  }
}

// The scan in its plainest form, position by position: indexStart skips
// ahead with memchr and must agree with it on every input.
std::pair<ptrdiff_t, TransferStart> naiveIndexStart(const Bytes& p) {
  for (size_t i = 0; i < p.size(); i++) {
    size_t left = p.size() - i;
    if (p[i] == '*' && left >= 6 && p.compare(i, 5, "**\x18" "B0") == 0) {
      if (p[i + 5] == '0') return {i, HostSendsZmodem};
      if (p[i + 5] == '1') return {i, HostReceivesZmodem};
    }
    if (p[i] == '\x01' && left >= 4) {
      unsigned char L = static_cast<unsigned char>(p[i + 1]);
      // Leaving the round here loses nothing: this position holds SOH, so no ZMODEM start can
      // begin at it.
      if (L < 0x23 || L > 0x7E || p[i + 2] != ' ') continue;
      if (p[i + 3] == 'N' && L == '#') return {i, HostReceivesKermit};
      if (p[i + 3] == 'S') return {i, HostSendsKermit};
    }
  }
  return {-1, HostSendsZmodem};
}

// The alphabet is made of the bytes that starts consist of, plus '(' and 'x', so complete starts
// and near misses turn up often in strings of 0 to 23 bytes. The fixed seed gives the same inputs
// on each run, so a failure can be repeated.
TEST(IndexStart, AgreesWithThePlainScanOnRandomInput) {
  const char alphabet[] = {'*', '\x18', 'B', '0', '1', '\x01', '#', ' ', 'N', 'S', '(', 'x'};
  std::mt19937 rng(42);
  for (int round = 0; round < 20000; round++) {
    Bytes p(rng() % 24, ' ');
    for (auto& c : p) c = alphabet[rng() % sizeof alphabet];
    auto want = naiveIndexStart(p);
    auto got = indexStart(B(p));
    ASSERT_EQ(got.first, want.first) << ::testing::PrintToString(p);
    if (want.first >= 0) {
      ASSERT_EQ(got.second, want.second) << ::testing::PrintToString(p);
    }
  }
}

// The result is the longest tail that could still grow into a start: "abc**" gives 2, not 1. In
// "\x01(!" the tail of three fails on '!', and neither "(!" nor "!" begins with SOH, so nothing is
// held. A complete start gives 0 because its last byte begins no start; show looks for whole
// starts first.
TEST(PartialStart, Table) {
  struct Case {
    const char* name;
    Bytes p;
    size_t k;
  } cases[] = {
      {"single star", "abc*", 1},
      {"two stars", "abc**", 2},
      {"stars and ZDLE", "abc**\x18", 3},
      {"up to B", "**\x18" "B", 4},
      {"five bytes", "x**\x18" "B0", 5},
      {"complete start is not partial", "**\x18" "B00", 0},
      {"SOH alone", "text\x01", 1},
      {"SOH and a length", "text\x01(", 2},
      {"SOH, length and sequence 0", "text\x01( ", 3},
      {"SOH and a bad length", "text\x01!", 0},
      {"SOH, length and a bad sequence", "\x01(!", 0},
      {"nothing", "text", 0},
      {"empty", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(partialStart(B(c.p)), c.k);
  }
}

// A session over a scripted transport, with a handler that records starts.
struct ScanSession {
  std::shared_ptr<FakeEmu> emu = std::make_shared<FakeEmu>(80, 24);
  std::shared_ptr<ScriptTransport> tr = std::make_shared<ScriptTransport>();
  std::shared_ptr<Term> t;
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::pair<TransferStart, Bytes>> starts;

  // Without a handler the session writes host output straight to the screen. The handler captures
  // this, which stays valid because the mutex member makes the struct impossible to copy or move.
  explicit ScanSession(bool handler = true) {
    t = Term::NewWith(emu, tr, nullptr);
    if (handler) {
      t->SetTransferHandler([this](TransferStart k, std::vector<uint8_t> b) {
        {
          std::lock_guard lk(m);
          starts.emplace_back(k, Bytes(b.begin(), b.end()));
        }
        cv.notify_all();
      });
    }
  }
  ~ScanSession() {
    t->Close();
    t.reset();  // joins the reader before the handler's state goes
  }
  // Once this returns true, the text before the start is already on the screen, because show
  // writes it before calling the handler. Tests may therefore compare Written() at once.
  bool WaitStart() {
    std::unique_lock lk(m);
    return cv.wait_for(lk, kWait, [&] { return !starts.empty(); });
  }
};

TEST(TransferScan, StartAfterTextInOneChunk) {
  ScanSession s;
  s.tr->Push("text" + ZRQINIT + "0000rest");
  ASSERT_TRUE(s.WaitStart());
  EXPECT_EQ(s.emu->Written(), "text");
  EXPECT_EQ(s.starts[0].first, HostSendsZmodem);
  EXPECT_EQ(s.starts[0].second, ZRQINIT + "0000rest");
}

// The chunks are pushed without a pause: if the hold time ran out in between, the first part would
// go to the screen and the start would be missed. For "abc**\x18" the last 3 bytes are held and
// "abc" is shown; joined to "B00xyz" they form a start at offset 0.
TEST(TransferScan, PrefixesSplitAcrossReads) {
  struct Case {
    const char* name;
    Bytes first, second;
    TransferStart kind;
    Bytes shown, handed;
  } cases[] = {
      {"ZMODEM split after ZDLE", Bytes("abc**\x18"), "B00xyz", HostSendsZmodem, "abc", ZRQINIT + "xyz"},
      {"ZMODEM split after one star", "abc*", Bytes("*\x18" "B01"), HostReceivesZmodem, "abc", ZRINIT},
      {"Kermit split after the length", Bytes("ok\x01("), " S~", HostSendsKermit, "ok", Bytes("\x01( S~")},
      {"Kermit split after SOH", Bytes("ok\x01"), "# N3", HostReceivesKermit, "ok", Bytes("\x01# N3")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScanSession s;
    s.tr->Push(c.first);
    s.tr->Push(c.second);
    ASSERT_TRUE(s.WaitStart());
    EXPECT_EQ(s.emu->Written(), c.shown);
    EXPECT_EQ(s.starts[0].first, c.kind);
    EXPECT_EQ(s.starts[0].second, c.handed);
  }
}

TEST(TransferScan, HeldBytesReleasedByTheTimer) {
  struct Case {
    const char* name;
    bool handler;
    Bytes chunk;
    Bytes atOnce;
    bool held;
  } cases[] = {
      {"star held with a handler", true, "x*", "x", true},
      {"star shown at once without a handler", false, "x*", "x*", false},
      {"ZMODEM prefix held", true, Bytes("ab**\x18"), "ab", true},
      {"frame type 02 is shown at once", true, Bytes("**\x18" "B02"), Bytes("**\x18" "B02"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScanSession s(c.handler);
    // Taken before the push, so the measured time covers the whole hold and cannot come out
    // shorter than kHoldBack.
    auto sent = std::chrono::steady_clock::now();
    s.tr->Push(c.chunk);
    ASSERT_TRUE(s.emu->WaitWritten(c.chunk));  // everything reaches the screen in the end
    auto elapsed = std::chrono::steady_clock::now() - sent;
    if (c.held) {
      EXPECT_GE(elapsed, Term::kHoldBack);
    }
    EXPECT_EQ(s.emu->Written(), c.chunk);
    EXPECT_TRUE(s.starts.empty());
  }
}

// The result is the same whichever comes first. If "b" arrives in time, the held star is joined to
// it and written as "*b"; if the timer wins, scanMu_ makes its write finish before "b" is handled.
TEST(TransferScan, HeldBytesKeepTheirPlaceWhenMoreOutputFollows) {
  ScanSession s;
  s.tr->Push("a*");
  s.tr->Push("b");
  ASSERT_TRUE(s.emu->WaitWritten("a*b"));
  EXPECT_EQ(s.emu->Written(), "a*b");
}

// An emulation whose first write waits until the test opens it, so that the
// chunks read meanwhile reach it as one batch of the feeder.
class GateEmu : public FakeEmu {
 public:
  using FakeEmu::FakeEmu;
  void Open() {
    {
      std::lock_guard lk(gateMu_);
      open_ = true;
    }
    gateCv_.notify_all();
  }
  // Returns once the feeder is inside its first write. From then on, chunks that are read pile up
  // behind it.
  bool WaitEntered() {
    std::unique_lock lk(gateMu_);
    return gateCv_.wait_for(lk, kWait, [&] { return entered_; });
  }
  // The wait is bounded, so a test that fails before Open does not leave the feeder stuck for
  // good. gateMu_ is released before the base class writes, and since open_ stays true, later
  // writes pass without waiting.
  base::Result<size_t> Write(std::span<const uint8_t> data) override {
    {
      std::unique_lock lk(gateMu_);
      entered_ = true;
      gateCv_.notify_all();
      gateCv_.wait_for(lk, kWait, [&] { return open_; });
    }
    return FakeEmu::Write(data);
  }

 private:
  std::mutex gateMu_;
  std::condition_variable gateCv_;
  bool entered_ = false, open_ = false;
};

// The chunks of one batch are scanned as one stream without being joined: a
// start cut by a chunk's end is found, and every chunk after a start goes to
// the handler, none to the screen.
TEST(TransferScan, ChunksOfOneBatchScannedAsOneStream) {
  // "a*", "*", "b" traces the repeated carry: one star is held after the first chunk, two after
  // the second, and "**b" begins no start, so all of it is shown.
  struct Case {
    const char* name;
    std::vector<Bytes> chunks;
    Bytes shown, handed;  // handed empty: no start
  } cases[] = {
      {"ZMODEM cut after ZDLE", {Bytes("abc**\x18"), "B00xyz", "more"}, "abc", ZRQINIT + "xyzmore"},
      {"ZMODEM in a middle chunk", {"plain", "text" + ZRQINIT + "0000", "after"}, "plaintext",
       ZRQINIT + "0000after"},
      {"Kermit cut after SOH", {Bytes("ok\x01"), "# N3", "tail"}, "ok", Bytes("\x01# N3tail")},
      {"star carried on twice", {"a*", "*", "b"}, "a**b", ""},
      {"no start", {"one ", "two ", "three"}, "one two three", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto emu = std::make_shared<GateEmu>(80, 24);
    auto tr = std::make_shared<ScriptTransport>();
    auto t = Term::NewWith(emu, tr, nullptr);
    std::mutex m;
    std::condition_variable cv;
    std::optional<Bytes> handed;
    t->SetTransferHandler([&](TransferStart, std::vector<uint8_t> b) {
      {
        std::lock_guard lk(m);
        handed = Bytes(b.begin(), b.end());
      }
      cv.notify_all();
    });
    // This chunk keeps the feeder busy in the gate. The chunks under test must not be pushed
    // before WaitEntered, or some of them could join this first batch.
    tr->Push("first ");
    ASSERT_TRUE(emu->WaitEntered());
    for (const auto& ch : c.chunks) tr->Push(ch);
    // One read for "first ", one for each chunk, and one more that the reader enters after taking
    // the last chunk; three chunks make 5. Opening the gate earlier could split the batch.
    ASSERT_TRUE(tr->WaitReads(int(c.chunks.size()) + 2));
    emu->Open();
    if (c.handed.empty()) {
      ASSERT_TRUE(emu->WaitWritten("first " + c.shown));
    } else {
      std::unique_lock lk(m);
      ASSERT_TRUE(cv.wait_for(lk, kWait, [&] { return handed.has_value(); }));
      EXPECT_EQ(*handed, c.handed);
    }
    EXPECT_EQ(emu->Written(), "first " + c.shown);
    // The handler refers to m, cv and handed, which are declared after t and would be destroyed
    // before it. Dropping the session here also means handed can be read without the lock, and a
    // start wrongly reported in the no-start cases is seen.
    t->Close();
    t.reset();
    EXPECT_EQ(handed.has_value(), !c.handed.empty());
  }
}

// Start sequences written by the real peers, captured by
// testdata/capture-transfer-starts.py.
Bytes Fixture(const std::string& name) {
  // Binary mode keeps the bytes as captured. A file that cannot be opened yields an empty string,
  // which the caller rejects.
  std::ifstream f(std::string(QD_TERMINAL_TESTDATA) + "/" + name, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(f), {});
}

TEST(TransferScan, StartsOfRealPeers) {
  struct Case {
    const char* file;
    TransferStart kind;
  } cases[] = {
      {"sz_send.bin", HostSendsZmodem},
      {"rz_receive.bin", HostReceivesZmodem},
      {"kermit_send.bin", HostSendsKermit},
      {"kermit_receive.bin", HostReceivesKermit},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    Bytes data = Fixture(c.file);
    ASSERT_FALSE(data.empty());
    auto [at, kind] = indexStart(B(data));
    ASSERT_GE(at, 0);
    EXPECT_EQ(kind, c.kind);
    // Through a session, cut inside the signature at every point.
    size_t sigLen = c.kind <= HostReceivesZmodem ? 6 : 4;
    // The signature length relies on both ZMODEM kinds having lower enum values than the Kermit
    // ones. The cuts run from just before the signature, which leaves it whole in the second
    // chunk, to just before its last byte, where partialStart has its longest tail to hold: 5
    // bytes for ZMODEM, 3 for Kermit.
    for (size_t cut = static_cast<size_t>(at); cut < static_cast<size_t>(at) + sigLen; cut++) {
      SCOPED_TRACE(cut);
      ScanSession s;
      s.tr->Push(data.substr(0, cut));
      s.tr->Push(data.substr(cut));
      ASSERT_TRUE(s.WaitStart());
      EXPECT_EQ(s.starts[0].first, c.kind);
      EXPECT_EQ(s.starts[0].second, data.substr(static_cast<size_t>(at)));
      EXPECT_EQ(s.emu->Written(), data.substr(0, static_cast<size_t>(at)));
    }
  }
}

// TakeLine refuses a second caller before it touches the transport, so binaryOn stays at 1. The
// lease's once flag makes the second Release do nothing; without it, a late repeat could clear the
// feed of whoever took the line next.
TEST(TakeLine, OneTransferAtATimeAndReleaseOnce) {
  ScanSession s;
  auto l1 = s.t->TakeLine([](std::vector<uint8_t>) {}, nullptr);
  ASSERT_TRUE(l1);
  EXPECT_EQ(s.tr->binaryOn.load(), 1);
  auto l2 = s.t->TakeLine([](std::vector<uint8_t>) {}, nullptr);
  ASSERT_FALSE(l2);
  EXPECT_EQ(l2.error().Text(), "a file transfer already has the line");
  EXPECT_TRUE(base::Is(l2.error(), ErrLineTaken));
  EXPECT_EQ(s.tr->binaryOn.load(), 1);  // the failed call changed nothing
  l1->Release();
  l1->Release();
  EXPECT_EQ(s.tr->restores.load(), 1);
  auto l3 = s.t->TakeLine([](std::vector<uint8_t>) {}, nullptr);
  ASSERT_TRUE(l3);
  l3->Release();
}

TEST(TakeLine, HostOutputGoesToTheTransferAndKeysAreDropped) {
  ScanSession s;
  std::mutex m;
  std::condition_variable cv;
  Bytes fed;
  auto lease = s.t->TakeLine(
      [&](std::vector<uint8_t> b) {
        {
          std::lock_guard lk(m);
          fed.append(b.begin(), b.end());
        }
        cv.notify_all();
      },
      nullptr);
  ASSERT_TRUE(lease);
  const Bytes hostData = ZRQINIT + " not for the screen";
  s.tr->Push(hostData);
  {
    std::unique_lock lk(m);
    ASSERT_TRUE(cv.wait_for(lk, kWait, [&] { return fed == hostData; }));
  }
  // Valid as soon as the feed has all the bytes: they went to the feed in place of the screen,
  // though they begin with a complete start.
  EXPECT_EQ(s.emu->Written(), "");
  EXPECT_TRUE(s.starts.empty());  // no start is looked for while the line is taken

  // The key must reach a reader already waiting in Read: wait for its first
  // entry, or a reader that starts late would count that entry as "handled".
  ASSERT_TRUE(s.emu->WaitReadEntries(1));
  int entries = s.emu->ReadEntries();
  s.t->Key('k', 0);
  // A further read entry shows that the reader is done with the key. Releasing the line before
  // that could let the 'k' through to the host.
  ASSERT_TRUE(s.emu->WaitReadEntries(entries + 1));  // the key was read and handled
  // An Error that tests false means success: the lease can write to the host while typed keys are
  // dropped.
  EXPECT_FALSE(lease->Send(B("SEND")));
  lease->Release();
  s.t->Key('z', 0);
  ASSERT_TRUE(s.tr->WaitSent("z"));
  EXPECT_EQ(s.tr->Sent(), "SENDz");  // the key typed while the line was taken never left

  s.tr->Push("back");
  ASSERT_TRUE(s.emu->WaitWritten("back"));
}

// Closing the transport stands for the connection ending under a running transfer. onEnd must fire
// although the lease was not released, and a Release afterwards must still be accepted.
TEST(TakeLine, OnEndRunsWhenTheConnectionEnds) {
  ScanSession s;
  base::Event ended;
  auto lease = s.t->TakeLine([](std::vector<uint8_t>) {}, [&] { ended.Fire(); });
  ASSERT_TRUE(lease);
  s.tr->Close();
  EXPECT_TRUE(ended.WaitFor(kWait));
  EXPECT_TRUE(s.t->Done().WaitFor(kWait));
  lease->Release();
}

// The lease is copied out and the session destroyed, so its weak pointer no longer locks: Send
// returns ErrClosed, and Release returns without restoring the transport's mode.
TEST(TakeLine, FunctionsOutlivingTheSessionAreHarmless) {
  std::optional<LineLease> lease;
  {
    ScanSession s;
    auto l = s.t->TakeLine([](std::vector<uint8_t>) {}, nullptr);
    ASSERT_TRUE(l);
    lease = *l;
  }
  EXPECT_TRUE(base::Is(lease->Send(B("x")), base::ErrClosed));
  lease->Release();
}

}  // namespace
}  // namespace terminal

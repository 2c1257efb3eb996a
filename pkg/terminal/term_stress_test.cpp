// Concurrency stress for the session: a host floods output while other
// threads type, resize, snapshot and search. Built into every test run; under
// `make test SANITIZE=thread` ThreadSanitizer checks it for races.
#include <gtest/gtest.h>

#include <future>
#include <random>
#include <thread>

#include "pkg/terminal/term.hpp"
#include "pkg/terminal/testsupport/fakes.hpp"

namespace terminal {
namespace {

using namespace terminal::testing;

TEST(TermStress, FloodWhileTypingResizingAndSnapshotting) {
  constexpr size_t kFlood = 1 << 20;
  constexpr int kKeys = 2000;

  auto emu = std::make_shared<FakeEmu>(80, 24);
  for (int i = 0; i < 50; i++) emu->AddScrollback("scrollback line " + std::to_string(i));
  auto tr = std::make_shared<SockTransport>();
  std::atomic<int> redraws{0};
  auto t = Term::NewWith(emu, tr, [&] { redraws++; });
  // With a handler the scan and its hold-back timer run too: the flood ends
  // chunks with '*' now and then, never with a whole start sequence.
  std::atomic<int> starts{0};
  t->SetTransferHandler([&](TransferStart, std::vector<uint8_t>) { starts++; });

  std::string flood;
  flood.reserve(kFlood);
  std::mt19937 rng(7);
  while (flood.size() < kFlood) {
    size_t n = 1 + rng() % 3000;
    for (size_t i = 0; i < n && flood.size() < kFlood; i++) flood.push_back(static_cast<char>('A' + rng() % 26));
    flood.push_back(rng() % 4 == 0 ? '*' : '\n');
  }
  std::string keys;
  for (int i = 0; i < kKeys; i++) keys.push_back(static_cast<char>('a' + i % 26));

  std::atomic<bool> stop{false};
  auto host = std::async(std::launch::async, [&] {
    size_t off = 0;
    while (off < flood.size()) {
      size_t n = std::min<size_t>(1 + rng() % 8192, flood.size() - off);
      WritePeer(tr->Peer(), std::string_view(flood).substr(off, n));
      off += n;
    }
  });
  auto hostReader = std::async(std::launch::async, [&] { return ReadPeer(tr->Peer(), keys.size(), 60s); });
  auto typist = std::async(std::launch::async, [&] {
    for (char k : keys) t->Key(k, 0);
  });
  auto resizer = std::async(std::launch::async, [&] {
    for (int i = 0; !stop; i++) {
      t->Resize(i % 2 ? 100 : 80, i % 2 ? 30 : 24);
      t->SetCellPixels(8, 16);
      std::this_thread::yield();
    }
  });
  auto viewer = std::async(std::launch::async, [&] {
    int frames = 0;
    for (; !stop; frames++) {
      auto snap = t->Snapshot(frames % 60);
      EXPECT_EQ(static_cast<int>(snap.Cells.size()), snap.Rows * snap.Cols);
      (void)t->SelectedText({0, 0}, {3, 10});
      (void)t->Find("line 4", {0, 0}, frames % 2);
      (void)t->Title();
      (void)t->Exited();
    }
    return frames;
  });

  ASSERT_EQ(host.wait_for(60s), std::future_status::ready) << "host flood stuck";
  ASSERT_EQ(typist.wait_for(60s), std::future_status::ready) << "typing stuck";
  std::string got = hostReader.get();
  EXPECT_EQ(got.size(), keys.size());
  EXPECT_EQ(got, keys) << "keys lost or reordered";
  EXPECT_TRUE(emu->WaitWritten(flood.substr(flood.size() - 64), 60s));
  // Everything shown, in host order, held-back stars included.
  EXPECT_EQ(emu->WrittenSize(), flood.size());
  EXPECT_TRUE(emu->Written() == flood) << "host output lost or reordered";
  stop = true;
  ASSERT_EQ(resizer.wait_for(60s), std::future_status::ready);
  ASSERT_EQ(viewer.wait_for(60s), std::future_status::ready);
  EXPECT_GT(viewer.get(), 0);
  EXPECT_EQ(starts.load(), 0);
  EXPECT_EQ(emu->overlaps.load(), 0) << "emulator calls overlapped";
  EXPECT_GT(redraws.load(), 0);

  t->Close();
  ASSERT_TRUE(t->Done().WaitFor(kWait));
  t.reset();  // joins the session's threads
}

}  // namespace
}  // namespace terminal

// The IBM 3270 terminal in a real session: a scripted TN3270 host on
// 127.0.0.1 replays Hercules' recorded opening (negotiation and its logo
// screen) and then checks what the terminal sends, over net's raw
// transport, as the application dials an emulation that speaks telnet
// itself.
#include <gtest/gtest.h>

#include "pkg/terminal/testsupport/changes.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pkg/terminal/ibm/colours.hpp"
#include "pkg/terminal/ibm/ibm3270.hpp"
#include "pkg/terminal/ibm/testsupport/session.hpp"
#include "pkg/terminal/ibm/tn3270/testsupport/hex.hpp"

namespace terminal::ibm {
namespace {

using terminal::testing::Changes;
using namespace sessiontest;
using tn3270::testutil::hex;
using tn3270::testutil::hexText;

// The recorded opening: "<" lines the host sent, ">" lines the client
// answered.
struct Step {
  bool host;
  std::vector<uint8_t> bytes;
};

std::vector<Step> recorded() {
  std::ifstream in(std::string(TN3270_TESTDATA) + "/hercules_opening.txt");
  std::vector<Step> steps;
  std::string line;
  while (std::getline(in, line)) {
    if (line.size() < 3) continue;
    steps.push_back({line[0] == '<', hex(line.substr(2))});
  }
  return steps;
}

// Plays the recorded opening: the host's lines sent, the client's answers
// read and compared run by run (the terminal type names the model).
bool opening(Host& host, int model = 2) {
  std::vector<uint8_t> want;
  auto check = [&] {
    if (want.empty()) return true;
    auto got = host.Read(want.size());
    EXPECT_EQ(hexText(got), hexText(want));
    bool ok = got == want;
    want.clear();
    return ok;
  };
  for (const auto& s : recorded()) {
    if (s.host) {
      if (!check() || !host.Send(s.bytes)) return false;
    } else {
      want.insert(want.end(), s.bytes.begin(), s.bytes.end());
      const std::string ttype = "IBM-3279-2-E";
      auto at = std::search(want.begin(), want.end(), ttype.begin(), ttype.end());
      if (at != want.end()) at[9] = static_cast<uint8_t>('0' + model);
    }
  }
  return check();
}

TEST(IBM3270Session, HerculesOpeningThenEnter) {
  const int before = baseline();
  {
    Host host;
    auto emu = NewIBM3270(2);
    auto [cols, rows] = emu->Size();
    auto tr = dial(host.port, cols, rows);
    ASSERT_TRUE(tr);
    ASSERT_TRUE(host.Accept());
    auto changes = std::make_shared<Changes>();
    auto term = Term::NewWith(emu, tr, [changes] { changes->Add(); });
    EXPECT_FALSE(term->MouseTracking());

    ASSERT_TRUE(opening(host));
    ASSERT_TRUE(changes->WaitFor([&] { return rowText(*term, 0, 1, 16) == "Hercules Version"; }, kDeadline));
    EXPECT_TRUE(term->MouseTracking());
    auto snap = term->Snapshot(0);
    ASSERT_TRUE(snap.Grid);
    EXPECT_EQ(snap.Grid->Cols, 80);
    EXPECT_EQ(snap.Grid->Rows, 25);
    EXPECT_EQ(snap.CellAt(1, 0).Fg, *ibmColours(kIBMBlue));
    EXPECT_FALSE(snap.CellAt(1, 0).Bold);
    EXPECT_EQ(rowText(*term, 0, 21, 24), "3.13");
    EXPECT_EQ(snap.CellAt(21, 0).Fg, *ibmColours(kIBMWhite));
    EXPECT_TRUE(snap.CellAt(21, 0).Bold);
    EXPECT_EQ(rowText(*term, 24, 0, 5), "3279-2");
    EXPECT_EQ(rowText(*term, 24, 72, 78), "001/001");
    EXPECT_EQ(snap.CursorX, 0);
    EXPECT_EQ(snap.CursorY, 0);
    EXPECT_TRUE(snap.HasCursorColour);  // the cursor sits on a protected field
    EXPECT_EQ(snap.CursorColour, *ibmColours(kIBMBlue));

    term->Key(KeyEnter, 0);
    EXPECT_EQ(hexText(host.Record()), "7d 40 40 ff ef");
    ASSERT_TRUE(changes->WaitFor([&] { return rowText(*term, 24, 9, 16) == "X SYSTEM"; }, kDeadline));
    // Locked: nothing more goes out until the host restores the keyboard.
    term->Key(KeyF3, 0);
    ASSERT_TRUE(host.Send(hex("f1 c2 ff ef")));  // Write, WCC with keyboard restore
    ASSERT_TRUE(changes->WaitFor([&] { return rowText(*term, 24, 9, 16) == "        "; }, kDeadline));
    term->Key('a', ModCtrl);
    EXPECT_EQ(hexText(host.Read(2)), "ff f4");

    term->Close();
    EXPECT_TRUE(term->Done().WaitFor(kDeadline));
  }
  EXPECT_TRUE(threadsBackTo(before)) << threads() << " threads, " << before << " before";
}

// Model 4 keeps Hercules' 24 × 80 Erase/Write in the top rows of its
// 80 × 44 grid; the rows below stay blank down to the status row.
TEST(IBM3270Session, Model4ShowsTheDefaultScreenInTheTopRows) {
  Host host;
  auto emu = NewIBM3270(4);
  auto [cols, rows] = emu->Size();
  auto tr = dial(host.port, cols, rows);
  ASSERT_TRUE(tr);
  ASSERT_TRUE(host.Accept());
  auto changes = std::make_shared<Changes>();
  auto term = Term::NewWith(emu, tr, [changes] { changes->Add(); });
  ASSERT_TRUE(opening(host, 4));
  ASSERT_TRUE(changes->WaitFor([&] { return rowText(*term, 0, 1, 16) == "Hercules Version"; }, kDeadline));
  auto snap = term->Snapshot(0);
  ASSERT_TRUE(snap.Grid);
  EXPECT_EQ(snap.Grid->Cols, 80);
  EXPECT_EQ(snap.Grid->Rows, 44);
  EXPECT_EQ(snap.Rows, 44);
  for (int y = 24; y < 43; ++y) EXPECT_EQ(rowText(*term, y, 0, 79), std::string(80, ' ')) << "row " << y;
  EXPECT_EQ(rowText(*term, 43, 0, 5), "3279-4");
  EXPECT_EQ(rowText(*term, 43, 72, 78), "001/001");
  term->Close();
  EXPECT_TRUE(term->Done().WaitFor(kDeadline));
}

// The host floods Erase/Writes while the operator types and the view reads;
// run under ThreadSanitizer to check the emulation's threads and locks.
TEST(IBM3270Session, FloodWhileTyping) {
  const int before = baseline();
  {
    Host host;
    auto emu = NewIBM3270(4);
    auto [cols, rows] = emu->Size();
    auto tr = dial(host.port, cols, rows);
    ASSERT_TRUE(tr);
    ASSERT_TRUE(host.Accept());
    auto changes = std::make_shared<Changes>();
    auto term = Term::NewWith(emu, tr, [changes] { changes->Add(); });
    ASSERT_TRUE(opening(host, 4));

    std::atomic<bool> stop{false};
    std::atomic<size_t> inbound{0};
    std::thread drain([&] {
      uint8_t buf[4096];
      while (!stop.load()) {
        if (!readable(host.fd, Clock::now() + 10ms)) continue;
        ssize_t n = ::read(host.fd, buf, sizeof buf);
        if (n <= 0) return;
        inbound += static_cast<size_t>(n);
      }
    });
    std::thread flood([&] {
      for (int i = 0; i < 300 && !stop.load(); ++i) {
        // Erase/Write Alternate, keyboard restore, a protected label with a
        // count, and an unprotected field with the cursor in it.
        auto rec = hex("7e c2 11 40 40 1d 60 c3 d6 e4 d5 e3 40");
        for (char ch : std::to_string(i)) rec.push_back(static_cast<uint8_t>(0xF0 + (ch - '0')));
        for (uint8_t b : hex("1d 40 13")) rec.push_back(b);
        rec.push_back(0xFF);
        rec.push_back(0xEF);
        if (!host.Send(rec)) return;
      }
    });
    // Typing starts once a flood record is on the screen, its cursor in the
    // unprotected field: on the opening screen the cursor sits on a
    // protected field, where typing locks the keyboard and Enter is refused.
    EXPECT_TRUE(changes->WaitFor([&] { return rowText(*term, 0, 0, 5) == " COUNT"; }, kDeadline))
        << rowText(*term, 0, 0, 20);
    for (int i = 0; i < 200; ++i) {
      term->Text("abc");
      term->Key(KeyTab, 0);
      if (i % 10 == 0) term->Key(KeyEnter, 0);
      term->Key(KeyEscape, 0);
      auto snap = term->Snapshot(0);
      EXPECT_EQ(snap.Rows, 44);
    }
    flood.join();
    // The last record's count is shown at the end.
    EXPECT_TRUE(changes->WaitFor([&] { return rowText(*term, 0, 0, 9) == " COUNT 299"; }, kDeadline))
        << rowText(*term, 0, 0, 20);
    term->Close();
    EXPECT_TRUE(term->Done().WaitFor(kDeadline));
    stop = true;
    drain.join();
    EXPECT_GT(inbound.load(), 0u);
  }
  EXPECT_TRUE(threadsBackTo(before)) << threads() << " threads, " << before << " before";
}

}  // namespace
}  // namespace terminal::ibm

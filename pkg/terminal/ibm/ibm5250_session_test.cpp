// The IBM 5250 terminal in a real session against a scripted TN5250 host on
// 127.0.0.1 (Debian has none): it negotiates as a host typically starts,
// checks the terminal type, writes a display with input fields and a Read
// MDT Fields, and checks byte for byte every record the session sends back
// as keys are typed through it.
#include <gtest/gtest.h>

#include "pkg/terminal/testsupport/changes.hpp"

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "pkg/terminal/ibm/ibm5250.hpp"
#include "pkg/terminal/ibm/testsupport/session.hpp"
#include "pkg/terminal/ibm/tn3270/testsupport/hex.hpp"
#include "pkg/terminal/ibm/tn5250/testsupport/recordbuilder.hpp"

namespace terminal::ibm {
namespace {

using terminal::testing::Changes;
using namespace sessiontest;
using tn3270::testutil::hex;
using tn3270::testutil::hexText;
using tn5250::testbuild::Bytes;
using tn5250::testbuild::Cmds;
using tn5250::testbuild::ebcdic;
using tn5250::testbuild::Expect;
using tn5250::testbuild::gds;
using tn5250::testbuild::telnetFrame;
using tn5250::testbuild::mdtField;

// An expected reply as it travels.
Bytes framed(const Expect& x) { return telnetFrame(gds(x.flags, x.opcode, x.data)); }

// The host's side of the start, each step with the answer it must get.
bool negotiate(Host& host, const std::string& ttype) {
  Bytes is = hex("ff fa 18 00");
  is.insert(is.end(), ttype.begin(), ttype.end());
  is.insert(is.end(), {0xFF, 0xF0});
  const std::pair<const char*, Bytes> steps[] = {
      {"ff fd 18", hex("ff fb 18")},
      {"ff fa 18 01 ff f0", is},
      {"ff fd 19 ff fb 19", hex("ff fb 19 ff fd 19")},
      {"ff fd 00 ff fb 00", hex("ff fb 00 ff fd 00")},
  };
  for (const auto& [send, want] : steps) {
    if (!host.Send(hex(send))) return false;
    auto got = host.Read(want.size());
    EXPECT_EQ(hexText(got), hexText(want)) << send;
    if (got != want) return false;
  }
  return true;
}

struct Session {
  Host host;
  std::shared_ptr<IBM5250> emu;
  std::shared_ptr<Changes> changes = std::make_shared<Changes>();
  std::shared_ptr<Term> term;

  explicit Session(bool wide) : emu(NewIBM5250(wide)) {
    auto [cols, rows] = emu->Size();
    auto tr = dial(host.port, cols, rows);
    if (!tr || !host.Accept()) return;
    term = Term::NewWith(emu, tr, [c = changes] { c->Add(); });
  }
  bool status(int col, const std::string& text) {
    const int row = emu->Size().second - 1;
    return changes->WaitFor([&] { return rowText(*term, row, col, col + int(text.size()) - 1) == text; }, kDeadline);
  }
  void close() {
    term->Close();
    EXPECT_TRUE(term->Done().WaitFor(kDeadline));
  }
};

// Clear Unit, then a WTD that unlocks with four input fields at rows 2 to 5
// (attribute in column 1, data from column 2): numeric only, signed numeric,
// mandatory enter, and one the host filled with FF and flagged modified;
// then Read MDT Fields.
Bytes fieldsScreen() {
  Cmds c;
  c.clearUnit()
      .wtd(0x00, 0x08)
      .sba(2, 1)
      .sf(0x4300, 0x24, 5)
      .sba(3, 1)
      .sf(0x4700, 0x24, 5)
      .sba(4, 1)
      .sf(0x4008, 0x24, 5)
      .sba(5, 1)
      .sf(0x4800, 0x24, 3)
      .raw({0xFF, 0xFF})
      .read(0x52, 0x00, 0x00);
  return telnetFrame(gds(0x00, 0x00, c));
}

TEST(IBM5250Session, ScriptedHostChecksEveryReply) {
  const int before = baseline();
  {
    Session s(false);
    ASSERT_TRUE(s.term);
    EXPECT_FALSE(s.term->MouseTracking());
    ASSERT_TRUE(negotiate(s.host, "IBM-3179-2"));
    ASSERT_TRUE(s.status(0, "3179-2"));
    ASSERT_TRUE(s.status(9, "X SYSTEM"));
    EXPECT_TRUE(s.term->MouseTracking());

    ASSERT_TRUE(s.host.Send(fieldsScreen()));
    ASSERT_TRUE(s.status(9, "        "));
    // Mandatory enter refused while its field is empty: nothing is sent.
    s.term->Key(KeyEnter, 0);
    ASSERT_TRUE(s.status(9, "X II 0007"));
    s.term->Key(KeyEscape, 0);
    s.term->Key(KeyHome, 0);
    s.term->Text("12");
    s.term->Key(KeyTab, 0);
    s.term->Text("34-");  // Field−: on to the mandatory field
    s.term->Text("ab");
    s.term->Key(KeyEnter, 0);
    Bytes fields = mdtField(2, 2, {0xF1, 0xF2});
    for (const Bytes& f : {mdtField(3, 2, {0x40, 0x40, 0xF3, 0xD4}), mdtField(4, 2, ebcdic("ab")),
                           mdtField(5, 2, {0xFF, 0xFF})})
      fields.insert(fields.end(), f.begin(), f.end());
    Bytes want = framed(tn5250::testbuild::readReply(4, 4, 0xF1, fields));
    EXPECT_EQ(hexText(s.host.Read(want.size())), hexText(want)) << "the read reply";
    ASSERT_TRUE(s.status(9, "X SYSTEM"));

    // Unlocked again; "a" in the numeric field is refused, Help reports it.
    ASSERT_TRUE(s.host.Send(telnetFrame(gds(0x00, 0x00, Cmds().wtd(0x00, 0x08).read(0x52, 0x00, 0x00)))));
    ASSERT_TRUE(s.status(9, "        "));
    s.term->Key(KeyHome, 0);
    s.term->Text("a");
    ASSERT_TRUE(s.status(9, "X II 0009 numbers only"));
    s.term->Key('h', ModAlt);
    want = framed(Expect{0x01, 0x00, {0x00, 0x09}});
    EXPECT_EQ(hexText(s.host.Read(want.size())), hexText(want)) << "Help";
    // Attention and System Request go out while locked.
    s.term->Key(KeyEscape, ModShift);
    want = framed(Expect{0x40, 0x00, {}});
    EXPECT_EQ(hexText(s.host.Read(want.size())), hexText(want)) << "Attention";
    s.term->Key('s', ModAlt);
    want = framed(Expect{0x04, 0x00, {}});
    EXPECT_EQ(hexText(s.host.Read(want.size())), hexText(want)) << "System Request";

    // A bad command: the negative response, and X PROG until a good record.
    ASSERT_TRUE(s.host.Send(telnetFrame(gds(0x00, 0x00, {0x04, 0x99}))));
    want = framed(tn5250::testbuild::negativeResponse(0x10030101));
    EXPECT_EQ(hexText(s.host.Read(want.size())), hexText(want)) << "negative response";
    ASSERT_TRUE(s.status(9, "X PROG"));

    // Save Screen comes back as a Restore Screen; sent back, it restores
    // the display (the host changed row 1 in between).
    ASSERT_TRUE(s.host.Send(telnetFrame(gds(0x00, 0x00, Cmds().esc(0x02)))));
    const Bytes head = s.host.Read(10 + 2);
    ASSERT_EQ(head.size(), 12u);
    const size_t len = size_t(head[0]) << 8 | head[1];
    EXPECT_EQ(hexText(Bytes(head.begin() + 2, head.end())), "12 a0 00 00 04 00 00 04 04 12");
    Bytes saved(head.begin() + 10, head.end());
    // The rest of the record, FF doubled on the wire, up to IAC EOR.
    for (;;) {
      Bytes b = s.host.Read(1);
      ASSERT_EQ(b.size(), 1u);
      if (b[0] == 0xFF) {
        Bytes n = s.host.Read(1);
        ASSERT_EQ(n.size(), 1u);
        if (n[0] == 0xEF) break;
      }
      saved.push_back(b[0]);
    }
    EXPECT_EQ(saved.size() + 10, len);
    ASSERT_TRUE(s.host.Send(telnetFrame(gds(0x00, 0x00, Cmds().wtd(0x00, 0x08).sba(1, 2).text("CHANGED")))));
    ASSERT_TRUE(s.changes->WaitFor([&] { return rowText(*s.term, 0, 1, 7) == "CHANGED"; }, kDeadline));
    EXPECT_TRUE(s.status(9, "X II 0009")) << "the good record cleared X PROG; the operator's error stays";
    ASSERT_TRUE(s.host.Send(telnetFrame(gds(0x00, 0x00, saved))));
    ASSERT_TRUE(s.changes->WaitFor([&] { return rowText(*s.term, 0, 1, 7) == "       "; }, kDeadline));
    EXPECT_TRUE(s.status(9, "X II 0009"));
    s.close();
  }
  EXPECT_TRUE(threadsBackTo(before)) << threads() << " threads, " << before << " before";
}

TEST(IBM5250Session, WideAnswersItsTerminalType) {
  Session s(true);
  ASSERT_TRUE(s.term);
  ASSERT_TRUE(negotiate(s.host, "IBM-3477-FC"));
  ASSERT_TRUE(s.status(0, "3477-FC"));
  ASSERT_TRUE(s.status(124, "001/002"));
  s.close();
}

// The host floods records while the operator types and the view reads;
// run under ThreadSanitizer to check the emulation's threads and locks.
TEST(IBM5250Session, FloodWhileTyping) {
  const int before = baseline();
  {
    Session s(true);
    ASSERT_TRUE(s.term);
    ASSERT_TRUE(negotiate(s.host, "IBM-3477-FC"));
    std::atomic<bool> stop{false};
    std::thread drain([&] {
      uint8_t buf[4096];
      while (!stop.load()) {
        if (!readable(s.host.fd, Clock::now() + 10ms)) continue;
        if (::read(s.host.fd, buf, sizeof buf) <= 0) return;
      }
    });
    std::thread flood([&] {
      for (int i = 0; i < 300 && !stop.load(); ++i) {
        Cmds c;
        c.clearUnit().wtd(0x00, 0x08).sba(1, 2).text("COUNT " + std::to_string(i)).sba(2, 1).sf(0x4000, 0x24, 10);
        c.read(0x52, 0x00, 0x00);
        if (!s.host.Send(telnetFrame(gds(0x00, 0x00, c)))) return;
      }
    });
    for (int i = 0; i < 200; ++i) {
      s.term->Text("abc");
      s.term->Key(KeyTab, 0);
      if (i % 10 == 0) s.term->Key(KeyEnter, 0);
      s.term->Key(KeyEscape, 0);
      auto snap = s.term->Snapshot(0);
      EXPECT_EQ(snap.Rows, 28);
    }
    flood.join();
    EXPECT_TRUE(s.changes->WaitFor([&] { return rowText(*s.term, 0, 1, 9) == "COUNT 299"; }, kDeadline))
        << rowText(*s.term, 0, 0, 20);
    s.close();
    stop = true;
    drain.join();
  }
  EXPECT_TRUE(threadsBackTo(before)) << threads() << " threads, " << before << " before";
}

}  // namespace
}  // namespace terminal::ibm

// Save Screen images and the strict Restore Screen.
#include <gtest/gtest.h>

#include <array>
#include <random>

#include "pkg/terminal/ibm/tn5250/testsupport/recordbuilder.hpp"
#include "pkg/terminal/ibm/tn5250/screen.hpp"
#include "pkg/terminal/ibm/tn5250/testsupport/screenrun.hpp"

namespace tn5250 {
namespace {

using testbuild::Bytes;
using testbuild::Cmds;
using testbuild::ebcdic;
using testbuild::Image;
using testutil::run;
using testutil::unlocked;

// A random valid Write To Display (and around it the commands that change
// the rest of the saved state) for a display of rows × cols.
Bytes randomScreen(std::mt19937& rng, bool wide) {
  // Both ends are included, so pick(0, 1) is a coin toss.
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  Cmds c;
  int rows = 24, cols = 80;
  // About half of the wide runs switch to 27 × 132. rows and cols follow the switch, because the
  // positions picked below must fit the size in use.
  if (wide && pick(0, 1)) {
    c.clearUnitAlt(0x00);
    rows = 27;
    cols = 132;
  }
  c.wtd(uint8_t(pick(0, 7) << 5), uint8_t(pick(0, 15)));
  // One to seven bytes, all of the same value. Seven is the longest header the good images carry;
  // the HeaderOf8 case shows that eight is refused.
  if (pick(0, 1)) c.soh(Bytes(size_t(pick(1, 7)), uint8_t(pick(0, 30))));
  for (int i = pick(0, 20); i > 0; --i) {
    // Starting no later than column cols - 10 keeps up to 10 characters on the row: from column 70
    // of 80 they end at 79.
    c.sba(pick(1, rows), pick(1, cols - 10));
    std::string t(size_t(pick(1, 10)), char('A' + pick(0, 25)));
    c.text(t);
  }
  static const uint16_t ffws[] = {0x4000, 0x4800, 0x6000, 0x4700, 0x4008, 0x5000, 0x6800, 0x4300};
  // p is a position counted from 0 that only grows, so fields are made in ascending order, as
  // restore demands of them.
  int p = pick(0, 40);
  for (int i = pick(0, 30); i > 0; --i) {
    int len = pick(1, 30);
    // Stops while position p, the len positions after it and one more still fit. With 1920
    // positions and len 30, p = 1889 already ends the loop.
    if (p + len + 1 >= rows * cols) break;
    // Rows and columns count from 1: p = 85 on 80 columns is row 2, column 6.
    c.sba(p / cols + 1, p % cols + 1);
    if (pick(0, 5) == 0) {
      // 20 to 3F is exactly the attribute range restore accepts.
      c.sfOut(uint8_t(0x20 + pick(0, 31)), len);
    } else {
      // Named lists, since the conditional operator can't take braced lists as its operands. Their
      // arrays live as long as the two variables, so they are still valid during the call.
      std::initializer_list<uint16_t> none = {}, some = {0x8101, 0x8A02};
      c.sf(ffws[pick(0, 7)], uint8_t(0x20 + pick(0, 31)), len, pick(0, 1) ? some : none);
      // At most len characters, so the text stays within the field just made.
      if (pick(0, 1)) c.text(std::string(size_t(pick(0, len)), char('0' + pick(0, 9))));
    }
    // Steps over the attribute and the field and leaves a gap of 1 to 40, so neighbouring fields
    // never overlap.
    p += len + 1 + pick(1, 40);
  }
  if (pick(0, 1)) c.ic(pick(1, rows), pick(1, cols));
  if (pick(0, 1)) c.mc(pick(1, rows), pick(1, cols));
  // Either an error message or a pending read, never both, and in about half of the runs neither.
  // The three codes are the nonzero readCmd values that restore allows.
  switch (pick(0, 3)) {
    case 0: c.writeErrorCode(ebcdic("ERROR MESSAGE")); break;
    case 1: c.read(std::array<uint8_t, 3>{0x42, 0x52, 0x82}[size_t(pick(0, 2))], 0x00, 0x00); break;
    default: break;
  }
  return c;
}

TEST(SaveRestore, RoundTripOverRandomScreens) {
  // A fixed seed, so a failure's index i leads back to the same screen when run again with the
  // same library.
  std::mt19937 rng(5250);
  for (int i = 0; i < 300; ++i) {
    bool wide = i % 2;
    Screen s(wide);
    auto p = run(s, randomScreen(rng, wide));
    ASSERT_FALSE(p.Err) << i << ": " << p.Err->Error();
    Bytes img = s.save();

    // The direct way: a fresh display of the same kind takes the image, and saving again must give
    // the same bytes. Fields and Buf are compared as well, so a mistake that save and restore
    // share can't hide in matching images.
    Screen t(wide);
    ASSERT_TRUE(t.restore(img)) << i;
    EXPECT_EQ(t.save(), img) << i;
    EXPECT_EQ(t.Fields, s.Fields) << i;
    EXPECT_EQ(t.Buf, s.Buf) << i;

    // The Save Screen reply's data, sent back as command bytes, restores the
    // same state.
    auto saved = run(s, Cmds().esc(0x02));
    ASSERT_EQ(saved.Replies.size(), 1u);
    EXPECT_EQ(saved.Replies[0].Header, (Header{0x00, 0x04}));
    Screen u(wide);
    // Gives this display other contents first, so the match below shows that the restore replaces
    // old state and doesn't just fill an empty screen.
    run(u, Cmds().clearUnit().wtd(0x00, 0x08).sba(3, 3).text("JUNK"));
    auto back = run(u, saved.Replies[0].Data);
    ASSERT_FALSE(back.Err) << i << ": " << back.Err->Error();
    EXPECT_EQ(u.save(), img) << i;
    EXPECT_EQ(u.Cursor, s.Cursor);
    EXPECT_EQ(u.LockReason, s.LockReason);
    EXPECT_EQ(u.errRow, s.errRow);
    EXPECT_EQ(u.errSaved, s.errSaved);
  }
}

TEST(SaveRestore, RestoreDropsRepliesQueuedEarlierAndResetsAlarmAndAID) {
  Screen s = unlocked();
  Bytes img = s.save();
  // Set after the image was taken. The image holds neither value, so restore has to reset them by
  // itself.
  s.Alarm = 3;
  s.aidQueued = true;
  // Command 62 comes before the restore in the same record. Any reply it queued must be gone,
  // because a successful restore empties the output queue.
  auto p = run(s, Cmds().esc(0x62).esc(0x12).raw(img));
  ASSERT_FALSE(p.Err);
  EXPECT_TRUE(p.Replies.empty());
  EXPECT_EQ(s.Alarm, 0);
  EXPECT_FALSE(s.aidQueued);
}

// The base that the table cases alter. The first field covers 81 to 85 and the second starts at
// 200, so they are in order and apart; the second also carries a control word and a non-default
// attribute.
Image good() {
  Image im;
  im.fields = {{.start = 81, .len = 5}, {.start = 200, .len = 10, .ffw = 0x4800, .attr = 0x24, .fcw = {0x8101}}};
  return im;
}

// wide describes the display, not the image, which has its own rows and cols. That lets a case
// offer an image to a display of the other kind.
struct BadCase {
  const char* name;
  bool wide;
  Image image;
};

// f changes a fresh copy, so no case sees another's changes.
Image with(auto f) {
  Image im = good();
  f(im);
  return im;
}

class BadImage : public testing::TestWithParam<BadCase> {};

// Tries each image in two ways. Called directly, restore must fail and change nothing, since it
// builds the new state in locals until every check has passed. Sent as a command, the same failure
// must produce one negative response and leave a cleared, locked 24 × 80 display.
TEST_P(BadImage, FailsAndClearsTheDisplay) {
  const auto& c = GetParam();
  Screen s = unlocked(c.wide);
  if (c.wide) run(s, Cmds().clearUnitAlt(0x00));
  // Gives the display contents and a field, so that both "unchanged" and "cleared" can be told
  // apart from a new screen.
  run(s, Cmds().wtd(0x00, 0x08).sba(2, 2).text("KEEP").sf(0x4000, 0x20, 3));
  Screen before = s;
  Bytes img = c.image.bytes();

  auto direct = s.restore(img);
  ASSERT_FALSE(direct);
  EXPECT_EQ(direct.error().Code, 0x10050130u);
  EXPECT_EQ(s.save(), before.save());  // untouched by a failed restore

  auto p = run(s, Cmds().esc(0x12).raw(img));
  ASSERT_TRUE(p.Err);
  EXPECT_EQ(p.Err->Code, 0x10050130u);
  EXPECT_EQ(p.Err->Msg, "Restore Screen data that Save Screen didn't make");
  ASSERT_EQ(p.Replies.size(), 1u);
  testutil::expectReply(p.Replies[0], testbuild::negativeResponse(0x10050130));
  EXPECT_EQ(s.Rows, 24);
  EXPECT_EQ(s.Cols, 80);
  EXPECT_TRUE(s.Locked);
  EXPECT_EQ(s.LockReason, "SYSTEM");
  EXPECT_TRUE(s.Fields.empty());
  // All but one of the 1920 positions must be null.
  EXPECT_EQ(std::count(s.Buf.begin(), s.Buf.end(), 0), 24 * 80 - 1);
}

// Most cases break a single rule by the smallest step. The second field at 85 touches the first
// one's last position, 81 + 5 - 1; 1915 with length 6 ends at 1920, one past the last position;
// home1 1921 means position 1920. Size24x132 mixes a valid row count with a valid column count
// that don't belong together.
INSTANTIATE_TEST_SUITE_P(
    Table, BadImage,
    testing::Values(
        BadCase{"Empty", false, with([](Image& im) { im.cut = im.bytes().size(); })},
        BadCase{"Version2", false, with([](Image& im) { im.version = 2; })},
        BadCase{"LacksLastByte", false, with([](Image& im) { im.cut = 1; })},
        BadCase{"OneByteTooMany", false, with([](Image& im) { im.trailer = {0}; })},
        BadCase{"WideOnNarrow", false, with([](Image& im) { im.rows = 27, im.cols = 132, im.errRow = 26; })},
        BadCase{"Size24x132", true, with([](Image& im) { im.rows = 24, im.cols = 132; })},
        BadCase{"SecondStartsAtFirstsLast", false, with([](Image& im) { im.fields[1].start = 85; })},
        BadCase{"FieldLength0", false, with([](Image& im) { im.fields[1].len = 0; })},
        BadCase{"FieldOffTheEnd", false, with([](Image& im) { im.fields[1] = {.start = 1915, .len = 6}; })},
        BadCase{"ErrorRowCopy79", false, with([](Image& im) { im.errSaved = Bytes(79, 0x40); })},
        BadCase{"CursorOff", false, with([](Image& im) { im.cursor = 1920; })},
        BadCase{"HomeOff", false, with([](Image& im) { im.home1 = 1921; })},
        BadCase{"ErrorRowOff", false, with([](Image& im) { im.errRow = 24; })},
        BadCase{"FieldCount257", false,
                with([](Image& im) {
                  im.fields.clear();
                  // One-position fields at 0, 2, up to 512 are in order, apart and on the screen,
                  // so only their number can be the reason for refusal.
                  for (int i = 0; i < 257; ++i) im.fields.push_back({.start = i * 2, .len = 1});
                })},
        BadCase{"SeventeenControlWords", false,
                with([](Image& im) { im.fields[0].fcw = std::vector<uint16_t>(17, 0x8101); })},
        BadCase{"ControlWordCountPastEnd", false, with([](Image& im) { im.fields[1].fcwCount = 200; })},
        BadCase{"HeaderOf8", false, with([](Image& im) { im.header = Bytes(8, 0); })},
        BadCase{"ReadCmd72", false, with([](Image& im) { im.readCmd = 0x72; })},
        BadCase{"FlagBit10", false, with([](Image& im) { im.flags = 0x11; })},
        BadCase{"Attribute40", false, with([](Image& im) { im.fields[0].attr = 0x40; })},
        BadCase{"Attribute1F", false, with([](Image& im) { im.fields[0].attr = 0x1F; })},
        BadCase{"LockedWithoutReason", false, with([](Image& im) { im.reason = ""; })},
        BadCase{"UnlockedWithReason", false, with([](Image& im) { im.flags = 0x00; })},
        BadCase{"UnknownOperatorCode", false, with([](Image& im) { im.reason = "0013"; })},
        BadCase{"ReasonText", false, with([](Image& im) { im.reason = "HELLO"; })},
        BadCase{"ReasonInvalidUTF8", false, with([](Image& im) { im.reason = "\xff\xfe"; })}),
    [](const auto& i) { return std::string(i.param.name); });

struct GoodCase {
  const char* name;
  bool wide;
  Image image;
};

class GoodImage : public testing::TestWithParam<GoodCase> {};

// Saving must return the very bytes that were restored, so nothing accepted is altered on the way.
// home is stored plus one, which lets 0 in the image stand for a home of -1.
TEST_P(GoodImage, RestoresAndSavesTheSameBytes) {
  const auto& c = GetParam();
  Screen s(c.wide);
  Bytes img = c.image.bytes();
  auto r = s.restore(img);
  ASSERT_TRUE(r) << r.error().Error();
  EXPECT_EQ(s.save(), img);
  EXPECT_EQ(s.Rows, c.image.rows);
  EXPECT_EQ(s.LockReason, c.image.reason);
  EXPECT_EQ(s.home, c.image.home1 - 1);
}

// The accepted side of the limits above: a field at 1910 with length 10 ends at 1919, the last
// position, and 16 control words pass where 17 fail. Flags 0x0E set everything except the lock, so
// the reason must be empty.
INSTANTIATE_TEST_SUITE_P(
    Table, GoodImage,
    testing::Values(GoodCase{"Plain", false, good()},
                    GoodCase{"WideOnWide", true, with([](Image& im) { im.rows = 27, im.cols = 132, im.errRow = 26; })},
                    GoodCase{"NarrowOnWide", true, good()},
                    GoodCase{"FieldAtTheLastPosition", false,
                             with([](Image& im) { im.fields[1] = {.start = 1910, .len = 10}; })},
                    GoodCase{"NoHome", false, with([](Image& im) { im.home1 = 0; })},
                    GoodCase{"HomeAndCursor", false, with([](Image& im) { im.home1 = 1920, im.cursor = 1919; })},
                    GoodCase{"OperatorError0012", false, with([](Image& im) { im.reason = "0012"; })},
                    GoodCase{"Error", false, with([](Image& im) { im.reason = "ERROR"; })},
                    GoodCase{"Unlocked", false, with([](Image& im) { im.flags = 0x0E, im.reason = ""; })},
                    GoodCase{"ReadMDTAlternateWaiting", false, with([](Image& im) { im.readCmd = 0x82; })},
                    GoodCase{"FullHeaderAndErrorRow", false,
                             with([](Image& im) { im.header = Bytes(7, 1), im.errSaved = Bytes(80, 0xC1); })},
                    GoodCase{"SixteenControlWords", false,
                             with([](Image& im) { im.fields[0].fcw = std::vector<uint16_t>(16, 0x8101); })}),
    [](const auto& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace tn5250

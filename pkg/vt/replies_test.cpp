// The requests the engine answers itself, byte for byte, and its
// notifications.
#include <gtest/gtest.h>

#include "pkg/vt/engine.hpp"
#include "pkg/vt/testsupport/screen.hpp"

namespace vt {
namespace {

// Sends requests to an Engine and compares its answers byte for byte, then checks the title and
// cursor-visibility callbacks. Where answers are expected, a testing::Replies is attached before
// the writes, and its Take returns what has come since the previous Take. Each table row has its
// own 80 by 24 engine, so a mode or colour set by one row cannot reach the next. An empty reply
// means the engine must stay silent.
TEST(Replies, Table) {
  struct Case {
    const char* name;
    std::string input;
    std::string reply;
  };
  // The two colour syntaxes scale differently: rgb: repeats the digits to fill 16 bits, so 12
  // gives 1212 and 8 gives 8888, while # pads with zeros, so 12 gives 1200. With the region 2 to 4
  // and origin mode on, CUP 2;2 lands on screen row 3: CSI 6 n reports 2;2, counted from the
  // region, but CSI ? 6 n reports 3;2.
  const Case cases[] = {
      {"secondary DA", "\x1b[>c", "\x1b[>1;10;0c"},
      {"secondary DA with 0", "\x1b[>0c", "\x1b[>1;10;0c"},
      {"secondary DA with 1 is not answered", "\x1b[>1c", ""},
      {"primary DA is left to the filter", "\x1b[c", ""},
      {"DECRQM set private mode", "\x1b[?7$p", "\x1b[?7;1$y"},
      {"DECRQM reset private mode", "\x1b[?1$p", "\x1b[?1;2$y"},
      {"DECRQM after DECSET", "\x1b[?2004h\x1b[?2004$p", "\x1b[?2004;1$y"},
      {"DECRQM mouse mode", "\x1b[?1006h\x1b[?1006$p\x1b[?1000$p", "\x1b[?1006;1$y\x1b[?1000;2$y"},
      {"DECRQM unknown private mode", "\x1b[?1234$p", "\x1b[?1234;0$y"},
      {"DECRQM alternate screen", "\x1b[?1049h\x1b[?1049$p\x1b[?47$p", "\x1b[?1049;1$y\x1b[?47;2$y"},
      {"DECRQM ANSI insert mode", "\x1b[4h\x1b[4$p", "\x1b[4;1$y"},
      {"DECRQM ANSI new-line mode reset", "\x1b[20$p", "\x1b[20;2$y"},
      {"DECRQM ANSI KAM reset", "\x1b[2$p", "\x1b[2;2$y"},
      {"DECRQM unknown ANSI mode", "\x1b[99$p", "\x1b[99;0$y"},
      {"extended cursor report", "\x1b[3;7H\x1b[?6n", "\x1b[?3;7R"},
      {"extended cursor report ignores origin mode", "\x1b[2;4r\x1b[?6h\x1b[2;2H\x1b[?6n", "\x1b[?3;2R"},
      {"cursor report in origin mode", "\x1b[2;4r\x1b[?6h\x1b[2;2H\x1b[6n", "\x1b[2;2R"},
      {"cursor report while a wrap is pending", "\x1b[1;80Hx\x1b[6n", "\x1b[1;80R"},
      {"OSC 10 default", "\x1b]10;?\x07", "\x1b]10;rgb:ffff/ffff/ffff\x07"},
      {"OSC 11 default", "\x1b]11;?\x1b\\", "\x1b]11;rgb:0000/0000/0000\x07"},
      {"OSC 12 default", "\x1b]12;?\x07", "\x1b]12;rgb:ffff/ffff/ffff\x07"},
      {"OSC 10 set with rgb:", "\x1b]10;rgb:12/34/56\x07\x1b]10;?\x07", "\x1b]10;rgb:1212/3434/5656\x07"},
      {"OSC 11 set with #", "\x1b]11;#123456\x07\x1b]11;?\x07", "\x1b]11;rgb:1200/3400/5600\x07"},
      {"OSC 10 chain sets 10 then 11", "\x1b]10;#ffffff;#010203\x07\x1b]11;?\x07", "\x1b]11;rgb:0100/0200/0300\x07"},
      {"OSC 10 chain queries", "\x1b]10;?;?\x07", "\x1b]10;rgb:ffff/ffff/ffff\x07\x1b]11;rgb:0000/0000/0000\x07"},
      {"OSC 110 resets", "\x1b]10;rgb:1/2/3\x07\x1b]110\x07\x1b]10;?\x07", "\x1b]10;rgb:ffff/ffff/ffff\x07"},
      {"one hex digit scales", "\x1b]12;rgb:f/8/0\x07\x1b]12;?\x07", "\x1b]12;rgb:ffff/8888/0000\x07"},
      {"bad colour is ignored", "\x1b]10;rgb:zz/0/0\x07\x1b]10;?\x07", "\x1b]10;rgb:ffff/ffff/ffff\x07"},
      {"in-band resize report when set", "\x1b[?2048h", "\x1b[48;24;80;0;0t"},
      {"palette and clipboard requests are swallowed", "\x1b]4;1;?\x07\x1b]52;c;?\x07", ""},
      {"DCS strings other than requests are swallowed", "\x1bPq#0;2;0;0;0\x1b\\", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Engine e(80, 24);
    testing::Replies r(e);
    e.Write(c.input);
    EXPECT_EQ(r.Take(), c.reply);
  }
}

TEST(Replies, InBandResizeAfterEachResize) {
  Engine e(80, 24);
  testing::Replies r(e);
  e.Resize(100, 30);
  EXPECT_EQ(r.Take(), "");
  // Setting the mode reports the current size at once, rows before columns, so the silent resize
  // to 100 by 30 above now shows as 30;100.
  e.Write("\x1b[?2048h");
  EXPECT_EQ(r.Take(), "\x1b[48;30;100;0;0t");
  e.Resize(90, 20);
  EXPECT_EQ(r.Take(), "\x1b[48;20;90;0;0t");
  e.Write("\x1b[?2048l");
  e.Resize(91, 20);
  EXPECT_EQ(r.Take(), "");
}

// Each four-byte request gets a ten-byte answer, so 20,000 bytes in give 50,000 out. Write may
// have to wait until replies are read, so r must be attached before it.
TEST(Replies, FloodOfRequestsWaitsForTheReader) {
  Engine e(80, 24);
  testing::Replies r(e);
  std::string in;
  for (int i = 0; i < 5000; ++i) in += "\x1b[>c";
  e.Write(in);
  std::string want;
  for (int i = 0; i < 5000; ++i) want += "\x1b[>1;10;0c";
  EXPECT_EQ(r.Take(), want);
}

TEST(Replies, DroppedAfterClose) {
  Engine e(80, 24);
  e.Close();
  e.Write("\x1b[>c\x1b[?6n");  // returns instead of waiting for a reader
  std::uint8_t b[8];
  auto n = e.Read(b);
  ASSERT_FALSE(n);
  EXPECT_TRUE(base::Is(n.error(), base::ErrEOF));
}

TEST(Notifications, Title) {
  Engine e(10, 2);
  std::vector<std::string> titles;
  e.SetTitleCallback([&](const std::string& t) { titles.push_back(t); });
  // Five strings give three calls: OSC 1 changes only the icon name, and the title with a
  // semicolon in it is not reported.
  e.Write("\x1b]0;zero\x07\x1b]2;two\x1b\\\x1b]1;icon\x07\x1b]2;a;b\x07\x1b]2;\x07");
  EXPECT_EQ(titles, (std::vector<std::string>{"zero", "two", ""}));
  EXPECT_EQ(e.Title(), "");
  EXPECT_EQ(e.IconName(), "icon");
  e.Write("\x1b]2;keep\x07\x1b[22t\x1b]2;other\x07\x1b[23t");
  EXPECT_EQ(e.Title(), "keep");
  e.SetTitleCallback(nullptr);
  e.Write("\x1b]2;quiet\x07");
  EXPECT_EQ(e.Title(), "quiet");
}

TEST(Notifications, CursorVisibility) {
  Engine e(10, 2);
  std::vector<bool> seen;
  e.SetCursorVisibleCallback([&](bool v) { seen.push_back(v); });
  // The callback runs only on a change, so the second hide is silent; ESC c makes the cursor
  // visible again. The literal is split before the c because the hex escape would take it as
  // another digit.
  e.Write("\x1b[?25l\x1b[?25l\x1b[?25h\x1b[?25l\x1b" "c");
  EXPECT_EQ(seen, (std::vector<bool>{false, true, false, true}));
  EXPECT_TRUE(e.CursorVisible());
}

}  // namespace
}  // namespace vt

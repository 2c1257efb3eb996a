#include "pkg/terminal/bbs/ansibbs.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "pkg/terminal/xterm/xterm.hpp"

namespace terminal::bbs {
namespace {

#define ESC "\x1b"

void write(Emulator& e, std::string_view s) {
  auto n = e.Write({reinterpret_cast<const uint8_t*>(s.data()), s.size()});
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, s.size());
}

// The bytes a key press sends to the host. The host-bound stream holds a
// sender until its bytes are read, so the key goes in on a thread of its own
// while this one reads; an emulation that sends nothing is closed after a
// generous wait so the read ends.
std::string keyBytes(Emulator& e, terminal::Key k, Mod m) {
  std::jthread presser([&] { e.Key(k, m); });
  auto got = std::async(std::launch::async, [&] {
    uint8_t buf[64];
    auto n = e.Read(buf);
    return n ? std::string(reinterpret_cast<char*>(buf), *n) : std::string("<closed>");
  });
  if (got.wait_for(std::chrono::seconds(20)) != std::future_status::ready) e.Close();
  return got.get();
}

std::string rowText(Emulator& e, int y) {
  std::string s;
  for (int x = 0; x < e.Size().first; ++x) s += e.Cell(x, y).Text;
  while (s.ends_with(' ')) s.pop_back();
  return s;
}

TEST(AnsiBBS, FixedEightyByTwentyFive) {
  auto a = NewAnsiBBS({});
  auto g = a->FixedGrid();
  ASSERT_TRUE(g);
  EXPECT_EQ(g->Cols, 80);
  EXPECT_EQ(g->Rows, 25);
  EXPECT_FLOAT_EQ(g->Aspect, 0.5f);
  EXPECT_EQ(g->Font, nullptr);
  a->Resize(132, 50);
  EXPECT_EQ(a->Size(), (std::pair<int, int>{80, 25}));
  a->Close();
}

// Code page 437 reaches the screen as characters, and controls still move
// the cursor.
TEST(AnsiBBS, CodePageTextOnTheScreen) {
  auto a = NewAnsiBBS({});
  write(*a, "\xC9\xCD\xBB\r\n\xBA\x01\xBA\r\n\xC8\xCD\xBC");
  EXPECT_EQ(rowText(*a, 0), "╔═╗");
  EXPECT_EQ(rowText(*a, 1), "║☺║");
  EXPECT_EQ(rowText(*a, 2), "╚═╝");
  EXPECT_EQ(a->Cursor(), (std::pair<int, int>{3, 2}));
  a->Close();
}

// The screen is what an xterm shows for the rewritten bytes.
TEST(AnsiBBS, ColoursAsTheXtermDrawsTheRewrite) {
  struct ColourCase {
    bool ice;
    std::string host, xterm;
  };
  const ColourCase cases[] = {
      {false, ESC "[1;31mA" ESC "[5;44mB", ESC "[97;91mA" ESC "[5;44mB"},
      {true, ESC "[1;31mA" ESC "[5;44mB", ESC "[97;91mA" ESC "[100;104mB"},
      {true, ESC "[0;5mC" ESC "[49mD" ESC "[25mE", ESC "[0;100mC" ESC "[100mD" ESC "[49mE"},
  };
  for (const auto& c : cases) {
    auto a = NewAnsiBBS({.ICE = c.ice});
    auto x = makeXterm(80, 25, true);
    write(*a, c.host);
    write(*x, c.xterm);
    for (int col = 0; col < 3; ++col) {
      const auto got = a->Cell(col, 0), want = x->Cell(col, 0);
      EXPECT_EQ(got.Text, want.Text) << col;
      EXPECT_EQ(static_cast<const Style&>(got), static_cast<const Style&>(want)) << c.host << " col " << col;
    }
    a->Close();
    x->Close();
  }
  // Bright red is not the plain red.
  auto a = NewAnsiBBS({});
  write(*a, ESC "[31mA" ESC "[1mB");
  EXPECT_NE(a->Cell(0, 0).Fg, a->Cell(1, 0).Fg);
  EXPECT_FALSE(a->Cell(1, 0).FgDefault);
  a->Close();
}

TEST(AnsiBBS, OffersTheXtermsOptionalOperations) {
  std::shared_ptr<Emulator> e = NewAnsiBBS({});
  // The xterm's answers, not the interface's defaults: graphic input (so a
  // pointer asks for a redraw) and the cursor colour the host sets.
  EXPECT_TRUE(e->Pointer(0.5f, 0.5f, MouseMotion, -1));
  write(*e, ESC "]12;#102030" ESC "\\");
  ASSERT_TRUE(e->CursorColour().has_value());
  EXPECT_EQ(*e->CursorColour(), (NRGBA{0x10, 0x20, 0x30, 0xff}));
  // Mouse motion is tracked once the host asks for it.
  write(*e, ESC "[?1003h");
  EXPECT_TRUE(e->MotionTracking());
  // The snapshot comes in one pass, with the fixed grid.
  write(*e, "AB");
  ScreenSnapshot s;
  e->FillSnapshot(s, 0);
  ASSERT_TRUE(s.Grid);
  EXPECT_EQ(s.Grid->Cols, bbsCols);
  EXPECT_EQ(s.CellAt(0, 0).Text, "A");
  // Focus reports come from the xterm once the host asks for them.
  write(*e, ESC "[?1004h");
  std::jthread t([&] { e->Focus(true); });
  uint8_t buf[16];
  auto n = e->Read(buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), *n), ESC "[I");
  t.join();
  e->Close();
}

struct KeyCase {
  const char* name;
  terminal::Key key;
  Mod mod;
  const char* own;  // what ANSI-BBS sends itself; null: the xterm's answer
};

void PrintTo(const KeyCase& c, std::ostream* os) { *os << c.name; }

class Keys : public testing::TestWithParam<KeyCase> {};

TEST_P(Keys, SendsWhatAPCSends) {
  const auto& c = GetParam();
  auto a = NewAnsiBBS({});
  const std::string got = keyBytes(*a, c.key, c.mod);
  auto x = makeXterm(80, 25, true);
  const std::string xterm = keyBytes(*x, c.key, c.mod);
  if (c.own) {
    EXPECT_EQ(got, c.own);
    EXPECT_NE(got, xterm) << "the xterm would send the same";
  } else {
    EXPECT_EQ(got, xterm);
  }
  a->Close();
  x->Close();
}

INSTANTIATE_TEST_SUITE_P(Cases, Keys,
                         testing::Values(KeyCase{"backspace", KeyBackspace, 0, "\x08"},
                                         KeyCase{"ctrl_backspace", KeyBackspace, ModCtrl, nullptr},
                                         KeyCase{"alt_backspace", KeyBackspace, ModAlt, nullptr},
                                         KeyCase{"delete", KeyDelete, 0, nullptr},
                                         KeyCase{"enter", KeyEnter, 0, nullptr},
                                         KeyCase{"up", KeyUp, 0, nullptr},
                                         KeyCase{"f1", KeyF1, 0, nullptr},
                                         KeyCase{"letter", 'a', 0, nullptr},
                                         KeyCase{"ctrl_c", 'c', ModCtrl, nullptr}),
                         [](const testing::TestParamInfo<KeyCase>& i) { return std::string(i.param.name); });

// Backspace stays BS when the host has switched the xterm's keyboard into
// the kitty protocol: it never passes through the key encoders.
TEST(AnsiBBS, BackspaceBypassesKeyboardProtocols) {
  auto a = NewAnsiBBS({});
  write(*a, ESC "[>1u");
  EXPECT_EQ(keyBytes(*a, KeyBackspace, 0), "\x08");
  a->Close();
}

}  // namespace
}  // namespace terminal::bbs

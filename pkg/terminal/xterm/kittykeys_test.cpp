/*
 * Checks the flag stacks by feeding raw control sequences through vtFilter, and the two encoders
 * by calling them directly with tables of inputs and exact expected bytes. The stack tests read
 * the result back either as the query's reply or through kbdFlags.
 */
#include "pkg/terminal/xterm/kittykeys.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pkg/terminal/xterm/vtfilter.hpp"

namespace terminal::xterm {
namespace {

// The reply callback holds this harness's address, so an instance must not be copied or moved
// while its filter is in use.
struct StackHarness {
  std::vector<std::string> replies;
  vtFilter f{[](std::span<const uint8_t>) {}, [] { return std::pair{0, 0}; },
             [this](std::string_view r) { replies.emplace_back(r); }};
  std::string query() {
    // Old replies are dropped first, so a query that goes unanswered returns an empty string and
    // not an earlier answer.
    replies.clear();
    f.Feed("\x1b[?u");
    return replies.empty() ? "" : replies.back();
  }
};

TEST(KittyStacks, PushSetPopQuery) {
  StackHarness h;
  h.f.Feed("\x1b[>1u");
  EXPECT_EQ(h.query(), "\x1b[?1u");
  h.f.Feed("\x1b[=4;2u");
  EXPECT_EQ(h.f.kbdFlags(), 5);
  h.f.Feed("\x1b[=1;3u");
  EXPECT_EQ(h.f.kbdFlags(), 4);
  // Mode 7 is unknown, so the top stays 4 although the flags given are 9.
  h.f.Feed("\x1b[=9;7u");
  EXPECT_EQ(h.f.kbdFlags(), 4);
  h.f.Feed("\x1b[<u");
  EXPECT_EQ(h.query(), "\x1b[?0u");
  // 33 is 32 + 1; the mask of 31 drops the high bit and leaves 1.
  h.f.Feed("\x1b[>33u");
  EXPECT_EQ(h.f.kbdFlags(), 1);
}

TEST(KittyStacks, BoundedAndOverPopped) {
  StackHarness h;
  for (int i = 1; i <= 17; i++) h.f.Feed("\x1b[>" + std::to_string(i) + "u");
  // 17 pushes keep the last 16 (2..17, masked to 5 bits).
  for (int i = 17; i >= 2; i--) {
    EXPECT_EQ(h.f.kbdFlags(), i & kittyFlagMask);
    h.f.Feed("\x1b[<u");
  }
  EXPECT_EQ(h.f.kbdFlags(), 0);
  // Popping five from a depth of two must stop at empty.
  h.f.Feed("\x1b[>1u\x1b[>2u\x1b[<5u");
  EXPECT_EQ(h.f.kbdFlags(), 0);
  h.f.Feed("\x1b[=3u");  // set on an empty stack pushes first
  EXPECT_EQ(h.f.kbdFlags(), 3);
}

TEST(KittyStacks, PerScreenAndReset) {
  StackHarness h;
  // Mode 1049 switches to the alternate screen, whose own stack is still empty; the 5 pushed
  // before must be back after the return.
  h.f.Feed("\x1b[>5u\x1b[?1049h");
  EXPECT_EQ(h.query(), "\x1b[?0u");
  h.f.Feed("\x1b[>1u");
  EXPECT_EQ(h.f.kbdFlags(), 1);
  h.f.Feed("\x1b[?1049l");
  EXPECT_EQ(h.query(), "\x1b[?5u");
  // The literal is split because 'c' is a hex digit and would otherwise be taken into the \x1b
  // escape.
  h.f.Feed("\x1b" "c");
  EXPECT_EQ(h.f.kbdFlags(), 0);
}

struct EncodeCase {
  int flags;
  Key k;
  Mod m;
  int event;
  std::string want;
};

// An empty expected string means the key is left to the legacy encoding. The text argument is
// empty throughout, so associated text is covered by the KittyText table instead.
TEST(KittyEncode, Table) {
  const std::vector<EncodeCase> cases = {
      {1, KeyEscape, 0, kittyPress, "\x1b[27u"},
      {1, 'a', ModCtrl, kittyPress, "\x1b[97;5u"},
      {1, KeyDelete, ModAlt, kittyPress, "\x1b[3;3~"},
      {1, KeyEnter, ModCtrl, kittyPress, "\x1b[13;5u"},
      {1, KeyUp, 0, kittyPress, "\x1b[A"},
      {1, KeyF1, 0, kittyPress, "\x1b[P"},
      {1, KeyF3, 0, kittyPress, "\x1b[13~"},
      {1, KeyEnter, 0, kittyPress, ""},
      {1, KeyTab, 0, kittyPress, ""},
      {1, KeyBackspace, 0, kittyPress, ""},
      {1, 'a', ModShift, kittyPress, ""},
      {1, KeyUp, 0, kittyRelease, ""},
      {3, KeyUp, 0, kittyRepeat, "\x1b[1;1:2A"},
      {3, KeyUp, 0, kittyRelease, "\x1b[1;1:3A"},
      {3, KeyEscape, 0, kittyRelease, "\x1b[27;1:3u"},
      {3, 'a', 0, kittyRelease, ""},
      {8, KeyEnter, 0, kittyPress, "\x1b[13u"},
      {8, KeySpace, 0, kittyPress, "\x1b[32u"},
      {0, KeyEscape, 0, kittyPress, ""},
      {1, KeyPageDown, ModShift | ModCtrl, kittyPress, "\x1b[6;6~"},
      {1, 0x110FFF, ModCtrl, kittyPress, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(kittyEncode(c.flags, c.k, c.m, c.event, {}), c.want)
        << "flags " << c.flags << " key " << std::hex << c.k << " mods " << int(c.m) << " event " << c.event;
  }
}

TEST(KittyText, Table) {
  // Flags are sums: 12 is 8 + 4 and adds the shifted code, 24 is 8 + 16 and adds the text, 28 does
  // both.
  const std::vector<std::tuple<int, std::string, std::string>> cases = {
      {8, "a", "\x1b[97u"},
      {8, "A", "\x1b[97;2u"},
      {8, " ", "\x1b[32u"},
      {8, "a\tb", "\x1b[97u\t\x1b[98u"},
      {12, "A", "\x1b[97:65;2u"},
      {24, "a", "\x1b[97;1;97u"},
      {24, "A", "\x1b[97;2;65u"},
      {28, "A", "\x1b[97:65;2;65u"},
      {8, "é", "\x1b[233u"},
  };
  for (const auto& [flags, in, want] : cases) {
    auto got = kittyText(flags, in);
    ASSERT_TRUE(got.has_value()) << in;
    EXPECT_EQ(*got, want) << "flags " << flags << " text " << in;
  }
  EXPECT_FALSE(kittyText(0, "a").has_value());
  // 7 sets each flag below 8, which shows that flag 8 alone decides whether text is encoded.
  EXPECT_FALSE(kittyText(7, "a").has_value());
}

}  // namespace
}  // namespace terminal::xterm

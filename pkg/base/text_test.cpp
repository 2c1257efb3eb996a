#include "pkg/base/text.hpp"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(Text, TrimSpace) {
  struct {
    std::string_view in, want;
  } cases[] = {
      {"", ""},          {" \t\n\v\f\r", ""},        {"a", "a"},
      {"  a b  ", "a b"}, {"\r\nvalue\t", "value"}, {"\xC2\xA0x\xC2\xA0", "\xC2\xA0x\xC2\xA0"},  // NBSP is no ASCII space
  };
  for (const auto& c : cases) EXPECT_EQ(TrimSpace(c.in), c.want) << '"' << c.in << '"';
}

// Rows of a screen keep their indentation: only the end is cut, and only
// the bytes asked for.
TEST(Text, TrimRight) {
  struct {
    std::string_view in, cutset, want;
  } cases[] = {
      {"", " ", ""},           {"   ", " ", ""},          {"  a b  ", " ", "  a b"},
      {"a \t", " ", "a \t"},   {"ok\r\n\r\n", "\r\n", "ok"}, {"x\n \n", "\n ", "x"},
      {"a", "", "a"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(TrimRight(c.in, c.cutset), c.want) << testing::PrintToString(c.in) << " / " << testing::PrintToString(c.cutset);
}

TEST(Text, LowerASCIIChangesOnlyCapitals) {
  EXPECT_EQ(LowerASCII("Telnets://HOST:23/É"), "telnets://host:23/É");
  EXPECT_EQ(LowerASCII("@[`{"), "@[`{");  // the neighbours of A-Z and a-z
  const std::string high = "\xC3\x89\xFF\x80";
  EXPECT_EQ(LowerASCII(high), high);
}

// Every length at both of its ends, and the values that are not valid
// UTF-8 but still get their bit pattern (callers rely on reading such text
// back unchanged); past 0x1FFFFF only the low 21 bits are kept.
TEST(Text, UTF8AtEachLength) {
  struct {
    char32_t r;
    std::string_view want;
  } cases[] = {
      {0, std::string_view("\0", 1)},
      {U'A', "A"},
      {0x7F, "\x7F"},
      {0x80, "\xC2\x80"},
      {U'é', "\xC3\xA9"},
      {0x7FF, "\xDF\xBF"},
      {0x800, "\xE0\xA0\x80"},
      {0xD800, "\xED\xA0\x80"},  // surrogates
      {0xDFFF, "\xED\xBF\xBF"},
      {0xE149, "\xEE\x85\x89"},
      {0xFFFD, "\xEF\xBF\xBD"},
      {0xFFFF, "\xEF\xBF\xBF"},
      {0x10000, "\xF0\x90\x80\x80"},
      {0x10FFFF, "\xF4\x8F\xBF\xBF"},
      {0x110000, "\xF4\x90\x80\x80"},  // above Unicode
      {0x1FFFFF, "\xF7\xBF\xBF\xBF"},
      {0x200000, "\xF0\x80\x80\x80"},  // the 22nd bit dropped
      {0x7FFFFFFF, "\xF7\xBF\xBF\xBF"},
      {0xFFFFFFFF, "\xF7\xBF\xBF\xBF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << uint32_t(c.r));
    char b[4] = {};
    EXPECT_EQ(std::string_view(b, EncodeUTF8(c.r, b)), c.want);
    EXPECT_EQ(UTF8(c.r), c.want);
    std::string out = "x";
    AppendUTF8(out, c.r);
    EXPECT_EQ(out, "x" + std::string(c.want));
  }
  constexpr auto euro = [] {
    char b[4] = {};
    const size_t n = EncodeUTF8(0x20AC, b);
    return n == 3 && b[0] == '\xE2' && b[1] == '\x82' && b[2] == '\xAC';
  }();
  static_assert(euro);
}

// Code points counted by their first bytes: what a malformed text counts
// is fixed too, since widths of drawn text depend on it.
TEST(Text, RuneCount) {
  struct {
    std::string_view in;
    size_t want;
  } cases[] = {
      {"", 0},
      {"abc", 3},
      {"\xC3\xA9t\xC3\xA9", 3},
      {"\xE2\x82\xAC\xF0\x9F\x98\x80", 2},
      {"\x80\x80", 0},          // stray continuation bytes
      {"\xE2\x82", 1},          // cut off
      {"\xC3" "A", 2},           // a lead byte with no continuation
      {"\xFF\xFE", 2},
      {"\xED\xA0\x80", 1},     // a surrogate
  };
  for (const auto& c : cases) EXPECT_EQ(RuneCount(c.in), c.want) << testing::PrintToString(c.in);
  static_assert(RuneCount("\xC3\xA9") == 1);
}

TEST(Text, CaseASCII) {
  EXPECT_EQ(UpperASCII("quindle-terminal:é`{@["), "QUINDLE-TERMINAL:é`{@[");
  struct {
    std::string_view a, b;
    bool want;
  } cases[] = {
      {"", "", true},         {"Connect", "cONNECT", true}, {"@", "`", false},  // 0x40 and 0x60 differ by the case bit
      {"[", "{", false},      {"É", "é", false},            {"ab", "abc", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EqualFoldASCII(c.a, c.b), c.want) << c.a << " / " << c.b;
    EXPECT_EQ(EqualFoldASCII(c.b, c.a), c.want) << c.b << " / " << c.a;
  }
  struct {
    std::string_view s, prefix;
    bool want;
  } prefixes[] = {
      {"TELNETS://host", "telnets://", true}, {"wss://h", "WSS://", true}, {"local:", "local:", true},
      {"ws://h", "wss://", false},            {"loca", "local:", false},  {"x", "", true},
      {"`local:", "@local:", false},
  };
  for (const auto& c : prefixes) EXPECT_EQ(HasPrefixFoldASCII(c.s, c.prefix), c.want) << c.s << " / " << c.prefix;
}

TEST(Text, IsSpaceRune) {
  for (char32_t r : {U'\t', U'\n', U'\v', U'\f', U'\r', U' ', char32_t(0x85), char32_t(0xA0), char32_t(0x1680),
                     char32_t(0x2000), char32_t(0x200A), char32_t(0x2028), char32_t(0x2029), char32_t(0x202F),
                     char32_t(0x205F), char32_t(0x3000)})
    EXPECT_TRUE(IsSpaceRune(r)) << std::hex << uint32_t(r);
  for (char32_t r : {U'a', char32_t(0), char32_t(0x1F), char32_t(0x84), char32_t(0x200B), char32_t(0xFEFF),
                     char32_t(0x1FFF), char32_t(0xFFFD)})
    EXPECT_FALSE(IsSpaceRune(r)) << std::hex << uint32_t(r);
}

// Every decoder of outside text leans on this: a bad sequence must come back
// with length 0 (never as a valid U+FFFD) and never read past the input.
TEST(Text, DecodeUTF8) {
  struct {
    std::string_view in;
    char32_t r;
    size_t len;
  } cases[] = {
      {"A", U'A', 1},
      {"\xC3\xA9x", 0xE9, 2},
      {"\xEF\xBF\xBD", 0xFFFD, 3},  // a real replacement character
      {"\xF4\x8F\xBF\xBF", 0x10FFFF, 4},
      {"", 0xFFFD, 0},
      {"\x80", 0xFFFD, 0},              // stray continuation byte
      {"\xC0\xAF", 0xFFFD, 0},          // overlong
      {"\xE0\x9F\xBF", 0xFFFD, 0},      // overlong three-byte form
      {"\xED\xA0\x80", 0xFFFD, 0},      // surrogate
      {"\xF4\x90\x80\x80", 0xFFFD, 0},  // above U+10FFFF
      {"\xE2\x82", 0xFFFD, 0},          // cut off
      {std::string_view("\xE2\x82\xAC", 2), 0xFFFD, 0},  // cut off by the view, not by a NUL
      {"\xC3" "A", 0xFFFD, 0},          // not a continuation
      {"\xFF", 0xFFFD, 0},
  };
  for (const auto& c : cases) {
    auto d = DecodeUTF8(c.in);
    EXPECT_EQ(d.r, c.r) << testing::PrintToString(c.in);
    EXPECT_EQ(d.len, c.len) << testing::PrintToString(c.in);
  }
  for (char32_t r : {char32_t(0x7F), char32_t(0x80), char32_t(0x7FF), char32_t(0x800), char32_t(0xFFFF),
                     char32_t(0x10000), char32_t(0x10FFFF)}) {
    auto d = DecodeUTF8(UTF8(r));
    EXPECT_EQ(d.r, r);
    EXPECT_EQ(d.len, UTF8(r).size());
  }
}

}  // namespace
}  // namespace base

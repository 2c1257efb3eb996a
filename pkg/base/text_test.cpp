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

// Every decoder of outside text leans on this: each malformed case comes
// back as U+FFFD with ok clear (never as a valid U+FFFD), takes its maximal
// subpart or one byte as asked, and never reads past the input.
TEST(Text, DecodeUTF8) {
  struct Case {
    std::string_view in;
    char32_t r;
    unsigned subpart;  // bytes taken by default
    bool ok, cut;
  } cases[] = {
      {"A", U'A', 1, true, false},
      {"\xC3\xA9x", 0xE9, 2, true, false},
      {"\xEF\xBF\xBD", 0xFFFD, 3, true, false},  // a real replacement character
      {"\xE0\xA0\x80", 0x800, 3, true, false},
      {"\xED\x9F\xBF", 0xD7FF, 3, true, false},
      {"\xF0\x90\x80\x80", 0x10000, 4, true, false},
      {"\xF4\x8F\xBF\xBF", 0x10FFFF, 4, true, false},
      {"", 0xFFFD, 0, false, false},
      {"\x80", 0xFFFD, 1, false, false},  // stray continuation byte
      {"\xBF\x80", 0xFFFD, 1, false, false},
      {"\xE2\x82", 0xFFFD, 2, false, true},  // cut by the end
      {"\xF0\x9F\x98", 0xFFFD, 3, false, true},
      {"\xF0", 0xFFFD, 1, false, true},
      {std::string_view("\xE2\x82\xAC", 2), 0xFFFD, 2, false, true},  // cut by the view, not by a NUL
      {"\xE2\x82" "A", 0xFFFD, 2, false, false},  // cut in the middle
      {"\xF0\x9F\x98" "A", 0xFFFD, 3, false, false},
      {"\xC3" "A", 0xFFFD, 1, false, false},
      {"\xE2\xE2\x82\xAC", 0xFFFD, 1, false, false},  // a new lead byte ends it
      {"\xC0\x80", 0xFFFD, 1, false, false},  // overlong forms: C0 and C1 never lead
      {"\xC1\xBF", 0xFFFD, 1, false, false},
      {"\xE0\x80\x80", 0xFFFD, 1, false, false},
      {"\xE0\x9F\xBF", 0xFFFD, 1, false, false},
      {"\xF0\x8F\xBF\xBF", 0xFFFD, 1, false, false},
      {"\xED\xA0\x80", 0xFFFD, 1, false, false},  // surrogates
      {"\xED\xBF\xBF", 0xFFFD, 1, false, false},
      {"\xF4\x90\x80\x80", 0xFFFD, 1, false, false},  // above U+10FFFF
      {"\xF5\x80\x80\x80", 0xFFFD, 1, false, false},  // F5-FF never lead
      {"\xF7\xBF\xBF\xBF", 0xFFFD, 1, false, false},
      {"\xF8\x88\x80\x80\x80", 0xFFFD, 1, false, false},
      {"\xFF", 0xFFFD, 1, false, false},
      {"\xE0", 0xFFFD, 1, false, true},
  };
  for (const auto& c : cases) {
    const std::string name = testing::PrintToString(c.in);
    auto d = DecodeUTF8(c.in);
    EXPECT_EQ(d.r, c.r) << name;
    EXPECT_EQ(d.len, c.subpart) << name;
    EXPECT_EQ(d.ok, c.ok) << name;
    EXPECT_EQ(d.cut, c.cut) << name;
    auto b = DecodeUTF8(c.in, UTF8Errors::kByte);
    EXPECT_EQ(b.r, c.r) << name;
    EXPECT_EQ(b.len, c.ok || c.in.empty() ? c.subpart : 1) << name;
    EXPECT_EQ(b.ok, c.ok) << name;
    EXPECT_EQ(b.cut, c.cut) << name;
  }
  for (char32_t r : {char32_t(0x7F), char32_t(0x80), char32_t(0x7FF), char32_t(0x800), char32_t(0xFFFF),
                     char32_t(0x10000), char32_t(0x10FFFF)}) {
    auto d = DecodeUTF8(UTF8(r));
    EXPECT_EQ(d.r, r);
    EXPECT_EQ(d.len, UTF8(r).size());
    EXPECT_TRUE(d.ok);
  }
}

// A whole text decoded: how many U+FFFD each malformed case makes and what
// follows it, under both rules.
TEST(Text, DecodeUTF8Walk) {
  auto walk = [](std::string_view s, UTF8Errors e) {
    std::u32string out;
    for (size_t i = 0; i < s.size();) {
      auto d = DecodeUTF8(s.substr(i), e);
      out.push_back(d.r);
      i += d.len;
    }
    return out;
  };
  struct Case {
    std::string_view in;
    std::u32string subpart, byte;
  } cases[] = {
      {"a\x80" "b", U"a\uFFFDb", U"a\uFFFDb"},
      {"a\xE2\x82", U"a\uFFFD", U"a\uFFFD\uFFFD"},
      {"\xE2\x82" "b", U"\uFFFDb", U"\uFFFD\uFFFDb"},
      {"\xF0\x9F\x98\xE2\x82\xAC", U"\uFFFD\u20AC", U"\uFFFD\uFFFD\uFFFD\u20AC"},
      {"\xC0\x80", U"\uFFFD\uFFFD", U"\uFFFD\uFFFD"},
      {"\xE0\x80\x80", U"\uFFFD\uFFFD\uFFFD", U"\uFFFD\uFFFD\uFFFD"},
      {"\xED\xA0\x80", U"\uFFFD\uFFFD\uFFFD", U"\uFFFD\uFFFD\uFFFD"},
      {"\xF4\x90\x80\x80", U"\uFFFD\uFFFD\uFFFD\uFFFD", U"\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"\xF5\xFF" "c", U"\uFFFD\uFFFDc", U"\uFFFD\uFFFDc"},
      // Unicode's own example (chapter 3, "U+FFFD Substitution of Maximal Subparts").
      {"\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
       U"a\uFFFD\uFFFD\uFFFDb\uFFFDc\uFFFD\uFFFDd",
       U"a\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD\uFFFDb\uFFFDc\uFFFD\uFFFDd"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(walk(c.in, UTF8Errors::kSubpart), c.subpart) << testing::PrintToString(c.in);
    EXPECT_EQ(walk(c.in, UTF8Errors::kByte), c.byte) << testing::PrintToString(c.in);
  }
}

}  // namespace
}  // namespace base

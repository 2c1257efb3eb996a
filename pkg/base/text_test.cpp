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

TEST(Text, LowerASCIIChangesOnlyCapitals) {
  EXPECT_EQ(LowerASCII("Telnets://HOST:23/É"), "telnets://host:23/É");
  EXPECT_EQ(LowerASCII("@[`{"), "@[`{");  // the neighbours of A-Z and a-z
  const std::string high = "\xC3\x89\xFF\x80";
  EXPECT_EQ(LowerASCII(high), high);
}

TEST(Text, UTF8AtEachLength) {
  struct {
    char32_t r;
    std::string_view want;
  } cases[] = {
      {U'A', "A"}, {0x7F, "\x7F"}, {0x80, "\xC2\x80"}, {0x7FF, "\xDF\xBF"}, {0x800, "\xE0\xA0\x80"},
      {0xE149, "\xEE\x85\x89"}, {0xFFFF, "\xEF\xBF\xBF"}, {0x10000, "\xF0\x90\x80\x80"}, {0x10FFFF, "\xF4\x8F\xBF\xBF"},
  };
  for (const auto& c : cases) EXPECT_EQ(UTF8(c.r), c.want) << std::hex << uint32_t(c.r);
  std::string out = "x";
  AppendUTF8(out, U'é');
  EXPECT_EQ(out, "x\xC3\xA9");
}

}  // namespace
}  // namespace base

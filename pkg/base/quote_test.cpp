#include "pkg/base/quote.hpp"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(Quote, EscapesLikeAQuotedString) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", R"("")"},
      {"/etc/ca.pem", R"("/etc/ca.pem")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"tab\there\nline", R"("tab\there\nline")"},
      {std::string("nul\0x", 5), R"("nul\x00x")"},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"bad\xff", R"("bad\xff")"},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},  // a UTF-16 surrogate is not UTF-8
      {"\xc0\xaf", R"("\xc0\xaf")"},          // an overlong '/'
      {"\xe2\x82" "A\xe2\x82", R"("\xe2\x82A\xe2\x82")"},  // cut short, in the middle and at the end
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},  // above U+10FFFF
      {"\x7f", R"("\x7f")"},
      {"c1\xc2\x9b" "31m", R"("c1\u009b31m")"},  // CSI as a C1 control
      {"\xc2\xa0", "\"\xc2\xa0\""},              // no-break space is kept
  };
  for (const Case& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace base

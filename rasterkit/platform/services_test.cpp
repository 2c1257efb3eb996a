/*
 * Pins the platform services to fixed answers: legacy charset bytes to UTF-8, repair of broken
 * UTF-8, 128-bit random decimals, local time and cancellation. The charset rows feed one
 * parameterised body, while the other tests stand alone. Random decimals are checked twice, with
 * the default source for shape and with stub sources for exact output and errors. The local time
 * test sets TZ for the whole process, so a test that runs after it in this binary sees UTC too.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <stdexcept>

#include "rasterkit/format/format.hpp"
#include "rasterkit/platform/services.hpp"

namespace rasterkit::platform {
namespace {

struct CharsetRow {
  std::string name;
  Charset cs;
  std::string in, want;
};
void PrintTo(const CharsetRow& r, std::ostream* os) { *os << r.name; }

class Charsets : public testing::TestWithParam<CharsetRow> {};

TEST_P(Charsets, IntoUTF8) {
  auto r = ToUTF8(GetParam().cs, GetParam().in);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(*r, GetParam().want);
  EXPECT_TRUE(ValidUTF8(*r));
}

// The JIS rows carry escape sequences because ISO-2022-JP is stateful: ESC $ B selects JIS X 0208
// and ESC ( B returns to ASCII. The split literal in the invalid-byte row keeps the letter b out
// of the hex escape, since b is itself a hex digit.
INSTANTIATE_TEST_SUITE_P(
    Sets, Charsets,
    testing::Values(
        CharsetRow{"latin1", Charset::ISO8859_1, "caf\xe9", "caf\u00e9"},
        CharsetRow{"latin2", Charset::ISO8859_2, "\xb1", "\u0105"},
        CharsetRow{"cyrillic", Charset::ISO8859_5, "\xd0", "\u0430"},
        CharsetRow{"greek", Charset::ISO8859_7, "\xe1", "\u03b1"},
        CharsetRow{"hebrew", Charset::ISO8859_8, "\xe0", "\u05d0"},
        CharsetRow{"turkish", Charset::ISO8859_9, "\xfd", "\u0131"},
        CharsetRow{"latin9_euro", Charset::ISO8859_15, "\xa4", "\u20ac"},
        CharsetRow{"thai", Charset::Windows874, "\xa1", "\u0e01"},
        CharsetRow{"jis0208", Charset::ISO2022JP, "\x1b$B$3$s\x1b(B", "\u3053\u3093"},
        CharsetRow{"jis0201_katakana", Charset::ISO2022JP, "\x1b(I\x31\x1b(B", "\uff71"},
        CharsetRow{"jis0212", Charset::ISO2022JP, "\x1b$(D\x22\x2f\x1b(B", "\u02d8"},
        CharsetRow{"ksx1001", Charset::EUCKR, "\xb0\xa1", "\uac00"},
        CharsetRow{"gbk", Charset::GBK, "\xc4\xe3", "\u4f60"},
        CharsetRow{"gb18030_four_bytes", Charset::GB18030, "\x81\x30\x81\x30", "\u0080"},
        CharsetRow{"invalid_byte_replaced", Charset::EUCKR, "a\xff" "b", "a\ufffd" "b"},
        CharsetRow{"cut_at_the_end_replaced", Charset::GBK, "x\xc4", "x\ufffd"}),
    [](const testing::TestParamInfo<CharsetRow>& info) { return info.param.name; });

TEST(UTF8, InvalidRunsBecomeOneReplacement) {
  struct {
    std::string in, want;
  } rows[] = {
      {"plain", "plain"},
      {"a\xffz", "a\ufffdz"},
      {"a\xff\xfe\xfdz", "a\ufffdz"},
      {"\xc0\xaf", "\ufffd"},              // overlong '/'
      {"\xed\xa0\x80", "\ufffd"},          // a surrogate
      {"\xf4\x90\x80\x80", "\ufffd"},      // above U+10FFFF
      {"\xe2\x82", "\ufffd"},              // cut off
      {"\u20ac\xff\u20ac", "\u20ac\ufffd\u20ac"},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(ToValidUTF8(r.in), r.want) << r.in;
    // Input is valid exactly when the repair has nothing to change.
    EXPECT_EQ(ValidUTF8(r.in), r.in == r.want);
  }
}

TEST(RandomDecimal128, TenThousandDistinctWellFormed) {
  std::set<std::string> seen;
  for (int i = 0; i < 10000; ++i) {
    auto r = RandomDecimal128();
    ASSERT_TRUE(r) << r.error().Text();
    ASSERT_FALSE(r->empty());
    EXPECT_LE(r->size(), 39u);
    EXPECT_TRUE(*r == "0" || (*r)[0] != '0') << *r;
    EXPECT_EQ(r->find_first_not_of("0123456789"), std::string::npos);
    seen.insert(*r);
  }
  // Among 2^128 values, a repeat within 10000 draws has a chance of about 1.5e-31, so a duplicate
  // points at the generator.
  EXPECT_EQ(seen.size(), 10000u);
}

TEST(RandomDecimal128, EdgesAndAFailingSource) {
  auto fixed = [](uint8_t v) {
    return [v](std::span<uint8_t> b) {
      std::fill(b.begin(), b.end(), v);
      return base::Error();
    };
  };
  EXPECT_EQ(*RandomDecimal128(fixed(0xff)), "340282366920938463463374607431768211455");
  EXPECT_EQ(*RandomDecimal128(fixed(0)), "0");
  auto r = RandomDecimal128([](std::span<uint8_t>) { return base::Error::New("getrandom: no entropy"); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "getrandom: no entropy");
}

TEST(LocalTime, KnownInstant) {
  setenv("TZ", "UTC", 1);
  tzset();
  // 1970 has 365 days, so this is midnight on 1 January 1971, and tm_year counts from 1900. A zone
  // west of UTC would still show 31 December.
  auto t = LocalTime(86400 * 365);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->tm_year, 71);
  EXPECT_EQ(t->tm_yday, 0);
}

TEST(Context, FirstReasonWinsAndStopsTheToken) {
  Context ctx;
  EXPECT_FALSE(ctx.Err());
  // The copy shares its state with ctx: the reason set through the copy shows up in ctx, and the
  // later Cancel on ctx does not replace it.
  Context copy = ctx;
  base::Error why = base::Error::New("tile decode abandoned");
  copy.Cancel(why);
  ctx.Cancel();
  EXPECT_EQ(ctx.Err(), why);
  EXPECT_TRUE(ctx.Token().stop_requested());
  Context plain;
  plain.Cancel();
  EXPECT_TRUE(base::Is(plain.Err(), ErrCanceled));
}


}  // namespace
}  // namespace rasterkit::platform

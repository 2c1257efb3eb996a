/*
 * Checks the code page 037 table against glibc's converter, then the conversions to display
 * characters and from typed ones. Several later tests take cp037 as their reference, so their
 * results mean little while the table test fails.
 */
#include "pkg/terminal/ibm/tn3270/ebcdic.hpp"

#include <gtest/gtest.h>
#include <iconv.h>

#include <array>
#include <cstring>

namespace tn3270 {
namespace {

// glibc's IBM037 converter, byte by byte, into UTF-32.
char32_t iconvIBM037(uint8_t b) {
  // Naming the byte order keeps iconv from writing a byte order mark, which would fill the four
  // output bytes. The memcpy below then relies on a little-endian machine.
  iconv_t cd = iconv_open("UTF-32LE", "IBM037");
  EXPECT_NE(cd, reinterpret_cast<iconv_t>(-1));
  char in[1] = {static_cast<char>(b)};
  char out[4] = {};
  char* ip = in;
  char* op = out;
  size_t il = 1, ol = 4;
  EXPECT_NE(iconv(cd, &ip, &il, &op, &ol), static_cast<size_t>(-1)) << "byte " << int(b);
  iconv_close(cd);
  uint32_t r = 0;
  std::memcpy(&r, out, 4);
  return r;
}

TEST(Ebcdic, TableMatchesGlibcIBM037ByteForByte) {
  for (int b = 0; b < 256; ++b) EXPECT_EQ(cp037(b), iconvIBM037(b)) << "byte " << b;
}

TEST(Ebcdic, ToRuneShowsControlsAsBlanksWithTheDupAndFieldMarkGlyphs) {
  for (int b = 0; b < 0x40; ++b) {
    char32_t want = b == 0x1C ? U'*' : b == 0x1E ? U';' : U' ';
    EXPECT_EQ(toRune(b), want) << "byte " << b;
  }
  // FF is left out because toRune blanks it while cp037 does not.
  for (int b = 0x40; b < 0xFF; ++b) EXPECT_EQ(toRune(b), cp037(b)) << "byte " << b;
  EXPECT_EQ(toRune(0xC1), U'A');
  EXPECT_EQ(toRune(0x81), U'a');
  EXPECT_EQ(toRune(0xF0), U'0');
  EXPECT_EQ(toRune(0x40), U' ');
  EXPECT_EQ(toRune(0x5B), U'$');
  EXPECT_EQ(toRune(0x4A), U'¢');
}

// In code page 037, FF is U+009F (a C1 control): it must never become a
// cell's text.
TEST(Ebcdic, ToRuneOfFFIsABlankNotAC1Control) {
  EXPECT_EQ(cp037(0xFF), U'\u009F');
  EXPECT_EQ(toRune(0xFF), U' ');
}

TEST(Ebcdic, FromRuneRoundTripsEveryByte) {
  for (int b = 0; b < 256; ++b) {
    auto [got, ok] = FromRune(cp037(b));
    // This can hold for all 256 bytes only if no two of them share a character.
    EXPECT_EQ(got, b);
    EXPECT_EQ(ok, b >= 0x40) << "byte " << b;
  }
}

TEST(Ebcdic, FromRuneOfACharacterWithoutAByteGivesTheReplacement) {
  for (char32_t r : {U'€', U'中', U'\U0001F600', U'Ā'}) {
    auto [b, ok] = FromRune(r);
    EXPECT_EQ(b, SubByte);
    EXPECT_FALSE(ok);
  }
  // A newline has a byte, 25, but it lies below 40 and so may not be typed.
  auto [b, ok] = FromRune(U'\n');
  EXPECT_EQ(b, 0x25);
  EXPECT_FALSE(ok);
  EXPECT_EQ(FromRune(U'A'), std::pair(uint8_t{0xC1}, true));
}

}  // namespace
}  // namespace tn3270

/*
 * Feeds host bytes to BbsFilter and compares the output byte for byte. One table of cases runs
 * three ways, as separate writes, joined into one write and a byte at a time, so the path that
 * reads a sequence in place and the path that collects it across calls must agree. Further tests
 * cover the colour state, the reused buffer, chunked art files and the character tables. Colour
 * state and unfinished sequences outlive a call, so a test keeps one filter for a stream and takes
 * a fresh one for an independent run. The art test needs its sample files installed, and the
 * high-half test needs iconv on the path.
 */
#include "pkg/terminal/bbs/filter.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace terminal::bbs {
namespace {

// A macro, so that it joins the literal beside it at compile time. A comma makes the difference in
// the table: ESC "[1m" is one write, while ESC, "[1;31m" is two.
#define ESC "\x1b"

// Copies the answer into a string, because the span that Feed returns views the filter's buffer
// and the next call overwrites it. Output of successive calls can then be added up.
std::string feed(BbsFilter& f, std::string_view in) {
  auto out = f.Feed({reinterpret_cast<const uint8_t*>(in.data()), in.size()});
  return {out.begin(), out.end()};
}

std::string digits(int n, char d) { return std::string(size_t(n), d); }

struct FilterCase {
  // Also the suffix of the test's name, so it must be unique and hold only letters, digits and
  // underscores.
  std::string name;
  bool ice;
  // Host writes, in order; fed as given, as one write, and byte by byte.
  std::vector<std::string> writes;
  std::string out;  // what the xterm is handed, all writes together
};

// googletest finds this by argument-dependent lookup and prints the case's name in place of a dump
// of the struct's bytes.
void PrintTo(const FilterCase& c, std::ostream* os) { *os << c.name; }

// A function-local static is built on the first call, so the suite registration below gets a
// complete table whatever the order in which namespace-scope objects are initialised.
const std::vector<FilterCase>& filterCases() {
  // Expected numbers follow the state left by earlier parameters. In 31;1;22 the 31 stores
  // foreground 1, bold then writes 1 + 90 = 91, and bold off writes 1 + 30 = 31. With iCE, 5;44
  // gives 100 for the default background, then 44 + 60 = 104. In 38;2;1;5;22;1 the kind 2 lets
  // three numbers through untouched, so only the last 1 is read as bold and becomes 97.
  static const std::vector<FilterCase> cases = {
      // Code page 437 text.
      {"box_corners", false, {"\xC9\xCD\xBB"}, "╔═╗"},
      {"smiley", false, {"\x01"}, "☺"},
      {"line_feed_and_return_pass", false, {"a\r\nb"}, "a\r\nb"},
      {"passing_controls", false, {std::string("\x00\x07\x08\x09\x0C", 5)}, std::string("\x00\x07\x08\x09\x0C", 5)},
      {"vt_so_si_are_pictures", false, {"\x0B\x0E\x0F"}, "♂♫☼"},
      {"arrows_and_house", false, {"\x18\x19\x1A\x1C\x7F"}, "↑↓→∟⌂"},
      {"ascii_unchanged", false, {"Hello, BBS ~!"}, "Hello, BBS ~!"},
      // Sequences that are not colour sequences pass unchanged.
      {"erase_display_passes", false, {ESC "[2J"}, ESC "[2J"},
      {"private_mode_passes", false, {ESC "[?25l"}, ESC "[?25l"},
      {"private_sgr_passes", false, {ESC "[>4;1m"}, ESC "[>4;1m"},
      {"colon_sgr_passes", false, {ESC "[38:5:200m"}, ESC "[38:5:200m"},
      {"cursor_position_passes", false, {ESC "[12;40H"}, ESC "[12;40H"},
      {"charset_escape_passes", false, {ESC "(B"}, ESC "(B"},
      {"esc_esc_passes_as_pair", false, {ESC ESC "[1m"}, ESC ESC "[1m"},
      // ESC split from its "[" still starts a control sequence.
      {"esc_split_from_bracket", false, {ESC, "[1;31m"}, ESC "[97;91m"},
      {"sequence_split_in_parameters", false, {ESC "[3", "1;", "1", "m"}, ESC "[31;91m"},
      // The SGR rewrite.
      {"empty_sgr_is_reset", false, {ESC "[m"}, ESC "[0m"},
      {"empty_parts_are_zero", false, {ESC "[;1m"}, ESC "[0;97m"},
      {"non_decimal_part_is_zero", false, {ESC "[31m" ESC "[3$m" ESC "[1m"}, ESC "[31m" ESC "[0m" ESC "[97m"},
      {"bold_without_colour_is_bright_white", false, {ESC "[1m" ESC "[34m"}, ESC "[97m" ESC "[94m"},
      {"bold_then_red", false, {ESC "[1;31m"}, ESC "[97;91m"},
      {"red_then_bold", false, {ESC "[31;1m"}, ESC "[31;91m"},
      {"bold_off_restores_normal_colour", false, {ESC "[31;1;22m"}, ESC "[31;91;31m"},
      {"bold_off_without_colour", false, {ESC "[1;22m"}, ESC "[97;39m"},
      {"default_fg_when_bold", false, {ESC "[1;39m" ESC "[22;39m"}, ESC "[97;97m" ESC "[39;39m"},
      {"reset_forgets_bold", false, {ESC "[1;0;32m"}, ESC "[97;0;32m"},
      {"other_parameters_unchanged", false, {ESC "[4;7;27;90;107m"}, ESC "[4;7;27;90;107m"},
      {"leading_zeros", false, {ESC "[001;0031m"}, ESC "[97;91m"},
      // Blink, with and without iCE.
      {"blink_background_without_ice", false, {ESC "[5;44m"}, ESC "[5;44m"},
      {"blink_background_with_ice", true, {ESC "[5;44m"}, ESC "[100;104m"},
      {"background_then_blink_with_ice", true, {ESC "[44;5m"}, ESC "[44;104m"},
      {"blink_then_default_bg_without_ice", false, {ESC "[5m" ESC "[49m"}, ESC "[5m" ESC "[49m"},
      {"blink_then_default_bg_with_ice", true, {ESC "[5m" ESC "[49m"}, ESC "[100m" ESC "[100m"},
      {"rapid_blink_with_ice", true, {ESC "[6m"}, ESC "[100m"},
      {"rapid_blink_without_ice", false, {ESC "[6m"}, ESC "[6m"},
      {"blink_off_with_ice", true, {ESC "[44;5;25m"}, ESC "[44;104;44m"},
      {"blink_off_default_bg_with_ice", true, {ESC "[5;25m"}, ESC "[100;49m"},
      {"blink_off_without_ice", false, {ESC "[44;5;25m"}, ESC "[44;5;25m"},
      {"bold_and_blink_with_ice", true, {ESC "[0;1;5;33;41m"}, ESC "[0;97;100;93;101m"},
      // The 38/48 runs pass whole and reset the colour to the default.
      {"indexed_fg_passes", false, {ESC "[38;5;200m"}, ESC "[38;5;200m"},
      {"indexed_fg_then_bold_is_white", false, {ESC "[31m" ESC "[38;5;200m" ESC "[1m"},
       ESC "[31m" ESC "[38;5;200m" ESC "[97m"},
      {"rgb_fg_passes_five_numbers", false, {ESC "[38;2;1;2;3m"}, ESC "[38;2;1;2;3m"},
      {"rgb_numbers_are_not_attributes", false, {ESC "[38;2;1;5;22;1m"}, ESC "[38;2;1;5;22;97m"},
      {"indexed_bg_then_blink_with_ice", true, {ESC "[44m" ESC "[48;5;1;5m"}, ESC "[44m" ESC "[48;5;1;100m"},
      {"short_run_takes_what_is_there", false, {ESC "[38;5m"}, ESC "[38;5m"},
      {"bare_38", false, {ESC "[38m"}, ESC "[38m"},
      {"38_with_other_kind_takes_one", false, {ESC "[38;7;1m"}, ESC "[38;7;97m"},
      // Bounds: 64 parameter bytes are kept, the 65th drops the sequence.
      {"sixty_four_parameter_bytes_pass", false, {ESC "[" + digits(64, '1') + "H"}, ESC "[" + digits(64, '1') + "H"},
      {"sixty_five_parameter_bytes_dropped", false, {ESC "[" + digits(65, '1') + "mA"}, "mA"},
      {"sixty_five_separators_dropped", false, {ESC "[" + digits(65, ';') + "m\x01"}, "m☺"},
      {"sixty_four_separators_rewritten", false, {ESC "[" + digits(64, ';') + "m"},
       [] {
         // 64 separators enclose 65 empty parts, each written as 0: one here and 64 from the loop.
         // With the final "m" the sequence fills the 65 bytes that the filter can keep.
         std::string s = ESC "[0";
         for (int i = 0; i < 64; ++i) s += ";0";
         return s + "m";
       }()},
      // 63-digit parameters saturate and are written back saturated.
      {"long_parameter_saturates", false, {ESC "[" + digits(63, '9') + "m"}, ESC "[65535m"},
      {"long_parameter_then_bold", false, {ESC "[1;" + digits(62, '9') + "m"}, ESC "[97;65535m"},
      {"long_zero_padded_colour", false, {ESC "[" + digits(59, '0') + "32;1m"}, ESC "[32;92m"},
      {"long_extended_index", false, {ESC "[38;5;" + digits(59, '7') + "m"}, ESC "[38;5;65535m"},
      {"long_parameter_not_colour_passes", false, {ESC "[" + digits(63, '9') + "A"}, ESC "[" + digits(63, '9') + "A"},
  };
  return cases;
}

class FilterTable : public testing::TestWithParam<FilterCase> {};

// One filter takes all the writes, so a sequence cut between two of them, or colours set by the
// first, must carry over to the next.
TEST_P(FilterTable, AsWritten) {
  const auto& c = GetParam();
  BbsFilter f(c.ice);
  std::string out;
  for (const auto& w : c.writes) out += feed(f, w);
  EXPECT_EQ(out, c.out);
}

// Joining the writes removes the cuts, so a complete sequence within the length limit is read
// where it lies in the input.
TEST_P(FilterTable, Whole) {
  const auto& c = GetParam();
  BbsFilter f(c.ice);
  std::string in;
  for (const auto& w : c.writes) in += w;
  EXPECT_EQ(feed(f, in), c.out);
}

// Here a sequence can't lie whole in one write, so each goes through the escape and csi states.
// Calls in the middle of a sequence return nothing, and the rewritten text comes out with the
// final byte.
TEST_P(FilterTable, ByteByByte) {
  const auto& c = GetParam();
  BbsFilter f(c.ice);
  std::string out;
  for (const auto& w : c.writes)
    for (char b : w) out += feed(f, std::string_view(&b, 1));
  EXPECT_EQ(out, c.out);
}

INSTANTIATE_TEST_SUITE_P(Cases, FilterTable, testing::ValuesIn(filterCases()),
                         [](const testing::TestParamInfo<FilterCase>& i) { return i.param.name; });

TEST(Filter, ColourStateFollowsTheHost) {
  BbsFilter f(true);
  feed(f, ESC "[1;5;33;44m");
  EXPECT_TRUE(f.bold());
  // Blink is recorded from the 5 even though iCE writes it as a background colour.
  EXPECT_TRUE(f.blink());
  // The stored colour is the host's 0-7 number, 33 - 30 = 3, not the bright 93 that is written
  // while bold is on.
  EXPECT_EQ(f.fg(), 3);
  EXPECT_EQ(f.bg(), 4);
  feed(f, ESC "[2J" ESC "[?25l");  // not colour sequences: the state stays
  EXPECT_EQ(f.fg(), 3);
  // The 38 and 48 runs choose colours outside the basic eight, so both fall back to -1. Their
  // numbers are not read as attributes, and bold stays on.
  feed(f, ESC "[38;5;9;48;2;1;2;3m");
  EXPECT_EQ(f.fg(), -1);
  EXPECT_EQ(f.bg(), -1);
  EXPECT_TRUE(f.bold());
  // An empty parameter list counts as a single 0, which is a full reset.
  feed(f, ESC "[m");
  EXPECT_FALSE(f.bold());
  EXPECT_FALSE(f.blink());
}

TEST(Filter, BufferIsReusedAndLargeWritesFit) {
  BbsFilter f(false);
  // Worst growth: every byte a three-byte character.
  std::string in(1 << 20, '\xB0');
  auto out = f.Feed({reinterpret_cast<const uint8_t*>(in.data()), in.size()});
  ASSERT_EQ(out.size(), in.size() * 3);
  const uint8_t* first = out.data();
  // This call needs 100 * 3 + 393 + 8 = 701 bytes, far below the size left by the first one, so
  // the buffer isn't resized and its address must stay the same.
  out = f.Feed({reinterpret_cast<const uint8_t*>(in.data()), 100});
  EXPECT_EQ(out.data(), first);
  EXPECT_EQ(out.size(), 300u);
  // A sequence begun in one write and finished by a single byte in the next
  // still fits: "5" becomes "100", the widest rewrite.
  BbsFilter g(true);
  // 32 fives and 31 separators make 63 parameter bytes, within the limit of 64, so the sequence is
  // kept until its final byte arrives.
  std::string seq = ESC "[5";
  for (int i = 0; i < 31; ++i) seq += ";5";
  feed(g, seq);
  std::string want = ESC "[100";
  for (int i = 0; i < 31; ++i) want += ";100";
  // A single input byte releases 130 bytes: ESC [, 32 numbers of three digits, 31 separators and
  // "m". The room for this comes from the fixed seqOutMax in Feed's size, not from the input's
  // length.
  EXPECT_EQ(feed(g, "m"), want + "m");
}

// Real art read whole (sequences taken where they lie) and in every chunk
// size from 1 to 16 (sequences cut across writes) gives the same bytes.
TEST(Filter, SplitsDoNotChangeRealArt) {
  std::string art;
  for (const char* f : {"/usr/share/doc/ansilove/examples/burps/bs-alove.ans",
                        "/usr/share/doc/ansilove/examples/nail/n-silove.ans"}) {
    FILE* in = fopen(f, "rb");
    // A missing sample file fails the test rather than skipping it.
    ASSERT_NE(in, nullptr) << f << " is missing: scripts/install-deps installs ansilove";
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, in)) > 0;) art.append(buf, n);
    fclose(in);
  }
  for (bool ice : {false, true}) {
    BbsFilter whole(ice);
    const std::string want = feed(whole, art);
    for (size_t step = 1; step <= 16; ++step) {
      // A new filter for each chunk size, since colours left over from the previous pass could
      // change how the start of the art is rewritten.
      BbsFilter f(ice);
      std::string got;
      // substr clamps its count, so the last chunk may be shorter than step.
      for (size_t off = 0; off < art.size(); off += step) got += feed(f, std::string_view(art).substr(off, step));
      ASSERT_EQ(got, want) << "chunks of " << step << (ice ? " with iCE" : "");
    }
  }
}

// Bytes 80-FF must read as iconv reads code page 437, byte for byte.
TEST(Filter, HighHalfMatchesIconv) {
  std::string in;
  // The counter is an int because a uint8_t would wrap from FF to 0 and never end the loop.
  for (int b = 0x80; b <= 0xFF; ++b) in += char(b);
  // A writable array, since mkstemp replaces the X characters in place with the name it picks.
  char path[] = "/tmp/bbs_cp437_XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, in.data(), in.size()), ssize_t(in.size()));
  close(fd);
  FILE* p = popen(("iconv -f CP437 -t UTF-8 " + std::string(path)).c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string want;
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) want.append(buf, n);
  // pclose gives iconv's exit status, so a failed conversion stops the test before its output
  // serves as the reference.
  ASSERT_EQ(pclose(p), 0);
  unlink(path);

  BbsFilter f(false);
  EXPECT_EQ(feed(f, in), want);
  // One at a time, so a mismatch names its byte.
  std::string rest = want;
  // Each character is cut from the front of rest once it matches, which keeps the next byte's
  // expected text at the front though the characters differ in length: 80 gives two bytes, B0
  // three.
  for (int b = 0x80; b <= 0xFF; ++b) {
    const char c = char(b);
    const std::string got = feed(f, std::string_view(&c, 1));
    ASSERT_TRUE(rest.starts_with(got)) << std::hex << b;
    rest.erase(0, got.size());
  }
}

// The control codes a PC draws as pictures (iconv keeps them as controls).
TEST(Filter, LowControlsArePictures) {
  struct Pic {
    uint8_t b;
    char32_t c;
  };
  const Pic table[] = {
      {0x01, 0x263A}, {0x02, 0x263B}, {0x03, 0x2665}, {0x04, 0x2666}, {0x05, 0x2663}, {0x06, 0x2660},
      {0x0B, 0x2642}, {0x0E, 0x266B}, {0x0F, 0x263C}, {0x10, 0x25BA}, {0x11, 0x25C4}, {0x12, 0x2195},
      {0x13, 0x203C}, {0x14, 0x00B6}, {0x15, 0x00A7}, {0x16, 0x25AC}, {0x17, 0x21A8}, {0x18, 0x2191},
      {0x19, 0x2193}, {0x1A, 0x2192}, {0x1C, 0x221F}, {0x1D, 0x2194}, {0x1E, 0x25B2}, {0x1F, 0x25BC},
      {0x7F, 0x2302},
  };
  for (const auto& p : table) EXPECT_EQ(cp437Char(p.b), p.c) << int(p.b);
  // 0 means that there is no picture, not that the byte is dropped: the filter's table then
  // encodes the byte's own value, and ESC starts a sequence.
  for (uint8_t b : {0x00, 0x07, 0x08, 0x09, 0x0A, 0x0C, 0x0D, 0x1B, 0x20, 0x41, 0x7E}) {
    EXPECT_EQ(cp437Char(b), 0u) << int(b);
  }
  // The checks above call the lookup directly. This one sends a few of the same codes through
  // Feed, to show that its prebuilt UTF-8 table agrees.
  BbsFilter f(false);
  EXPECT_EQ(feed(f, "\x01\x0B\x1F\x7F"), "☺♂▼⌂");
}

}  // namespace
}  // namespace terminal::bbs

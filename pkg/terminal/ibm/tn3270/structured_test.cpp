/*
 * Feeds whole records, written as hex, to Screen::Process and compares the reply bytes, the error
 * text or the screen state afterwards. The expected query replies are kept as one hex constant per
 * reply and joined in the order the display sends them, so the full query and the query lists
 * share the same data. Two tables cover the accepted query forms and the rejected fields. The
 * remaining tests follow state from one record to the next, so the order of their Process calls
 * matters.
 */
#include <gtest/gtest.h>

#include "pkg/terminal/ibm/tn3270/screen.hpp"
#include "pkg/terminal/ibm/tn3270/testsupport/hex.hpp"

namespace tn3270 {
namespace {

using testutil::hex;
using testutil::hexText;

// Default and alternate size are equal here, so replies can't show which of the two was used;
// SizesComeFromTheScreen covers that. Extended must be on, or queries are refused.
Screen model2() {
  Screen s(24, 80, 24, 80);
  s.Extended = true;
  return s;
}

const char* const kSummary = "00 0a 81 80 80 81 86 87 88 a6";
// Length 00 17 is 23: 19 payload bytes and 4 in front of them. 00 50 and 00 18 are 80 columns and
// 24 rows, and 07 80 is their product, 1920.
const char* const kUsableArea = "00 17 81 81 01 00 00 50 00 18 01 00 0a 02 e5 00 02 00 6f 09 0c 07 80";
const char* const kColor = "00 16 81 86 00 08 00 f4 f1 f1 f2 f2 f3 f3 f4 f4 f5 f5 f6 f6 f7 f7";
const char* const kHighlight = "00 0d 81 87 04 00 f0 f1 f1 f2 f2 f4 f4";
const char* const kReplyModes = "00 06 81 88 00 01";
const char* const kImplicit = "00 11 81 a6 00 00 0b 01 00 00 50 00 18 00 50 00 18";

// Puts the 88 that opens a query answer once in front, then each reply after a blank, matching
// hexText's spacing.
std::string join(std::initializer_list<const char*> parts) {
  std::string s = "88";
  for (const char* p : parts) s += std::string(" ") + p;
  return s;
}

TEST(Query, Model2ReplyByteForByte) {
  Screen s = model2();
  auto r = s.Process(hex("f3 00 05 01 ff 02"));
  // The first 34 bytes are the 88, the 10-byte summary and the 23-byte usable area. At three
  // characters a byte, less the last blank, that is 101 characters.
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(hexText(*r), join({kSummary, kUsableArea, kColor, kHighlight, kReplyModes, kImplicit}));
  // The start as given for a model 2 display.
  EXPECT_EQ(hexText(*r).substr(0, 3 * 34 - 1),
            "88 00 0a 81 80 80 81 86 87 88 a6 00 17 81 81 01 00 00 50 00 18 01 00 0a 02 e5 00 02 00 6f 09 0c "
            "07 80");
}

// Different sizes show which one each reply uses. The usable area carries only the alternate size:
// 00 84 is 132, 00 1b is 27 and 0d ec is 3564 cells. The implicit partition carries the default
// size first, then the alternate.
TEST(Query, SizesComeFromTheScreen) {
  Screen s(24, 80, 27, 132);
  s.Extended = true;
  auto r = s.Process(hex("f3 00 08 01 ff 03 00 81 a6"));
  ASSERT_TRUE(r);
  EXPECT_EQ(hexText(*r), "88 00 17 81 81 01 00 00 84 00 1b 01 00 0a 02 e5 00 02 00 6f 09 0c 0d ec "
                         "00 11 81 a6 00 00 0b 01 00 00 50 00 18 00 84 00 1b");
}

struct QueryListCase {
  const char* name;
  const char* record;
  std::string reply;
};

// GoogleTest finds this by argument-dependent lookup and prints the case name in place of the raw
// bytes of the struct.
void PrintTo(const QueryListCase& c, std::ostream* os) { *os << c.name; }

class QueryListTest : public testing::TestWithParam<QueryListCase> {};

TEST_P(QueryListTest, Answers) {
  Screen s = model2();
  auto r = s.Process(hex(GetParam().record));
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(hexText(*r), GetParam().reply);
}

const std::string kAll = join({kSummary, kUsableArea, kColor, kHighlight, kReplyModes, kImplicit});

// In the last case 00 04 0f 99 is a complete field with an unhandled id, so the loop steps over
// its 4 bytes and still answers the query after it. The null replies cover both a list with no
// supported code and a list with no codes.
INSTANTIATE_TEST_SUITE_P(
    Lists, QueryListTest,
    testing::Values(
        QueryListCase{"codes_in_supported_order", "f3 00 08 01 ff 03 00 86 81", join({kUsableArea, kColor})},
        QueryListCase{"each_code_once", "f3 00 0a 01 ff 03 00 88 88 80 88", join({kSummary, kReplyModes})},
        QueryListCase{"none_supported_is_the_null_reply", "f3 00 08 01 ff 03 00 99 9a", "88 00 04 81 ff"},
        QueryListCase{"empty_list_is_the_null_reply", "f3 00 06 01 ff 03 00", "88 00 04 81 ff"},
        QueryListCase{"equivalent_plus_list", "f3 00 07 01 ff 03 40 81", kAll},
        QueryListCase{"all", "f3 00 06 01 ff 03 80", kAll},
        QueryListCase{"length_zero_takes_the_rest", "f3 00 00 01 ff 02", kAll},
        QueryListCase{"unknown_field_skipped", "f3 00 04 0f 99 00 05 01 ff 02", kAll}),
    [](const auto& info) { return std::string(info.param.name); });

// extended is true unless a case says otherwise, so only the cases about a display without the
// extended data stream set it.
struct SfErrCase {
  const char* name;
  const char* record;
  const char* text;
  bool extended = true;
};

void PrintTo(const SfErrCase& c, std::ostream* os) { *os << c.name; }

class StructuredErrorTest : public testing::TestWithParam<SfErrCase> {};

// Compares the whole text, prefix included, and also checks that the error still counts as
// ErrBadDataStream, which callers can test without parsing text.
TEST_P(StructuredErrorTest, FailsWithTheText) {
  Screen s = model2();
  s.Extended = GetParam().extended;
  auto r = s.Process(hex(GetParam().record));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), std::string("tn3270: bad data stream: ") + GetParam().text);
  EXPECT_TRUE(Is(r.error(), ErrBadDataStream));
}

// A length of 2 covers only the length bytes themselves, and 9 exceeds the 5 bytes present. The
// partition lists print in decimal, so f5 shows as 245, while the hexList texts stay in hex. The
// inner error shows that a nested command's text comes through without a second prefix.
INSTANTIATE_TEST_SUITE_P(
    Errors, StructuredErrorTest,
    testing::Values(
        SfErrCase{"cut_short", "f3 00 05", "structured field cut short"},
        SfErrCase{"length_2", "f3 00 02 01 ff 02", "structured field length 2"},
        SfErrCase{"length_past_the_end", "f3 00 09 01 ff 02", "structured field length 9"},
        SfErrCase{"read_partition_not_last", "f3 00 05 01 ff 02 00 03 0f", "Read Partition is not the last structured field"},
        SfErrCase{"read_partition_plain", "f3 00 05 01 ff 02",
                  "Read Partition (Query) needs the extended data stream, which this display doesn't offer", false},
        SfErrCase{"read_partition_cut_short", "f3 00 04 01 ff", "Read Partition cut short"},
        SfErrCase{"query_list_without_type", "f3 00 05 01 ff 03", "Query List without a request type"},
        SfErrCase{"query_list_type_c0", "f3 00 06 01 ff 03 c0", "Query List request type 3"},
        SfErrCase{"read_partition_other", "f3 00 05 01 00 99", "Read Partition 00 99"},
        SfErrCase{"reply_mode_plain", "f3 00 05 09 00 01", "Set Reply Mode needs the extended data stream", false},
        SfErrCase{"character_mode", "f3 00 05 09 00 02", "Set Reply Mode 00 02"},
        SfErrCase{"reply_mode_short", "f3 00 04 09 00", "Set Reply Mode 00"},
        SfErrCase{"outbound_partition_1", "f3 00 05 40 01 f5", "Outbound 3270DS for partition [1 245]"},
        SfErrCase{"outbound_short", "f3 00 04 40 00", "Outbound 3270DS for partition [0]"},
        SfErrCase{"outbound_inner_error", "f3 00 07 40 00 f1 c3 08", "GE cut short"}),
    [](const auto& info) { return std::string(info.param.name); });

// The record leaves a field attribute c1, a character c1 and two nulls. The three reads then
// differ: f2 returns all four cells, f6 only the AID for this 6c key, and 6e adds the cursor and
// the modified field from address 40 c1, position 1.
TEST(ReadPartition, ReadsOfPartitionZero) {
  Screen s(1, 4, 1, 4);
  s.Extended = true;
  ASSERT_TRUE(s.Process(hex("f5 00 1d c1 c1")));
  s.aid = 0x6C;
  EXPECT_EQ(hexText(*s.Process(hex("f3 00 05 01 00 f2"))), "6c 40 40 1d c1 c1 00 00");
  EXPECT_EQ(hexText(*s.Process(hex("f3 00 05 01 00 f6"))), "6c");
  EXPECT_EQ(hexText(*s.Process(hex("f3 00 05 01 00 6e"))), "6c 40 40 11 40 c1 c1");
}

// In mode 1 the attribute comes back as 29 01 c0 60, a count of one and a type-value pair, not as
// 1d 60. The rejected mode 02 fails before replyMode is assigned, so the 1 survives.
TEST(SetReplyMode, ChangesWhatReadBufferSendsAndCharacterModeLeavesIt) {
  Screen s(1, 2, 1, 2);
  s.Extended = true;
  ASSERT_TRUE(s.Process(hex("f5 00 1d 60")));
  ASSERT_TRUE(s.Process(hex("f3 00 06 09 00 01 41")));
  EXPECT_EQ(s.replyMode, 1);
  EXPECT_EQ(hexText(*s.Process(hex("f2"))), "60 40 40 29 01 c0 60 00");
  EXPECT_FALSE(s.Process(hex("f3 00 05 09 00 02")));
  EXPECT_EQ(s.replyMode, 1);
  ASSERT_TRUE(s.Process(hex("f5 00")));
  EXPECT_EQ(s.replyMode, 1) << "an erasing write keeps the reply mode";
  ASSERT_TRUE(s.Process(hex("f3 00 05 09 00 00")));
  EXPECT_EQ(s.replyMode, 0);
}

TEST(EraseReset, ResizesAndClearsButKeepsTheRest) {
  Screen s(24, 80, 27, 132);
  s.Extended = true;
  // Sets a foreground for later characters, writes one, and leaves the cursor at position 5, so
  // that each later check has something to clear or to keep.
  ASSERT_TRUE(s.Process(hex("f1 00 28 42 f2 c1 11 40 c5 13")));
  s.lock("SYSTEM");
  s.aid = 0x7D;
  s.replyMode = 1;
  ASSERT_TRUE(s.Process(hex("f3 00 04 03 80")));
  EXPECT_EQ(s.size(), 27 * 132);
  EXPECT_EQ(s.Cursor, 0);
  EXPECT_EQ(s.Buf, std::vector<Cell>(27 * 132));
  EXPECT_EQ(s.sa.Fg, 0xF2);
  EXPECT_TRUE(s.Locked);
  EXPECT_EQ(s.aid, 0x7D);
  EXPECT_EQ(s.replyMode, 1);
  // No payload and a payload byte of 00 both select the default size, 24 × 80 = 1920.
  ASSERT_TRUE(s.Process(hex("f3 00 03 03")));
  EXPECT_EQ(s.size(), 1920);
  ASSERT_TRUE(s.Process(hex("f3 00 04 03 00")));
  EXPECT_EQ(s.size(), 1920);
}

// The inner write must reach the buffer, while the inner read of f2 succeeds with its bytes thrown
// away: an empty reply, not an error.
TEST(Outbound3270DS, WritesWithoutAReplyAndDropsAReadReply) {
  Screen s = model2();
  auto r = s.Process(hex("f3 00 08 40 00 f5 c3 c1 c2"));
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->empty());
  EXPECT_EQ(s.Buf[0].Char, 0xC1);
  EXPECT_EQ(s.Buf[1].Char, 0xC2);
  r = s.Process(hex("f3 00 05 40 00 f2"));
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->empty());
}

TEST(StructuredFields, AnErrorLeavesEarlierFieldsDone) {
  Screen s = model2();
  // The first field sets mode 1 and the second asks for mode 07 and fails. Nothing rolls the first
  // one back.
  auto r = s.Process(hex("f3 00 05 09 00 01 00 05 09 00 07"));
  ASSERT_FALSE(r);
  EXPECT_EQ(s.replyMode, 1);
}

// Every 5 bytes could nest one more Write Structured Field: the depth is
// bounded, so no record can run the stack out.
std::vector<uint8_t> nested(int depth, const std::vector<uint8_t>& inner) {
  std::vector<uint8_t> r;
  r.reserve(depth * 5 + inner.size());
  // Each layer is a Write Structured Field command whose length 0 takes the rest of the record, so
  // no layer needs to know how long its contents are.
  for (int i = 0; i < depth; ++i) r.insert(r.end(), {0xF3, 0x00, 0x00, 0x40, 0x00});
  r.insert(r.end(), inner.begin(), inner.end());
  return r;
}

TEST(StructuredFields, NestingIsBounded) {
  Screen s = model2();
  auto ok = s.Process(nested(kMaxNesting, hex("f1 00 c1")));
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(s.Buf[0].Char, 0xC1);
  auto deep = s.Process(nested(kMaxNesting + 1, hex("f1 00 c2")));
  ASSERT_FALSE(deep);
  EXPECT_TRUE(Is(deep.error(), ErrBadDataStream));
  // Still the C1 of the first record: the layer over the limit was refused before the innermost
  // write ran.
  EXPECT_EQ(s.Buf[0].Char, 0xC1);
  auto huge = s.Process(nested(200000, hex("f1 00 c3")));
  EXPECT_FALSE(huge);
}

}  // namespace
}  // namespace tn3270

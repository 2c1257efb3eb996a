/*
 * Exercises Client with hex chunks from a table, with input over the size limits, and with a
 * recorded host opening whose answers are known. Answers are mostly compared as hex text and
 * events as the short texts of describe, which keeps failures readable. Chunk edges get special
 * care: some cases split a command by hand, and the recording is replayed with a cut at every
 * position. The last test passes the recorded record on to a Screen and compares the resulting
 * cells.
 */
#include "pkg/terminal/ibm/tn3270/client.hpp"

#include <gtest/gtest.h>

#include "pkg/terminal/ibm/tn3270/screen.hpp"
#include "pkg/terminal/ibm/tn3270/testsupport/hex.hpp"

namespace tn3270 {
namespace {

using testutil::hex;
using testutil::hexText;

// Events as short texts: "mode on", "text 41 42", "record f1 c3", "too long".
std::vector<std::string> describe(const std::vector<Event>& events) {
  std::vector<std::string> out;
  for (const Event& e : events) {
    // An empty record sets no field at all, so it can only be recognised last, once the other
    // kinds are ruled out; it reads "record " with a trailing blank.
    if (e.ModeChange) out.push_back(e.Mode ? "mode on" : "mode off");
    else if (e.TooLong) out.push_back("too long");
    else if (!e.Text.empty()) out.push_back("text " + hexText(e.Text));
    else out.push_back("record " + hexText(e.Record));
  }
  return out;
}

// Hercules' opening and our answers for a model 2 display.
const char* const kStart = "fffd18 fffa1801fff0 fffd19fffb19 fffd00fffb00";
// WILL TTYPE, then the type as ASCII between IAC SB and IAC SE, then WILL and DO for EOR and for
// BINARY. The order follows the host's: its DO EOR comes before its WILL EOR.
const char* const kStartAnswers = "fffb18 fffa180049424d2d333237392d322d45fff0 fffb19 fffd19 fffb00 fffd00";

struct FeedCase {
  const char* name;
  std::vector<std::string> chunks;  // hex; "START" is kStart
  std::string send;                 // hex, blanks ignored; "START" prefixes kStartAnswers
  std::vector<std::string> events;
};

// GoogleTest finds this overload by argument lookup and prints the case's name instead of a dump
// of the struct's bytes.
void PrintTo(const FeedCase& c, std::ostream* os) { *os << c.name; }

// "START" stands for the typical opening (in chunks) or its answers (in send).
std::string expand(std::string s, const char* start) {
  // Only the first START is replaced, and a string without one passes through unchanged.
  if (auto at = s.find("START"); at != std::string::npos) s.replace(at, 5, start);
  return s;
}

class FeedTest : public testing::TestWithParam<FeedCase> {};

TEST_P(FeedTest, AnswersAndEvents) {
  const auto& c = GetParam();
  // One Client takes all the chunks of a case, so state left by one chunk is there for the next.
  Client cl("IBM-3279-2-E");
  std::vector<uint8_t> send;
  std::vector<Event> events;
  for (const auto& chunk : c.chunks) {
    auto r = cl.Feed(hex(expand(chunk, kStart)));
    send.insert(send.end(), r.Send.begin(), r.Send.end());
    events.insert(events.end(), r.Events.begin(), r.Events.end());
  }
  // Both sides pass through hexText, so the blanks used for grouping in the table do not count.
  EXPECT_EQ(hexText(send), hexText(hex(expand(c.send, kStartAnswers))));
  EXPECT_EQ(describe(events), c.events);
}

// The two subnegotiation cases with an inner FF differ in what remains of the body. FF FF leaves a
// single FF, which is not SEND and gets no answer; FF 01 leaves 01, which is SEND and is answered.
// In the EOR case outside record mode, 41 and 42 come out as one text run because the dropped
// command does not flush. The name generator needs unique names of letters, digits and
// underscores, as GoogleTest demands.
INSTANTIATE_TEST_SUITE_P(
    Client, FeedTest,
    testing::Values(
        FeedCase{"typical_start", {"START"}, "START", {"mode on"}},
        FeedCase{"iac_and_eor_split", {"START f1c3c1ff", "ef"}, "START", {"mode on", "record f1 c3 c1"}},
        FeedCase{"iac_iac_in_a_record", {"START f1ffffc1ffef"}, "START", {"mode on", "record f1 ff c1"}},
        FeedCase{"iac_iac_in_a_subnegotiation", {"fffa18ffff fff0"}, "", {}},
        FeedCase{"iac_other_in_a_subnegotiation_is_kept", {"fffa18ff01fff0"}, "fffa180049424d2d333237392d322d45fff0", {}},
        FeedCase{"eor_after_eor_is_an_empty_record", {"START f1ffefffef"}, "START", {"mode on", "record f1", "record "}},
        FeedCase{"will_echo", {"fffb01"}, "fffd01", {}},
        FeedCase{"do_echo", {"fffd01"}, "fffc01", {}},
        FeedCase{"do_naws_each_time", {"fffd1f", "fffd1f"}, "fffc1f fffc1f", {}},
        FeedCase{"will_ttype", {"fffb18"}, "fffd18", {}},
        FeedCase{"will_other", {"fffb1f"}, "fffe1f", {}},
        FeedCase{"do_sga", {"fffd03"}, "fffb03", {}},
        FeedCase{"second_do_binary", {"fffd00fffd00"}, "fffb00", {}},
        FeedCase{"wont_eor_never_on", {"fffc19"}, "", {}},
        FeedCase{"dont_binary_never_on", {"fffe00"}, "", {}},
        FeedCase{"ttype_is_ignored", {"fffa180041fff0"}, "", {}},
        FeedCase{"naws_subnegotiation_ignored", {"fffa1f00500018fff0"}, "", {}},
        FeedCase{"ttype_send_split", {"fffa", "18", "01ff", "f0"}, "fffa180049424d2d333237392d322d45fff0", {}},
        FeedCase{"text_before_the_mode_and_record_after",
                 {"4142 START f5c3 ffef"}, "START", {"text 41 42", "mode on", "record f5 c3"}},
        FeedCase{"wont_binary_ends_record_mode",
                 {"START f1c3 fffc00 4142"}, "START fffe00", {"mode on", "mode off", "text 41 42"}},
        FeedCase{"dont_ttype_ends_record_mode", {"START fffe18"}, "START fffc18", {"mode on", "mode off"}},
        FeedCase{"host_ttype_plays_no_part", {"START fffb18 fffc18"}, "START fffd18 fffe18", {"mode on"}},
        FeedCase{"eor_outside_record_mode_dropped", {"41ffef42"}, "", {"text 41 42"}},
        FeedCase{"commands_ignored", {"41fff1fff4fff942"}, "", {"text 41 42"}},
        FeedCase{"iac_iac_in_text", {"41ffff42"}, "", {"text 41 ff 42"}},
        FeedCase{"text_per_call", {"41", "42"}, "", {"text 41", "text 42"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Client, AnOversizedRecordIsDroppedWholeAndReported) {
  Client cl("IBM-3279-2-E");
  cl.Feed(hex(kStart));
  // Ten bytes over the cap and no FF among them, so the whole vector reaches the size check as a
  // single run.
  std::vector<uint8_t> big(kMaxRecord + 10, 0x40);
  big[0] = 0xF5;
  auto r = cl.Feed(big);
  EXPECT_TRUE(r.Events.empty());
  // The leading 40 40 still belongs to the oversized record and is dropped with it. The record
  // after it shows that its IAC EOR ended the dropping.
  r = cl.Feed(hex("4040 ffef f1c1 ffef"));
  EXPECT_EQ(describe(r.Events), (std::vector<std::string>{"too long", "record f1 c1"}));
  // A record of exactly the cap passes.
  std::vector<uint8_t> full(kMaxRecord, 0x40);
  // The limit counts data bytes only, so IAC EOR may follow a full record without making it too
  // long.
  full.push_back(0xFF);
  full.push_back(0xEF);
  r = cl.Feed(full);
  ASSERT_EQ(r.Events.size(), 1u);
  EXPECT_EQ(r.Events[0].Record.size(), kMaxRecord);
}

TEST(Client, AnOversizedSubnegotiationIsCutAndStillEnds) {
  Client cl("IBM-3279-2-E");
  std::vector<uint8_t> sb = hex("fffa1801");
  // The body starts with 01 (SEND) and grows to 100001 bytes, of which the first 4096 are kept.
  // The request therefore survives the cut and is answered once IAC SE arrives.
  sb.resize(sb.size() + 100000, 0x41);
  auto r = cl.Feed(sb);
  EXPECT_TRUE(r.Send.empty());
  r = cl.Feed(hex("fff0 4142"));
  EXPECT_EQ(hexText(r.Send), "ff fa 18 00 49 42 4d 2d 33 32 37 39 2d 32 2d 45 ff f0");
  EXPECT_EQ(describe(r.Events), (std::vector<std::string>{"text 41 42"}));
}

// Hercules' recorded opening: host reads ("<") and s3270's answers (">").
struct Recording {
  std::vector<std::vector<uint8_t>> reads;
  std::vector<std::vector<uint8_t>> answersAfter;  // s3270's answers to each read
};

Recording loadOpening() {
  Recording rec;
  std::istringstream in(testutil::readFile(TN3270_TESTDATA "/hercules_opening.txt"));
  std::string line;
  while (std::getline(in, line)) {
    // A line is a direction mark, one separator and the hex bytes; anything shorter than three
    // characters carries no data.
    if (line.size() < 3) continue;
    auto b = hex(line.substr(2));
    if (line[0] == '<') {
      rec.reads.push_back(b);
      // Each read gets an entry here even if no answer follows, so index i means the same read in
      // both vectors.
      rec.answersAfter.emplace_back();
    } else if (!rec.answersAfter.empty()) {
      // Consecutive answer lines are joined, since Feed returns all answers to one read together.
      rec.answersAfter.back().insert(rec.answersAfter.back().end(), b.begin(), b.end());
    }
  }
  return rec;
}

TEST(HerculesOpening, OurAnswersEqualThoseOfS3270) {
  Recording rec = loadOpening();
  // An assertion rather than an expectation, because the fixed indices below would run past the
  // end of a shorter recording.
  ASSERT_EQ(rec.reads.size(), 5u) << "four negotiation bursts and the logo";
  Client cl("IBM-3279-2-E");
  std::vector<std::vector<std::string>> events;
  for (size_t i = 0; i < rec.reads.size(); ++i) {
    auto r = cl.Feed(rec.reads[i]);
    EXPECT_EQ(hexText(r.Send), hexText(rec.answersAfter[i])) << "read " << i;
    events.push_back(describe(r.Events));
  }
  const std::vector<std::string> sends = {"ff fb 18", "ff fa 18 00 49 42 4d 2d 33 32 37 39 2d 32 2d 45 ff f0",
                                          "ff fb 19 ff fd 19", "ff fb 00 ff fd 00"};
  // Checks the recording itself, so a damaged file cannot quietly become the standard for the
  // client.
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(hexText(rec.answersAfter[i]), sends[i]);
  EXPECT_EQ(events[3], std::vector<std::string>{"mode on"});
  ASSERT_EQ(events[4].size(), 1u);
  // "record " takes 7 characters and the three bytes with their blanks 9, which makes the 16
  // compared.
  EXPECT_EQ(events[4][0].substr(0, 16), "record f5 42 11 ");
  EXPECT_TRUE(cl.In3270());
}

// The whole opening fed as one stream, split in two at every byte boundary
// and fed byte by byte: the same answers and events every time.
TEST(HerculesOpening, EverySplitGivesTheSameAnswersAndEvents) {
  Recording rec = loadOpening();
  std::vector<uint8_t> all, answers;
  for (const auto& r : rec.reads) all.insert(all.end(), r.begin(), r.end());
  for (const auto& a : rec.answersAfter) answers.insert(answers.end(), a.begin(), a.end());

  Client whole("IBM-3279-2-E");
  auto w = whole.Feed(all);
  EXPECT_EQ(w.Send, answers);
  // The mode change and the logo record. There is no text run among them, which matters because
  // text is reported per call and would come out in pieces when split.
  ASSERT_EQ(w.Events.size(), 2u);

  // Feeds the stream through a fresh Client in pieces ending at the given offsets, which must
  // ascend, then the remainder, and joins the results as if they came from one call.
  auto feedIn = [&](const std::vector<size_t>& cuts) {
    Client cl("IBM-3279-2-E");
    FeedResult sum;
    size_t from = 0;
    auto step = [&](size_t to) {
      auto r = cl.Feed(std::span(all).subspan(from, to - from));
      sum.Send.insert(sum.Send.end(), r.Send.begin(), r.Send.end());
      sum.Events.insert(sum.Events.end(), r.Events.begin(), r.Events.end());
      from = to;
    };
    for (size_t c : cuts) step(c);
    step(all.size());
    return sum;
  };
  // Both ends are included, so an empty first chunk and an empty last chunk are tried too.
  for (size_t k = 0; k <= all.size(); ++k) {
    auto r = feedIn({k});
    ASSERT_EQ(r.Send, w.Send) << "split at " << k;
    ASSERT_EQ(r.Events, w.Events) << "split at " << k;
  }
  std::vector<size_t> each;
  // Cuts at 1 to size - 1, with the remainder fed last, make every chunk one byte long.
  for (size_t k = 1; k < all.size(); ++k) each.push_back(k);
  auto r = feedIn(each);
  EXPECT_EQ(r.Send, w.Send);
  EXPECT_EQ(r.Events, w.Events);
}

// The logo record through our Screen gives the buffer s3270 read back.
TEST(HerculesOpening, TheLogoScreenMatchesS3270) {
  Recording rec = loadOpening();
  Client cl("IBM-3279-2-E");
  std::vector<uint8_t> record;
  // The last event that is not a mode change wins, which leaves the logo record.
  for (const auto& r : rec.reads)
    for (const Event& e : cl.Feed(r).Events)
      if (!e.ModeChange) record = e.Record;
  Screen s(24, 80, 24, 80);
  s.Extended = true;
  auto r = s.Process(record);
  ASSERT_TRUE(r) << r.error().Text();
  // Processing this record produces no bytes to send back to the host.
  EXPECT_TRUE(r->empty());
  auto want = testutil::s3270Cells(testutil::readFile(TN3270_TESTDATA "/hercules_screen.txt"));
  // 24 rows of 80 columns, counted first so that a short file is reported as such.
  ASSERT_EQ(want.size(), 1920u);
  EXPECT_EQ(testutil::screenCells(s), want);
  EXPECT_FALSE(s.Locked);
}

}  // namespace
}  // namespace tn3270

/*
 * Builds telesoftware frames in memory and checks how ParseFrame() decodes a single one and how a
 * Session carries a download across many. Small helpers wrap a body in a frame with a matching or
 * a deliberately wrong checksum. Table tests cover decoding, header reading and file names. The
 * session tests feed a header frame first and data frames after it, because the session takes its
 * first good frame as the header. Their steps then look for a reply to send, a finished file or an
 * error.
 */
#include "pkg/terminal/videotex/telesoftware.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <vector>

namespace terminal::videotex::telesoftware {
namespace {

std::vector<uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }
std::string str(const std::vector<uint8_t>& v) { return {v.begin(), v.end()}; }

// The checksum is the XOR of the bytes between |A and |Z, with codes such as |G and |F included.
// For "AB" it is 0x41 ^ 0x42 = 3, sent as 003.
int xorSum(std::string_view body) {
  int s = 0;
  for (char c : body) s ^= uint8_t(c);
  return s;
}

// A frame as a service sends it: a page header line, then |A, the body, |Z and
// the checksum.
std::string frameWithSum(std::string_view body, int sum) {
  // The literal is split after \x1b because a hex escape takes in every hex digit that follows,
  // and the C that comes next is one. The width of three matters too: with fewer digits after |Z
  // the parser finds no block.
  return fmt::format("\x0c\x1b" "CTELESOFTWARE  p7001\r\n|A{}|Z{:03d}\r\n", body, sum);
}
std::string frame(std::string_view body) { return frameWithSum(body, xorSum(body)); }
// The frame with bit 7 set where a byte needs it for even parity.
std::string evenParity(std::string f) {
  // Runs over the finished frame, so the checksum digits still describe the 7-bit codes. For "C"
  // the sum is 0x43 = 67 while the byte sent becomes 0xC3; summing the raw byte would give 195 and
  // no match.
  for (char& c : f)
    if (__builtin_popcount(uint8_t(c)) & 1) c = char(uint8_t(c) ^ 0x80);
  return f;
}
// A data frame with letter c.
std::string lettered(char c, std::string_view content) { return frame(fmt::format("|G{}|I{}", c, content)); }

// ---- ParseFrame ------------------------------------------------------------

struct ParseCase {
  std::string name;
  std::string frame;
  int shift = 0;
  bool parity = false;
  base::Error err;        // the sentinel wanted, or none
  std::string data = "";  // line ends written as "\n"
  uint8_t letter = 0;
  bool eof = false;
  // The shift still in force when the block ends, which a session carries into the next data
  // frame.
  int endShift = 0;
  // True when the sum fits only if the |F is left out of it.
  bool alt = false;
};

void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.name; }

class ParseFrameTest : public testing::TestWithParam<ParseCase> {};

TEST_P(ParseFrameTest, Decodes) {
  const ParseCase& c = GetParam();
  Options opt;
  opt.CheckParity = c.parity;
  auto blk = ParseFrame(bytes(c.frame), c.shift, opt);
  if (c.err) {
    ASSERT_FALSE(blk) << "decoded " << str(blk->Data("\n"));
    // Is() also accepts an error that adds detail to the sentinel, so the text is compared as well
    // to show that the plain sentinel came back.
    EXPECT_TRUE(blk.error().Is(c.err)) << blk.error().Text();
    EXPECT_EQ(blk.error().Text(), c.err.Text());
    return;
  }
  ASSERT_TRUE(blk) << blk.error().Text();
  EXPECT_EQ(str(blk->Data("\n")), c.data);
  EXPECT_EQ(blk->Letter, c.letter);
  EXPECT_EQ(blk->Eof, c.eof);
  EXPECT_EQ(blk->EndShift, c.endShift);
  EXPECT_EQ(blk->ChecksumAlt, c.alt);
}

// A shift code adds an offset to the codes after it: |2A gives 0x41 + 64 = 0x81 and |1A gives 0x41
// - 64 = 0x01. Results outside a byte are range errors, as with |10 (0x30 - 64 is negative) and
// |5~ (0x7E + 160 = 286). A plain } counts as a space and is shifted like one, 0x20 + 128 = 0xA0,
// while |} is a literal brace that ignores the shift. In ChecksumWithoutF the true sum is 57,
// since |F contributes 0x7C ^ 0x46 = 58 to the 3 of "AB"; the frame sends 3.
const ParseCase kParseCases[] = {
    // Finding the block.
    {"TwoDigitsAfterZ", "|AAB|Z00", 0, false, ErrNoBlock},
    {"NoA", "AB|Z003", 0, false, ErrNoBlock},
    {"NoZ", "|AAB003", 0, false, ErrNoBlock},
    {"LettersAfterZ", "|AAB|Z0x3", 0, false, ErrNoBlock},
    {"TextBeforeA", "\x0c\x1b" "CPAGE 123 |Z |x\r\n|AAB|Z003 trailing", 0, false, {}, "AB"},
    {"AttributeAfterEscDropped", "|AA\x1b" "BB|Z003", 0, false, {}, "AB"},
    {"ControlsDropped", "|AA\r\n\x0b" "B|Z003", 0, false, {}, "AB"},
    // Checksums.
    {"ChecksumGood", "|AAB|Z003", 0, false, {}, "AB"},
    {"ChecksumBad", "|AAB|Z065", 0, false, ErrChecksum},
    {"ChecksumWithF", frame("AB|F"), 0, false, {}, "AB", 0, true},
    {"ChecksumWithoutF", frameWithSum("AB|F", 3), 0, false, {}, "AB", 0, true, 0, true},
    // Parity: "C" (0x43) has three bits set.
    {"ParityFault", frame("C"), 0, true, ErrParity},
    {"EvenParity", evenParity(frame("C")), 0, true, {}, "C"},
    {"ParityUnchecked", frame("C"), 0, false, {}, "C"},
    // The shift table.
    {"Shift2", frame("|2A"), 0, false, {}, "\x81", 0, false, 64},
    {"Shift1", frame("|1A"), 0, false, {}, "\x01", 0, false, -64},
    {"Shift1Range", frame("|10"), 0, false, ErrRange},
    {"Shift3", frame("|3A"), 0, false, {}, "\xa1", 0, false, 96},
    {"Shift4", frame("|4A"), 0, false, {}, "\xc1", 0, false, 128},
    {"Shift5", frame("|5A"), 0, false, {}, "\xe1", 0, false, 160},
    {"Shift5Range", frame("|5~"), 0, false, ErrRange},
    {"Shift0Again", frame("|5A|0A"), 0, false, {}, "\xe1" "A"},
    {"ShiftCarriedIn", frame("A"), 128, false, {}, "\xc1", 0, false, 128},
    {"ShiftEndsBlock", frame("A|4"), 0, false, {}, "A", 0, false, 128},
    // Codes.
    {"BraceIsSpace", frame("a}b"), 0, false, {}, "a b"},
    {"BraceShifted", frame("}"), 128, false, {}, "\xa0", 0, false, 128},
    {"BarBrace", frame("|}"), 0, false, {}, "}"},
    {"BarBraceUnshifted", frame("|}"), 128, false, {}, "}", 0, false, 128},
    {"BarE", frame("|E"), 0, false, {}, "|"},
    {"BarL", frame("a|Lb"), 0, false, {}, "a\nb"},
    {"EofStops", frame("AB|FCD"), 0, false, {}, "AB", 0, true},
    {"EofKeepsShift", frame("|4A|FB"), 0, false, {}, "\xc1", 0, true, 128},
    {"LoneBarEnds", frame("AB|"), 0, false, {}, "AB"},
    {"FrameInformation", frame("|Gbinfo 12|IAB"), 0, false, {}, "AB", 'b'},
    {"FrameInformationCodesIgnored", frame("|Gb|L|4|E|IAB"), 0, false, {}, "AB", 'b'},
    {"SeveralBlocks", frame("|Gb01|IAB"), 0, false, ErrSeveralBlocks},
    {"GWithoutLetter", frame("|G1x|IAB"), 0, false, {}, "AB"},
    {"OtherCodeSkips", frame("A|Txyz|IB|Dq|IC"), 0, false, {}, "ABC"},
    {"IWithoutSkipping", frame("A|IB"), 0, false, {}, "AB"},
};

// The case name becomes part of the test name, so it must be unique within the table and hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Table, ParseFrameTest, testing::ValuesIn(kParseCases),
                         [](const auto& info) { return info.param.name; });

// ---- Line ends -------------------------------------------------------------

TEST(Session, CodesUnderEachLineEnd) {
  // An empty EOL is the default and must give "\r". The codes are decoded the same way under each
  // setting; only |L changes what it puts in the file.
  for (std::string eol : {"", "\r", "\n", "\r\n"}) {
    Options opt;
    opt.EOL = eol;
    Session s(opt);
    ASSERT_EQ(s.Frame(bytes(frame("|Ga|INAME|L001"))).Reply, "#");
    auto r = s.Frame(bytes(lettered('b', "a}b|}c|Ed|Le|F")));
    ASSERT_TRUE(r.Done) << r.Err.Text();
    const std::string nl = eol.empty() ? "\r" : eol;
    EXPECT_EQ(str(r.Done->Data), "a b}c|d" + nl + "e") << "EOL " << testing::PrintToString(eol);
  }
}

// ---- Headers ---------------------------------------------------------------

struct HeaderCase {
  std::string name;
  std::string body;
  std::string wantName;
  int wantLength;
  // Empty when the header is expected to read well; otherwise the full error text.
  std::string wantErr;
};

void PrintTo(const HeaderCase& c, std::ostream* os) { *os << c.name; }

class HeaderTest : public testing::TestWithParam<HeaderCase> {};

TEST_P(HeaderTest, Reads) {
  const HeaderCase& c = GetParam();
  auto blk = ParseFrame(bytes(frame(c.body)), 0, {});
  ASSERT_TRUE(blk) << blk.error().Text();
  auto h = blk->Header();
  if (!c.wantErr.empty()) {
    ASSERT_FALSE(h);
    EXPECT_TRUE(h.error().Is(ErrBadHeader));
    EXPECT_EQ(h.error().Text(), c.wantErr);
    // The session fails the download with the same error.
    Session s({});
    auto r = s.Frame(bytes(frame(c.body)));
    EXPECT_EQ(r.Err.Text(), c.wantErr);
    // Unlike a damaged frame, an intact frame with a bad header is not asked for again.
    EXPECT_TRUE(r.Reply.empty());
    return;
  }
  ASSERT_TRUE(h) << h.error().Text();
  EXPECT_EQ(h->Name, c.wantName);
  EXPECT_EQ(h->Length, c.wantLength);
}

// Exactly three digits are read after |L, so L0123 means 12 and the trailing 3 is ignored with the
// rest. In "GAME|L1|L23" the second |L is itself a line end, which breaks the run of digits after
// the 1.
const HeaderCase kHeaderCases[] = {
    {"Game", "GAME|L012", "GAME", 12, ""},
    {"FrameInfoAndMore", "|GaPX|IGAME|L0123|Lrest", "GAME", 12, ""},
    {"Unknown", "X|L999", "X", 999, ""},
    {"TwoDigits", "GAME|L12", "", 0, "telesoftware: bad header frame: the length is not three digits"},
    {"LetterInLength", "GAME|L1x2", "", 0, "telesoftware: bad header frame: the length is not three digits"},
    {"LineEndInLength", "GAME|L1|L23", "", 0, "telesoftware: bad header frame: the length is not three digits"},
    {"NoLineEnd", "GAME", "", 0, "telesoftware: bad header frame: no |L after the file name"},
};

INSTANTIATE_TEST_SUITE_P(Table, HeaderTest, testing::ValuesIn(kHeaderCases),
                         [](const auto& info) { return info.param.name; });

// Separators, reserved characters, control bytes and bytes above 0x7E are dropped, and spaces are
// trimmed at the ends only. Trimming has to come after the dropping: " :/a b/: " first becomes " a
// b " and then "a b".
TEST(CleanName, Table) {
  const struct {
    std::string in, want;
  } cases[] = {
      {"GAME", "GAME"},       {"a/b:c", "abc"},          {" A ", "A"},
      {"x\\*?\"<>|y", "xy"},  {"\x01tab\tz\x7f\xc3\xa9", "tabz"}, {"   ", ""},
      {"in ner", "in ner"},   {" :/a b/: ", "a b"},
  };
  for (const auto& c : cases) EXPECT_EQ(cleanName(c.in), c.want) << testing::PrintToString(c.in);
}

// ---- Sessions --------------------------------------------------------------

// Feeds frames in turn, expecting a reply to each but the last, which must
// finish the download.
File download(Session& s, const std::vector<std::string>& frames) {
  // The frames must not be empty, as back() is used below. Writing i + 1 < size() avoids the
  // unsigned wrap that size() - 1 has at zero.
  for (size_t i = 0; i + 1 < frames.size(); ++i) {
    auto r = s.Frame(bytes(frames[i]));
    // EXPECT is used here because the ASSERT macros return without a value and so cannot stand in
    // a function that returns a File.
    EXPECT_FALSE(r.Reply.empty()) << "frame " << i << ": " << r.Err.Text();
  }
  auto r = s.Frame(bytes(frames.back()));
  EXPECT_TRUE(r.Done) << r.Err.Text() << " reply " << r.Reply;
  // An unfinished download gives an empty File, so the caller's checks fail instead of reading an
  // empty optional.
  return r.Done ? *r.Done : File{};
}

// The declared length counts data frames and not the header, so L002 covers b and c and Frames is
// 2. The name GA/ME arrives cleaned as GAME, and each |L becomes "\r" under the default options.
TEST(Session, SmallFile) {
  Session s({});
  auto r = s.Frame(bytes(frame("|Ga|IGA/ME|L002")));
  EXPECT_EQ(r.Reply, "#");
  r = s.Frame(bytes(lettered('b', "10 PRINT|L")));
  EXPECT_EQ(r.Reply, "#");
  r = s.Frame(bytes(lettered('c', "20 END|L|F")));
  ASSERT_TRUE(r.Done) << r.Err.Text();
  EXPECT_EQ(r.Done->Name, "GAME");
  EXPECT_EQ(str(r.Done->Data), "10 PRINT\r20 END\r");
  EXPECT_EQ(r.Done->Frames, 2);
  EXPECT_TRUE(r.Done->Warnings.empty());
}

TEST(Session, UnknownLengthRunsToEofWithLettersWrapping) {
  Session s({});
  // L999 means that the length is unknown, so no count ends this download and the |F has to.
  ASSERT_EQ(s.Frame(bytes(frame("|Ga|IX|L999"))).Reply, "#");
  char letter = 'a';
  std::string want;
  for (int i = 0; i < 60; ++i) {
    letter = char(nextLetter(uint8_t(letter)));
    want += char('A' + i % 26);
    auto r = s.Frame(bytes(lettered(letter, std::string(1, char('A' + i % 26)))));
    // The frame lettered z is acknowledged with "0" where the others get "#". Sixty frames are
    // enough to pass z and carry on with the letters that follow it.
    ASSERT_EQ(r.Reply, letter == 'z' ? "0" : "#") << "frame " << i;
  }
  letter = char(nextLetter(uint8_t(letter)));
  auto r = s.Frame(bytes(lettered(letter, "!|F")));
  ASSERT_TRUE(r.Done) << r.Err.Text();
  EXPECT_EQ(str(r.Done->Data), want + "!");
  EXPECT_EQ(r.Done->Frames, 61);
}

// A frame without |G is taken as the next one in order and still moves the expected letter on. If
// it did not, the frame lettered c would be refused as out of order.
TEST(Session, FramesWithoutLettersFollowOn) {
  Session s({});
  ASSERT_EQ(s.Frame(bytes(frame("X|L999"))).Reply, "#");  // header letter taken as a
  EXPECT_EQ(s.Frame(bytes(frame("A"))).Reply, "#");         // b
  EXPECT_EQ(s.Frame(bytes(lettered('c', "B"))).Reply, "#");  // still in step
}

// The last declared frame ends the download even without |F, but the file then carries a warning.
TEST(Session, DeclaredFramesWithoutEof) {
  File f;
  Session s({});
  f = download(s, {frame("|Ga|IX|L002"), lettered('b', "A"), lettered('c', "B")});
  EXPECT_EQ(str(f.Data), "AB");
  EXPECT_EQ(f.Frames, 2);
  EXPECT_EQ(f.Warnings, std::vector<std::string>{"the declared frames are in but no end of file marker"});
}

TEST(Session, ChecksumWithoutEofMarkerWarnsForFrame1) {
  Session s({});
  const std::string body = "|Gb|IAB|F";
  // The sum leaves out the |F that the body does contain, so the frame is accepted through the
  // alternative checksum. The warning numbers data frames from 1, leaving the header out.
  const int reduced = xorSum("|Gb|IAB");
  File f = download(s, {frame("|Ga|IX|L001"), frameWithSum(body, reduced)});
  EXPECT_EQ(str(f.Data), "AB");
  EXPECT_EQ(f.Warnings, std::vector<std::string>{"frame 1: checksum matches only without the end of file marker"});
}

TEST(Session, ShiftCarriesIntoNextFrame) {
  Session s({});
  // Frame b reads A at shift 0 and ends at 128. Frame c reads 0x41 + 128 = 0xC1, returns to 0 for
  // a plain A and ends at 96, so frame d reads 0x41 + 96 = 0xA1.
  File f = download(s, {frame("|Ga|IX|L999|4"), lettered('b', "A|4"), lettered('c', "A|0A|3"), lettered('d', "A|F")});
  // The header's shift is not carried: the first data frame starts at 0.
  EXPECT_EQ(str(f.Data), "A\xc1" "A\xa1");
}

// An |F in the header means that no data frame follows, so the result is a named file with no data
// and a frame count of 0.
TEST(Session, HeaderWithEofFinishesAtOnce) {
  Session s({});
  auto r = s.Frame(bytes(frame("|Ga|IEMPTY|L000|F")));
  ASSERT_TRUE(r.Done) << r.Err.Text();
  EXPECT_EQ(r.Done->Name, "EMPTY");
  EXPECT_TRUE(r.Done->Data.empty());
  EXPECT_EQ(r.Done->Frames, 0);
}

TEST(Session, RepeatedFrameAskedAgainOutOfOrderFails) {
  Session s({});
  ASSERT_EQ(s.Frame(bytes(frame("|Ga|IX|L999"))).Reply, "#");
  ASSERT_EQ(s.Frame(bytes(lettered('b', "B"))).Reply, "#");
  ASSERT_EQ(s.Frame(bytes(lettered('c', "C"))).Reply, "#");
  // The letter just taken is answered with a request to send again, and d stays the wanted letter.
  // Any jump past the wanted letter, as with e below, ends the download.
  EXPECT_EQ(s.Frame(bytes(lettered('c', "C"))).Reply, "*00");
  auto r = s.Frame(bytes(lettered('e', "E")));
  EXPECT_TRUE(r.Reply.empty());
  EXPECT_TRUE(r.Err.Is(ErrOutOfOrder));
  EXPECT_EQ(r.Err.Text(), "telesoftware: frame out of order: got e, wanted d");
}

TEST(Session, RetriesUpToTheLimit) {
  // The true sum of this body is 90, so 0 is a mismatch.
  const std::string damaged = frameWithSum("|GbAB", 0);
  const struct {
    std::string name;
    // Zero selects the default limit of five. The download fails on the damaged frame after the
    // limit, the sixth by default or the third with a limit of 2.
    int maxRetries;
    int damagedFrames;
    bool fails;
  } cases[] = {
      {"five then good", 0, 5, false},
      {"six", 0, 6, true},
      {"limit 2, two then good", 2, 2, false},
      {"limit 2, three", 2, 3, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Options opt;
    opt.MaxRetries = c.maxRetries;
    Session s(opt);
    ASSERT_EQ(s.Frame(bytes(frame("|Ga|IX|L999"))).Reply, "#");
    // Sends all but the last damaged frame; the last goes separately because its outcome depends
    // on the case.
    for (int i = 0; i + 1 < c.damagedFrames; ++i) ASSERT_EQ(s.Frame(bytes(damaged)).Reply, "*00");
    auto r = s.Frame(bytes(damaged));
    if (c.fails) {
      EXPECT_TRUE(r.Err.Is(ErrTooManyRetries));
      EXPECT_EQ(r.Err.Text(), "telesoftware: too many retries: telesoftware: checksum error");
      continue;
    }
    ASSERT_EQ(r.Reply, "*00");
    EXPECT_EQ(s.Frame(bytes(lettered('b', "B"))).Reply, "#");
    // The count starts again after a good frame.
    for (int i = 0; i < (c.maxRetries > 0 ? c.maxRetries : 5); ++i)
      ASSERT_EQ(s.Frame(bytes(frameWithSum("|GcAB", 0))).Reply, "*00");
  }
}

// Repeated letters use up the same allowance as damaged frames: five are asked for again and the
// sixth fails, with the repeat given as the cause.
TEST(Session, RepeatsCountAsRetries) {
  Session s({});
  ASSERT_EQ(s.Frame(bytes(frame("|Ga|IX|L999"))).Reply, "#");
  ASSERT_EQ(s.Frame(bytes(lettered('b', "B"))).Reply, "#");
  for (int i = 0; i < 5; ++i) ASSERT_EQ(s.Frame(bytes(lettered('b', "B"))).Reply, "*00");
  auto r = s.Frame(bytes(lettered('b', "B")));
  EXPECT_EQ(r.Err.Text(), "telesoftware: too many retries: frame b again");
}

// A first frame that cannot be decoded leaves the session waiting for its header, so the next good
// frame still starts the download.
TEST(Session, DamagedHeaderIsAskedAgain) {
  Session s({});
  EXPECT_EQ(s.Frame(bytes("no block here")).Reply, "*00");
  EXPECT_EQ(s.Frame(bytes(frame("|Ga|IX|L001"))).Reply, "#");
}

// Two digits directly after the letter announce a frame with several blocks. Sending it again
// would not change that, so both a data frame and a header fail without a retry.
TEST(Session, SeveralBlocksFailsAtOnce) {
  Session s({});
  ASSERT_EQ(s.Frame(bytes(frame("|Ga|IX|L999"))).Reply, "#");
  auto r = s.Frame(bytes(frame("|Gb02|IAB")));
  EXPECT_TRUE(r.Err.Is(ErrSeveralBlocks));
  Session h({});
  EXPECT_TRUE(h.Frame(bytes(frame("|Ga02|IX|L001"))).Err.Is(ErrSeveralBlocks));
}

// A header of 999 frames and a host that never sends |F: the file stops
// growing at the cap and the download fails.
TEST(Session, UnendingFileIsCapped) {
  Session s({});
  ASSERT_EQ(s.Frame(bytes(frame("|Ga|IX|L999"))).Reply, "#");
  // At 64 KiB a frame, a cap of 16 MiB is filled exactly by 256 frames and the next one must fail.
  // That is well before the bound of 300 and the 999 of the header.
  const std::string content(64 * 1024, 'A');  // XOR of an even count of "A" is 0
  char letter = 'a';
  size_t total = 0;
  for (int i = 0;; ++i) {
    ASSERT_LT(i, 300) << "the cap did not stop the file";
    letter = char(nextLetter(uint8_t(letter)));
    // Letters keep the frames in order; the information block holds no data.
    const std::string body = fmt::format("|G{}|I{}", letter, content);
    auto r = s.Frame(bytes(frame(body)));
    if (r.Err) {
      EXPECT_TRUE(r.Err.Is(ErrFileTooLarge));
      EXPECT_NE(r.Err.Text().find("16 MiB"), std::string::npos) << r.Err.Text();
      // The total grows only after a frame is accepted, so it matches the cap exactly only because
      // the content size divides it evenly.
      EXPECT_EQ(total, kMaxFileBytes);
      break;
    }
    ASSERT_FALSE(r.Reply.empty());
    total += content.size();
  }
}

}  // namespace
}  // namespace terminal::videotex::telesoftware

// XMODEM and YMODEM against scripted fakes and against themselves.
#include "pkg/filexfer/xymodem.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "pkg/filexfer/testsupport/memline.hpp"

namespace filexfer {
namespace {

using namespace std::chrono_literals;
using namespace filexfer::testing;

// Drives the XMODEM and YMODEM senders and receivers in two ways: against a ScriptPort whose
// answers are fixed beforehand, and against each other over a MemLine with the sender on a second
// thread. For the receivers, answerNth queues bytes according to how many single-byte writes have
// been made, and controls() spells out those same writes as letters. Letter n of an expected
// string is therefore the write that triggers script key n. For the senders, fakeReceiver
// acknowledges blocks and keeps them for inspection. Scripts and control strings have to change
// together, since one extra request or ACK shifts all later keys.
constexpr uint8_t SOH = 0x01, STX = 0x02, EOT = 0x04, ACK = 0x06, NAK = 0x15, SUB = 0x1A;

// A block on the line; block 0 (a YMODEM header) is filled with zeros, the
// others with SUB.
std::vector<uint8_t> block(uint8_t num, std::vector<uint8_t> data, bool crc) {
  // Up to 128 bytes make an SOH block and more make an STX block of 1024. The resize below would
  // cut longer data, so callers pass at most 1024 bytes. Empty data still gives a full block:
  // block(0, {}, true) is the all-zero header that ends a YMODEM batch.
  size_t len = data.size() <= 128 ? 128 : 1024;
  data.resize(len, num == 0 ? 0 : SUB);
  // The number is followed by its complement, so block 1 starts 01 01 FE. A receiver can detect a
  // damaged number from this pair, which the check over the data does not cover.
  std::vector<uint8_t> f{len == 128 ? SOH : STX, num, static_cast<uint8_t>(255 - num)};
  f.insert(f.end(), data.begin(), data.end());
  if (crc) {
    // The CRC covers the padded data without the three leading bytes and goes out high byte first.
    // A short block is thus 3 + 128 + 2 = 133 bytes, and 132 with a checksum.
    uint16_t c = crc16(data);
    f.push_back(static_cast<uint8_t>(c >> 8));
    f.push_back(static_cast<uint8_t>(c));
  } else {
    // The sum may grow past 255; the cast below keeps its low eight bits, which is the XMODEM
    // checksum.
    unsigned s = 0;
    for (auto b : data) s += b;
    f.push_back(static_cast<uint8_t>(s));
  }
  return f;
}

// A plain literal converts to a view that stops at its first NUL. Headers with NULs inside are
// therefore passed as a std::string built with an explicit length.
std::vector<uint8_t> text(std::string_view s) { return {s.begin(), s.end()}; }

// The single control bytes among the writes (requests, ACK, NAK, CAN).
std::string controls(const ScriptPort& p) {
  // Writes longer than one byte are skipped, so the five-byte cancel leaves no letter. An
  // unexpected single byte becomes "?" and makes the comparison fail instead of vanishing.
  std::string s;
  for (const auto& w : p.writes) {
    if (w.size() != 1) continue;
    switch (w[0]) {
      case ACK: s += "A"; break;
      case NAK: s += "N"; break;
      case 'C': s += "C"; break;
      case 'G': s += "G"; break;
      default: s += "?";
    }
  }
  return s;
}

// Looks at the last write alone: five CAN bytes in a single write. Anything written after the
// cancel makes this false.
bool sentCancel(const ScriptPort& p) {
  return !p.writes.empty() && p.writes.back() == std::vector<uint8_t>(5, 0x18);
}

// A scripted sender: the answer to the n-th control byte the receiver
// writes (counting every write of one byte), keyed by that count.
void answerNth(ScriptPort& port, std::map<int, std::vector<uint8_t>> answers) {
  // The counter lives inside the lambda and advances even when a key has no answer. Leaving a key
  // out of the map therefore means silence after that write. Longer writes, such as the cancel,
  // don't advance it.
  port.onWrite = [answers = std::move(answers), n = 0](ScriptPort& p, std::span<const uint8_t> d) mutable {
    if (d.size() != 1) return;
    auto it = answers.find(n++);
    if (it != answers.end()) p.push(it->second);
  };
}

Options quick() {
  Options o;
  o.Timeout = 1s;
  return o;
}

TEST(XModemReceive, FallsBackToChecksumsAfterThreeUnansweredC) {
  ScriptPort port;
  // Writes 0 to 2 are the unanswered C requests. Write 3 is the first NAK and gets a checksum
  // block, write 4 acknowledges the block and gets EOT, and write 5 acknowledges the EOT.
  answerNth(port, {{3, block(1, text("hello"), false)}, {4, {EOT}}});
  BytesWriter w;
  auto [n, err] = ReceiveXModem(base::Deadline(), port, w, quick());
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(controls(port), "CCCNAA");
  EXPECT_EQ(n, 128);
  // XMODEM carries no file length, so without TrimPadding the five bytes arrive as a whole block,
  // 123 SUB included, and the returned count includes the padding.
  auto want = text("hello");
  want.resize(128, SUB);
  EXPECT_EQ(w.data, want);
}

TEST(XModemReceive, ASenderThatNeverStartsGetsElevenRequestsThenACancel) {
  ScriptPort port;
  BytesWriter w;
  // Uses default options rather than quick(), because the count of waits below depends on the
  // default timeout.
  auto [n, err] = ReceiveXModem(base::Deadline(), port, w, Options{});
  EXPECT_TRUE(base::Is(err, ErrTooManyErrors)) << err.Text();
  EXPECT_EQ(controls(port), "CCCNNNNNNNN");
  EXPECT_TRUE(sentCancel(port));
  // Eleven waits of 10 s, each in 100 ms slices, plus the drain after the cancel.
  EXPECT_EQ(port.timeouts, 11 * 100 + 1);
}

TEST(XModemReceive, BlockNumbers) {
  struct Case {
    const char* name;
    std::vector<int> blocks;
    const char* wantErr;  // nullptr: EOT ends it
    size_t wantBytes;
  };
  // A repeat of the block just taken, 5 while 6 is due, means its ACK was lost: it is acknowledged
  // again but not written, so seven blocks give 6 * 128 = 768 bytes. A number further ahead or
  // behind can't be explained by one lost ACK and ends the transfer.
  const Case cases[] = {
      {"a repeat is acknowledged and not written", {1, 2, 3, 4, 5, 5, 6}, nullptr, 6 * 128},
      {"a gap ends the transfer", {1, 2, 3, 4, 5, 7}, "filexfer: protocol error: block 7, wanted 6", 5 * 128},
      {"a block from far back ends it", {1, 2, 3, 1}, "filexfer: protocol error: block 1, wanted 4", 3 * 128},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptPort port;
    std::map<int, std::vector<uint8_t>> answers;
    // Entry i answers control byte i: the C request gets the first block, and each ACK gets the
    // next one. The EOT after the last entry is never asked for in the failing cases, since the
    // cancel is not a single-byte write.
    for (size_t i = 0; i < c.blocks.size(); i++) answers[static_cast<int>(i)] = block(c.blocks[i], {uint8_t(c.blocks[i])}, true);
    answers[static_cast<int>(c.blocks.size())] = {EOT};
    answerNth(port, answers);
    BytesWriter w;
    auto [n, err] = ReceiveXModem(base::Deadline(), port, w, quick());
    // Blocks accepted before a failure stay written, and the returned count has to agree with the
    // sink even when an error comes back.
    EXPECT_EQ(static_cast<size_t>(n), c.wantBytes);
    EXPECT_EQ(w.data.size(), c.wantBytes);
    if (c.wantErr == nullptr) {
      EXPECT_FALSE(err) << err.Text();
    } else {
      EXPECT_EQ(err.Text(), c.wantErr);
      EXPECT_TRUE(base::Is(err, ErrProtocol));
      EXPECT_TRUE(sentCancel(port));
    }
  }
}

TEST(XModemReceive, DamagedBlocksAreAskedForAgain) {
  auto good = block(1, text("data"), true);
  auto flipped = good;
  // Index 10 lies in the data, which starts at index 3, so the CRC no longer matches.
  flipped[10] ^= 0xFF;
  auto badNumber = good;
  // Block 1 needs the complement 254 here; 0 makes the number invalid while data and CRC stay
  // good.
  badNumber[2] = 0;
  // Only 50 of the 133 bytes arrive, so the receiver has to give up waiting for the rest before it
  // can ask again.
  auto cut = std::vector<uint8_t>(good.begin(), good.begin() + 50);
  for (const auto& bad : {flipped, badNumber, cut}) {
    ScriptPort port;
    answerNth(port, {{0, bad}, {1, good}, {2, {EOT}}});
    BytesWriter w;
    auto [n, err] = ReceiveXModem(base::Deadline(), port, w, quick());
    ASSERT_FALSE(err) << err.Text();
    // The damaged block is answered with NAK, not with a new C, yet the resent block still carries
    // a CRC: the mode agreed at the start holds for later retries.
    EXPECT_EQ(controls(port), "CNAA");
    EXPECT_EQ(n, 128);
  }
}

TEST(XModemReceive, TrimPadding) {
  struct Case {
    const char* name;
    std::vector<uint8_t> last;  // the last block's data before padding
    bool trim;
    size_t want;  // bytes of the last block kept
  };
  // Trimming can't tell a file's own trailing SUB bytes from padding, so {'a', SUB, SUB} shrinks
  // to one byte. A last block without a trailing SUB loses nothing.
  const Case cases[] = {
      {"padding dropped", text("abc"), true, 3},
      {"real SUB at the end dropped too", {'a', SUB, SUB}, true, 1},
      {"no SUB kept whole", std::vector<uint8_t>(128, 'x'), true, 128},
      {"without trim the padding stays", text("abc"), false, 128},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptPort port;
    answerNth(port, {{0, block(1, std::vector<uint8_t>(128, 'f'), true)}, {1, block(2, c.last, true)}, {2, {EOT}}});
    Options o = quick();
    o.TrimPadding = c.trim;
    std::vector<int64_t> progress;
    o.Progress = [&](const Progress& p) { progress.push_back(p.Done); };
    BytesWriter w;
    auto [n, err] = ReceiveXModem(base::Deadline(), port, w, o);
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(w.data.size(), 128 + c.want);
    EXPECT_EQ(n, static_cast<int64_t>(128 + c.want));
    // Progress counts blocks as they arrive, before trimming. With "abc" the last report says 256
    // while the final count is 128 + 3 = 131.
    EXPECT_EQ(progress, (std::vector<int64_t>{128, 256}));
  }
}

TEST(XModemReceive, ChecksumOptionAsksWithNAK) {
  ScriptPort port;
  // The very first request is already a NAK, so key 0 gets a checksum block with no unanswered C
  // requests before it.
  answerNth(port, {{0, block(1, text("x"), false)}, {1, {EOT}}});
  Options o = quick();
  o.Checksum = true;
  BytesWriter w;
  auto [n, err] = ReceiveXModem(base::Deadline(), port, w, o);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(controls(port), "NAA");
}

TEST(XModemReceive, CancelByTheSender) {
  ScriptPort port;
  // Two CAN bytes in a row, sent where the second block is due, are the sender's cancel. The
  // receiver must not answer with a cancel of its own, as the other end has already stopped.
  answerNth(port, {{0, block(1, text("x"), true)}, {1, {0x18, 0x18}}});
  BytesWriter w;
  auto [n, err] = ReceiveXModem(base::Deadline(), port, w, quick());
  EXPECT_TRUE(base::Is(err, ErrCancelledByPeer)) << err.Text();
  EXPECT_FALSE(sentCancel(port));
}

// A fake receiver for the senders: asks with req, acknowledges every block
// and EOT, and keeps the blocks.
void fakeReceiver(ScriptPort& port, uint8_t req, std::vector<std::vector<uint8_t>>& frames) {
  // The request is queued before the sender starts, so it is found on the first read. The callback
  // keeps a reference to frames, which must stay alive as long as the port is written to.
  port.push({req});
  port.onWrite = [&frames](ScriptPort& p, std::span<const uint8_t> d) {
    // One write is taken as one frame, so the recorded lengths hold only while the sender writes
    // each block in a single call. A cancel matches neither branch and is not recorded.
    if (d.size() > 1 && (d[0] == SOH || d[0] == STX)) {
      frames.emplace_back(d.begin(), d.end());
      p.push({ACK});
    } else if (d.size() == 1 && d[0] == EOT) {
      frames.push_back({EOT});
      p.push({ACK});
    }
  };
}

TEST(XModemSend, BlockSizes) {
  struct Case {
    const char* name;
    uint8_t req;
    bool use1K;
    size_t size;
    std::vector<size_t> frames;  // frame lengths, 1 for EOT
  };
  // Frame lengths are 1029 = 3 + 1024 + 2, 133 = 3 + 128 + 2 and 132 = 3 + 128 + 1. So 1100 bytes
  // become 1024 plus 76 padded to 128, and 300 bytes asked for with NAK become 128 + 128 + 44 in
  // three short blocks, whatever Use1K says.
  const Case cases[] = {
      {"1K: 1100 bytes are a long and a short block", 'C', true, 1100, {1029, 133, 1}},
      {"1K: 1024 bytes are one long block", 'C', true, 1024, {1029, 1}},
      {"1K: a tail of at most 128 goes short", 'C', true, 1024 + 128, {1029, 133, 1}},
      {"1K asked with NAK: checksum blocks", NAK, true, 300, {132, 132, 132, 1}},
      {"128 with CRC", 'C', false, 129, {133, 133, 1}},
      {"'G' means CRC without streaming", 'G', false, 10, {133, 1}},
      {"an empty file is only EOT", 'C', true, 0, {1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptPort port;
    std::vector<std::vector<uint8_t>> frames;
    fakeReceiver(port, c.req, frames);
    auto data = std::vector<uint8_t>(c.size, 'd');
    BytesReader r(data);
    Options o = quick();
    o.Use1K = c.use1K;
    ASSERT_FALSE(SendXModem(base::Deadline(), port, r, o)) << c.name;
    std::vector<size_t> lens;
    for (const auto& f : frames) lens.push_back(f.size());
    EXPECT_EQ(lens, c.frames);
    if (c.size == 1100) {
      // 76 data bytes and 52 SUB in the short block.
      const auto& s = frames[1];
      EXPECT_EQ(std::count(s.begin() + 3, s.begin() + 131, 'd'), 76);
      EXPECT_EQ(std::count(s.begin() + 3, s.begin() + 131, SUB), 52);
      // Numbers count blocks, not units of 128 bytes: the short block after one 1024-byte block is
      // number 2.
      EXPECT_EQ(s[1], 2);
    }
  }
}

TEST(XModemSend, AReadFailureSendsWhatWasReadThenCancels) {
  ScriptPort port;
  std::vector<std::vector<uint8_t>> frames;
  fakeReceiver(port, 'C', frames);
  BytesReader r(std::vector<uint8_t>(1000, 'd'), 200);
  auto err = SendXModem(base::Deadline(), port, r, quick());
  // The reader's own error comes back unchanged, rather than being replaced by a cancel error.
  EXPECT_EQ(err.Text(), "disk on fire");
  // The count also shows that no EOT went out, as fakeReceiver would have recorded it; the
  // receiver must not take the cut file for a complete one.
  ASSERT_EQ(frames.size(), 2u);  // 128 and then the 72 bytes read before the failure
  EXPECT_TRUE(sentCancel(port));
}

TEST(XModemSend, UnacknowledgedBlockIsTriedRetriesPlusOneTimes) {
  ScriptPort port;
  port.push({'C'});
  BytesReader r(text("abc"));
  Options o = quick();
  o.MaxRetries = 3;
  auto err = SendXModem(base::Deadline(), port, r, o);
  EXPECT_TRUE(base::Is(err, ErrTooManyErrors)) << err.Text();
  // Nothing answers after the initial C, so the same block goes out once and then three more
  // times. Matching on 133 bytes leaves the cancel out of the count.
  size_t blocks = std::count_if(port.writes.begin(), port.writes.end(), [](auto& w) { return w.size() == 133; });
  EXPECT_EQ(blocks, 4u);
  EXPECT_TRUE(sentCancel(port));
}

TEST(XModemSend, NoRequestBeforeTheStartTimeout) {
  ScriptPort port;
  port.onIdle = [](ScriptPort&) { std::this_thread::sleep_for(1ms); };
  BytesReader r(text("abc"));
  Options o = quick();
  o.StartTimeout = 50ms;
  auto err = SendXModem(base::Deadline(), port, r, o);
  EXPECT_TRUE(base::Is(err, ErrTimedOut)) << err.Text();
  // Not even a cancel is written when no receiver has asked for anything.
  EXPECT_TRUE(port.writes.empty());
}

TEST(YModemHeader, FiveByteFile) {
  SendFile f{"dir\\a.txt", 5, std::nullopt, 0, nullptr};
  auto h = header(f);
  ASSERT_EQ(h.size(), 128u);
  // The 16 characters are six for the name with its NUL and ten for the fields. The literal is
  // split because "\05" would be read as one octal escape. The directory is dropped, an unset time
  // is written as 0, and mode 0 becomes 100644.
  std::string want("a.txt\0" "5 0 100644", 16);
  EXPECT_EQ(std::string(h.begin(), h.begin() + static_cast<long>(want.size())), want);
  EXPECT_TRUE(std::all_of(h.begin() + static_cast<long>(want.size()), h.end(), [](uint8_t b) { return b == 0; }));

  // Name, NUL and eleven characters of fields need 212 bytes, too many for a short block, so the
  // header grows to 1024. Eight seconds are written as octal 10.
  f.Name = std::string(200, 'n');
  f.ModTime = TimePoint(std::chrono::seconds(8));
  f.Mode = 0100755;
  auto big = header(f);
  ASSERT_EQ(big.size(), 1024u);
  // Offset 201 skips the 200-character name and its NUL; the string then ends at the zero padding.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(big.data()) + 201), "5 10 100755");
}

TEST(YModemHeader, Parse) {
  struct Case {
    const char* name;
    std::string block;
    std::string wantName;
    int64_t size;
    int64_t secs;  // 0: unset
    uint32_t mode;
    bool end;
  };
  // Time and mode are octal, so "14" is 12 seconds and the 9 in "x -3 9 7" is no valid mode. A bad
  // field does not spoil the ones after it: the size -5 is ignored while the time 10 is still read
  // as 8. Nineteen octal sevens are 2^57 - 1 seconds, billions of years, and count as no time.
  const Case cases[] = {
      {"only a name", std::string("a.txt\0", 6), "a.txt", -1, 0, 0, false},
      {"full", std::string("b.bin\0" "300 14 100600\0junk", 23), "b.bin", 300, 014, 0100600, false},
      {"empty block ends the batch", std::string(128, '\0'), "", -1, 0, 0, true},
      {"unparsable fields keep defaults", std::string("c\0x -3 9 7", 10), "c", -1, 0, 0, false},
      {"negative size ignored", std::string("c\0-5 10", 7), "c", -1, 010, 0, false},
      {"zero time is unknown", std::string("c\0" "5 0 644", 9), "c", 5, 0, 0644, false},
      {"absurd time is unknown", std::string("c\0" "5 7777777777777777777", 23), "c", 5, 0, 0, false},
      {"no NUL at all", "name", "name", -1, 0, 0, false},
      {"path cleaned", std::string("../x/..\\evil:1\0" "1", 17), "evil1", 1, 0, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto h = parseHeader(std::span(reinterpret_cast<const uint8_t*>(c.block.data()), c.block.size()));
    EXPECT_EQ(h.endOfBatch, c.end);
    EXPECT_EQ(h.name, c.wantName);
    EXPECT_EQ(h.size, c.size);
    EXPECT_EQ(h.modTime.has_value(), c.secs != 0);
    if (h.modTime) {
      EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(h.modTime->time_since_epoch()).count(), c.secs);
    }
    EXPECT_EQ(h.mode, c.mode);
  }
}

TEST(YModemReceive, ThreeShortBlocksOfA300ByteFile) {
  ScriptPort port;
  auto hdr = std::string("f.bin\0" "300", 9);
  std::vector<uint8_t> data(300);
  for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<uint8_t>(i);
  // Keys 1 and 7 are missing on purpose: a header is answered with ACK and then C, and the sender
  // waits for the C. The first EOT is refused with NAK and only the second is acknowledged, which
  // guards against a damaged byte passing for the end of the file.
  answerNth(port, {
                      {0, block(0, text(hdr), true)},                                            // C
                      {2, block(1, {data.begin(), data.begin() + 128}, true)},                   // A, C
                      {3, block(2, {data.begin() + 128, data.begin() + 256}, true)},             // A
                      {4, block(3, {data.begin() + 256, data.end()}, true)},                     // A
                      {5, {EOT}},                                                                // A
                      {6, {EOT}},                                                                // N
                      {8, block(0, {}, true)},                                                   // A, C
                  });
  Received got;
  auto [files, err] = ReceiveYModem(base::Deadline(), port, got.open(), quick());
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(files, 1);
  EXPECT_EQ(controls(port), "CACAAANACA");
  ASSERT_EQ(got.files.size(), 1u);
  // The third block holds 44 file bytes and 84 of padding; the size in the header, 300, is what
  // cuts the padding off.
  EXPECT_EQ(got.files[0].data, data);
  EXPECT_EQ(got.files[0].closes, 1);
  EXPECT_TRUE(got.files[0].ok);
}

TEST(YModemReceive, Failures) {
  auto hdr = [](std::string s) { return block(0, text(s), true); };
  struct Case {
    const char* name;
    std::map<int, std::vector<uint8_t>> script;
    const char* wantErr;
    bool cancels;
    int closes;  // of the first sink, -1: none opened
  };
  // In the scripts key 2 is the C after the header, key 3 the ACK of the first block and key 4 the
  // NAK of the first EOT. Failures found once an EOT has come expect no cancel; the others do.
  // Without a full announced size the padding counts too, so three bytes of data are reported as
  // 128.
  const Case cases[] = {
      {"a data block where the header is due", {{0, block(1, text("x"), true)}},
       "filexfer: protocol error: wanted a file header", true, -1},
      {"EOT where the header is due", {{0, {EOT}}}, "filexfer: protocol error: wanted a file header", true, -1},
      {"no usable name", {{0, hdr(std::string("..\0" "1", 4))}},
       "filexfer: protocol error: the file has no usable name", true, -1},
      {"fewer bytes than announced",
       {{0, hdr(std::string("s\0" "500", 5))}, {2, block(1, text("abc"), true)}, {3, {EOT}}, {4, {EOT}}},
       "filexfer: protocol error: s is 128 bytes, the sender said 500", false, 1},
      {"a block instead of the second EOT",
       {{0, hdr(std::string("s\0" "3", 3))}, {2, block(1, text("abc"), true)}, {3, {EOT}}, {4, block(2, text("z"), true)}},
       "filexfer: protocol error: wanted a second EOT", false, 1},
      {"block out of order",
       {{0, hdr(std::string("s", 1))}, {2, block(2, text("abc"), true)}},
       "filexfer: protocol error: block 2, wanted 1", true, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptPort port;
    answerNth(port, c.script);
    Received got;
    auto [files, err] = ReceiveYModem(base::Deadline(), port, got.open(), quick());
    EXPECT_EQ(files, 0);
    EXPECT_EQ(err.Text(), c.wantErr);
    EXPECT_TRUE(base::Is(err, ErrProtocol));
    EXPECT_EQ(sentCancel(port), c.cancels);
    // A bad header must fail before open is called. Once a sink exists, it has to be closed
    // exactly once and marked as not whole, so a partial file is not kept as a good one.
    if (c.closes < 0) {
      EXPECT_TRUE(got.files.empty());
    } else {
      ASSERT_EQ(got.files.size(), 1u);
      EXPECT_EQ(got.files[0].closes, c.closes);
      EXPECT_FALSE(got.files[0].ok);
    }
  }
}

TEST(YModemReceive, OpenFailureCancelsAndIsReturned) {
  ScriptPort port;
  answerNth(port, {{0, block(0, text(std::string("f\0" "1", 3)), true)}});
  // ErrFileSkipped ends the whole batch here, whereas the ZMODEM receiver answers it with ZSKIP
  // and goes on to the next file.
  auto open = [](const std::string&, int64_t, std::optional<TimePoint>, uint32_t) -> base::Result<std::shared_ptr<Sink>> {
    return base::Fail(ErrFileSkipped);
  };
  auto [files, err] = ReceiveYModem(base::Deadline(), port, open, quick());
  EXPECT_TRUE(base::Is(err, ErrFileSkipped));
  EXPECT_TRUE(sentCancel(port));
}

TEST(YModemReceive, StreamingSendsNothingBetweenBlocksAndStopsAtADamagedOne) {
  for (bool damage : {false, true}) {
    SCOPED_TRACE(damage ? "damaged" : "clean");
    ScriptPort port;
    std::vector<uint8_t> stream;
    for (int i = 1; i <= 3; i++) {
      auto b = block(static_cast<uint8_t>(i), std::vector<uint8_t>(1024, static_cast<uint8_t>(i)), true);
      // Byte 500 falls inside the data of the second block, so its CRC fails. A streaming sender
      // does not wait for replies and can't resend, which makes this one error final.
      if (damage && i == 2) b[500] ^= 1;
      stream.insert(stream.end(), b.begin(), b.end());
    }
    stream.push_back(EOT);
    // The second G, key 2, releases all three blocks and the EOT at once. No letter stands between
    // that G and the closing ACK, and unlike plain YMODEM the first EOT is acknowledged without a
    // NAK.
    answerNth(port, {{0, block(0, text(std::string("g\0" "3072", 6)), true)}, {2, stream}, {4, block(0, {}, true)}});
    Options o = quick();
    o.Streaming = true;
    Received got;
    auto [files, err] = ReceiveYModem(base::Deadline(), port, got.open(), o);
    if (!damage) {
      ASSERT_FALSE(err) << err.Text();
      EXPECT_EQ(files, 1);
      EXPECT_EQ(controls(port), "GAGAGA");
      EXPECT_EQ(got.files[0].data.size(), 3072u);
    } else {
      EXPECT_EQ(err.Text(), "filexfer: protocol error: a damaged block in a streaming transfer");
      EXPECT_TRUE(sentCancel(port));
      EXPECT_EQ(got.files[0].closes, 1);
      EXPECT_FALSE(got.files[0].ok);
    }
  }
}

TEST(YModemSend, AReceiverThatAsksWithNAK) {
  ScriptPort port;
  // YMODEM blocks carry a CRC, so a receiver that opens with NAK is refused before any file is
  // sent.
  port.push({NAK});
  std::vector<SendFile> files{{"a", 1, std::nullopt, 0, std::make_shared<BytesReader>(text("a"))}};
  auto err = SendYModem(base::Deadline(), port, files, quick());
  EXPECT_EQ(err.Text(), "filexfer: protocol error: the receiver asked for a checksum, which YMODEM does not have");
  EXPECT_TRUE(sentCancel(port));
}

struct Batch {
  std::vector<std::pair<std::string, std::vector<uint8_t>>> files;
  // Builds new readers on each call, because a transfer uses a reader up and the same batch is
  // sent once per mode.
  std::vector<SendFile> send() const {
    std::vector<SendFile> out;
    int i = 0;
    for (const auto& [name, data] : files) {
      // Times lie one second apart in file order, so metadata attached to the wrong file shows up;
      // the check after the transfer rebuilds the same values from the index.
      out.push_back(SendFile{name, static_cast<int64_t>(data.size()), TimePoint(std::chrono::seconds(1700000000 + i++)),
                             0100600, std::make_shared<BytesReader>(data)});
    }
    return out;
  }
};

std::vector<uint8_t> pattern(size_t n, uint32_t seed) {
  std::vector<uint8_t> v(n);
  // Without the i >> 8 term the bytes would repeat every 256, and a lost or doubled pair of short
  // blocks could go unnoticed.
  for (size_t i = 0; i < n; i++) v[i] = static_cast<uint8_t>((i * 31 + seed) ^ (i >> 8));
  return v;
}

// Ours against ours: every byte, name, size and time arrives; block numbers
// wrap past 255 in the bigger files.
TEST(OursAgainstOurs, Batches) {
  // Even in 1024-byte blocks the first file takes 301, so block 256 travels as number 0. The empty
  // file in the middle checks that a batch carries on after a file without data.
  Batch batch{{{"a.bin", pattern(300 * 1024 + 5, 1)}, {"empty", {}}, {"b.txt", pattern(129, 2)}}};
  for (bool streaming : {false, true}) {
    SCOPED_TRACE(streaming ? "YMODEM-G" : "YMODEM");
    MemLine line;
    Options o = quick();
    o.Streaming = streaming;
    base::Error sendErr;
    // Both ends wait for each other, so they need separate threads. sendErr is read only after the
    // join, which is why it needs no lock.
    std::thread t([&] { sendErr = SendYModem(base::Deadline(), line.a, batch.send(), o); });
    Received got;
    auto [files, err] = ReceiveYModem(base::Deadline(), line.b, got.open(), o);
    // Join before the first ASSERT: a failed one returns from the test, and destroying a thread
    // that is still joinable terminates the process.
    t.join();
    ASSERT_FALSE(err) << err.Text();
    ASSERT_FALSE(sendErr) << sendErr.Text();
    ASSERT_EQ(files, 3);
    for (size_t i = 0; i < 3; i++) {
      EXPECT_EQ(got.files[i].name, batch.files[i].first);
      EXPECT_EQ(got.files[i].data, batch.files[i].second);
      EXPECT_EQ(got.files[i].mode, 0100600u);
      EXPECT_EQ(got.files[i].modTime, TimePoint(std::chrono::seconds(1700000000 + i)));
    }
  }
}

TEST(OursAgainstOurs, XModemVariants) {
  // The last byte works out as 0x37 ^ 0xB0 = 0x87, not SUB, so TrimPadding removes padding alone
  // and the data can be compared whole. Another size or seed has to keep that true.
  auto data = pattern(300 * 1024 + 77, 3);
  struct Case {
    const char* name;
    bool use1K, checksum;
  };
  // The checksum case also sets Use1K, but a request by NAK keeps the blocks at 128 bytes: 2401 of
  // them, so the block number wraps nine times.
  for (const Case& c : {Case{"128 CRC", false, false}, Case{"1K CRC", true, false}, Case{"checksum", true, true}}) {
    SCOPED_TRACE(c.name);
    MemLine line;
    Options o = quick();
    o.Use1K = c.use1K;
    o.Checksum = c.checksum;
    o.TrimPadding = true;
    base::Error sendErr;
    std::thread t([&] {
      BytesReader r(data);
      sendErr = SendXModem(base::Deadline(), line.a, r, o);
    });
    BytesWriter w;
    auto [n, err] = ReceiveXModem(base::Deadline(), line.b, w, o);
    t.join();
    ASSERT_FALSE(err) << err.Text();
    ASSERT_FALSE(sendErr) << sendErr.Text();
    EXPECT_EQ(w.data, data);
  }
}

// Our cancel reaches the other end: it sees CAN CAN and stops at once.
TEST(OursAgainstOurs, CancelStopsTheOtherEnd) {
  for (bool cancelSender : {false, true}) {
    SCOPED_TRACE(cancelSender ? "sender cancels" : "receiver cancels");
    MemLine line;
    base::Deadline ctx;
    Options o = quick();
    o.Timeout = 30s;  // the other end must not get there by its own timeout
    // At 4 MiB, the transfer is far from finished when the cancel comes just after 64 KiB.
    auto data = pattern(4 << 20, 4);
    o.Progress = [&](const Progress& p) {
      if (p.Done > 64 * 1024) ctx.Cancel();
    };
    // The other end gets no Progress callback, so only the chosen side's progress can trigger the
    // cancel.
    Options plain = o;
    plain.Progress = nullptr;
    base::Error sendErr, recvErr;
    std::thread t([&] {
      BytesReader r(data);
      sendErr = SendXModem(cancelSender ? ctx : base::Deadline(), line.a, r, cancelSender ? o : plain);
    });
    BytesWriter w;
    recvErr = ReceiveXModem(cancelSender ? base::Deadline() : ctx, line.b, w, cancelSender ? plain : o).second;
    t.join();
    // The side whose deadline was cancelled reports ErrCancelled, and the other must learn of it
    // from the line as ErrCancelledByPeer.
    EXPECT_TRUE(base::Is(cancelSender ? sendErr : recvErr, ErrCancelled));
    EXPECT_TRUE(base::Is(cancelSender ? recvErr : sendErr, ErrCancelledByPeer))
        << (cancelSender ? recvErr : sendErr).Text();
  }
}

}  // namespace
}  // namespace filexfer

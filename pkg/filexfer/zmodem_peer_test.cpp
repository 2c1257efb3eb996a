// ZMODEM against lrzsz (sz, rz) on a socketpair and on a pty slave that is
// the peer's controlling terminal, through a relay that counts the bytes
// and can damage some; and our LZW streams against ncompress.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <random>

#include "pkg/filexfer/lzw.hpp"
#include "pkg/filexfer/testsupport/memline.hpp"
#include "pkg/filexfer/testsupport/peerline.hpp"
#include "pkg/filexfer/testsupport/rig.hpp"
#include "pkg/filexfer/zmodem.hpp"
#include "pkg/filexfer/zmodem_frame.hpp"
#include "pkg/filexfer/testsupport/zmodemrig.hpp"

namespace filexfer {
namespace {

using namespace std::chrono_literals;
using namespace filexfer::testing;
using rig::Line;
using Bytes = std::vector<uint8_t>;

// Our end of the line, with what we sent kept for inspection.
class RecordingPort : public Port, public BufferedPort {
 public:
  // The port is held by reference, so the wrapped FeedPort has to outlive this object. Reads go
  // straight through and leave no record; only what we write is kept.
  explicit RecordingPort(FeedPort& p) : port_(p) {}
  void Purge() override { port_.Purge(); }
  base::Result<uint8_t> ReadTimeout(Duration d) override { return port_.ReadTimeout(d); }
  size_t TakeBuffered(std::span<uint8_t> out) override { return port_.TakeBuffered(out); }
  base::Result<size_t> Write(std::span<const uint8_t> d) override {
    // The copy is taken before the write, so `sent` also holds bytes whose write then fails.
    sent.insert(sent.end(), d.begin(), d.end());
    return port_.Write(d);
  }
  Bytes sent;

 private:
  FeedPort& port_;
};

// The headers in a recorded stream, in order.
std::vector<zm::Header> headersIn(const Bytes& wire) {
  ScriptPort sp;
  sp.push(wire);
  // The session is used only as a parser here: it reads the recorded bytes back from the
  // ScriptPort and sends nothing that a test looks at.
  zsession z(base::Deadline(), sp, Options{});
  std::vector<zm::Header> out;
  for (;;) {
    // With a zero timeout the end of the recording shows up as an error at once. Any other error
    // also ends the list, so the result is the headers up to the first failure. Subpacket data
    // between headers is passed over as garbage by readHeader.
    auto h = z.readHeader(0s);
    if (!h) return out;
    out.push_back(*h);
  }
}

class ZLrzsz : public ::testing::TestWithParam<Line> {
 protected:
  // Caps the file at 100000 bytes on the pty and leaves it alone on the socketpair: 1 << 20
  // becomes 100000, while 50000 would stay 50000 on both.
  size_t size(size_t socketSize) const { return GetParam() == Line::Pty ? std::min<size_t>(socketSize, 100000) : socketSize; }
};

TEST_P(ZLrzsz, ReceiveFromSz) {
  auto f = rig::RandomBytes(size(1 << 20), 21);
  struct Case {
    const char* name;
    std::vector<std::string> flags;
    uint64_t flipAt;  // 0: no damage
  };
  // The damaged offsets, 40000 and 60000, lie below the 100000-byte cap of the pty runs, so the
  // flip falls inside the transfer on both kinds of line.
  const Case cases[] = {
      {"sz -q", {}, 0},
      {"sz -o (CRC-16)", {"-o"}, 0},
      {"sz -e (escape all, ZSINIT)", {"-e"}, 0},
      {"sz -8", {"-8"}, 0},
      {"sz -w 16384", {"-w", "16384"}, 0},
      {"sz -l 4096", {"-l", "4096"}, 0},
      {"sz -L 256", {"-L", "256"}, 0},
      {"sz -q with a flipped byte", {}, 40000},
      {"sz -8 -w 16384 with a flipped byte", {"-8", "-w", "16384"}, 60000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own line and its own directory, so a file or a damaged byte from one case
    // can't reach the next.
    PeerLine pl;
    rig::WriteFile(pl.path("F"), f);
    std::vector<std::string> argv{"sz", "-q"};
    argv.insert(argv.end(), c.flags.begin(), c.flags.end());
    argv.push_back("F");
    rig::Relay::Damage dmg;
    // The damage map is keyed by the byte offset in the relayed stream. An entry exists only for a
    // nonzero flipAt, so 0 can't be used to damage the first byte.
    if (c.flipAt != 0) dmg.at[c.flipAt] = true;
    pl.start(argv, GetParam(), dmg);
    Options o;
    o.Timeout = 3s;
    Received got;
    auto [n, err] = ReceiveZModem(base::Deadline(), pl.port, got.open(), o);
    ASSERT_FALSE(err) << err.Text() << pl.peer->Stderr();
    EXPECT_EQ(pl.finish(), 0) << pl.peer->Stderr();
    ASSERT_EQ(n, 1);
    EXPECT_EQ(got.files[0].name, "F");
    EXPECT_TRUE(got.files[0].data == f);
    EXPECT_TRUE(got.files[0].ok);
    // One close per file also holds for the damaged cases: a retransmission must go on with the
    // open sink, not close and reopen it.
    EXPECT_EQ(got.files[0].closes, 1);
  }
}

TEST_P(ZLrzsz, CommandsAreNeverRun) {
  for (const char* flag : {"-c", "-i"}) {
    SCOPED_TRACE(flag);
    PeerLine pl;
    pl.start({"sz", "-q", flag, "touch X"}, GetParam());
    Options o;
    o.Timeout = 3s;
    // sz has no file to offer here, so a small retry budget keeps a stalled session short.
    o.MaxRetries = 3;
    Received got;
    auto [n, err] = ReceiveZModem(base::Deadline(), pl.port, got.open(), o);
    EXPECT_FALSE(err) << err.Text();
    // The ZCOMPL we answer carries status 1: sz reports the command failed.
    int st = pl.finish();
    // Only a negative status fails. The exit code of sz is left open, since a refused command may
    // well make it nonzero.
    EXPECT_GE(st, 0) << pl.peer->Stderr();
    EXPECT_EQ(n, 0);
    // The command could leave its mark in two places: in the peer's directory if sz's side ran it,
    // or in our working directory if the receiver did. Both are checked.
    EXPECT_FALSE(std::filesystem::exists(pl.path("X")));
    EXPECT_FALSE(std::filesystem::exists("X"));
  }
}

std::vector<SendFile> sendFiles(const std::vector<std::pair<std::string, Bytes>>& files) {
  std::vector<SendFile> out;
  for (const auto& [name, data] : files) {
    // The directory part must not reach the peer: the tests look for the bare name in the
    // directory rz runs in. The fixed modification time keeps the runs alike.
    out.push_back(SendFile{"/some/where/" + name, static_cast<int64_t>(data.size()), TimePoint(std::chrono::seconds(1600000000)),
                           0, std::make_shared<SeekReader>(data)});
  }
  return out;
}

TEST_P(ZLrzsz, SendToRz) {
  auto a = rig::RandomBytes(size(1 << 20), 22), b = rig::RandomBytes(777, 23);
  for (const char* flag : {"-q", "-e"}) {
    SCOPED_TRACE(flag);
    PeerLine pl;
    pl.start({"rz", "-q", flag}, GetParam());
    std::vector<SendOutcome> outcome;
    // The empty file stands in the middle so that the sender has to get from a file without data
    // to the next one within the same session.
    auto err = SendZModem(base::Deadline(), pl.port, sendFiles({{"a", a}, {"empty", {}}, {"b", b}}), Options{}, outcome);
    ASSERT_FALSE(err) << err.Text() << pl.peer->Stderr();
    EXPECT_EQ(pl.finish(), 0) << pl.peer->Stderr();
    EXPECT_TRUE(rig::ReadFile(pl.path("a")) == a);
    EXPECT_TRUE(std::filesystem::exists(pl.path("empty")));
    EXPECT_TRUE(rig::ReadFile(pl.path("empty")).empty());
    EXPECT_EQ(rig::ReadFile(pl.path("b")), b);
    // The outcomes line up with the files by position, one entry for each, the empty one included.
    EXPECT_EQ(outcome, std::vector<SendOutcome>(3, SendOutcome::Sent));
  }
}

// A file too large for ZMODEM is refused before any data; the rz that was
// started for it stops at once instead of running out its own timeouts.
TEST_P(ZLrzsz, RzStopsWhenWeRefuseA4GiBFile) {
  PeerLine pl;
  pl.start({"rz", "-q"}, GetParam());
  // As in the program: rz has announced itself before the file is chosen.
  ASSERT_TRUE(pl.port.ReadTimeout(20s)) << "no ZRINIT from rz";
  std::vector<SendOutcome> outcome;
  // The refusal rests on the declared size alone, 2^32 bytes. The reader behind it is empty, so
  // the test needs no large file.
  auto err = SendZModem(base::Deadline(), pl.port,
                        {SendFile{"big", int64_t(1) << 32, std::nullopt, 0, std::make_shared<BytesReader>(Bytes{})}},
                        Options{}, outcome);
  EXPECT_EQ(err.Text(), "filexfer: big is 4 GiB or more, beyond what ZMODEM positions can count");
  // WaitFor gives a negative value while the process is still running, so the next two checks tell
  // "did not stop" from "stopped, but reported success".
  auto st = pl.peer->WaitFor(8s);
  EXPECT_GE(st, 0) << "rz still runs 8 s after the refusal";
  EXPECT_NE(st, 0);
  pl.finish();
  EXPECT_FALSE(std::filesystem::exists(pl.path("big")));
}

TEST_P(ZLrzsz, ExistingFileIsSkipped) {
  auto a = rig::RandomBytes(5000, 24), b = rig::RandomBytes(6000, 25);
  PeerLine pl;
  // The three bytes differ from the 5000 we offer in both length and content, so an overwrite or
  // an append would show in the comparison below.
  rig::WriteFile(pl.path("a"), {1, 2, 3});
  pl.start({"rz", "-q"}, GetParam());
  std::vector<SendOutcome> outcome;
  auto err = SendZModem(base::Deadline(), pl.port, sendFiles({{"a", a}, {"b", b}}), Options{}, outcome);
  ASSERT_FALSE(err) << err.Text();
  pl.finish();
  EXPECT_EQ(rig::ReadFile(pl.path("a")), (Bytes{1, 2, 3}));
  EXPECT_EQ(rig::ReadFile(pl.path("b")), b);
  EXPECT_EQ(outcome, (std::vector<SendOutcome>{SendOutcome::Skipped, SendOutcome::Sent}));
}

TEST_P(ZLrzsz, RzResumes) {
  auto f = rig::RandomBytes(1500000, 26);
  // The sizes are not capped for the pty here. 1000000 / 1024 is 976.56, and 976 * 1024 = 999424
  // is the position rz asks for.
  const size_t kept = 1000000, at = 999424;  // rz rounds down to 1024
  {
    SCOPED_TRACE("rz -r: we seek to where it asks");
    PeerLine pl;
    rig::WriteFile(pl.path("F"), Bytes(f.begin(), f.begin() + kept));
    pl.start({"rz", "-q", "-r"}, GetParam());
    auto files = sendFiles({{"F", f}});
    // The files vector and this pointer share the reader, so its seek counters can be read after
    // the send.
    auto reader = std::dynamic_pointer_cast<SeekReader>(files[0].R);
    auto err = SendZModem(base::Deadline(), pl.port, files, Options{});
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(pl.finish(), 0) << pl.peer->Stderr();
    EXPECT_TRUE(rig::ReadFile(pl.path("F")) == f);
    EXPECT_EQ(reader->seeks, 1);
    EXPECT_EQ(reader->lastSeek, static_cast<int64_t>(at));
    // 1500000 - 999424 leaves 500576 bytes to send, and 100000 more are allowed for framing and
    // escapes. Sending the whole file again would exceed 1500000 and fail.
    EXPECT_LT(pl.toPeer(), f.size() - at + 100000);
  }
  {
    SCOPED_TRACE("rz -r and a reader that cannot seek");
    PeerLine pl;
    rig::WriteFile(pl.path("F"), Bytes(f.begin(), f.begin() + kept));
    pl.start({"rz", "-q", "-r"}, GetParam());
    // The same resume with a BytesReader, which offers no seek. The sender has to fail with a
    // protocol error, because sending from 0 would put the wrong bytes after the kept part.
    std::vector<SendFile> files{{"F", static_cast<int64_t>(f.size()), std::nullopt, 0, std::make_shared<BytesReader>(f)}};
    auto err = SendZModem(base::Deadline(), pl.port, files, Options{});
    EXPECT_EQ(err.Text(), "filexfer: protocol error: the receiver asked to go back to 999424, and the file can't seek");
    EXPECT_TRUE(base::Is(err, ErrProtocol));
    pl.finish();
  }
  {
    SCOPED_TRACE("rz -r -r asks for the CRC of the kept part");
    PeerLine pl;
    rig::WriteFile(pl.path("F"), Bytes(f.begin(), f.begin() + kept));
    pl.start({"rz", "-q", "-r", "-r"}, GetParam());
    RecordingPort port(pl.port);
    auto err = SendZModem(base::Deadline(), port, sendFiles({{"F", f}}), Options{});
    ASSERT_FALSE(err) << err.Text();
    pl.finish();
    EXPECT_TRUE(rig::ReadFile(pl.path("F")) == f);
    bool answered = false;
    for (const auto& h : headersIn(port.sent)) {
      if (h.type != zm::ZCRC) continue;
      // In a ZCRC answer the 32-bit position field carries the checksum. It covers all 1000000
      // kept bytes, not just the 999424 up to the rounded position.
      EXPECT_EQ(h.pos(), crc32(std::span(f.data(), kept)));
      answered = true;
    }
    // Without this check the loop above would also pass when no ZCRC was sent at all.
    EXPECT_TRUE(answered);
  }
}

TEST_P(ZLrzsz, ResumeFromSz) {
  auto f = rig::RandomBytes(size(600000), 27);
  // A third of the file: 200000 of 600000 bytes on the socketpair, 33333 of 100000 on the pty.
  const size_t kept = f.size() / 3;
  for (bool changed : {false, true}) {
    SCOPED_TRACE(changed ? "a changed first byte: restart" : "a matching prefix");
    PeerLine pl;
    rig::WriteFile(pl.path("F"), f);
    pl.start({"sz", "-q", "F"}, GetParam());
    Bytes prefix(f.begin(), f.begin() + static_cast<long>(kept));
    // One changed bit leaves the length alone, so only the CRC comparison can tell that the kept
    // part is from another file.
    if (changed) prefix[0] ^= 1;
    // A deque keeps references to its elements valid when more are appended. The sink is given a
    // reference to its entry, which a growing vector could invalidate.
    std::deque<ReceivedFile> files;
    std::shared_ptr<ResumeSink> sink;
    OpenFunc open = [&](const std::string& name, int64_t size, std::optional<TimePoint>, uint32_t)
        -> base::Result<std::shared_ptr<Sink>> {
      files.emplace_back();
      files.back().name = name;
      files.back().size = size;
      // The sink is also kept outside the lambda, so its restart counter can be read once the
      // receiver has returned.
      sink = std::make_shared<ResumeSink>(files.back(), prefix);
      return sink;
    };
    Options o;
    o.Timeout = 3s;
    RecordingPort port(pl.port);
    auto [n, err] = ReceiveZModem(base::Deadline(), port, open, o);
    ASSERT_FALSE(err) << err.Text() << pl.peer->Stderr();
    EXPECT_EQ(pl.finish(), 0) << pl.peer->Stderr();
    ASSERT_EQ(n, 1);
    EXPECT_TRUE(files[0].data == f);
    // We asked for the CRC of the kept part, then for the data from there
    // (or from 0 when the parts differ).
    auto sent = headersIn(port.sent);
    auto crc = std::find_if(sent.begin(), sent.end(), [](const zm::Header& h) { return h.type == zm::ZCRC; });
    ASSERT_NE(crc, sent.end());
    EXPECT_EQ(crc->pos(), kept);
    // The search starts at the ZCRC, so a ZRPOS sent before the answer to the CRC request was
    // known would not count.
    auto rpos = std::find_if(crc, sent.end(), [](const zm::Header& h) { return h.type == zm::ZRPOS; });
    ASSERT_NE(rpos, sent.end());
    EXPECT_EQ(rpos->pos(), changed ? 0u : kept);
    EXPECT_EQ(sink->restarts, changed ? 1 : 0);
    if (!changed) {
      // On the socketpair this allows 600000 - 200000 + 50000 = 450000 bytes, well under the whole
      // file.
      EXPECT_LT(pl.fromPeer(), f.size() - kept + 50000);
    } else {
      EXPECT_GT(pl.fromPeer(), f.size());
    }
  }
}

// Our cancel: sz is told, stops streaming and exits; the line is quiet once
// we return.
TEST_P(ZLrzsz, SzStopsOnOurCancel) {
  // 20 MiB on both lines, so that nearly all of the file is still to come when the cancel falls.
  auto f = rig::RandomBytes(20 << 20, 28);
  PeerLine pl;
  rig::WriteFile(pl.path("F"), f);
  pl.start({"sz", "-q", "F"}, GetParam());
  base::Deadline ctx;
  Options o;
  // The cancel is raised from inside the receiver's own progress callback, once 64 KiB have been
  // counted, so it lands in the middle of the stream.
  o.Progress = [&](const Progress& p) {
    if (p.Done >= 65536) ctx.Cancel();
  };
  Received got;
  auto [n, err] = ReceiveZModem(ctx, pl.port, got.open(), o);
  EXPECT_TRUE(base::Is(err, ErrCancelled)) << err.Text();
  // This count is taken before the wait for sz. What arrives later is what sz was still sending
  // when we returned, and it has to stay below 4096 bytes.
  uint64_t atReturn = pl.fromPeer();
  auto st = pl.peer->WaitFor(8s);
  EXPECT_GE(st, 0) << "sz still runs 8 s after our cancel";
  EXPECT_NE(st, 0);
  pl.finish();
  EXPECT_LT(pl.fromPeer() - atReturn, 4096u);
  EXPECT_LT(pl.fromPeer(), f.size() / 2);
  ASSERT_EQ(got.files.size(), 1u);
  // A cancelled file is still closed, exactly once, and marked as not complete.
  EXPECT_FALSE(got.files[0].ok);
  EXPECT_EQ(got.files[0].closes, 1);
}

// Every TEST_P above runs twice, once on each kind of line, so a new one has to hold for both.
INSTANTIATE_TEST_SUITE_P(Lines, ZLrzsz, ::testing::Values(Line::Socketpair, Line::Pty), lineName);

// --- LZW against ncompress ---

// Runs compress with args on input; its output and exit status.
std::pair<Bytes, int> runCompress(const std::vector<std::string>& args, const Bytes& input) {
  rig::TempDir dir;
  rig::WriteFile(dir.Path() + "/in", input);
  std::string cmd = "compress";
  for (const auto& a : args) cmd += " " + a;
  cmd += " < " + dir.Path() + "/in > " + dir.Path() + "/out 2>/dev/null";
  // The command stands between single quotes, so neither the arguments nor the directory name may
  // contain one. The timeout ends a compress that hangs, and it then shows up as a nonzero status.
  int st = std::system(("timeout 60 sh -c '" + cmd + "'").c_str());
  return {rig::ReadFile(dir.Path() + "/out"), WIFEXITED(st) ? WEXITSTATUS(st) : -1};
}

Bytes mixedInput() {
  Bytes d;
  std::mt19937 rng(5);
  const std::string words[] = {"the ", "quick ", "brown ", "fox\n", "jumps ", "over ", "a ", "lazy dog\n"};
  // Three stretches of different character: words that compress well, then random bytes that make
  // the learned strings useless, then a three-letter alphabet. The code table has to cope with
  // both changes. Fixed seeds give the same bytes on each run.
  while (d.size() < 400000) {
    const auto& w = words[rng() % 8];
    d.insert(d.end(), w.begin(), w.end());
  }
  auto r = rig::RandomBytes(600000, 6);
  d.insert(d.end(), r.begin(), r.end());
  for (int i = 0; i < 100000; i++) d.push_back(static_cast<uint8_t>("abc"[rng() % 3]));
  return d;
}

Bytes encodeAll(const Bytes& in) {
  lzwEncoder e;
  Bytes out;
  // Feeding 1000 bytes at a time makes the encoder carry a partly matched string and partly filled
  // output bytes from call to call. Empty input skips the loop, and CloseTo alone produces the
  // header.
  for (size_t i = 0; i < in.size(); i += 1000) e.WriteTo(std::span(in).subspan(i, std::min<size_t>(1000, in.size() - i)), out);
  e.CloseTo(out);
  return out;
}

TEST(ZLzwCompress, ShortVectors) {
  if (::system("command -v compress > /dev/null") != 0) GTEST_SKIP() << "compress (ncompress) is not installed";
  // The third byte is 0x80 | 12, block mode with codes of up to 12 bits, as -b12 asks. The single
  // 'A' is the 9-bit code 0x041, stored low bits first: 0x41, then 0x00.
  EXPECT_EQ(runCompress({"-b12", "-c"}, {0x41}).first, (Bytes{0x1F, 0x9D, 0x8C, 0x41, 0x00}));
  EXPECT_EQ(runCompress({"-b12", "-c"}, {}).first, (Bytes{0x1F, 0x9D, 0x8C}));
  EXPECT_EQ(encodeAll({0x41}), (Bytes{0x1F, 0x9D, 0x8C, 0x41, 0x00}));
  EXPECT_EQ(encodeAll({}), (Bytes{0x1F, 0x9D, 0x8C}));
}

TEST(ZLzwCompress, OurStreamsDecodeWithCompress) {
  if (::system("command -v compress > /dev/null") != 0) GTEST_SKIP() << "compress (ncompress) is not installed";
  // In the run of zeros nearly every code names the string that was only just being added, the
  // case a decoder must resolve before its table holds the entry.
  for (const auto& [name, in] : std::vector<std::pair<std::string, Bytes>>{
           {"mixed", mixedInput()}, {"zeros", Bytes(2 << 20, 0)}, {"random", rig::RandomBytes(300000, 8)}}) {
    SCOPED_TRACE(name);
    auto [out, st] = runCompress({"-d", "-c"}, encodeAll(in));
    EXPECT_EQ(st, 0);
    EXPECT_TRUE(out == in) << out.size() << " of " << in.size();
  }
}

TEST(ZLzwCompress, CompressStreamsDecodeWithOurs) {
  if (::system("command -v compress > /dev/null") != 0) GTEST_SKIP() << "compress (ncompress) is not installed";
  auto in = mixedInput();
  auto [z, st] = runCompress({"-b12", "-c"}, in);
  ASSERT_GT(z.size(), 3u);
  std::mt19937 rng(2);
  lzwDecoder d;
  Bytes out;
  for (size_t i = 0; i < z.size();) {
    // Pieces of 1 to 4000 bytes, so a boundary can fall inside the header or a code. The decoder
    // must keep the remainder for the next Feed.
    size_t n = std::min<size_t>(z.size() - i, 1 + rng() % 4000);
    d.Feed(std::span(z).subspan(i, n));
    i += n;
    // This form of run appends to `out` and returns an error that is false on success. The flag is
    // true only for the last piece; earlier, an incomplete code just means more input is needed.
    ASSERT_FALSE(d.run(i == z.size(), out));
  }
  EXPECT_TRUE(out == in) << out.size() << " of " << in.size();

  auto [z16, st16] = runCompress({"-b16", "-c"}, in);
  ASSERT_GT(z16.size(), 3u);
  lzwDecoder d16;
  d16.Feed(z16);
  // This form returns a result, so false means failure here, the reverse of the loop above. The
  // decoder has to refuse a stream made with 16-bit codes instead of returning wrong data.
  auto r = d16.run(true);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrBadCompressedData));
}

}  // namespace
}  // namespace filexfer

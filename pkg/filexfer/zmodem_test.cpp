// The ZMODEM byte layer against fixed vectors, and transfers between our
// own sender and receiver (compression, windows, restarts, resume) or
// against a scripted peer.
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "pkg/filexfer/testsupport/memline.hpp"
#include "pkg/filexfer/testsupport/rig.hpp"
#include "pkg/filexfer/zmodem.hpp"
#include "pkg/filexfer/zmodem_frame.hpp"
#include "pkg/filexfer/testsupport/zmodemrig.hpp"

namespace filexfer {
namespace {

using namespace std::chrono_literals;
using namespace filexfer::testing;
using namespace zm;
using Bytes = std::vector<uint8_t>;

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

// The four bytes are given in the order they travel. The result is everything sendHex wrote, from
// the padding to the line end.
Bytes hexHeader(uint8_t type, std::array<uint8_t, 4> p) {
  ScriptPort port;
  zsession z(base::Deadline(), port, Options{});
  EXPECT_FALSE(z.sendHex(type, p[0], p[1], p[2], p[3]));
  return port.out;
}

TEST(ZModemFrame, HexHeaders) {
  struct Case {
    const char* name;
    uint8_t type;
    std::array<uint8_t, 4> p;
    std::string want;
  };
  // Each literal is split after \x18 because a hex escape takes in every hex digit that follows,
  // and the B would become part of it. In the first vector 01 is the type, 00000023 the four data
  // bytes and be50 the CRC.
  const Case cases[] = {
      {"rz's opening ZRINIT", ZRINIT, {0, 0, 0, 0x23}, "**\x18" "B0100000023be50\r\x8a\x11"},
      {"rz -e's opening ZRINIT", ZRINIT, {0, 0, 0, 0x63}, "**\x18" "B0100000063f694\r\x8a\x11"},
      {"sz's ZRQINIT", ZRQINIT, {0, 0, 0, 0}, "**\x18" "B00000000000000\r\x8a\x11"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(hexHeader(c.type, c.p), text(c.want));
  }
  // Digit pairs with nothing between them, and no XON after ZACK and ZFIN.
  auto h = hexHeader(ZRINIT, {0, 4, 0, 0x23});
  // Two asterisks, ZDLE and B make 4, the type and four data bytes make 10 digits, the CRC 4, and
  // CR, LF and XON 3: 21 in all.
  ASSERT_EQ(h.size(), 4u + 10 + 4 + 3);
  EXPECT_EQ(Bytes(h.begin() + 4, h.begin() + 14), text("0100040023"));
  EXPECT_EQ(h.back(), XON);
  for (uint8_t t : {ZACK, ZFIN}) {
    auto a = hexHeader(t, {1, 2, 3, 4});
    // One byte less than a ZRINIT, because the XON is left out. The last byte is then the line
    // feed, sent with its high bit set.
    ASSERT_EQ(a.size(), 20u);
    EXPECT_EQ(a.back(), 0x8A);
  }
}

TEST(ZModemFrame, Escaping) {
  struct Case {
    const char* name;
    bool escCtl;
    // The byte before matters only for CR: after '@' it is escaped, after other bytes it is not.
    uint8_t last, c;
    Bytes want;
  };
  // An escaped byte is ZDLE followed by the byte with bit 0x40 flipped: 0x96 becomes 0x18 0xD6,
  // and 0x8D becomes 0x18 0xCD. The 0xC0 row shows that the previous byte is compared whole: 0xC0
  // is '@' with the high bit set, and it does not trigger the escape.
  const Case cases[] = {
      {"ZDLE", false, 0, 0x18, {0x18, 0x58}},
      {"XON", false, 0, 0x11, {0x18, 0x51}},
      {"0x0F", false, 0, 0x0F, {0x18, 0x4F}},
      {"0x96", false, 0, 0x96, {0x18, 0xD6}},
      {"0x98 as itself", false, 0, 0x98, {0x98}},
      {"CR after @", false, 0x40, 0x0D, {0x18, 0x4D}},
      {"CR with high bit after @", false, 0x40, 0x8D, {0x18, 0xCD}},
      {"CR after 0xC0", false, 0xC0, 0x0D, {0x0D}},
      {"CR after A", false, 'A', 0x8D, {0x8D}},
      {"escCtl 0x01", true, 0, 0x01, {0x18, 0x41}},
      {"escCtl 0x81", true, 0, 0x81, {0x18, 0xC1}},
      {"escCtl blank", true, 0, 0x20, {0x20}},
      {"escCtl DEL", true, 0, 0x7F, {0x7F}},
  };
  ScriptPort port;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    zsession z(base::Deadline(), port, Options{});
    z.escCtl = c.escCtl;
    // The session is put directly into the state after `last`, without sending it.
    z.lastSent = c.last;
    Bytes out;
    z.esc(out, c.c);
    EXPECT_EQ(out, c.want);
    // What is remembered is the plain byte, not the second half of its escape. Otherwise the rule
    // for CR after '@' would look at the wrong value.
    EXPECT_EQ(z.lastSent, c.c);
    // A subpacket escapes its data the same way.
    Bytes sub;
    // The pair is built as data, so the subpacket itself has to track the previous byte from the
    // first to the second.
    z.buildSub(sub, std::array<uint8_t, 2>{c.last, c.c}, ZCRCE);
    Bytes first;
    // Reset, because the calls above left other values behind. The expected bytes are the escape
    // of `last` followed by the expected bytes of the case.
    z.lastSent = 0;
    z.esc(first, c.last);
    first.insert(first.end(), c.want.begin(), c.want.end());
    // Only the start is compared, since the frame end and the CRC follow the data.
    EXPECT_EQ(Bytes(sub.begin(), sub.begin() + static_cast<long>(first.size())), first);
  }
}

// One input for readZ with the unit it should yield. `err` is looked at only when `want` is
// negative.
struct ReadCase {
  const char* name;
  Bytes in;
  int want;             // a unit, or -1 with an error
  base::Error err;
};

TEST(ZModemFrame, ReadZ) {
  // A unit is a plain byte, or 0x100 plus the byte for a frame end: ZDLE 0x68 gives 0x168, which
  // no data byte can equal. ZDLE and CAN are the same value, 0x18, so a run of them can't be
  // judged at the second byte: five mean a cancel, while two and then an 'A' are only a bad frame.
  const ReadCase cases[] = {
      {"ZRUB0", {0x18, 0x6C}, 0x7F, {}},
      {"ZRUB1", {0x18, 0x6D}, 0xFF, {}},
      {"ZCRCE", {0x18, 0x68}, 0x168, {}},
      {"escaped ZDLE", {0x18, 0x58}, 0x18, {}},
      {"XON and XOFF dropped", {0x11, 0x93, 0x91, 0x13, 0x42}, 0x42, {}},
      {"five CAN", {0x18, 0x18, 0x18, 0x18, 0x18}, -1, ErrCancelledByPeer},
      {"ZDLE CAN then A", {0x18, 0x18, 0x41}, -1, errBadFrame},
      {"ZDLE then a bad byte", {0x18, 0x20}, -1, errBadFrame},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptPort port;
    port.push(c.in);
    zsession z(base::Deadline(), port, Options{});
    auto u = z.readZ(1s);
    if (c.want >= 0) {
      ASSERT_TRUE(u) << u.error().Text();
      EXPECT_EQ(*u, c.want);
    } else {
      ASSERT_FALSE(u);
      // Compared with Is, not by text, so an error that wraps the expected one also passes.
      EXPECT_TRUE(base::Is(u.error(), c.err)) << u.error().Text();
    }
  }
}

Bytes binHeader(uint8_t type, uint32_t v, bool crc32) {
  ScriptPort port;
  zsession z(base::Deadline(), port, Options{});
  // txCRC32 selects between the two binary header forms, so one helper serves both read cases.
  z.txCRC32 = crc32;
  EXPECT_FALSE(z.sendBin(Header::at(type, v)));
  return port.out;
}

TEST(ZModemFrame, ReadHeader) {
  // The position is stored low byte first, so 0x10, 0x20, 0, 0 reads back as 0x2010.
  auto good = hexHeader(ZRPOS, {0x10, 0x20, 0, 0});
  auto bad = good;
  // After four bytes of prefix and two digits each for the type and the first data byte, index 8
  // is the first digit of 0x20. Turning the '2' into '0' keeps the header well formed, so only its
  // CRC can give it away.
  bad[8] = bad[8] == '0' ? '1' : '0';
  std::string upper(good.begin(), good.end());
  // The cast matters: the line end contains 0x8A, which is negative where char is signed, and
  // toupper is undefined for such values.
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  upper[3] = 'B';
  struct Case {
    const char* name;
    Bytes in;
    uint8_t type;
    uint32_t pos;
    bool crc32;
  };
  auto cat = [](std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  // The position 0x18111318 is made of ZDLE, XON and XOFF bytes, so a binary header that failed to
  // escape them would not read back. Four CAN are one short of a cancel and have to be passed over
  // like other noise before a header.
  const Case cases[] = {
      {"garbage, XON and CR LF first", cat({text("garbage\x11\r\n"), good}), ZRPOS, 0x2010, false},
      {"uppercase hex digits", text(upper), ZRPOS, 0x2010, false},
      {"a bad CRC is skipped", cat({bad, hexHeader(ZACK, {7, 0, 0, 0})}), ZACK, 7, false},
      {"four CAN then a header", cat({{0x18, 0x18, 0x18, 0x18}, good}), ZRPOS, 0x2010, false},
      {"binary CRC-16", binHeader(ZDATA, 0x18111318, false), ZDATA, 0x18111318, false},
      {"binary CRC-32", binHeader(ZDATA, 0x12345678, true), ZDATA, 0x12345678, true},
  };
  // A fresh port and session for each case, so that the CRC kind or a count of CANs left by one
  // input can't affect the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptPort port;
    port.push(c.in);
    zsession z(base::Deadline(), port, Options{});
    auto h = z.readHeader(1s);
    ASSERT_TRUE(h) << h.error().Text();
    EXPECT_EQ(h->type, c.type);
    EXPECT_EQ(h->pos(), c.pos);
    // The session notes which CRC the header came with. Hex headers count as CRC-16.
    EXPECT_EQ(z.rxCRC32, c.crc32);
  }
  ScriptPort port;
  // The fifth CAN turns the same run from noise into a cancel by the peer.
  port.push({0x18, 0x18, 0x18, 0x18, 0x18});
  zsession z(base::Deadline(), port, Options{});
  auto h = z.readHeader(1s);
  ASSERT_FALSE(h);
  EXPECT_TRUE(base::Is(h.error(), ErrCancelledByPeer));
}

TEST(ZModemFrame, ReadSub) {
  for (bool crc32 : {false, true}) {
    SCOPED_TRACE(crc32 ? "CRC-32" : "CRC-16");
    struct Case {
      const char* name;
      // `most` is the largest data length readSub may accept. The first two cases sit on either
      // side of that limit: 64 passes, 65 does not.
      size_t len, most;
      uint8_t end;
      // Has the frame end replaced on the wire after the CRC was computed over the original one.
      bool changeEnd;
      bool ok;
    };
    const Case cases[] = {
        {"64 of at most 64", 64, 64, ZCRCG, false, true},
        {"65 of at most 64", 65, 64, ZCRCG, false, false},
        {"every byte value", 256, 8256, ZCRCW, false, true},
        {"a changed frame end fails the check", 10, 64, ZCRCQ, true, false},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      Bytes data(c.len);
      // 37 is odd, so i * 37 modulo 256 takes every value once over 256 bytes. The 256-byte case
      // therefore covers each escape and each byte sent as itself.
      for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<uint8_t>(i * 37);
      ScriptPort port;
      zsession z(base::Deadline(), port, Options{});
      z.txCRC32 = crc32;
      Bytes wire;
      z.buildSub(wire, data, c.end);
      if (c.changeEnd) {
        // The ten data bytes are 0, 37, 74, 111, 148, 185, 222, 3, 40 and 77. None is ZCRCQ (106),
        // so the first match is the frame end itself. The CRC covers that byte too, and so the
        // change must be noticed.
        auto at = std::find(wire.begin(), wire.end(), c.end);
        ASSERT_NE(at, wire.end());
        *at = ZCRCE;
      }
      port.push(wire);
      // The caller names the CRC kind, since a subpacket doesn't carry it. A wrong choice would
      // fail the check.
      auto end = z.readSub(crc32, c.most);
      if (!c.ok) {
        ASSERT_FALSE(end);
        EXPECT_TRUE(base::Is(end.error(), errBadFrame));
        continue;
      }
      ASSERT_TRUE(end) << end.error().Text();
      EXPECT_EQ(*end, c.end);
      // sub() returns the data with the escapes removed and without the frame end or the CRC.
      EXPECT_EQ(Bytes(z.sub().begin(), z.sub().end()), data);
    }
  }
}

// --- transfers between our own ends ---

struct Transfer {
  const char* name;
  Options send, recv;
  size_t size;
  // Chooses a run of zeros, which LZW shrinks greatly, over random bytes, which it can't shrink.
  bool zeros;
  LineDamage damage;  // sender to receiver
};

// gtest finds this by the type's namespace. Without it a failing case would be printed as the raw
// bytes of the struct.
void PrintTo(const Transfer& t, std::ostream* os) { *os << t.name; }

// gtest accepts only letters, digits and underscores here and needs each name once, hence names
// such as blocks_8192_window_32768.
std::string transferName(const ::testing::TestParamInfo<Transfer>& i) { return i.param.name; }

class OursToOurs : public ::testing::TestWithParam<Transfer> {};

TEST_P(OursToOurs, Moves) {
  const auto& c = GetParam();
  auto data = c.zeros ? Bytes(c.size, 0) : rig::RandomBytes(c.size, 11);
  TapLine line(c.damage);
  Received got;
  std::pair<int, base::Error> rres;
  // The receiver needs a thread of its own, because both calls block on each other's answers.
  std::thread rt([&] { rres = ReceiveZModem(base::Deadline(), line.b, got.open(), c.recv); });
  std::vector<SendOutcome> outcome;
  auto err = SendZModem(base::Deadline(), line.a,
                        {SendFile{"dir/file.bin", static_cast<int64_t>(data.size()), std::nullopt, 0,
                                  std::make_shared<SeekReader>(data)}},
                        c.send, outcome);
  // The join comes before any ASSERT. An early return with the thread still joinable would end the
  // whole program, and rres and got may not be read while the receiver can still write them.
  rt.join();
  ASSERT_FALSE(err) << err.Text();
  ASSERT_FALSE(rres.second) << rres.second.Text();
  EXPECT_EQ(rres.first, 1);
  ASSERT_EQ(got.files.size(), 1u);
  // The directory in "dir/file.bin" is gone: only the last part of the name arrives.
  EXPECT_EQ(got.files[0].name, "file.bin");
  EXPECT_EQ(got.files[0].size, static_cast<int64_t>(data.size()));
  EXPECT_TRUE(got.files[0].data == data) << got.files[0].data.size();
  EXPECT_EQ(got.files[0].closes, 1);
  // Checked for the damaged lines too: a file repaired by a restart counts as complete.
  EXPECT_TRUE(got.files[0].ok);
  EXPECT_EQ(outcome, std::vector<SendOutcome>{SendOutcome::Sent});
}

// The timeout is set before f runs, so a case can still override it. Two seconds keep the damaged
// lines quick, where an end may have to wait one out.
Options with(std::function<void(Options&)> f) {
  Options o;
  o.Timeout = 2s;
  f(o);
  return o;
}

const Options kPlain = with([](Options&) {});
const Options kCompress = with([](Options& o) { o.Compress = true; });

// NoCRC32, EscapeControl, RecvBuffer and NoOverlap are set on the receiving side, and the sender
// has to adapt to what it is told. The damage offsets count bytes on the wire. They are small in
// damaged_compressed_window because a megabyte of zeros takes up only a small fraction of that
// there, and a late offset would never be reached.
INSTANTIATE_TEST_SUITE_P(
    Cases, OursToOurs,
    ::testing::Values(
        Transfer{"plain", kPlain, kPlain, 300000, false, {}},
        Transfer{"empty", kPlain, kPlain, 0, false, {}},
        Transfer{"crc16", kPlain, with([](Options& o) { o.NoCRC32 = true; }), 100000, false, {}},
        Transfer{"escape_all", kPlain, with([](Options& o) { o.EscapeControl = true; }), 100000, false, {}},
        Transfer{"blocks_8192_window_32768", with([](Options& o) { o.ZBlock = 8192, o.Window = 32768; }), kPlain, 500000,
                 false, {}},
        Transfer{"receive_buffer_4096", kPlain, with([](Options& o) { o.RecvBuffer = 4096; }), 100000, false, {}},
        Transfer{"no_overlap", with([](Options& o) { o.Window = 32768; }), with([](Options& o) { o.NoOverlap = true; }),
                 200000, false, {}},
        Transfer{"compressed_random", kCompress, kCompress, 300000, false, {}},
        Transfer{"compressed_zeros_window_8k", with([](Options& o) { o.Compress = true, o.Window = 8192; }), kCompress,
                 4 << 20, true, {}},
        Transfer{"compressed_zeros_window_32k", with([](Options& o) { o.Compress = true, o.Window = 32768; }), kCompress,
                 4 << 20, true, {}},
        Transfer{"damaged", kPlain, kPlain, 300000, false, {{{5000, true}, {120000, false}, {250000, true}}}},
        Transfer{"damaged_compressed_frame", kCompress, kCompress, 300000, false, {{{3000, true}, {90000, true}}}},
        Transfer{"damaged_compressed_window",
                 with([](Options& o) { o.Compress = true, o.Window = 16384; }), kCompress,
                 1 << 20, true, {{{700, true}, {1500, false}}}}),
    transferName);

}  // namespace
}  // namespace filexfer

namespace filexfer {
namespace {

using namespace std::chrono_literals;
using namespace filexfer::testing;
using namespace zm;
using Bytes = std::vector<uint8_t>;

// Moves one file between our two ends; what the sender wrote.
struct Moved {
  Bytes wire;
  base::Error sendErr, recvErr;
  Received got;
};

// Returns both errors instead of checking them, so the caller can assert after the thread has
// ended.
Moved move(const Bytes& data, Options send, Options recv) {
  Moved m;
  TapLine line;
  std::thread rt([&] { m.recvErr = ReceiveZModem(base::Deadline(), line.b, m.got.open(), recv).second; });
  m.sendErr = SendZModem(base::Deadline(), line.a,
                         {SendFile{"f", static_cast<int64_t>(data.size()), std::nullopt, 0, std::make_shared<SeekReader>(data)}},
                         send);
  rt.join();
  // Read only after the join, when neither end is using the line any more.
  m.wire = line.aToB;
  return m;
}

// The headers in a recorded stream, in order.
std::vector<Header> wireHeaders(const Bytes& wire) {
  ScriptPort sp;
  sp.push(wire);
  zsession r(base::Deadline(), sp, Options{});
  std::vector<Header> out;
  for (;;) {
    // A zero timeout makes the end of the recording an error at once. Data between headers is
    // skipped, and the list stops at the first failure of any kind.
    auto h = r.readHeader(0s);
    if (!h) return out;
    out.push_back(*h);
  }
}

// Streaming must stay streaming: the frame ends the sender chose, block by
// block, for the receivers' announcements.
TEST(ZModemSend, FrameEnds) {
  struct Case {
    const char* name;
    // The window is the sender's setting, while the receive buffer and the missing overlap are
    // what the receiver announces.
    int window, recvBuffer;
    bool noOverlap;
    size_t blocks;
    std::function<char(size_t)> end;  // the end of block i (1-based, not the last)
  };
  // The letters are the frame end bytes themselves: h is ZCRCE, i ZCRCG, j ZCRCQ and k ZCRCW.
  // Blocks are 1024 bytes, so a 32768 window acknowledged at every half means every 16th block:
  // 16, 32, 48, 64, 80 and 96 of 100. Where two rules meet, as at block 32 without overlap, ZCRCW
  // wins, and so it is tested first.
  const Case cases[] = {
      {"window 32768, full duplex with overlap: ZCRCQ every 16 KiB, never ZCRCW", 32768, 0, false, 100,
       [](size_t i) { return i % 16 == 0 ? 'j' : 'i'; }},
      {"window 32768 without overlap: ZCRCW every 32 KiB", 32768, 0, true, 100,
       [](size_t i) { return i % 32 == 0 ? 'k' : i % 16 == 0 ? 'j' : 'i'; }},
      {"receive buffer 4096: ZCRCQ every 2048, ZCRCW every 4096", 0, 4096, false, 30,
       [](size_t i) { return i % 4 == 0 ? 'k' : i % 2 == 0 ? 'j' : 'i'; }},
      {"no window with overlap: one frame", 0, 0, false, 50, [](size_t) { return 'i'; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Whole blocks only, so the number of data subpackets is exactly c.blocks.
    auto data = rig::RandomBytes(c.blocks * 1024, 12);
    Options s, r;
    s.Window = c.window;
    r.RecvBuffer = c.recvBuffer;
    r.NoOverlap = c.noOverlap;
    auto m = move(data, s, r);
    ASSERT_FALSE(m.sendErr) << m.sendErr.Text();
    ASSERT_FALSE(m.recvErr) << m.recvErr.Text();
    EXPECT_TRUE(m.got.files.at(0).data == data);
    std::string want = "k";  // the ZFILE subpacket
    // Stops before the last block, which ends the frame with ZCRCE whatever its number. For 100
    // blocks the string is one k, 99 letters from c.end and one h.
    for (size_t i = 1; i < c.blocks; i++) want.push_back(c.end(i));
    want.push_back('h');
    EXPECT_EQ(frameEnds(m.wire), want);
  }
  // An empty file: the ZFILE subpacket and no data.
  auto m = move({}, {}, {});
  ASSERT_FALSE(m.sendErr) << m.sendErr.Text();
  // With no data there is no data subpacket at all, not even an empty one that ends in ZCRCE.
  EXPECT_EQ(frameEnds(m.wire), "k");
  EXPECT_TRUE(m.got.files.at(0).ok);
}

// A damaged subpacket: the receiver asks for its start again, and the
// sender goes back there with a new data frame.
TEST(ZModemSend, RestartsWhereAsked) {
  for (bool compress : {false, true}) {
    SCOPED_TRACE(compress ? "compressed" : "plain");
    auto data = rig::RandomBytes(200000, 14);
    Options o;
    o.Compress = compress;
    o.Timeout = 2s;
    Moved m;
    // The line is built here and not by move(), which has no way to damage a byte.
    TapLine line(LineDamage{{{30000, true}}});
    std::thread rt([&] { m.recvErr = ReceiveZModem(base::Deadline(), line.b, m.got.open(), o).second; });
    m.sendErr = SendZModem(base::Deadline(), line.a,
                           {SendFile{"f", 200000, std::nullopt, 0, std::make_shared<SeekReader>(data)}}, o);
    rt.join();
    ASSERT_FALSE(m.sendErr) << m.sendErr.Text();
    ASSERT_FALSE(m.recvErr) << m.recvErr.Text();
    EXPECT_TRUE(m.got.files.at(0).data == data);
    std::vector<uint32_t> starts;
    // Each return of the sender opens a new data frame, so the ZDATA positions are the history of
    // its restarts.
    for (const auto& h : wireHeaders(line.aToB)) {
      if (h.type == ZDATA) starts.push_back(h.pos());
    }
    // At least two and not exactly two, since one damaged byte may lead to more than one request.
    ASSERT_GE(starts.size(), 2u);
    EXPECT_EQ(starts[0], 0u);
    EXPECT_GT(starts[1], 0u);
    // Escapes and framing only add bytes, so wire offset 30000 belongs to an earlier file
    // position. A restart beyond it would leave the damaged part out.
    EXPECT_LT(starts[1], 30000u);
    if (!compress) {
      EXPECT_EQ(starts[1] % 1024, 0u);  // a subpacket boundary
    }
  }
}

// A receiver that lost its place in a window says nothing until its own
// timeout; the sender's timeout is an error it recovers from by going back
// to the last acknowledged position, up to its retry budget.
TEST(ZModemSend, ATimeoutInTheWindowGoesBackToWhatWasAcknowledged) {
  struct Case {
    const char* name;
    // A reader that can't seek rules out going back. answersAgain makes the receiver speak up from
    // the second data frame on.
    bool seekable, answersAgain;
    std::vector<uint32_t> starts;  // the ZDATA positions
    const char* err;               // nullptr: the file is sent
  };
  // With MaxRetries 3 the silent receiver sees ZDATA at 0 four times, the first attempt and three
  // retries. Position 0 is right each time because nothing was ever acknowledged.
  const Case cases[] = {
      {"the receiver answers the second frame", true, true, {0, 0}, nullptr},
      {"a receiver that never answers: one frame and three retries", true, false, {0, 0, 0, 0},
       "filexfer: too many errors: no acknowledgement"},
      {"a reader that can't seek waits for the receiver instead", false, false, {0},
       "filexfer: too many errors: no acknowledgement"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto data = rig::RandomBytes(8192, 15);
    ScriptPort scratch;
    // This session only builds the peer's headers. It writes into scratch, apart from the port
    // under test, so the two directions don't mix.
    zsession z(base::Deadline(), scratch, Options{});
    ScriptPort port;
    std::vector<uint32_t> starts;
    bool eof = false;
    // Builds one hex header in scratch and queues it as input for the sender. Scratch is emptied
    // first, or earlier answers would be sent again.
    auto answer = [&](ScriptPort& sp, uint8_t type, uint32_t v, uint8_t flags = 0) {
      scratch.out.clear();
      auto h = Header::at(type, v);
      // The capability flags live in the last of the four data bytes. With v = 0 the receiver
      // names no buffer limit.
      h.p[3] |= flags;
      z.sendHex(h);
      sp.push(scratch.out);
    };
    // Runs on each write of the sender, and each write is parsed by itself. A header is noticed
    // only if it lies whole within one write.
    port.onWrite = [&](ScriptPort& sp, std::span<const uint8_t> d) {
      for (const Header& h : wireHeaders(Bytes(d.begin(), d.end()))) {
        if (h.type == ZRQINIT) answer(sp, ZRINIT, 0, CANFDX | CANOVIO | CANFC32);
        if (h.type == ZFILE) answer(sp, ZRPOS, 0);
        if (h.type == ZDATA) starts.push_back(h.pos());
        // The comma puts both steps under the one condition. A second statement would run for
        // every header.
        if (h.type == ZEOF) eof = true, answer(sp, ZRINIT, 0, CANFDX | CANOVIO | CANFC32);
        if (h.type == ZFIN) answer(sp, ZFIN, 0);
      }
      // Silent through the first frame; from the second on, every ZCRCQ is
      // acknowledged (a position past what was sent counts as all of it).
      if (c.answersAgain && starts.size() >= 2) {
        // Looks at the subpackets of this one write. Each ZCRCQ among them gets its ZACK, which
        // opens the window again.
        for (char e : frameEnds(Bytes(d.begin(), d.end())))
          if (e == 'j') answer(sp, ZACK, 8192);
      }
    };
    Options o;
    // Half of the 8192 bytes, so the sender must stop for an acknowledgement before it can finish
    // the file.
    o.Window = 4096;
    o.MaxRetries = 3;
    // The explicit conversion gives both branches of the conditional one type; pointers to the two
    // reader classes have none in common.
    std::shared_ptr<Reader> r = c.seekable ? std::shared_ptr<Reader>(std::make_shared<SeekReader>(data))
                                           : std::make_shared<BytesReader>(data);
    auto err = SendZModem(base::Deadline(), port, {SendFile{"f", 8192, std::nullopt, 0, r}}, o);
    EXPECT_EQ(starts, c.starts);
    if (c.err == nullptr) {
      EXPECT_FALSE(err) << err.Text();
      // Reaching ZEOF shows that the file went through to its end, and not just that no error came
      // back.
      EXPECT_TRUE(eof);
    } else {
      EXPECT_TRUE(base::Is(err, ErrTooManyErrors));
      EXPECT_EQ(err.Text(), c.err);
    }
  }
}

TEST(ZModemSend, SkippedFilesAreReported) {
  TapLine line;
  Received got;
  auto open = got.open();
  OpenFunc skipFirst = [&](const std::string& name, int64_t size, std::optional<TimePoint> t,
                           uint32_t mode) -> base::Result<std::shared_ptr<Sink>> {
    // The skip error is wrapped in another one, so the receiver has to look through the wrapping.
    // An unrelated error from open would not stand for a skip.
    if (name == "a") return base::Fail(base::Error::Wrap("not wanted", ErrFileSkipped));
    return open(name, size, t, mode);
  };
  std::pair<int, base::Error> res;
  std::thread rt([&] { res = ReceiveZModem(base::Deadline(), line.b, skipFirst, Options{}); });
  auto a = rig::RandomBytes(3000, 1), b = rig::RandomBytes(4000, 2);
  std::vector<SendOutcome> outcome;
  auto err = SendZModem(base::Deadline(), line.a,
                        {SendFile{"a", 3000, std::nullopt, 0, std::make_shared<SeekReader>(a)},
                         SendFile{"b", 4000, std::nullopt, 0, std::make_shared<SeekReader>(b)}},
                        Options{}, outcome);
  rt.join();
  ASSERT_FALSE(err) << err.Text();
  ASSERT_FALSE(res.second) << res.second.Text();
  // The skipped file doesn't count as received, though the sender still reports an outcome for it.
  EXPECT_EQ(res.first, 1);
  EXPECT_EQ(outcome, (std::vector<SendOutcome>{SendOutcome::Skipped, SendOutcome::Sent}));
  ASSERT_EQ(got.files.size(), 1u);
  EXPECT_EQ(got.files[0].data, b);
}

TEST(ZModemSend, RefusesFilesOf4GiB) {
  ScriptPort port;
  std::vector<SendOutcome> outcome;
  // Nothing is queued on the port, so the refusal has to come without waiting for a receiver. 2^32
  // is the first size whose end doesn't fit in a 32-bit position.
  auto err = SendZModem(base::Deadline(), port,
                        {SendFile{"big", int64_t(1) << 32, std::nullopt, 0, std::make_shared<BytesReader>(Bytes{})}},
                        Options{}, outcome);
  EXPECT_EQ(err.Text(), "filexfer: big is 4 GiB or more, beyond what ZMODEM positions can count");
  // Nothing but the cancel that a waiting receiver stops at.
  EXPECT_EQ(port.out, (Bytes{CAN, CAN, CAN, CAN, CAN, CAN, CAN, CAN, 8, 8, 8, 8, 8, 8, 8, 8}));
  // NotSent is kept apart from Skipped, which means that the receiver declined the file.
  EXPECT_EQ(outcome, std::vector<SendOutcome>{SendOutcome::NotSent});
}

TEST(ZModemSend, ResumesOursToOurs) {
  auto f = rig::RandomBytes(20000, 13);
  for (bool changed : {false, true}) {
    SCOPED_TRACE(changed ? "a changed prefix: restart at 0" : "a matching prefix of 5000");
    TapLine line;
    ReceivedFile file;
    Bytes kept(f.begin(), f.begin() + 5000);
    // The kept length stays at 5000, so only its checksum can reveal that the prefix is no longer
    // that of f.
    if (changed) kept[0] ^= 0xFF;
    // Created outside the open callback so that its restart counter can be checked afterwards.
    auto sink = std::make_shared<ResumeSink>(file, kept);
    OpenFunc open = [&](const std::string&, int64_t, std::optional<TimePoint>, uint32_t)
        -> base::Result<std::shared_ptr<Sink>> { return std::shared_ptr<Sink>(sink); };
    std::pair<int, base::Error> res;
    std::thread rt([&] { res = ReceiveZModem(base::Deadline(), line.b, open, Options{}); });
    auto err = SendZModem(base::Deadline(), line.a,
                          {SendFile{"f", 20000, std::nullopt, 0, std::make_shared<SeekReader>(f)}}, Options{});
    rt.join();
    ASSERT_FALSE(err) << err.Text();
    ASSERT_FALSE(res.second) << res.second.Text();
    // Holds for both variants: the 5000 kept bytes plus the remaining 15000, or all 20000 after
    // the wrong prefix was dropped.
    EXPECT_EQ(file.data, f);
    EXPECT_EQ(sink->restarts, changed ? 1 : 0);
    // The first (and only) ZDATA starts where the receiver resumed.
    auto hs = wireHeaders(line.aToB);
    auto data = std::find_if(hs.begin(), hs.end(), [](const Header& h) { return h.type == ZDATA; });
    ASSERT_NE(data, hs.end());
    EXPECT_EQ(data->pos(), changed ? 0u : 5000u);
    EXPECT_EQ(std::count_if(hs.begin(), hs.end(), [](const Header& h) { return h.type == ZDATA; }), 1);
  }
}

// A fake sender: frames built by our own framing, queued for the receiver.
struct ScriptedSender {
  // Holds both directions: frames pushed here are what the receiver reads, and port.out collects
  // what it answers.
  ScriptPort port;
  ScriptPort scratch;
  // z writes into scratch, so scratch has to be declared first: members are initialised in order
  // of declaration.
  zsession z{base::Deadline(), scratch, Options{}};
  // Binary headers and the subpackets after them then all use CRC-32. The two have to agree,
  // because the header tells the receiver how to check the data.
  ScriptedSender() { z.txCRC32 = true; }
  void bin(uint8_t type, uint32_t v) {
    // The frame is built in scratch and then moved over whole. Without the clear each push would
    // repeat all earlier frames.
    scratch.out.clear();
    z.sendBin(Header::at(type, v));
    port.push(scratch.out);
  }
  void hex(uint8_t type, uint32_t v) {
    scratch.out.clear();
    z.sendHex(Header::at(type, v));
    port.push(scratch.out);
  }
  void sub(const Bytes& d, uint8_t end) {
    scratch.out.clear();
    z.sendSub(d, end);
    port.push(scratch.out);
  }
  void zfile(const std::string& name, int64_t size) {
    bin(ZFILE, 0x01000000);
    Bytes info(name.begin(), name.end());
    info.push_back(0);
    // The subpacket is the name, a zero byte, then size, time and octal mode as text and another
    // zero. For "x" of 20000 bytes that is "x", 0, "20000 0 100644", 0.
    auto s = std::to_string(size) + " 0 100644";
    info.insert(info.end(), s.begin(), s.end());
    info.push_back(0);
    sub(info, ZCRCW);
  }
  // The headers the receiver sent.
  std::vector<Header> answers() const { return wireHeaders(port.out); }
  bool sentAbort() const {
    static const Bytes seq{CAN, CAN, CAN, CAN, CAN, CAN, CAN, CAN, 8, 8, 8, 8, 8, 8, 8, 8};
    // The sequence may stand anywhere in the output, so ordinary answers before it don't matter.
    return std::search(port.out.begin(), port.out.end(), seq.begin(), seq.end()) != port.out.end();
  }
};

bool has(const std::vector<Header>& hs, uint8_t type, uint32_t v) {
  return std::any_of(hs.begin(), hs.end(), [&](const Header& h) { return h.type == type && h.pos() == v; });
}

// The whole script is queued before the receiver starts, and nothing reacts to its answers. Once
// the script runs out the receiver gets only timeouts, so "too many errors" is the normal end of a
// case and not the point of it. The point is the header it must have sent before that.
TEST(ZModemReceive, ScriptedSenders) {
  struct Case {
    const char* name;
    std::function<void(ScriptedSender&)> script;
    std::function<std::shared_ptr<Sink>(ReceivedFile&)> sink;  // unset: a plain one
    std::string err;      // the receive's error text, "" for none
    bool abort;           // the receiver sent its abort sequence
    uint8_t answer;       // a header the receiver must have sent
    uint32_t answerValue;
  };
  // A file announced as `announced` bytes, `sent` of them in one frame,
  // then ZEOF at 20000.
  auto dataThenEnd = [](int64_t announced, size_t sent) {
    // Captures by value, because the returned script runs long after dataThenEnd has returned and
    // its parameters are gone.
    return [=](ScriptedSender& s) {
      s.zfile("x", announced);
      s.bin(ZDATA, 0);
      // For 20000 bytes the pieces are 8000, 8000 and 4000. At done = 16000 the next end reaches
      // `sent`, so the last piece gets ZCRCE and closes the frame before ZEOF.
      for (size_t done = 0; done < sent; done += 8000) {
        s.sub(Bytes(std::min<size_t>(8000, sent - done), 0x55), done + 8000 >= sent ? ZCRCE : ZCRCG);
      }
      s.bin(ZEOF, 20000);
    };
  };
  // Values are read low byte first, so 0x23000000 is a ZRINIT with 0x23 in its last byte. For the
  // unusable names this shows that the receiver got no further than announcing itself. An
  // announced 20000 with 19000 sent must bring a ZRPOS for 19000, where the gap begins. Of two
  // kept prefixes of 5000 bytes, the one for a 20000-byte file is checked by CRC, while the one
  // for a 4000-byte file can't be a prefix, and the transfer starts at 0.
  const Case cases[] = {
      {"ZCHALLENGE is answered with the same four bytes",
       [](ScriptedSender& s) { s.hex(ZCHALLENGE, 0x78563412); }, nullptr, "filexfer: too many errors", true, ZACK,
       0x78563412},
      {"a ZFILE named ..",
       [](ScriptedSender& s) { s.zfile("..", 10); }, nullptr, "filexfer: protocol error: a ZFILE with no usable name",
       true, ZRINIT, 0x23000000},
      {"a ZFILE with an empty name",
       [](ScriptedSender& s) { s.zfile("", 10); }, nullptr, "filexfer: protocol error: a ZFILE with no usable name",
       true, ZRINIT, 0x23000000},
      {"ZEOF short of the announced size",
       dataThenEnd(30000, 20000),
       nullptr, "filexfer: protocol error: x is 20000 bytes, the sender said 30000", true, ZRPOS, 0},
      {"ZEOF past what arrived asks for the rest",
       dataThenEnd(20000, 19000),
       nullptr, "filexfer: too many errors", true, ZRPOS, 19000},
      {"a kept prefix gets a CRC request",
       [](ScriptedSender& s) { s.zfile("x", 20000); },
       [](ReceivedFile& f) { return std::make_shared<ResumeSink>(f, Bytes(5000, 7)); }, "filexfer: too many errors", true,
       ZCRC, 5000},
      {"a kept prefix longer than the file starts afresh",
       [](ScriptedSender& s) { s.zfile("x", 4000); },
       [](ReceivedFile& f) { return std::make_shared<ResumeSink>(f, Bytes(5000, 7)); }, "filexfer: too many errors", true,
       ZRPOS, 0},
      {"ZSINIT is acknowledged",
       [](ScriptedSender& s) {
         // ZSINIT is followed by a subpacket of its own, here a single zero byte, and the receiver
         // has to read that before it acknowledges.
         s.bin(ZSINIT, 0x40000000);
         s.sub(Bytes{0}, ZCRCW);
       },
       nullptr, "filexfer: too many errors", true, ZACK, 1},
      {"ZCOMMAND is never run",
       [](ScriptedSender& s) {
         s.bin(ZCOMMAND, 0);
         // The command arrives complete and with a good CRC, so the refusal doesn't depend on a
         // damaged frame. The reply is ZCOMPL with status 1.
         s.sub(Bytes{'r', 'm', ' ', '-', 'r', 'f', 0}, ZCRCW);
       },
       nullptr, "filexfer: too many errors", true, ZCOMPL, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedSender s;
    c.script(s);
    Received got;
    OpenFunc open = got.open();
    if (c.sink) {
      // Replaces the plain sink but still records the file in `got`, so the check on closes below
      // covers these cases as well.
      open = [&](const std::string& name, int64_t, std::optional<TimePoint>, uint32_t)
          -> base::Result<std::shared_ptr<Sink>> {
        got.files.emplace_back();
        got.files.back().name = name;
        return c.sink(got.files.back());
      };
    }
    Options o;
    // The scripts end in silence, and the receiver would otherwise spend its full retry budget on
    // each of them.
    o.MaxRetries = 2;
    auto [n, err] = ReceiveZModem(base::Deadline(), s.port, open, o);
    EXPECT_EQ(err.Text(), c.err);
    EXPECT_EQ(s.sentAbort(), c.abort);
    EXPECT_TRUE(has(s.answers(), c.answer, c.answerValue));
    // Every file that was opened is closed exactly once, although the receive failed. Where no
    // file was opened the loop has nothing to check.
    for (const auto& f : got.files) EXPECT_EQ(f.closes, 1) << f.name;
  }
}

// Positions are 32 bits: a file that would reach 4 GiB fails instead of
// wrapping.
TEST(ZModemReceive, Stops4GiBShort) {
  struct Kept : Sink, Offsetter {
    // 100 bytes below 2^32, so the limit is reached with two small subpackets and not with 4 GiB
    // of data.
    int64_t Offset() override { return (int64_t(1) << 32) - 100; }
    base::Result<size_t> Write(std::span<const uint8_t> d) override { return d.size(); }
    base::Error Close(bool ok) override {
      // 0 means never closed, 1 closed as incomplete and 2 closed as complete, so one field tells
      // all three apart.
      closed = ok ? 2 : 1;
      return {};
    }
    int closed = 0;
  };
  auto sink = std::make_shared<Kept>();
  ScriptedSender s;
  // The announced size is -1 and says nothing about the real length. The receiver can only notice
  // the limit from its own position.
  s.zfile("huge", -1);
  // 0xFFFFFF9C is 2^32 - 100, the sink's offset. The data has to start exactly where the receiver
  // resumes.
  s.bin(ZDATA, 0xFFFFFF9C);
  s.sub(Bytes(50, 1), ZCRCG);
  // The first 50 bytes reach 2^32 - 50 and still fit. These end at 2^32 exactly, which as a 32-bit
  // position would read as 0.
  s.sub(Bytes(50, 1), ZCRCG);
  OpenFunc open = [&](const std::string&, int64_t, std::optional<TimePoint>, uint32_t)
      -> base::Result<std::shared_ptr<Sink>> { return std::shared_ptr<Sink>(sink); };
  auto [n, err] = ReceiveZModem(base::Deadline(), s.port, open, Options{});
  EXPECT_EQ(err.Text(), "filexfer: huge is 4 GiB or more, beyond what ZMODEM positions can count");
  EXPECT_TRUE(s.sentAbort());
  // The sink is closed as incomplete, so what had been written is not taken for a finished file.
  EXPECT_EQ(sink->closed, 1);
}

}  // namespace
}  // namespace filexfer

// The ZMODEM byte layer against fixed vectors, and transfers between our
// own sender and receiver (compression, windows, restarts, resume) or
// against a scripted peer.
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "pkg/filexfer/memline_test.hpp"
#include "pkg/filexfer/testrig.hpp"
#include "pkg/filexfer/zmodem.hpp"
#include "pkg/filexfer/zmodem_frame.hpp"
#include "pkg/filexfer/zmodem_test.hpp"

namespace filexfer {
namespace {

using namespace std::chrono_literals;
using namespace filexfer::testing;
using namespace zm;
using Bytes = std::vector<uint8_t>;

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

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
  ASSERT_EQ(h.size(), 4u + 10 + 4 + 3);
  EXPECT_EQ(Bytes(h.begin() + 4, h.begin() + 14), text("0100040023"));
  EXPECT_EQ(h.back(), XON);
  for (uint8_t t : {ZACK, ZFIN}) {
    auto a = hexHeader(t, {1, 2, 3, 4});
    ASSERT_EQ(a.size(), 20u);
    EXPECT_EQ(a.back(), 0x8A);
  }
}

TEST(ZModemFrame, Escaping) {
  struct Case {
    const char* name;
    bool escCtl;
    uint8_t last, c;
    Bytes want;
  };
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
    z.lastSent = c.last;
    Bytes out;
    z.esc(out, c.c);
    EXPECT_EQ(out, c.want);
    EXPECT_EQ(z.lastSent, c.c);
    // A subpacket escapes its data the same way.
    Bytes sub;
    z.buildSub(sub, std::array<uint8_t, 2>{c.last, c.c}, ZCRCE);
    Bytes first;
    z.lastSent = 0;
    z.esc(first, c.last);
    first.insert(first.end(), c.want.begin(), c.want.end());
    EXPECT_EQ(Bytes(sub.begin(), sub.begin() + static_cast<long>(first.size())), first);
  }
}

struct ReadCase {
  const char* name;
  Bytes in;
  int want;             // a unit, or -1 with an error
  base::Error err;
};

TEST(ZModemFrame, ReadZ) {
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
      EXPECT_TRUE(base::Is(u.error(), c.err)) << u.error().Text();
    }
  }
}

Bytes binHeader(uint8_t type, uint32_t v, bool crc32) {
  ScriptPort port;
  zsession z(base::Deadline(), port, Options{});
  z.txCRC32 = crc32;
  EXPECT_FALSE(z.sendBin(Header::at(type, v)));
  return port.out;
}

TEST(ZModemFrame, ReadHeader) {
  auto good = hexHeader(ZRPOS, {0x10, 0x20, 0, 0});
  auto bad = good;
  bad[8] = bad[8] == '0' ? '1' : '0';
  std::string upper(good.begin(), good.end());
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
  const Case cases[] = {
      {"garbage, XON and CR LF first", cat({text("garbage\x11\r\n"), good}), ZRPOS, 0x2010, false},
      {"uppercase hex digits", text(upper), ZRPOS, 0x2010, false},
      {"a bad CRC is skipped", cat({bad, hexHeader(ZACK, {7, 0, 0, 0})}), ZACK, 7, false},
      {"four CAN then a header", cat({{0x18, 0x18, 0x18, 0x18}, good}), ZRPOS, 0x2010, false},
      {"binary CRC-16", binHeader(ZDATA, 0x18111318, false), ZDATA, 0x18111318, false},
      {"binary CRC-32", binHeader(ZDATA, 0x12345678, true), ZDATA, 0x12345678, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptPort port;
    port.push(c.in);
    zsession z(base::Deadline(), port, Options{});
    auto h = z.readHeader(1s);
    ASSERT_TRUE(h) << h.error().Text();
    EXPECT_EQ(h->type, c.type);
    EXPECT_EQ(h->pos(), c.pos);
    EXPECT_EQ(z.rxCRC32, c.crc32);
  }
  ScriptPort port;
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
      size_t len, most;
      uint8_t end;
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
      for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<uint8_t>(i * 37);
      ScriptPort port;
      zsession z(base::Deadline(), port, Options{});
      z.txCRC32 = crc32;
      Bytes wire;
      z.buildSub(wire, data, c.end);
      if (c.changeEnd) {
        auto at = std::find(wire.begin(), wire.end(), c.end);
        ASSERT_NE(at, wire.end());
        *at = ZCRCE;
      }
      port.push(wire);
      auto end = z.readSub(crc32, c.most);
      if (!c.ok) {
        ASSERT_FALSE(end);
        EXPECT_TRUE(base::Is(end.error(), errBadFrame));
        continue;
      }
      ASSERT_TRUE(end) << end.error().Text();
      EXPECT_EQ(*end, c.end);
      EXPECT_EQ(Bytes(z.sub().begin(), z.sub().end()), data);
    }
  }
}

// --- transfers between our own ends ---

struct Transfer {
  const char* name;
  Options send, recv;
  size_t size;
  bool zeros;
  LineDamage damage;  // sender to receiver
};

void PrintTo(const Transfer& t, std::ostream* os) { *os << t.name; }

std::string transferName(const ::testing::TestParamInfo<Transfer>& i) { return i.param.name; }

class OursToOurs : public ::testing::TestWithParam<Transfer> {};

TEST_P(OursToOurs, Moves) {
  const auto& c = GetParam();
  auto data = c.zeros ? Bytes(c.size, 0) : rig::RandomBytes(c.size, 11);
  TapLine line(c.damage);
  Received got;
  std::pair<int, base::Error> rres;
  std::thread rt([&] { rres = ReceiveZModem(base::Deadline(), line.b, got.open(), c.recv); });
  std::vector<SendOutcome> outcome;
  auto err = SendZModem(base::Deadline(), line.a,
                        {SendFile{"dir/file.bin", static_cast<int64_t>(data.size()), std::nullopt, 0,
                                  std::make_shared<SeekReader>(data)}},
                        c.send, outcome);
  rt.join();
  ASSERT_FALSE(err) << err.Text();
  ASSERT_FALSE(rres.second) << rres.second.Text();
  EXPECT_EQ(rres.first, 1);
  ASSERT_EQ(got.files.size(), 1u);
  EXPECT_EQ(got.files[0].name, "file.bin");
  EXPECT_EQ(got.files[0].size, static_cast<int64_t>(data.size()));
  EXPECT_TRUE(got.files[0].data == data) << got.files[0].data.size();
  EXPECT_EQ(got.files[0].closes, 1);
  EXPECT_TRUE(got.files[0].ok);
  EXPECT_EQ(outcome, std::vector<SendOutcome>{SendOutcome::Sent});
}

Options with(std::function<void(Options&)> f) {
  Options o;
  o.Timeout = 2s;
  f(o);
  return o;
}

const Options kPlain = with([](Options&) {});
const Options kCompress = with([](Options& o) { o.Compress = true; });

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
        Transfer{"damaged_compressed_window", with([](Options& o) { o.Compress = true, o.Window = 16384; }), kCompress,
                 1 << 20, true, {{{700, true}, {1500, false}}}}),
    transferName);

}  // namespace
}  // namespace filexfer

// The Kermit packet layer and sender against tables and a scripted receiver.
#include <gtest/gtest.h>

#include "pkg/filexfer/kermit.hpp"
#include "pkg/filexfer/testsupport/kermitfake.hpp"
#include "pkg/filexfer/testsupport/rig.hpp"

#include <fmt/format.h>

#include <thread>

namespace filexfer {
namespace {

using namespace std::chrono_literals;
using namespace filexfer::testing;

// A kermit state over a script port, for the packet-layer tables.
struct Bench {
  // Declared before k because k is built from it and members are initialised in declaration order.
  ScriptPort port;
  kermit k{base::Deadline(), port, Options{}};
};

// Each check type yields that many printable characters: the value is cut into groups of at most
// six bits and 32 is added to each group. A zero check is therefore spaces, as the empty input of
// type 2 shows.
TEST(KermitChecks, Vectors) {
  // C-Kermit's own Send-Init as it came off the line: its type-1 check is 'H'.
  std::string cki = "9 S~/ @-#Y3~^>J)0___N\"U1A";
  // The string begins at LEN, not at SOH. '9' is 57 - 32 = 25, which counts the 24 characters
  // after it and the one check character that is computed here.
  EXPECT_EQ(str(kcheck(1, bytes(cki))), "H");
  struct Case {
    int type;
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {1, "A", "\""},        // 65 + 1 = 66, & 63 = 2
      {2, "A", "!!"},        // 65 = 1·64 + 1
      {7, "A", "\""},        // an unknown type counts as 1
      {2, "", "  "},
  };
  for (const auto& c : cases) EXPECT_EQ(str(kcheck(c.type, bytes(c.in))), c.want) << c.type << " " << c.in;
  // CRC-16/KERMIT of "123456789" is 0x2189: 2, 6, 9 as characters.
  EXPECT_EQ(kcrc(bytes("123456789")), 0x2189);
  // Type 3 sends 16 bits as 4 + 6 + 6. 0x2189 gives 2 from the top four bits, 6 from the next six
  // and 9 from the last six, so the high part comes first on the line.
  EXPECT_EQ(str(kcheck(3, bytes("123456789"))), std::string({tochar(0x2), tochar(0x06), tochar(0x09)}));
}

// Builds one packet per case, checks it byte by byte at fixed offsets, then feeds it to a second
// kermit to prove that build and recvPkt agree on both forms.
TEST(KermitBuild, NormalAndLongForms) {
  struct Case {
    const char* name;
    int maxl, maxlx, chk;
    size_t data;
    bool isLong;
  };
  // The normal form is chosen while data + check + 2 (SEQ and TYPE) is at most MAXL. With type 3
  // and MAXL 94, 89 + 3 + 2 = 94 still fits and 90 + 3 + 2 = 95 does not. With MAXL 40 and type 1,
  // 37 + 1 + 2 = 40 fits and 38 gives 41. The long form also needs a nonzero maxlx.
  const Case cases[] = {
      {"long packets off: always normal", 94, 0, 1, 91, false},
      {"fits 94: normal", 94, 500, 3, 89, false},
      {"one over 94: long", 94, 500, 3, 90, true},
      {"over the peer's MAXL: long", 40, 500, 1, 38, true},
      {"just the peer's MAXL: normal", 40, 500, 1, 37, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bench b;
    b.k.maxl = c.maxl;
    b.k.maxlx = c.maxlx;
    // Two padding bytes go ahead of SOH and shift all the offsets below: SOH is at 2, LEN at 3,
    // SEQ at 4, TYPE at 5.
    b.k.npad = 2;
    b.k.padc = 0x7F;
    std::vector<uint8_t> data(c.data, 'x');
    auto p = b.k.build(5, 'D', data, c.chk);
    ASSERT_GE(p.size(), 6u);
    EXPECT_EQ(p[0], 0x7F);
    EXPECT_EQ(p[1], 0x7F);
    EXPECT_EQ(p[2], kSOH);
    EXPECT_EQ(p.back(), 13);
    EXPECT_EQ(p[4], tochar(5));
    EXPECT_EQ(p[5], 'D');
    // What both length fields start from: data plus check. The normal LEN adds 2 for SEQ and TYPE,
    // while the long form's length characters do not count the header.
    int n = static_cast<int>(c.data) + checkLen(c.chk);
    if (c.isLong) {
      // A LEN of 0, written as a space, marks the long form. The real length follows as two
      // base-95 digits: 90 data bytes and a check of 3 give 93, so the digits are 0 and 93, sent
      // as ' ' and '}'.
      EXPECT_EQ(p[3], ' ');
      EXPECT_EQ(p[6], tochar(n / 95));
      EXPECT_EQ(p[7], tochar(n % 95));
      // The header has a type-1 check of its own over LEN, SEQ, TYPE and the two length digits,
      // whatever type guards the packet. A reader can thus trust the length before it waits for
      // that many bytes.
      EXPECT_EQ(p[8], kcheck(1, std::span(p.data() + 3, 5))[0]);
      // Padding 2, SOH 1, six header bytes (LEN, SEQ, TYPE, two length digits, header check),
      // data, check and the end-of-line.
      EXPECT_EQ(p.size(), 2 + 1 + 6 + c.data + checkLen(c.chk) + 1);
    } else {
      EXPECT_EQ(p[3], tochar(n + 2));
      EXPECT_EQ(p.size(), 2 + 1 + 3 + c.data + checkLen(c.chk) + 1);
    }
    // What we build, we read back.
    Bench r;
    // The reading side is told nothing but the check type. It has to skip the padding and
    // recognise the long form by itself.
    r.k.chk = c.chk;
    r.port.push(p);
    auto got = r.k.recvPkt(1s);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(got->seq, 5);
    EXPECT_EQ(got->data, data);
  }
}

// A packet on the line from its parts, with a check of the given type.
std::vector<uint8_t> frame(char seq, char type, std::string_view data, int check) {
  // LEN counts SEQ, TYPE, data and check: "ok" with a type-1 check gives 2 + 1 + 2 = 5, sent as
  // '%'. The sequence is passed as the raw line character, not a number, so that tests can also
  // send values outside 0 to 63.
  std::string body{static_cast<char>(tochar(static_cast<int>(data.size()) + checkLen(check) + 2)), seq, type};
  body += data;
  std::vector<uint8_t> f{kSOH};
  f.insert(f.end(), body.begin(), body.end());
  // The check covers LEN up to the last data byte. SOH is left out, hence the subspan from 1.
  auto c = kcheck(check, std::span(f).subspan(1));
  f.insert(f.end(), c.begin(), c.end());
  f.push_back('\r');
  return f;
}

// Each input is read twice, through two kinds of port, and must give the same text both times, so
// the byte-wise and the buffered reading paths cannot drift apart.
TEST(KermitRecvPkt, Table) {
  struct Case {
    const char* name;
    int chk;
    std::vector<uint8_t> in;
    const char* want;  // "type seq data", or the error text
  };
  auto nak3 = frame('%', 'N', "", 3);  // a body of 3: all of it check
  // LEN 6 leaves 6 - 2 = 4 bytes after SEQ and TYPE. A NAK carries no data, so its body must be a
  // check of 1 to 3 characters, and four cannot be one.
  auto nak4 = std::vector<uint8_t>{kSOH, tochar(6), '%', 'N', 'a', 'b', 'c', 'd', '\r'};
  auto y1 = frame('#', 'Y', "ok", 1);
  auto cut = frame('!', 'D', "0123456789", 3);
  // Eight bytes keep SOH, LEN, SEQ, TYPE and "0123". LEN still promises more, so the SOH of the
  // next packet arrives where a fifth data byte was due.
  cut.resize(8);
  auto whole = frame('"', 'D', "hi", 3);
  std::vector<uint8_t> resync = {'x', 'y'};
  resync.insert(resync.end(), cut.begin(), cut.end());
  resync.insert(resync.end(), whole.begin(), whole.end());
  auto flipped = whole;
  // Offset 5 is the 'i' of "hi" (SOH, LEN, SEQ, TYPE, 'h', 'i'). Flipping its lowest bit makes it
  // 'h', so the data reads "hh" under the check for "hi".
  flipped[5] ^= 1;
  auto s1 = frame(' ', 'S', "~", 1);
  auto seq64 = frame('`', 'D', "hi", 3);  // SEQ 64, with a good check
  // 0x1F is 31, and 31 - 32 is -1, just below the valid range as '`' (96 - 32 = 64) is just above
  // it. Both packets have good checks, so it is the sequence test that must turn them away.
  auto seqLow = frame('\x1f', 'D', "hi", 3);
  // The smallest normal LEN is 3, for SEQ, TYPE and a one-character check. '!' is 1 and '"' is 2,
  // so neither can be a length; 0 is taken by the long form. Noise with no SOH in it is passed
  // over and ends as a timeout, not as a bad packet.
  const Case cases[] = {
      {"LEN '!' is damaged", 1, {kSOH, '!', ' ', 'Y', 'x', '\r'}, "bad packet"},
      {"LEN '\"' is damaged", 1, {kSOH, '"', ' ', 'Y', 'x', '\r'}, "bad packet"},
      {"a NAK is read with all its body as check", 1, nak3, "N 5 "},
      {"a NAK of four bytes is damaged", 1, nak4, "bad packet"},
      {"a type-1 answer while type 3 is in force", 3, y1, "Y 3 ok"},
      {"a Send-Init always has a type-1 check", 3, s1, "S 0 ~"},
      {"a SOH inside a packet restarts on it", 3, resync, "D 2 hi"},
      {"a flipped data byte", 3, flipped, "bad packet"},
      {"sequence 64 is damage", 3, seq64, "bad packet"},
      {"a control byte as sequence is damage", 3, seqLow, "bad packet"},
      {"silence", 1, {}, "filexfer: timed out"},
      {"noise only", 1, {'a', 'b', '\r'}, "filexfer: timed out"},
  };
  // Folds packet and error into one string, so that a case can expect either with the same
  // comparison.
  auto show = [](const base::Result<kpkt>& got) {
    return got ? fmt::format("{:c} {} {}", static_cast<char>(got->typ), got->seq, str(got->data)) : got.error().Text();
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Byte by byte from a plain port, and in runs from a buffered one.
    Bench b;
    b.k.chk = c.chk;
    b.port.push(c.in);
    EXPECT_EQ(show(b.k.recvPkt(50ms)), c.want);
    FeedPort fp;
    fp.Feed(c.in);
    kermit k(base::Deadline(), fp, Options{});
    k.chk = c.chk;
    EXPECT_EQ(show(k.recvPkt(50ms)), c.want);
  }
}

// Whether an answer is already here, asked of the port's buffer: what comes
// before a SOH (the end-of-line of the answer just read, noise) is no answer.
TEST(KermitRecvPkt, ArrivedLooksForTheStartOfAPacket) {
  auto y = frame('#', 'Y', "", 3);
  // The split falls after SOH, LEN and SEQ, in the middle of the header. One SOH must be enough
  // for arrived() to say yes, though the packet cannot be read until the tail has come.
  std::vector<uint8_t> head(y.begin(), y.begin() + 3), tail(y.begin() + 3, y.end());
  auto cat = [](std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  struct Case {
    const char* name;
    std::vector<uint8_t> first, then;  // in the buffer at the first look, and fed after it
    bool want;                         // the first look's answer
  };
  const Case cases[] = {
      {"nothing", {}, y, false},
      {"an end-of-line", {'\r'}, y, false},
      {"noise", {'a', 'b', '\r'}, y, false},
      {"an end-of-line, noise, an answer", cat({'\r', 'x'}, y), {}, true},
      {"the start of an answer", cat({'\r'}, head), tail, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FeedPort fp;
    fp.Feed(c.first);
    kermit k(base::Deadline(), fp, Options{});
    k.chk = 3;
    // The first look may drop bytes ahead of a SOH but must leave the SOH and what follows in
    // place, or the recvPkt below would lose the packet.
    EXPECT_EQ(k.arrived(), c.want);
    // Nothing the answer needs was passed over.
    fp.Feed(c.then);
    // True in each case by now: either the answer was there from the start or it has just been
    // fed. In the first and last rows this also shows that a second look does no harm to what the
    // first one saw.
    EXPECT_TRUE(k.arrived());
    auto got = k.recvPkt(50ms);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(got->typ, 'Y');
    EXPECT_EQ(got->seq, 3);
  }
  // A port that cannot say has nothing waiting as far as we know.
  Bench b;
  b.port.push(y);
  // The packet is there to be read, yet the answer is no. A caller must therefore take false as
  // "not known to be here" and still wait in recvPkt.
  EXPECT_FALSE(b.k.arrived());
}

TEST(KermitRecvPkt, LongPacketLimits) {
  // n is the long form's length, data plus check. It must leave room for the check, so 0 is
  // refused and 1 means no data. The upper limit is 9100, whose digits are 95 and 75 since 95·95 +
  // 75 = 9100; 9101 is refused.
  for (int n : {0, 1, 9100, 9101}) {
    Bench b;
    // A space as LEN marks the long form and '#' is sequence 3. The header check is taken over
    // these five bytes and then becomes part of what the packet check covers.
    std::vector<uint8_t> h{' ', '#', 'D', tochar(n / 95), tochar(n % 95)};
    auto hc = kcheck(1, h);
    h.push_back(hc[0]);
    std::vector<uint8_t> data(static_cast<size_t>(std::max(n - 1, 0)), 'z');
    std::vector<uint8_t> all = h;
    all.insert(all.end(), data.begin(), data.end());
    auto c = kcheck(1, all);
    all.insert(all.end(), c.begin(), c.end());
    // SOH goes in last because neither check includes it.
    all.insert(all.begin(), kSOH);
    b.port.push(all);
    auto got = b.k.recvPkt(50ms);
    bool ok = n >= 1 && n <= 9100;
    EXPECT_EQ(static_cast<bool>(got), ok) << n;
    if (got) {
      EXPECT_EQ(got->data.size(), data.size());
    }
  }
}

TEST(KermitEncoding, Table) {
  struct Case {
    const char* name;
    // Zero means that the prefix is not in use, and its character is then ordinary data.
    uint8_t qbin, rept;
    std::vector<uint8_t> in;
    std::string enc;
  };
  // A control character is sent as '#' and the byte with bit 6 flipped: 13 ^ 64 = 77 is 'M', and
  // 0x7F ^ 64 = 0x3F is '?'. With no 8th-bit prefix the high bit stays on, so 0x81 becomes '#' and
  // 0xC1. With '&' it is taken off first: 0x81 gives '&', then 1 as "#A". A prefix character met
  // as data gets '#' in front and is not flipped.
  const Case cases[] = {
      {"8th bit without a prefix", 0, 0, {0x81}, "#\xC1"},
      {"8th bit with '&'", '&', 0, {0x81}, "&#A"},
      {"the control prefix doubled", 0, 0, {'#'}, "##"},
      {"'~' plain without a repeat prefix", 0, 0, {'~'}, "~"},
      {"'~' prefixed as the repeat prefix", 0, '~', {'~'}, "#~"},
      {"'&' prefixed as the 8th-bit prefix", '&', 0, {'&'}, "#&"},
      {"DEL", 0, 0, {0x7F}, "#?"},
      {"CR and NUL", 0, 0, {13, 0}, "#M#@"},
      {"0xFF with '&'", '&', 0, {0xFF}, "&#?"},
      {"plain text", '&', '~', {'a', 'b'}, "ab"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bench b;
    b.k.qbin = c.qbin;
    b.k.rept = c.rept;
    EXPECT_EQ(str(b.k.encode(c.in)), c.enc);
    // Decoding has to undo encoding under the same prefixes. With others set, the same characters
    // would mean different bytes.
    auto back = b.k.decode(bytes(c.enc));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, c.in);
  }
}

TEST(KermitEncoding, RunsAndDecoding) {
  Bench b;
  b.k.rept = '~';
  std::vector<uint8_t> out;
  // A run is written as prefix, count and character, three characters for plain text, so three
  // equal bytes gain nothing and go out as they are. From four on it pays: '$' is 36 - 32 = 4.
  b.k.encodeRun(out, 'a', 3);
  EXPECT_EQ(str(out), "aaa");
  out.clear();
  b.k.encodeRun(out, 'a', 4);
  EXPECT_EQ(str(out), "~$a");
  out.clear();
  // 94 is the largest count one printable character can hold, and 94 + 32 is '~' itself. The
  // second '~' is therefore the count, and the repeated NUL follows it in its quoted form "#@".
  b.k.encodeRun(out, 0, 94);
  EXPECT_EQ(str(out), "~~#@");
  struct Case {
    const char* in;
    const char* want;  // nullptr: damaged
  };
  // The damaged ones break off after a prefix or a count, with nothing left for it to apply to. In
  // "~$x" the count 4 makes four x.
  const Case cases[] = {
      {"#?", "\x7F"}, {"##", "#"}, {"ab#", nullptr}, {"~", nullptr}, {"~$", nullptr}, {"~$x", "xxxx"},
      {"~ x", ""},  // a count of 0 writes nothing
  };
  for (const auto& c : cases) {
    auto got = b.k.decode(bytes(c.in));
    if (c.want == nullptr) {
      EXPECT_FALSE(got) << c.in;
    } else {
      ASSERT_TRUE(got) << c.in;
      EXPECT_EQ(str(*got), c.want) << c.in;
    }
  }
  b.k.qbin = '&';
  // '&' announces a byte whose high bit is to be set, and the data ends before that byte.
  EXPECT_FALSE(b.k.decode(bytes("a&")));
}

TEST(KermitParams, ParseParams) {
  // C-Kermit's: window 30, long packets of 3999, capabilities ^ (bit 0 clear).
  auto ck = parseParams(bytes("~/ @-#Y3~^>J)0___"));
  // Fields are read by position. '~' is 126 - 32 = 94, '/' is 15 seconds, '@' ^ 64 is 0 and '-' is
  // 13. QCTL, QBIN, CHKT and REPT stand for themselves; '^' is 62 and '>' is 30.
  EXPECT_EQ(ck.maxl, 94);
  EXPECT_EQ(ck.timeout, 15);
  EXPECT_EQ(ck.padc, 0);
  EXPECT_EQ(ck.eol, 13);
  EXPECT_EQ(ck.qbin, 'Y');
  EXPECT_EQ(ck.chkt, 3);
  EXPECT_EQ(ck.rept, '~');
  EXPECT_EQ(ck.capas, 62);
  EXPECT_EQ(ck.windo, 30);
  // Two base-95 digits: 'J' is 42 and ')' is 9, so 42·95 + 9 = 3999.
  EXPECT_EQ(ck.maxlx, 3999);
  // A second capability byte (the first has bit 0 set) moves WINDO along.
  auto two = parseParams(bytes("~/ @-#Y3~" "/" "\"" "$" "J)"));
  // '/' is 15, with bit 0 set, so '"' is one more capability byte. It is 2, bit 0 clear, and ends
  // the list; '$' after it is the window. The first byte alone is kept in capas.
  EXPECT_EQ(two.capas, unchar('/'));
  EXPECT_EQ(two.windo, 4);
  EXPECT_EQ(two.maxlx, 3999);
  // Only MAXL and TIME: the rest are defaults.
  auto shortInit = parseParams(bytes("E*"));
  // 'E' is 69 - 32 = 37 and '*' is 10. A peer may stop its parameters anywhere, and each field it
  // leaves out takes the default, not zero bytes read past the end.
  EXPECT_EQ(shortInit.maxl, 37);
  EXPECT_EQ(shortInit.timeout, 10);
  EXPECT_EQ(shortInit.chkt, 1);
  EXPECT_EQ(shortInit.qbin, ' ');
  EXPECT_EQ(shortInit.capas, 0);
  EXPECT_EQ(shortInit.maxlx, 0);
  // Out-of-range bytes keep the defaults.
  auto bad = parseParams(std::vector<uint8_t>{0x7F, ' ', 0x10, ' ', '@', ' ', 'Y', '9'});
  // 0x7F gives 95, one over the limit of 94; a time of 0, an end-of-line of 32, a space as control
  // prefix and '9' as check type are likewise refused. Each field falls back by itself, so one bad
  // byte does not spoil its neighbours.
  EXPECT_EQ(bad.maxl, 80);
  EXPECT_EQ(bad.timeout, 5);
  EXPECT_EQ(bad.eol, 13);
  EXPECT_EQ(bad.qctl, '#');
  EXPECT_EQ(bad.chkt, 1);
}

TEST(KermitParams, SettleTable) {
  struct Case {
    const char* name;
    const char* ours;
    const char* theirs;
    uint8_t qbin, rept;
    int chk, maxlx, slots;
    bool attrs;
  };
  // In the capability byte 8 stands for attributes, 4 for windows and 2 for long packets, and a
  // feature counts when both sides set its bit. '.' is 14, all three; '*' is 10, no windows, so
  // one slot whatever WINDO says; '"' is 2, long packets alone. "~~" as MAXLX is 94·95 + 94 =
  // 9024. Check types and repeat prefixes must be equal on both sides, or the plain choice is
  // taken: type 1 and no repeats.
  const Case cases[] = {
      {"only MAXL and TIME from the peer", "~/ @-#Y3~.$_", "~*", 0, 0, 1, 0, 1, false},
      {"Y against & settles on &", "~/ @-#Y3~", "~/ @-#&3~", '&', '~', 3, 0, 1, false},
      {"Y against Y: none", "~/ @-#Y3", "~/ @-#Y3", 0, 0, 3, 0, 1, false},
      {"& against N: none", "~/ @-#&3", "~/ @-#N3", 0, 0, 3, 0, 1, false},
      {"different checks fall to 1", "~/ @-#Y3~", "~/ @-#Y2~", 0, '~', 1, 0, 1, false},
      {"long packets with MAXLX 0 give 500", "~/ @-#Y3~.$J)", "~/ @-#Y3~*$  ", 0, '~', 3, 500, 1, true},
      {"the smaller window, long packets from theirs", "~/ @-#Y3~.$J)", "~/ @-#Y3~^>J)", 0, '~', 3, 3999, 4, true},
      {"windows need both", "~/ @-#Y3~*$J)", "~/ @-#Y3~^>J)", 0, '~', 3, 3999, 1, true},
      {"MAXLX capped at 9024", "~/ @-#Y3~\"$~~", "~/ @-#Y3~\"$~~", 0, '~', 3, 9024, 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bench b;
    // The order matters: our parameters first, the peer's second. The packet lengths used for
    // sending come from the second.
    b.k.settle(parseParams(bytes(c.ours)), parseParams(bytes(c.theirs)));
    EXPECT_EQ(b.k.qbin, c.qbin);
    EXPECT_EQ(b.k.rept, c.rept);
    EXPECT_EQ(b.k.chk, c.chk);
    EXPECT_EQ(b.k.maxlx, c.maxlx);
    EXPECT_EQ(b.k.slots, c.slots);
    EXPECT_EQ(b.k.attrs, c.attrs);
  }
}

TEST(KermitParams, Ours) {
  struct Case {
    const char* name;
    KermitOptions k;
    // Set when we answer a peer's Send-Init, empty when we speak first.
    std::optional<std::string> peer;
    const char* want;
  };
  KermitOptions p90;
  p90.Packet = 90;
  KermitOptions w1;
  w1.Window = 1;
  KermitOptions eight;
  eight.EightBit = true;
  KermitOptions plain;
  plain.NoRepeat = true;
  plain.NoAttributes = true;
  // The defaults end in '.' (8 + 4 + 2), '$' (a window of 4) and "J*", 42·95 + 10 = 4000. Packets
  // of 90 drop the 2 and leave ',' with " z", which is 0·95 + 90. In an answer the check type and
  // repeat prefix are the peer's own, echoed so that both sides agree. To its 'Y' we reply '&' if
  // we want 8th-bit prefixing and 'N' if not.
  const Case cases[] = {
      {"defaults", {}, std::nullopt, "~* @-#Y3~.$J*"},
      {"packets of 90: no long packets, MAXLX still written", p90, std::nullopt, "~* @-#Y3~,$ z"},
      {"window 1: no windows, WINDO '!'", w1, std::nullopt, "~* @-#Y3~*!J*"},
      {"asking for 8th-bit prefixing", eight, std::nullopt, "~* @-#&3~.$J*"},
      {"no repeats, no attributes", plain, std::nullopt, "~* @-#Y3 &$J*"},
      {"answering a peer that asks for &", {}, "~/ @-#&2~", "~* @-#Y2~.$J*"},
      {"answering Y with EightBit", eight, "~/ @-#Y1%", "~* @-#&1%.$J*"},
      {"answering Y without", {}, "~/ @-#Y1%", "~* @-#N1%.$J*"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bench b;
    b.k.k = c.k;
    std::optional<kparams> peer;
    if (c.peer) peer = parseParams(bytes(*c.peer));
    // A null pointer asks for our opening offer, anything else for an answer to it.
    EXPECT_EQ(str(b.k.ours(peer ? &*peer : nullptr)), c.want);
  }
}

TEST(KermitFit, NamesAndTexts) {
  Bench b;
  b.k.maxl = 20;  // room 20 - 2 - 1 = 17
  EXPECT_EQ(b.k.room(), 17);
  EXPECT_EQ(str(b.k.fitName("short.txt")), "short.txt");
  // The extension is kept when there is room: 17 - 4 for ".txt" leaves 13 characters of the stem.
  EXPECT_EQ(str(b.k.fitName("a-rather-long-name.txt")), "a-rather-long.txt");
  EXPECT_EQ(str(b.k.fitName("noextension-but-long")), "noextension-but-l");
  // Here the extension alone is too long to keep whole, so the name is cut at 17 like one without
  // an extension.
  EXPECT_EQ(str(b.k.fitName("x.a-very-long-extension")), "x.a-very-long-ext");
  // A control character takes two bytes and is never split; nor is UTF-8.
  EXPECT_EQ(str(b.k.fitText("0123456789abcdef\x01")), "0123456789abcdef");
  // Sixteen characters are used and one place is left. The last letter is two bytes, C3 and A9,
  // and half of it must not go out, so the place stays empty.
  EXPECT_EQ(str(b.k.fitText("0123456789abcdef\xC3\xA9")), "0123456789abcdef");
}

// The sender against the scripted receiver.
SendFile file(std::string name, std::vector<uint8_t> data) {
  // Taken before the data is moved into the reader.
  auto size = static_cast<int64_t>(data.size());
  return SendFile{std::move(name), size, std::nullopt, 0, std::make_shared<BytesReader>(std::move(data))};
}

Options quick() {
  Options o;
  o.Timeout = 1s;
  return o;
}

// The file data the fake received, in order of arrival of new packets.
std::string dataOf(const FakePeer& f) {
  // Joins the data packets in seen as they stand. A resent packet would be added again, so this
  // suits tests without resends.
  std::string d;
  for (const auto& s : f.seen) {
    if (s.typ == 'D') d += s.data;
  }
  return d;
}

TEST(KermitSend, BatchShapes) {
  FakePeer f;
  std::vector<uint8_t> run(200, 'q');
  std::vector<KermitOutcome> out;
  auto err = SendKermit(base::Deadline(), f.port, {file("empty", {}), file("run", run)}, quick(), &out);
  ASSERT_FALSE(err) << err.Text();
  // An empty file has no data packet at all: F, A and then Z. The indexes used below follow from
  // this string, with the second file's data at 6.
  EXPECT_EQ(f.types(), "SFAZFADZB");
  EXPECT_EQ(f.seen[1].data, "empty");
  // Attributes are a letter, a length character and a value: '1' with "0" is the size in bytes,
  // '!' with "0" the size in K, and '"' with "B8" says binary. '!' as a length is 1 and '"' is 2.
  EXPECT_EQ(f.seen[2].data, std::string("1!0!!0\"\"B8"));
  EXPECT_EQ(f.seen[3].data, "");
  // 200 equal bytes: runs of 94, 94 and 12.
  EXPECT_EQ(str(f.seen[6].raw), "~~q~~q~,q");
  EXPECT_EQ(f.seen[6].data, std::string(200, 'q'));
  EXPECT_EQ(out, (std::vector<KermitOutcome>{KermitOutcome::Sent, KermitOutcome::Sent}));
  // Sequence numbers run through the batch.
  for (size_t i = 0; i < f.seen.size(); i++) EXPECT_EQ(f.seen[i].seq, static_cast<int>(i));
}

TEST(KermitSend, RefusalsAndInterrupts) {
  struct Case {
    const char* name;
    const char* answerA;  // to the first file's attributes
    const char* answerD;  // to its first data packet
    const char* types;
    std::vector<KermitOutcome> out;
  };
  using O = KermitOutcome;
  // Four data packets have gone out by the time the answer to the first is read, so an interrupt
  // shows as DDDD and then Z. X goes on with the next F, while Z leads straight to B and leaves
  // the second file unsent.
  const Case cases[] = {
      {"attributes refused", "N", "", "SFAZFADZB", {O::Refused, O::Sent}},
      {"X: skip this file", "", "X", "SFADDDDZFADZB", {O::Interrupted, O::Sent}},
      {"Z: skip the rest", "", "Z", "SFADDDDZB", {O::Interrupted, O::NotSent}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakePeer f;
    f.policy = [&](FakePeer& p, const Seen& s) {
      // S, F and A take numbers 0, 1 and 2, so these two tests pick the first file's packets
      // alone. The second file gets plain acknowledgements.
      if (s.typ == 'A' && s.seq == 2) return p.ack(s, c.answerA);
      if (s.typ == 'D' && s.seq == 3) return p.ack(s, c.answerD);
      p.ack(s);
    };
    f.init = "I/ @-#Y3~,$";  // MAXL 41, window 4: four packets go out before the first answer
    std::vector<KermitOutcome> out;
    // A thousand bytes at 36 or fewer a packet need far more than one window, so there is still
    // data to hold back when the answer arrives.
    auto err = SendKermit(base::Deadline(), f.port, {file("a", rig::RandomBytes(1000, 1)), file("b", {1})}, quick(), &out);
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(f.types(), c.types);
    // The first file's end says "D" (discard) every time.
    auto z = std::find_if(f.seen.begin(), f.seen.end(), [](const Seen& s) { return s.typ == 'Z'; });
    ASSERT_NE(z, f.seen.end());
    EXPECT_EQ(z->data, "D");
    EXPECT_EQ(out, c.out);
    // Packets read and framed ahead of the interrupt never went out: the
    // numbers run on from the last one sent.
    for (size_t i = 0; i < f.seen.size(); i++) EXPECT_EQ(f.seen[i].seq, static_cast<int>(i)) << f.types();
  }
}

TEST(KermitSend, InitAnsweredWithNakForOneMeansDefaults) {
  FakePeer f;
  f.policy = [](FakePeer& p, const Seen& s) {
    // A NAK for packet 1 says that the peer is waiting for 1 and so has packet 0. It carries no
    // parameters, which leaves the sender with nothing to settle from.
    if (s.typ == 'S') return p.push(1, 'N', {}, 1);
    p.ack(s);
  };
  auto err = SendKermit(base::Deadline(), f.port, {file("a", bytes("hello"))}, quick());
  ASSERT_FALSE(err) << err.Text();
  // Defaults: no attributes, type-1 checks (the fake keeps type 1 too).
  EXPECT_EQ(f.types(), "SFDZB");
  EXPECT_EQ(dataOf(f), "hello");
}

TEST(KermitSend, UnansweredEndOfTransmissionStillSucceeds) {
  FakePeer f;
  f.policy = [](FakePeer& p, const Seen& s) {
    if (s.typ != 'B') p.ack(s);
  };
  auto err = SendKermit(base::Deadline(), f.port, {file("a", bytes("x"))}, quick());
  EXPECT_FALSE(err) << err.Text();
  // Z was acknowledged, so the file is known to be complete. B is repeated twice and then given up
  // without an error.
  EXPECT_EQ(f.types(), "SFADZBBB");
}

TEST(KermitSend, TinyPacketsFailWithTheSentence) {
  FakePeer f;
  f.init = "'/ @-#&3";  // MAXL 7, check 3: room for 2 bytes
  KermitOptions k;
  // Our '&' and the peer's '&' settle on 8th-bit prefixing. 0x81 then needs three characters,
  // "&#A", which can never fit the room of 7 - 2 - 3 = 2 and must not be split.
  k.EightBit = true;
  Options o = quick();
  o.Kermit = k;
  std::vector<KermitOutcome> out;
  auto err = SendKermit(base::Deadline(), f.port, {file("abc.txt", {0x81})}, o, &out);
  // The text is compared without checking err first: a success would have an empty text and fail
  // here as well.
  EXPECT_EQ(err.Text(), "kermit: the other end's packet size is too small to send data");
  // The name was cut to fit; the error packet went out.
  EXPECT_EQ(f.seen[1].data, "ab");
  EXPECT_EQ(f.seen.back().typ, 'E');
  EXPECT_EQ(out[0], KermitOutcome::NotSent);
}

TEST(KermitSend, OneSlotNakForTheNextPacketAcknowledges) {
  FakePeer f;
  f.init = "~/ @-#Y3~";  // no capabilities: one slot
  f.policy = [](FakePeer& p, const Seen& s) {
    // With one slot, a NAK for n + 1 can only come from a peer that has n, so it counts as the
    // answer to n. The numbers run modulo 64, hence the wrap. That D appears once in the types
    // below shows that nothing was resent.
    if (s.typ == 'D') return p.push((s.seq + 1) % 64, 'N', {});
    p.ack(s);
  };
  auto err = SendKermit(base::Deadline(), f.port, {file("a", bytes("hello"))}, quick());
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(f.types(), "SFDZB");
}

TEST(KermitSend, WindowKeepsSlotsOutAndResendsOnlyTheOldest) {
  FakePeer f;
  f.init = "I/ @-#Y3~,$";  // MAXL 41 (36 bytes a packet), window 4
  int dataSeen = 0;
  bool silent = true;
  std::vector<int> held;
  f.policy = [&](FakePeer& p, const Seen& s) {
    if (s.typ != 'D') return p.ack(s);
    dataSeen++;
    // Holds the numbers as they came, repeats included: 3 is the first data packet because S, F
    // and A took 0 to 2.
    held.push_back(s.seq);
    if (silent) {
      // Nothing answered for the first four: the window is full; the
      // timeout resends only the oldest, then answers come out of order.
      if (dataSeen == 5) {
        silent = false;
        EXPECT_EQ(held, (std::vector<int>{3, 4, 5, 6, 3}));
        // 5 and 4 are answered while 3 is still out, so the window cannot move until 3 is
        // answered. The sender must note each answer by its number and ignore the second 4.
        for (int q : {5, 4, 3, 6, 4}) p.push(q, 'Y', {});  // the second 4 is for a packet no longer out
      }
      return;
    }
    p.ack(s);
  };
  auto data = rig::RandomBytes(600, 7);
  std::vector<KermitOutcome> out;
  Options o = quick();
  int64_t last = 0;
  // Keeps the last report, which must be the whole file even though packets were resent and
  // answered out of order.
  o.Progress = [&](const Progress& pr) { last = pr.Done; };
  auto err = SendKermit(base::Deadline(), f.port, {file("a", data)}, o, &out);
  ASSERT_FALSE(err) << err.Text();
  std::string got;
  // Marks sequence numbers already counted, so the resent 3 is not added twice. This works because
  // the file is too short for the numbers to wrap: even at two characters a byte, 18 bytes fit a
  // packet and 600 bytes take 34 packets, below 64.
  std::vector<bool> have(64);
  for (const auto& s : f.seen) {
    if (s.typ == 'D' && !have[static_cast<size_t>(s.seq)]) {
      have[static_cast<size_t>(s.seq)] = true;
      got += s.data;
    }
  }
  EXPECT_EQ(got, str(data));
  EXPECT_EQ(last, 600);
  EXPECT_EQ(out[0], KermitOutcome::Sent);
}

TEST(KermitSend, ErrorsAndRetries) {
  struct Case {
    const char* name;
    std::function<void(FakePeer&, const Seen&)> policy;
    const char* want;
    bool sentError;
  };
  // In the last two rows the packet named is 3, the first after S, F and A. Silence and repeated
  // NAKs use up the same number of tries but are reported in different words. The text of a peer's
  // error packet is trimmed before it is passed on.
  const Case cases[] = {
      {"silence", [](FakePeer&, const Seen&) {}, "filexfer: too many errors: no answer to the S packet", true},
      {"an error packet", [](FakePeer& p, const Seen& s) {
         if (s.typ == 'F') return p.push(s.seq, 'E', bytes("  Disk full \r\n"));
         p.ack(s);
       }, "filexfer: transfer cancelled by the other end: Disk full", false},
      {"data never acknowledged", [](FakePeer& p, const Seen& s) {
         if (s.typ != 'D') p.ack(s);
       }, "filexfer: too many errors: no answer to data packet 3", true},
      {"data always NAKed", [](FakePeer& p, const Seen& s) {
         if (s.typ == 'D') return p.push(s.seq, 'N', {});
         p.ack(s);
       }, "filexfer: too many errors: data packet 3 was not acknowledged", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakePeer f;
    f.policy = c.policy;
    Options o = quick();
    // Short, because the silent cases wait out each of their tries in full.
    o.Timeout = 10ms;
    o.MaxRetries = 3;
    auto err = SendKermit(base::Deadline(), f.port, {file("a", bytes("hello"))}, o);
    EXPECT_EQ(err.Text(), c.want);
    // An error packet goes out when we give up ourselves. When the peer has sent one, it has
    // already stopped and gets none back.
    EXPECT_EQ(!f.seen.empty() && f.seen.back().typ == 'E', c.sentError);
    if (c.sentError) {
      EXPECT_EQ(f.seen.back().data, "transfer failed");
    }
  }
}

TEST(KermitSend, CancelSendsCancelled) {
  FakePeer f;
  base::Deadline ctx;
  f.policy = [&](FakePeer& p, const Seen& s) {
    // Cancels from inside our own write of F. F is still acknowledged, so it must be the cancelled
    // deadline that stops the transfer and not a missing answer.
    if (s.typ == 'F') ctx.Cancel();
    p.ack(s);
  };
  auto err = SendKermit(ctx, f.port, {file("a", bytes("hello"))}, quick());
  EXPECT_TRUE(base::Is(err, ErrCancelled)) << err.Text();
  EXPECT_EQ(f.seen.back().typ, 'E');
  EXPECT_EQ(f.seen.back().data, "cancelled");
}

// Our sender and receiver joined back to back in memory, each on its own
// task: answers arrive while packets are framed and in bunches, the way a
// real line gives them, through ports that buffer what came in.
TEST(KermitSend, OurReceiverOverAMemoryLine) {
  struct Case {
    const char* name;
    int packet, window, check;
  };
  const Case cases[] = {
      {"window 1, packets of 90, check 1", 90, 1, 1},
      {"window 4, packets of 4000, check 3", 4000, 4, 3},
      {"window 31, packets of 9024, check 2", 9024, 31, 2},
  };
  std::vector<uint8_t> mixed = rig::RandomBytes(300000, 5);
  // Long runs inside random data: 5000 zeros make 53 runs of 94 and one of 18, and they begin and
  // end away from any packet boundary the test could rely on. The 0xFF bytes put a run at the very
  // end of the file.
  mixed.insert(mixed.begin() + 1000, 5000, 0);
  mixed.insert(mixed.end(), 777, 0xFF);
  const std::vector<std::pair<std::string, std::vector<uint8_t>>> files = {
      {"mixed.bin", mixed}, {"empty", {}}, {"small.txt", bytes("hello")}, {"zeros", std::vector<uint8_t>(200000, 0)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MemLine line;
    Options o;
    o.Timeout = 5s;
    o.Kermit.Packet = c.packet;
    o.Kermit.Window = c.window;
    o.Kermit.Check = c.check;
    // Written by the receiver's task, so neither this nor received may be read here before the
    // join.
    Received got;
    std::pair<int, base::Error> received;
    std::thread receiver([&] {
      Options r = o;
      // The sender may have put its Send-Init on the line before the receiver starts. Keeping the
      // input spares a needless NAK and a second round.
      r.KeepInput = true;
      received = ReceiveKermit(base::Deadline(), line.b, got.open(), r);
    });
    std::vector<SendFile> send;
    for (const auto& [name, data] : files) send.push_back(file(name, data));
    std::vector<KermitOutcome> out;
    auto err = SendKermit(base::Deadline(), line.a, send, o, &out);
    // The join comes before the assertions because a failed ASSERT leaves the test, and destroying
    // a thread that was not joined ends the whole program.
    receiver.join();
    ASSERT_FALSE(err) << err.Text();
    ASSERT_FALSE(received.second) << received.second.Text();
    EXPECT_EQ(received.first, static_cast<int>(files.size()));
    ASSERT_EQ(got.files.size(), files.size());
    for (size_t i = 0; i < files.size(); i++) {
      EXPECT_EQ(out[i], KermitOutcome::Sent) << files[i].first;
      EXPECT_EQ(got.files[i].name, files[i].first);
      EXPECT_EQ(got.files[i].size, static_cast<int64_t>(files[i].second.size())) << files[i].first;
      EXPECT_TRUE(got.files[i].data == files[i].second) << files[i].first;
      EXPECT_TRUE(got.files[i].ok) << files[i].first;
    }
  }
}

}  // namespace
}  // namespace filexfer

namespace filexfer {
namespace {

using namespace std::chrono_literals;
using namespace filexfer::testing;

// One packet of a scripted sender: its data encoded by the fake unless raw.
struct Pk {
  char typ;
  int seq;
  std::string data;
  // Set for attribute packets, whose text is already in its line form and must not be encoded.
  bool raw = false;
};

// A scripted sender: `steps[k]` goes out after our k-th answer (any packet
// we write); the Send-Init (`init` field) is taken on when we answer it.
void script(FakePeer& f, std::vector<std::vector<Pk>> steps) {
  f.init = "~/ @-#Y3~.$J*";
  // The state lives in the closure and lasts for the whole transfer: k counts the packets we have
  // written, and settled says whether the fake has taken on the parameters.
  f.policy = [steps = std::move(steps), k = size_t(0), settled = false](FakePeer& p, const Seen& s) mutable {
    // The answer to the Send-Init carries our parameters. The fake settles on them before it sends
    // the next step, because that step must already use the agreed prefixes and check. Later
    // answers numbered 0 do not settle again.
    if (!settled && s.typ == 'Y' && s.seq == 0) {
      settled = true;
      p.mirror.settle(parseParams(bytes(p.init)), parseParams(s.raw));
    }
    if (k < steps.size()) {
      for (const auto& pk : steps[k]) {
        auto d = pk.raw || pk.typ == 'S' ? bytes(pk.data) : p.mirror.encode(pk.data);
        // A Send-Init has a type-1 check even when repeated after another type was settled.
        p.push(pk.seq, static_cast<uint8_t>(pk.typ), d, pk.typ == 'S' ? 1 : 0);
      }
    }
    // Counts each packet we write, NAKs too, so a script needs an empty step for an answer that
    // should bring nothing.
    k++;
  };
}

// What we wrote, as "Y0 N3 Y4:X" (type, sequence, and data when there is some).
std::string answers(const FakePeer& f) {
  std::string out;
  for (const auto& s : f.seen) {
    if (!out.empty()) out += ' ';
    out += fmt::format("{:c}{}", static_cast<char>(s.typ), s.seq);
    // The answer to a Send-Init is shown without its parameters.
    if (s.typ != 'Y' || s.raw.size() < 13) {
      if (!s.data.empty()) out += ":" + s.data;
    }
  }
  return out;
}

Options keep() {
  Options o;
  o.Timeout = 1s;
  // The tests put the Send-Init on the port before the receiver starts, and a purge at the start
  // would throw it away.
  o.KeepInput = true;
  return o;
}

std::vector<Pk> init() { return {{'S', 0, "~/ @-#Y3~.$J*"}}; }

TEST(KermitReceive, KeepInputKeepsAWaitingSendInit) {
  for (bool kept : {true, false}) {
    SCOPED_TRACE(kept ? "kept" : "purged");
    FakePeer f;
    // Without KeepInput the waiting Send-Init is dropped; our NAK brings it
    // again, so the script starts one answer later.
    script(f, {kept ? std::vector<Pk>{{'F', 1, "a"}} : init(), {{'F', 1, "a"}}, {{'Z', 2, ""}}, {{'B', 3, ""}}});
    f.port.push(f.mirror.build(0, 'S', bytes("~/ @-#Y3~.$J*"), 1));
    Options o = keep();
    o.KeepInput = kept;
    Received got;
    auto [n, err] = ReceiveKermit(base::Deadline(), f.port, got.open(), o);
    ASSERT_FALSE(err) << err.Text();
    // With the input kept, the script's second F is a repeat of packet 1. It is acknowledged again
    // and opens no second file, so the count is 1 both ways.
    EXPECT_EQ(n, 1);
    EXPECT_EQ(answers(f).substr(0, 2), kept ? "Y0" : "N0");
  }
}

// Plays a scripted sender against the receiver and compares three things: the answers in order,
// the files stored and the final error. A case that fails must also close its open file as
// incomplete and send an E.
TEST(KermitReceive, Batches) {
  using O = std::optional<std::string>;
  struct Case {
    const char* name;
    std::vector<std::vector<Pk>> steps;  // after our answer to the Send-Init
    const char* answers;
    int files;
    std::vector<std::pair<std::string, O>> got;  // name, data (nullopt: closed incomplete)
    const char* err = "";
    Options opt = keep();
  };
  Options literal = keep();
  literal.Kermit.LiteralNames = true;
  // In the window case packet 3 arrives before 2, so the answers are Y3 N2, then Y4 N2 for packet
  // 4, and Y2 once the gap is filled. The four empty steps stand for the first four of these; the
  // Z goes out after Y2. In the split line end case a CR at the end of a packet must be held back
  // until the next byte shows whether an LF follows it.
  const Case cases[] = {
      {"attributes, data, end",
       {{{'F', 1, "a"}}, {{'A', 2, "1!5", true}}, {{'D', 3, "hello"}}, {{'Z', 4, ""}}, {{'B', 5, ""}}},
       "Y0 Y1 Y2 Y3 Y4 Y5", 1, {{"a", "hello"}}},
      {"a repeated Send-Init settles the same",
       {init(), {{'F', 1, "a"}}, {{'D', 2, "x"}}, {{'Z', 3, ""}}, {{'B', 4, ""}}},
       "Y0 Y0 Y1 Y2 Y3 Y4", 1, {{"a", "x"}}},
      {"no attributes: opened at the first data; an empty one at its end",
       {{{'F', 1, "a"}}, {{'D', 2, "xy"}}, {{'Z', 3, ""}}, {{'F', 4, "e"}}, {{'Z', 5, ""}}, {{'B', 6, ""}}},
       "Y0 Y1 Y2 Y3 Y4 Y5 Y6", 2, {{"a", "xy"}, {"e", ""}}},
      {"Z with D closes as incomplete",
       {{{'F', 1, "a"}}, {{'D', 2, "xy"}}, {{'Z', 3, "D"}}, {{'B', 4, ""}}},
       "Y0 Y1 Y2 Y3 Y4", 0, {{"a", std::nullopt}}},
      {"window: n+1, n+2, n written in order",
       {{{'F', 1, "a"}}, {{'D', 3, "bb"}, {'D', 4, "cc"}, {'D', 2, "aa"}}, {}, {}, {}, {}, {{'Z', 5, ""}}, {{'B', 6, ""}}},
       "Y0 Y1 Y3 N2 Y4 N2 Y2 Y5 Y6", 1, {{"a", "aabbcc"}}},
      {"an old packet is acknowledged again and not written twice",
       {{{'F', 1, "a"}}, {{'D', 2, "aa"}}, {{'D', 2, "aa"}}, {{'Z', 3, ""}}, {{'B', 4, ""}}},
       "Y0 Y1 Y2 Y2 Y3 Y4", 1, {{"a", "aa"}}},
      {"a text file is stored with LF line ends; its size counts the sender's",
       {{{'F', 1, "t"}}, {{'A', 2, "1!2\"#AMJ", true}}, {{'D', 3, "a\r\n"}}, {{'Z', 4, ""}}, {{'B', 5, ""}}},
       "Y0 Y1 Y2 Y3 Y4 Y5", 1, {{"t", "a\n"}}},
      {"a text line end split across packets; a lone CR and a last CR stay",
       {{{'F', 1, "t"}},
        {{'A', 2, "\"#AMJ", true}},
        {{'D', 3, "a\r"}},
        {{'D', 4, "\nb\rc\r"}},
        {{'D', 5, "\r\n\r"}},
        {{'Z', 6, ""}},
        {{'B', 7, ""}}},
       "Y0 Y1 Y2 Y3 Y4 Y5 Y6 Y7", 1, {{"t", "a\nb\rc\r\n\r"}}},
      {"a binary file keeps its CR LF",
       {{{'F', 1, "b"}}, {{'A', 2, "\"\"B8", true}}, {{'D', 3, "a\r\n"}}, {{'Z', 4, ""}}, {{'B', 5, ""}}},
       "Y0 Y1 Y2 Y3 Y4 Y5", 1, {{"b", "a\r\n"}}},
      {"size mismatch",
       {{{'F', 1, "a"}}, {{'A', 2, "1\"10", true}}, {{'D', 3, "twelve bytes"}}, {{'Z', 4, ""}}},
       "Y0 Y1 Y2 Y3 Y4 E0:transfer failed", 0, {{"a", std::nullopt}},
       "filexfer: protocol error: a is 12 bytes, the sender said 10"},
      {"names in capitals become small; mixed case stays",
       {{{'F', 1, "README.TXT"}}, {{'Z', 2, ""}}, {{'F', 3, "ReadMe.txt"}}, {{'Z', 4, ""}}, {{'B', 5, ""}}},
       "Y0 Y1 Y2 Y3 Y4 Y5", 2, {{"readme.txt", ""}, {"ReadMe.txt", ""}}},
      {"literal names keep capitals",
       {{{'F', 1, "dir/README.TXT"}}, {{'Z', 2, ""}}, {{'B', 3, ""}}},
       "Y0 Y1 Y2 Y3", 1, {{"README.TXT", ""}}, "", literal},
      {"an end of batch inside a file fails",
       {{{'F', 1, "a"}}, {{'D', 2, "xy"}}, {{'B', 3, ""}}},
       "Y0 Y1 Y2 E0:transfer failed", 0, {{"a", std::nullopt}},
       "filexfer: protocol error: the batch ended in the middle of a"},
      {"a name with nothing usable in it",
       {{{'F', 1, "dir/.."}}},
       "Y0 E0:transfer failed", 0, {}, "filexfer: protocol error: the file has no usable name"},
      {"an error packet from the sender",
       {{{'F', 1, "a"}}, {{'E', 2, "disk gone"}}},
       "Y0 Y1", 0, {}, "filexfer: transfer cancelled by the other end: disk gone"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakePeer f;
    script(f, c.steps);
    f.port.push(f.mirror.build(0, 'S', bytes("~/ @-#Y3~.$J*"), 1));
    Received got;
    auto [n, err] = ReceiveKermit(base::Deadline(), f.port, got.open(), c.opt);
    EXPECT_EQ(err.Text(), c.err);
    EXPECT_EQ(n, c.files);
    EXPECT_EQ(answers(f), c.answers);
    // An assertion, since the loop below indexes both lists by the same count.
    ASSERT_EQ(got.files.size(), c.got.size());
    for (size_t i = 0; i < c.got.size(); i++) {
      EXPECT_EQ(got.files[i].name, c.got[i].first);
      // Exactly one close for each file opened, whether it ended well, was discarded or broke off
      // with an error. ok then tells which kind of close it was.
      EXPECT_EQ(got.files[i].closes, 1);
      EXPECT_EQ(got.files[i].ok, c.got[i].second.has_value());
      if (c.got[i].second) {
        // What was stored, which for text differs from what was sent: "a", CR, LF arrive as three
        // bytes and two are kept.
        EXPECT_EQ(str(got.files[i].data), *c.got[i].second);
      }
    }
  }
}

TEST(KermitReceive, RefusedFiles) {
  struct Case {
    const char* name;
    std::vector<std::vector<Pk>> steps;
    const char* answers;
  };
  // Where a refusal can be said depends on when the file is opened. With attributes that is at A,
  // and the answer carries "N"; without them it is at the first data packet, and the answer
  // carries "X". Either way the sender closes with Z and "D", and the batch goes on.
  const Case cases[] = {
      {"refused at its attributes",
       {{{'F', 1, "a"}}, {{'A', 2, "1!2", true}}, {{'Z', 3, "D"}}, {{'B', 4, ""}}}, "Y0 Y1 Y2:N Y3 Y4"},
      {"refused at its first data",
       {{{'F', 1, "a"}}, {{'D', 2, "xy"}}, {{'Z', 3, "D"}}, {{'B', 4, ""}}}, "Y0 Y1 Y2:X Y3 Y4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakePeer f;
    script(f, c.steps);
    f.port.push(f.mirror.build(0, 'S', bytes("~/ @-#Y3~.$J*"), 1));
    int calls = 0;
    OpenFunc refuse = [&](const std::string&, int64_t, std::optional<TimePoint>,
                          uint32_t) -> base::Result<std::shared_ptr<Sink>> {
      calls++;
      // ErrFileSkipped refuses one file and is not a failure of the transfer, hence no error and a
      // count of 0 below.
      return base::Fail(ErrFileSkipped);
    };
    auto [n, err] = ReceiveKermit(base::Deadline(), f.port, refuse, keep());
    EXPECT_FALSE(err) << err.Text();
    EXPECT_EQ(n, 0);
    // Asked once: neither the data nor the Z may make the receiver try to open a refused file
    // again.
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(answers(f), c.answers);
  }
}

TEST(KermitReceive, NoSenderTimesOutAfterTheStartTimeout) {
  FakePeer f;
  Options o;
  // A NAK for packet 0 goes out each time 5 ms pass in silence, to prompt a sender that is slow to
  // start. The 30 ms limit leaves time for several, and at least two are expected.
  o.Timeout = 5ms;
  o.StartTimeout = 30ms;
  Received got;
  auto [n, err] = ReceiveKermit(base::Deadline(), f.port, got.open(), o);
  EXPECT_TRUE(base::Is(err, ErrTimedOut)) << err.Text();
  ASSERT_GE(f.seen.size(), 2u);
  EXPECT_EQ(f.seen[0].typ, 'N');
  EXPECT_EQ(f.seen[0].seq, 0);
}

TEST(KermitAttrs, Parse) {
  struct Case {
    const char* in;
    int64_t size;
    const char* stamp;  // local time, "" for none
  };
  // The length character is the length plus 32: '#' is 3, '1' is 17 for a date with seconds, '.'
  // is 14 without them and '(' is 8 for the date alone. ')' claims 9 where three are left, so that
  // field is dropped. The last input is written as two literals because the hex escape would
  // otherwise take in the digit after it.
  const Case cases[] = {
      {"1#123", 123, ""},
      {"1#12a", -1, ""},
      {"1!-", -1, ""},
      {"#120201213 12:34:56", -1, "20201213 12:34:56"},
      {"#.20201213 12:34", -1, "20201213 12:34:00"},
      {"#(20201213", -1, "20201213 00:00:00"},
      {"#(2020121x", -1, ""},
      {"!#9991\"42", 42, ""},  // other letters are skipped
      {"1)123", -1, ""},       // runs past the end
      {"1\x1f" "1", -1, ""},   // a length below 32 stops it
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    // -1 means size unknown. parseAttrs leaves both values alone when a field is missing or
    // malformed, so the caller has to set them first.
    int64_t size = -1;
    std::optional<TimePoint> t;
    parseAttrs(bytes(c.in), size, t);
    EXPECT_EQ(size, c.size);
    std::string got;
    if (t) {
      std::time_t secs = std::chrono::system_clock::to_time_t(*t);
      std::tm tm{};
      // Shown in local time because the attribute is read as local time; the comparison then holds
      // in any time zone.
      localtime_r(&secs, &tm);
      char buf[32];
      std::strftime(buf, sizeof buf, "%Y%m%d %H:%M:%S", &tm);
      got = buf;
    }
    EXPECT_EQ(got, c.stamp);
  }
}

TEST(KermitServer, GetAndCommands) {
  struct Case {
    const char* name;
    char cmd;  // 0: GET "*.txt"
    std::vector<std::string> args;
    std::vector<std::vector<Pk>> steps;  // after each of our packets, the first being the request
    const char* reply;
    const char* err;
    const char* first;  // our first packet as "type:data"
  };
  // Arguments follow the command letter, each with a length character: "/tmp" is "$/tmp" since '$'
  // is 4, and "/nope" is "%/nope". A long reply comes as a transfer of its own, with X in place of
  // F. The file sent after it is refused at its attributes, since a command has nowhere to store
  // one. The line end that closes a reply is taken off.
  const Case cases[] = {
      {"GET of a name the server lacks", 0, {}, {{{'E', 0, "File not found"}}}, "",
       "filexfer: transfer cancelled by the other end: File not found", "R:*.txt"},
      // Said twice, the second time with sequence 1: drained, never left on the line.
      {"a short reply", 'C', {"/tmp"}, {{{'Y', 0, "/tmp\r\n"}, {'Y', 1, "/tmp\r\n"}}}, "/tmp", "", "G:C$/tmp"},
      {"a refusal", 'C', {"/nope"}, {{{'E', 0, "Can't change directory"}}}, "",
       "filexfer: transfer cancelled by the other end: Can't change directory", "G:C%/nope"},
      {"a long reply, with a file refused", 'D', {},
       {{{'S', 0, "~/ @-#Y3~.$J*"}}, {{'X', 1, ""}}, {{'D', 2, "line one\r\n"}}, {{'Z', 3, ""}}, {{'F', 4, "f"}},
        {{'A', 5, "1!1", true}}, {{'Z', 6, "D"}}, {{'B', 7, ""}}},
       "line one", "", "G:D"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakePeer f;
    script(f, c.steps);
    std::string reply;
    base::Error err;
    Received got;
    // A GET yields files and no text, so reply stays empty here and its cases expect "".
    if (c.cmd == 0) {
      err = GetKermit(base::Deadline(), f.port, "*.txt", got.open(), keep()).second;
    } else {
      std::tie(reply, err) = KermitCommand(base::Deadline(), f.port, c.cmd, c.args, keep());
    }
    EXPECT_EQ(reply, c.reply);
    EXPECT_EQ(err.Text(), c.err);
    ASSERT_FALSE(f.seen.empty());
    EXPECT_EQ(fmt::format("{:c}:{}", static_cast<char>(f.seen[0].typ), f.seen[0].data), c.first);
    // No error packet goes back for the server's own.
    EXPECT_NE(f.seen.back().typ, 'E');
    // Whatever the server sent must have been read by now, or the next command would take a
    // leftover for its own answer.
    EXPECT_TRUE(f.port.in.empty());
    EXPECT_TRUE(got.files.empty());
  }
}

TEST(KermitServer, RequestsThatCannotFitAreRefusedBeforeSending) {
  FakePeer f;
  // An argument's length has to fit one character, and '~' is 94. This is tested ahead of the
  // total size, so 95 gets its own message.
  auto [reply, err] = KermitCommand(base::Deadline(), f.port, 'C', {std::string(95, 'd')}, keep());
  EXPECT_EQ(err.Text(), "kermit: an argument of a server command can be at most 94 bytes; this one has 95");
  // 82 is the letter, the length character and 80 of argument. A request goes out before anything
  // is settled, so the default packet of 80 applies: 80 - 2 - 1 = 77.
  auto [r2, err2] = KermitCommand(base::Deadline(), f.port, 'C', {std::string(80, 'd')}, keep());
  EXPECT_EQ(err2.Text(), "kermit: the command is too long to send to the server (82 bytes; at most 77 fit one packet)");
  Received got;
  // The size is counted after encoding: each control character takes two places, so 70 become 140.
  auto [n, err3] = GetKermit(base::Deadline(), f.port, std::string(70, '\x01'), got.open(), keep());
  EXPECT_EQ(err3.Text(), "kermit: the name to get is too long to send to the server (140 bytes; at most 77 fit one packet)");
  // All three were turned away before a single byte was written, so the server has seen nothing.
  EXPECT_TRUE(f.port.writes.empty());
}

}  // namespace
}  // namespace filexfer

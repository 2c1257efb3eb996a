/*
 * Checks the protocol at two levels. The control parser and the base64 decoder are called
 * directly, while whole commands go through a Rig: cmd() sends control keys and payload, take()
 * collects the replies gathered since the last call, and image(), shown() and k.state() expose
 * what was stored. Replies are compared as complete escape sequences, so a change of wording, key
 * order or terminator fails a test. Most tests start from a fresh Rig, because automatic ids,
 * memory totals and a pending chunked transfer carry over from one command to the next.
 */
#include "pkg/terminal/graphics/kitty.hpp"

#include <gtest/gtest.h>

#include "pkg/terminal/graphics/testsupport/kittyrig.hpp"

namespace terminal::graphics {
namespace {

using namespace kittytest;

// The full answer to a successful command that named image 5 and no placement or number.
const std::string OK5 = "\x1b_Gi=5;OK\x1b\\";

// Covers single control strings in a table first, then one command that mixes duplicates, defaults
// and signs.
TEST(KittyParse, Items) {
  struct Case {
    std::string control;
    bool ok;
    std::string err;
  };
  // The number cases sit on the edges of a signed 64-bit value: 9223372036854775807 parses and one
  // more is refused, while -9223372036854775808 still fits. One sign is accepted, two are not, and
  // a trailing space spoils the number.
  const Case cases[] = {
      {"a=T,f=100,i=5", true, ""},
      {"a=t,,i=5,", true, ""},          // empty items skipped
      {"i=+7,x=-3", true, ""},          // signs
      {"a=Tfoo", true, ""},             // one character; the rest ignored
      {"i=9223372036854775807", true, ""},
      {"x=-9223372036854775808", true, ""},
      {"x=abc", false, "bad number for x"},
      {"foo", false, "bad key"},
      {"i=", false, "bad key"},         // shorter than 3 bytes
      {"i=5,v", false, "bad key"},
      {"i=9223372036854775808", false, "bad number for i"},
      {"i=+-5", false, "bad number for i"},
      {"i=5 ", false, "bad number for i"},
  };
  for (const auto& c : cases) {
    auto got = parseKitty(c.control);
    EXPECT_EQ(got.has_value(), c.ok) << c.control;
    // The message is compared only when an error was both expected and received, since a
    // successful result has no error to read.
    if (!c.ok && !got) {
      EXPECT_EQ(got.error(), c.err) << c.control;
    }
  }
  auto c = parseKitty("a=Tz,i=5,i=6,o=z,x=-3");
  ASSERT_TRUE(c);
  // The second argument is the answer for an absent key: a is present and gives 'T', while t
  // further down was never sent and gives 'd'.
  EXPECT_EQ(c->chr('a', 't'), 'T');
  EXPECT_EQ(c->get('i'), 6);  // a later item replaces an earlier one
  EXPECT_EQ(c->chr('o', 0), 'z');
  EXPECT_EQ(c->get('x'), -3);
  EXPECT_FALSE(c->has('q'));
  EXPECT_EQ(c->chr('t', 'd'), 'd');
}

// Nothing in out means the text must be refused, which is different from the empty string that
// empty input gives.
TEST(KittyBase64, Tolerance) {
  struct Case {
    std::string in;
    std::optional<std::string> out;
  };
  // Padding ends a group rather than the text: YWI=YWI=YQ== gives ab, ab and a, so "ababa". A
  // group of one character fails with or without padding, because it holds 6 bits and a byte needs
  // 8. Carriage returns and line feeds are skipped, but a space is an error.
  const Case cases[] = {
      {"", std::string()},
      {"YWJj", std::string("abc")},
      {"YWI=", std::string("ab")},
      {"YWI", std::string("ab")},        // without padding
      {"YQ==", std::string("a")},
      {"YQ", std::string("a")},
      {"YW\r\nJj", std::string("abc")},  // line breaks ignored
      // Chunks padded one by one and gathered: padding inside the text.
      {"YWI=YWI=YQ==", std::string("ababa")},
      {"Y", std::nullopt},               // one character carries no byte
      {"Y=YWJj", std::nullopt},
      {"YW*j", std::nullopt},
      {"YW Jj", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = kittyBase64(c.in);
    // This has to be an ASSERT: the comparison below dereferences c.out, which is empty for the
    // refused inputs.
    ASSERT_EQ(got.has_value(), c.out.has_value()) << c.in;
    if (got) {
      EXPECT_EQ(std::string(got->begin(), got->end()), *c.out) << c.in;
    }
  }
}

// Every reply rule, byte for byte.
TEST(KittyReplies, ByteForByte) {
  // Three bytes are exactly one RGB pixel, so s=1,v=1 succeeds with f=24 and s=2,v=1, which needs
  // six bytes, gives ENODATA.
  const std::string px = b64("\x01\x02\x03");
  struct Case {
    std::string name, control, payload, want;
  };
  // Sizes are tested at two limits. A side of 16385 is refused as a bad size, while 16384 x 1025
  // has legal sides but holds 16384 pixels more than 16 Mi. That second size is answered EFBIG for
  // plain data and EINVAL for compressed data, so the two paths must keep their own codes.
  const Case cases[] = {
      {"stored", "a=t,f=24,s=1,v=1,i=5", px, OK5},
      {"no ids, no answer", "a=t,f=24,s=1,v=1", px, ""},
      {"quiet 1 success", "a=t,f=24,s=1,v=1,i=5,q=1", px, ""},
      {"quiet 1 error", "a=t,f=24,s=2,v=1,i=5,q=1", px, "\x1b_Gi=5;ENODATA:not enough image data\x1b\\"},
      {"quiet 2 error", "a=t,f=24,s=2,v=1,i=5,q=2", px, ""},
      {"number gets the automatic id first", "a=t,f=24,s=1,v=1,I=7", px, "\x1b_Gi=1073741825,I=7;OK\x1b\\"},
      {"placement id echoed", "a=t,f=24,s=1,v=1,i=5,p=3", px, "\x1b_Gi=5,p=3;OK\x1b\\"},
      {"query stores nothing", "a=q,f=24,s=1,v=1,i=31", px, "\x1b_Gi=31;OK\x1b\\"},
      {"file medium", "a=t,t=f,i=1", "", "\x1b_Gi=1;EPERM:only direct transmission is allowed, not files or shared memory\x1b\\"},
      {"shared memory", "a=T,t=s,i=1", "", "\x1b_Gi=1;EPERM:only direct transmission is allowed, not files or shared memory\x1b\\"},
      {"unknown action", "a=y,i=3", "", "\x1b_Gi=3;EINVAL:unsupported action\x1b\\"},
      {"no leading comma without i", "a=y,I=4", "", "\x1b_GI=4;EINVAL:unsupported action\x1b\\"},
      {"put of a missing image", "a=p,i=77", "", "\x1b_Gi=77;ENOENT:no such image\x1b\\"},
      {"not base64", "f=24,s=1,v=1,i=5", "AQ*D", "\x1b_Gi=5;EINVAL:the data isn't base64\x1b\\"},
      {"bad format", "f=8,s=1,v=1,i=5", px, "\x1b_Gi=5;EINVAL:unsupported format\x1b\\"},
      {"bad size", "f=24,s=16385,v=1,i=5", px, "\x1b_Gi=5;EINVAL:the size isn't right\x1b\\"},
      {"too many pixels", "f=24,s=16384,v=1025,i=5", px, "\x1b_Gi=5;EFBIG:the image is too big\x1b\\"},
      {"too many pixels compressed", "f=24,o=z,s=16384,v=1025,i=5", b64(zlibOf("abc")),
       "\x1b_Gi=5;EINVAL:the size isn't right\x1b\\"},
      {"not zlib", "f=24,o=z,s=1,v=1,i=5", b64("not a zlib stream"), "\x1b_Gi=5;EINVAL:the data isn't zlib\x1b\\"},
      {"not a PNG", "f=100,i=5", b64("GIF89a..."), "\x1b_Gi=5;EINVAL:not a PNG\x1b\\"},
      {"parse failure is silent", "i=5,x=abc", px, ""},
      {"bad key is silent", "i=5,foo", px, ""},
      {"delete never answers", "a=d,d=i,i=5", "", ""},
  };
  for (const auto& c : cases) {
    // A new Rig for each case keeps the expected ids fixed: the I=7 case gets 1073741825 only
    // because no earlier image took the first automatic id.
    Rig r;
    // cmd() is true even for commands that fail to parse: they are consumed as kitty commands and
    // merely go unanswered.
    EXPECT_TRUE(r.cmd(c.control, c.payload)) << c.name;
    EXPECT_EQ(r.take(), c.want) << c.name;
  }
}

TEST(KittyReplies, AutomaticIdWithoutAnswer) {
  Rig r;
  r.cmd("a=t,f=24,s=1,v=1", b64("\x01\x02\x03"));
  EXPECT_EQ(r.take(), "");
  const kimage* im = r.image(0x40000001);
  ASSERT_NE(im, nullptr);
  EXPECT_EQ(im->img.Width(), 1);
  EXPECT_EQ(im->img.At(0, 0), (NRGBA{1, 2, 3, 255}));
  // Three bytes came in but four are counted, because RGB is widened to RGBA with alpha 255 on
  // storing.
  EXPECT_EQ(r.k.state().memory, 4);
}

// Text that doesn't begin with G is left for others by returning false. With the protocol switched
// off a kitty command is still claimed, but it has no effect and gets no answer.
TEST(KittyApc, NotKittyOrSwitchedOff) {
  Rig r;
  EXPECT_FALSE(r.k.apc(""));
  EXPECT_FALSE(r.k.apc("Xa=t"));
  r.k.setPolicy([] { return KittyPolicy{false, 0}; });
  EXPECT_TRUE(r.cmd("a=t,f=24,s=1,v=1,i=5", b64("abc")));
  EXPECT_EQ(r.take(), "");
  EXPECT_TRUE(r.k.state().images.empty());
}

// Every case is 2 x 2 pixels, so RGBA needs 16 bytes and RGB needs 12, and the data is one byte
// short, exact or one byte over. Surplus plain data is ignored, but a zlib stream that inflates
// past the size is refused.
TEST(KittyDecode, RawLengths) {
  struct Case {
    std::string name, control, data, want;
  };
  const std::string raw12 = "abcdefghijkl", raw11 = raw12.substr(0, 11), raw13 = raw12 + "m";
  const std::string rgba15(15, 'y'), rgba16(16, 'y'), rgba17(17, 'y');
  const Case cases[] = {
      {"rgba short", "f=32,s=2,v=2,i=5", b64(rgba15), "\x1b_Gi=5;ENODATA:not enough image data\x1b\\"},
      {"rgba exact", "f=32,s=2,v=2,i=5", b64(rgba16), OK5},
      {"rgba extra byte ignored", "s=2,v=2,i=5", b64(rgba17), OK5},
      {"zlib one byte over", "f=24,o=z,s=2,v=2,i=5", b64(zlibOf(raw13)), "\x1b_Gi=5;EFBIG:the data is too big\x1b\\"},
      {"zlib exact", "f=24,o=z,s=2,v=2,i=5", b64(zlibOf(raw12)), OK5},
      {"zlib one byte short", "f=24,o=z,s=2,v=2,i=5", b64(zlibOf(raw11)), "\x1b_Gi=5;ENODATA:not enough image data\x1b\\"},
      {"zlib cut short", "f=24,o=z,s=2,v=2,i=5", b64(zlibOf(raw12).substr(0, 8)),
       "\x1b_Gi=5;ENODATA:not enough image data\x1b\\"},
      {"zlib checksum broken", "f=24,o=z,s=2,v=2,i=5",
       b64([&] {
         // The last byte belongs to the Adler-32 trailer, so the stream still inflates to the
         // right 12 bytes and only the checksum can give it away.
         std::string z = zlibOf(raw12);
         z.back() ^= 1;
         return z;
       }()),
       "\x1b_Gi=5;EINVAL:the data isn't zlib\x1b\\"},
      {"zlib empty", "f=24,o=z,s=2,v=2,i=5", "", "\x1b_Gi=5;EINVAL:the data isn't zlib\x1b\\"},
  };
  for (const auto& c : cases) {
    Rig r;
    r.cmd(c.control, c.data);
    EXPECT_EQ(r.take(), c.want) << c.name;
  }
}

TEST(KittyDecode, RGBAndRGBAPixels) {
  Rig r;
  r.cmd("f=24,s=2,v=1,i=1,q=2", b64("\x10\x20\x30\x40\x50\x60"));
  // The length is passed explicitly because the pixels end in a zero byte, at which a plain C
  // string would stop.
  r.cmd("f=32,s=1,v=2,i=2,q=2", b64(std::string("\x01\x02\x03\x80\x04\x05\x06\x00", 8)));
  ASSERT_TRUE(r.image(1) && r.image(2));
  EXPECT_EQ(r.image(1)->img.At(1, 0), (NRGBA{0x40, 0x50, 0x60, 255}));
  EXPECT_EQ(r.image(2)->img.At(0, 0), (NRGBA{1, 2, 3, 0x80}));  // straight alpha, as sent
  EXPECT_EQ(r.image(2)->img.At(0, 1), (NRGBA{4, 5, 6, 0}));
}

// A PNG chunk with its CRC.
std::string pngChunk(std::string_view type, std::string_view data) {
  // PNG stores its integers with the high byte first: 13 becomes 00 00 00 0D.
  auto be32 = [](uint32_t v) {
    return std::string{char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
  };
  std::string body = std::string(type) + std::string(data);
  // The CRC covers the chunk type and the data but not the length in front of them.
  uLong crc = crc32(0, reinterpret_cast<const Bytef*>(body.data()), uInt(body.size()));
  return be32(uint32_t(data.size())) + body + be32(uint32_t(crc));
}

std::string pngHeaderOnly(uint32_t w, uint32_t h) {
  auto be32 = [](uint32_t v) {
    return std::string{char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
  };
  // After the two sides come bit depth 8, colour type 6 (RGBA) and three zero bytes for
  // compression, filter and interlace, 13 bytes in all. The count of 5 keeps those zeros in the
  // string.
  std::string ihdr = be32(w) + be32(h) + std::string("\x08\x06\x00\x00\x00", 5);
  // An empty IDAT: the header is readable, the pixels are not there.
  return std::string("\x89PNG\r\n\x1a\n", 8) + pngChunk("IHDR", ihdr) + pngChunk("IDAT", "") + pngChunk("IEND", "");
}

TEST(KittyDecode, PNGLimitsBeforeDecoding) {
  // The colours depend on the position, so a swapped or shifted axis shows up: pixel (2, 1) must
  // be 100, 90, 7, 200.
  const std::string small = pngOf(3, 2, rgbaOf(3, 2, [](int x, int y) { return NRGBA{uint8_t(x * 50), uint8_t(y * 90), 7, 200}; }));
  struct Case {
    std::string name, control, data, want;
  };
  // EFBIG must come from the header alone, since these files have no pixels to decode. The 4 x 4
  // header has an acceptable size and the same empty IDAT, so it gets as far as decoding and is
  // answered "not a PNG" instead.
  const Case cases[] = {
      {"decodes", "f=100,i=5", b64(small), OK5},
      {"decodes compressed", "f=100,o=z,i=5", b64(zlibOf(small)), OK5},
      // The header claims 100000 x 100000 pixels and there is no image data:
      // refused on the header alone.
      {"huge header", "f=100,i=5", b64(pngHeaderOnly(100000, 100000)), "\x1b_Gi=5;EFBIG:the image is too big\x1b\\"},
      {"side over 16384", "f=100,i=5", b64(pngHeaderOnly(16385, 1)), "\x1b_Gi=5;EFBIG:the image is too big\x1b\\"},
      {"pixels over 16 Mi", "f=100,i=5", b64(pngHeaderOnly(16384, 1025)), "\x1b_Gi=5;EFBIG:the image is too big\x1b\\"},
      {"no image data", "f=100,i=5", b64(pngHeaderOnly(4, 4)), "\x1b_Gi=5;EINVAL:not a PNG\x1b\\"},
      {"truncated", "f=100,i=5", b64(small.substr(0, small.size() - 20)), "\x1b_Gi=5;EINVAL:not a PNG\x1b\\"},
      {"bad signature", "f=100,i=5", b64("\x89PNX" + small.substr(4)), "\x1b_Gi=5;EINVAL:not a PNG\x1b\\"},
  };
  for (const auto& c : cases) {
    Rig r;
    r.cmd(c.control, c.data);
    EXPECT_EQ(r.take(), c.want) << c.name;
  }
  Rig r;
  r.cmd("f=100,i=5,q=2", b64(small));
  ASSERT_NE(r.image(5), nullptr);
  EXPECT_EQ(r.image(5)->img.At(2, 1), (NRGBA{100, 90, 7, 200}));
}

// A zlib stream of n MiB and one byte of zeros, built from one deflated
// MiB repeated (each block flushed in full, so it stands alone) rather than
// by deflating it all, which takes seconds.
std::string zlibZeros(int mib) {
  // Negative window bits make deflate write raw blocks without a zlib header or trailer. That lets
  // the pieces be joined; the header and checksum are added once, around the whole.
  auto raw = [](const std::string& in, int flush) {
    z_stream s{};
    deflateInit2(&s, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    // deflate is called just once, so the buffer must hold all its output; the extra 64 bytes
    // leave room for the flush marker.
    std::string out(deflateBound(&s, uLong(in.size())) + 64, '\0');
    s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    s.avail_in = uInt(in.size());
    s.next_out = reinterpret_cast<Bytef*>(out.data());
    s.avail_out = uInt(out.size());
    deflate(&s, flush);
    out.resize(s.total_out);
    deflateEnd(&s);
    return out;
  };
  const std::string mibZeros(1 << 20, '\0');
  // A full flush ends on a byte boundary and leaves the stream open, so the same bytes can follow
  // themselves any number of times.
  const std::string block = raw(mibZeros, Z_FULL_FLUSH);
  std::string z = "\x78\x9c";
  // The checksum is taken over the inflated bytes, so it has to run through the zero MiB once per
  // repeat, even though the compressed block is reused.
  uLong sum = adler32(0, nullptr, 0);
  for (int i = 0; i < mib; i++) {
    z += block;
    sum = adler32(sum, reinterpret_cast<const Bytef*>(mibZeros.data()), uInt(mibZeros.size()));
  }
  // Z_FINISH marks the last block. Without this final piece an inflater would go on waiting for
  // more data.
  z += raw(std::string(1, '\0'), Z_FINISH);
  sum = adler32(sum, reinterpret_cast<const Bytef*>(mibZeros.data()), 1);
  z += std::string{char(sum >> 24), char(sum >> 16), char(sum >> 8), char(sum)};
  return z;
}

TEST(KittyDecode, CompressedPNGOverLimit) {
  // 64 MiB + 1 of zeros inflate past the PNG limit.
  const std::string z = zlibZeros(64);
  // Both streams go to the same Rig, so the second answer also shows that refusing the first left
  // nothing behind.
  Rig r;
  r.cmd("f=100,o=z,i=5", b64(z));
  EXPECT_EQ(r.take(), "\x1b_Gi=5;EFBIG:the data is too big\x1b\\");
  // The stream itself is sound: one MiB and a byte inflate to a PNG error.
  r.cmd("f=100,o=z,i=5", b64(zlibZeros(1)));
  EXPECT_EQ(r.take(), "\x1b_Gi=5;EINVAL:not a PNG\x1b\\");
}

TEST(KittyChunks, FirstKeysCountExceptQuiet) {
  Rig r;
  // The 16 bytes of pixels make 24 base64 characters, sent as 5, 10 and 9. Neither cut falls on a
  // multiple of four, so decoding each chunk by itself would fail.
  const std::string data = b64(rgbaOf(2, 2, [](int x, int y) { return NRGBA{uint8_t(x), uint8_t(y), 9, 255}; }));
  // Split inside a quantum: chunks are joined as text.
  r.cmd("a=t,f=32,s=2,v=2,i=9,q=2,m=1", data.substr(0, 5));
  r.cmd("a=p,i=3,m=1", data.substr(5, 10));  // taken as a chunk, whatever its keys
  EXPECT_EQ(r.take(), "");
  EXPECT_TRUE(r.k.state().pending.has_value());
  // The closing chunk names another image and another width; both are ignored and the image is
  // stored as 9 with the width from the first chunk.
  r.cmd("m=0,q=0,i=4,s=99", data.substr(15));
  EXPECT_EQ(r.take(), "\x1b_Gi=9;OK\x1b\\");  // the last q replaced q=2
  EXPECT_FALSE(r.k.state().pending.has_value());
  ASSERT_NE(r.image(9), nullptr);
  EXPECT_EQ(r.image(9)->img.Width(), 2);
  EXPECT_EQ(r.image(9)->img.At(1, 1), (NRGBA{1, 1, 9, 255}));
  EXPECT_EQ(r.image(3), nullptr);
  EXPECT_EQ(r.image(4), nullptr);
}

TEST(KittyChunks, PaddedChunksAsRealClientsSendThem) {
  Rig r;
  // Red is ten times the column, so the last pixel reads 30 only if no byte was lost or added
  // where the chunks meet.
  const std::string pix = rgbaOf(4, 1, [](int x, int) { return NRGBA{uint8_t(10 * x), 20, 30, 255}; });
  // 16 bytes as chunks of 5, 5 and 6 bytes, each encoded (and padded) alone.
  r.cmd("a=t,f=32,s=4,v=1,i=2,m=1", b64(pix.substr(0, 5)));
  r.cmd("m=1", b64(pix.substr(5, 5)));
  r.cmd("m=0", b64(pix.substr(10)));
  EXPECT_EQ(r.take(), "\x1b_Gi=2;OK\x1b\\");
  ASSERT_NE(r.image(2), nullptr);
  EXPECT_EQ(r.image(2)->img.At(3, 0), (NRGBA{30, 20, 30, 255}));
}

TEST(KittyChunks, OverLimitIsDroppedAndAnswered) {
  Rig r;
  // 7 chunks of 14 MiB pass 96 MiB.
  const std::string payload(14u << 20, 'A');
  // These strings go straight to apc(), so they carry the leading G themselves.
  const std::string first = "Ga=t,f=32,s=1,v=1,i=6,m=1;" + payload, next = "Gm=1;" + payload;
  r.k.apc(first);
  // With the first chunk this makes six, or 84 MiB: still under the limit, so nothing is answered
  // yet.
  for (int i = 0; i < 5; i++) r.k.apc(next);
  EXPECT_EQ(r.take(), "");
  r.k.apc(next);
  // The answer comes at once, although the chunk said m=1, and it names image 6 from the first
  // chunk because later ones carry no id.
  EXPECT_EQ(r.take(), "\x1b_Gi=6;EFBIG:the data is too big\x1b\\");
  EXPECT_FALSE(r.k.state().pending.has_value());
  // The next command is a command again, not a chunk.
  r.cmd("a=t,f=24,s=1,v=1,i=7", b64("abc"));
  EXPECT_EQ(r.take(), "\x1b_Gi=7;OK\x1b\\");
}

TEST(KittyStore, ReplaceKeepsOldOnFailureAndDropsPlacements) {
  Rig r;
  storeSolid(r, 5, 10, 20);
  r.cmd("a=p,i=5,q=2");
  ASSERT_EQ(r.shown().size(), 1u);
  // A broken retransmission leaves the old image and its placement.
  r.cmd("a=t,f=32,s=10,v=20,i=5", b64("short"));
  EXPECT_EQ(r.take(), "\x1b_Gi=5;ENODATA:not enough image data\x1b\\");
  ASSERT_NE(r.image(5), nullptr);
  EXPECT_EQ(r.shown().size(), 1u);
  // A good one replaces it and removes its placements.
  storeSolid(r, 5, 3, 3);
  EXPECT_EQ(r.image(5)->img.Width(), 3);
  EXPECT_TRUE(r.shown().empty());
  // Only the 36 bytes of the new image are counted; the 800 of the old one must have been taken
  // off.
  EXPECT_EQ(r.k.state().memory, 3 * 3 * 4);
}

TEST(KittyStore, AutomaticIdsSkipHostIds) {
  Rig r;
  // The host claims the first and third automatic ids itself. The two numbered images must then
  // get 0x40000002 and 0x40000004, stepping over the taken ones and not overwriting them.
  storeSolid(r, 0x40000001, 1, 1, {1, 1, 1, 255});
  storeSolid(r, 0x40000003, 1, 1, {3, 3, 3, 255});
  r.cmd("a=t,f=24,s=1,v=1,I=1", b64("abc"));
  r.cmd("a=t,f=24,s=1,v=1,I=2", b64("abc"));
  EXPECT_EQ(r.take(), "\x1b_Gi=1073741826,I=1;OK\x1b\\\x1b_Gi=1073741828,I=2;OK\x1b\\");
  EXPECT_EQ(r.image(0x40000001)->img.At(0, 0), (NRGBA{1, 1, 1, 255}));
  EXPECT_EQ(r.image(0x40000003)->img.At(0, 0), (NRGBA{3, 3, 3, 255}));
}

// A number may be shared by several images. A put by number takes the one stored last, and the
// answer reports its real id, 11.
TEST(KittyStore, FindByNumberTakesNewest) {
  Rig r;
  storeSolid(r, 10, 1, 1, {1, 0, 0, 255}, "I=4");
  storeSolid(r, 11, 1, 1, {2, 0, 0, 255}, "I=4");
  r.cmd("a=p,I=4");
  EXPECT_EQ(r.take(), "\x1b_Gi=11,I=4;OK\x1b\\");
  ASSERT_EQ(r.shown().size(), 1u);
  EXPECT_EQ(r.shown()[0]->id, 11u);
}

TEST(KittyStore, EvictionOrderUnderQuota) {
  Rig r;
  // The limit is 1600 bytes and each 10 x 10 image takes 400, so images 1 to 4 fill it exactly and
  // the fifth forces one out.
  r.quota = 4 * 100 * 4;  // four 10 x 10 images
  storeSolid(r, 1, 10, 10);
  r.cmd("a=p,i=1,q=2");  // placed: kept until no unplaced image is left
  storeSolid(r, 2, 10, 10);
  storeSolid(r, 3, 10, 10);
  storeSolid(r, 4, 10, 10);
  EXPECT_EQ(r.k.state().images.size(), 4u);
  storeSolid(r, 5, 10, 10);  // unplaced, oldest first
  EXPECT_EQ(r.image(2), nullptr);
  storeSolid(r, 6, 10, 10);
  EXPECT_EQ(r.image(3), nullptr);
  ASSERT_NE(r.image(1), nullptr);
  // A big one pushes out every unplaced image, then the placed one.
  storeSolid(r, 7, 20, 20);
  EXPECT_EQ(r.image(4), nullptr);
  EXPECT_EQ(r.image(5), nullptr);
  EXPECT_EQ(r.image(6), nullptr);
  EXPECT_EQ(r.image(1), nullptr);
  EXPECT_TRUE(r.shown().empty());
  ASSERT_NE(r.image(7), nullptr);
  // Image 7 takes 1600 bytes, the whole quota, so nothing else can stay beside it, not even the
  // placed image 1.
  EXPECT_EQ(r.k.state().memory, 20 * 20 * 4);
  // The image just stored stays even alone over the quota.
  storeSolid(r, 8, 30, 30);
  EXPECT_EQ(r.image(7), nullptr);
  ASSERT_NE(r.image(8), nullptr);
  EXPECT_EQ(r.k.state().memory, 30 * 30 * 4);
}

TEST(KittyStore, NumbersOfImagesAndVirtualPlacementsAreBounded) {
  Rig r;
  storeSolid(r, 1, 1, 1);
  r.cmd("a=p,i=1,q=2");  // placed: kept before unplaced ones
  // Together with image 1 this stores one more than the maximum, so exactly one image has to go.
  for (uint32_t id = 2; id <= kittyMaxImages + 1; id++) storeSolid(r, id, 1, 1);
  EXPECT_EQ(r.k.state().images.size(), kittyMaxImages);
  EXPECT_NE(r.image(1), nullptr);
  EXPECT_EQ(r.image(2), nullptr);  // the oldest unplaced one went
  EXPECT_EQ(r.k.state().memory, int64_t(kittyMaxImages) * 4);

  // Again one more than the maximum: placement 1 is dropped as the oldest and the newest is kept.
  for (uint32_t p = 1; p <= kittyMaxVirtual + 1; p++) r.cmd("a=p,U=1,q=2,i=1,p=" + std::to_string(p));
  EXPECT_EQ(r.k.state().virt.size(), kittyMaxVirtual);
  EXPECT_FALSE(r.k.state().hasVirtual(1, 1));
  EXPECT_TRUE(r.k.state().hasVirtual(1, kittyMaxVirtual + 1));
}

TEST(KittyStore, FullResetStartsOver) {
  Rig r;
  storeSolid(r, 3, 2, 2);
  r.cmd("a=p,i=3,q=2");
  r.cmd("a=t,f=24,s=1,v=1", b64("abc"));
  // The reset is given to the layer, not to the protocol object, yet it must empty the images,
  // their placements and the memory count together.
  r.layer.erase(gfxEraseReset, 0);
  EXPECT_TRUE(r.k.state().images.empty());
  EXPECT_EQ(r.k.state().memory, 0);
  EXPECT_TRUE(r.shown().empty());
  r.cmd("a=t,f=24,s=1,v=1,I=1", b64("abc"));
  // The first automatic id is handed out again, so the counter restarted too. No earlier reply is
  // mixed in, since the put was quiet and the other image had no id or number.
  EXPECT_EQ(r.take(), "\x1b_Gi=1073741825,I=1;OK\x1b\\");
}

}  // namespace
}  // namespace terminal::graphics

/*
 * Decodes hand-built PCX files and checks pixels, palettes, configurations and error texts, then
 * encodes images and checks the bytes and the way back. The hand-built inputs come from header(),
 * cat() and palette256(), and colours are compared as NRGBA, so that results of different colour
 * models meet in one form. The run-length reader is also held against a simple reference on random
 * streams. The last groups run shell tools in a scratch directory: files made by the tools go
 * through Decode, and files made by Encode go through pcxtoppm. Those groups need netpbm and
 * ImageMagick's convert on the path.
 */
#include "rasterkit/pcx/pcx.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "rasterkit/format/format.hpp"
#include "rasterkit/image/decode.hpp"
#include "rasterkit/testsupport/pattern.hpp"
#include "rasterkit/testsupport/peer.hpp"
#include "rasterkit/testsupport/pnm.hpp"

namespace rasterkit::pcx {
namespace {

namespace fs = std::filesystem;
using image::color::Model;
using image::color::NRGBA;
using Bytes = std::vector<uint8_t>;

// A 128-byte header: window 0,0 to w−1,h−1 and the given layout.
Bytes header(int w, int h, int bits, int planes, int bpl, int encoding = 1) {
  // The bytes not set below stay zero: 4 to 7 put the window's corner at 0,0, and 16 to 63 are a
  // blank palette. Tests that need other values patch the returned header.
  Bytes b(128, 0);
  b[0] = 0x0A, b[1] = 5, b[2] = uint8_t(encoding), b[3] = uint8_t(bits);
  b[8] = uint8_t(w - 1), b[9] = uint8_t((w - 1) >> 8);
  b[10] = uint8_t(h - 1), b[11] = uint8_t((h - 1) >> 8);
  b[65] = uint8_t(planes);
  b[66] = uint8_t(bpl), b[67] = uint8_t(bpl >> 8);
  return b;
}

// Takes its first argument by value, so the caller's bytes stay as they were and calls can be
// nested to join header, rows and tail.
Bytes cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

NRGBA at(const image::Image& img, int x, int y) { return image::color::ToNRGBA(img.At(x, y)); }

// A 256-colour palette block with entry i = (i, 255 − i, 7).
Bytes palette256(uint8_t mark = 0x0C) {
  // One mark byte and 256 × 3 colour bytes, 769 in all. The three channels differ by design: entry
  // 3 is (3, 252, 7), which can't be mistaken for the grey ramp's (3, 3, 3).
  Bytes p{mark};
  for (int i = 0; i < 256; ++i) p.insert(p.end(), {uint8_t(i), uint8_t(255 - i), 7});
  return p;
}

TEST(PCXDecode, WindowIsCutToTheBytesPerLine) {
  // The window says 10 pixels, but 2 bytes a line at 8 bits hold 2 pixels, so the width becomes 2.
  // The 20 raw bytes are 10 rows of 2, each with index 1.
  auto file = cat(header(10, 10, 8, 1, 2, 0), Bytes(20, 1));
  auto img = Decode(file);
  ASSERT_TRUE(img) << img.error().Text();
  EXPECT_EQ((*img)->Bounds(), image::Rect(0, 0, 2, 10));
  auto cfg = DecodeConfig(file);
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->Width, 2);
  // The palette is missing (the rows end the file): the grey ramp.
  EXPECT_EQ(at(**img, 1, 9), (NRGBA{1, 1, 1, 255}));
}

TEST(PCXDecode, HeaderPalettes) {
  struct Case {
    const char* name;
    int bits, planes;
    std::vector<uint8_t> pal;  // header bytes 16.., rest zero
    // With several planes, the planes follow one another: in the four-plane case pixel 5 takes
    // bits 1, 0, 1, 0 from 0x55, 0x33, 0x0F and 0x00, which is index 5. Packed pixels start at the
    // high bits: 0x1B at 2 bits gives 0, 1, 2, 3, and 0xF1 at 4 bits gives 15 and 1, both white in
    // the default palette.
    Bytes row;                 // one scan line, raw
    std::vector<NRGBA> want;   // the first pixels
  } cases[] = {
      // Both colours black: the default palette, so black and white.
      {"one bit, both entries black", 1, 1, {}, {0x40}, {{0, 0, 0, 255}, {255, 255, 255, 255}, {0, 0, 0, 255}}},
      // Both colours set alike (not blank) also count as all the same.
      {"one bit, both entries alike", 1, 1, {9, 9, 9, 9, 9, 9}, {0x80}, {{255, 255, 255, 255}, {0, 0, 0, 255}}},
      {"one bit, own colours", 1, 1, {1, 2, 3, 4, 5, 6}, {0x80}, {{4, 5, 6, 255}, {1, 2, 3, 255}}},
      // Four planes, blank palette: pixel i has index i (plane 0 the low bit).
      {"four planes, blank palette", 1, 4, {}, {0x55, 0x55, 0x33, 0x33, 0x0F, 0x0F, 0x00, 0xFF},
       {{0, 0, 0, 255}, {255, 255, 255, 255}, {0, 170, 0, 255}, {0, 170, 170, 255}, {170, 0, 0, 255},
        {170, 0, 170, 255}, {170, 170, 0, 255}, {170, 170, 170, 255}, {85, 85, 85, 255}, {85, 85, 255, 255},
        {85, 255, 85, 255}, {85, 255, 255, 255}, {255, 85, 85, 255}, {255, 85, 255, 255}, {255, 255, 85, 255},
        {255, 255, 255, 255}}},
      {"two bits packed", 2, 1, {10, 0, 0, 20, 0, 0, 30, 0, 0, 40, 0, 0}, {0x1B},
       {{10, 0, 0, 255}, {20, 0, 0, 255}, {30, 0, 0, 255}, {40, 0, 0, 255}}},
      {"four bits packed", 4, 1, {}, {0xF1}, {{255, 255, 255, 255}, {255, 255, 255, 255}}},
  };
  for (const auto& c : cases) {
    // The width is the number of expected colours, so the unused low bits of a row byte are not
    // looked at.
    int w = int(c.want.size());
    // Bytes per line count one plane: 8 row bytes in 4 planes make 2. Encoding 0 keeps the rows
    // raw, so a byte such as 0xF1 is not taken for a run.
    auto h = header(w, 1, c.bits, c.planes, int(c.row.size()) / c.planes, 0);
    std::copy(c.pal.begin(), c.pal.end(), h.begin() + 16);
    auto img = Decode(cat(h, c.row));
    ASSERT_TRUE(img) << c.name << ": " << img.error().Text();
    EXPECT_EQ((*img)->ColorModel(), Model::Paletted) << c.name;
    for (int x = 0; x < w; ++x) EXPECT_EQ(at(**img, x, 0), c.want[size_t(x)]) << c.name << " pixel " << x;
    auto cfg = DecodeConfig(cat(h, c.row));
    ASSERT_TRUE(cfg);
    EXPECT_EQ(cfg->Model, Model::Paletted);
    // The palette has one entry for each possible index: 2 for one bit, 4 for two bits, 16 for
    // four bits whether packed or in planes.
    EXPECT_EQ(cfg->Palette.size(), std::min<size_t>(16, size_t(1) << (c.bits * c.planes))) << c.name;
  }
}

TEST(PCXDecode, RunCrossesScanLines) {
  // 3 × 2 pixels, 8 bits, 4 bytes a line: one run of 7 fills the first line
  // and three bytes of the second.
  auto file = cat(header(3, 2, 8, 1, 4), {0xC7, 0x05, 0x09});
  // The run supplies bytes 0 to 6. The literal 0x09 supplies byte 7, the padding of the second
  // line, so it shows in no pixel.
  auto img = Decode(file);
  ASSERT_TRUE(img) << img.error().Text();
  auto& p = static_cast<image::Paletted&>(**img);
  EXPECT_EQ(p.ColorIndexAt(2, 0), 5);
  EXPECT_EQ(p.ColorIndexAt(2, 1), 5);
  // A count of 0 gives nothing; a literal 0xC0 needs a run of one.
  file = cat(header(3, 1, 8, 1, 4), {0xC0, 0x77, 0xC1, 0xC0, 0x01, 0x02, 0x03});
  // The count of 0 still consumes its value byte 0x77. The line is then C0 01 02 03, with 03 as
  // padding; if 0x77 were left in the stream it would become the first pixel.
  img = Decode(file);
  ASSERT_TRUE(img) << img.error().Text();
  EXPECT_EQ(static_cast<image::Paletted&>(**img).ColorIndexAt(0, 0), 0xC0);
  EXPECT_EQ(static_cast<image::Paletted&>(**img).ColorIndexAt(2, 0), 0x02);
}

// The scan-line reader against a plain byte-at-a-time reading of the rule,
// on random streams (runs of every length, runs across lines, early ends).
TEST(PCXDecode, RunLengthMatchesThePlainRule) {
  // A fixed seed makes each execution see the same streams, so a failing round can be repeated by
  // its number.
  uint32_t seed = 7;
  // Drops the low 8 bits of the state, since the low bits of a generator modulo a power of two
  // repeat after short periods.
  auto next = [&] { return seed = seed * 1664525u + 1013904223u, seed >> 8; };
  for (int round = 0; round < 300; ++round) {
    // Lines of up to 70 bytes are longer than the longest run, 63, so runs both stay within a line
    // and cross several short ones.
    int bpl = 1 + int(next() % 70), height = 1 + int(next() % 12);
    Bytes stream;
    // From 0 to twice the needed bytes plus 3, so that some streams end early and others leave
    // bytes over.
    size_t len = next() % (size_t(bpl) * size_t(height) * 2 + 4);
    for (size_t i = 0; i < len; ++i) {
      uint32_t r = next() % 16;
      // Of 16 draws, 4 give a count byte with a count of 0 to 63, 3 give a run of one and 9 a byte
      // below 0xC0. Bytes are drawn independently, so the value after a count byte may itself look
      // like a count byte.
      stream.push_back(r < 4 ? uint8_t(0xC0 | next() % 64) : r < 7 ? uint8_t(0xC1) : uint8_t(next() % 0xC0));
    }
    // The plain rule.
    Bytes want;
    size_t need = size_t(bpl) * size_t(height), pos = 0;
    bool ok = true;
    // The last run may push want past need; the surplus is not compared.
    while (want.size() < need) {
      if (pos >= stream.size()) {
        ok = false;
        break;
      }
      uint8_t b = stream[pos++];
      if ((b & 0xC0) != 0xC0) {
        want.push_back(b);
        continue;
      }
      // A count byte at the very end fails even when its count is 0, because the value byte is
      // read before the count is used.
      if (pos >= stream.size()) {
        ok = false;
        break;
      }
      uint8_t v = stream[pos++];
      for (int k = 0; k < (b & 0x3F); ++k) want.push_back(v);
    }
    // Width equals bytes per line, so there is no padding and each byte of the rows can be
    // compared. Leftover bytes could affect the palette, which is why indexes are compared and not
    // colours.
    auto img = Decode(cat(header(bpl, height, 8, 1, bpl), stream));
    ASSERT_EQ(bool(img), ok) << "round " << round << (img ? "" : ": " + img.error().Text());
    if (!ok) {
      // The row in the message is the one being filled when the data ran out, counted from 1: with
      // 4 bytes a line and 6 bytes produced, 6 / 4 + 1 is row 2.
      size_t row = std::min(want.size() / size_t(bpl), size_t(height - 1)) + 1;
      EXPECT_EQ(img.error().Text(), fmt::format("pcx: reading row {} of {}: unexpected EOF", row, height))
          << "round " << round;
      continue;
    }
    auto& p = static_cast<image::Paletted&>(**img);
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < bpl; ++x)
        ASSERT_EQ(p.ColorIndexAt(x, y), want[size_t(y) * size_t(bpl) + size_t(x)])
            << "round " << round << " at " << x << "," << y;
  }
}

TEST(PCXDecode, TailPalette) {
  Bytes rows = {0xC2, 0x03};  // 2 × 1 pixels, 2 bytes a line
  // Kept in a variable because the shortened copy below needs both iterators from the same vector.
  Bytes full = palette256();
  struct Case {
    const char* name;
    // With two bytes after the block, the byte 769 from the end is a palette byte, 255, so the
    // block is found only by where the rows stop. One byte short, the mark does follow the rows
    // but is not enough by itself.
    Bytes tail;
    NRGBA want;  // the colour of index 3
  } cases[] = {
      {"769 bytes from the end", palette256(), {3, 252, 7, 255}},
      {"769 bytes from the end, after other bytes", cat({1, 2, 3}, palette256()), {3, 252, 7, 255}},
      {"right after the rows, with bytes after it", cat(palette256(), {9, 9}), {3, 252, 7, 255}},
      {"no mark: grey", palette256(0x0B), {3, 3, 3, 255}},
      {"one byte short: grey", Bytes(full.begin(), full.end() - 1), {3, 3, 3, 255}},
      {"none: grey", {}, {3, 3, 3, 255}},
  };
  for (const auto& c : cases) {
    auto file = cat(cat(header(2, 1, 8, 1, 2), rows), c.tail);
    auto img = Decode(file);
    ASSERT_TRUE(img) << c.name << ": " << img.error().Text();
    EXPECT_EQ(at(**img, 1, 0), c.want) << c.name;
    auto cfg = DecodeConfig(file);
    ASSERT_TRUE(cfg);
    EXPECT_EQ(cfg->Model, Model::RGBA) << "the configuration is read from the header alone";
  }
}

TEST(PCXDecode, Failures) {
  struct Case {
    const char* name;
    // The files with a bad header carry no rows, so their errors also show that the header and
    // size checks come before any row is read; otherwise they would report an unexpected EOF.
    Bytes file;
    std::string want;
    bool eof;
  } cases[] = {
      {"empty", {}, "pcx: reading the header: unexpected EOF", true},
      {"short header", Bytes(127, 0x0A), "pcx: reading the header: unexpected EOF", true},
      {"not PCX", Bytes(128, 0), "pcx: not a PCX file", false},
      {"encoding 2", header(4, 4, 8, 1, 4, 2), "pcx: unknown encoding 2", false},
      {"bits 0", header(4, 4, 0, 1, 4), "pcx: can't read 0 bits per pixel in 1 planes", false},
      {"odd planes", header(4, 4, 8, 5, 4), "pcx: can't read 8 bits per pixel in 5 planes", false},
      {"2 bits in 2 planes", header(4, 4, 2, 2, 4), "pcx: can't read 2 bits per pixel in 2 planes", false},
      {"no bytes per line", header(4, 4, 8, 1, 0), "pcx: the image is 0 \u00d7 4 pixels: it has no pixels", false},
      {"too large", header(32767, 32767, 8, 3, 32767),
       "pcx: the image is too large to show: 32767 \u00d7 32767 pixels", false},
      {"truncated row", cat(header(2, 2, 8, 1, 2, 0), {1, 2, 3}), "pcx: reading row 2 of 2: unexpected EOF", true},
      {"truncated run", cat(header(2, 2, 8, 1, 2), {1, 2, 0xC2}), "pcx: reading row 2 of 2: unexpected EOF", true},
      {"run short", cat(header(4, 1, 8, 3, 4), {0xC9, 1}), "pcx: reading row 1 of 1: unexpected EOF", true},
  };
  {
    // Stands apart from the table because header() makes only windows that begin at 0,0.
    auto h = header(4, 4, 8, 1, 4);
    h[4] = 5;  // xmin 5 beyond xmax 3
    cases[0].file.clear();
    auto img = Decode(h);
    ASSERT_FALSE(img);
    EXPECT_EQ(img.error().Text(), "pcx: the window 5,0 to 3,3 is empty");
  }
  for (const auto& c : cases) {
    auto img = Decode(c.file);
    ASSERT_FALSE(img) << c.name;
    EXPECT_EQ(img.error().Text(), c.want) << c.name;
    EXPECT_EQ(img.error().Is(base::ErrUnexpectedEOF), c.eof) << c.name;
  }
  // The table checks just the text and the EOF kind; callers can also tell an oversized image by
  // its error kind.
  EXPECT_TRUE(Decode(header(32767, 32767, 8, 3, 32767)).error().Is(format::ErrTooLarge));
}

TEST(PCXDecode, ThirtyTwoBitKeepsAlpha) {
  // One raw line of four planes, 2 bytes each: red 10 11, green 20 21, blue 30 31, alpha 0 128.
  // Pixel 1 is therefore (11, 21, 31, 128), its colour not scaled by alpha.
  auto file = cat(header(2, 1, 8, 4, 2, 0), {10, 11, 20, 21, 30, 31, 0, 128});
  auto img = Decode(file);
  ASSERT_TRUE(img) << img.error().Text();
  ASSERT_EQ((*img)->ColorModel(), Model::NRGBA);
  EXPECT_EQ(static_cast<image::NRGBA&>(**img).Get(1, 0), (NRGBA{11, 21, 31, 128}));
  EXPECT_EQ(DecodeConfig(file)->Model, Model::NRGBA);
}

TEST(PCXEncode, Vectors) {
  // 3 × 1 opaque: 3 planes of 4 bytes (a zero pad byte), each line on its own.
  auto rgb = image::RGBA::New(image::Rect(0, 0, 3, 1));
  rgb->Set(0, 0, {1, 2, 3, 255});
  rgb->Set(1, 0, {1, 2, 0xC5, 255});
  rgb->Set(2, 0, {1, 2, 3, 255});
  Bytes out;
  // An error converts to true when it is set, so false means the image was written.
  ASSERT_FALSE(Encode(out, *rgb));
  // Red and green each pack to 3 bytes, a run of three and the pad. Blue is 3, C5, 3, 0 and takes
  // 5, because 0xC5 looks like a count byte and must be written as a run of one.
  ASSERT_EQ(out.size(), 128u + 3 + 3 + 5);
  Bytes want = header(3, 1, 8, 3, 4);
  want[12] = 72, want[14] = 72, want[68] = 1;
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 128), want);
  EXPECT_EQ(Bytes(out.begin() + 128, out.end()), (Bytes{0xC3, 1, 0, 0xC3, 2, 0, 3, 0xC1, 0xC5, 3, 0}));

  // A lone 0xC5 in a grey line; the grey palette follows.
  auto g = image::Gray::New(image::Rect(0, 0, 1, 1));
  g->Set(0, 0, {0xC5});
  out.clear();
  ASSERT_FALSE(Encode(out, *g));
  // The single pixel is padded to a line of 2 bytes and packs to C1 C5 00; the 769-byte palette
  // block starts at 131.
  ASSERT_EQ(out.size(), 128u + 3 + 769);
  EXPECT_EQ(out[65], 1);
  EXPECT_EQ(out[68], 2);
  EXPECT_EQ(Bytes(out.begin() + 128, out.begin() + 132), (Bytes{0xC1, 0xC5, 0, 0x0C}));
  // Colours start at 132, after the mark; this is the middle channel of entry 200.
  EXPECT_EQ(out[132 + 3 * 200 + 1], 200);

  // Runs stop at 63.
  auto wide = image::Gray::New(image::Rect(0, 0, 64, 1));
  out.clear();
  ASSERT_FALSE(Encode(out, *wide));
  // 64 equal bytes become a run of 63 and one plain 0. The width is even, so no pad byte joins
  // them.
  EXPECT_EQ(Bytes(out.begin() + 128, out.begin() + 132), (Bytes{0xFF, 0, 0, 0x0C}));
}

TEST(PCXEncode, Refusals) {
  struct Case {
    // One side of zero makes the whole size read 0 × 0 in the message; 32769 is one past the
    // limit.
    image::Rectangle r;
    std::string want;
  } cases[] = {
      {image::Rect(0, 0, 0, 5), "pcx: can't write an image of 0 \u00d7 0 pixels"},
      {image::Rect(0, 0, 32769, 1),
       "pcx: can't write an image of 32769 \u00d7 1 pixels: PCX holds at most 32768 \u00d7 32768"},
  };
  for (const auto& c : cases) {
    auto img = image::Gray::New(c.r);
    Bytes out{1, 2};
    auto err = Encode(out, *img);
    EXPECT_EQ(err.Text(), c.want);
    EXPECT_EQ(out, (Bytes{1, 2})) << "nothing written";
  }
}

TEST(PCXEncode, RoundTrip) {
  for (Model m : {Model::Gray, Model::Paletted, Model::RGBA, Model::NRGBA, Model::RGBA64, Model::CMYK}) {
    for (bool opaque : {true, false}) {
      // The odd width of 13 brings in a pad byte on each line, which must not show up in the image
      // read back.
      auto src = testsupport::pattern(m, 13, 7, opaque);
      Bytes out;
      ASSERT_FALSE(Encode(out, *src));
      auto back = Decode(out);
      ASSERT_TRUE(back) << back.error().Text();
      for (int y = 0; y < 7; ++y)
        for (int x = 0; x < 13; ++x) {
          auto want = image::color::ToNRGBA(src->At(x, y));
          // The expected colour comes straight from the palette entry, before any conversion.
          if (m == Model::Paletted) want = static_cast<const image::Paletted&>(*src).Palette[
              static_cast<const image::Paletted&>(*src).ColorIndexAt(x, y)];
          auto got = at(**back, x, y);
          if (m == Model::Paletted && !opaque) {
            // The palette is written premultiplied and read back opaque.
            auto pre = image::color::ToRGBA(image::color::ToRGBA64(want));
            want = {pre.R, pre.G, pre.B, 255};
          }
          // Where alpha is 0 the colour is expected as zeros, whatever the source held. Non-opaque
          // palettes don't get here with alpha 0, as their alpha was set to 255 above.
          if (want.A == 0) want = {0, 0, 0, 0};
          ASSERT_EQ(got, want) << image::color::ModelName(m) << " opaque " << opaque << " at " << x << "," << y;
        }
    }
  }
}

TEST(PCXRegistry, FoundByMagic) {
  Register();
  auto f = format::Lookup("pcx");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->Description, "ZSoft PCX");
  EXPECT_EQ(f->MIME, "image/x-pcx");
  EXPECT_EQ(f->Extensions, (std::vector<std::string>{".pcx", ".pcc"}));
  EXPECT_TRUE(f->CanRead() && f->CanWrite());
  // No format is named here: the registry has to recognise the bytes, so Register must have been
  // called first.
  auto d = image::Decode(cat(header(2, 1, 8, 1, 2), {4, 5}));
  ASSERT_TRUE(d) << d.error().Text();
  EXPECT_EQ(d->Format, "pcx");
}

// --- against netpbm and ImageMagick ---

using peer::readAll;
using peer::Scratch;
using peer::writeAll;

// Runs a shell command line (pipes and redirections), bounded to a minute,
// with its errors discarded; its standard output.
Bytes run(const std::string& cmd) { return peer::run("sh -c '" + cmd + "' 2>/dev/null"); }

void expectSame(const Bytes& refPNM, const image::Image& img, const std::string& what) {
  peer::expectSameRGB(refPNM, img, what);
}

struct Made {
  std::string name, cmd;  // cmd turns SRC (a PPM) into OUT
};
// GoogleTest finds this by argument-dependent lookup and prints the name in place of the raw bytes
// of the struct.
void PrintTo(const Made& m, std::ostream* os) { *os << m.name; }

class PCXPeer : public testing::TestWithParam<Made> {
 protected:
  Scratch dir;
};

TEST_P(PCXPeer, EqualsPcxtoppm) {
  // The rose (70 × 46) and a crop of odd size.
  for (const char* crop : {"", "-crop 69x45+0+0 +repage"}) {
    std::string src = dir.path("src.ppm"), out = dir.path("out.pcx");
    run(std::string("convert rose: ") + crop + " " + src);
    std::string cmd = GetParam().cmd;
    // Both keys are 3 characters long, as the replace below assumes. The search starts over after
    // each replacement, so the scratch paths must not contain SRC or OUT.
    for (auto [k, v] : {std::pair{"SRC", src}, std::pair{"OUT", out}}) {
      for (size_t at; (at = cmd.find(k)) != std::string::npos;) cmd.replace(at, 3, v);
    }
    run(cmd);
    auto img = Decode(readAll(out));
    ASSERT_TRUE(img) << GetParam().name << ": " << img.error().Text();
    // The reference is pcxtoppm's reading of the same file, not the source picture, so colours
    // lost by quantizing don't count as differences.
    expectSame(run("pcxtoppm " + out), **img, GetParam().name + " " + crop);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Files, PCXPeer,
    testing::Values(Made{"ppmtopcx_24bit", "ppmtopcx -24bit SRC > OUT"},
                    Made{"ppmtopcx_8bit", "pnmquant 256 SRC | ppmtopcx -8bit > OUT"},
                    Made{"ppmtopcx_planes4", "pnmquant 16 SRC | ppmtopcx -planes 4 > OUT"},
                    Made{"ppmtopcx_packed1", "pnmquant 2 SRC | ppmtopcx -packed > OUT"},
                    Made{"ppmtopcx_packed2", "pnmquant 4 SRC | ppmtopcx -packed > OUT"},
                    Made{"ppmtopcx_packed4", "pnmquant 16 SRC | ppmtopcx -packed > OUT"},
                    Made{"magick_24bit", "convert SRC -type TrueColor PCX:OUT"},
                    Made{"magick_palette", "convert SRC -colors 50 -type Palette PCX:OUT"}),
    [](const testing::TestParamInfo<Made>& i) { return i.param.name; });

TEST(PCXPeerEncode, PcxtoppmReadsOurFiles) {
  Scratch dir;
  for (Model m : {Model::Gray, Model::Paletted, Model::RGBA}) {
    // Opaque images only, since the PPM that pcxtoppm writes has no alpha to compare.
    auto src = testsupport::pattern(m, 31, 9, true, 200);
    Bytes out;
    ASSERT_FALSE(Encode(out, *src));
    writeAll(dir.path("ours.pcx"), out);
    expectSame(run("pcxtoppm " + dir.path("ours.pcx")), *src, std::string(image::color::ModelName(m)));
  }
}

}  // namespace
}  // namespace rasterkit::pcx

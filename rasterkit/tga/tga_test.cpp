/*
 * Tests the TGA codec in two ways: against outside tools, and against small files whose bytes are
 * built here. In the peer tests netpbm or ImageMagick writes a file that tgatoppm and Decode both
 * read, or Encode writes one that both read back; the pictures are compared as parsed Netpbm data.
 * The other tests fill in a Build, turn it into bytes and check pixels, models or exact error
 * texts. The peer tests need the convert, pamtotga and tgatoppm programs.
 */
#include "rasterkit/tga/tga.hpp"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstring>
#include <string>
#include <vector>

#include "rasterkit/testsupport/peer.hpp"
#include "rasterkit/format/format.hpp"
#include "rasterkit/testsupport/pattern.hpp"
#include "rasterkit/testsupport/pnm.hpp"

namespace rasterkit::tga {
namespace {

using image::color::Model;
using image::color::NRGBA;
using peer::expectClose;
using peer::parse;
using peer::readAll;
using peer::run;
using peer::writeAll;

// netpbm and ImageMagick write a file; tgatoppm and our decoder read it.
struct PeerFile {
  // Becomes part of the test's name, in which gtest takes only letters, digits and underscores.
  std::string name;
  std::string make;  // writes $F from $S (a PPM or PAM)
  // Arguments for convert, which makes the source picture from them; rose: is a picture built into
  // ImageMagick, so no input file is needed.
  std::string source = "rose:";
  // When set, tgatoppm also writes its alpha to a file and the test compares it with ours;
  // otherwise only the pictures themselves are compared.
  bool alpha = false;
};
// Makes gtest show the case's name in its messages instead of the bytes of the struct.
void PrintTo(const PeerFile& p, std::ostream* os) { *os << p.name; }

class TgatoppmPeer : public testing::TestWithParam<PeerFile> {
 protected:
  peer::Scratch dir;
};

// Makes a source picture, has the case's recipe turn it into a TGA, and checks Decode and
// DecodeConfig on that file before comparing the pixels with those from tgatoppm.
TEST_P(TgatoppmPeer, DecodesAsTgatoppm) {
  const PeerFile& p = GetParam();
  std::string src = dir.path("src.pam"), file = dir.path("f.tga");
  run("convert " + p.source + " " + src);
  std::string cmd = p.make;
  // Each placeholder is two characters long and is replaced until none is left, so the paths put
  // in must not contain $S or $F themselves, or the loop wouldn't end.
  for (auto [k, v] : {std::pair{"$S", src}, std::pair{"$F", file}})
    for (size_t at; (at = cmd.find(k)) != std::string::npos;) cmd.replace(at, 2, v);
  // The recipe is put between single quotes, so it can't hold one of its own. The shell is needed
  // for the > in the pamtotga recipes.
  run("sh -c '" + cmd + "'");
  auto data = readAll(file);
  auto img = Decode(data);
  ASSERT_TRUE(img) << img.error().Text();
  auto cfg = DecodeConfig(data);
  ASSERT_TRUE(cfg);
  // The configuration names NRGBA even for the files here that Decode turns into a grey or
  // paletted image.
  EXPECT_EQ(cfg->Model, Model::NRGBA);
  EXPECT_EQ(cfg->Width, (*img)->Bounds().Dx());
  EXPECT_EQ(cfg->Height, (*img)->Bounds().Dy());
  // Our image goes through the PAM writer and the parser, so both sides of the comparison are the
  // same kind of value.
  auto ours = parse(testsupport::WritePAM(**img));
  std::string alphaFile = dir.path("alpha.pgm");
  auto ref = parse(run("tgatoppm " + std::string(p.alpha ? "--alphaout=" + alphaFile + " " : "") + file));
  expectClose(ref, ours, 0, true, false, p.name);
  if (p.alpha) {
    auto alpha = parse(readAll(alphaFile));
    // The alpha file is a grey picture, so its level is in R. At scales both sides to 16 bits and
    // gives full alpha for a picture without any, which keeps them comparable.
    for (int y = 0; y < ours.Height; ++y)
      for (int x = 0; x < ours.Width; ++x) ASSERT_EQ(alpha.At(x, y).R, ours.At(x, y).A) << x << "," << y;
  }
}

// Most recipes come in pairs, one raw and one run-length encoded, so both branches of the
// unpacking see the same sort of picture. The cases named alpha_dropped have a source with alpha
// but leave the alpha flag off, since colour map entries are read as opaque.
INSTANTIATE_TEST_SUITE_P(
    Files, TgatoppmPeer,
    testing::Values(PeerFile{"pamtotga_rgb", "pamtotga -rgb $S > $F"},
                    PeerFile{"pamtotga_rgb_norle", "pamtotga -rgb -norle $S > $F"},
                    PeerFile{"pamtotga_cmap", "pamtotga -cmap $S > $F", "rose: -colors 100"},
                    PeerFile{"pamtotga_cmap_norle", "pamtotga -cmap -norle $S > $F", "rose: -colors 100"},
                    PeerFile{"pamtotga_mono", "pamtotga -mono $S > $F", "rose: -colorspace Gray"},
                    PeerFile{"pamtotga_mono_norle", "pamtotga -mono -norle $S > $F", "rose: -colorspace Gray"},
                    PeerFile{"magick_type1", "convert $S -type Palette -compress None $F", "rose: -colors 60"},
                    PeerFile{"magick_type9", "convert $S -type Palette -compress RLE $F", "rose: -colors 60"},
                    PeerFile{"magick_type2", "convert $S -type TrueColor -compress None $F"},
                    PeerFile{"magick_type10", "convert $S -type TrueColor -compress RLE $F"},
                    PeerFile{"magick_type3", "convert $S -type Grayscale -compress None $F"},
                    PeerFile{"magick_type11", "convert $S -type Grayscale -compress RLE $F"},
                    PeerFile{"magick_type2_alpha", "convert $S -compress None $F",
                             "rose: -alpha set -channel A -fx i/w +channel", true},
                    PeerFile{"magick_type10_alpha", "convert $S -compress RLE $F",
                             "rose: -alpha set -channel A -fx j/h +channel", true},
                    PeerFile{"magick_type1_alpha_dropped", "convert $S -type PaletteAlpha -compress None $F",
                             "rose: -alpha set -channel A -fx i/w +channel"},
                    PeerFile{"magick_type9_alpha_dropped", "convert $S -type PaletteAlpha -compress RLE $F",
                             "rose: -alpha set -channel A -fx i/w +channel"},
                    PeerFile{"magick_grey_alpha", "convert $S -type GrayscaleAlpha -compress RLE $F",
                             "rose: -alpha set -channel A -fx i/w +channel", true},
                    // pamtotga writes 32 bits with no attribute bits: tgatoppm
                    // reads the alpha anyway, we read the file as opaque.
                    PeerFile{"pamtotga_rgb_32", "pamtotga -rgb $S > $F",
                             "rose: -alpha set -channel A -fx i/w +channel"}),
    [](const testing::TestParamInfo<PeerFile>& info) { return info.param.name; });

// A TGA file built in the test: header fields, the pixel bytes, and an
// optional extension area with an attributes type.
struct Build {
  // The defaults describe a raw true-colour image of 2 × 2 pixels with 32 bits, 8 of them alpha,
  // stored from the bottom left. Nothing checks that the fields agree, which lets the refusal
  // tests build broken files.
  uint8_t imageType = 2, bpp = 32, descriptor = 8, cmapType = 0, cmapBits = 0;
  uint16_t cmapFirst = 0, cmapLen = 0, width = 2, height = 2;
  std::vector<uint8_t> cmap, pixels;
  // A negative value leaves out both the extension area and the footer.
  int attributes = -1;

  // Lays out header, colour map, pixels, then the optional extension area and footer. The ID
  // length stays 0, so the map or the pixels follow the header at once.
  std::vector<uint8_t> bytes() const {
    std::vector<uint8_t> d(18);
    d[1] = cmapType, d[2] = imageType, d[3] = uint8_t(cmapFirst), d[4] = uint8_t(cmapFirst >> 8);
    d[5] = uint8_t(cmapLen), d[6] = uint8_t(cmapLen >> 8), d[7] = cmapBits;
    d[12] = uint8_t(width), d[13] = uint8_t(width >> 8), d[14] = uint8_t(height), d[15] = uint8_t(height >> 8);
    d[16] = bpp, d[17] = descriptor;
    d.insert(d.end(), cmap.begin(), cmap.end());
    d.insert(d.end(), pixels.begin(), pixels.end());
    if (attributes >= 0) {
      // Taken before the area is added, so it is the position where the area will begin.
      uint32_t off = uint32_t(d.size());
      std::vector<uint8_t> ext(495);
      // The area's first two bytes hold its own size, 495, low byte first; the attributes type is
      // its last byte.
      ext[0] = 495 & 0xff, ext[1] = 495 >> 8, ext[494] = uint8_t(attributes);
      d.insert(d.end(), ext.begin(), ext.end());
      // The extension offset, then four zero bytes; with the 17 signature characters and a final
      // zero the footer comes to the 26 bytes that attributesType looks for.
      d.insert(d.end(), {uint8_t(off), uint8_t(off >> 8), uint8_t(off >> 16), uint8_t(off >> 24), 0, 0, 0, 0});
      const char* sig = "TRUEVISION-XFILE.";
      d.insert(d.end(), sig, sig + 17);
      d.push_back(0);
    }
    return d;
  }
};

// Straight colours as stored (At would lose the colour of transparent pixels).
std::vector<NRGBA> pixelsOf(const image::Image& img) {
  std::vector<NRGBA> out;
  auto r = img.Bounds();
  // Only an NRGBA image is read straight from its storage; the grey and paletted ones, which
  // Decode makes opaque, lose nothing through At.
  auto* n = dynamic_cast<const image::NRGBA*>(&img);
  for (int y = r.Min.Y; y < r.Max.Y; ++y)
    for (int x = r.Min.X; x < r.Max.X; ++x) out.push_back(n ? n->Get(x, y) : image::color::ToNRGBA(img.At(x, y)));
  return out;
}

std::vector<NRGBA> decodePixels(const Build& b) {
  auto img = Decode(b.bytes());
  // EXPECT is used because gtest's ASSERT macros only work in functions that return void. After a
  // failure the empty list makes the caller's comparison fail too, without touching a missing
  // image.
  EXPECT_TRUE(img) << (img ? "" : img.error().Text());
  return img ? pixelsOf(**img) : std::vector<NRGBA>{};
}

TEST(Decode, TheFourOrdersGiveOneImage) {
  // Image top row: A B, bottom row: C D (24-bit BGR).
  const std::vector<uint8_t> A{1, 2, 3}, B{4, 5, 6}, C{7, 8, 9}, D{10, 11, 12};
  auto cat = [](std::initializer_list<std::vector<uint8_t>> px) {
    std::vector<uint8_t> out;
    for (auto& p : px) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  struct Order {
    uint8_t descriptor;
    std::vector<uint8_t> stored;
  };
  // Bit 0x10 reverses the columns and 0x20 puts the top row first. With neither, the bottom row C
  // D is stored first; with only 0x10, each row is also turned round, giving D C B A.
  const std::vector<Order> orders = {
      {0x00, cat({C, D, A, B})}, {0x10, cat({D, C, B, A})}, {0x20, cat({A, B, C, D})}, {0x30, cat({B, A, D, C})}};
  // Stored bytes are blue, green, red, so 1 2 3 comes out as red 3, green 2, blue 1.
  const std::vector<NRGBA> want = {{3, 2, 1, 255}, {6, 5, 4, 255}, {9, 8, 7, 255}, {12, 11, 10, 255}};
  for (const auto& o : orders) {
    Build b;
    b.bpp = 24, b.descriptor = o.descriptor, b.pixels = o.stored;
    EXPECT_EQ(decodePixels(b), want) << int(o.descriptor);
  }
}

TEST(Decode, AlphaByAttributesType) {
  // Two 32-bit pixels, alpha 0 and 128, colour 100.
  const std::vector<uint8_t> px{100, 100, 100, 0, 100, 100, 100, 128};
  struct Case {
    std::string name;
    int attributes;
    std::vector<uint8_t> pixels;
    std::vector<NRGBA> want;
  };
  // The same two pixels are read under different attributes types. Only type 4 changes the colour:
  // (100 × 255 + 64) / 128 = 199 for the second pixel, while the first, at alpha 0, keeps its 100.
  // In the all-zero case no pixel has alpha, so the image is made opaque.
  const std::vector<Case> cases = {
      {"no_extension", -1, px, {{100, 100, 100, 0}, {100, 100, 100, 128}}},
      {"all_zero_alpha_is_opaque", -1, {1, 2, 3, 0, 4, 5, 6, 0}, {{3, 2, 1, 255}, {6, 5, 4, 255}}},
      {"type_0_ignores", 0, px, {{100, 100, 100, 255}, {100, 100, 100, 255}}},
      {"type_2_ignores", 2, px, {{100, 100, 100, 255}, {100, 100, 100, 255}}},
      {"type_3_straight", 3, px, {{100, 100, 100, 0}, {100, 100, 100, 128}}},
      {"type_4_premultiplied", 4, px, {{100, 100, 100, 0}, {199, 199, 199, 128}}},
  };
  for (const auto& c : cases) {
    Build b;
    b.width = 2, b.height = 1, b.pixels = c.pixels, b.attributes = c.attributes;
    EXPECT_EQ(attributesType(b.bytes()), c.attributes) << c.name;
    EXPECT_EQ(decodePixels(b), c.want) << c.name;
  }
}

TEST(Decode, SixteenBitsWithOneAlphaBit) {
  Build b;
  b.bpp = 16, b.descriptor = 1, b.width = 2, b.height = 1;
  // Low byte first these are 0x801F and 0x03E0. Five full bits widen to 255, and the top bit alone
  // decides between alpha 255 and 0.
  b.pixels = {0x1f, 0x80, 0xe0, 0x03};  // blue with bit 15 set; green with it clear
  EXPECT_EQ(decodePixels(b), (std::vector<NRGBA>{{0, 0, 255, 255}, {0, 255, 0, 0}}));
  b.pixels = {0x1f, 0x00, 0xe0, 0x03};  // no pixel has it: all opaque
  EXPECT_EQ(decodePixels(b), (std::vector<NRGBA>{{0, 0, 255, 255}, {0, 255, 0, 255}}));
  b.descriptor = 0;  // no alpha bits: the bit is ignored
  b.pixels = {0x1f, 0x80, 0xe0, 0x03};
  EXPECT_EQ(decodePixels(b), (std::vector<NRGBA>{{0, 0, 255, 255}, {0, 255, 0, 255}}));
}

TEST(Decode, GreyAndFifteenBits) {
  Build b;
  // Each pixel is a grey byte followed by an alpha byte, so the result is NRGBA and not Gray.
  b.imageType = 3, b.bpp = 16, b.descriptor = 8, b.width = 2, b.height = 1;
  b.pixels = {50, 0, 60, 200};
  EXPECT_EQ(decodePixels(b), (std::vector<NRGBA>{{50, 50, 50, 0}, {60, 60, 60, 200}}));
  // (60 × 255 + 100) / 200 = 77. The first pixel has alpha 0 and isn't divided.
  b.attributes = 4;  // premultiplied: 60 at alpha 200 is 77 straight
  EXPECT_EQ(decodePixels(b), (std::vector<NRGBA>{{50, 50, 50, 0}, {77, 77, 77, 200}}));
  b.attributes = -1, b.descriptor = 0;  // no alpha bits: opaque
  EXPECT_EQ(decodePixels(b), (std::vector<NRGBA>{{50, 50, 50, 255}, {60, 60, 60, 255}}));
  Build f;
  f.bpp = 15, f.descriptor = 0, f.width = 1, f.height = 1;
  f.pixels = {0x21, 0x04};  // 1, 1, 1 of 31: (255 + 15) / 31 = 8
  EXPECT_EQ(decodePixels(f), (std::vector<NRGBA>{{8, 8, 8, 255}}));
}

TEST(Decode, ColourMaps) {
  Build b;
  b.imageType = 1, b.cmapType = 1, b.cmapBits = 24, b.bpp = 8, b.descriptor = 0x20, b.width = 3, b.height = 1;
  b.cmap = {10, 20, 30, 40, 50, 60};
  b.cmapLen = 2;
  // Index 7 lies past the two entries of the map and must come out opaque black, not as an error.
  b.pixels = {1, 0, 7};
  auto img = Decode(b.bytes());
  ASSERT_TRUE(img);
  EXPECT_EQ((*img)->ColorModel(), Model::Paletted);
  EXPECT_EQ(pixelsOf(**img), (std::vector<NRGBA>{{60, 50, 40, 255}, {30, 20, 10, 255}, {0, 0, 0, 255}}));
  // From index 16: an RGBA image in which index 15 is opaque black.
  b.cmapFirst = 16;
  // The first index is taken off before the lookup: 17 is entry 1, 16 is entry 0 and 15 falls
  // before the map.
  b.pixels = {17, 16, 15};
  img = Decode(b.bytes());
  ASSERT_TRUE(img);
  EXPECT_EQ((*img)->ColorModel(), Model::NRGBA);
  EXPECT_EQ(pixelsOf(**img), (std::vector<NRGBA>{{60, 50, 40, 255}, {30, 20, 10, 255}, {0, 0, 0, 255}}));
  // 16-bit indices, and 32-bit map entries whose alpha is never used.
  b.cmapFirst = 0, b.bpp = 16, b.cmapBits = 32, b.cmap = {1, 2, 3, 0, 4, 5, 6, 0};
  // Three indices of two bytes, low byte first: 1, 0 and 256, the last one outside the map. The
  // map's alpha bytes are 0, yet the colours must come out opaque.
  b.pixels = {1, 0, 0, 0, 0, 1};
  EXPECT_EQ(decodePixels(b), (std::vector<NRGBA>{{6, 5, 4, 255}, {3, 2, 1, 255}, {0, 0, 0, 255}}));
}

TEST(Decode, RunLengthPacketsCrossRows) {
  Build b;
  b.imageType = 11, b.bpp = 8, b.descriptor = 0x20, b.width = 3, b.height = 2;
  // 0x83 is a run of 0x03 + 1 = 4 pixels and 0x01 a raw packet of 2, which together fill the 3 × 2
  // image.
  b.pixels = {0x83, 9, 0x01, 1, 2};  // 4 × 9 across the row end, then 1 2
  auto img = Decode(b.bytes());
  ASSERT_TRUE(img) << img.error().Text();
  EXPECT_EQ((*img)->ColorModel(), Model::Gray);
  auto& g = static_cast<image::Gray&>(**img);
  EXPECT_EQ(std::vector<uint8_t>(g.Pix().begin(), g.Pix().end()), (std::vector<uint8_t>{9, 9, 9, 9, 1, 2}));
  // A literal packet longer than needed is cut; a run ending the image too.
  b.pixels = {0x80 | 5, 7};
  // 0x85 is a run of six pixels, exactly what the image holds.
  ASSERT_TRUE(Decode(b.bytes()));
}

TEST(Decode, Refusals) {
  struct Case {
    std::string name;
    std::vector<uint8_t> data;
    std::string error;
  };
  Build rle;
  // A picture of 100 pixels with no pixel bytes at all, so it is refused before any packet is
  // read.
  rle.imageType = 10, rle.bpp = 24, rle.width = 10, rle.height = 10, rle.descriptor = 0;
  Build ends = rle;
  // Seven bytes could in theory give 896 pixels, so the early size check passes. The run of six is
  // read, then 0x02 promises three pixels of three bytes and only two bytes are left.
  ends.pixels = {0x85, 1, 2, 3, 0x02, 1, 2};
  Build badType;
  badType.imageType = 2, badType.bpp = 8;
  Build badMap;
  badMap.cmapType = 2;
  Build cmapShort;
  // Three entries of 24 bits need 9 bytes after the header, and there are none.
  cmapShort.imageType = 1, cmapShort.cmapType = 1, cmapShort.cmapBits = 24, cmapShort.cmapLen = 3, cmapShort.bpp = 8;
  Build raw;
  // The 2 × 2 image needs 12 bytes and has 3.
  raw.bpp = 24, raw.descriptor = 0, raw.pixels = {1, 2, 3};
  Build empty;
  empty.width = 0;
  auto withId = Build{}.bytes();
  // Claims an ID of 200 bytes in a file that ends with its header.
  withId[0] = 200;
  const std::vector<Case> cases = {
      {"short", {1, 2, 3}, "tga: reading the header: unexpected EOF"},
      {"empty_rle", rle.bytes(), "tga: reading the pixels: unexpected EOF"},
      {"rle_ends_early", ends.bytes(), "tga: reading the pixels: unexpected EOF"},
      {"raw_ends_early", raw.bytes(), "tga: reading the pixels: unexpected EOF"},
      {"type_bits", badType.bytes(), "tga: can't read image type 2 with 8 bits a pixel"},
      {"map_type", badMap.bytes(), "tga: unknown colour map type 2"},
      {"map_short", cmapShort.bytes(), "tga: reading the colour map: unexpected EOF"},
      {"id_short", withId, "tga: reading the image ID: unexpected EOF"},
      {"no_pixels", empty.bytes(), "tga: the image is 0 × 2 pixels: it has no pixels"},
  };
  for (const auto& c : cases) {
    auto img = Decode(c.data);
    ASSERT_FALSE(img) << c.name;
    EXPECT_EQ(img.error().Text(), c.error) << c.name;
  }
  // Besides the text, the cause must survive the wrapping, so that callers can tell a truncated
  // file from a bad one.
  EXPECT_TRUE(base::Is(Decode(rle.bytes()).error(), base::ErrUnexpectedEOF));
  auto cfg = DecodeConfig(std::vector<uint8_t>{});
  ASSERT_FALSE(cfg);
  EXPECT_EQ(cfg.error().Text(), "tga: reading the header: unexpected EOF");
}

TEST(Decode, RefusesFilesOverOneGiB) {
  const size_t n = format::MaxInputBytes + 1;
  // Reserves addresses without memory behind them. Decode tests the length before it reads a byte,
  // so the pages aren't touched and the test stays cheap.
  void* p = mmap(nullptr, n, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(p, MAP_FAILED);
  auto img = Decode(std::span<const uint8_t>(static_cast<const uint8_t*>(p), n));
  // Unmapped before the assertions, since a failing ASSERT leaves the function at once.
  munmap(p, n);
  ASSERT_FALSE(img);
  EXPECT_EQ(img.error().Text(), "tga: the file is larger than 1 GiB");
  EXPECT_TRUE(base::Is(img.error(), format::ErrTooLarge));
}

TEST(Decode, ConfigIsAlwaysStraightRGBA) {
  Build grey;
  // Decode would make a Gray image of this type; the file also has no pixel bytes, which
  // DecodeConfig doesn't need.
  grey.imageType = 3, grey.bpp = 8, grey.width = 7, grey.height = 5;
  auto cfg = DecodeConfig(grey.bytes());
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->Model, Model::NRGBA);
  EXPECT_EQ(cfg->Width, 7);
  EXPECT_EQ(cfg->Height, 5);
}

TEST(Encode, Vectors) {
  auto one = image::RGBA::New(image::Rect(0, 0, 1, 1));
  one->Set(0, 0, {10, 20, 30, 255});
  std::vector<uint8_t> out;
  ASSERT_FALSE(Encode(out, *one));
  // 18 bytes of header, 4 for the one packet and 26 of footer.
  ASSERT_EQ(out.size(), 48u);
  EXPECT_EQ(out[2], 10);
  EXPECT_EQ(out[16], 24);
  // The 0 opens a raw packet of one pixel; the colour follows as blue, green, red.
  EXPECT_EQ(std::vector<uint8_t>(out.begin() + 18, out.begin() + 22), (std::vector<uint8_t>{0, 30, 20, 10}));
  // The signature starts 18 bytes from the end; the last two bytes, a full stop and a zero, are
  // left out.
  EXPECT_EQ(std::string(out.end() - 18, out.end() - 2), "TRUEVISION-XFILE");

  auto row = image::Gray::New(image::Rect(0, 0, 130, 1));
  for (auto& v : row->Pix()) v = 77;
  // Encode appends, so the earlier file has to be removed first.
  out.clear();
  ASSERT_FALSE(Encode(out, *row));
  // 130 equal pixels pass the limit of 128 a packet: 0xFF is a run of 128 and 0x81 a run of the
  // other 2.
  EXPECT_EQ(std::vector<uint8_t>(out.begin() + 18, out.end() - 26), (std::vector<uint8_t>{0xFF, 77, 0x81, 77}));

  auto mixed = image::Gray::New(image::Rect(0, 0, 6, 1));
  const uint8_t v[] = {1, 2, 3, 3, 4, 5};
  std::memcpy(mixed->Pix().data(), v, 6);
  out.clear();
  ASSERT_FALSE(Encode(out, *mixed));
  // The two 3s break the raw packet: 0x01 carries 1 and 2, 0x81 repeats 3 twice, and 0x01 carries
  // 4 and 5.
  EXPECT_EQ(std::vector<uint8_t>(out.begin() + 18, out.end() - 26),
            (std::vector<uint8_t>{0x01, 1, 2, 0x81, 3, 0x01, 4, 5}));
}

TEST(Encode, Refusals) {
  std::vector<uint8_t> out;
  // One more than the header's 16-bit width field can hold.
  auto wide = image::Gray::New(image::Rect(0, 0, 65536, 1));
  EXPECT_EQ(Encode(out, *wide).Text(), "tga: can't write an image of 65536 × 1 pixels: 1 to 65535 a side");
  auto pal = image::Paletted::New(image::Rect(0, 0, 1, 1), {});
  // The palette is overfilled after the image is made, so that Encode meets 257 entries.
  pal->Palette.assign(257, {1, 2, 3, 255});
  EXPECT_EQ(Encode(out, *pal).Text(), "tga: can't write a palette of 257 colours");
}

struct Written {
  std::string name;
  Model model;
  // Tells the pattern whether to be opaque, and the test whether there is alpha to compare.
  bool opaque;
};
void PrintTo(const Written& w, std::ostream* os) { *os << w.name; }
class EncodePeer : public testing::TestWithParam<Written> {
 protected:
  peer::Scratch dir;
};

TEST_P(EncodePeer, ReadsBackExactly) {
  // At 300 pixels a row is wider than two full packets, so even a row of one colour has to be
  // split.
  auto img = testsupport::pattern(GetParam().model, 300, 9, GetParam().opaque, 40);
  std::vector<uint8_t> out;
  ASSERT_FALSE(Encode(out, *img));
  std::string file = dir.path("out.tga"), alphaFile = dir.path("alpha.pgm");
  writeAll(file, out);
  // What the file holds: each colour through 8-bit straight RGBA.
  auto held = image::NRGBA::New(img->Bounds());
  // Done here apart from Encode, to get the expected pixels without going through the code under
  // test.
  for (int y = 0; y < 9; ++y)
    for (int x = 0; x < 300; ++x) held->Set(x, y, image::color::ToNRGBA(img->At(x, y)));
  auto want = parse(testsupport::WritePAM(*held));
  auto ref = parse(run("tgatoppm --alphaout=" + alphaFile + " " + file));
  expectClose(want, ref, 0, true, false, "tgatoppm");
  if (!GetParam().opaque) {
    auto alpha = parse(readAll(alphaFile));
    for (int y = 0; y < want.Height; ++y)
      for (int x = 0; x < want.Width; ++x) ASSERT_EQ(alpha.At(x, y).R, want.At(x, y).A) << x << "," << y;
  }
  // The file may come back as a grey or paletted image; writing it as PAM brings it to the form of
  // the expected one.
  auto back = Decode(out);
  ASSERT_TRUE(back) << back.error().Text();
  expectClose(want, parse(testsupport::WritePAM(**back)), 0, true, true, "decoder");
}

// The four kinds reach the encoder's four pixel forms: grey, indices, 24-bit colour and 32-bit
// colour with alpha.
INSTANTIATE_TEST_SUITE_P(Kinds, EncodePeer,
                         testing::Values(Written{"gray", Model::Gray, true}, Written{"paletted", Model::Paletted, true},
                                         Written{"rgba_opaque", Model::RGBA, true},
                                         Written{"nrgba", Model::NRGBA, false}),
                         [](const testing::TestParamInfo<Written>& info) { return info.param.name; });

}  // namespace
}  // namespace rasterkit::tga

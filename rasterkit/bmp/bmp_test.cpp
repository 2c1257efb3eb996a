/*
 * Checks the BMP codec through Decode, DecodeConfig and Encode against other programs' readings,
 * stored fixtures and byte vectors built in place. Whole pictures meet in one form: WritePAM turns
 * our image into PAM bytes, parse reads both sides and expectClose compares them. The peer suites
 * run ImageMagick and netpbm commands, so those must be installed, and the fixture suite needs
 * BMP_TESTDATA to name its directory. The refusal and small pixel tests build their input with le
 * and file, so each case states just the header fields it is about.
 */
#include "rasterkit/bmp/bmp.hpp"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <string>
#include <vector>

#include "rasterkit/testsupport/peer.hpp"
#include "rasterkit/entries.hpp"
#include "rasterkit/format/format.hpp"
#include "rasterkit/image/decode.hpp"
#include "rasterkit/testsupport/pattern.hpp"
#include "rasterkit/testsupport/pnm.hpp"

namespace rasterkit::bmp {
namespace {

using image::color::Model;
using peer::expectClose;
using peer::parse;
using peer::readAll;
using peer::run;
using peer::writeAll;

// A failure is recorded with its text but doesn't end the test, since ASSERT macros can't be used
// in a function that returns a value. Callers must assert on the returned pointer before using it.
std::shared_ptr<image::Image> decodeOK(const std::vector<uint8_t>& d) {
  auto img = Decode(d);
  EXPECT_TRUE(img) << (img ? "" : img.error().Text());
  return img ? *img : nullptr;
}

// ImageMagick and netpbm make a file; bmptopnm and our decoder read it.
struct PeerFile {
  std::string name;
  std::string make;  // shell command writing $F (the BMP) from $S (a source PAM)
  // Placed unquoted in the convert command, so options may follow the picture name, as in the
  // alpha case, where -fx i/w makes alpha a ramp across the width.
  std::string source = "rose:";
  // Allowed difference from bmptopnm. It stays 0 except for the RGB565 file, where two readers can
  // round differently when they widen 5 or 6 bits to 8.
  int tol = 0;
  // When set, our decoded picture is also compared with the source PAM, at tolerance 0 whatever
  // tol says.
  bool alphaFromSource = false;
};
void PrintTo(const PeerFile& p, std::ostream* os) { *os << p.name; }

// GoogleTest builds a new fixture object for each parameter, so each case has its own Scratch and
// the fixed names src.pam and f.bmp don't collide.
class BmptopnmPeer : public testing::TestWithParam<PeerFile> {
 protected:
  peer::Scratch dir;
};

TEST_P(BmptopnmPeer, DecodesAsBmptopnm) {
  const PeerFile& p = GetParam();
  std::string src = dir.path("src.pam"), file = dir.path("f.bmp");
  run("convert " + p.source + " " + src);
  std::string cmd = p.make;
  // Each search starts again from the front and goes on until the placeholder is gone, so a path
  // that itself held $S or $F would make this loop endless.
  for (auto [k, v] : {std::pair{"$S", src}, std::pair{"$F", file}})
    for (size_t at; (at = cmd.find(k)) != std::string::npos;) cmd.replace(at, 2, v);
  // The whole command, pipes and redirections included, sits between single quotes, so a make
  // string must not contain a single quote.
  run("sh -c '" + cmd + "'");
  auto img = decodeOK(readAll(file));
  ASSERT_TRUE(img);
  // DecodeConfig works from the headers alone, so its size is held against that of the fully
  // decoded image to catch the two disagreeing.
  auto cfg = DecodeConfig(readAll(file));
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->Width, img->Bounds().Dx());
  EXPECT_EQ(cfg->Height, img->Bounds().Dy());
  auto ours = parse(testsupport::WritePAM(*img));
  expectClose(parse(run("bmptopnm " + file + " 2>/dev/null")), ours, p.tol, true, false, p.name);
  if (p.alphaFromSource) expectClose(parse(readAll(src)), ours, 0, false, true, p.name + " alpha");
}

// The name of each entry becomes part of a test name, so it must be unique and use only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Files, BmptopnmPeer,
    testing::Values(
        PeerFile{"magick_bmp2", "convert $S BMP2:$F"}, PeerFile{"magick_bmp3", "convert $S BMP3:$F"},
        PeerFile{"magick_v5", "convert $S $F"},
        PeerFile{"magick_alpha32", "convert $S $F", "rose: -alpha set -channel A -fx i/w +channel", 0, true},
        PeerFile{"magick_palette", "convert $S -type Palette -compress None BMP3:$F", "rose: -colors 50"},
        PeerFile{"magick_rle8", "convert $S -type Palette -compress RLE BMP3:$F", "logo: -colors 50"},
        PeerFile{"magick_rgb565", "convert $S -define bmp:subtype=RGB565 $F", "rose:", 1},
        PeerFile{"ppmtobmp_1", "pamtopnm $S | ppmtobmp -bpp=1 > $F", "rose: -colors 2"},
        PeerFile{"ppmtobmp_4", "pamtopnm $S | ppmtobmp -bpp=4 > $F", "rose: -colors 16"},
        PeerFile{"ppmtobmp_8", "pamtopnm $S | ppmtobmp -bpp=8 > $F", "rose: -colors 200"},
        PeerFile{"ppmtobmp_24", "pamtopnm $S | ppmtobmp -bpp=24 > $F"},
        PeerFile{"ppmtobmp_os2_8", "pamtopnm $S | ppmtobmp -os2 > $F", "rose: -colors 100"},
        PeerFile{"ppmtobmp_os2_24", "pamtopnm $S | ppmtobmp -os2 -bpp=24 > $F"}),
    [](const testing::TestParamInfo<PeerFile>& info) { return info.param.name; });


// The hand-made files of testdata/make_fixtures.py: each decodes to its
// .pam beside it, or fails with the given text.
struct Fixture {
  std::string name;
  Model model = Model::NRGBA;  // of the decoded image
  // Can differ from model because the headers don't tell how the pixels turn out: rle4_full and
  // rle4_delta both promise RGBA, yet decode to Paletted and NRGBA depending on whether the runs
  // cover every pixel.
  Model configModel = Model::NRGBA;
  // When not empty, Decode must fail with exactly this text; the test then returns early, so both
  // models are ignored and the entries leave them as {}.
  std::string error;
};
void PrintTo(const Fixture& f, std::ostream* os) { *os << f.name; }
class Fixtures : public testing::TestWithParam<Fixture> {};

TEST_P(Fixtures, DecodeAsMade) {
  const Fixture& f = GetParam();
  auto data = readAll(std::string(BMP_TESTDATA) + "/" + f.name + ".bmp");
  // Stops on an empty read, so that an expected decode failure is never judged on a fixture that
  // supplied no bytes.
  ASSERT_FALSE(data.empty());
  auto img = Decode(data);
  if (!f.error.empty()) {
    ASSERT_FALSE(img);
    EXPECT_EQ(img.error().Text(), f.error);
    return;
  }
  ASSERT_TRUE(img) << img.error().Text();
  EXPECT_EQ((*img)->ColorModel(), f.model);
  auto cfg = DecodeConfig(data);
  ASSERT_TRUE(cfg) << cfg.error().Text();
  EXPECT_EQ(cfg->Model, f.configModel);
  EXPECT_EQ(cfg->Width, (*img)->Bounds().Dx());
  EXPECT_EQ(cfg->Height, (*img)->Bounds().Dy());
  auto want = parse(readAll(std::string(BMP_TESTDATA) + "/" + f.name + ".pam"));
  expectClose(want, parse(testsupport::WritePAM(**img)), 0, true, true, f.name);
}

INSTANTIATE_TEST_SUITE_P(
    Made, Fixtures,
    testing::Values(
        Fixture{"rle4_delta", Model::NRGBA, Model::RGBA, ""}, Fixture{"rle4_full", Model::Paletted, Model::RGBA, ""},
        Fixture{"rle24_os2", Model::NRGBA, Model::RGBA, ""},
        Fixture{"os2_16_no_compression", Model::Paletted, Model::Paletted, ""},
        Fixture{"huffman_os2_64", Model::Paletted, Model::Paletted, ""},
        Fixture{"huffman_pbmtog3", Model::Paletted, Model::Paletted, ""},
        Fixture{"huffman_eol_midline", {}, {}, "bmp: reading row 1 of 2: not a T.4 code"},
        Fixture{"array_ba", Model::RGBA, Model::RGBA, ""}, Fixture{"fixed64", Model::NRGBA, Model::NRGBA, ""},
        Fixture{"bitfields_40", Model::RGBA, Model::RGBA, ""}, Fixture{"bitfields_52", Model::RGBA, Model::RGBA, ""},
        Fixture{"bitfields_56", Model::NRGBA, Model::NRGBA, ""},
        Fixture{"palette_short_topdown", Model::Paletted, Model::Paletted, ""},
        Fixture{"embedded_png", Model::Paletted, Model::RGBA, ""}, Fixture{"embedded_jpeg", Model::Gray, Model::RGBA, ""},
        Fixture{"embedded_png_mismatch", {}, {}, "bmp: the embedded image is 5 × 3, the header says 6 × 3"}),
    [](const testing::TestParamInfo<Fixture>& info) { return info.param.name; });

// The "BA" magic reaches the decoder through the generic registry.
TEST(Registry, FindsBothMagics) {
  // Must come first: the generic decoder and the extension lookup below find the format through
  // what this call registers.
  RegisterAll();
  for (const char* name : {"array_ba", "bitfields_40"}) {
    auto d = image::Decode(readAll(std::string(BMP_TESTDATA) + "/" + name + ".bmp"));
    ASSERT_TRUE(d) << name;
    EXPECT_EQ(d->Format, "bmp");
  }
  EXPECT_TRUE(format::ByExtension(".dib"));
}

// Headers built in the test: the refusals, and what the palette and the
// 32-bit defaults read as.
std::vector<uint8_t> le(std::initializer_list<std::pair<uint32_t, int>> fields) {
  // Writes each value in its given number of bytes, low byte first: {0x4D1E140A, 4} becomes 0A 14
  // 1E 4D, and 'B' | 'M' << 8 in 2 bytes becomes "BM". A width above 4 would shift past the 32-bit
  // value.
  std::vector<uint8_t> out;
  for (auto [v, n] : fields)
    for (int i = 0; i < n; ++i) out.push_back(uint8_t(v >> (8 * i)));
  return out;
}
// Builds a 14-byte file header, an information header of S bytes and then rest, which carries bit
// fields, palette and pixels as the case needs. An offset of 0 stands for pixels directly after
// the headers, at 14 + S; the file size field stays 0.
std::vector<uint8_t> file(uint32_t S, int32_t w, int32_t h, int planes, int bpp, uint32_t comp,
                          std::vector<uint8_t> rest = {}, uint32_t offset = 0) {
  auto d = le({{'B' | 'M' << 8, 2}, {0, 4}, {0, 4}, {offset ? offset : 14 + S, 4}, {S, 4}});
  // The 12-byte header stores width and height in 16 bits and has no compression field, so comp is
  // ignored here: 4 size bytes plus four 2-byte fields make 12.
  if (S == 12) {
    auto i = le({{uint32_t(w), 2}, {uint32_t(h), 2}, {uint32_t(planes), 2}, {uint32_t(bpp), 2}});
    d.insert(d.end(), i.begin(), i.end());
  } else {
    auto i = le({{uint32_t(w), 4}, {uint32_t(h), 4}, {uint32_t(planes), 2}, {uint32_t(bpp), 2}, {comp, 4}});
    // The size field is already written, so S - 4 bytes remain; a 40-byte header gets 16 bytes of
    // fields and 20 zeros. S must be at least 20 here or the resize would cut into the fields.
    i.resize(S - 4);
    d.insert(d.end(), i.begin(), i.end());
  }
  d.insert(d.end(), rest.begin(), rest.end());
  return d;
}

std::vector<uint8_t> cut(std::vector<uint8_t> d, size_t n) {
  d.resize(n);
  return d;
}

TEST(Decode, Refusals) {
  struct Case {
    std::string name;
    std::vector<uint8_t> data;
    std::string error;
  };
  // The numbers put each file just on the wrong side of one check. In rows_short a 2-pixel row
  // takes 6 bytes padded to 8, so two rows need 16 and get 8; in bit_fields_cut one mask of 4
  // bytes stands where three are needed; in min_height the value has no positive 32-bit
  // counterpart.
  std::vector<Case> cases = {
      {"short", {'B', 'M', 0}, "bmp: reading the header: unexpected EOF"},
      {"not_bmp", std::vector<uint8_t>(40, 'x'), "bmp: not a BMP file"},
      {"unknown_header", file(44, 1, 1, 1, 24, 0), ""},  // an OS/2 2.x size: accepted
      {"odd_header", file(42, 1, 1, 1, 24, 0), "bmp: unknown header of 42 bytes"},
      {"truncated_header", cut(file(40, 1, 1, 1, 24, 0), 30), "bmp: reading the header: unexpected EOF"},
      {"zero_width", file(40, 0, 5, 1, 24, 0), "bmp: the image is 0 × 5 pixels"},
      {"zero_width_os2_1", file(12, 0, 5, 1, 24, 0), "bmp: the image is 0 × 5 pixels: it has no pixels"},
      {"min_height", file(40, 1, INT32_MIN, 1, 24, 0), "bmp: the image is 1 × -2147483648 pixels"},
      {"planes", file(40, 1, 1, 2, 24, 0), "bmp: 2 planes (a BMP has 1)"},
      {"rle8_at_24", file(40, 1, 1, 1, 24, 1), "bmp: can't read 24 bits per pixel with compression 1"},
      {"os2_png", file(64, 1, 1, 1, 24, 5), "bmp: can't read 24 bits per pixel with compression 5"},
      {"compression_7", file(40, 1, 1, 1, 32, 7), "bmp: can't read 32 bits per pixel with compression 7"},
      {"bit_fields_cut", file(40, 1, 1, 1, 32, 6, {0, 0, 0xff, 0}), "bmp: reading the bit fields: unexpected EOF"},
      {"pixels_past_end", file(40, 1, 1, 1, 24, 0, {}, 999), "bmp: the pixels start at 999, past the end of the file"},
      {"rows_short", file(40, 2, 2, 1, 24, 0, {1, 2, 3, 4, 5, 6, 0, 0}),
       "bmp: reading 2 rows of pixels: unexpected EOF"},
      {"too_large", file(40, 100000, 100000, 1, 24, 0),
       "bmp: the image is too large to show: 100000 × 100000 pixels"},
  };
  for (const auto& c : cases) {
    auto img = Decode(c.data);
    // An empty text asks only that the header size is accepted. That file carries no pixels, so
    // Decode may still fail, as long as the error doesn't mention a header.
    if (c.error.empty()) {
      EXPECT_TRUE(img || img.error().Text().find("header") == std::string::npos) << c.name;
      continue;
    }
    ASSERT_FALSE(img) << c.name;
    EXPECT_EQ(img.error().Text(), c.error) << c.name;
  }
  // Matching text doesn't prove which error is inside, so the wrapped kind is checked separately.
  auto big = Decode(file(40, 100000, 100000, 1, 24, 0));
  EXPECT_TRUE(base::Is(big.error(), format::ErrTooLarge));
}

TEST(Decode, Plain32BitIgnoresTheFourthByteAndAlphaMaskUsesIt) {
  // The bytes are stored blue, green, red and a fourth that must not become alpha: the pixel reads
  // as 30, 20, 10 with alpha 255, not 77.
  auto plain = Decode(file(40, 1, 1, 1, 32, 0, {10, 20, 30, 77}));
  ASSERT_TRUE(plain);
  EXPECT_EQ((*plain)->ColorModel(), Model::RGBA);
  EXPECT_EQ(static_cast<image::RGBA&>(**plain).Get(0, 0), (image::color::RGBA{30, 20, 10, 255}));
  // Four masks for red, green, blue and alpha, then the pixel 0x4D1E140A. The masks pick out 0x1E
  // = 30, 0x14 = 20, 0x0A = 10 and 0x4D = 77; they take 16 bytes, hence the pixel offset 14 + 40 +
  // 16.
  auto masks = le({{0xFF0000, 4}, {0xFF00, 4}, {0xFF, 4}, {0xFF000000, 4}, {0x4D1E140A, 4}});
  auto alpha = Decode(file(40, 1, 1, 1, 32, 6, masks, 14 + 40 + 16));
  ASSERT_TRUE(alpha) << alpha.error().Text();
  EXPECT_EQ(static_cast<image::NRGBA&>(**alpha).Get(0, 0), (image::color::NRGBA{30, 20, 10, 77}));
}

// RLE8 through the palette: a file that sets every pixel is paletted, one
// that ends early or skips keeps transparent gaps.
TEST(Decode, RLE8CoverageDecidesTheKind) {
  std::vector<uint8_t> pal;
  // Entries are stored blue, green, red and a zero byte, 1024 bytes in all. The opaque results
  // below also show that this zero isn't taken for alpha.
  for (int i = 0; i < 256; ++i) pal.insert(pal.end(), {uint8_t(i), uint8_t(i), uint8_t(255 - i), 0});
  struct Case {
    std::string name;
    std::vector<uint8_t> runs;
    Model model;
    std::vector<int> alphas;  // of the 4 pixels
  };
  // The image is one row of 4 pixels. In delta_gap a run sets pixel 0, the delta moves the column
  // from 1 to 3 and the last run sets pixel 3, leaving 1 and 2 clear; cut_absolute announces 4
  // indices but holds 2, which are kept.
  const std::vector<Case> cases = {
      {"absolute_3_with_pad", {0, 3, 7, 8, 9, 0, 1, 10, 0, 1}, Model::Paletted, {255, 255, 255, 255}},
      {"ends_early", {0, 3, 7, 8, 9, 0}, Model::NRGBA, {255, 255, 255, 0}},
      {"delta_gap", {1, 5, 0, 2, 2, 0, 1, 6}, Model::NRGBA, {255, 0, 0, 255}},
      {"cut_absolute", {0, 4, 7, 8}, Model::NRGBA, {255, 255, 0, 0}},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> rest = pal;
    rest.insert(rest.end(), c.runs.begin(), c.runs.end());
    auto img = Decode(file(40, 4, 1, 1, 8, 1, rest, 14 + 40 + 1024));
    ASSERT_TRUE(img) << c.name;
    EXPECT_EQ((*img)->ColorModel(), c.model) << c.name;
    // At returns 16-bit channels, so an 8-bit alpha is scaled by 257: 255 becomes 65535.
    for (int x = 0; x < 4; ++x) EXPECT_EQ((*img)->At(x, 0).A, c.alphas[size_t(x)] * 257) << c.name << " " << x;
  }
}

// Files past 1 GiB are refused before they are read (the span's pages are
// never touched).
TEST(Decode, RefusesFilesOverOneGiB) {
  // One byte over the limit, the smallest size that must be refused.
  const size_t n = format::MaxInputBytes + 1;
  void* p = mmap(nullptr, n, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(p, MAP_FAILED);
  auto img = Decode(std::span<const uint8_t>(static_cast<const uint8_t*>(p), n));
  // Unmapped before the assertions, because a failing ASSERT returns at once and would leave the
  // mapping behind.
  munmap(p, n);
  ASSERT_FALSE(img);
  EXPECT_EQ(img.error().Text(), "bmp: the file is larger than 1 GiB");
  EXPECT_TRUE(base::Is(img.error(), format::ErrTooLarge));
}

// The encoder.

TEST(Encode, GreyAndOpaqueVectors) {
  auto grey = image::Gray::New(image::Rect(0, 0, 2, 2));
  std::vector<uint8_t> out;
  // The returned base::Error tests true when it holds a failure, so ASSERT_FALSE demands success.
  ASSERT_FALSE(Encode(out, *grey));
  // 14 + 40 header bytes, 256 palette entries of 4 bytes, and two rows of 2 pixels padded to 4
  // bytes: 54 + 1024 + 8 = 1086.
  EXPECT_EQ(out.size(), 1086u);
  auto one = image::RGBA::New(image::Rect(0, 0, 1, 1));
  one->Set(0, 0, {10, 20, 30, 255});
  // Encode appends, so the vector is emptied first; otherwise the absolute offsets checked below
  // would point into the previous file.
  out.clear();
  ASSERT_FALSE(Encode(out, *one));
  // 54 header bytes, 3 colour bytes and 1 byte that pads the row to a multiple of 4. Offset 28 is
  // the bit depth field, 14 bytes into the information header.
  ASSERT_EQ(out.size(), 58u);
  EXPECT_EQ(out[28], 24);
  EXPECT_EQ(std::vector<uint8_t>(out.begin() + 54, out.end()), (std::vector<uint8_t>{30, 20, 10, 0}));
  auto see = image::NRGBA::New(image::Rect(0, 0, 1, 1));
  see->Set(0, 0, {10, 20, 30, 40});
  out.clear();
  ASSERT_FALSE(Encode(out, *see));
  // A 32-bit row is a multiple of 4 bytes already, so no padding follows the single pixel.
  ASSERT_EQ(out.size(), 14u + 124 + 4);
  EXPECT_EQ(out[14], 124);
  EXPECT_EQ(out[28], 32);
  EXPECT_EQ(std::vector<uint8_t>(out.end() - 4, out.end()), (std::vector<uint8_t>{30, 20, 10, 40}));
}

TEST(Encode, Refusals) {
  std::vector<uint8_t> out;
  auto empty = image::RGBA::New(image::Rect(0, 0, 0, 3));
  EXPECT_EQ(Encode(out, *empty).Text(), "bmp: can't write an image of 0 × 3 pixels");
  // One colour more than an 8-bit index can address.
  image::color::Palette big(257, {1, 2, 3, 255});
  auto pal = image::Paletted::New(image::Rect(0, 0, 2, 2), {});
  pal->Palette = big;
  EXPECT_EQ(Encode(out, *pal).Text(), "bmp: can't write a palette of 257 colours");
}

struct Written {
  std::string name;
  Model model;
  // Passed to the pattern maker, and also decides whether alpha is checked through ImageMagick at
  // the end.
  bool opaque;
};
void PrintTo(const Written& w, std::ostream* os) { *os << w.name; }
class EncodePeer : public testing::TestWithParam<Written> {
 protected:
  peer::Scratch dir;
};

// What we write reads back the same in bmptopnm and in our decoder.
TEST_P(EncodePeer, ReadsBackExactly) {
  auto img = testsupport::pattern(GetParam().model, 300, 9, GetParam().opaque, 40);
  std::vector<uint8_t> out;
  ASSERT_FALSE(Encode(out, *img));
  std::string file = dir.path("out.bmp");
  writeAll(file, out);
  // What the file holds: each colour through 8-bit straight RGBA.
  auto held = image::NRGBA::New(img->Bounds());
  for (int y = 0; y < 9; ++y)
    for (int x = 0; x < 300; ++x) held->Set(x, y, image::color::ToNRGBA(img->At(x, y)));
  auto want = parse(testsupport::WritePAM(*held));
  expectClose(want, parse(run("bmptopnm " + file + " 2>/dev/null")), 0, GetParam().opaque, false, "bmptopnm");
  auto back = decodeOK(out);
  ASSERT_TRUE(back);
  expectClose(want, parse(testsupport::WritePAM(*back)), 0, true, true, "decoder");
  if (!GetParam().opaque) {
    // The alpha survives ImageMagick.
    auto alpha = parse(run("convert " + file + " -alpha extract pgm:-"));
    // The extracted PGM carries alpha as its grey level, so its R is compared with the A we
    // expect. ASSERT stops at the first wrong pixel instead of reporting up to 2700.
    for (int y = 0; y < 9; ++y)
      for (int x = 0; x < 300; ++x) ASSERT_EQ(alpha.At(x, y).R, want.At(x, y).A) << x << "," << y;
  }
}

// The four kinds reach each layout Encode writes: 8 bits with a palette for grey and paletted, 24
// bits for opaque RGBA, and 32 bits for NRGBA.
INSTANTIATE_TEST_SUITE_P(Kinds, EncodePeer,
                         testing::Values(Written{"gray", Model::Gray, true}, Written{"paletted", Model::Paletted, true},
                                         Written{"rgba_opaque", Model::RGBA, true},
                                         Written{"nrgba", Model::NRGBA, false}),
                         [](const testing::TestParamInfo<Written>& info) { return info.param.name; });

}  // namespace
}  // namespace rasterkit::bmp

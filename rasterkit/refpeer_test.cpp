// The platform codecs against the reference tools: ImageMagick makes the
// files, netpbm (pngtopam, giftopnm), pngcheck and libjpeg-turbo's djpeg
// read them, and every pixel is compared.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "rasterkit/entries.hpp"
#include "rasterkit/format/format.hpp"
#include "rasterkit/image/ycbcr.hpp"
#include "rasterkit/platform/codecs.hpp"
#include "rasterkit/testsupport/pattern.hpp"
#include "rasterkit/testsupport/peer.hpp"
#include "rasterkit/testsupport/pnm.hpp"

namespace rasterkit {
namespace {

namespace fs = std::filesystem;
using image::color::Model;

using peer::parse;
using peer::readAll;
using peer::run;
using peer::Scratch;
using peer::writeAll;

// Compares two netpbm images pixel by pixel as straight 16-bit RGBA, within
// tol (in 8-bit steps); alpha is left out when withAlpha is false.
void expectClose(const testsupport::Netpbm& want, const testsupport::Netpbm& got, int tol, bool withAlpha,
                 const std::string& what) {
  // A fatal assertion returns from this helper only, so the calling test carries on. The sizes
  // must agree before the loops, which use the bounds of want to index both images.
  ASSERT_EQ(want.Width, got.Width) << what;
  ASSERT_EQ(want.Height, got.Height) << what;
  // Both loop conditions watch this count, so the scan ends after five reported pixels instead of
  // flooding the log when a whole image is off.
  int bad = 0;
  for (int y = 0; y < want.Height && bad < 5; ++y)
    for (int x = 0; x < want.Width && bad < 5; ++x) {
      auto a = want.At(x, y), b = got.At(x, y);
      // One 8-bit step is 257 in 16 bits, because 255 * 257 = 65535. A tol of 1 therefore allows a
      // difference of 257, and 0 demands equality.
      int t = tol * 257;
      bool ok = std::abs(a.R - b.R) <= t && std::abs(a.G - b.G) <= t && std::abs(a.B - b.B) <= t &&
                (!withAlpha || std::abs(a.A - b.A) <= t);
      if (!ok) {
        ++bad;
        ADD_FAILURE() << what << " (" << x << "," << y << "): want " << a.R << "," << a.G << "," << a.B << "," << a.A
                      << " got " << b.R << "," << b.G << "," << b.B << "," << b.A;
      }
    }
}

bool onPath(const std::string& tool) {
  const char* path = getenv("PATH");
  std::string p = path ? path : "/usr/bin:/bin";
  size_t start = 0;
  // With "/usr/bin:/bin" the first round takes characters 0 to 7 and moves start to 9. The second
  // finds no colon, takes the rest up to 13 and sets start to 14, which ends the loop.
  while (start <= p.size()) {
    size_t end = p.find(':', start);
    if (end == std::string::npos) end = p.size();
    if (access((p.substr(start, end - start) + "/" + tool).c_str(), X_OK) == 0) return true;
    start = end + 1;
  }
  return false;
}

// Base of the tests that need the external tools. A fatal failure in SetUp keeps gtest from
// running the test body, so a missing tool shows up as one clear message and not as a series of
// failed commands.
class RefPeer : public testing::Test {
 protected:
  void SetUp() override {
    // The codecs have to be registered before a test body asks format::Lookup for one. This runs
    // again for each test.
    RegisterAll();
    for (const char* tool : {"convert", "pngtopam", "pngcheck", "giftopnm", "djpeg", "cjpeg"})
      ASSERT_TRUE(onPath(tool)) << tool << " is missing: run scripts/install-deps";
  }
  // gtest builds a new fixture for each test, so each has its own folder and fixed names such as
  // in.png cannot collide between tests. The destructor removes the folder.
  Scratch dir;
};

struct MagickPNG {
  std::string name, args;
};
// gtest picks this overload up when it prints a parameter. Without it, a struct that has no stream
// operator is shown as raw bytes.
void PrintTo(const MagickPNG& r, std::ostream* os) { *os << r.name; }

// Uses WithParamInterface because RefPeer already derives from testing::Test; TestWithParam would
// bring in a second Test base.
class ImageMagickPNG : public RefPeer, public testing::WithParamInterface<MagickPNG> {};

TEST_P(ImageMagickPNG, EqualsPngtopamAlphapam) {
  std::string file = dir.path("in.png");
  const std::string& args = GetParam().args;
  // Arguments that end in a colon are an output prefix such as PNG8: and must touch the file name,
  // or convert would take the two as separate words. The others need a space in between.
  run("convert " + args + (args.ends_with(':') ? "" : " ") + file);
  auto img = format::Lookup("png")->Decode(readAll(file));
  ASSERT_TRUE(img) << img.error().Text();
  auto ref = parse(run("pngtopam -alphapam " + file));
  // Our pixels also go through the PAM writer and the netpbm parser, so both sides reach the
  // comparison in the same form.
  auto ours = parse(testsupport::WritePAM(**img));
  expectClose(ref, ours, 0, true, GetParam().name);
}

// The rows cover palette, grey, grey with alpha, RGBA and interlaced files. In palette_transparent
// the expression clears columns 0 to 35 of the 70 and leaves the others opaque, while i/w and j/h
// give alpha ramps across and down the picture.
INSTANTIATE_TEST_SUITE_P(
    Files, ImageMagickPNG,
    testing::Values(
        MagickPNG{"palette", "rose: -colors 50 PNG8:"},
        MagickPNG{"palette_transparent", "rose: -alpha set -channel A -fx 'i>35?1:0' +channel -colors 20 PNG8:"},
        MagickPNG{"gray16", "rose: -colorspace Gray -depth 16 -define png:color-type=0 -define png:bit-depth=16"},
        MagickPNG{"gray_alpha", "rose: -colorspace Gray -alpha set -channel A -fx i/w +channel -depth 8 "
                                "-define png:color-type=4"},
        MagickPNG{"gray_alpha16", "rose: -colorspace Gray -alpha set -channel A -fx i/w +channel -depth 16 "
                                  "-define png:color-type=4"},
        MagickPNG{"rgba16", "rose: -alpha set -channel A -fx j/h +channel -depth 16 PNG64:"},
        MagickPNG{"interlaced", "rose: -interlace PNG"},
        MagickPNG{"gray2_bit", "rose: -colorspace Gray -depth 2 -define png:color-type=0 -define png:bit-depth=2"}),
    [](const testing::TestParamInfo<MagickPNG>& info) { return info.param.name; });

// One kind of image for the encoder. The palette size matters for the paletted model only, so the
// other rows pass 0.
struct WrittenKind {
  std::string name;
  Model model;
  bool opaque;
  int paletteSize;
};
void PrintTo(const WrittenKind& r, std::ostream* os) { *os << r.name; }

class WrittenPNG : public RefPeer, public testing::WithParamInterface<WrittenKind> {};

TEST_P(WrittenPNG, PassesPngcheckAndReadsTheSameInPngtopam) {
  auto [name, model, opaque, paletteSize] = GetParam();
  auto img = testsupport::pattern(model, 29, 11, opaque, paletteSize);
  std::vector<uint8_t> out;
  ASSERT_FALSE(format::Lookup("png")->Encode(out, *img));
  std::string file = dir.path("out.png");
  writeAll(file, out);
  // Asking for the status stops run from failing the test itself, so the assertion below can print
  // what pngcheck said.
  int rc = 0;
  auto check = run("pngcheck " + file, &rc);
  EXPECT_EQ(rc, 0) << std::string(check.begin(), check.end());
  // The reference is the image before encoding, not a decode by our own reader, so an error shared
  // by our encoder and decoder cannot hide.
  expectClose(parse(testsupport::WritePAM(*img)), parse(run("pngtopam -alphapam " + file)), 0, true, name);
}

// The palettes of 2, 3, 16 and 200 entries need 1, 2, 4 and 8 bits for an index, which are the
// four index depths PNG has.
INSTANTIATE_TEST_SUITE_P(
    Kinds, WrittenPNG,
    testing::Values(WrittenKind{"gray", Model::Gray, true, 0}, WrittenKind{"gray16", Model::Gray16, true, 0},
                    WrittenKind{"rgba_opaque", Model::RGBA, true, 0}, WrittenKind{"rgba", Model::RGBA, false, 0},
                    WrittenKind{"nrgba", Model::NRGBA, false, 0}, WrittenKind{"rgba64", Model::RGBA64, false, 0},
                    WrittenKind{"nrgba64", Model::NRGBA64, false, 0},
                    WrittenKind{"nrgba64_opaque", Model::NRGBA64, true, 0}, WrittenKind{"cmyk", Model::CMYK, true, 0},
                    WrittenKind{"ycbcr", Model::YCbCr, true, 0},
                    WrittenKind{"paletted_2", Model::Paletted, true, 2},
                    WrittenKind{"paletted_3", Model::Paletted, false, 3},
                    WrittenKind{"paletted_16", Model::Paletted, true, 16},
                    WrittenKind{"paletted_200", Model::Paletted, false, 200}),
    [](const testing::TestParamInfo<WrittenKind>& info) { return info.param.name; });

TEST_F(RefPeer, GIFOfAPalettedImageEqualsItThroughGiftopnm) {
  // The sizes run from the smallest useful palette to 256, the most a GIF colour table holds. 7
  // and 100 are not powers of two, while GIF table sizes are, so those tables need padding.
  for (int size : {2, 7, 100, 256}) {
    auto img = testsupport::pattern(Model::Paletted, 31, 17, true, size);
    std::vector<uint8_t> out;
    ASSERT_FALSE(format::Lookup("gif")->Encode(out, *img));
    std::string file = dir.path("out.gif");
    writeAll(file, out);
    expectClose(parse(testsupport::WritePNM(*img)), parse(run("giftopnm " + file)), 0, false,
                "palette of " + std::to_string(size));
  }
}

TEST_F(RefPeer, ImageMagickGIFsEqualGiftopnm) {
  // The second case stores its rows in GIF's interlaced order, which the decoder has to undo; the
  // third has the smallest palette.
  for (std::string args : {"rose: -colors 64", "rose: -interlace GIF -colors 16", "rose: -colors 2"}) {
    std::string file = dir.path("in.gif");
    run("convert " + args + " " + file);
    auto img = format::Lookup("gif")->Decode(readAll(file));
    ASSERT_TRUE(img) << img.error().Text();
    EXPECT_EQ((*img)->ColorModel(), Model::Paletted);
    expectClose(parse(run("giftopnm " + file)), parse(testsupport::WritePNM(**img)), 0, false, args);
  }
}

// What cjpeg is told and what the decoder should give. The ratio is consulted only when the model
// is YCbCr, so its value in the grey and RGB rows has no effect.
struct JPEGCase {
  std::string name, cjpeg;
  int w, h;
  Model model;
  image::SubsampleRatio ratio;
};
void PrintTo(const JPEGCase& r, std::ostream* os) { *os << r.name; }

class PlatformJPEG : public RefPeer, public testing::WithParamInterface<JPEGCase> {};

TEST_P(PlatformJPEG, WithinOneOfDjpeg) {
  const JPEGCase& c = GetParam();
  std::string ppm = dir.path("in.ppm"), jpg = dir.path("in.jpg");
  // The exclamation mark makes convert use the exact size instead of keeping the aspect ratio, and
  // the backslash protects it from the shell.
  run("convert rose: -resize " + std::to_string(c.w) + "x" + std::to_string(c.h) + "\\! " + ppm);
  run("cjpeg " + c.cjpeg + " -outfile " + jpg + " " + ppm);
  auto img = format::Lookup("jpeg")->Decode(readAll(jpg));
  ASSERT_TRUE(img) << img.error().Text();
  // The entry smooths 2:1 chroma (as djpeg's fancy upsampling does) into RGBA.
  const bool smoothed = c.model == Model::YCbCr && (c.ratio == image::SubsampleRatio::R420 ||
                                                    c.ratio == image::SubsampleRatio::R422 ||
                                                    c.ratio == image::SubsampleRatio::R440);
  ASSERT_EQ((*img)->ColorModel(), smoothed ? Model::RGBA : c.model);
  // The cast relies on the model check above, which has already ended the test if the image is of
  // another kind.
  if (!smoothed && c.model == Model::YCbCr) EXPECT_EQ(static_cast<const image::YCbCr&>(**img).Ratio(), c.ratio);
  // The reference must upsample chroma the way our side does. Unsmoothed images are compared with
  // -nosmooth, where djpeg repeats samples; its default filter would differ at colour edges by far
  // more than the one step allowed here.
  expectClose(parse(run(std::string(smoothed ? "djpeg" : "djpeg -nosmooth") + " -pnm " + jpg)),
              parse(testsupport::WritePNM(**img)), 1, false, c.name);
}

using R = image::SubsampleRatio;
// Odd sizes leave the last chroma samples only partly covered: at 37x23, 2x2 sampling gives 19x12
// chroma samples, and 4x1 gives 10 across. The progressive row sends its coefficients in several
// scans.
INSTANTIATE_TEST_SUITE_P(
    Ratios, PlatformJPEG,
    testing::Values(JPEGCase{"r420_odd", "-sample 2x2", 37, 23, Model::YCbCr, R::R420},
                    JPEGCase{"r422_odd", "-sample 2x1", 37, 23, Model::YCbCr, R::R422},
                    JPEGCase{"r440_odd", "-sample 1x2", 33, 17, Model::YCbCr, R::R440},
                    JPEGCase{"r444", "-sample 1x1", 40, 24, Model::YCbCr, R::R444},
                    JPEGCase{"r411_odd", "-sample 4x1", 37, 23, Model::YCbCr, R::R411},
                    JPEGCase{"r410_odd", "-sample 4x2", 37, 23, Model::YCbCr, R::R410},
                    JPEGCase{"r420_progressive", "-sample 2x2 -progressive", 70, 46, Model::YCbCr, R::R420},
                    JPEGCase{"gray", "-grayscale", 37, 23, Model::Gray, R::R444},
                    JPEGCase{"rgb", "-rgb", 30, 20, Model::RGBA, R::R444}),
    [](const testing::TestParamInfo<JPEGCase>& info) { return info.param.name; });

TEST_F(RefPeer, ImageMagickCMYKWithinOneOfDjpeg) {
  for (std::string sampling : {"1x1", "2x2"}) {
    std::string jpg = dir.path("cmyk.jpg");
    run("convert rose: -colorspace CMYK -sampling-factor " + sampling + " " + jpg);
    auto data = readAll(jpg);
    // The file is Adobe YCCK (transform 2), as libjpeg writes CMYK by default.
    auto adobe = std::search(data.begin(), data.end(), std::begin("Adobe"), std::end("Adobe") - 1);
    ASSERT_NE(adobe, data.end());
    // The name takes 5 bytes, and the version and two flag fields 2 each, so the transform byte
    // sits at offset 11. Checking it proves that the file really exercises the YCCK path.
    EXPECT_EQ(*(adobe + 11), 2);
    auto img = format::Lookup("jpeg")->Decode(data);
    ASSERT_TRUE(img) << img.error().Text();
    ASSERT_EQ((*img)->ColorModel(), Model::CMYK);
    expectClose(parse(run("djpeg -pnm " + jpg)), parse(testsupport::WritePNM(**img)), 1, false, sampling);
  }
}

#ifdef RKCONVERT
TEST_F(RefPeer, RkconvertWritesTheSamePAMAndReportsErrors) {
  std::string png = dir.path("in.png"), pam = dir.path("out.pam");
  run("convert rose: -alpha set -channel A -fx i/w +channel " + png);
  // Runs without a status argument fail the test on a non-zero exit, so the successful conversions
  // need no check of their own.
  run(std::string(RKCONVERT) + " " + png + " " + pam);
  expectClose(parse(run("pngtopam -alphapam " + png)), parse(readAll(pam)), 0, true, "rkconvert");
  auto cfg = run(std::string(RKCONVERT) + " --config " + png);
  EXPECT_EQ(std::string(cfg.begin(), cfg.end()), "png 70x46 nrgba\n");
  std::string gif = dir.path("out.gif");
  run(std::string(RKCONVERT) + " --encode gif " + png + " " + gif);
  auto g = format::Lookup("gif")->DecodeConfig(readAll(gif));
  ASSERT_TRUE(g);
  EXPECT_EQ(g->Width, 70);
  // A full PNG signature followed by two bytes. A chunk starts with a four-byte length, so the
  // data end while the header is being read.
  writeAll(dir.path("bad.png"), {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 0, 0});
  int rc = 0;
  // run captures standard output only, so the redirection is what brings the error text into the
  // comparison.
  auto err = run(std::string(RKCONVERT) + " " + dir.path("bad.png") + " " + pam + " 2>&1", &rc);
  EXPECT_EQ(rc, 1);
  EXPECT_EQ(std::string(err.begin(), err.end()), "png: reading the header: unexpected EOF\n");
}
#endif

}  // namespace
}  // namespace rasterkit

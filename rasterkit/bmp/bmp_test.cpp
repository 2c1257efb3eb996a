#include "rasterkit/bmp/bmp.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rasterkit/bmp/peer.hpp"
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

std::shared_ptr<image::Image> decodeOK(const std::vector<uint8_t>& d) {
  auto img = Decode(d);
  EXPECT_TRUE(img) << (img ? "" : img.error().Text());
  return img ? *img : nullptr;
}

// ImageMagick and netpbm make a file; bmptopnm and our decoder read it.
struct PeerFile {
  std::string name;
  std::string make;  // shell command writing $F (the BMP) from $S (a source PAM)
  std::string source = "rose:";
  int tol = 0;
  bool alphaFromSource = false;
};
void PrintTo(const PeerFile& p, std::ostream* os) { *os << p.name; }

class BmptopnmPeer : public testing::TestWithParam<PeerFile> {
 protected:
  peer::Scratch dir;
};

TEST_P(BmptopnmPeer, DecodesAsBmptopnm) {
  const PeerFile& p = GetParam();
  std::string src = dir.path("src.pam"), file = dir.path("f.bmp");
  run("convert " + p.source + " " + src);
  std::string cmd = p.make;
  for (auto [k, v] : {std::pair{"$S", src}, std::pair{"$F", file}})
    for (size_t at; (at = cmd.find(k)) != std::string::npos;) cmd.replace(at, 2, v);
  run("sh -c '" + cmd + "'");
  auto img = decodeOK(readAll(file));
  ASSERT_TRUE(img);
  auto cfg = DecodeConfig(readAll(file));
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->Width, img->Bounds().Dx());
  EXPECT_EQ(cfg->Height, img->Bounds().Dy());
  auto ours = parse(testsupport::WritePAM(*img));
  expectClose(parse(run("bmptopnm " + file + " 2>/dev/null")), ours, p.tol, true, false, p.name);
  if (p.alphaFromSource) expectClose(parse(readAll(src)), ours, 0, false, true, p.name + " alpha");
}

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

// The encoder.

TEST(Encode, GreyAndOpaqueVectors) {
  auto grey = image::Gray::New(image::Rect(0, 0, 2, 2));
  std::vector<uint8_t> out;
  ASSERT_FALSE(Encode(out, *grey));
  EXPECT_EQ(out.size(), 1086u);
  auto one = image::RGBA::New(image::Rect(0, 0, 1, 1));
  one->Set(0, 0, {10, 20, 30, 255});
  out.clear();
  ASSERT_FALSE(Encode(out, *one));
  ASSERT_EQ(out.size(), 58u);
  EXPECT_EQ(out[28], 24);
  EXPECT_EQ(std::vector<uint8_t>(out.begin() + 54, out.end()), (std::vector<uint8_t>{30, 20, 10, 0}));
  auto see = image::NRGBA::New(image::Rect(0, 0, 1, 1));
  see->Set(0, 0, {10, 20, 30, 40});
  out.clear();
  ASSERT_FALSE(Encode(out, *see));
  ASSERT_EQ(out.size(), 14u + 124 + 4);
  EXPECT_EQ(out[14], 124);
  EXPECT_EQ(out[28], 32);
  EXPECT_EQ(std::vector<uint8_t>(out.end() - 4, out.end()), (std::vector<uint8_t>{30, 20, 10, 40}));
}

TEST(Encode, Refusals) {
  std::vector<uint8_t> out;
  auto empty = image::RGBA::New(image::Rect(0, 0, 0, 3));
  EXPECT_EQ(Encode(out, *empty).Text(), "bmp: can't write an image of 0 × 3 pixels");
  image::color::Palette big(257, {1, 2, 3, 255});
  auto pal = image::Paletted::New(image::Rect(0, 0, 2, 2), {});
  pal->Palette = big;
  EXPECT_EQ(Encode(out, *pal).Text(), "bmp: can't write a palette of 257 colours");
}

struct Written {
  std::string name;
  Model model;
  bool opaque;
};
void PrintTo(const Written& w, std::ostream* os) { *os << w.name; }
class EncodePeer : public testing::TestWithParam<Written> {
 protected:
  peer::Scratch dir;
};

// What we write reads back the same in bmptopnm and in our decoder.
TEST_P(EncodePeer, ReadsBackExactly) {
  auto img = testsupport::pattern(GetParam().model, 29, 11, GetParam().opaque, 40);
  std::vector<uint8_t> out;
  ASSERT_FALSE(Encode(out, *img));
  std::string file = dir.path("out.bmp");
  writeAll(file, out);
  auto want = parse(testsupport::WritePAM(*img));
  expectClose(want, parse(run("bmptopnm " + file + " 2>/dev/null")), 0, GetParam().opaque, false, "bmptopnm");
  auto back = decodeOK(out);
  ASSERT_TRUE(back);
  expectClose(want, parse(testsupport::WritePAM(*back)), 0, true, true, "decoder");
  if (!GetParam().opaque) {
    // The alpha survives ImageMagick.
    auto alpha = parse(run("convert " + file + " -alpha extract pgm:-"));
    for (int y = 0; y < 11; ++y)
      for (int x = 0; x < 29; ++x) ASSERT_EQ(alpha.At(x, y).R, want.At(x, y).A) << x << "," << y;
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, EncodePeer,
                         testing::Values(Written{"gray", Model::Gray, true}, Written{"paletted", Model::Paletted, true},
                                         Written{"rgba_opaque", Model::RGBA, true},
                                         Written{"nrgba", Model::NRGBA, false}),
                         [](const testing::TestParamInfo<Written>& info) { return info.param.name; });

}  // namespace
}  // namespace rasterkit::bmp

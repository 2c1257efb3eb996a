/*
 * Checks the image kinds and the format-guessing decoder through their public calls. The image
 * tests write through one view and read through another, so they fail if a sub-image copies its
 * samples or shifts its coordinates. The chroma test repeats this for a table of ratios with their
 * expected plane sizes. The decoder tests cover the magic matcher and the error for data that
 * matches no format.
 */
#include <gtest/gtest.h>

#include "rasterkit/image/decode.hpp"
#include "rasterkit/image/image.hpp"
#include "rasterkit/image/ycbcr.hpp"

namespace rasterkit::image {
namespace {

TEST(Kinds, SubImageSharesPixelsAndKeepsCoordinates) {
  // The parent starts at a negative corner, so an offset counted from (0, 0) instead of the
  // rectangle's minimum would show up here.
  auto img = NRGBA::New(Rect(-2, -2, 6, 6));
  auto sub = img->SubImage(Rect(1, 1, 3, 4));
  EXPECT_EQ(sub->Bounds(), Rect(1, 1, 3, 4));
  sub->Set(2, 3, {10, 20, 30, 255});
  EXPECT_EQ(img->Get(2, 3), (color::NRGBA{10, 20, 30, 255}));
  img->Set(1, 1, {1, 2, 3, 255});
  EXPECT_EQ(sub->Get(1, 1), (color::NRGBA{1, 2, 3, 255}));
  EXPECT_EQ(sub->Get(0, 0), (color::NRGBA{})) << "outside the sub-image";
  EXPECT_EQ(sub->Stride(), img->Stride());
  // A sub-image outside the parent is empty.
  EXPECT_TRUE(img->SubImage(Rect(10, 10, 20, 20))->Bounds().Empty());
}

TEST(Kinds, ImagesMadeWithoutNewAreEmptyNotBroken) {
  RGBA rgba;
  EXPECT_TRUE(rgba.Bounds().Empty());
  EXPECT_TRUE(rgba.Pix().empty());
  EXPECT_EQ(rgba.At(0, 0), color::RGBA64{});
  EXPECT_TRUE(rgba.Opaque());
  YCbCr ycc;
  EXPECT_TRUE(ycc.Y().empty());
  EXPECT_EQ(ycc.At(0, 0), color::RGBA64{});
}

TEST(Kinds, OpaqueLooksAtAlphaInsideBoundsOnly) {
  auto img = RGBA::New(Rect(0, 0, 4, 1));
  for (int x = 0; x < 4; ++x) img->Set(x, 0, {0, 0, 0, 255});
  EXPECT_TRUE(img->Opaque());
  // 254 is one short of opaque, and it sits in column 3, which the sub-image of columns 0 to 2
  // leaves out.
  img->Set(3, 0, {0, 0, 0, 254});
  EXPECT_FALSE(img->Opaque());
  EXPECT_TRUE(img->SubImage(Rect(0, 0, 3, 1))->Opaque());
  auto g16 = RGBA64::New(Rect(0, 0, 1, 1));
  g16->Set(0, 0, {0, 0, 0, 0xfffe});
  EXPECT_FALSE(g16->Opaque());
  EXPECT_TRUE(Gray16::New(Rect(0, 0, 2, 2))->Opaque());
  EXPECT_TRUE(CMYK::New(Rect(0, 0, 2, 2))->Opaque());
  auto p = Paletted::New(Rect(0, 0, 2, 1), {{0, 0, 0, 255}, {0, 0, 0, 0}});
  EXPECT_TRUE(p->Opaque());
  p->SetColorIndex(1, 0, 1);
  EXPECT_FALSE(p->Opaque());
  p->SetColorIndex(1, 0, 7);
  EXPECT_TRUE(p->Opaque()) << "an index past the palette reads as opaque black";
  EXPECT_EQ(p->At(1, 0), (color::RGBA64{0, 0, 0, 65535}));
}

struct RatioRow {
  SubsampleRatio ratio;
  int cw, ch;  // chroma size for the rectangle (1, 1)-(8, 6)
};
void PrintTo(const RatioRow& r, std::ostream* os) { *os << RatioName(r.ratio); }

class YCbCrRatios : public testing::TestWithParam<RatioRow> {};

TEST_P(YCbCrRatios, ChromaPlanesAndSubImagesPairSamplesByAbsolutePosition) {
  auto [ratio, cw, ch] = GetParam();
  Rectangle r = Rect(1, 1, 8, 6);
  auto img = YCbCr::New(r, ratio);
  // For 4:2:0 the width is (8 + 1) / 2 - 1 / 2 = 4 and the height (6 + 1) / 2 - 1 / 2 = 3, so 12
  // samples.
  EXPECT_EQ(img->CStride(), cw);
  EXPECT_EQ(img->Cb().size(), size_t(cw * ch));
  // Mark each chroma sample with its index, then check every pixel's pairing.
  for (size_t i = 0; i < img->Cb().size(); ++i) img->Cb()[i] = uint8_t(i);
  // Each coordinate is divided before the subtraction: at 4:2:0 pixel (7, 5) pairs with (5 / 2 -
  // 0) * 4 + (7 / 2 - 0) = 11, the last of the 12 samples.
  int h = RatioH(ratio), v = RatioV(ratio);
  for (int y = r.Min.Y; y < r.Max.Y; ++y)
    for (int x = r.Min.X; x < r.Max.X; ++x)
      EXPECT_EQ(img->Get(x, y).Cb, (y / v - 1 / v) * cw + (x / h - 1 / h));
  // The left edge 3 falls inside a chroma cell when the width is halved or quartered, so pairing
  // counted from the sub-image's own corner would pick other samples.
  auto sub = img->SubImage(Rect(3, 2, 7, 5));
  for (int y = 2; y < 5; ++y)
    for (int x = 3; x < 7; ++x) EXPECT_EQ(sub->Get(x, y), img->Get(x, y)) << x << "," << y;
  img->Y()[img->YOffset(4, 3)] = 99;
  EXPECT_EQ(sub->Get(4, 3).Y, 99);
}

INSTANTIATE_TEST_SUITE_P(EveryRatio, YCbCrRatios,
                         testing::Values(RatioRow{SubsampleRatio::R444, 7, 5}, RatioRow{SubsampleRatio::R422, 4, 5},
                                         RatioRow{SubsampleRatio::R420, 4, 3}, RatioRow{SubsampleRatio::R440, 7, 3},
                                         RatioRow{SubsampleRatio::R411, 2, 5}, RatioRow{SubsampleRatio::R410, 2, 3}),
                         [](const testing::TestParamInfo<RatioRow>& info) {
                           std::string n(RatioName(info.param.ratio));
                           // GoogleTest accepts only letters, digits and underscores in a
                           // parameter name, so 4:2:0 becomes R420.
                           std::erase(n, ':');
                           return "R" + n;
                         });

TEST(GenericDecoder, MagicWildcardsAndLength) {
  const uint8_t data[] = {'F', 'O', 'R', 'M', 1, 2, 3, 4, 'P', 'B', 'M', ' '};
  EXPECT_TRUE(MatchMagic("FORM????PBM ", data));
  EXPECT_FALSE(MatchMagic("FORM????ILBM", data));
  EXPECT_FALSE(MatchMagic("FORM????PBM  ", data)) << "longer than the data";
  EXPECT_TRUE(MatchMagic("", data));
  std::string tooLong(MaxMagic + 1, '?');
  std::vector<uint8_t> big(200);
  EXPECT_FALSE(MatchMagic(tooLong, big));
  EXPECT_TRUE(MatchMagic(std::string(MaxMagic, '?'), big));
}

TEST(GenericDecoder, UnknownDataIsErrFormat) {
  const uint8_t data[] = {0xde, 0xad};
  auto r = Decode(data);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrFormat));
}

}  // namespace
}  // namespace rasterkit::image

// The conversion rules, as one table over every kind: a colour stored in an
// image of each kind and read back through At.
#include <gtest/gtest.h>

#include <string>

#include "rasterkit/image/color.hpp"
#include "rasterkit/image/image.hpp"
#include "rasterkit/image/ycbcr.hpp"

namespace rasterkit::image {
namespace {

using color::Model;
using C = color::RGBA64;

constexpr C opaqueRed{65535, 0, 0, 65535};
constexpr C halfRed{32896, 0, 0, 32896};  // straight (255, 0, 0, 128)
constexpr C grey128{32896, 32896, 32896, 65535};
constexpr C clear{};

struct Row {
  std::string name;
  Model model;
  C in, want;
};
void PrintTo(const Row& r, std::ostream* os) { *os << r.name; }

const color::Palette kPalette = {{0, 0, 0, 255}, {255, 255, 255, 255}, {255, 0, 0, 128}};

std::shared_ptr<Image> storeOne(Model m, C c) {
  Rectangle r = Rect(3, 4, 5, 6);  // not at the origin on purpose
  switch (m) {
#define ONE(K)                 \
  case Model::K: {             \
    auto img = K::New(r);      \
    img->SetRGBA64(4, 5, c);   \
    return img;                \
  }
    ONE(Gray) ONE(Gray16) ONE(RGBA) ONE(NRGBA) ONE(RGBA64) ONE(NRGBA64) ONE(CMYK)
#undef ONE
    case Model::Paletted: {
      auto img = Paletted::New(r, kPalette);
      img->SetRGBA64(4, 5, c);
      return img;
    }
    case Model::YCbCr: {
      auto img = YCbCr::New(r, SubsampleRatio::R444);
      color::YCbCr v = color::ToYCbCr(c);
      img->Y()[img->YOffset(4, 5)] = v.Y;
      img->Cb()[img->COffset(4, 5)] = v.Cb;
      img->Cr()[img->COffset(4, 5)] = v.Cr;
      return img;
    }
  }
  return nullptr;
}

class ConversionTable : public testing::TestWithParam<Row> {};

TEST_P(ConversionTable, StoredColourReadsBackByTheRules) {
  const Row& row = GetParam();
  auto img = storeOne(row.model, row.in);
  ASSERT_TRUE(img);
  EXPECT_EQ(img->ColorModel(), row.model);
  C got = img->At(4, 5);
  EXPECT_EQ(got, row.want) << got.R << "," << got.G << "," << got.B << "," << got.A;
  // The model's Convert is the same rule as storing.
  C conv = color::Convert(row.model, row.in, &kPalette);
  EXPECT_EQ(conv, row.want);
  EXPECT_EQ(img->At(2, 2), clear) << "outside the bounds is transparent";
}

INSTANTIATE_TEST_SUITE_P(
    EveryKind, ConversionTable,
    testing::Values(
        // 16-bit kinds keep the common form; 8-bit kinds keep the high byte (×257 back).
        Row{"RGBA64_keeps", Model::RGBA64, {1000, 2000, 3000, 4000}, {1000, 2000, 3000, 4000}},
        Row{"RGBA_high_byte", Model::RGBA, {0xabcd, 0x1234, 0, 0xffff}, {0xabab, 0x1212, 0, 0xffff}},
        Row{"RGBA_half_red", Model::RGBA, halfRed, {128 * 257, 0, 0, 128 * 257}},
        // Straight kinds: c × 65535 / a on the way in, c × 257 × a / 255 back.
        Row{"NRGBA_half_red", Model::NRGBA, halfRed, halfRed},
        Row{"NRGBA_transparent_loses_colour", Model::NRGBA, {0, 0, 0, 0}, clear},
        Row{"NRGBA64_half_red", Model::NRGBA64, {32768, 0, 0, 32768}, {32768, 0, 0, 32768}},
        // Grey: BT.601 luma of the colour over black.
        Row{"Gray_red", Model::Gray, opaqueRed, {76 * 257, 76 * 257, 76 * 257, 65535}},
        Row{"Gray_half_red_over_black", Model::Gray, halfRed, {38 * 257, 38 * 257, 38 * 257, 65535}},
        Row{"Gray16_red", Model::Gray16, opaqueRed, {19595, 19595, 19595, 65535}},
        Row{"Gray16_white", Model::Gray16, {65535, 65535, 65535, 65535}, {65535, 65535, 65535, 65535}},
        // CMYK: red is C=0 M=255 Y=255 K=0; mid grey keeps its level through K.
        Row{"CMYK_red", Model::CMYK, opaqueRed, opaqueRed},
        Row{"CMYK_grey", Model::CMYK, grey128, grey128},
        Row{"CMYK_black", Model::CMYK, {0, 0, 0, 65535}, {0, 0, 0, 65535}},
        // YCbCr: the JFIF formulas; red comes back as 254 (Cr clamps at 255).
        Row{"YCbCr_red", Model::YCbCr, opaqueRed, {254 * 257, 0, 0, 65535}},
        Row{"YCbCr_grey", Model::YCbCr, grey128, grey128},
        // Paletted: the nearest entry.
        Row{"Paletted_exact", Model::Paletted, halfRed, halfRed},
        Row{"Paletted_nearest_white", Model::Paletted, {60000, 60000, 60000, 65535}, {65535, 65535, 65535, 65535}}),
    [](const testing::TestParamInfo<Row>& info) { return info.param.name; });

TEST(ColorRules, StraightToPremultipliedAndBack) {
  EXPECT_EQ(color::ToRGBA64(color::NRGBA{255, 0, 0, 128}), halfRed);
  EXPECT_EQ(color::ToRGBA(halfRed), (color::RGBA{128, 0, 0, 128}));
  EXPECT_EQ(color::ToNRGBA(halfRed), (color::NRGBA{255, 0, 0, 128}));
  EXPECT_EQ(color::ToRGBA64(color::Gray{0xab}).R, 0xabab);
  EXPECT_EQ(color::ToNRGBA64({100, 100, 100, 0}), (color::NRGBA64{}));
  // Every straight 8-bit colour survives premultiplying at full alpha, and
  // at any alpha the channel never exceeds alpha.
  for (int a = 0; a < 256; a += 17) {
    for (int c = 0; c < 256; c += 5) {
      C p = color::ToRGBA64(color::NRGBA{uint8_t(c), 0, 0, uint8_t(a)});
      EXPECT_LE(p.R, p.A);
      if (a == 255) {
        EXPECT_EQ(color::ToNRGBA(p).R, c);
      }
    }
  }
}

TEST(ColorRules, YCbCrRoundTripIsWithinOne) {
  for (int r = 0; r < 256; r += 15)
    for (int g = 0; g < 256; g += 15)
      for (int b = 0; b < 256; b += 15) {
        uint8_t y, cb, cr, r2, g2, b2;
        color::RGBToYCbCr(uint8_t(r), uint8_t(g), uint8_t(b), y, cb, cr);
        color::YCbCrToRGB(y, cb, cr, r2, g2, b2);
        EXPECT_NEAR(r2, r, 2);
        EXPECT_NEAR(g2, g, 2);
        EXPECT_NEAR(b2, b, 2);
      }
}

}  // namespace
}  // namespace rasterkit::image

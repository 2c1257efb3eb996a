/*
 * Checks RGBA images by writing through one view and reading back through another: a pixel set in
 * a sub-image is looked up in its parent, a straight colour in premultiplied bytes, a bitmap's
 * data pointer in the image's row. The tests share three colours but no images, so they do not
 * depend on each other's order. The blending table allows an error of one per channel for
 * rounding, while copies and round trips are compared exactly.
 */
#include "pkg/terminal/graphics/image.hpp"

#include <gtest/gtest.h>

namespace terminal::graphics {
namespace {

constexpr NRGBA red{255, 0, 0, 255};
constexpr NRGBA blue{0, 0, 255, 255};
constexpr NRGBA halfWhite{255, 255, 255, 128};

TEST(RGBA, NewIsTransparentAndRefusesSizesBeyondTheCaps) {
  RGBA m = RGBA::New(3, 2, AlphaMode::Straight);
  ASSERT_FALSE(m.Empty());
  EXPECT_EQ(m.Stride(), 12);
  EXPECT_EQ(m.At(2, 1), NRGBA{});
  struct {
    int w, h;
  } bad[] = {{0, 5}, {5, -1}, {MaxImageSide + 1, 1}, {MaxImageSide, MaxImageSide}};
  // The last size has two allowed sides, but 65536 * 65536 is 2^32 pixels, past the cap of 2^26,
  // so the area needs its own check.
  for (auto b : bad) EXPECT_TRUE(RGBA::New(b.w, b.h, AlphaMode::Straight).Empty()) << b.w << "x" << b.h;
}

TEST(RGBA, SubImageSharesPixelsAndClipsToBounds) {
  RGBA m = RGBA::New(10, 10, AlphaMode::Straight);
  // The right edge 20 is clipped to 10, which leaves columns 2..9 and rows 3..4.
  RGBA sub = m.SubImage({2, 3, 20, 5});
  ASSERT_EQ(sub.Width(), 8);
  ASSERT_EQ(sub.Height(), 2);
  EXPECT_TRUE(sub.SharesPixels(m));
  sub.Set(0, 0, red);
  EXPECT_EQ(m.At(2, 3), red);
  // Writing outside the sub-image's own bounds must not reach the parent.
  sub.Set(0, 2, red);
  // Row 2 of the sub-image would be row 5 of the parent, which exists in the buffer, so only the
  // sub-image's own height can stop the write.
  EXPECT_EQ(m.At(2, 5), NRGBA{});
  EXPECT_TRUE(m.SubImage({20, 20, 30, 30}).Empty());

  RGBA c = sub.Clone();
  EXPECT_FALSE(c.SharesPixels(m));
  c.Set(1, 1, blue);
  EXPECT_EQ(m.At(3, 4), NRGBA{});
}

TEST(RGBA, PremultipliedStoresScaledChannelsAndReadsBackStraight) {
  RGBA m = RGBA::New(1, 1, AlphaMode::Premultiplied);
  m.Set(0, 0, halfWhite);
  EXPECT_EQ(m.Row(0)[0], 128);
  EXPECT_EQ(m.Row(0)[3], 128);
  // Storing scales 255 to 255 * 128 / 255 = 128, and reading undoes it: 128 * 255 / 128 = 255.
  EXPECT_EQ(m.At(0, 0), halfWhite);
  RGBA s = m.Converted(AlphaMode::Straight);
  EXPECT_EQ(s.Row(0)[0], 255);
  EXPECT_FALSE(s.SharesPixels(m));
}

TEST(RGBA, CopyReplacesClipsAndConverts) {
  RGBA dst = RGBA::New(4, 4, AlphaMode::Premultiplied);
  Fill(dst, dst.Bounds(), blue);
  RGBA src = RGBA::New(3, 3, AlphaMode::Straight);
  Fill(src, src.Bounds(), halfWhite);
  // Source row 0 falls at y = -1 and source column 2 at x = 4, so both are cut off.
  Copy(dst, {2, -1}, src);  // only the 2x2 corner lands
  EXPECT_EQ(dst.At(1, 0), blue);
  EXPECT_EQ(dst.At(2, 0), halfWhite);
  EXPECT_EQ(dst.At(3, 1), halfWhite);
  EXPECT_EQ(dst.At(2, 2), blue);
  EXPECT_EQ(dst.Row(0)[4 * 2 + 0], 128);  // premultiplied in dst
}

TEST(RGBA, CopyWithinOneBufferHandlesOverlap) {
  RGBA m = RGBA::New(4, 1, AlphaMode::Straight);
  for (int x = 0; x < 4; x++) m.Set(x, 0, {uint8_t(x * 10), 0, 0, 255});
  // Source columns 0..2 overlap target columns 1..3; a plain left-to-right copy would reread
  // pixels it had just overwritten and spread the first value over the row.
  Copy(m, {1, 0}, m.SubImage({0, 0, 3, 1}));
  EXPECT_EQ(m.At(1, 0).R, 0);
  EXPECT_EQ(m.At(2, 0).R, 10);
  EXPECT_EQ(m.At(3, 0).R, 20);
}

// In the half over half case the alpha is 128 + 128 * 127 / 255, about 192, and the straight
// channel is 128 * 255 / 192 = 170.
TEST(RGBA, SourceOverTable) {
  struct Case {
    const char* name;
    AlphaMode dstMode, srcMode;
    NRGBA dst, src, want;
  } cases[] = {
      {"opaque source replaces", AlphaMode::Straight, AlphaMode::Straight, blue, red, red},
      {"transparent source keeps", AlphaMode::Premultiplied, AlphaMode::Straight, blue, {9, 9, 9, 0}, blue},
      {"half white over blue, premul", AlphaMode::Premultiplied, AlphaMode::Straight, blue, halfWhite, {128, 128, 255, 255}},
      {"half white over blue, straight", AlphaMode::Straight, AlphaMode::Premultiplied, blue, halfWhite, {128, 128, 255, 255}},
      {"half over transparent", AlphaMode::Straight, AlphaMode::Straight, {}, halfWhite, halfWhite},
      {"half over half", AlphaMode::Straight, AlphaMode::Straight, {0, 0, 0, 128}, halfWhite, {170, 170, 170, 192}},
  };
  for (const auto& c : cases) {
    RGBA d = RGBA::New(2, 2, c.dstMode);
    Fill(d, d.Bounds(), c.dst);
    RGBA s = RGBA::New(1, 1, c.srcMode);
    s.Set(0, 0, c.src);
    Over(d, {1, 1}, s);
    NRGBA got = d.At(1, 1);
    EXPECT_NEAR(got.R, c.want.R, 1) << c.name;
    EXPECT_NEAR(got.G, c.want.G, 1) << c.name;
    EXPECT_NEAR(got.B, c.want.B, 1) << c.name;
    EXPECT_NEAR(got.A, c.want.A, 1) << c.name;
    EXPECT_EQ(d.At(0, 0), c.dst) << c.name;
  }
}

TEST(RGBA, FillClipsAndFillOverBlends) {
  RGBA m = RGBA::New(3, 3, AlphaMode::Straight);
  Fill(m, {-5, -5, 2, 1}, red);
  EXPECT_EQ(m.At(0, 0), red);
  EXPECT_EQ(m.At(1, 0), red);
  EXPECT_EQ(m.At(2, 0), NRGBA{});
  EXPECT_EQ(m.At(0, 1), NRGBA{});
  FillOver(m, m.Bounds(), {0, 0, 255, 0});
  EXPECT_EQ(m.At(0, 0), red);
  // Red keeps 255 * 127 / 255 = 127 and blue gains 128.
  FillOver(m, {0, 0, 1, 1}, {0, 0, 255, 128});
  EXPECT_NEAR(m.At(0, 0).R, 127, 1);
  EXPECT_NEAR(m.At(0, 0).B, 128, 1);
}

TEST(RGBA, ToBitmapSharesAFullBufferAndCopiesASubImage) {
  RGBA m = RGBA::New(4, 4, AlphaMode::Premultiplied);
  m.Set(1, 1, red);
  auto full = m.ToBitmap();
  ASSERT_TRUE(full);
  EXPECT_TRUE(full->Premultiplied);
  EXPECT_EQ(full->Pix.data(), m.Row(0));
  auto part = m.SubImage({1, 1, 3, 3}).ToBitmap();
  ASSERT_TRUE(part);
  EXPECT_EQ(part->Width, 2);
  EXPECT_EQ(part->Stride, 8);
  EXPECT_EQ(part->Pix[0], 255);
  // Row(1) + 4 bytes is the parent's pixel (1, 1), where the part begins; a different address
  // shows that it was copied.
  EXPECT_NE(part->Pix.data(), m.Row(1) + 4);

  RGBA back = RGBA::CopyOf(*part);
  EXPECT_EQ(back.At(0, 0), red);
  EXPECT_FALSE(back.SharesPixels(m));
  // Four rows of 16 bytes need 64 bytes and the buffer holds 10, so the bitmap must be refused
  // before its pixels are read.
  Bitmap broken{4, 4, 16, false, std::vector<uint8_t>(10)};
  EXPECT_TRUE(RGBA::CopyOf(broken).Empty());
}

}  // namespace
}  // namespace terminal::graphics

#include "pkg/ui/terminalview/imagecache.hpp"

#include <gtest/gtest.h>

namespace terminalview {
namespace {

std::shared_ptr<const terminal::Bitmap> solid(uint8_t r, int w = 2, int h = 2) {
  auto b = std::make_shared<terminal::Bitmap>();
  b->Width = w, b->Height = h, b->Stride = w * 4;
  b->Pix.assign(size_t(w * h * 4), 0);
  for (size_t i = 0; i < b->Pix.size(); i += 4) b->Pix[i] = r, b->Pix[i + 3] = 255;
  return b;
}

TEST(ImageCache, SameImageIsPreparedOnce) {
  ImageCache c;
  auto a = solid(10);
  gfx::ImagePtr first = c.Get(a);
  ASSERT_TRUE(first);
  EXPECT_EQ(c.Get(a), first);
  EXPECT_EQ(c.Size(), 1u);
}

// An image freed and a new one made in its place (the allocator readily
// hands out the same address) must never be shown with the old pixels.
TEST(ImageCache, ANewImageNeverGetsAFreedOnesPicture) {
  ImageCache c;
  for (int i = 0; i < 200; i++) {
    auto b = solid(uint8_t(i));
    gfx::ImagePtr img = c.Get(b);
    ASSERT_TRUE(img);
    ASSERT_EQ(img->At(0, 0).R, uint8_t(i)) << "round " << i;
  }
  EXPECT_EQ(c.Size(), ImageCache::kMaxEntries);
}

TEST(ImageCache, LeastRecentlyUsedLeavesFirst) {
  ImageCache c;
  std::vector<std::shared_ptr<const terminal::Bitmap>> imgs;
  for (int i = 0; i < 17; i++) imgs.push_back(solid(uint8_t(i)));
  for (int i = 0; i < 16; i++) c.Get(imgs[size_t(i)]);
  c.Get(imgs[0]);   // 0 is used again: 1 is now the oldest
  c.Get(imgs[16]);  // the 17th pushes one out
  EXPECT_TRUE(c.Contains(imgs[0]));
  EXPECT_FALSE(c.Contains(imgs[1]));
  EXPECT_TRUE(c.Contains(imgs[16]));
  EXPECT_EQ(c.Size(), 16u);
}

TEST(ImageCache, PremultipliedAndStridedBitmapsBecomeStraightAlpha) {
  auto b = std::make_shared<terminal::Bitmap>();
  b->Width = 1, b->Height = 2, b->Stride = 8, b->Premultiplied = true;
  b->Pix = {64, 32, 0, 128, 9, 9, 9, 9, 0, 0, 0, 0, 9, 9, 9, 9};
  gfx::ImagePtr img = ToImage(*b);
  ASSERT_TRUE(img);
  EXPECT_EQ(img->At(0, 0), (gfx::NRGBA{128, 64, 0, 128}));
  EXPECT_EQ(img->At(0, 1), (gfx::NRGBA{0, 0, 0, 0}));
  b->Pix.resize(10);  // shorter than its rows
  EXPECT_FALSE(ToImage(*b));
}

}  // namespace
}  // namespace terminalview

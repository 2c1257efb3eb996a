/*
 * Builds repeatable test images: the arguments alone decide the pixels, so a test can rebuild the
 * same picture. Most kinds share one fill that sets a computed 16-bit colour per pixel; paletted
 * and YCbCr images write indices and planes directly. A model without a case gives a null pointer.
 */
#include "rasterkit/testsupport/pattern.hpp"

#include <algorithm>

#include "rasterkit/image/ycbcr.hpp"

namespace rasterkit::testsupport {

using image::Rect;
using image::color::Model;

// A test image of each kind with a pattern that touches every channel,
// partial alpha included where the kind has alpha.
std::shared_ptr<image::Image> pattern(Model m, int w, int h, bool opaque, int paletteSize) {
  image::Rectangle r = Rect(0, 0, w, h);
  auto colour = [&](int x, int y) {
    uint16_t a = opaque ? 0xffff : uint16_t((x * 5000 + y * 3001) % 65536);
    // Capping each channel at alpha keeps the colour validly premultiplied: at (1, 0) alpha is
    // 5000, so red 7919 becomes 5000.
    auto ch = [&](int k) { return uint16_t(std::min<uint32_t>(a, uint32_t((x * 7919 + y * 104729 + k * 15485) % 65536))); };
    return image::color::RGBA64{ch(0), ch(1), ch(2), a};
  };
  auto fill = [&](auto img) {
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) img->SetRGBA64(x, y, colour(x, y));
    return std::shared_ptr<image::Image>(img);
  };
  switch (m) {
    case Model::Gray: return fill(image::Gray::New(r));
    case Model::Gray16: return fill(image::Gray16::New(r));
    case Model::RGBA: return fill(image::RGBA::New(r));
    case Model::NRGBA: return fill(image::NRGBA::New(r));
    case Model::RGBA64: return fill(image::RGBA64::New(r));
    case Model::NRGBA64: return fill(image::NRGBA64::New(r));
    case Model::CMYK: return fill(image::CMYK::New(r));
    case Model::Paletted: {
      image::color::Palette pal;
      // The casts wrap: entry 43 has red 258 - 256 = 2. Partial alpha is odd, so no entry is fully
      // transparent.
      for (int i = 0; i < paletteSize; ++i) pal.push_back({uint8_t(i * 6), uint8_t(255 - i * 6), uint8_t(i * 37), uint8_t(opaque ? 255 : (i * 6 + 1) % 256)});
      auto img = image::Paletted::New(r, pal);
      for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) img->SetColorIndex(x, y, uint8_t((x + 3 * y) % paletteSize));
      return img;
    }
    case Model::YCbCr: {
      auto img = image::YCbCr::New(r, image::SubsampleRatio::R420);
      for (size_t i = 0; i < img->Y().size(); ++i) img->Y()[i] = uint8_t(i * 7);
      // One index serves both planes because Cb and Cr have equal size.
      for (size_t i = 0; i < img->Cb().size(); ++i) img->Cb()[i] = uint8_t(100 + i), img->Cr()[i] = uint8_t(160 - i);
      return img;
    }
  }
  return nullptr;
}

}  // namespace rasterkit::testsupport

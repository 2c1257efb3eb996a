// Test images of every kind with patterns that touch every channel.
#pragma once

#include <memory>

#include "rasterkit/image/image.hpp"

namespace rasterkit::testsupport {

// A w × h image of kind m whose pixels vary in every channel, with partial
// alpha unless opaque (kinds with alpha only); a paletted image uses a
// palette of paletteSize entries (at most 256), a YCbCr one the ratio 4:2:0.
std::shared_ptr<image::Image> pattern(image::color::Model m, int w = 13, int h = 7, bool opaque = false,
                                      int paletteSize = 40);

}  // namespace rasterkit::testsupport

// A decoded picture handed over a band of rows at a time, for a writer that
// streams it out (rkconvert's PNM writer) instead of holding the whole image:
// the decoder fills one small band image again and again, so the picture's
// pixels never exist all at once and no memory is faulted in for them.
#pragma once

#include "pkg/base/error.hpp"
#include "rasterkit/image/image.hpp"

namespace rasterkit::image {

class BandSink {
 public:
  virtual ~BandSink() = default;
  // Called once, before any band: the kind every band will be, the
  // picture's size, and whether every pixel is opaque (a writer that leaves
  // alpha out needs to know before the first row). An error stops the decode and is returned
  // by it unchanged.
  virtual base::Error Start(color::Model model, int width, int height, bool opaque) = 0;
  // The picture's rows y0 to y0 + band.Bounds().Dy() − 1, as the rows of
  // band from band.Bounds().Min.Y down, the picture's full width. Bands come
  // top to bottom, each row once; band is only valid during the call.
  virtual base::Error Band(int y0, const Image& band) = 0;
  // Rows written straight into the sink's own memory, for an opaque 8-bit
  // colour picture (Start's model RGBA, opaque) whose decoder can make its
  // rows as packed RGB, three bytes a pixel: RGBRoom gives room for n rows
  // of the picture's width, one after another with no gap, or null when the
  // sink takes bands only (the default); the decoder fills them and hands
  // them over with PutRGBRows, in place of a Band of the same rows. The room
  // is the sink's until the next call.
  virtual uint8_t* RGBRoom(int /*n*/) { return nullptr; }
  virtual base::Error PutRGBRows(int /*y0*/, int /*n*/) { return {}; }
};

// A whole image as one band, for decoders that cannot stream.
inline base::Error SendWhole(const Image& img, BandSink& sink) {
  const Rectangle b = img.Bounds();
  if (auto err = sink.Start(img.ColorModel(), b.Dx(), b.Dy(), img.Opaque())) return err;
  return sink.Band(0, img);
}

}  // namespace rasterkit::image

// The extended JPEG decoder: the streams the platform's JPEG decoder does not
// read. 12-bit DCT frames (SOF1, SOF2), arithmetic-coded frames (SOF9,
// SOF10; 8 and 12 bits) and lossless frames (SOF3, SOF11, handed to ljpeg);
// baseline and 8-bit SOF1/SOF2 frames are read too. Hierarchical frames and
// heights given by a DNL marker are refused. Errors carry "jpegx: " (the
// package's name in the messages users see).
//
// The "jpeg" entry of the registry calls PlatformReads, Decode and
// DecodeConfig, and Smooth on the platform decoder's images; the DICOM
// decoder calls DecodeImage and Image::ToImage.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "pkg/base/result.hpp"
#include "rasterkit/image/bands.hpp"
#include "rasterkit/image/image.hpp"
#include "rasterkit/image/ycbcr.hpp"

namespace rasterkit::jpeg {

struct Component {
  int ID = 0;         // component identifier (1, 2, ... for lossless images)
  int H = 1, V = 1;   // sampling factors
  int Width = 0;      // ceil(image width × H / largest H)
  int Height = 0;     // ceil(image height × V / largest V)
  std::vector<uint16_t> Data;  // Width × Height samples, 0 to 2^P - 1
};

struct Image {
  int Width = 0, Height = 0;
  int Precision = 0;
  std::vector<Component> Components;  // in frame order
  bool YCbCr = false;  // three (or four, YCCK) components to convert to RGB
  bool Adobe = false;  // an Adobe APP14 segment: CMYK stored inverted

  // Grey (8- or 16-bit) or RGBA (8-bit, or 16-bit above 8 bits a sample)
  // with chroma upsampled by triangle filters for the 2:1 ratios. Fails
  // only when the pixels cannot be held.
  base::Result<std::shared_ptr<image::Image>> ToImage() const;
};

// Decodes a whole stream held in memory.
base::Result<Image> DecodeImage(std::span<const uint8_t> data);

// The registry's forms: Decode reads at most the first 1 GiB, DecodeConfig
// the first 1 MiB.
base::Result<std::shared_ptr<image::Image>> Decode(std::span<const uint8_t> data);
base::Result<image::Config> DecodeConfig(std::span<const uint8_t> data);

// Whether the platform's JPEG decoder reads the stream: its first frame
// header is SOF0, SOF1 or SOF2 with 8-bit samples.
bool PlatformReads(std::span<const uint8_t> data);

// The marker code of the stream's first frame header (0xC0 to 0xCF, or 0xF7
// for a JPEG-LS frame), or -1 when the data is no JPEG stream or a scan or
// the end comes first. JPEG-LS shares the JPEG magic, so callers that pick a
// decoder look here before they trust FF D8.
int FrameMarker(std::span<const uint8_t> data);

// The platform decoder's image with 4:2:2, 4:2:0 or 4:4:0 chroma rebuilt
// through the triangle filters, as 8-bit RGBA; any other image unchanged.
std::shared_ptr<image::Image> Smooth(std::shared_ptr<image::Image> img);

// Smooth's picture handed to sink in 8-bit RGBA bands of a few rows, made
// straight from the planes: the same pixels without the whole RGBA image
// (for a 3000 × 2000 photo, 24 MB that the kernel would zero and the writer
// read back). An image Smooth returns unchanged goes to sink whole. Returns
// the sink's error, or ErrTooLarge when a band cannot be had.
base::Error SmoothBands(std::shared_ptr<image::Image> img, image::BandSink& sink);

// One plane of 8-bit samples held as a ring of rows: plane row r at
// Data + (r mod RingRows) × Stride (RingRows 0: every row, r × Stride).
struct RingPlane {
  const uint8_t* Data = nullptr;
  size_t Stride = 0;
  int RingRows = 0;
};
// Smooth's rows y0 to y1 − 1 (8-bit RGBA, rows stride bytes apart) of a
// width × height picture, from its Y, Cb and Cr planes at the ratio given,
// of which the rings hold every row the filters read: for picture rows
// y0 … y1 − 1, luma rows y0 … y1 − 1 and chroma rows from one above to one
// below those the rows fall in (rows past an edge are the edge's own).
// Chroma 2:1 in either direction goes through the triangle filters; at the
// other ratios each pixel takes its own chroma sample, so the rows are
// those of the YCbCr image Smooth leaves as it is.
void SmoothRows(image::SubsampleRatio ratio, int width, int height, const RingPlane (&planes)[3], int y0, int y1,
                uint8_t* out, size_t stride);
// The same rows as packed 8-bit RGB, three bytes a pixel (the opaque alpha
// left out), made in one pass a row at a time with no wider intermediate
// rows, for a writer that hands its own buffer over: the bytes of
// SmoothRows without every fourth.
void SmoothRowsRGB(image::SubsampleRatio ratio, int width, int height, const RingPlane (&planes)[3], int y0, int y1,
                   uint8_t* out, size_t stride);

}  // namespace rasterkit::jpeg

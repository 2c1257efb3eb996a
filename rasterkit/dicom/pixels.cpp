/*
 * Turns a DICOM dataset's description and stored frame into samples ready for display.
 * readPixelInfo gathers and checks the description first, and decodeFrame then copies it, extracts
 * the frame's bytes and picks a decoder by transfer syntax. The decoder compares the compressed
 * frame's size with the description, writes interleaved little-endian cells, and may adjust the
 * copied description, so cells and description must travel together. Lossy JPEG colour frames skip
 * cells and come back as RGBA. Large outputs are allocated through a format::Budget, whose refusal
 * is returned as an error.
 */
#include "rasterkit/dicom/pixels.hpp"

#include <fmt/format.h>

#include <cmath>
#include <cstring>

#include "rasterkit/format/format.hpp"
#include "rasterkit/image/ycbcr.hpp"
#include "rasterkit/jpeg2000/jpeg2000.hpp"
#include "rasterkit/jpegls/jpegls.hpp"
#include "rasterkit/jpeg/jpeg.hpp"
#include "rasterkit/ljpeg/ljpeg.hpp"
#include "rasterkit/platform/codecs.hpp"

namespace rasterkit::dicom {

const base::Error ErrNoPixels = base::Error::New("dicom: the file was read without its pixel data");

namespace {

// Takes the first value when the tag holds several, and def when it holds none.
int u16(const dataset& ds, tag t, int def) {
  auto v = ds.shorts(t);
  return v.empty() ? def : v[0];
}

// Negative sizes count as zero, and both factors are widened before the multiplication: 65535 ×
// 65535 is 4294836225, more than a 32-bit int can hold.
size_t pixelCount(const pixelInfo& p) { return size_t(std::max(p.rows, 0)) * size_t(std::max(p.cols, 0)); }

// Samples as cells of 8 or 16 bits (16-bit cells little-endian), pixel j's
// sample k from sample(k, j).
template <class F>
base::Result<std::vector<uint8_t>> interleave(const pixelInfo& p, int spp, F sample) {
  // Any depth other than 16 gets one byte a cell, so callers must refuse 1-bit and 32-bit
  // descriptions before coming here.
  const size_t n = pixelCount(p), b = p.bitsAllocated == 16 ? 2 : 1;
  format::Budget budget("dicom");
  auto out = budget.Vector<uint8_t>(n * size_t(spp) * b);
  if (!out) return base::Fail(out.error());
  uint8_t* o = out->data();
  for (size_t j = 0; j < n; ++j)
    for (int k = 0; k < spp; ++k) {
      // The cast keeps the low bits of a negative sample: -2 becomes FE FF in a 16-bit cell, and
      // 0x0ABC becomes BC 0A.
      const uint32_t v = uint32_t(sample(k, j));
      *o++ = uint8_t(v);
      if (b == 2) *o++ = uint8_t(v >> 8);
    }
  return std::move(*out);
}

// Any decoded image as a new 8-bit RGBA image of its bounds.
base::Result<std::shared_ptr<const image::RGBA>> toRGBA(const image::Image& src) {
  const auto r = src.Bounds();
  format::Budget budget("dicom");
  auto out = budget.Image<image::RGBA>(r);
  if (!out) return base::Fail(out.error());
  // Bounds need not start at 0, so the walk goes from Min to Max in the source's own coordinates.
  for (int y = r.Min.Y; y < r.Max.Y; ++y)
    for (int x = r.Min.X; x < r.Max.X; ++x) (*out)->Set(x, y, image::color::ToRGBA(src.At(x, y)));
  return std::shared_ptr<const image::RGBA>(std::move(*out));
}

// Whether a JPEG stream names its colour space: a JFIF or an Adobe
// segment before its first scan.
bool namesColourSpace(std::span<const uint8_t> d) {
  // Starts after the two-byte start-of-image marker, which has no length field.
  size_t p = 2;
  while (p + 4 <= d.size() && d[p] == 0xFF) {
    const uint8_t m = d[p + 1];
    // Stops at start of scan or end of image, since entropy-coded data follows a scan header and
    // can't be walked as segments.
    if (m == 0xDA || m == 0xD9) break;
    const size_t len = size_t(d[p + 2]) << 8 | d[p + 3];
    auto starts = [&](std::string_view id) {
      return p + 4 + id.size() <= d.size() && std::equal(id.begin(), id.end(), d.begin() + ptrdiff_t(p + 4));
    };
    if ((m == 0xE0 && starts("JFIF")) || (m == 0xEE && starts("Adobe"))) return true;
    // The length counts its own two bytes but not the marker's, hence the extra 2: a segment of
    // length 16 at offset 2 is followed by one at offset 20. Even a length of 0 moves p forward,
    // so the loop ends.
    p += 2 + len;
  }
  return false;
}

// The three full-size planes of an untransformed RGB frame as RGBA.
base::Result<std::shared_ptr<const image::RGBA>> planesAsRGB(const image::YCbCr& src) {
  const auto r = src.Bounds();
  format::Budget budget("dicom");
  auto out = budget.Image<image::RGBA>(r);
  if (!out) return base::Fail(out.error());
  const uint8_t* planes[3] = {src.Y().data(), src.Cb().data(), src.Cr().data()};
  for (int y = 0; y < r.Dy(); ++y) {
    uint8_t* o = (*out)->Row(r.Min.Y + y);
    for (int x = 0; x < r.Dx(); ++x, o += 4) {
      // Luma and chroma rows may have different strides, so each needs its own index. The same x
      // and y serve both only because the caller has checked for 4:4:4 sampling; with sub-sampled
      // chroma, ci would point at the wrong sample.
      const size_t yi = size_t(y) * size_t(src.YStride()) + size_t(x), ci = size_t(y) * size_t(src.CStride()) + size_t(x);
      o[0] = planes[0][yi], o[1] = planes[1][ci], o[2] = planes[2][ci], o[3] = 255;
    }
  }
  return std::shared_ptr<const image::RGBA>(std::move(*out));
}

// An empty error means the sizes agree. Callers rely on this before they size buffers from p and
// fill them from the decoded image.
base::Error frameSize(int w, int h, const pixelInfo& p) {
  if (w == p.cols && h == p.rows) return {};
  return base::Error::New(fmt::format("dicom: the JPEG frame is {} × {}, the image {} × {}", w, h, p.cols, p.rows));
}

// A JP2 file without the pad byte that evens out its fragment: the frame
// ends with the last whole top-level box when fewer bytes than a box header
// follow it.
std::span<const uint8_t> jp2Boxes(std::span<const uint8_t> f) {
  size_t p = 0;
  // The subtraction can't wrap, because p advances only by lengths already checked against the
  // bytes left. Boxes of 12, 20 and 967 bytes in a 1000-byte fragment bring p to 999; one byte is
  // left, so the loop ends and 999 bytes are returned.
  while (f.size() - p >= 8) {
    auto be32 = [&](size_t at) {
      return uint64_t(f[at]) << 24 | uint64_t(f[at + 1]) << 16 | uint64_t(f[at + 2]) << 8 | f[at + 3];
    };
    uint64_t len = be32(p);
    // A 32-bit length of 1 means that the real length is the 64-bit number after the box type.
    if (len == 1 && f.size() - p >= 16) len = be32(p + 8) << 32 | be32(p + 12);
    // A length of 0, which lets the last box run to the end of the file, also lands here. Where
    // the box chain can't be followed, the frame is passed on whole.
    if (len < 8 || len > f.size() - p) return f;
    p += size_t(len);
  }
  return f.first(p);
}

}  // namespace

base::Result<pixelInfo> readPixelInfo(const dataset& ds) {
  pixelInfo p;
  p.rows = u16(ds, 0x00280010, 0);
  p.cols = u16(ds, 0x00280011, 0);
  p.spp = u16(ds, 0x00280002, 1);
  p.planar = u16(ds, 0x00280006, 0) == 1;
  p.bitsAllocated = u16(ds, 0x00280100, 0);
  p.isSigned = u16(ds, 0x00280103, 0) == 1;
  // Order matters here: a missing stored depth falls back to the allocated depth just read, and a
  // missing high bit to the top of the stored bits.
  p.bitsStored = u16(ds, 0x00280101, p.bitsAllocated);
  p.highBit = u16(ds, 0x00280102, p.bitsStored - 1);
  p.photometric = ds.str(0x00280004);
  if (p.photometric.empty()) p.photometric = p.spp == 3 ? "RGB" : "MONOCHROME2";
  p.frames = clampToInt(ds.num(0x00280008, 1));
  if (auto err = format::CheckSize(p.cols, p.rows)) return base::Fail(base::Error::Wrap("dicom", err));
  const int ba = p.bitsAllocated;
  // The stored bits must lie wholly inside the cell. With 16 allocated and 12 stored, high bits 11
  // to 15 pass; 10 would put the lowest sample bit below bit 0. A missing allocated depth reads as
  // 0 and is refused here as well.
  const bool ok = (p.spp == 1 || p.spp == 3) && (ba == 1 || ba == 8 || ba == 16 || ba == 32) && p.bitsStored > 0 &&
                  p.bitsStored <= ba && p.bitsStored - 1 <= p.highBit && p.highBit < ba && !(p.spp == 3 && ba == 1);
  if (!ok)
    return base::Fail(
        fmt::format("dicom: can't read {} samples a pixel of {} bits ({} stored)", p.spp, ba, p.bitsStored));
  // A frame count of zero or less is read as a single frame.
  if (p.frames <= 0) p.frames = 1;
  return p;
}

base::Result<CellsOrImage> jpegCells(std::span<const uint8_t> frame, pixelInfo& p) {
  auto dec = platform::jpeg::Decode(frame);
  if (!dec) return base::Fail(base::Error::Wrap("dicom: the JPEG frame", dec.error()));
  CellsOrImage out;
  // An RGB frame whose stream names no colour space holds R, G and B as
  // stored: the decoder's guess of YCbCr is not applied.
  if (auto* ycc = dynamic_cast<const image::YCbCr*>(dec->get());
      ycc && p.photometric == "RGB" && ycc->Ratio() == image::SubsampleRatio::R444 && !namesColourSpace(frame)) {
    const auto r = ycc->Bounds();
    if (auto err = frameSize(r.Dx(), r.Dy(), p)) return base::Fail(err);
    auto rgb = planesAsRGB(*ycc);
    if (!rgb) return base::Fail(rgb.error());
    out.img = std::move(*rgb);
    return out;
  }
  auto img = jpeg::Smooth(*dec);
  const auto r = img->Bounds();
  if (auto err = frameSize(r.Dx(), r.Dy(), p)) return base::Fail(err);
  if (auto* g = dynamic_cast<const image::Gray*>(img.get()); g && p.spp == 1) {
    // The cells made here are one unsigned byte each, so the description must say so, whatever the
    // dataset declared. If it still said 16 bits allocated, a reader would take two pixels for
    // one.
    p.bitsAllocated = 8, p.bitsStored = 8, p.highBit = 7, p.isSigned = false;
    format::Budget budget("dicom");
    auto cells = budget.Vector<uint8_t>(pixelCount(p));
    if (!cells) return base::Fail(cells.error());
    // Copies row by row, so the cells are packed at exactly p.cols bytes a row whatever the
    // image's row spacing.
    for (int y = 0; y < p.rows; ++y)
      std::copy_n(g->Row(r.Min.Y + y), size_t(p.cols), cells->data() + size_t(y) * size_t(p.cols));
    out.pix = std::move(*cells);
    return out;
  }
  // Colour frames, and grey ones described with three samples a pixel, end up as a finished image.
  auto rgba = toRGBA(*img);
  if (!rgba) return base::Fail(rgba.error());
  out.img = std::move(*rgba);
  return out;
}

base::Result<CellsOrImage> extendedCells(std::span<const uint8_t> frame, pixelInfo& p) {
  auto dec = jpeg::DecodeImage(frame);
  if (!dec) return base::Fail(base::Error::Wrap("dicom: the JPEG Extended frame", dec.error()));
  if (auto err = frameSize(dec->Width, dec->Height, p)) return base::Fail(err);
  CellsOrImage out;
  if (dec->Components.size() < 3 && p.spp == 1) {
    // The samples must fit the cell, or interleave would cut off their high bits: 12-bit samples
    // pass in 16-bit cells and are refused in 8-bit ones.
    if ((p.bitsAllocated != 8 && p.bitsAllocated != 16) || p.bitsAllocated < dec->Precision)
      return base::Fail(
          fmt::format("dicom: {}-bit JPEG samples in {}-bit pixel cells", dec->Precision, p.bitsAllocated));
    const auto& c = dec->Components[0];
    // The lambda below reads one sample for each pixel, so a smaller plane would be read past its
    // end.
    if (c.Data.size() < pixelCount(p))
      return base::Fail(fmt::format("dicom: JPEG component 0 is sub-sampled ({} × {})", c.Width, c.Height));
    auto cells = interleave(p, 1, [&](int, size_t j) { return c.Data[j]; });
    if (!cells) return base::Fail(cells.error());
    out.pix = std::move(*cells);
    return out;
  }
  auto img = dec->ToImage();
  if (!img) return base::Fail(base::Error::Wrap("dicom: the JPEG Extended frame", img.error()));
  auto rgba = toRGBA(**img);
  if (!rgba) return base::Fail(rgba.error());
  out.img = std::move(*rgba);
  return out;
}

base::Result<std::vector<uint8_t>> decodeLossless(std::span<const uint8_t> frame, pixelInfo& p) {
  auto dec = ljpeg::Decode(frame);
  if (!dec) return base::Fail(base::Error::Wrap("dicom: the lossless JPEG frame", dec.error()));
  // The component count has to match too, since it sets the step between pixels in dec->Pix.
  if (dec->Width != p.cols || dec->Height != p.rows || dec->Components != p.spp)
    return base::Fail(fmt::format(
        "dicom: the lossless JPEG frame is {} × {} with {} components, the image {} × {} with {} samples a pixel",
        dec->Width, dec->Height, dec->Components, p.cols, p.rows, p.spp));
  if (p.bitsAllocated != 8 && p.bitsAllocated != 16)
    return base::Fail(fmt::format("dicom: lossless JPEG in {}-bit pixel cells", p.bitsAllocated));
  p.planar = false;
  const int spp = p.spp;
  // The decoder's samples are already interleaved: with three samples a pixel, sample 2 of pixel 5
  // is at 5 × 3 + 2 = 17.
  return interleave(p, spp, [&](int k, size_t j) { return dec->Pix[j * size_t(spp) + size_t(k)]; });
}

namespace {

// The cells of a JPEG 2000 frame, written as the decoder hands over rows of
// samples: pixel j's sample k is component k's, its low 8 bits (8-bit
// cells) or low 16 bits little-endian (16-bit cells), so negative samples
// keep their two's-complement bits. No component plane is made.
class J2kCells final : public jpeg2000::SampleRows {
 public:
  explicit J2kCells(const pixelInfo& p) : p_(p) {}

  // Refuses the frame before its tiles are decoded when it does not fit
  // the description; own() then tells the refusal from the decoder's errors.
  base::Error Begin(const jpeg2000::Image& dec) override {
    // Set for the length of the checks and cleared on success, so that any early return, the
    // budget's refusal included, counts as this class's own error.
    own_ = true;
    const size_t nc = dec.Components.size();
    // Extra components are allowed and ignored; too few are refused, because Put reads p_.spp
    // rows.
    if (dec.Width != p_.cols || dec.Height != p_.rows || nc < size_t(p_.spp))
      return base::Error::New(fmt::format(
          "dicom: the JPEG 2000 frame is {} × {} with {} components, the image {} × {} with {} samples a pixel",
          dec.Width, dec.Height, nc, p_.cols, p_.rows, p_.spp));
    if (p_.bitsAllocated != 8 && p_.bitsAllocated != 16)
      return base::Error::New(fmt::format("dicom: JPEG 2000 in {}-bit pixel cells", p_.bitsAllocated));
    for (int k = 0; k < p_.spp; ++k) {
      const auto& c = dec.Components[size_t(k)];
      if (c.Width != p_.cols || c.Height != p_.rows)
        return base::Error::New(
            fmt::format("dicom: JPEG 2000 component {} is sub-sampled ({} × {})", k, c.Width, c.Height));
    }
    bytes_ = p_.bitsAllocated == 16 ? 2 : 1;
    format::Budget budget("dicom");
    auto cells = budget.Vector<uint8_t>(pixelCount(p_) * size_t(p_.spp) * bytes_);
    if (!cells) return cells.error();
    cells_ = std::move(*cells);
    // Taken once the buffer is in its final place. Put and Copy are const and write through this
    // pointer, so cells_ must not be resized while decoding runs.
    base_ = cells_.data();
    own_ = false;
    return {};
  }
  void Put(int64_t y, int64_t x, int64_t w, const int32_t* const* rows) const override {
    const size_t spp = size_t(p_.spp);
    // Offset of pixel (x, y) in packed cells: with 4 columns, 3 samples and 2 bytes, pixel x = 2
    // of row 1 starts at (4 + 2) × 3 × 2 = 36.
    uint8_t* o = base_ + (size_t(y) * size_t(p_.cols) + size_t(x)) * spp * bytes_;
    for (int64_t i = 0; i < w; ++i)
      for (size_t k = 0; k < spp; ++k) {
        const uint32_t v = uint32_t(rows[k][i]);
        *o++ = uint8_t(v);
        if (bytes_ == 2) *o++ = uint8_t(v >> 8);
      }
  }
  // Repeats w finished pixels of one row at the same columns of another. The rows must differ,
  // since memcpy does not allow overlap.
  void Copy(int64_t from, int64_t to, int64_t x, int64_t w) const override {
    const size_t pixel = size_t(p_.spp) * bytes_, row = size_t(p_.cols) * pixel;
    std::memcpy(base_ + size_t(to) * row + size_t(x) * pixel, base_ + size_t(from) * row + size_t(x) * pixel,
                size_t(w) * pixel);
  }

  bool own() const { return own_; }
  std::vector<uint8_t> take() { return std::move(cells_); }

 private:
  // A reference, so the description must outlive this object and keep its values until the decode
  // is over; decodeJ2K changes it only afterwards.
  const pixelInfo& p_;
  size_t bytes_ = 1;
  std::vector<uint8_t> cells_;
  uint8_t* base_ = nullptr;  // cells_'s, written by the decode's workers
  bool own_ = false;
};

}  // namespace

base::Result<std::vector<uint8_t>> decodeJ2K(std::span<const uint8_t> frame, pixelInfo& p) {
  static constexpr uint8_t sig[] = {0x00, 0x00, 0x00, 0x0C, 0x6A, 0x50, 0x20, 0x20};
  platform::Context ctx;
  // The signature decides between a JP2 file, trimmed to its whole boxes, and a frame handed over
  // as it is.
  const bool jp2 = frame.size() >= 8 && std::equal(std::begin(sig), std::end(sig), frame.begin());
  J2kCells cells(p);
  if (auto err = jpeg2000::DecodeRows(ctx, jp2 ? jp2Boxes(frame) : frame, jp2, cells)) {
    // Errors raised in Begin already carry the "dicom:" prefix and go out unwrapped.
    if (cells.own()) return base::Fail(err);
    return base::Fail(base::Error::Wrap("dicom: the JPEG 2000 frame", err));
  }
  // Both names describe a transform inside the compressed stream, which no longer applies to
  // decoded samples.
  if (p.photometric == "YBR_RCT" || p.photometric == "YBR_ICT") p.photometric = "RGB";
  p.planar = false;
  // Samples are written from bit 0 up, so 12 stored bits end at bit 11 even if the dataset placed
  // them higher in the cell.
  p.highBit = p.bitsStored - 1;
  return cells.take();
}

base::Result<std::vector<uint8_t>> decodeJLS(std::span<const uint8_t> frame, pixelInfo& p) {
  auto dec = jpegls::DecodeImage(frame);
  if (!dec) return base::Fail(base::Error::Wrap("dicom: the JPEG-LS frame", dec.error()));
  const size_t nc = dec->Components.size();
  // Stricter than the JPEG 2000 path: extra components are refused as well.
  if (dec->Width != p.cols || dec->Height != p.rows || nc != size_t(p.spp))
    return base::Fail(fmt::format(
        "dicom: the JPEG-LS frame is {} × {} with {} components, the image {} × {} with {} samples a pixel",
        dec->Width, dec->Height, nc, p.cols, p.rows, p.spp));
  if (p.bitsAllocated != 8 && p.bitsAllocated != 16)
    return base::Fail(fmt::format("dicom: JPEG-LS in {}-bit pixel cells", p.bitsAllocated));
  // Checked for all components up front, because the lambda below indexes their planes without
  // bounds checks.
  for (size_t k = 0; k < nc; ++k) {
    const auto& c = dec->Components[k];
    if (c.Width != p.cols || c.Height != p.rows || c.Data.size() < pixelCount(p))
      return base::Fail(fmt::format("dicom: JPEG-LS component {} is sub-sampled ({} × {})", k, c.Width, c.Height));
  }
  p.planar = false;
  p.highBit = p.bitsStored - 1;
  const auto& comps = dec->Components;
  return interleave(p, p.spp, [&](int k, size_t j) { return comps[size_t(k)].Data[j]; });
}

base::Result<DecodedFrame> decodeFrame(const dataset& ds, const pixelInfo& desc, int index) {
  DecodedFrame out;
  // Decoders work on this copy, so the caller's description stays unchanged for other frames.
  out.p = desc;
  auto bytes = ds.frame(out.p, index);
  if (!bytes) return base::Fail(bytes.error());
  const bool encapsulated = !ds.fragments.empty();
  // The decoders above write the low byte first, whatever order the dataset has; native cells that
  // were not swapped keep the dataset's order.
  out.order = encapsulated || ds.swapped ? ByteOrder::Little : ds.order;
  const std::string_view ts = ds.ts;
  // Starts as an empty success. The native and RLE branch leaves it so, and the check on emptiness
  // below then keeps the extracted bytes in out.pix.
  base::Result<std::vector<uint8_t>> cells = std::vector<uint8_t>{};
  bool decoded = true;
  if (ts == JPEGBaseline || ts == JPEGExtended) {
    auto r = ts == JPEGBaseline ? jpegCells(bytes->view, out.p) : extendedCells(bytes->view, out.p);
    if (!r) return base::Fail(r.error());
    if (r->img) {
      out.img = std::move(r->img);
      return out;
    }
    cells = std::move(r->pix);
  } else if (ts == JPEGLossless || ts == JPEGLosslessSV1) {
    cells = decodeLossless(bytes->view, out.p);
  } else if (ts == JPEGLSLossless || ts == JPEGLSNearLossless) {
    cells = decodeJLS(bytes->view, out.p);
  } else if (ts == JPEG2000Lossless || ts == JPEG2000) {
    cells = decodeJ2K(bytes->view, out.p);
  } else {
    // Native cells, or RLE cells that the frame extraction decoded.
    decoded = encapsulated;
    out.pix = std::move(*bytes);
  }
  if (!cells) return base::Fail(cells.error());
  if (!cells->empty()) out.pix = Bytes::Own(std::move(*cells));
  // A decoder's cells hold all three samples of every pixel.
  if (decoded && out.p.photometric == "YBR_FULL_422") out.p.photometric = "YBR_FULL";
  return out;
}

}  // namespace rasterkit::dicom

// The pixel pipeline: cells → sample values → modality values → VOI mapping
// → bytes, and the colour interpretations (RGB, full-range YBR, palette).
#include <fmt/format.h>

#include <cmath>
#include <limits>

#include "pkg/base/quote.hpp"
#include "pkg/base/text.hpp"
#include "rasterkit/dicom/dicom.hpp"
#include "rasterkit/format/format.hpp"

namespace rasterkit::dicom {

namespace {

// round(max(0, min(255, y))), halves away from zero; NaN gives 0.
uint8_t clampByte(double y) {
  // Written as a negated test so that NaN, for which each comparison is false, returns 0 here and
  // never reaches lround.
  if (!(y > 0)) return 0;
  if (y >= 255) return 255;
  return uint8_t(std::lround(y));
}

// The bytes 0x2C 0x01 give 300 in little-endian order and 0x2C01 in big-endian order.
uint16_t word(const uint8_t* p, ByteOrder o) {
  return o == ByteOrder::Little ? uint16_t(p[0] | p[1] << 8) : uint16_t(p[0] << 8 | p[1]);
}

// Cell k of the cells as an unsigned integer.
struct rawCell {
  // This is a view without bounds checks, so render compares its size with the layout's need
  // before reading a cell.
  std::span<const uint8_t> c;
  int bits;
  ByteOrder order;
  uint32_t operator()(size_t k) const {
    switch (bits) {
      // One-bit cells fill each byte from the lowest bit up: cell 10 is bit 2 of byte 1.
      case 1: return (c[k / 8] >> (k % 8)) & 1;
      case 8: return c[k];
      case 16: return word(&c[2 * k], order);
      default: {
        const uint8_t* p = &c[4 * k];
        // Each byte is widened to uint32_t before its shift, since shifting a promoted int by 24
        // could reach the sign bit.
        return order == ByteOrder::Little
                   ? uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24
                   : uint32_t(p[3]) | uint32_t(p[2]) << 8 | uint32_t(p[1]) << 16 | uint32_t(p[0]) << 24;
      }
    }
  }
};

// A cell's value as a sample: shifted down to its stored bits, masked, and
// sign-extended for signed pixels.
struct sampler {
  int shift;
  uint64_t mask;
  int stored;
  bool isSigned;
  // With 12 bits stored and high bit 11, the shift is 0 and the mask 4095; with high bit 15 the
  // shift is 4. The mask is built in 64 bits so that 32 stored bits don't overflow the shift.
  explicit sampler(const pixelInfo& p)
      : shift(p.highBit - p.bitsStored + 1),
        mask((uint64_t(1) << p.bitsStored) - 1),
        stored(p.bitsStored),
        isSigned(p.isSigned) {}
  int64_t operator()(uint32_t c) const {
    int64_t v = int64_t((uint64_t(c) >> shift) & mask);
    // Subtracting 2^stored when the top stored bit is set gives two's complement: 0xFFF in 12 bits
    // becomes 4095 - 4096 = -1.
    if (isSigned && (v >> (stored - 1)) & 1) v -= int64_t(1) << stored;
    return v;
  }
};

// One palette channel from its descriptor and data elements.
struct PaletteChannel {
  std::span<const uint8_t> data;
  ByteOrder order = ByteOrder::Little;
  int64_t entries = 0, first = 0;
  int bits = 0;
  bool present = false;

  PaletteChannel(const dataset& ds, const pixelInfo& p, tag desc, tag dat) {
    auto w = ds.shorts(desc);
    if (w.size() < 3) return;
    present = true;
    // A 16-bit count can't hold 65536, so the descriptor writes it as 0.
    entries = w[0] == 0 ? 65536 : w[0];
    // The first mapped value has the signedness of the pixels, so 0xFF00 means -256 for signed
    // ones.
    first = p.isSigned ? int64_t(int16_t(w[1])) : int64_t(w[1]);
    bits = w[2];
    order = ds.order;
    if (auto it = ds.values.find(dat); it != ds.values.end()) data = it->second;
  }
  uint8_t operator()(int64_t v) const {
    if (!present) return 0;
    // Samples below the first mapped value take entry 0, and those past the end take the last
    // entry.
    const int64_t j = std::clamp<int64_t>(v - first, 0, entries - 1);
    const size_t uj = size_t(j);
    // Eight-bit entries may be packed one to a byte, with one pad byte after an odd count; the
    // data's size tells this layout from 16-bit cells.
    if (bits == 8 && (int64_t(data.size()) == entries || int64_t(data.size()) == entries + 1))
      return uj < data.size() ? data[uj] : 0;
    // Data shorter than the descriptor promises gives 0 for the missing entries.
    if (uj >= data.size() / 2) return 0;
    const uint16_t e = word(&data[2 * uj], order);
    return bits == 8 ? uint8_t(e) : uint8_t(e >> 8);
  }
};

}  // namespace

bool Window::valid() const {
  // The linear function divides by Width - 1 and so needs a width of at least 1, while the other
  // two divide by Width itself and take any positive one. An unknown or empty name counts as
  // linear.
  const std::string f = base::UpperASCII(Function);
  if (f == "SIGMOID" || f == "LINEAR_EXACT") return Width > 0;
  return Width >= 1;
}

image::color::RGBA ybrToRGB(double y, double cb, double cr) {
  return {clampByte(y + 1.402 * (cr - 128)), clampByte(y - 0.344136 * (cb - 128) - 0.714136 * (cr - 128)),
          clampByte(y + 1.772 * (cb - 128)), 255};
}

// The first rule that applies wins: a filled lookup table, a valid window, plain scaling of
// unsigned samples up to 8 bits, then a stretch from lowest to highest. The closures capture by
// value, so they may outlive the arguments.
std::function<uint8_t(double)> windowFunc(const std::optional<Window>& w, const std::optional<LUT>& lut,
                                          const pixelInfo& p, double slope, double intercept, double lowest,
                                          double highest) {
  if (lut && !lut->Data.empty()) {
    // Shifting a 32-bit one by 32 is undefined, so the largest value for 32 bits is written out.
    const double d = lut->Bits >= 32 ? 4294967295.0 : double((uint32_t(1) << std::max(lut->Bits, 0)) - 1);
    const int64_t last = int64_t(lut->Data.size()) - 1;
    return [data = lut->Data, first = int64_t(lut->First), d, last](double x) {
      const double fl = std::floor(x);
      int64_t j = 0;
      // The range is tested in double before the cast, so a huge x can't overflow int64_t. NaN
      // fails both tests and takes entry 0.
      if (fl >= double(last + first)) {
        j = last;
      } else if (fl > double(first)) {
        j = int64_t(fl) - first;
      }
      return clampByte(double(data[size_t(j)]) * 255 / d);
    };
  }
  if (w && w->valid()) {
    const std::string f = base::UpperASCII(w->Function);
    const double c = w->Center, wd = w->Width;
    if (f == "SIGMOID") return [c, wd](double x) { return clampByte(255 / (1 + std::exp(-4 * (x - c) / wd))); };
    if (f == "LINEAR_EXACT")
      return [c, wd](double x) -> uint8_t {
        if (x <= c - wd / 2) return 0;
        if (x > c + wd / 2) return 255;
        return clampByte(((x - c) / wd + 0.5) * 255);
      };
    // For centre 40 and width 400, c1 is 39.5 and the ramp runs from -160, which gives 0, to 239,
    // which gives 255.
    const double c1 = c - 0.5;
    return [c1, wd](double x) -> uint8_t {
      if (x <= c1 - (wd - 1) / 2) return 0;
      // A width of 1 is a step at c1; returning here also avoids dividing by wd - 1 = 0.
      if (x > c1 + (wd - 1) / 2 || wd == 1) return 255;
      return clampByte(((x - c1) / (wd - 1) + 0.5) * 255);
    };
  }
  // Such samples scale by their bit depth and not by the frame's contents: 8-bit values stay as
  // they are, and 31 of 6 bits gives 31 * 255 / 63, or 125.
  if (!p.isSigned && p.bitsStored <= 8 && slope == 1 && intercept == 0) {
    const double top = double((1 << p.bitsStored) - 1);
    return [top](double x) { return clampByte(x * 255 / top); };
  }
  // A flat frame has no range to divide by and comes out black.
  if (lowest >= highest) return [](double) -> uint8_t { return 0; };
  return [lowest, highest](double x) { return clampByte((x - lowest) / (highest - lowest) * 255); };
}

base::Result<std::shared_ptr<image::Image>> render(std::span<const uint8_t> cells, const pixelInfo& p,
                                                   const dataset& ds, ByteOrder order, const std::optional<Window>& w,
                                                   const std::optional<LUT>& lut, double slope, double intercept) {
  // Refused before any mapping, since windowFunc would skip an empty table and divide by 0 for one
  // of 0 bits.
  if (lut && (lut->Data.empty() || lut->Bits < 1))
    return base::Fail(fmt::format("dicom: a lookup table of {} entries and {} bits", lut->Data.size(), lut->Bits));
  const std::string& pi = p.photometric;
  const bool mono = pi == "MONOCHROME1" || pi == "MONOCHROME2", palette = pi == "PALETTE COLOR";
  const bool colour = pi == "RGB" || pi == "YBR_FULL" || pi == "YBR_FULL_422";
  if (!(mono || palette || (colour && p.spp == 3)))
    return base::Fail(fmt::format("dicom: can't show {} with {} samples a pixel", base::Quote(pi), p.spp));
  const size_t n = size_t(p.rows) * size_t(p.cols), spp = size_t(p.spp);
  const bool pairs = pi == "YBR_FULL_422" && !p.planar;
  // Cells the layout reads: four for each pair of pixels of an interleaved
  // YBR_FULL_422 frame, else every sample of every pixel.
  const size_t need = pairs ? 4 * ((n + 1) / 2) : n * spp;
  // Bits are rounded up to whole bytes, so ten 1-bit cells need 2 bytes.
  const uint64_t needBytes = (uint64_t(need) * uint64_t(p.bitsAllocated) + 7) / 8;
  if (cells.size() < needBytes)
    return base::Fail(fmt::format("dicom: a frame of {} bytes for {} cells of {} bits", cells.size(), need,
                                  p.bitsAllocated));
  const rawCell raw{cells, p.bitsAllocated, order};
  const sampler sample(p);
  // Planar frames hold all of one sample before the next: with n = 6, sample 1 of pixel 2 is cell
  // 8, against cell 7 when interleaved with three samples.
  auto cellOf = [&](size_t i, size_t k) { return p.planar ? k * n + i : i * spp + k; };
  const image::Rectangle r{{0, 0}, {p.cols, p.rows}};
  format::Budget budget("dicom");

  if (mono) {
    auto xs = budget.Vector<double>(n);
    if (!xs) return base::Fail(xs.error());
    // The range starts inverted so that the first value sets both ends. The mapping may need the
    // whole frame's range, so the values are kept and mapped in a second pass.
    double lo = std::numeric_limits<double>::infinity(), hi = -lo;
    for (size_t i = 0; i < n; ++i) {
      const double x = double(sample(raw(cellOf(i, 0)))) * slope + intercept;
      (*xs)[i] = x;
      lo = std::min(lo, x), hi = std::max(hi, x);
    }
    auto f = windowFunc(w, lut, p, slope, intercept, lo, hi);
    auto img = budget.Image<image::Gray>(r);
    if (!img) return base::Fail(img.error());
    const bool invert = pi == "MONOCHROME1";
    for (int y = 0; y < p.rows; ++y) {
      uint8_t* row = (*img)->Row(y);
      for (int x = 0; x < p.cols; ++x) {
        const uint8_t g = f((*xs)[size_t(y) * size_t(p.cols) + size_t(x)]);
        // MONOCHROME1 shows low values bright, so the byte is inverted after the mapping,
        // whichever rule made it.
        row[x] = invert ? uint8_t(255 - g) : g;
      }
    }
    return std::shared_ptr<image::Image>(std::move(*img));
  }

  auto img = budget.Image<image::RGBA>(r);
  if (!img) return base::Fail(img.error());
  auto put = [&](size_t i, image::color::RGBA c) {
    uint8_t* o = (*img)->Row(int(i / size_t(p.cols))) + 4 * (i % size_t(p.cols));
    o[0] = c.R, o[1] = c.G, o[2] = c.B, o[3] = 255;
  };
  if (palette) {
    const PaletteChannel red(ds, p, 0x00281101, 0x00281201), green(ds, p, 0x00281102, 0x00281202),
        blue(ds, p, 0x00281103, 0x00281203);
    for (size_t i = 0; i < n; ++i) {
      const int64_t v = sample(raw(cellOf(i, 0)));
      put(i, {red(v), green(v), blue(v), 255});
    }
  } else if (pairs) {
    for (size_t i = 0; i < n; ++i) {
      // Four cells hold two luma values and the Cb and Cr they share. Pairs run through the frame
      // without regard to row ends.
      const size_t b = 4 * (i / 2);
      put(i, ybrToRGB(raw(b + i % 2), raw(b + 2), raw(b + 3)));
    }
  } else {
    // The largest stored value maps to 255, so a 12-bit 4095 gives 255 and 8-bit samples are
    // unchanged.
    const double g = double((uint64_t(1) << p.bitsStored) - 1);
    for (size_t i = 0; i < n; ++i) {
      uint8_t b[3];
      for (size_t k = 0; k < 3; ++k)
        b[k] = uint8_t(int64_t(std::llround(255 * double(sample(raw(cellOf(i, k)))) / g)) & 0xFF);
      put(i, pi == "RGB" ? image::color::RGBA{b[0], b[1], b[2], 255} : ybrToRGB(b[0], b[1], b[2]));
    }
  }
  return std::shared_ptr<image::Image>(std::move(*img));
}

}  // namespace rasterkit::dicom

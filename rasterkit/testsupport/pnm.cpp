/*
 * Reads binary Netpbm data into 16-bit samples and writes images as PAM, PGM or PPM. When reading,
 * a cursor walks the header, then the raster is checked against the data's length before samples
 * are unpacked. When writing, the colour model and opacity pick a layout, Start sends the header
 * and fixes the row size, and Band fills a shared buffer, copying stored rows where it can and
 * converting pixel by pixel where it can't. Start must run before the other writer calls, since
 * they work from the layout and row size it sets.
 */
#include "rasterkit/testsupport/pnm.hpp"

#include <fmt/format.h>
#include <immintrin.h>

#include <algorithm>
#include <cctype>
#include <cstring>

#include "rasterkit/image/ycbcr.hpp"

namespace rasterkit::testsupport {

using image::color::Model;

// Finds the pixel by row, column and depth, then scales with truncating 32-bit division; 65535 ×
// 65535 still fits in 32 bits. With MaxVal 255 a sample of 128 becomes 128 × 257 = 32896. A MaxVal
// of 0 is taken as 1 to avoid dividing by zero. The coordinates aren't checked.
image::color::NRGBA64 Netpbm::At(int x, int y) const {
  const uint16_t* s = Samples.data() + (size_t(y) * size_t(Width) + size_t(x)) * size_t(Depth);
  auto sc = [&](uint16_t v) { return uint16_t(uint32_t(v) * 65535u / (MaxVal ? MaxVal : 1)); };
  switch (Depth) {
    case 1: return {sc(s[0]), sc(s[0]), sc(s[0]), 0xffff};
    case 2: return {sc(s[0]), sc(s[0]), sc(s[0]), sc(s[1])};
    case 3: return {sc(s[0]), sc(s[1]), sc(s[2]), 0xffff};
    default: return {sc(s[0]), sc(s[1]), sc(s[2]), sc(s[3])};
  }
}

namespace {

struct Cursor {
  const std::vector<uint8_t>& d;
  size_t i = 0;
  // A # starts a comment that runs up to the newline; the newline itself is then skipped as white
  // space on the next turn.
  void skipSpace() {
    while (i < d.size()) {
      if (d[i] == '#') {
        while (i < d.size() && d[i] != '\n') ++i;
      } else if (std::isspace(d[i])) {
        ++i;
      } else {
        break;
      }
    }
  }
  // Leaves the white space after the token unread, so the parser must step over it before a
  // raster. At the end of the data it gives an empty string, which std::stoi refuses by throwing.
  std::string token() {
    skipSpace();
    std::string t;
    while (i < d.size() && !std::isspace(d[i])) t.push_back(char(d[i++]));
    return t;
  }
  std::string line() {
    std::string t;
    while (i < d.size() && d[i] != '\n') t.push_back(char(d[i++]));
    if (i < d.size()) ++i;
    return t;
  }
};

}  // namespace

base::Result<Netpbm> ParseNetpbm(const std::vector<uint8_t>& data) {
  Netpbm p;
  Cursor c{data};
  std::string magic = c.token();
  try {
    if (magic == "P7") {
      c.line();
      for (;;) {
        std::string l = c.line();
        if (l == "ENDHDR") break;
        // Tested after ENDHDR, so a header that ends the data still reaches the raster check,
        // while data that runs out before ENDHDR can't keep the loop going.
        if (c.i >= data.size()) return base::Fail("pam: no ENDHDR");
        auto sp = l.find(' ');
        // A line without a space is all key with an empty value. Unknown keys, lines that start
        // with # among them, match none of the tests below and are passed over.
        std::string key = l.substr(0, sp), val = sp == std::string::npos ? "" : l.substr(sp + 1);
        if (key == "WIDTH") p.Width = std::stoi(val);
        if (key == "HEIGHT") p.Height = std::stoi(val);
        if (key == "DEPTH") p.Depth = std::stoi(val);
        if (key == "MAXVAL") p.MaxVal = uint32_t(std::stoul(val));
        if (key == "TUPLTYPE") p.TupleType = val;
      }
    } else if (magic == "P5" || magic == "P6" || magic == "P4") {
      p.Width = std::stoi(c.token());
      p.Height = std::stoi(c.token());
      // P4 has no maxval in its header, so reading a token for it here would eat raster bytes.
      p.MaxVal = magic == "P4" ? 1 : uint32_t(std::stoul(c.token()));
      p.Depth = magic == "P6" ? 3 : 1;
      p.TupleType = magic == "P6" ? "RGB" : magic == "P5" ? "GRAYSCALE" : "BLACKANDWHITE";
      ++c.i;  // the single white space before the raster
    } else {
      return base::Fail("netpbm: unknown magic " + magic);
    }
  } catch (const std::exception&) {
    return base::Fail("netpbm: a bad header");
  }
  size_t n = size_t(p.Width) * size_t(p.Height) * size_t(p.Depth);
  p.Samples.resize(n);
  if (magic == "P4") {
    // P4 rows are padded to whole bytes: 10 pixels take 2.
    size_t rowBytes = (size_t(p.Width) + 7) / 8;
    if (c.i + rowBytes * size_t(p.Height) > data.size()) return base::Fail("netpbm: short raster");
    for (int y = 0; y < p.Height; ++y)
      for (int x = 0; x < p.Width; ++x) {
        // The leftmost pixel is the top bit, so x = 9 is bit 6 of the row's second byte. A set bit
        // is black and is stored as 0, the dark end of a MaxVal of 1.
        bool black = data[c.i + size_t(y) * rowBytes + size_t(x) / 8] >> (7 - x % 8) & 1;
        p.Samples[size_t(y) * size_t(p.Width) + size_t(x)] = black ? 0 : 1;
      }
    return p;
  }
  // Samples take one byte up to a MaxVal of 255 and two above it, high byte first: 0x12 0x34 reads
  // as 0x1234.
  size_t bps = p.MaxVal > 255 ? 2 : 1;
  if (c.i + n * bps > data.size()) return base::Fail("netpbm: short raster");
  for (size_t k = 0; k < n; ++k) {
    p.Samples[k] = bps == 2 ? uint16_t(data[c.i + 2 * k] << 8 | data[c.i + 2 * k + 1]) : data[c.i + k];
  }
  return p;
}

namespace {

using Layout = NetpbmBandWriter::Layout;

// The file's layout for a kind whose opacity is known.
Layout layoutFor(Model m, bool opaque) {
  switch (m) {
    case Model::Gray: return {true, false, false};
    case Model::Gray16: return {true, false, true};
    case Model::RGBA64:
    case Model::NRGBA64: return {false, !opaque, true};
    case Model::CMYK: return {false, false, true};
    // Dividing alpha out of 8-bit premultiplied colour gives values that 8 bits can't hold: 100 at
    // alpha 200 becomes 32768, which is no multiple of 257. Such images therefore get 16-bit
    // samples, while opaque ones stay at 8.
    case Model::RGBA: return {false, !opaque, !opaque};
    case Model::YCbCr: return {false, false, false};
    default: return {false, !opaque, false};
  }
}

// PNM leaves alpha out, so only premultiplied kinds (whose colour alpha
// scales) need the pass over the pixels that Opaque makes.
bool opaqueFor(const image::Image& img, bool pam) {
  Model m = img.ColorModel();
  // In a PNM the straight kinds count as opaque without a look at their pixels, which also turns
  // alpha off in the layout.
  return !pam && m != Model::RGBA && m != Model::RGBA64 ? true : img.Opaque();
}

// Divides rounding up, which gives the smallest straight value that truncating premultiplication
// takes back to c. For c = 1 and a = 2 it gives 32768, and 32768 × 2 / 65535 is 1 again, where
// 32767 would give 0. Needs c to be at most a, or the result passes 16 bits.
uint16_t straightUp(uint16_t c, uint16_t a) { return a == 0 ? 0 : uint16_t((uint32_t(c) * 0xffff + a - 1) / a); }

// The straight 16-bit colour of a pixel, exact for every kind: 8-bit kinds
// give multiples of 257.
image::color::NRGBA64 straightAt(const image::Image& img, int x, int y) {
  // NRGBA kinds and palettes are read from their own storage, because At gives premultiplied
  // colour, in which a fully transparent pixel has lost its own.
  switch (img.ColorModel()) {
    case Model::NRGBA: {
      auto c = static_cast<const image::NRGBA&>(img).Get(x, y);
      return {uint16_t(c.R * 257), uint16_t(c.G * 257), uint16_t(c.B * 257), uint16_t(c.A * 257)};
    }
    case Model::NRGBA64: return static_cast<const image::NRGBA64&>(img).Get(x, y);
    case Model::Paletted: {
      const auto& p = static_cast<const image::Paletted&>(img);
      uint8_t i = p.ColorIndexAt(x, y);
      if (i >= p.Palette.size()) return {0, 0, 0, 0xffff};
      auto c = p.Palette[i];
      return {uint16_t(c.R * 257), uint16_t(c.G * 257), uint16_t(c.B * 257), uint16_t(c.A * 257)};
    }
    default: {
      auto c = img.At(x, y);
      return {straightUp(c.R, c.A), straightUp(c.G, c.A), straightUp(c.B, c.A), c.A};
    }
  }
}

// The first three bytes of each of n four-byte pixels. With SSSE3, four
// pixels a shuffle; each store writes four bytes past its twelve, which the
// next store (or the scalar tail) overwrites, so the last pixels are copied
// one by one. Returns how many pixels it copied.
__attribute__((target("ssse3"))) size_t dropAlphaSSSE3(const uint8_t* __restrict src, uint8_t* __restrict dst,
                                                      size_t n) {
  const __m128i pick = _mm_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1);
  size_t x = 0;
  // Six pixels must be left, not four: a store writes 16 bytes and five pixels have room for only
  // 15. For n = 6 one pass copies four pixels and the caller's loop the last two.
  for (; x + 6 <= n; x += 4)
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 3 * x),
                     _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 4 * x)), pick));
  return x;
}

void dropAlpha(const uint8_t* __restrict src, uint8_t* __restrict dst, size_t n) {
  // The processor is asked once; the scalar loop then starts at the first pixel the fast copy
  // left, or at 0 without SSSE3.
  static const bool ssse3 = __builtin_cpu_supports("ssse3");
  for (size_t x = ssse3 ? dropAlphaSSSE3(src, dst, n) : 0; x < n; ++x)
    dst[3 * x] = src[4 * x], dst[3 * x + 1] = src[4 * x + 1], dst[3 * x + 2] = src[4 * x + 2];
}

// Fills row with the samples of image row y when the kind's own storage
// gives them without per-pixel conversion; false sends the row through the
// general path.
bool fastRow(const image::Image& img, const Layout& l, bool alpha, int y, uint8_t* row) {
  const int w = img.Bounds().Dx();
  const size_t n = size_t(w);
  switch (img.ColorModel()) {
    case Model::Gray:
      std::memcpy(row, static_cast<const image::Gray&>(img).Row(y), n);
      return true;
    case Model::Gray16:
      // The bytes go out as stored, so this relies on Gray16 rows holding the high byte first, the
      // order the file needs.
      std::memcpy(row, static_cast<const image::Gray16&>(img).Row(y), 2 * n);
      return true;
    case Model::RGBA:
    case Model::NRGBA: {
      // Straight colour: NRGBA always, RGBA when opaque (no alpha written).
      if (img.ColorModel() == Model::RGBA && l.alpha) return false;
      const uint8_t* __restrict src = img.ColorModel() == Model::RGBA ? static_cast<const image::RGBA&>(img).Row(y)
                                                                       : static_cast<const image::NRGBA&>(img).Row(y);
      if (alpha) {
        std::memcpy(row, src, 4 * n);
      } else {
        dropAlpha(src, row, n);
      }
      return true;
    }
    case Model::RGBA64:
    case Model::NRGBA64: {
      // Premultiplied colour with partial alpha must have its alpha divided out, so the row is
      // left to straightAt.
      if (img.ColorModel() == Model::RGBA64 && l.alpha) return false;
      const uint8_t* __restrict src = img.ColorModel() == Model::RGBA64 ? static_cast<const image::RGBA64&>(img).Row(y)
                                                                         : static_cast<const image::NRGBA64&>(img).Row(y);
      if (alpha) {
        std::memcpy(row, src, 8 * n);
      } else {
        for (size_t x = 0; x < n; ++x) std::memcpy(row + 6 * x, src + 8 * x, 6);
      }
      return true;
    }
    case Model::Paletted: {
      const auto& p = static_cast<const image::Paletted&>(img);
      // All 256 slots are filled, with opaque black past the palette's end, so no index byte can
      // read outside the table.
      uint8_t table[256][4];
      for (size_t i = 0; i < 256; ++i) {
        const auto c = i < p.Palette.size() ? p.Palette[i] : image::color::NRGBA{0, 0, 0, 255};
        table[i][0] = c.R, table[i][1] = c.G, table[i][2] = c.B, table[i][3] = c.A;
      }
      const uint8_t* src = p.Row(y);
      const size_t depth = alpha ? 4 : 3;
      for (size_t x = 0; x < n; ++x) std::memcpy(row + depth * x, table[src[x]], depth);
      return true;
    }
    case Model::YCbCr: {
      const auto& ycc = static_cast<const image::YCbCr&>(img);
      // Get takes image coordinates while row starts at its first pixel, so bounds that don't
      // begin at 0 need this offset.
      const int x0 = img.Bounds().Min.X;
      for (int x = 0; x < w; ++x) {
        const auto c = ycc.Get(x0 + x, y);
        image::color::YCbCrToRGB(c.Y, c.Cb, c.Cr, row[3 * x], row[3 * x + 1], row[3 * x + 2]);
      }
      return true;
    }
    default: return false;
  }
}

}  // namespace

base::Error NetpbmBandWriter::Start(Model model, int width, int height, bool opaque) {
  layout_ = layoutFor(model, opaque);
  alpha_ = pam_ && layout_.alpha;
  const int depth = layout_.gray ? 1 : alpha_ ? 4 : 3;
  std::string header;
  if (pam_) {
    header = fmt::format("P7\nWIDTH {}\nHEIGHT {}\nDEPTH {}\nMAXVAL {}\nTUPLTYPE {}\nENDHDR\n", width, height, depth,
                         layout_.sixteen ? 65535 : 255, layout_.gray ? "GRAYSCALE" : alpha_ ? "RGB_ALPHA" : "RGB");
  } else {
    header = fmt::format("{}\n{} {}\n{}\n", layout_.gray ? "P5" : "P6", width, height, layout_.sixteen ? 65535 : 255);
  }
  sink_({reinterpret_cast<const uint8_t*>(header.data()), header.size()});
  rowBytes_ = size_t(width) * size_t(depth) * (layout_.sixteen ? 2 : 1);
  // A row 1000 pixels wide in 8-bit RGB has 3000 bytes, so a run holds 262144 / 3000 = 87 rows.
  // The inner max avoids dividing by zero for an empty row, the outer one keeps a very wide row
  // from giving a run of none.
  rows_ = std::max<size_t>(1, kRunBytes / std::max<size_t>(rowBytes_, 1));
  return {};
}

// The band's position is ignored: rows land in the file in the order of the calls, so bands must
// come from top to bottom.
base::Error NetpbmBandWriter::Band(int, const image::Image& img) {
  const image::Rectangle b = img.Bounds();
  // Rows are made into a run of a few and handed over together, so a
  // writer to a file can pass the run to the kernel without copying it.
  const size_t run = std::min(rows_, size_t(b.Dy()));
  if (buf_.size() < run * rowBytes_) buf_.resize(run * rowBytes_);
  size_t held = 0;
  for (int y = b.Min.Y; y < b.Max.Y; ++y) {
    uint8_t* const row = buf_.data() + held * rowBytes_;
    if (!fastRow(img, layout_, alpha_, y, row)) {
      uint8_t* o = row;
      auto put = [&](uint16_t v16) {
        // For 8-bit files only the high byte is kept, which is exact for multiples of 257: 200 is
        // held as 0xC8C8 and written as 0xC8.
        if (layout_.sixteen) *o++ = uint8_t(v16 >> 8);
        *o++ = uint8_t(layout_.sixteen ? v16 : v16 >> 8);
      };
      for (int x = b.Min.X; x < b.Max.X; ++x) {
        if (layout_.gray) {
          put(img.At(x, y).R);
          continue;
        }
        auto c = straightAt(img, x, y);
        put(c.R), put(c.G), put(c.B);
        if (alpha_) put(c.A);
      }
    }
    // The second test sends the short run at the end: 200 rows in runs of 87 go out as 87, 87 and
    // 26. The buffer is filled again after this, so the sink must be done with the bytes when it
    // returns.
    if (++held == run || y + 1 == b.Max.Y) {
      sink_({buf_.data(), held * rowBytes_});
      held = 0;
    }
  }
  return {};
}

// Gives null unless the file's rows are plain 8-bit RGB. The caller fills the n rows and then
// passes them on with PutRGBRows; a Band call in between would write over them.
uint8_t* NetpbmBandWriter::RGBRoom(int n) {
  if (layout_.gray || alpha_ || layout_.sixteen || n < 1) return nullptr;
  if (buf_.size() < size_t(n) * rowBytes_) buf_.resize(size_t(n) * rowBytes_);
  return buf_.data();
}

base::Error NetpbmBandWriter::PutRGBRows(int, int n) {
  sink_({buf_.data(), size_t(n) * rowBytes_});
  return {};
}

namespace {

void write(const image::Image& img, bool pam, const std::function<void(std::span<const uint8_t>)>& sink) {
  NetpbmBandWriter w(pam, sink);
  const image::Rectangle b = img.Bounds();
  w.Start(img.ColorModel(), b.Dx(), b.Dy(), opaqueFor(img, pam));
  w.Band(0, img);
}

std::vector<uint8_t> write(const image::Image& img, bool pam) {
  std::vector<uint8_t> out;
  const image::Rectangle b = img.Bounds();
  // Eight bytes is the largest pixel, four 16-bit samples. This is only a reservation, so a longer
  // header still fits by growing the vector.
  out.reserve(64 + size_t(b.Dx()) * size_t(b.Dy()) * 8);
  write(img, pam, [&](std::span<const uint8_t> s) { out.insert(out.end(), s.begin(), s.end()); });
  return out;
}

}  // namespace

std::vector<uint8_t> WritePAM(const image::Image& img) { return write(img, true); }
std::vector<uint8_t> WritePNM(const image::Image& img) { return write(img, false); }

void WriteNetpbm(const image::Image& img, bool pam, const std::function<void(std::span<const uint8_t>)>& sink) {
  write(img, pam, sink);
}

}  // namespace rasterkit::testsupport

/*
 * Reads and writes BMP images. Both ways of reading start in parse, which turns the headers, bit
 * masks and palette into a header value and refuses depths, compressions and sizes it can't take;
 * DecodeConfig then only asks header::config, while Decode picks a reader by compression: an
 * embedded JPEG or PNG, run lengths, Huffman codes or plain rows. File rows run bottom up unless
 * the header's height was negative. Encode shares none of this state: it picks a depth from the
 * image's model and opacity and appends uncompressed or bit-field rows. Register makes the three
 * entry points known to the format registries.
 */
#include "rasterkit/bmp/bmp.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <climits>
#include <cmath>
#include <cstring>
#include <vector>

#include "rasterkit/bmp/header.hpp"
#include "rasterkit/format/format.hpp"
#include "rasterkit/image/decode.hpp"
#include "rasterkit/platform/codecs.hpp"

namespace rasterkit::bmp {

namespace {

using image::color::NRGBA;

uint16_t u16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
// Each byte is widened before the shift: p[3] << 24 as an int would overflow from 0x80 up. Like
// u16, it needs its bytes to be there; callers check the length first.
uint32_t u32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }

base::Error eof(std::string_view what) { return base::Error::Wrap(fmt::format("bmp: {}", what), base::ErrUnexpectedEOF); }

// Header sizes read as Windows headers. parse takes the other sizes it accepts, except 12, as
// OS/2, where compressions 3 and 4 mean something else.
bool windowsSize(uint32_t s) { return s == 40 || s == 52 || s == 56 || s == 108 || s == 124; }

// One bit-field channel: a mask, its shift and the largest value under it.
struct channel {
  uint32_t mask = 0, shift = 0, max = 0;
  explicit channel(uint32_t m) : mask(m) {
    // A zero mask keeps all three fields at 0; countr_zero would give 32, and shifting a 32-bit
    // value by that is undefined. The mask 0x7C00 gives shift 10 and max 31.
    if (m != 0) {
      shift = uint32_t(std::countr_zero(m));
      max = m >> shift;
    }
  }
  // Scales 0..max to 0..255, rounded to nearest: 16 of 31 gives (16 * 255 + 15) / 31 = 132. The
  // product needs 64 bits for wide masks, and an absent channel reads as 0 instead of dividing by
  // zero.
  uint8_t get(uint32_t v) const {
    if (max == 0) return 0;
    return uint8_t((uint64_t((v & mask) >> shift) * 255 + max / 2) / max);
  }
};

// A channel with its 8-bit values looked up when it has at most 16 bits and
// the image has more pixels than the table entries.
struct FastChannel {
  channel c;
  std::vector<uint8_t> table;
  FastChannel(uint32_t m, uint64_t pixels) : c(m) {
    // Below this limit the table would cost more to fill than it saves. It then stays empty, which
    // is how get knows to calculate instead.
    if (c.max != 0 && c.max <= 0xFFFF && c.max < pixels) {
      table.resize(size_t(c.max) + 1);
      for (uint32_t i = 0; i <= c.max; ++i) table[i] = c.get(i << c.shift);
    }
  }
  uint8_t get(uint32_t v) const { return table.empty() ? c.get(v) : table[(v & c.mask) >> c.shift]; }
};

// 2.13 fixed point, clamped to [0, 1].
double fixed(int16_t v) { return std::clamp(double(v) / 8192.0, 0.0, 1.0); }

// The sRGB transfer curve, from linear light to a byte. v has to be within [0, 1], as fixed leaves
// it, or the result would not fit.
uint8_t srgb(double v) {
  double a = v <= 0.0031308 ? 12.92 * v : 1.055 * std::pow(v, 1 / 2.4) - 0.055;
  return uint8_t(std::lround(255 * a));
}

// 8-bit values of srgb and of alpha for every 2.13 value from 0 to 1.
struct FixedTables {
  // 8193 entries, not 8192, because 1.0 itself is index 8192.
  std::array<uint8_t, 8193> color, alpha;
  FixedTables() {
    for (int i = 0; i <= 8192; ++i) {
      color[size_t(i)] = srgb(fixed(int16_t(i)));
      alpha[size_t(i)] = uint8_t(std::lround(fixed(int16_t(i)) * 255));
    }
  }
};

// Clamps the signed sample to the tables' range: 0xFFFF is -1 and gives 0, 0x7FFF gives 8192.
size_t fixedIndex(const uint8_t* p) {
  int16_t v = int16_t(u16(p));
  return v < 0 ? 0 : v > 8192 ? 8192 : size_t(v);
}

// Hands the pixel data to a JPEG or PNG decoder. The embedded image's own size is read and
// compared with the header first, so a file whose two sizes disagree fails before any pixels are
// decoded.
base::Result<std::shared_ptr<image::Image>> embedded(std::span<const uint8_t> data, const header& h,
                                                     const image::DecodeFunc& decode,
                                                     const image::DecodeConfigFunc& decodeConfig) {
  // A size of 0, or one reaching past the file, is ignored and everything up to the end is passed
  // on.
  if (h.pixelSize > 0 && h.pixelSize < data.size()) data = data.first(h.pixelSize);
  auto cfg = decodeConfig(data);
  if (!cfg) return base::Fail(base::Error::Wrap("bmp: the embedded image", cfg.error()));
  if (cfg->Width != h.width || cfg->Height != h.height)
    return base::Fail(fmt::format("bmp: the embedded image is {} × {}, the header says {} × {}", cfg->Width,
                                  cfg->Height, h.width, h.height));
  if (auto err = format::CheckSize(cfg->Width, cfg->Height)) return base::Fail(base::Error::Wrap("bmp", err));
  auto img = decode(data);
  if (!img) return base::Fail(base::Error::Wrap("bmp: the embedded image", img.error()));
  return img;
}

// Uncompressed rows.
base::Result<std::shared_ptr<image::Image>> decodeRows(std::span<const uint8_t> px, const header& h,
                                                       format::Budget& b) {
  // Rows are padded to four bytes: 3 pixels of 24 bits are 72 bits, (72 + 31) / 32 = 3 words, 12
  // bytes. The sum is done in 64 bits because width times depth can pass 32.
  const uint64_t rowSize = (uint64_t(h.width) * uint64_t(h.bpp) + 31) / 32 * 4;
  // Checked before the image is allocated. The loops below rely on it: they read without further
  // bounds checks.
  if (rowSize * uint64_t(h.height) > px.size())
    return base::Fail(base::Error::Wrap(fmt::format("bmp: reading {} rows of pixels", h.height), base::ErrUnexpectedEOF));
  const image::Rectangle r = image::Rect(0, 0, h.width, h.height);
  const int w = h.width;
  // y counts from the top of the picture, so in a bottom-up file row 0 is the last one stored.
  auto fileRow = [&](int y) { return px.data() + rowSize * uint64_t(h.topDown ? y : h.height - 1 - y); };

  if (h.bpp <= 8) {
    // parse gives the palette a full 2^bpp entries, so every index a row can hold has a colour.
    auto img = b.Paletted(r, h.palette);
    if (!img) return base::Fail(img.error());
    const int bpp = h.bpp, per = 8 / bpp;
    const unsigned mask = (1u << bpp) - 1;
    for (int y = 0; y < h.height; ++y) {
      const uint8_t* src = fileRow(y);
      uint8_t* dst = (*img)->Row(y);
      if (bpp == 8) {
        std::memcpy(dst, src, size_t(w));
        continue;
      }
      for (int x = 0; x < w; ++x) {
        // The leftmost pixel sits in the highest bits. At 4 bits per pixel, x = 0 shifts by 4 and
        // x = 1 by 0.
        int shift = 8 - bpp * (x % per + 1);
        dst[x] = uint8_t((src[x / per] >> shift) & mask);
      }
    }
    return std::shared_ptr<image::Image>(*img);
  }
  if (h.bpp == 24) {
    auto img = b.Image<image::RGBA>(r);
    if (!img) return base::Fail(img.error());
    for (int y = 0; y < h.height; ++y) {
      const uint8_t* src = fileRow(y);
      uint8_t* dst = (*img)->Row(y);
      int x = 0;
      // Four pixels from three little-endian words at a time: B G R order
      // in, R G B A out.
      static_assert(std::endian::native == std::endian::little);
      // Stops while fewer than four pixels are left, so the 12-byte read never leaves the row; the
      // loop after it takes the last one to three.
      for (; x + 4 <= w; x += 4, src += 12, dst += 16) {
        uint32_t a, b, c;
        std::memcpy(&a, src, 4), std::memcpy(&b, src + 4, 4), std::memcpy(&c, src + 8, 4);
        // In memory a holds B0 G0 R0 B1, b holds G1 R1 B2 G2 and c holds R2 B3 G3 R3. Pixels 1 and
        // 2 therefore straddle two words: pixel 1 takes its blue from the top byte of a and the
        // rest from b.
        const uint32_t p[4] = {
            (a >> 16 & 0xff) | (a & 0xff00) | (a & 0xff) << 16,
            (b >> 8 & 0xff) | (b & 0xff) << 8 | (a >> 8 & 0xff0000),
            (c & 0xff) | (b >> 16 & 0xff00) | (b & 0xff0000),
            (c >> 24) | (c >> 8 & 0xff00) | (c << 8 & 0xff0000),
        };
        for (int i = 0; i < 4; ++i) {
          const uint32_t v = p[i] | 0xff000000u;
          std::memcpy(dst + 4 * i, &v, 4);
        }
      }
      for (; x < w; ++x, src += 3, dst += 4) {
        dst[0] = src[2];
        dst[1] = src[1];
        dst[2] = src[0];
        dst[3] = 0xff;
      }
    }
    return std::shared_ptr<image::Image>(*img);
  }
  if (h.bpp == 64) {
    // Built once, when the first 64-bit image is read, and shared by later calls.
    static const FixedTables t;
    auto img = b.Image<image::NRGBA>(r);
    if (!img) return base::Fail(img.error());
    for (int y = 0; y < h.height; ++y) {
      const uint8_t* src = fileRow(y);
      uint8_t* dst = (*img)->Row(y);
      for (int x = 0; x < w; ++x, src += 8, dst += 4) {
        // Samples are stored blue, green, red, alpha, two bytes each. Alpha has its own table
        // because it is linear and must not go through the sRGB curve.
        dst[0] = t.color[fixedIndex(src + 4)];
        dst[1] = t.color[fixedIndex(src + 2)];
        dst[2] = t.color[fixedIndex(src)];
        dst[3] = t.alpha[fixedIndex(src + 6)];
      }
    }
    return std::shared_ptr<image::Image>(*img);
  }
  // 16 and 32 bits through the bit fields.
  const uint64_t count = uint64_t(h.width) * uint64_t(h.height);
  const FastChannel red(h.masks[0], count), green(h.masks[1], count), blue(h.masks[2], count),
      alpha(h.masks[3], count);
  // Without an alpha mask the pixels are opaque. alpha.get would return 0 for them and make the
  // whole picture transparent.
  const bool withAlpha = h.masks[3] != 0;
  std::shared_ptr<image::Image> out;
  // Points into the image that out keeps alive, so that one loop can serve both image types.
  uint8_t* pix = nullptr;
  size_t stride = 0;
  if (withAlpha) {
    auto img = b.Image<image::NRGBA>(r);
    if (!img) return base::Fail(img.error());
    pix = (*img)->Pix().data(), stride = size_t((*img)->Stride()), out = *img;
  } else {
    auto img = b.Image<image::RGBA>(r);
    if (!img) return base::Fail(img.error());
    pix = (*img)->Pix().data(), stride = size_t((*img)->Stride()), out = *img;
  }
  for (int y = 0; y < h.height; ++y) {
    const uint8_t* src = fileRow(y);
    uint8_t* dst = pix + stride * size_t(y);
    for (int x = 0; x < w; ++x, dst += 4) {
      uint32_t v = h.bpp == 16 ? u16(src + 2 * x) : u32(src + 4 * size_t(x));
      dst[0] = red.get(v);
      dst[1] = green.get(v);
      dst[2] = blue.get(v);
      dst[3] = withAlpha ? alpha.get(v) : 0xff;
    }
  }
  return out;
}

}  // namespace

// Needs os2, bpp and compression to be set. Compression 3 is Huffman coding at 1 bit for OS/2 and
// bit fields for Windows; 4 is run lengths at 24 bits for OS/2 and a JPEG for Windows. For an
// embedded JPEG or PNG any depth passes, since the embedded image has its own.
base::Error header::check() const {
  bool ok = false;
  switch (compression) {
    case 0: ok = bpp == 1 || bpp == 2 || bpp == 4 || bpp == 8 || bpp == 16 || bpp == 24 || bpp == 32 || bpp == 64; break;
    case 1: ok = bpp == 8; break;
    case 2: ok = bpp == 4; break;
    case 3: ok = os2 ? bpp == 1 : bpp == 16 || bpp == 32; break;
    case 4: ok = os2 ? bpp == 24 : true; break;
    case 5: ok = !os2; break;
    case 6: ok = bpp == 16 || bpp == 32; break;
    default: ok = false;
  }
  if (ok) return {};
  return base::Error::New(fmt::format("bmp: can't read {} bits per pixel with compression {}", bpp, compression));
}

// Names the colour model without touching the pixels. Run-length images of 4 and 8 bits are
// reported as RGBA in spite of their palette.
image::Config header::config() const {
  image::Config c;
  c.Width = width, c.Height = height;
  if (compression == 5 || (compression == 4 && !os2)) {
    c.Model = image::color::Model::RGBA;
  } else if (bpp > 8 || compression == 1 || compression == 2) {
    c.Model = bpp == 64 || masks[3] != 0 ? image::color::Model::NRGBA : image::color::Model::RGBA;
  } else {
    c.Model = image::color::Model::Paletted;
    c.Palette = palette;
  }
  return c;
}

// Reads everything before the pixels and checks each length before using it. The pixel offset is
// stored as found; Decode checks it, so DecodeConfig can work from the start of a file alone.
base::Result<header> parse(std::span<const uint8_t> data) {
  const size_t n = data.size();
  // An OS/2 bitmap array puts 14 bytes of its own before the first BM header. The headers are read
  // from there, but the pixel offset still counts from the start of the file.
  const size_t base = n >= 2 && data[0] == 'B' && data[1] == 'A' ? 14 : 0;
  // The 14 bytes of the file header and the 4 that hold the next header's size. This also keeps n
  // - info below from wrapping around.
  if (n < base + 18) return base::Fail(eof("reading the header"));
  if (data[base] != 'B' || data[base + 1] != 'M') return base::Fail("bmp: not a BMP file");
  header h;
  h.pixels = u32(&data[base + 10]);
  const uint32_t S = u32(&data[base + 14]);
  if (!(S == 12 || windowsSize(S) || (S >= 16 && S <= 64 && S % 4 == 0)))
    return base::Fail(fmt::format("bmp: unknown header of {} bytes", S));
  h.os2 = S != 12 && !windowsSize(S);
  const size_t info = base + 14;
  if (n - info < S) return base::Fail(eof("reading the header"));
  // Fields beyond a short header read as 0: one of 16 bytes ends before the compression, which
  // thus becomes 0, uncompressed.
  uint8_t ih[64] = {};
  std::memcpy(ih, &data[info], std::min<size_t>(S, 64));
  int planes;
  if (S == 12) {
    h.width = u16(ih + 4), h.height = u16(ih + 6);
    planes = u16(ih + 8), h.bpp = u16(ih + 10);
  } else {
    int32_t w = int32_t(u32(ih + 4)), ht = int32_t(u32(ih + 8));
    // A negative height means rows from the top down: -5 is stored as height 5 with topDown set.
    // INT32_MIN is refused because it has no positive counterpart.
    if (w <= 0 || ht == 0 || ht == INT32_MIN) return base::Fail(fmt::format("bmp: the image is {} × {} pixels", w, ht));
    h.topDown = ht < 0;
    h.width = w, h.height = ht < 0 ? -ht : ht;
    planes = u16(ih + 12), h.bpp = u16(ih + 14);
    h.compression = u32(ih + 16), h.pixelSize = u32(ih + 20);
  }
  if (planes != 1) return base::Fail(fmt::format("bmp: {} planes (a BMP has 1)", planes));
  if (auto err = h.check()) return base::Fail(err);
  if (auto err = format::CheckSize(h.width, h.height)) return base::Fail(base::Error::Wrap("bmp", err));

  size_t paletteStart = info + S;
  const bool bitFields = h.compression == 6 || (h.compression == 3 && !h.os2);
  if (bitFields) {
    // With a 40-byte header the masks follow it, three or, for compression 6, four. Longer headers
    // hold them inside, from offset 40.
    if (S == 40) {
      const size_t count = h.compression == 6 ? 16 : 12;
      if (n - paletteStart < count) return base::Fail(eof("reading the bit fields"));
      for (size_t i = 0; i < count / 4; ++i) h.masks[i] = u32(&data[paletteStart + 4 * i]);
      paletteStart += count;
    } else {
      h.masks[0] = u32(ih + 40), h.masks[1] = u32(ih + 44), h.masks[2] = u32(ih + 48);
      if (S >= 56 || h.compression == 6) h.masks[3] = u32(ih + 52);
    }
  } else if (h.bpp == 16) {
    h.masks = {0x7C00, 0x03E0, 0x001F, 0};
  } else if (h.bpp == 32) {
    h.masks = {0xFF0000, 0xFF00, 0xFF, 0};
  }

  if (h.bpp <= 8) {
    const size_t entries = size_t(1) << h.bpp;
    const size_t es = S == 12 ? 3 : 4;
    size_t count = entries;
    // The count of used colours lies at offset 32, so shorter headers don't have it. 0 means a
    // full palette, and a larger count is cut to what the depth can index.
    if (S >= 36) {
      uint32_t used = u32(ih + 32);
      if (used != 0) count = std::min<size_t>(used, entries);
    }
    // The palette ends where the pixels start, if that offset is plausible, and otherwise at the
    // end of the data.
    const size_t end = h.pixels > paletteStart && h.pixels < n ? h.pixels : n;
    // A short palette is not an error: entries it lacks stay opaque black. With 16 entries of four
    // bytes and only 40 bytes of room, ten are read and six stay black.
    h.palette.assign(entries, NRGBA{0, 0, 0, 0xff});
    for (size_t i = 0; i < count && paletteStart <= end && (end - paletteStart) / es > i; ++i) {
      const uint8_t* p = &data[paletteStart + es * i];
      h.palette[i] = NRGBA{p[2], p[1], p[0], 0xff};
    }
  }
  return h;
}

base::Result<std::shared_ptr<image::Image>> Decode(std::span<const uint8_t> data) {
  if (data.size() > format::MaxInputBytes)
    return base::Fail(base::Error::WithCause("bmp: the file is larger than 1 GiB", format::ErrTooLarge));
  auto h = parse(data);
  if (!h) return base::Fail(h.error());
  // An offset equal to the file's size passes and gives an empty span, so for plain rows the
  // failure is then a missing-data error.
  if (h->pixels < 1 || h->pixels > data.size())
    return base::Fail(fmt::format("bmp: the pixels start at {}, past the end of the file", h->pixels));
  auto px = data.subspan(h->pixels);
  format::Budget b("bmp");
  // The order matters little but the os2 tests do: compression 4 of an OS/2 file has to get past
  // this line to the run-length reader, and compression 3 of a Windows file falls through to
  // decodeRows and its masks.
  if (h->compression == 4 && !h->os2) return embedded(px, *h, platform::jpeg::Decode, platform::jpeg::DecodeConfig);
  if (h->compression == 5) return embedded(px, *h, platform::png::Decode, platform::png::DecodeConfig);
  if (h->compression == 1 || h->compression == 2 || h->compression == 4) return h->decodeRLE(px, b);
  if (h->compression == 3 && h->os2) return h->decodeHuffman(px, b);
  return decodeRows(px, *h, b);
}

base::Result<image::Config> DecodeConfig(std::span<const uint8_t> data) {
  // Only the first ConfigBytes are looked at, so the cost doesn't grow with the file.
  auto h = parse(data.first(std::min(data.size(), ConfigBytes)));
  if (!h) return base::Fail(h.error());
  return h->config();
}

namespace {

void put16(std::vector<uint8_t>& o, uint32_t v) { o.push_back(uint8_t(v)), o.push_back(uint8_t(v >> 8)); }
void put32(std::vector<uint8_t>& o, uint32_t v) { put16(o, v & 0xffff), put16(o, v >> 16); }

}  // namespace

// Appends to out and keeps what is already there. All the checks that can fail come before the
// first byte is written, so an error leaves out as it was.
base::Error Encode(std::vector<uint8_t>& out, const image::Image& img) {
  const image::Rectangle r = img.Bounds();
  const int w = r.Dx(), h = r.Dy();
  if (w < 1 || h < 1) return base::Error::New(fmt::format("bmp: can't write an image of {} × {} pixels", w, h));
  const image::color::Model m = img.ColorModel();
  const image::color::Palette* pal = img.ImagePalette();
  int bits;
  uint32_t H = 40;
  std::vector<NRGBA> entries;  // written as blue, green, red, 0
  if (m == image::color::Model::Gray) {
    bits = 8;
    for (int i = 0; i < 256; ++i) entries.push_back(NRGBA{uint8_t(i), uint8_t(i), uint8_t(i), 0xff});
  } else if (m == image::color::Model::Paletted && pal) {
    if (pal->size() > 256) return base::Error::New(fmt::format("bmp: can't write a palette of {} colours", pal->size()));
    bits = 8;
    for (const NRGBA& c : *pal) {
      auto p = image::color::ToRGBA64(c);
      entries.push_back(NRGBA{uint8_t(p.R >> 8), uint8_t(p.G >> 8), uint8_t(p.B >> 8), 0});
    }
  } else if (img.Opaque()) {
    bits = 24;
  } else {
    // The longer header is needed for alpha: it has room for the fourth mask.
    bits = 32, H = 124;
  }
  const uint64_t R = (uint64_t(bits) * uint64_t(w) + 31) / 32 * 4;
  // Keeps the image size, and with the headers the file size, within the 32-bit fields.
  if (R * uint64_t(h) > (uint64_t(1) << 31))
    return base::Error::New(fmt::format("bmp: can't write an image of {} × {} pixels: over 2 GB", w, h));
  const uint32_t P = uint32_t(entries.size());
  // Where the pixels start: 14 + 40 + 4 * 256 = 1078 for a grey image, 54 for a 24-bit one without
  // a palette.
  const uint32_t start = 14 + H + 4 * P;
  const uint32_t image = uint32_t(R * uint64_t(h));

  const size_t first = out.size();
  out.reserve(first + start + image);
  out.push_back('B'), out.push_back('M');
  put32(out, start + image);  // at most 2^31 + 1178: fits
  put32(out, 0);
  put32(out, start);
  put32(out, H);
  put32(out, uint32_t(w));
  put32(out, uint32_t(h));
  put16(out, 1);
  put16(out, uint32_t(bits));
  // Compression 3, bit fields, makes readers use the masks below; the other depths are plain rows.
  put32(out, bits == 32 ? 3 : 0);
  put32(out, image);
  put32(out, 2835);
  put32(out, 2835);
  put32(out, P);
  put32(out, 0);
  // Brings the 40 bytes written so far to 124: 16 of masks, 4 for the colour space, then 48, 4 and
  // 12. The masks match the blue, green, red, alpha byte order of the 32-bit rows.
  if (H == 124) {
    put32(out, 0xFF0000), put32(out, 0xFF00), put32(out, 0xFF), put32(out, 0xFF000000);
    // Read as a little-endian word, these bytes spell sRGB.
    out.insert(out.end(), {'B', 'G', 'R', 's'});
    out.insert(out.end(), 48, 0);
    put32(out, 4);
    out.insert(out.end(), 12, 0);
  }
  for (const NRGBA& c : entries) out.insert(out.end(), {c.B, c.G, c.R, 0});

  std::vector<uint8_t> row(R);
  // From the last row up, as the positive height in the header promises.
  for (int y = r.Max.Y - 1; y >= r.Min.Y; --y) {
    // The row buffer is reused, and clearing it keeps the padding bytes at zero.
    std::fill(row.begin(), row.end(), 0);
    if (bits == 8) {
      // Grey levels and palette indices as stored, unchecked.
      if (auto* g = dynamic_cast<const image::Gray*>(&img)) {
        std::memcpy(row.data(), g->Row(y), size_t(w));
      } else if (auto* p = dynamic_cast<const image::Paletted*>(&img)) {
        std::memcpy(row.data(), p->Row(y), size_t(w));
      } else {
        // Another image of these models: its levels or nearest entries.
        for (int x = r.Min.X; x < r.Max.X; ++x) {
          auto c = img.At(x, y);
          row[size_t(x - r.Min.X)] = m == image::color::Model::Gray ? image::color::ToGray(c).Y
                                                                     : uint8_t(image::color::Index(*pal, c));
        }
      }
    } else if (bits == 24) {
      uint8_t* d = row.data();
      for (int x = r.Min.X; x < r.Max.X; ++x, d += 3) {
        auto c = img.At(x, y);
        d[0] = uint8_t(c.B >> 8), d[1] = uint8_t(c.G >> 8), d[2] = uint8_t(c.R >> 8);
      }
    } else {
      uint8_t* d = row.data();
      for (int x = r.Min.X; x < r.Max.X; ++x, d += 4) {
        // The 32-bit rows hold the NRGBA form, the type decodeRows returns when there is an alpha
        // mask.
        auto c = image::color::ToNRGBA(img.At(x, y));
        d[0] = c.B, d[1] = c.G, d[2] = c.R, d[3] = c.A;
      }
    }
    out.insert(out.end(), row.begin(), row.end());
  }
  return {};
}

void Register() {
  format::Format f;
  f.Name = "bmp";
  f.Description = "Windows BMP";
  f.MIME = "image/bmp";
  f.Magic = "BM";
  f.Extensions = {".bmp", ".dib"};
  f.Decode = Decode;
  f.DecodeConfig = DecodeConfig;
  f.Encode = Encode;
  format::Register(f);
  // Files that start with an OS/2 bitmap array have another signature than the one in f.Magic, so
  // they are registered separately, for reading only.
  image::RegisterFormat("bmp", "BA", Decode, DecodeConfig);
}

}  // namespace rasterkit::bmp

#include "rasterkit/pcx/pcx.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <new>

#include "rasterkit/format/format.hpp"

namespace rasterkit::pcx {

namespace {

using image::color::NRGBA;
using image::color::Palette;

constexpr size_t kHeaderBytes = 128;
// The 256-colour palette is looked for in at most this much of what follows
// the rows.
constexpr size_t kTailBytes = size_t(1) << 24;
constexpr uint8_t kPaletteMark = 0x0C;
constexpr int kMaxSide = 32768;

// The palette of a 1- to 4-bit file whose header palette is blank.
constexpr uint8_t kDefault16[16][3] = {
    {0, 0, 0},      {255, 255, 255}, {0, 170, 0},    {0, 170, 170},  {170, 0, 0},    {170, 0, 170},
    {170, 170, 0},  {170, 170, 170}, {85, 85, 85},   {85, 85, 255},  {85, 255, 85},  {85, 255, 255},
    {255, 85, 85},  {255, 85, 255},  {255, 255, 85}, {255, 255, 255}};

// What the decoder keeps of the header.
struct Header {
  uint8_t encoding = 0;
  int bitsPerPixel = 0, planes = 0, bytesPerLine = 0;
  int width = 0, height = 0;
  uint8_t palette16[48] = {};
  int kind = 0;  // 0 up to 16 colours, 1 256 colours, 2 RGB, 3 RGBA
};

uint16_t le16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }

base::Error eof(std::string_view what) { return base::Error::Wrap(what, base::ErrUnexpectedEOF); }

base::Result<Header> readHeader(std::span<const uint8_t> data) {
  if (data.size() < kHeaderBytes) return base::Fail(eof("pcx: reading the header"));
  const uint8_t* b = data.data();
  if (b[0] != 0x0A) return base::Fail("pcx: not a PCX file");
  Header h;
  h.encoding = b[2];
  if (h.encoding > 1) return base::Fail(fmt::format("pcx: unknown encoding {}", h.encoding));
  int xmin = int16_t(le16(b + 4)), ymin = int16_t(le16(b + 6));
  int xmax = int16_t(le16(b + 8)), ymax = int16_t(le16(b + 10));
  if (xmax < xmin || ymax < ymin) {
    return base::Fail(fmt::format("pcx: the window {},{} to {},{} is empty", xmin, ymin, xmax, ymax));
  }
  h.bitsPerPixel = b[3];
  h.planes = b[65];
  h.bytesPerLine = le16(b + 66);
  h.width = xmax - xmin + 1;
  h.height = ymax - ymin + 1;
  std::memcpy(h.palette16, b + 16, 48);
  int bits = h.bitsPerPixel, planes = h.planes;
  if ((bits == 1 && planes >= 1 && planes <= 4) || ((bits == 2 || bits == 4) && planes == 1)) {
    h.kind = 0;
  } else if (bits == 8 && planes == 1) {
    h.kind = 1;
  } else if (bits == 8 && planes == 3) {
    h.kind = 2;
  } else if (bits == 8 && planes == 4) {
    h.kind = 3;
  } else {
    return base::Fail(fmt::format("pcx: can't read {} bits per pixel in {} planes", bits, planes));
  }
  // A window wider than the scan lines holds is cut to what they hold.
  h.width = std::min(h.width, h.bytesPerLine * 8 / bits);
  if (auto err = format::CheckSize(h.width, h.height)) return base::Fail(base::Error::Wrap("pcx", err));
  return h;
}

// The palette of a 1- to 4-bit file: the header's colours, or the default
// ones when the header's are blank or all the same.
Palette palette16(const Header& h) {
  int n = 1 << (h.bitsPerPixel * h.planes);
  int used = std::min(n, 16);
  bool blank = std::all_of(std::begin(h.palette16), std::end(h.palette16), [](uint8_t v) { return v == 0; });
  bool same = true;
  for (int i = 1; i < used && same; ++i) same = std::memcmp(h.palette16, h.palette16 + 3 * i, 3) == 0;
  const uint8_t* src = (blank || same) ? &kDefault16[0][0] : h.palette16;
  Palette p(static_cast<size_t>(used));
  for (int i = 0; i < used; ++i) p[size_t(i)] = NRGBA{src[3 * i], src[3 * i + 1], src[3 * i + 2], 255};
  return p;
}

// The scan-line reader: a run may continue from one line into the next.
class RLE {
 public:
  RLE(std::span<const uint8_t> data, size_t pos, bool raw)
      : data_(data.data()), end_(data.size()), pos_(pos), raw_(raw) {}

  // Fills buf whole, or fails with "unexpected EOF".
  base::Error Read(uint8_t* buf, size_t n) {
    if (raw_) {
      if (end_ - pos_ < n) return base::ErrUnexpectedEOF;
      std::memcpy(buf, data_ + pos_, n);
      pos_ += n;
      return {};
    }
    size_t i = 0;
    if (count_ > 0) {
      size_t k = std::min(count_, n);
      std::memset(buf, runByte_, k);
      i = k;
      count_ -= k;
    }
    const uint8_t* s = data_ + pos_;
    const uint8_t* const e = data_ + end_;
    // Eight bytes at a time: the literal bytes before the first one with
    // both top bits set are stored at once, then that run (most often of
    // one byte) as one store too.
    while (n - i >= 8 && e - s >= 10) {
      uint64_t w;
      std::memcpy(&w, s, 8);
      uint64_t m = w & (w << 1) & 0x8080808080808080ull;
      std::memcpy(buf + i, &w, 8);
      if (m == 0) {
        i += 8, s += 8;
        continue;
      }
      size_t k = size_t(__builtin_ctzll(m)) >> 3;
      i += k, s += k;
      size_t count = s[0] & 0x3F;
      uint8_t v = s[1];
      s += 2;
      if (count <= 8 && n - i >= 8) {
        uint64_t fill = 0x0101010101010101ull * v;
        std::memcpy(buf + i, &fill, 8);
        i += count;
        continue;
      }
      size_t r = std::min(count, n - i);
      std::memset(buf + i, v, r);
      i += r;
      if (count > r) count_ = count - r, runByte_ = v;
    }
    while (i < n) {
      // Photographs escape about one byte in five as a run of one, so the
      // usual step is taken without a branch on the byte's kind: a literal
      // and a run of one differ only in how far the input moves.
      if (e - s >= 2) {
        uint32_t b = s[0], next = s[1];
        uint32_t run = (b + 0x40) >> 8;  // 1 from 0xC0 up
        uint32_t mask = 0u - run;
        uint32_t count = 1 + (((b & 0x3F) - 1) & mask);  // wraps to 0 for a count of 0
        uint8_t v = uint8_t(b ^ ((b ^ next) & mask));
        s += 1 + run;
        if (count == 1) {
          buf[i++] = v;
          continue;
        }
        size_t k = std::min<size_t>(count, n - i);
        std::memset(buf + i, v, k);
        i += k;
        if (count > k) count_ = count - k, runByte_ = v;
        continue;
      }
      if (s == e) return eofAt(s);
      uint8_t b = *s++;
      if (b < 0xC0) {
        buf[i++] = b;
        continue;
      }
      if (s == e) return eofAt(s);
      uint8_t v = *s++;
      size_t count = b & 0x3F;
      size_t k = std::min(count, n - i);
      if (k <= 8) {
        for (size_t j = 0; j < k; ++j) buf[i + j] = v;
      } else {
        std::memset(buf + i, v, k);
      }
      i += k;
      if (count > k) count_ = count - k, runByte_ = v;
    }
    pos_ = size_t(s - data_);
    return {};
  }
  size_t Pos() const { return pos_; }

 private:
  base::Error eofAt(const uint8_t* s) {
    pos_ = size_t(s - data_);
    return base::ErrUnexpectedEOF;
  }

  const uint8_t* data_;
  size_t end_, pos_;
  bool raw_;
  size_t count_ = 0;
  uint8_t runByte_ = 0;
};

// The 256-colour palette after the rows: the last 769 bytes when they start
// with 0x0C, else the 769 bytes right after the rows when they do; without
// either, the grey ramp. The input is in memory, so only its end can leave
// the palette missing.
Palette palette256(std::span<const uint8_t> rest) {
  rest = rest.first(std::min(rest.size(), kTailBytes));
  const uint8_t* src = nullptr;
  if (rest.size() >= 769) {
    if (rest[rest.size() - 769] == kPaletteMark) {
      src = rest.data() + rest.size() - 768;
    } else if (rest[0] == kPaletteMark) {
      src = rest.data() + 1;
    }
  }
  Palette p(256);
  for (int i = 0; i < 256; ++i) {
    p[size_t(i)] = src ? NRGBA{src[3 * i], src[3 * i + 1], src[3 * i + 2], 255}
                       : NRGBA{uint8_t(i), uint8_t(i), uint8_t(i), 255};
  }
  return p;
}

void unpack16(uint8_t* row, const uint8_t* line, const Header& h) {
  if (h.planes == 1) {
    int bits = h.bitsPerPixel, per = 8 / bits, mask = (1 << bits) - 1;
    for (int i = 0; i < h.width; ++i) {
      int shift = 8 - bits * (i % per + 1);
      row[i] = uint8_t((line[i / per] >> shift) & mask);
    }
    return;
  }
  for (int i = 0; i < h.width; ++i) {
    int bit = 7 - i % 8;
    uint8_t v = 0;
    for (int j = 0; j < h.planes; ++j) v |= uint8_t(((line[i / 8 + j * h.bytesPerLine] >> bit) & 1) << j);
    row[i] = v;
  }
}

}  // namespace

base::Result<image::Config> DecodeConfig(std::span<const uint8_t> data) {
  auto h = readHeader(format::Cap(data));
  if (!h) return base::Fail(h.error());
  image::Config c;
  c.Width = h->width;
  c.Height = h->height;
  switch (h->kind) {
    case 0:
      c.Model = image::color::Model::Paletted;
      c.Palette = palette16(*h);
      break;
    case 3: c.Model = image::color::Model::NRGBA; break;
    default: c.Model = image::color::Model::RGBA; break;
  }
  return c;
}

base::Result<std::shared_ptr<image::Image>> Decode(std::span<const uint8_t> data) {
  data = format::Cap(data);
  auto hr = readHeader(data);
  if (!hr) return base::Fail(hr.error());
  const Header& h = *hr;
  format::Budget budget("pcx");
  size_t lineBytes = size_t(h.bytesPerLine) * size_t(h.planes);
  auto line = budget.Vector<uint8_t>(lineBytes);
  if (!line) return base::Fail(line.error());
  RLE rle(data, kHeaderBytes, h.encoding == 0);
  image::Rectangle r = image::Rect(0, 0, h.width, h.height);
  auto rowError = [&](int y, const base::Error& err) {
    return base::Error::Wrap(fmt::format("pcx: reading row {} of {}", y + 1, h.height), err);
  };
  const size_t bpl = size_t(h.bytesPerLine);
  const size_t w = size_t(h.width);
  // A run codes at most 63 bytes in two. Data too short for the rows the
  // header claims are read row by row into the line alone, so they fail
  // where they end, before the image is allocated.
  if (!format::CanCarry(data.size() - std::min(data.size(), kHeaderBytes), uint64_t(lineBytes) * uint64_t(h.height),
                        h.encoding == 0 ? 1.0 : 31.5)) {
    for (int y = 0; y < h.height; ++y)
      if (auto err = rle.Read(line->data(), lineBytes)) return base::Fail(rowError(y, err));
    rle = RLE(data, kHeaderBytes, h.encoding == 0);
  }

  if (h.kind == 0 || h.kind == 1) {
    auto img = budget.Paletted(r, h.kind == 0 ? palette16(h) : Palette{});
    if (!img) return base::Fail(img.error());
    for (int y = 0; y < h.height; ++y) {
      if (auto err = rle.Read(line->data(), lineBytes)) return base::Fail(rowError(y, err));
      if (h.kind == 0) {
        unpack16((*img)->Row(y), line->data(), h);
      } else {
        std::memcpy((*img)->Row(y), line->data(), w);
      }
    }
    if (h.kind == 1) (*img)->Palette = palette256(data.subspan(rle.Pos()));
    return std::shared_ptr<image::Image>(*img);
  }

  auto fill = [&](auto img) -> base::Result<std::shared_ptr<image::Image>> {
    const uint8_t* __restrict l = line->data();
    for (int y = 0; y < h.height; ++y) {
      if (auto err = rle.Read(line->data(), lineBytes)) return base::Fail(rowError(y, err));
      uint8_t* __restrict out = img->Row(y);
      if (h.kind == 2) {
        for (size_t x = 0; x < w; ++x, out += 4) {
          out[0] = l[x], out[1] = l[bpl + x], out[2] = l[2 * bpl + x], out[3] = 255;
        }
      } else {
        for (size_t x = 0; x < w; ++x, out += 4) {
          out[0] = l[x], out[1] = l[bpl + x], out[2] = l[2 * bpl + x], out[3] = l[3 * bpl + x];
        }
      }
    }
    return std::shared_ptr<image::Image>(img);
  };
  if (h.kind == 2) {
    auto img = budget.Image<image::RGBA>(r);
    if (!img) return base::Fail(img.error());
    return fill(*img);
  }
  auto img = budget.Image<image::NRGBA>(r);
  if (!img) return base::Fail(img.error());
  return fill(*img);
}

namespace {

// One scan line as runs of at most 63 equal bytes; a lone byte below 0xC0
// stands for itself.
void encodeLine(std::vector<uint8_t>& out, const uint8_t* p, size_t n) {
  size_t i = 0;
  while (i < n) {
    uint8_t b = p[i];
    size_t j = i + 1;
    while (j < n && j - i < 63 && p[j] == b) ++j;
    size_t len = j - i;
    if (len == 1 && b < 0xC0) {
      out.push_back(b);
    } else {
      out.push_back(uint8_t(0xC0 + len));
      out.push_back(b);
    }
    i = j;
  }
}

void put16(std::vector<uint8_t>& h, size_t at, int v) {
  h[at] = uint8_t(v);
  h[at + 1] = uint8_t(v >> 8);
}

// The straight 8-bit colour of a pixel; an NRGBA image's own bytes.
NRGBA straight(const image::Image& img, int x, int y) {
  if (img.ColorModel() == image::color::Model::NRGBA) return static_cast<const image::NRGBA&>(img).Get(x, y);
  return image::color::ToNRGBA(img.At(x, y));
}

base::Error encode(std::vector<uint8_t>& out, const image::Image& img) {
  image::Rectangle b = img.Bounds();
  int w = b.Empty() ? 0 : b.Dx(), h = b.Empty() ? 0 : b.Dy();
  if (w < 1 || h < 1) return base::Error::New(fmt::format("pcx: can't write an image of {} \u00d7 {} pixels", w, h));
  if (w > kMaxSide || h > kMaxSide) {
    return base::Error::New(fmt::format(
        "pcx: can't write an image of {} \u00d7 {} pixels: PCX holds at most 32768 \u00d7 32768", w, h));
  }
  using image::color::Model;
  Model m = img.ColorModel();
  const Palette* pal = img.ImagePalette();
  bool gray = m == Model::Gray;
  bool paletted = m == Model::Paletted && pal != nullptr;
  if (paletted && pal->size() > 256) {
    return base::Error::New(fmt::format("pcx: can't write a palette of {} colours", pal->size()));
  }
  int planes = gray || paletted ? 1 : img.Opaque() ? 3 : 4;
  int bpl = w + (w & 1);

  std::vector<uint8_t> hdr(kHeaderBytes, 0);
  hdr[0] = 0x0A, hdr[1] = 5, hdr[2] = 1, hdr[3] = 8;
  put16(hdr, 8, w - 1);
  put16(hdr, 10, h - 1);
  put16(hdr, 12, 72);
  put16(hdr, 14, 72);
  hdr[65] = uint8_t(planes);
  put16(hdr, 66, bpl);
  put16(hdr, 68, gray ? 2 : 1);
  out.insert(out.end(), hdr.begin(), hdr.end());

  std::vector<uint8_t> line(size_t(bpl) * size_t(planes), 0);
  for (int y = b.Min.Y; y < b.Max.Y; ++y) {
    if (gray) {
      std::memcpy(line.data(), static_cast<const image::Gray&>(img).Row(y), size_t(w));
    } else if (paletted) {
      std::memcpy(line.data(), static_cast<const image::Paletted&>(img).Row(y), size_t(w));
    } else {
      for (int x = 0; x < w; ++x) {
        NRGBA c = straight(img, b.Min.X + x, y);
        line[size_t(x)] = c.R;
        line[size_t(bpl + x)] = c.G;
        line[size_t(2 * bpl + x)] = c.B;
        if (planes == 4) line[size_t(3 * bpl + x)] = c.A;
      }
    }
    for (int j = 0; j < planes; ++j) encodeLine(out, line.data() + size_t(j) * size_t(bpl), size_t(bpl));
  }
  if (gray || paletted) {
    out.push_back(kPaletteMark);
    for (int i = 0; i < 256; ++i) {
      if (gray) {
        out.insert(out.end(), {uint8_t(i), uint8_t(i), uint8_t(i)});
      } else if (size_t(i) < pal->size()) {
        auto c = image::color::ToRGBA(image::color::ToRGBA64((*pal)[size_t(i)]));
        out.insert(out.end(), {c.R, c.G, c.B});
      } else {
        out.insert(out.end(), {0, 0, 0});
      }
    }
  }
  return {};
}

}  // namespace

base::Error Encode(std::vector<uint8_t>& out, const image::Image& img) {
  size_t start = out.size();
  try {
    auto err = encode(out, img);
    if (err) out.resize(start);
    return err;
  } catch (const std::bad_alloc&) {
    out.resize(start);
    return base::Error::Wrap("pcx", format::ErrTooLarge);
  }
}

void Register() {
  format::Format f;
  f.Name = "pcx";
  f.Description = "ZSoft PCX";
  f.MIME = "image/x-pcx";
  f.Magic = std::string("\x0A?\x01", 3);
  f.Extensions = {".pcx", ".pcc"};
  f.Decode = Decode;
  f.DecodeConfig = DecodeConfig;
  f.Encode = Encode;
  format::Register(f);
}

}  // namespace rasterkit::pcx

/*
 * Decodes and encodes TGA images. Decode checks the header, steps over the image ID, reads the
 * colour map, settles how alpha is to be treated, and has the pixels unpacked into one buffer in
 * file order. It then copies that buffer into a paletted, grey or NRGBA image, undoing the stored
 * row and column order. Encode goes the other way: it picks one of four pixel forms, writes the
 * header and any map, packs the rows from the bottom up and ends with a footer. Sizes are checked
 * before the bytes they cover are read, and pixel memory is drawn from a budget.
 */
#include "rasterkit/tga/tga.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "rasterkit/format/format.hpp"

namespace rasterkit::tga {

namespace {

using image::color::NRGBA;

// Keeps base::ErrUnexpectedEOF inside the error, so callers can test for a truncated file with
// base::Is whatever the text says.
base::Error eof(std::string_view what) { return base::Error::Wrap(fmt::format("tga: {}", what), base::ErrUnexpectedEOF); }

// Low byte first: 0x34 0x12 reads as 0x1234. The caller must have checked that two bytes are
// there.
uint16_t u16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }

struct header {
  int idLength = 0;
  int cmapType = 0;
  int imageType = 0;
  int cmapFirst = 0;
  int cmapLen = 0;
  int cmapBits = 0;
  int width = 0;
  int height = 0;
  int bpp = 0;
  int alphaBits = 0;
  bool rightToLeft = false;
  bool topToB = false;
};

base::Result<header> parseHeader(std::span<const uint8_t> d) {
  if (d.size() < 18) return base::Fail(eof("reading the header"));
  header h;
  h.idLength = d[0], h.cmapType = d[1], h.imageType = d[2];
  h.cmapFirst = u16(&d[3]), h.cmapLen = u16(&d[5]), h.cmapBits = d[7];
  h.width = u16(&d[12]), h.height = u16(&d[14]);
  h.bpp = d[16];
  // The descriptor byte holds the number of alpha bits in its low four bits and the pixel order in
  // the next two: 0x28 means 8 alpha bits, rows from the top, columns from the left.
  h.alphaBits = d[17] & 0xf, h.rightToLeft = d[17] & 0x10, h.topToB = d[17] & 0x20;
  if (h.cmapType > 1) return base::Fail(fmt::format("tga: unknown colour map type {}", h.cmapType));
  bool ok = false;
  // Types 9, 10 and 11 are the run-length forms of 1, 2 and 3, so each pair shares its rules. Any
  // other type leaves ok false and is refused.
  switch (h.imageType) {
    case 1:
    case 9:
      ok = h.cmapType == 1 && (h.bpp == 8 || h.bpp == 16) &&
           (h.cmapBits == 15 || h.cmapBits == 16 || h.cmapBits == 24 || h.cmapBits == 32);
      break;
    case 2:
    case 10: ok = h.bpp == 15 || h.bpp == 16 || h.bpp == 24 || h.bpp == 32; break;
    case 3:
    case 11: ok = h.bpp == 8 || h.bpp == 16; break;
  }
  if (!ok) return base::Fail(fmt::format("tga: can't read image type {} with {} bits a pixel", h.imageType, h.bpp));
  if (auto err = format::CheckSize(h.width, h.height)) return base::Fail(base::Error::Wrap("tga", err));
  return h;
}

// Red, green, blue, alpha of one stored pixel.
NRGBA pixel(const uint8_t* p, int bits, bool useAlpha) {
  if (bits == 15 || bits == 16) {
    uint16_t v = u16(p);
    // Scales 5 bits to 8 with rounding: 1 gives 270 / 31 = 8, 16 gives 4095 / 31 = 132 and 31
    // gives 255.
    auto widen = [](unsigned c) { return uint8_t((c * 255 + 15) / 31); };
    // Only a 16-bit pixel has an alpha bit, and it is either fully opaque or fully transparent.
    // With 15 bits the top bit is ignored.
    uint8_t a = useAlpha && bits == 16 && !(v & 0x8000) ? 0 : 255;
    return {widen(v >> 10 & 31), widen(v >> 5 & 31), widen(v & 31), a};
  }
  return {p[2], p[1], p[0], uint8_t(bits == 32 && useAlpha ? p[3] : 255)};
}

// The n pixels of b bytes each, raw or run-length decoded.
base::Result<std::vector<uint8_t>> unpack(std::span<const uint8_t> d, uint64_t n, size_t b, bool rle,
                                          format::Budget& budget) {
  const uint64_t want = n * b;
  if (!rle) {
    if (d.size() < want) return base::Fail(eof("reading the pixels"));
    auto out = budget.Vector<uint8_t>(size_t(want));
    if (!out) return out;
    if (want) std::memcpy(out->data(), d.data(), size_t(want));
    return out;
  }
  // A packet takes at least one byte and gives at most 128 pixels, so data too short for the
  // picture is refused before memory is taken for it. For 10000 pixels, 78 bytes are too few
  // (9984) and 79 pass.
  if (n > 128 * uint64_t(d.size())) return base::Fail(eof("reading the pixels"));
  auto out = budget.Vector<uint8_t>(size_t(want));
  if (!out) return out;
  uint8_t* o = out->data();
  uint64_t have = 0;
  size_t pos = 0;
  while (have < want) {
    if (pos >= d.size()) return base::Fail(eof("reading the pixels"));
    const uint8_t h = d[pos++];
    // The low seven bits hold the count less one: 0x83 is a run of 4 and 0x02 is 3 raw pixels.
    const uint64_t count = (h & 0x7f) + 1;
    if (h & 0x80) {
      if (d.size() - pos < b) return base::Fail(eof("reading the pixels"));
      const uint8_t* px = &d[pos];
      pos += b;
      // Packets may cross row ends, since the output is one flat buffer, but a run is cut where
      // the picture is full. Because have moves by whole pixels, the copy can't pass the end.
      for (uint64_t i = 0; i < count && have < want; ++i, have += b) std::memcpy(o + have, px, b);
    } else {
      const uint64_t len = count * b;
      if (d.size() - pos < len) return base::Fail(eof("reading the pixels"));
      // A raw packet must be wholly present even when only its first pixels are still needed.
      const uint64_t take = std::min(len, want - have);
      std::memcpy(o + have, &d[pos], size_t(take));
      have += take;
      pos += size_t(len);
    }
  }
  return out;
}

// Opaque when no pixel has any alpha; straight colours from premultiplied
// ones when asked.
void finishAlpha(image::NRGBA& img, bool premultiplied) {
  auto pix = img.Pix();
  const size_t n = size_t(img.Bounds().Dx()) * size_t(img.Bounds().Dy()) * 4;
  bool any = false;
  // Stops at the first pixel with some alpha, so the whole image is read only when it has little
  // or none.
  for (size_t i = 3; i < n && !any; i += 4) any = pix[i] != 0;
  if (!any) {
    for (size_t i = 3; i < n; i += 4) pix[i] = 0xff;
    return;
  }
  if (!premultiplied) return;
  for (size_t i = 0; i < n; i += 4) {
    const unsigned a = pix[i + 3];
    // Alpha 0 can't be divided by and 255 would change nothing. Otherwise the division rounds to
    // nearest: 100 at alpha 128 gives (25500 + 64) / 128 = 199. The cap holds colours that are
    // larger than their alpha.
    if (a == 0 || a == 255) continue;
    for (int c = 0; c < 3; ++c) pix[i + size_t(c)] = uint8_t(std::min(255u, (pix[i + size_t(c)] * 255u + a / 2) / a));
  }
}

}  // namespace

int attributesType(std::span<const uint8_t> f) {
  const size_t n = f.size();
  // The footer is the last 26 bytes: the extension area's offset in the first four, then four
  // bytes not used here, then the signature, 18 bytes from the end.
  if (n < 26) return -1;
  if (std::memcmp(&f[n - 18], "TRUEVISION-XFILE", 16) != 0) return -1;
  const uint64_t off = uint64_t(f[n - 26]) | uint64_t(f[n - 25]) << 8 | uint64_t(f[n - 24]) << 16 |
                       uint64_t(f[n - 23]) << 24;
  // An offset of 0 means no extension area. All 495 bytes of the area must lie in the file,
  // because its last one, at 494, is the answer. The 64-bit sum can't wrap.
  if (off == 0 || n < off + 495) return -1;
  if (u16(&f[off]) < 495) return -1;
  return f[off + 494];
}

base::Result<std::shared_ptr<image::Image>> Decode(std::span<const uint8_t> data) {
  if (data.size() > format::MaxInputBytes)
    return base::Fail(base::Error::WithCause("tga: the file is larger than 1 GiB", format::ErrTooLarge));
  auto hr = parseHeader(data);
  if (!hr) return base::Fail(hr.error());
  const header& h = *hr;
  size_t pos = 18;
  if (data.size() - pos < size_t(h.idLength)) return base::Fail(eof("reading the image ID"));
  pos += size_t(h.idLength);
  // Drops the run-length bit, so 9, 10 and 11 become 1, 2 and 3.
  const int type = h.imageType & 7;
  const bool mapped = type == 1;
  std::vector<NRGBA> cmap;
  if (h.cmapType == 1) {
    const size_t es = size_t(h.cmapBits + 7) / 8;
    const size_t len = size_t(h.cmapLen) * es;
    if (data.size() - pos < len) return base::Fail(eof("reading the colour map"));
    // A colour map may also come with an image that doesn't use it; it is then only stepped over,
    // so that pos reaches the pixels.
    if (mapped) {
      cmap.resize(size_t(h.cmapLen));
      for (size_t i = 0; i < cmap.size(); ++i) cmap[i] = pixel(&data[pos + i * es], h.cmapBits, false);
    }
    pos += len;
  }
  const int attr = attributesType(data);
  // Attributes types 0, 1 and 2 say that there is no alpha to use. With no extension area (-1) or
  // another type, the header's alpha bits decide.
  const bool useAlpha = h.alphaBits >= 1 && !mapped && !(attr == 0 || attr == 1 || attr == 2);
  const bool premultiplied = attr == 4;

  format::Budget budget("tga");
  const size_t b = size_t(h.bpp + 7) / 8;
  const int w = h.width, ht = h.height;
  auto px = unpack(data.subspan(pos), uint64_t(w) * uint64_t(ht), b, h.imageType & 8, budget);
  if (!px) return base::Fail(px.error());
  // Stored row and step of image row y.
  auto row = [&](int y) { return px->data() + size_t(h.topToB ? y : ht - 1 - y) * size_t(w) * b; };
  const image::Rectangle r = image::Rect(0, 0, w, ht);

  if (mapped && b == 1 && h.cmapFirst == 0 && h.cmapLen <= 256) {
    // The palette is filled up to 256 entries with opaque black, so an index byte past the file's
    // map still has a colour.
    image::color::Palette pal(256, NRGBA{0, 0, 0, 255});
    for (size_t i = 0; i < cmap.size(); ++i) pal[i] = cmap[i];
    auto img = budget.Paletted(r, pal);
    if (!img) return base::Fail(img.error());
    for (int y = 0; y < ht; ++y) {
      const uint8_t* s = row(y);
      uint8_t* d = (*img)->Row(y);
      if (!h.rightToLeft) {
        std::memcpy(d, s, size_t(w));
      } else {
        for (int x = 0; x < w; ++x) d[x] = s[w - 1 - x];
      }
    }
    return std::shared_ptr<image::Image>(*img);
  }
  if (type == 3 && b == 1) {
    auto img = budget.Image<image::Gray>(r);
    if (!img) return base::Fail(img.error());
    for (int y = 0; y < ht; ++y) {
      const uint8_t* s = row(y);
      uint8_t* d = (*img)->Row(y);
      if (!h.rightToLeft) {
        std::memcpy(d, s, size_t(w));
      } else {
        for (int x = 0; x < w; ++x) d[x] = s[w - 1 - x];
      }
    }
    return std::shared_ptr<image::Image>(*img);
  }
  auto img = budget.Image<image::NRGBA>(r);
  if (!img) return base::Fail(img.error());
  for (int y = 0; y < ht; ++y) {
    const uint8_t* s = row(y);
    uint8_t* d = (*img)->Row(y);
    const ptrdiff_t step = h.rightToLeft ? -ptrdiff_t(b) : ptrdiff_t(b);
    // For right-to-left files the walk starts at the row's last stored pixel and steps backwards.
    const uint8_t* p = h.rightToLeft ? s + size_t(w - 1) * b : s;
    if (mapped) {
      for (int x = 0; x < w; ++x, p += step, d += 4) {
        // Signed, so that an index below the map's first one goes negative and gives opaque black:
        // with cmapFirst 16, a stored 15 becomes -1.
        const int64_t i = int64_t(b == 1 ? p[0] : u16(p)) - h.cmapFirst;
        NRGBA c = i >= 0 && i < int64_t(cmap.size()) ? cmap[size_t(i)] : NRGBA{0, 0, 0, 255};
        d[0] = c.R, d[1] = c.G, d[2] = c.B, d[3] = c.A;
      }
    } else if (type == 3) {
      // Grey of one byte has already returned above, so p[1] is the alpha byte of a two-byte
      // pixel.
      for (int x = 0; x < w; ++x, p += step, d += 4) d[0] = d[1] = d[2] = p[0], d[3] = useAlpha ? p[1] : 255;
    } else if (b == 3 || (b == 4 && !useAlpha)) {
      for (int x = 0; x < w; ++x, p += step, d += 4) d[0] = p[2], d[1] = p[1], d[2] = p[0], d[3] = 255;
    } else {
      for (int x = 0; x < w; ++x, p += step, d += 4) {
        NRGBA c = pixel(p, h.bpp, useAlpha);
        d[0] = c.R, d[1] = c.G, d[2] = c.B, d[3] = c.A;
      }
    }
  }
  // Mapped images are left out, as their entries are made opaque. Without alpha in use every pixel
  // is at 255, which finishAlpha leaves alone.
  if (type == 3 || (type == 2 && useAlpha)) finishAlpha(**img, premultiplied);
  return std::shared_ptr<image::Image>(*img);
}

base::Result<image::Config> DecodeConfig(std::span<const uint8_t> data) {
  // Needs no more than the header, so missing pixels or a short map aren't noticed here.
  auto h = parseHeader(data.first(std::min<size_t>(data.size(), 18)));
  if (!h) return base::Fail(h.error());
  image::Config c;
  c.Model = image::color::Model::NRGBA;
  c.Width = h->width, c.Height = h->height;
  return c;
}

namespace {

// One row as run and raw packets of at most 128 pixels of b bytes.
void packRow(std::vector<uint8_t>& out, const uint8_t* row, int n, size_t b) {
  auto same = [&](int i, int j) { return std::memcmp(row + size_t(i) * b, row + size_t(j) * b, b) == 0; };
  int i = 0;
  while (i < n) {
    int count = 1;
    while (i + count < n && count < 128 && same(i, i + count)) ++count;
    if (count >= 2) {
      out.push_back(uint8_t(0x80 + count - 1));
      out.insert(out.end(), row + size_t(i) * b, row + size_t(i + 1) * b);
      i += count;
      continue;
    }
    int k = i;
    count = 0;
    // Stops before two equal pixels so that they become a run: 1 2 3 3 4 5 packs as raw 1 2, a run
    // of two 3s, raw 4 5. The pixel at i differs from the next or is the last, so count is at
    // least 1 and count - 1 can't go below 0.
    while (count < 128 && k < n) {
      if (k + 1 < n && same(k, k + 1)) break;
      ++k, ++count;
    }
    out.push_back(uint8_t(count - 1));
    out.insert(out.end(), row + size_t(i) * b, row + size_t(k) * b);
    i = k;
  }
}

}  // namespace

base::Error Encode(std::vector<uint8_t>& out, const image::Image& img) {
  const image::Rectangle r = img.Bounds();
  const int w = r.Dx(), h = r.Dy();
  if (w < 1 || h < 1 || w > 65535 || h > 65535)
    return base::Error::New(fmt::format("tga: can't write an image of {} × {} pixels: 1 to 65535 a side", w, h));
  const image::color::Model m = img.ColorModel();
  const image::color::Palette* pal = m == image::color::Model::Paletted ? img.ImagePalette() : nullptr;
  // The descriptor byte stays 0 except for the alpha bits set below, which means rows from the
  // bottom and columns from the left; the row loop has to match that.
  uint8_t hdr[18] = {};
  hdr[12] = uint8_t(w), hdr[13] = uint8_t(w >> 8), hdr[14] = uint8_t(h), hdr[15] = uint8_t(h >> 8);
  size_t b;
  enum { grey, indices, colour, colourAlpha } kind;
  if (m == image::color::Model::Gray) {
    hdr[2] = 11, hdr[16] = 8, b = 1, kind = grey;
  } else if (pal) {
    // An index is one byte, so 256 colours is the limit. Refusals come before the first insert and
    // leave out as it was.
    if (pal->size() > 256) return base::Error::New(fmt::format("tga: can't write a palette of {} colours", pal->size()));
    hdr[1] = 1, hdr[2] = 9, hdr[5] = uint8_t(pal->size()), hdr[6] = uint8_t(pal->size() >> 8), hdr[7] = 24;
    hdr[16] = 8, b = 1, kind = indices;
  } else if (img.Opaque()) {
    hdr[2] = 10, hdr[16] = 24, b = 3, kind = colour;
  } else {
    hdr[2] = 10, hdr[16] = 32, hdr[17] = 8, b = 4, kind = colourAlpha;
  }
  out.insert(out.end(), hdr, hdr + 18);
  if (pal) {
    for (const NRGBA& c : *pal) {
      auto p = image::color::ToRGBA64(c);
      out.insert(out.end(), {uint8_t(p.B >> 8), uint8_t(p.G >> 8), uint8_t(p.R >> 8)});
    }
  }
  std::vector<uint8_t> row(size_t(w) * b);
  for (int y = r.Max.Y - 1; y >= r.Min.Y; --y) {
    // The image's own rows are copied only when its class is the expected one; another class with
    // the same model goes through At.
    if (auto* g = kind == grey ? dynamic_cast<const image::Gray*>(&img) : nullptr) {
      std::memcpy(row.data(), g->Row(y), size_t(w));
    } else if (auto* p = kind == indices ? dynamic_cast<const image::Paletted*>(&img) : nullptr) {
      std::memcpy(row.data(), p->Row(y), size_t(w));
    } else if (kind == grey || kind == indices) {
      // Another image of these models: its levels or nearest entries.
      for (int x = r.Min.X; x < r.Max.X; ++x) {
        auto c = img.At(x, y);
        row[size_t(x - r.Min.X)] = kind == grey ? image::color::ToGray(c).Y : uint8_t(image::color::Index(*pal, c));
      }
    } else {
      uint8_t* d = row.data();
      for (int x = r.Min.X; x < r.Max.X; ++x, d += b) {
        NRGBA c = image::color::ToNRGBA(img.At(x, y));
        d[0] = c.B, d[1] = c.G, d[2] = c.R;
        if (b == 4) d[3] = c.A;
      }
    }
    packRow(out, row.data(), w, b);
  }
  // Both offsets in the footer are 0, as no extension area is written, so attributesType gives -1
  // and a decoder goes by the header's alpha bits.
  out.insert(out.end(), 8, 0);
  const char* sig = "TRUEVISION-XFILE.";
  out.insert(out.end(), sig, sig + 17);
  out.push_back(0);
  return {};
}

void Register() {
  format::Format f;
  f.Name = "tga";
  f.Description = "Truevision TGA";
  f.MIME = "image/x-tga";
  f.Extensions = {".tga", ".icb", ".vda", ".vst", ".tpic"};
  f.Decode = Decode;
  f.DecodeConfig = DecodeConfig;
  f.Encode = Encode;
  format::Register(f);
}

}  // namespace rasterkit::tga

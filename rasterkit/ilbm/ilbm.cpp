/*
 * Reads IFF pictures, stored as bit planes (ILBM) or one byte a pixel (PBM), and writes images as
 * ILBM. A single chunk walk gathers the header, mode flags, palette and a window on the body;
 * DecodeConfig stops it at the header, while Decode goes on to unpack the body row by row. Each
 * row becomes a list of pixel indices, then palette, HAM or true colours. The unpacker keeps its
 * place between calls, so rows must be asked for in file order. Encoding builds the whole FORM in
 * its own buffer, fills in the lengths last and then hands the bytes to the caller.
 */
#include "rasterkit/ilbm/ilbm.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <new>
#include <optional>

#include "pkg/base/quote.hpp"
#include "rasterkit/format/format.hpp"

namespace rasterkit::ilbm {

namespace {

using image::color::NRGBA;
using image::color::Palette;
using Colours = std::vector<NRGBA>;  // a palette that may pass 256 entries

constexpr uint32_t kExtraHalfBrite = 0x80;
constexpr uint32_t kHAM = 0x800;
constexpr uint32_t kExtendedMode = 0x1000;
// The caps limit how many bytes of a chunk are used. What a BMHD, CAMG or CMAP holds beyond its
// cap must still be present in the input, but it is skipped.
constexpr uint64_t kBMHDCap = 20;
constexpr uint64_t kCAMGCap = 4;
constexpr uint64_t kCMAPCap = 196'608;  // 65,536 colours
constexpr int kMaxSide = 65535;

struct Bmhd {
  int width = 0, height = 0, planes = 0;
  uint8_t masking = 0, compression = 0;
  int transparentColor = 0;
};

// The body is a view of the caller's input, so a Picture must not outlive that data. The header
// stays empty until a BMHD has passed check, and an empty cmap makes palette build a grey ramp.
struct Picture {
  bool pbm = false;
  std::optional<Bmhd> header;
  Colours cmap;
  uint32_t camg = 0;
  std::span<const uint8_t> body;
};

uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
uint16_t be16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }

base::Error eof(std::string_view what) { return base::Error::Wrap(what, base::ErrUnexpectedEOF); }

// Refuses what the row loop can't hold: a pixel index is 32 bits, one for each plane, and a PBM
// pixel is a single byte. Compression is 0 (raw) or 1 (ByteRun1), and masking runs from 0 to 3. It
// runs before the header is stored, so later size arithmetic can rely on these ranges.
base::Error check(const Bmhd& h, bool pbm) {
  if (h.planes < 1 || h.planes > 32 || (pbm && h.planes > 8)) {
    return base::Error::New(fmt::format("ilbm: can't read {} planes", h.planes));
  }
  if (h.compression > 1) return base::Error::New(fmt::format("ilbm: unknown compression {}", h.compression));
  if (h.masking > 3) return base::Error::New(fmt::format("ilbm: unknown masking {}", h.masking));
  if (auto err = format::CheckSize(h.width, h.height)) return base::Error::Wrap("ilbm", err);
  return {};
}

// The chunk walk shared by Decode and DecodeConfig. The input is in memory:
// the BODY is a window on it, never a copy.
base::Result<Picture> read(std::span<const uint8_t> data, bool configOnly, format::Budget& budget) {
  if (data.size() < 12) return base::Fail(eof("ilbm: reading the header"));
  const uint8_t* d = data.data();
  if (std::memcmp(d, "FORM", 4) != 0) return base::Fail("ilbm: not an IFF file");
  Picture pic;
  if (std::memcmp(d + 8, "PBM ", 4) == 0) {
    pic.pbm = true;
  } else if (std::memcmp(d + 8, "ILBM", 4) != 0) {
    return base::Fail(fmt::format("ilbm: an IFF {}, not a picture", base::Quote(std::string_view(reinterpret_cast<const char*>(data.data()) + 8, 4))));
  }
  // The FORM size only bounds the walk; it is never compared with the input.
  int64_t left = int64_t(be32(d + 4)) - 4;
  // From here on pos never passes data.size(), because each advance is checked first; the unsigned
  // subtractions below depend on that. left is signed since a chunk longer than the FORM may take
  // it below zero, which just ends the walk.
  size_t pos = 12;
  while (left >= 8) {
    if (data.size() - pos < 8) return base::Fail(eof("ilbm: reading a chunk"));
    std::string id(reinterpret_cast<const char*>(d + pos), 4);
    uint64_t size = be32(d + pos + 4);
    pos += 8;
    // Chunks are padded to an even length. The sum is made in 64 bits, so a size of 0xFFFFFFFF
    // becomes 2^32 instead of wrapping to 0.
    uint64_t padded = size + (size & 1);
    left -= int64_t(padded) + 8;
    uint64_t cap = 0;
    if (id == "BMHD") {
      cap = kBMHDCap;
    } else if (id == "CAMG") {
      cap = kCAMGCap;
    } else if (id == "CMAP") {
      cap = kCMAPCap;
    } else if (id == "BODY") {
      if (!pic.header) return base::Fail("ilbm: the BODY comes before the BMHD");
      // The cap needs the dimensions, hence the demand for an earlier BMHD. For 320 × 200 with 5
      // planes it is 4 · 200 · 20 · 6 = 96,000 bytes, against 48,000 raw bytes with a mask plane.
      const Bmhd& h = *pic.header;
      // Twice the largest raw body: a lying size cannot make us take more.
      cap = pic.pbm ? 2 * uint64_t(h.height) * (uint64_t(h.width) + 1)
                    : 4 * uint64_t(h.height) * ((uint64_t(h.width) + 15) / 16) * (uint64_t(h.planes) + 1);
    } else {
      // An unknown chunk must be present in full, pad byte included, unlike the chunks read below.
      if (data.size() - pos < padded) return base::Fail(eof(fmt::format("ilbm: skipping {}", id)));
      pos += size_t(padded);
      continue;
    }
    uint64_t n = std::min(size, cap);
    size_t avail = data.size() - pos;
    if (id == "BODY") {
      // A body cut short is accepted here and fails later at the row where it ends, so the error
      // can name that row. The walk ends at the first BODY; chunks after it are not looked at.
      pic.body = data.subspan(pos, size_t(std::min<uint64_t>(n, avail)));
      return pic;
    }
    std::string what = fmt::format("ilbm: reading {}", id);
    if (avail < n) return base::Fail(eof(what));
    std::span<const uint8_t> chunk = data.subspan(pos, size_t(n));
    pos += size_t(n);
    if (size > n) {
      if (data.size() - pos < size - n) return base::Fail(eof(what));
      pos += size_t(size - n);
    }
    if ((size & 1) && pos < data.size()) ++pos;  // a missing pad byte is no fault

    if (id == "BMHD") {
      // A later BMHD replaces an earlier one when decoding, as long as it comes before the BODY.
      if (chunk.size() < 20) return base::Fail(fmt::format("ilbm: a BMHD of {} bytes", chunk.size()));
      const uint8_t* b = chunk.data();
      Bmhd h;
      h.width = be16(b);
      h.height = be16(b + 2);
      h.planes = b[8];
      h.masking = b[9];
      h.compression = b[10];
      h.transparentColor = be16(b + 12);
      if (auto err = check(h, pic.pbm)) return base::Fail(err);
      pic.header = h;
      if (configOnly) return pic;
    } else if (id == "CAMG") {
      // A CAMG of fewer than four bytes is ignored, which leaves the flags as they were.
      if (chunk.size() >= 4) pic.camg = be32(chunk.data());
    } else {
      // One or two bytes left over after the last full triple are dropped: 7 bytes give 2 colours.
      // A second CMAP adds its colours after those of the first, so the budget is charged for each
      // chunk before the vector grows.
      size_t colours = chunk.size() / 3;
      if (auto err = budget.Reserve(colours * sizeof(NRGBA))) return base::Fail(err);
      try {
        pic.cmap.reserve(pic.cmap.size() + colours);
      } catch (const std::bad_alloc&) {
        return base::Fail(base::Error::Wrap("ilbm", format::ErrTooLarge));
      }
      for (size_t i = 0; i < colours; ++i) pic.cmap.push_back({chunk[3 * i], chunk[3 * i + 1], chunk[3 * i + 2], 255});
    }
  }
  if (!pic.header) return base::Fail("ilbm: no BMHD");
  if (!configOnly) return base::Fail("ilbm: no BODY");
  return pic;
}

// Gives the colours that pixel indices refer to: the file's own CMAP, extended for half-brite if
// asked, or a grey ramp when there is none. Since the result may be shorter than the index range,
// callers compare an index with its size or pad it.
Colours palette(const Picture& pic, uint32_t camg) {
  Colours p;
  if (!pic.cmap.empty()) {
    p = pic.cmap;
    if (!pic.pbm && (camg & kExtraHalfBrite) && p.size() <= 32) {
      // Half-brite indices 32 to 63 mean the first 32 colours at half strength, so a short CMAP is
      // filled up with black first to put the copies at the right offset. Entry 33 is entry 1
      // halved: a red of 0xF0 becomes 0x78.
      p.resize(32, NRGBA{0, 0, 0, 255});
      for (int i = 0; i < 32; ++i) {
        // Copied out before the push_back, which may move the vector's storage.
        const NRGBA c = p[size_t(i)];
        p.push_back({uint8_t(c.R >> 1), uint8_t(c.G >> 1), uint8_t(c.B >> 1), 255});
      }
    }
    return p;
  }
  // Two planes give four greys: 0, 85, 170 and 255. At least one plane is guaranteed by check, so
  // n - 1 is never zero; the limit of 16 keeps the ramp to 65,536 entries.
  size_t n = size_t(1) << std::min(pic.header->planes, 16);
  p.resize(n);
  for (size_t i = 0; i < n; ++i) {
    uint8_t v = uint8_t(i * 255 / (n - 1));
    p[i] = {v, v, v, 255};
  }
  return p;
}

// ByteRun1 rows out of the body.
class Unpacker {
 public:
  // Keeps a pointer to the body and copies nothing, so the input must stay alive while rows are
  // read.
  Unpacker(std::span<const uint8_t> body, bool compressed)
      : data_(body.data()), size_(body.size()), compressed_(compressed) {}

  // Fills exactly len bytes and moves on, or reports an unexpected end, in which case buf may be
  // partly written. Packed runs don't carry over: what a code holds beyond the row is lost, and
  // the next call starts at a fresh control byte.
  base::Error Row(uint8_t* buf, size_t len) {
    if (!compressed_) {
      if (size_ - pos_ < len) return base::ErrUnexpectedEOF;
      std::memcpy(buf, data_ + pos_, len);
      pos_ += len;
      return {};
    }
    size_t i = 0;
    while (i < len) {
      if (pos_ >= size_) return base::ErrUnexpectedEOF;
      // Read as a signed byte: 2 means copy the next 3 bytes, -3 means repeat the next byte 4
      // times, and -128 does nothing.
      int c = int8_t(data_[pos_++]);
      if (c >= 0) {
        // A literal cut by the body's end may still complete the row; what
        // does not fit in the row is dropped.
        size_t lit = size_t(c) + 1;
        // take is what leaves the input and copy is what enters the row. With one byte of the row
        // left and a literal of five, one byte is stored but all five are consumed, so the next
        // row starts at a control byte.
        size_t take = std::min(lit, size_ - pos_);
        size_t copy = std::min(take, len - i);
        std::memcpy(buf + i, data_ + pos_, copy);
        i += copy;
        pos_ += take;
      } else if (c != -128) {
        if (pos_ >= size_) return base::ErrUnexpectedEOF;
        uint8_t b = data_[pos_++];
        size_t k = std::min(size_t(1 - c), len - i);
        std::memset(buf + i, b, k);
        i += k;
      }
    }
    return {};
  }

 private:
  const uint8_t* data_;
  size_t size_, pos_ = 0;
  bool compressed_;
};

// Byte j (little-endian) of spread[b] is bit 7 − j of b: eight pixels of one
// plane byte, one lane each, so eight planes fill a lane's byte at once.
constexpr std::array<uint64_t, 256> makeSpread() {
  // For example, 0x80 sets the lowest byte of its entry to 1 and 0x01 sets the highest. Each byte
  // is 0 or 1, so a shift by up to 7 stays inside its own byte.
  std::array<uint64_t, 256> t{};
  for (int b = 0; b < 256; ++b)
    for (int j = 0; j < 8; ++j) t[size_t(b)] |= uint64_t((b >> (7 - j)) & 1) << (8 * j);
  return t;
}
constexpr std::array<uint64_t, 256> kSpread = makeSpread();

enum class Kind { Palette, HAM, TrueColour };

// One row of HAM indices into pixels: the upper b bits of one channel change
// per pixel, or a palette colour is loaded; the colour starts black each row.
void ham(uint8_t* out, const uint32_t* index, const uint8_t* transparent, int width, int planes, const Colours& pal) {
  // Six planes give b = 4, shift = 4 and keep = 0x0F: a value of 0xA applied to a red of 0x37
  // makes 0xA7. The caller allows 3 to 10 planes, so b stays within 1 to 8 and no shift is
  // negative.
  int b = planes - 2;
  uint32_t valueMask = (1u << b) - 1;
  int shift = 8 - b;
  uint8_t keep = uint8_t((1u << shift) - 1);
  uint8_t r = 0, g = 0, bl = 0;
  for (int x = 0; x < width; ++x) {
    // The two top bits of the index pick the action: 0 loads a palette colour, 1 changes blue, 2
    // red and 3 green. A palette value past the end loads black.
    uint32_t control = (index[x] >> b) & 3, value = index[x] & valueMask;
    switch (control) {
      case 0:
        if (value < pal.size()) {
          r = pal[value].R, g = pal[value].G, bl = pal[value].B;
        } else {
          r = g = bl = 0;
        }
        break;
      case 1: bl = uint8_t((bl & keep) | (value << shift)); break;
      case 2: r = uint8_t((r & keep) | (value << shift)); break;
      default: g = uint8_t((g & keep) | (value << shift)); break;
    }
    // A transparent pixel isn't written, yet it has already changed the running colour, because
    // the pixels after it build on that colour.
    if (!transparent[x]) {
      uint8_t* o = out + 4 * size_t(x);
      o[0] = r, o[1] = g, o[2] = bl, o[3] = 255;
    }
  }
}

}  // namespace

// Needs no more input than the chunks up to the BMHD, so a file cut off after it still gives its
// size.
base::Result<image::Config> DecodeConfig(std::span<const uint8_t> data) {
  format::Budget budget("ilbm");
  auto pic = read(format::Cap(data), true, budget);
  if (!pic) return base::Fail(pic.error());
  image::Config c;
  c.Model = image::color::Model::NRGBA;
  c.Width = pic->header->width;
  c.Height = pic->header->height;
  return c;
}

base::Result<std::shared_ptr<image::Image>> Decode(std::span<const uint8_t> data) {
  format::Budget budget("ilbm");
  auto pr = read(format::Cap(data), false, budget);
  if (!pr) return base::Fail(pr.error());
  const Picture& pic = *pr;
  const Bmhd& h = *pic.header;
  const int w = h.width, planes = h.planes;

  uint32_t camg = pic.camg;
  // Flags with anything in the upper half count only if the extended bit is set as well; otherwise
  // the whole word is dropped, and HAM and half-brite with it.
  if ((camg & 0xFFFF0000u) && !(camg & kExtendedMode)) camg = 0;
  Kind kind = Kind::Palette;
  // HAM is tested first, so 9 planes with its flag are HAM and not true colour. Without the flag,
  // 24 planes are true colour even with a CMAP, whereas 12 planes are true colour only when there
  // is no CMAP and index the palette otherwise.
  if (!pic.pbm && (camg & kHAM) && planes >= 3 && planes <= 10) {
    kind = Kind::HAM;
  } else if (!pic.pbm && planes > 8 && planes % 3 == 0 && (planes > 16 || pic.cmap.empty())) {
    kind = Kind::TrueColour;
  }
  if (auto err = budget.Reserve(pic.cmap.size() * 2 * sizeof(NRGBA) + 64 * sizeof(NRGBA))) return base::Fail(err);
  Colours pal;
  try {
    // A HAM picture gets no flags here, so its base colours are never extended with half-brite
    // copies.
    pal = palette(pic, kind == Kind::HAM ? 0 : camg);
  } catch (const std::bad_alloc&) {
    return base::Fail(base::Error::Wrap("ilbm", format::ErrTooLarge));
  }

  // A PBM row is padded to an even number of bytes, and each ILBM plane row to whole 16-pixel
  // words. A width of 17 gives 18 bytes for PBM and 4 for one plane.
  const size_t rowBytes = pic.pbm ? size_t(w + (w & 1)) : 2 * ((size_t(w) + 15) / 16);
  // ByteRun1 codes at most 128 bytes in two. A body too short for the rows
  // the header claims is unpacked into one scratch row, so it fails where it
  // ends, before the image is allocated.
  const int rowsPerLine = pic.pbm ? 1 : planes + (h.masking == 1 ? 1 : 0);
  if (!format::CanCarry(pic.body.size(), uint64_t(rowBytes) * uint64_t(rowsPerLine) * uint64_t(h.height),
                        h.compression == 1 ? 64.0 : 1.0)) {
    auto scratch = budget.Vector<uint8_t>(rowBytes);
    if (!scratch) return base::Fail(scratch.error());
    Unpacker un(pic.body, h.compression == 1);
    for (int y = 0; y < h.height; ++y)
      for (int i = 0; i < rowsPerLine; ++i)
        if (auto err = un.Row(scratch->data(), rowBytes))
          return base::Fail(base::Error::Wrap(fmt::format("ilbm: reading row {} of {}", y + 1, h.height), err));
  }

  image::Rectangle r = image::Rect(0, 0, w, h.height);
  std::shared_ptr<image::Paletted> paletted;
  std::shared_ptr<image::NRGBA> nrgba;
  // A paletted image is built when indices fit a byte and no masking is declared; a mask or a
  // transparent colour needs the alpha of NRGBA.
  if (kind == Kind::Palette && planes <= 8 && h.masking == 0) {
    Palette p(pal.begin(), pal.begin() + std::ptrdiff_t(std::min<size_t>(pal.size(), 256)));
    // Five planes with a CMAP of 20 colours get 32 entries, the last 12 of them black.
    if (p.size() < (size_t(1) << planes)) p.resize(size_t(1) << planes, NRGBA{0, 0, 0, 255});
    auto img = budget.Paletted(r, std::move(p));
    if (!img) return base::Fail(img.error());
    paletted = *img;
  } else {
    auto img = budget.Image<image::NRGBA>(r);
    if (!img) return base::Fail(img.error());
    nrgba = *img;
  }

  const size_t lanesPerGroup = rowBytes;  // one 64-bit lane per plane byte (8 pixels)
  // Planes are gathered in groups of eight, each supplying one byte of the index: 5 planes need
  // one group and 24 need three. The lane for group g and row byte k is at g * lanesPerGroup + k.
  const int groups = pic.pbm ? 0 : (planes + 7) / 8;
  auto index = budget.Vector<uint32_t>(size_t(w));
  auto transparent = budget.Vector<uint8_t>(size_t(w));
  auto packed = budget.Vector<uint8_t>(rowBytes);
  auto lanes = budget.Vector<uint64_t>(lanesPerGroup * size_t(groups));
  if (!index) return base::Fail(index.error());
  if (!transparent) return base::Fail(transparent.error());
  if (!packed) return base::Fail(packed.error());
  if (!lanes) return base::Fail(lanes.error());
  uint32_t* idx = index->data();
  uint8_t* tr = transparent->data();
  uint8_t* buf = packed->data();
  uint64_t* ln = lanes->data();

  // True colour: t bits a channel scaled to 8 bits.
  const int t = planes / 3;
  std::vector<uint8_t> scale;
  if (kind == Kind::TrueColour) {
    uint32_t max = (1u << t) - 1;
    scale.resize(size_t(max) + 1);
    // Scaled with rounding to the nearest value, so both ends map exactly. With 4 bits, 0 gives 0,
    // 5 gives 85 and 15 gives 255.
    for (uint32_t v = 0; v <= max; ++v) scale[v] = t == 8 ? uint8_t(v) : uint8_t((v * 255 + max / 2) / max);
  }
  const uint32_t tMask = (1u << t) - 1;

  // A fresh unpacker starts again at the first byte of the body, whatever the scratch pass above
  // has used.
  Unpacker un(pic.body, h.compression == 1);
  for (int y = 0; y < h.height; ++y) {
    auto rowError = [&](const base::Error& err) {
      return base::Error::Wrap(fmt::format("ilbm: reading row {} of {}", y + 1, h.height), err);
    };
    std::memset(tr, 0, size_t(w));
    if (pic.pbm) {
      if (auto err = un.Row(buf, rowBytes)) return base::Fail(rowError(err));
      for (int x = 0; x < w; ++x) idx[x] = buf[x];
    } else {
      // The planes are ORed into the lanes, so bits of the previous row must be cleared first.
      std::memset(ln, 0, lanesPerGroup * size_t(groups) * sizeof(uint64_t));
      for (int p = 0; p < planes; ++p) {
        if (auto err = un.Row(buf, rowBytes)) return base::Fail(rowError(err));
        // Plane 10 goes to group 1, bit 2. One OR places that plane's bit for eight pixels.
        uint64_t* g = ln + size_t(p / 8) * lanesPerGroup;
        int s = p % 8;
        for (size_t k = 0; k < rowBytes; ++k) g[k] |= kSpread[buf[k]] << s;
      }
      for (int x = 0; x < w; ++x) {
        // Pixel 10 is in byte 2 of lane 1, so its bits start at 16; every group adds eight more
        // bits to the index.
        size_t k = size_t(x) / 8;
        int sh = 8 * (x % 8);
        uint32_t v = 0;
        for (int g = 0; g < groups; ++g) v |= uint32_t((ln[size_t(g) * lanesPerGroup + k] >> sh) & 0xFF) << (8 * g);
        idx[x] = v;
      }
      if (h.masking == 1) {
        // The mask plane follows the colour planes of its row and must be read to keep the
        // unpacker in step. A set bit means opaque, hence the negation.
        if (auto err = un.Row(buf, rowBytes)) return base::Fail(rowError(err));
        for (int x = 0; x < w; ++x) tr[x] = !((buf[x / 8] >> (7 - x % 8)) & 1);
      }
    }
    // Both modes are treated alike: any pixel whose index equals the header's transparent colour
    // is left out, wherever it lies.
    if (h.masking == 2 || h.masking == 3) {
      for (int x = 0; x < w; ++x) tr[x] |= idx[x] == uint32_t(h.transparentColor);
    }

    if (paletted) {
      uint8_t* out = paletted->Row(y);
      for (int x = 0; x < w; ++x) out[x] = uint8_t(idx[x]);
      continue;
    }
    uint8_t* out = nrgba->Row(y);
    switch (kind) {
      case Kind::HAM: ham(out, idx, tr, w, planes, pal); break;
      case Kind::TrueColour:
        for (int x = 0; x < w; ++x) {
          if (tr[x]) continue;
          uint32_t v = idx[x];
          uint8_t* o = out + 4 * size_t(x);
          // The lowest planes hold red, then green, then blue. With 24 planes an index of 0x332211
          // gives red 0x11, green 0x22 and blue 0x33.
          o[0] = scale[v & tMask], o[1] = scale[(v >> t) & tMask], o[2] = scale[(v >> (2 * t)) & tMask], o[3] = 255;
        }
        break;
      case Kind::Palette:
        for (int x = 0; x < w; ++x) {
          if (tr[x]) continue;
          uint8_t* o = out + 4 * size_t(x);
          // An index beyond the palette is drawn as opaque black and doesn't fail the picture.
          if (idx[x] < pal.size()) {
            const NRGBA c = pal[idx[x]];
            o[0] = c.R, o[1] = c.G, o[2] = c.B;
          } else {
            o[0] = o[1] = o[2] = 0;
          }
          o[3] = 255;
        }
        break;
    }
  }
  if (paletted) return std::shared_ptr<image::Image>(paletted);
  return std::shared_ptr<image::Image>(nrgba);
}

namespace {

// The FORM as it is built: every growth is counted by the budget, and the
// contents may not pass maxForm bytes (the 32-bit length fields).
class Form {
 public:
  // Holds the budget by reference, so the budget must outlive the Form. Width and height serve
  // just the error text.
  Form(format::Budget& budget, uint64_t maxForm, int w, int h) : budget_(budget), maxForm_(maxForm), w_(w), h_(h) {}

  // Space for n more bytes, counted by the budget; the vector grows by
  // doubling but never far past the largest FORM allowed.
  base::Error Room(size_t n) {
    // The first growth asks for at least 4096 bytes, later ones for double the capacity. The
    // request in hand wins over the limit, so a FORM can run slightly past maxForm until Check
    // refuses it.
    if (bytes_.size() + n <= bytes_.capacity()) return {};
    size_t want = std::max<size_t>(bytes_.capacity() * 2, 4096);
    want = std::min<uint64_t>(want, maxForm_ + 16);
    want = std::max(want, bytes_.size() + n);
    if (auto err = budget_.Reserve(want - bytes_.capacity())) return err;
    try {
      bytes_.reserve(want);
    } catch (const std::bad_alloc&) {
      return base::Error::Wrap("ilbm", format::ErrTooLarge);
    }
    return {};
  }
  // The refusal once the contents pass the 32-bit length fields.
  base::Error Check() const {
    // The 8 bytes of the FORM tag and its length are not part of the contents. They must have been
    // written before this is called, or the unsigned subtraction wraps.
    if (bytes_.size() - 8 <= maxForm_) return {};
    return base::Error::New(
        fmt::format("ilbm: can't write an image of {} \u00d7 {} pixels: the file would pass 4 GiB", w_, h_));
  }
  // These assume Room was asked first.
  void Put(uint8_t v) { bytes_.push_back(v); }
  void Put(const void* p, size_t n) {
    const uint8_t* s = static_cast<const uint8_t*>(p);
    bytes_.insert(bytes_.end(), s, s + n);
  }
  void Put32(uint32_t v) { Put(uint8_t(v >> 24)), Put(uint8_t(v >> 16)), Put(uint8_t(v >> 8)), Put(uint8_t(v)); }
  // Overwrites four bytes already written, high byte first; at + 4 must not pass Size.
  void Patch32(size_t at, uint32_t v) {
    bytes_[at] = uint8_t(v >> 24), bytes_[at + 1] = uint8_t(v >> 16), bytes_[at + 2] = uint8_t(v >> 8),
    bytes_[at + 3] = uint8_t(v);
  }
  size_t Size() const { return bytes_.size(); }
  std::vector<uint8_t>& Bytes() { return bytes_; }

 private:
  format::Budget& budget_;
  uint64_t maxForm_;
  int w_, h_;
  std::vector<uint8_t> bytes_;
};

// ByteRun1, one row: runs of 3 to 128 equal bytes, literals of up to 128
// that stop where three equal bytes begin; control byte −128 never written.
void pack(Form& f, const uint8_t* p, size_t n) {
  // The bytes 5 5 5 5 7 8 become FD 05 01 07 08: a run of four, then a literal of two. A pair of
  // equal bytes stays in the literal, since a run would save nothing.
  size_t i = 0;
  while (i < n) {
    size_t run = 1;
    while (i + run < n && run < 128 && p[i + run] == p[i]) ++run;
    if (run >= 3) {
      f.Put(uint8_t(1 - int(run)));
      f.Put(p[i]);
      i += run;
      continue;
    }
    // No three equal bytes start at i, or the run branch would have taken them, so j moves at
    // least one step and the count below can't be negative.
    size_t j = i;
    while (j < n && j - i < 128) {
      if (j + 2 < n && p[j] == p[j + 1] && p[j] == p[j + 2]) break;
      ++j;
    }
    f.Put(uint8_t(j - i - 1));
    f.Put(p + i, j - i);
    i = j;
  }
}

}  // namespace

namespace detail {

// Grey images get 8 planes and a grey CMAP, paletted ones as few planes as their colours need, and
// everything else 24 planes, with a mask plane if not opaque. The output vector is touched only
// after the whole FORM is built, so a refusal before that leaves it as it was.
base::Error encode(std::vector<uint8_t>& out, const image::Image& img, uint64_t maxForm) {
  image::Rectangle b = img.Bounds();
  int w = b.Empty() ? 0 : b.Dx(), h = b.Empty() ? 0 : b.Dy();
  if (w < 1 || h < 1 || w > kMaxSide || h > kMaxSide) {
    return base::Error::New(
        fmt::format("ilbm: can't write an image of {} \u00d7 {} pixels: 1 to 65535 a side", w, h));
  }
  using image::color::Model;
  Model m = img.ColorModel();
  const Palette* ownPalette = img.ImagePalette();
  bool gray = m == Model::Gray;
  bool paletted = m == Model::Paletted && ownPalette != nullptr;
  Palette pal;
  int planes = 24;
  bool mask = false;
  if (gray) {
    planes = 8;
    pal.resize(256);
    for (int i = 0; i < 256; ++i) pal[size_t(i)] = {uint8_t(i), uint8_t(i), uint8_t(i), 255};
  } else if (paletted) {
    if (ownPalette->size() > 256) {
      return base::Error::New(fmt::format("ilbm: can't write a palette of {} colours", ownPalette->size()));
    }
    pal = *ownPalette;
    // 20 colours need 5 planes. A palette of one colour or none still gets one plane, as the
    // decoder refuses zero.
    planes = 1;
    while ((size_t(1) << planes) < pal.size()) ++planes;
  } else {
    mask = !img.Opaque();
  }

  format::Budget budget("ilbm");
  Form f(budget, maxForm, w, h);
  const size_t rowBytes = 2 * ((size_t(w) + 15) / 16);
  // The worst case for pack is all literals, with one control byte for every 128 bytes or part of
  // them: a row of 40 bytes may take 41.
  const size_t worstRow = rowBytes + (rowBytes + 127) / 128;
  // Room for the FORM head, the BMHD chunk, the CMAP with its head and possible pad byte, and the
  // BODY head, so the writes up to the first row need no further check.
  if (auto err = f.Room(12 + 28 + 8 + 3 * pal.size() + 1 + 8)) return err;
  f.Put("FORM", 4);
  // A placeholder, patched once the total is known; the BODY length is handled the same way.
  f.Put32(0);
  f.Put("ILBM", 4);
  uint8_t bmhd[20] = {};
  bmhd[0] = uint8_t(w >> 8), bmhd[1] = uint8_t(w);
  bmhd[2] = uint8_t(h >> 8), bmhd[3] = uint8_t(h);
  bmhd[8] = uint8_t(planes);
  bmhd[9] = mask ? 1 : 0;
  bmhd[10] = 1;
  bmhd[14] = 1, bmhd[15] = 1;
  bmhd[16] = bmhd[0], bmhd[17] = bmhd[1];
  bmhd[18] = bmhd[2], bmhd[19] = bmhd[3];
  f.Put("BMHD", 4);
  f.Put32(20);
  f.Put(bmhd, 20);
  if (!pal.empty()) {
    f.Put("CMAP", 4);
    f.Put32(uint32_t(3 * pal.size()));
    for (const NRGBA& c : pal) {
      auto p = image::color::ToRGBA64(c);
      f.Put(uint8_t(p.R >> 8)), f.Put(uint8_t(p.G >> 8)), f.Put(uint8_t(p.B >> 8));
    }
    if (pal.size() & 1) f.Put(0);
  }
  f.Put("BODY", 4);
  size_t bodyLength = f.Size();
  f.Put32(0);
  size_t bodyStart = f.Size();

  // Each row as byte planes: channel[g][x] is byte g of pixel x's index
  // (red, green, blue for 24 planes), channel[3] the mask bit; padded with
  // zeros to the row's 16-pixel length, so eight pixels load as one word.
  const size_t padded = rowBytes * 8;
  const int channels = (planes + 7) / 8 + (mask ? 1 : 0);
  std::vector<std::vector<uint8_t>> channel(size_t(channels), std::vector<uint8_t>(padded, 0));
  std::vector<uint8_t> row(rowBytes);
  const uint8_t indexMask = uint8_t(planes >= 8 ? 0xFF : (1u << planes) - 1);
  for (int y = b.Min.Y; y < b.Max.Y; ++y) {
    if (gray) {
      std::memcpy(channel[0].data(), static_cast<const image::Gray&>(img).Row(y), size_t(w));
    } else if (paletted) {
      const uint8_t* s = static_cast<const image::Paletted&>(img).Row(y);
      for (int x = 0; x < w; ++x) channel[0][size_t(x)] = s[x] & indexMask;
    } else {
      const bool own = m == Model::NRGBA;
      for (int x = 0; x < w; ++x) {
        NRGBA c;
        uint16_t a16;
        if (own) {
          c = static_cast<const image::NRGBA&>(img).Get(b.Min.X + x, y);
          a16 = uint16_t(c.A * 257);
        } else {
          auto p = img.At(b.Min.X + x, y);
          c = image::color::ToNRGBA(p);
          a16 = p.A;
        }
        channel[0][size_t(x)] = c.R, channel[1][size_t(x)] = c.G, channel[2][size_t(x)] = c.B;
        // One bit can't hold partial alpha, so it is cut at half: an 8-bit alpha of 128 widens to
        // 32,896 and is opaque, while 127 gives 32,639 and is transparent.
        if (mask) channel[3][size_t(x)] = a16 >= 32768;
      }
    }
    // The mask goes last in each row, where Decode expects it.
    for (int p = 0; p < planes + (mask ? 1 : 0); ++p) {
      // Bit q of eight bytes gathered into one, the first pixel in the top
      // bit: every product term lands on its own bit, so nothing carries.
      const uint8_t* src = p < planes ? channel[size_t(p / 8)].data() : channel[3].data();
      int q = p < planes ? p % 8 : 0;
      for (size_t k = 0; k < rowBytes; ++k) {
        uint64_t v;
        std::memcpy(&v, src + 8 * k, 8);
        // The first pixel must be the lowest byte of v, as a little-endian load makes it. If it
        // alone has bit q set, the product's top byte is 0x80; if just the eighth has, it is 0x01.
        row[k] = uint8_t((((v >> q) & 0x0101010101010101ull) * 0x8040201008040201ull) >> 56);
      }
      if (auto err = f.Room(worstRow)) return err;
      pack(f, row.data(), rowBytes);
      // Checked after each plane row, so an image that is too large stops early and not after all
      // its rows are packed.
      if (auto err = f.Check()) return err;
    }
  }
  // Taken before the pad byte is added: the BODY length leaves the pad out, while the FORM length,
  // computed from the final size, counts it.
  size_t body = f.Size() - bodyStart;
  if (auto err = f.Room(body & 1)) return err;
  if (body & 1) f.Put(0);
  if (auto err = f.Check()) return err;
  f.Patch32(bodyLength, uint32_t(body));
  f.Patch32(4, uint32_t(f.Size() - 8));
  // An empty output takes over the buffer without a copy; otherwise the FORM is appended after the
  // bytes already there.
  if (out.empty()) {
    out.swap(f.Bytes());
    return {};
  }
  try {
    out.insert(out.end(), f.Bytes().begin(), f.Bytes().end());
  } catch (const std::bad_alloc&) {
    return base::Error::Wrap("ilbm", format::ErrTooLarge);
  }
  return {};
}

}  // namespace detail

base::Error Encode(std::vector<uint8_t>& out, const image::Image& img) {
  // The largest value a 32-bit length field can hold. The limit is a parameter of detail::encode,
  // so a smaller one can be set to reach the refusal with a small image.
  return detail::encode(out, img, 0xFFFFFFFFull);
}

void Register() {
  format::Format f;
  f.Name = "ilbm";
  f.Description = "IFF ILBM (Amiga, Deluxe Paint)";
  f.MIME = "image/x-ilbm";
  f.Magic = "FORM????ILBM";
  f.Extensions = {".iff", ".ilbm", ".lbm", ".bbm"};
  f.Decode = Decode;
  f.DecodeConfig = DecodeConfig;
  f.Encode = Encode;
  format::Register(f);
  // PBM files carry a different form type, so their signature is registered separately, for
  // decoding alone; the same two functions tell the kinds apart.
  image::RegisterFormat("ilbm", "FORM????PBM ", Decode, DecodeConfig);
}

}  // namespace rasterkit::ilbm


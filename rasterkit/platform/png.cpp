/*
 * Decodes PNG data held in memory into image objects and encodes images back, driving libpng
 * through callbacks. Reading goes through open and readHeader, which picks transformations so that
 * libpng's rows match the memory layout of the kind modelOf names; readImage then fills the
 * image's own rows. Writing builds a full pixel buffer and a WriteSpec, then hands both to
 * writeAll. libpng reports errors by longjmp, so stream work sits in small functions with their
 * own setjmp, which turn a jump into -1 while IO keeps the message and flags.
 */
#include <png.h>

#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <memory>

#include "rasterkit/format/format.hpp"
#include "rasterkit/image/ycbcr.hpp"
#include "rasterkit/platform/codecs.hpp"

namespace rasterkit::platform::png {

namespace {

using image::color::Model;

// Shared by the callbacks: where reading is, or where writing goes, and the
// library's last message. Plain data only: it lives across longjmp.
struct IO {
  const uint8_t* data;
  size_t len, pos;
  int eof;       // the data ended inside a read
  int oom;       // the output could not grow
  std::vector<uint8_t>* out;
  char msg[256];
};

// libpng requires an error handler not to return. The message is copied into IO first, cut to 255
// characters, so that it outlives the jump to the setjmp of the function now reading or writing.
void onError(png_structp p, png_const_charp msg) {
  IO* io = static_cast<IO*>(png_get_error_ptr(p));
  std::snprintf(io->msg, sizeof io->msg, "%s", msg);
  png_longjmp(p, 1);
}

void onWarning(png_structp, png_const_charp) {}

void onRead(png_structp p, png_bytep dst, size_t n) {
  IO* io = static_cast<IO*>(png_get_io_ptr(p));
  // Compared as a remainder, since pos + n could wrap; pos never passes len, so the subtraction
  // cannot.
  if (io->len - io->pos < n) {
    io->eof = 1;
    png_error(p, "unexpected EOF");
  }
  std::memcpy(dst, io->data + io->pos, n);
  io->pos += n;
}

void onWrite(png_structp p, png_bytep src, size_t n) {
  IO* io = static_cast<IO*>(png_get_io_ptr(p));
  // An exception must not travel through libpng's C frames, so it becomes a flag here. png_error
  // is called only after the handler has ended, because its longjmp must not jump out of a catch
  // block.
  try {
    io->out->insert(io->out->end(), src, src + n);
  } catch (...) {
    io->oom = 1;
  }
  if (io->oom) png_error(p, "out of memory");
}

void onFlush(png_structp) {}

struct Header {
  png_uint_32 w, h;
  int depth, colorType, interlace;
  int paletteLen;
  png_color palette[256];
  int trnsLen;
  png_byte trns[256];
  int hasTrns;
  size_t rowBytes;
};

// Reads the chunks before the image data and sets the transformations that
// give every colour type an image kind's layout. No C++ objects in this frame.
int readHeader(png_structp p, png_infop info, Header* h) {
  if (setjmp(png_jmpbuf(p))) return -1;
  png_read_info(p, info);
  png_get_IHDR(p, info, &h->w, &h->h, &h->depth, &h->colorType, &h->interlace, nullptr, nullptr);
  h->hasTrns = png_get_valid(p, info, PNG_INFO_tRNS) != 0;
  if (h->colorType == PNG_COLOR_TYPE_PALETTE) {
    png_colorp pal = nullptr;
    int n = 0;
    if (png_get_PLTE(p, info, &pal, &n) && pal) {
      h->paletteLen = n > 256 ? 256 : n;
      std::memcpy(h->palette, pal, sizeof(png_color) * size_t(h->paletteLen));
    }
    if (h->hasTrns) {
      png_bytep t = nullptr;
      int tn = 0;
      png_get_tRNS(p, info, &t, &tn, nullptr);
      if (t) {
        h->trnsLen = tn > 256 ? 256 : tn;
        std::memcpy(h->trns, t, size_t(h->trnsLen));
      }
    }
    if (h->depth < 8) png_set_packing(p);
  } else {
    if (h->depth < 8) png_set_expand_gray_1_2_4_to_8(p);
    // Colour always ends up with four channels, and gray stays single only without alpha. A
    // 10-pixel row of 8-bit RGB thus comes out as 40 bytes, the fourth of each pixel being 255
    // from the filler.
    int gray = !(h->colorType & PNG_COLOR_MASK_COLOR);
    int alpha = (h->colorType & PNG_COLOR_MASK_ALPHA) || h->hasTrns;
    if (h->hasTrns) png_set_tRNS_to_alpha(p);
    if (gray && alpha) png_set_gray_to_rgb(p);
    if (!gray && !alpha) png_set_filler(p, 0xffff, PNG_FILLER_AFTER);
  }
  // Makes png_read_image run all interlace passes itself. It must precede png_read_update_info,
  // which settles the row size from the transformations requested so far.
  if (h->interlace != PNG_INTERLACE_NONE) png_set_interlace_handling(p);
  png_read_update_info(p, info);
  h->rowBytes = png_get_rowbytes(p, info);
  return 0;
}

// Reads up to the end chunk as well, so a stream cut off after its last row still fails. rows
// needs one pointer per image row, each to rowBytes writable bytes.
int readImage(png_structp p, png_bytepp rows) {
  if (setjmp(png_jmpbuf(p))) return -1;
  png_read_image(p, rows);
  png_read_end(p, nullptr);
  return 0;
}

struct ReadGuard {
  png_structp p = nullptr;
  png_infop info = nullptr;
  ~ReadGuard() {
    if (p) png_destroy_read_struct(&p, info ? &info : nullptr, nullptr);
  }
};

base::Error libError(const IO& io, const char* what) {
  if (io.eof) {
    return base::Error::Wrap(std::string("png: ") + what, base::ErrUnexpectedEOF);
  }
  return base::Error::New(std::string("png: ") + (io.msg[0] ? io.msg : "invalid data"));
}

// The kind a header decodes to.
Model modelOf(const Header& h) {
  // depth and hasTrns describe the stream, not the transformed rows, so these cases must match the
  // choices in readHeader: a tRNS chunk adds alpha there and therefore moves gray or RGB to an
  // NRGBA kind here.
  bool sixteen = h.depth == 16;
  switch (h.colorType) {
    case PNG_COLOR_TYPE_PALETTE: return Model::Paletted;
    case PNG_COLOR_TYPE_GRAY:
      if (h.hasTrns) return sixteen ? Model::NRGBA64 : Model::NRGBA;
      return sixteen ? Model::Gray16 : Model::Gray;
    case PNG_COLOR_TYPE_RGB:
      if (h.hasTrns) return sixteen ? Model::NRGBA64 : Model::NRGBA;
      return sixteen ? Model::RGBA64 : Model::RGBA;
    default: return sixteen ? Model::NRGBA64 : Model::NRGBA;
  }
}

image::color::Palette paletteOf(const Header& h) {
  image::color::Palette pal(size_t(h.paletteLen));
  for (int i = 0; i < h.paletteLen; ++i) {
    // tRNS may be shorter than the palette, and entries past its end are opaque: with 4 colours
    // and 2 alphas, entries 2 and 3 get 255.
    pal[size_t(i)] = {h.palette[i].red, h.palette[i].green, h.palette[i].blue,
                      uint8_t(i < h.trnsLen ? h.trns[i] : 255)};
  }
  return pal;
}

// What one pass over a stream needs. It must stay at its address once open has run, as libpng
// holds a pointer to io.
struct Opened {
  ReadGuard g;
  IO io{};
  Header h{};
};

base::Error open(std::span<const uint8_t> data, Opened& o) {
  o.io.data = data.data();
  o.io.len = data.size();
  o.g.p = png_create_read_struct(PNG_LIBPNG_VER_STRING, &o.io, onError, onWarning);
  if (!o.g.p) return base::Error::New("png: out of memory");
  o.g.info = png_create_info_struct(o.g.p);
  if (!o.g.info) return base::Error::New("png: out of memory");
  png_set_read_fn(o.g.p, &o.io, onRead);
  // The size limit is CheckSize's, so an oversized image fails with
  // ErrTooLarge rather than libpng's own (lower) user limit.
  png_set_user_limits(o.g.p, 0x7fffffff, 0x7fffffff);
  if (readHeader(o.g.p, o.g.info, &o.h) != 0) return libError(o.io, "reading the header");
  if (auto err = format::CheckSize(o.h.w, o.h.h)) return base::Error::Wrap("png", err);
  return {};
}

template <class Kind>
base::Result<std::shared_ptr<image::Image>> readInto(Opened& o, format::Budget& budget,
                                                     base::Result<std::shared_ptr<Kind>> made) {
  if (!made) return base::Fail(made.error());
  auto& img = *made;
  // libpng writes rowBytes bytes at each row pointer without knowing the image, so a different
  // stride would leave gaps or run past a row.
  if (size_t(img->Stride()) != o.h.rowBytes) return base::Fail("png: unexpected row layout");
  auto rows = budget.Vector<png_bytep>(o.h.h);
  if (!rows) return base::Fail(rows.error());
  for (png_uint_32 y = 0; y < o.h.h; ++y) (*rows)[y] = img->Row(int(y));
  if (readImage(o.g.p, rows->data()) != 0) return base::Fail(libError(o.io, "reading the image data"));
  return std::shared_ptr<image::Image>(img);
}

}  // namespace

// Stops after the header, so damage in the image data goes unnoticed here.
base::Result<image::Config> DecodeConfig(std::span<const uint8_t> data) {
  Opened o;
  if (auto err = open(data, o)) return base::Fail(err);
  image::Config c;
  c.Model = modelOf(o.h);
  if (c.Model == Model::Paletted) c.Palette = paletteOf(o.h);
  c.Width = int(o.h.w);
  c.Height = int(o.h.h);
  return c;
}

namespace {

// Deflate's best case: a 258-byte match in two 1-bit codes.
constexpr double kDeflateBytesPerByte = 1032;

// The samples of a stream that cannot carry them are read into one scratch
// row, so the stream fails where its data end, with libpng's own error,
// before the image is allocated.
base::Error readIntoScratch(Opened& o, format::Budget& budget) {
  auto row = budget.Vector<uint8_t>(o.h.rowBytes);
  if (!row) return row.error();
  auto rows = budget.Vector<png_bytep>(o.h.h);
  if (!rows) return rows.error();
  // Every row points at the same buffer, so a tall image costs one row plus its pointers; the
  // pixels overwrite each other and are not used.
  for (auto& r : *rows) r = row->data();
  if (readImage(o.g.p, rows->data()) != 0) return libError(o.io, "reading the image data");
  return {};
}

bool carries(std::span<const uint8_t> data, const Header& h) {
  // The coded bits of every pixel, at the stream's own depth.
  static constexpr int channels[] = {1, 1, 3, 1, 2, 1, 4};
  const int c = h.colorType >= 0 && h.colorType <= 6 ? channels[h.colorType] : 1;
  // A 1000 × 1000 8-bit RGB image has 24,000,000 coded bits, or 3,000,000 bytes; at 1032 to one
  // that takes at least 2,907 bytes of data.
  const uint64_t bits = uint64_t(h.w) * h.h * uint64_t(h.depth) * uint64_t(c);
  return format::CanCarry(data.size(), bits / 8, kDeflateBytesPerByte);
}

}  // namespace

base::Result<std::shared_ptr<image::Image>> Decode(std::span<const uint8_t> data) {
  // On the heap: libpng keeps the address of its IO.
  auto opened = std::make_unique<Opened>();
  if (auto err = open(data, *opened)) return base::Fail(err);
  if (!carries(data, opened->h)) {
    format::Budget scratch("png");
    if (auto err = readIntoScratch(*opened, scratch)) return base::Fail(err);
    // The data held the image after all: read it again, into the image.
    opened = std::make_unique<Opened>();
    if (auto err = open(data, *opened)) return base::Fail(err);
  }
  // Bound only now, since the branch above may have replaced the object.
  Opened& o = *opened;
  format::Budget budget("png");
  image::Rectangle r = image::Rect(0, 0, int(o.h.w), int(o.h.h));
  switch (modelOf(o.h)) {
    case Model::Paletted: return readInto(o, budget, budget.Paletted(r, paletteOf(o.h)));
    case Model::Gray: return readInto(o, budget, budget.Image<image::Gray>(r));
    case Model::Gray16: return readInto(o, budget, budget.Image<image::Gray16>(r));
    case Model::RGBA: return readInto(o, budget, budget.Image<image::RGBA>(r));
    case Model::RGBA64: return readInto(o, budget, budget.Image<image::RGBA64>(r));
    case Model::NRGBA: return readInto(o, budget, budget.Image<image::NRGBA>(r));
    case Model::NRGBA64: return readInto(o, budget, budget.Image<image::NRGBA64>(r));
    default: break;
  }
  return base::Fail("png: unexpected colour type");
}

namespace {

struct WriteSpec {
  png_uint_32 w, h;
  int depth, colorType;
  int paletteLen;
  png_color palette[256];
  int trnsLen;
  png_byte trns[256];
};

// The header and palette must be set before png_write_info, which writes them out ahead of the
// pixels. tRNS is left out when all colours are opaque.
int writeAll(png_structp p, png_infop info, const WriteSpec* s, png_bytepp rows) {
  if (setjmp(png_jmpbuf(p))) return -1;
  png_set_IHDR(p, info, s->w, s->h, s->depth, s->colorType, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  if (s->colorType == PNG_COLOR_TYPE_PALETTE) {
    png_set_PLTE(p, info, s->palette, s->paletteLen);
    if (s->trnsLen > 0) png_set_tRNS(p, info, s->trns, s->trnsLen, nullptr);
  }
  png_write_info(p, info);
  // Comes after png_write_info, which records the bit depth that packing works from.
  if (s->colorType == PNG_COLOR_TYPE_PALETTE && s->depth < 8) png_set_packing(p);
  png_write_image(p, rows);
  png_write_end(p, nullptr);
  return 0;
}

struct WriteGuard {
  png_structp p = nullptr;
  png_infop info = nullptr;
  ~WriteGuard() {
    if (p) png_destroy_write_struct(&p, info ? &info : nullptr);
  }
};

void put16(uint8_t* d, uint16_t v) { d[0] = uint8_t(v >> 8), d[1] = uint8_t(v); }

// A premultiplied channel as straight 16-bit, rounded up: a reader's
// truncating c × a / 65535 then gives back exactly the premultiplied value
// (rounding down would lose one in the last place).
uint16_t straight(uint16_t c, uint16_t a) {
  if (a == 0) return 0;
  // With c = 1000 and a = 30000 this gives 2185, and 2185 × 30000 / 65535 truncates to 1000;
  // rounding down would give 2184, which reads back as 999. The largest numerator still fits 32
  // bits.
  return uint16_t((uint32_t(c) * 0xffff + a - 1) / a);
}

}  // namespace

// Appends to out, keeping what it already holds. A failure during writing can leave part of the
// PNG there.
base::Error Encode(std::vector<uint8_t>& out, const image::Image& img) {
  image::Rectangle b = img.Bounds();
  if (b.Empty()) return base::Error::New("png: the image is empty");
  WriteSpec s{};
  s.w = png_uint_32(b.Dx());
  s.h = png_uint_32(b.Dy());
  Model m = img.ColorModel();
  bool opaque = img.Opaque();
  int channels = 3;
  s.depth = 8;
  switch (m) {
    case Model::Paletted: {
      const auto& pal = *img.ImagePalette();
      // PNG needs at least one palette entry, so an empty palette is written as a single black one
      // from the zeroed spec.
      size_t n = pal.empty() ? 1 : pal.size();
      s.paletteLen = int(n);
      s.depth = n <= 2 ? 1 : n <= 4 ? 2 : n <= 16 ? 4 : 8;
      for (size_t i = 0; i < pal.size(); ++i) {
        s.palette[i] = {pal[i].R, pal[i].G, pal[i].B};
        s.trns[i] = pal[i].A;
        // Ends one past the last colour that is not opaque: alphas 255, 0, 255, 255 give 2, and
        // the two trailing opaque ones need not be stored.
        if (pal[i].A != 255) s.trnsLen = int(i) + 1;
      }
      s.colorType = PNG_COLOR_TYPE_PALETTE;
      channels = 1;
      break;
    }
    case Model::Gray: s.colorType = PNG_COLOR_TYPE_GRAY, channels = 1; break;
    case Model::Gray16: s.colorType = PNG_COLOR_TYPE_GRAY, channels = 1, s.depth = 16; break;
    case Model::RGBA64:
    case Model::NRGBA64:
    case Model::CMYK:  // its colours are not multiples of 257
      s.depth = 16;
      [[fallthrough]];
    default:
      s.colorType = opaque ? PNG_COLOR_TYPE_RGB : PNG_COLOR_TYPE_RGB_ALPHA;
      channels = opaque ? 3 : 4;
      // Premultiplied 8-bit colours with partial alpha have no exact 8-bit
      // straight form; at 16 bits (rounded up, see straight) every one of
      // them reads back unchanged.
      if (!opaque && m == Model::RGBA) s.depth = 16;
      break;
  }
  // Indices below 8 bits are handed over one a byte and packed by libpng.
  size_t rowBytes = size_t(b.Dx()) * size_t(channels) * size_t(s.depth == 16 ? 2 : 1);
  std::vector<uint8_t> buf;
  std::vector<png_bytep> rows;
  try {
    buf.resize(rowBytes * size_t(b.Dy()));
    rows.resize(size_t(b.Dy()));
  } catch (const std::bad_alloc&) {
    return base::Error::Wrap("png", format::ErrTooLarge);
  }
  // Walks the image's own coordinates, which need not start at zero; subtracting Min.Y gives the
  // row in the buffer.
  for (int y = b.Min.Y; y < b.Max.Y; ++y) {
    uint8_t* d = buf.data() + size_t(y - b.Min.Y) * rowBytes;
    rows[size_t(y - b.Min.Y)] = d;
    for (int x = b.Min.X; x < b.Max.X; ++x) {
      if (m == Model::Paletted) {
        *d++ = static_cast<const image::Paletted&>(img).ColorIndexAt(x, y);
      } else if (m == Model::Gray) {
        *d++ = static_cast<const image::Gray&>(img).Get(x, y).Y;
      } else if (m == Model::Gray16) {
        put16(d, static_cast<const image::Gray16&>(img).Get(x, y).Y), d += 2;
      } else if (m == Model::NRGBA && !opaque) {
        // Straight colours are copied as stored, because a trip through premultiplied values would
        // lose precision at low alpha.
        auto c = static_cast<const image::NRGBA&>(img).Get(x, y);
        d[0] = c.R, d[1] = c.G, d[2] = c.B, d[3] = c.A, d += 4;
      } else if (m == Model::NRGBA64 && !opaque) {
        auto c = static_cast<const image::NRGBA64&>(img).Get(x, y);
        put16(d, c.R), put16(d + 2, c.G), put16(d + 4, c.B), put16(d + 6, c.A), d += 8;
      } else if (!opaque) {
        auto c = img.At(x, y);
        put16(d, straight(c.R, c.A)), put16(d + 2, straight(c.G, c.A)), put16(d + 4, straight(c.B, c.A));
        put16(d + 6, c.A), d += 8;
      } else {
        auto c = img.At(x, y);
        // Without transparency, premultiplied and straight colours are the same, so no conversion
        // is needed. At 8 bits the high byte is kept: 0xABAB becomes 0xAB.
        if (s.depth == 16) {
          put16(d, c.R), put16(d + 2, c.G), put16(d + 4, c.B), d += 6;
        } else {
          d[0] = uint8_t(c.R >> 8), d[1] = uint8_t(c.G >> 8), d[2] = uint8_t(c.B >> 8), d += 3;
        }
      }
    }
  }
  IO io{};
  io.out = &out;
  WriteGuard g;
  g.p = png_create_write_struct(PNG_LIBPNG_VER_STRING, &io, onError, onWarning);
  if (!g.p) return base::Error::New("png: out of memory");
  g.info = png_create_info_struct(g.p);
  if (!g.info) return base::Error::New("png: out of memory");
  png_set_write_fn(g.p, &io, onWrite, onFlush);
  // A libpng error lands inside writeAll and comes back as a plain -1, so the vectors and the
  // guard in this frame are destroyed normally.
  if (writeAll(g.p, g.info, &s, rows.data()) != 0) {
    if (io.oom) return base::Error::Wrap("png", format::ErrTooLarge);
    return base::Error::New(std::string("png: ") + io.msg);
  }
  return {};
}

}  // namespace rasterkit::platform::png

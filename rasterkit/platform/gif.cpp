/*
 * Reads the first frame of a GIF held in memory and writes single-frame GIFs, through giflib's
 * callback interface. Each call builds its own Reader or Writer, whose IO record is handed to
 * giflib as user data; the callbacks leave the cause of a failure there, and the error helpers
 * read it back. Decoding checks the screen's size, walks the records up to the first image, and
 * fills a Paletted image within a budget. Encoding settles palette and indices in full before
 * giflib writes its first byte.
 */
#include <gif_lib.h>

#include <cstring>
#include <string>

#include "rasterkit/format/format.hpp"
#include "rasterkit/platform/codecs.hpp"

namespace rasterkit::platform::gif {

namespace {

// The state behind the callbacks: data, len and pos serve reading, out serves writing. eof and oom
// are set once and never cleared, since giflib's own error codes do not tell these causes apart.
struct IO {
  const uint8_t* data = nullptr;
  size_t len = 0, pos = 0;
  bool eof = false;
  std::vector<uint8_t>* out = nullptr;
  bool oom = false;
};

int onRead(GifFileType* g, GifByteType* dst, int n) {
  IO* io = static_cast<IO*>(g->UserData);
  size_t want = size_t(n < 0 ? 0 : n);
  // pos never passes len, so the subtraction cannot wrap. With 5 bytes left and 6 wanted, 5 are
  // copied, eof is set and giflib sees a short read.
  size_t got = std::min(want, io->len - io->pos);
  if (got > 0) std::memcpy(dst, io->data + io->pos, got);
  io->pos += got;
  if (got < want) io->eof = true;
  return int(got);
}

int onWrite(GifFileType* g, const GifByteType* src, int n) {
  IO* io = static_cast<IO*>(g->UserData);
  // An exception must not pass through giflib's C frames. It is turned into the oom flag and a
  // count of 0, which giflib takes as a failed write.
  try {
    io->out->insert(io->out->end(), src, src + n);
  } catch (...) {
    io->oom = true;
    return 0;
  }
  return n;
}

// giflib keeps a pointer to io from open until the file is closed, so a Reader must stay where it
// is once opened.
struct Reader {
  IO io;
  GifFileType* g = nullptr;
  ~Reader() {
    if (g) DGifCloseFile(g, nullptr);
  }
};

// eof is looked at first: after a short read giflib's code names just the step that failed, while
// callers test for ErrUnexpectedEOF.
base::Error gifError(const IO& io, int code, const char* what) {
  if (io.eof) return base::Error::Wrap(std::string("gif: ") + what, base::ErrUnexpectedEOF);
  const char* msg = GifErrorString(code);
  return base::Error::New(std::string("gif: ") + what + ": " + (msg ? msg : "invalid data"));
}

base::Error open(std::span<const uint8_t> data, Reader& r) {
  r.io.data = data.data();
  r.io.len = data.size();
  int err = 0;
  r.g = DGifOpen(&r.io, onRead, &err);
  if (!r.g) return gifError(r.io, err, "reading the header");
  if (auto e = format::CheckSize(r.g->SWidth, r.g->SHeight)) return base::Error::Wrap("gif", e);
  return {};
}

// Gives an empty palette when there is no table. A transparent index outside the table, or -1 for
// none, leaves each entry opaque.
image::color::Palette paletteOf(const ColorMapObject* map, int transparent) {
  image::color::Palette pal;
  if (!map || !map->Colors) return pal;
  int n = std::min(map->ColorCount, 256);
  pal.resize(size_t(n < 0 ? 0 : n));
  for (int i = 0; i < n; ++i) pal[size_t(i)] = {map->Colors[i].Red, map->Colors[i].Green, map->Colors[i].Blue, 255};
  if (transparent >= 0 && transparent < n) pal[size_t(transparent)] = {};
  return pal;
}

}  // namespace

base::Result<image::Config> DecodeConfig(std::span<const uint8_t> data) {
  Reader r;
  if (auto err = open(data, r)) return base::Fail(err);
  image::Config c;
  c.Model = image::color::Model::Paletted;
  // No extension has been read at this point, so no transparent index is known and the table is
  // given as opaque.
  c.Palette = paletteOf(r.g->SColorMap, -1);
  c.Width = r.g->SWidth;
  c.Height = r.g->SHeight;
  return c;
}

namespace {

// LZW's best case: codes of at least 2 bits, each a string of at most 4096
// pixels (the table's size).
constexpr double kLZWPixelsPerByte = 4 * 4096;

// trusted: the frame is read into the image even when the data look too
// short to carry it (after a scratch read has shown that they do).
base::Result<std::shared_ptr<image::Image>> decode(std::span<const uint8_t> data, bool trusted) {
  Reader r;
  if (auto err = open(data, r)) return base::Fail(err);
  int transparent = -1;
  for (;;) {
    GifRecordType type;
    if (DGifGetRecordType(r.g, &type) == GIF_ERROR) return base::Fail(gifError(r.io, r.g->Error, "reading a block"));
    if (type == EXTENSION_RECORD_TYPE) {
      int code = 0;
      GifByteType* ext = nullptr;
      if (DGifGetExtension(r.g, &code, &ext) == GIF_ERROR)
        return base::Fail(gifError(r.io, r.g->Error, "reading an extension"));
      // ext[0] is the block's length and the data start at ext + 1. A later control block replaces
      // an earlier one, so the last before the image decides.
      if (code == GRAPHICS_EXT_FUNC_CODE && ext && ext[0] >= 4) {
        GraphicsControlBlock gcb;
        if (DGifExtensionToGCB(ext[0], ext + 1, &gcb) == GIF_OK) transparent = gcb.TransparentColor;
      }
      // The remaining sub-blocks have to be read up to the terminator, or the next record type
      // would be taken from the middle of the extension.
      while (ext) {
        if (DGifGetExtensionNext(r.g, &ext) == GIF_ERROR)
          return base::Fail(gifError(r.io, r.g->Error, "reading an extension"));
      }
      continue;
    }
    if (type == TERMINATE_RECORD_TYPE) return base::Fail("gif: the file holds no image");
    if (type != IMAGE_DESC_RECORD_TYPE) continue;
    if (DGifGetImageDesc(r.g) == GIF_ERROR)
      return base::Fail(gifError(r.io, r.g->Error, "reading an image descriptor"));
    const GifImageDesc& d = r.g->Image;
    if (auto err = format::CheckSize(d.Width, d.Height)) return base::Fail(base::Error::Wrap("gif", err));
    // These fields are 16 bits wide in the file, so the sums fit an int.
    if (d.Left + d.Width > r.g->SWidth || d.Top + d.Height > r.g->SHeight)
      return base::Fail("gif: the frame lies outside the logical screen");
    const ColorMapObject* map = d.ColorMap ? d.ColorMap : r.g->SColorMap;
    if (!map) return base::Fail("gif: the frame has no colour table");
    format::Budget budget("gif");
    // At 4 × 4,096 = 16,384 pixels a byte, a 1,000-byte file can carry at most 16,384,000 pixels;
    // a frame that claims more takes the scratch read first.
    if (!trusted && !format::CanCarry(data.size(), uint64_t(d.Width) * uint64_t(d.Height), kLZWPixelsPerByte)) {
      // The rows go to one scratch row, so a frame that claims more than
      // the file can hold fails where its data end, before the image is
      // allocated.
      auto row = budget.Vector<uint8_t>(size_t(d.Width));
      if (!row) return base::Fail(row.error());
      for (int y = 0; y < d.Height; ++y)
        if (DGifGetLine(r.g, row->data(), d.Width) == GIF_ERROR)
          return base::Fail(gifError(r.io, r.g->Error, "reading the image data"));
      // The scratch read has used up the stream, so decoding starts again with a new Reader.
      // Passing true skips this branch, which limits the recursion to one level.
      return decode(data, true);
    }
    auto img = budget.Paletted(image::Rect(d.Left, d.Top, d.Left + d.Width, d.Top + d.Height),
                               paletteOf(map, transparent));
    if (!img) return base::Fail(img.error());
    auto line = [&](int row) -> base::Error {
      // Row is given a y in the image's coordinates, which start at d.Top and not at 0.
      if (DGifGetLine(r.g, (*img)->Row(d.Top + row), d.Width) == GIF_ERROR)
        return gifError(r.io, r.g->Error, "reading the image data");
      return {};
    };
    if (d.Interlace) {
      // Rows arrive in four passes. For a height of 10 the order is 0, 8, then 4, then 2, 6, then
      // 1, 3, 5, 7, 9.
      static const int start[] = {0, 4, 2, 1}, step[] = {8, 8, 4, 2};
      for (int pass = 0; pass < 4; ++pass)
        for (int y = start[pass]; y < d.Height; y += step[pass])
          if (auto err = line(y)) return base::Fail(err);
    } else {
      for (int y = 0; y < d.Height; ++y)
        if (auto err = line(y)) return base::Fail(err);
    }
    return std::shared_ptr<image::Image>(*img);
  }
}

}  // namespace

base::Result<std::shared_ptr<image::Image>> Decode(std::span<const uint8_t> data) { return decode(data, false); }

namespace {

// Owns the colour map apart from the giflib handle: EGifPutScreenDesc takes a copy, so both have
// to be freed.
struct Writer {
  IO io;
  GifFileType* g = nullptr;
  ColorMapObject* map = nullptr;
  ~Writer() {
    if (g) EGifCloseFile(g, nullptr);
    if (map) GifFreeMapObject(map);
  }
};

}  // namespace

base::Error Encode(std::vector<uint8_t>& out, const image::Image& img) {
  image::Rectangle b = img.Bounds();
  if (b.Empty()) return base::Error::New("gif: the image is empty");
  // GIF stores width and height in 16 bits.
  if (b.Dx() > 65535 || b.Dy() > 65535) return base::Error::New("gif: the image is too large to encode");
  int w = b.Dx(), h = b.Dy();
  std::vector<uint8_t> idx;
  Writer wr;
  int transparent = -1;
  try {
    idx.resize(size_t(w) * size_t(h));
    const image::color::Palette* pal = img.ImagePalette();
    if (pal && !pal->empty() && pal->size() <= 256) {
      const auto& p = static_cast<const image::Paletted&>(img);
      // GIF colour tables hold a power of two of entries, and GifMakeMapObject refuses other
      // counts. Five colours give bits = 3 and a table of 8.
      int bits = 1;
      while ((1u << bits) < pal->size()) ++bits;
      wr.map = GifMakeMapObject(1 << bits, nullptr);
      if (!wr.map) return base::Error::Wrap("gif", format::ErrTooLarge);
      for (size_t i = 0; i < pal->size(); ++i) {
        wr.map->Colors[i] = {(*pal)[i].R, (*pal)[i].G, (*pal)[i].B};
        // A control block names a single transparent index, so the first entry with zero alpha
        // takes it.
        if ((*pal)[i].A == 0 && transparent < 0) transparent = int(i);
      }
      for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) idx[size_t(y) * size_t(w) + size_t(x)] = p.ColorIndexAt(b.Min.X + x, b.Min.Y + y);
    } else {
      size_t n = size_t(w) * size_t(h);
      // The quantiser wants the channels as separate planes of 8-bit samples, so each 16-bit
      // channel is cut to its high byte.
      std::vector<GifByteType> rp(n), gp(n), bp(n);
      for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
          auto c = img.At(b.Min.X + x, b.Min.Y + y);
          size_t i = size_t(y) * size_t(w) + size_t(x);
          rp[i] = GifByteType(c.R >> 8), gp[i] = GifByteType(c.G >> 8), bp[i] = GifByteType(c.B >> 8);
        }
      wr.map = GifMakeMapObject(256, nullptr);
      if (!wr.map) return base::Error::Wrap("gif", format::ErrTooLarge);
      int size = 256;
      if (GifQuantizeBuffer(unsigned(w), unsigned(h), &size, rp.data(), gp.data(), bp.data(), idx.data(),
                            wr.map->Colors) == GIF_ERROR)
        return base::Error::New("gif: the colours could not be reduced to a palette");
    }
  } catch (const std::bad_alloc&) {
    return base::Error::Wrap("gif", format::ErrTooLarge);
  }
  // Nothing reaches out before this point, so the failures above leave it as it was.
  wr.io.out = &out;
  int err = 0;
  wr.g = EGifOpen(&wr.io, onWrite, &err);
  auto fail = [&](int code) {
    if (wr.io.oom) return base::Error::Wrap("gif", format::ErrTooLarge);
    const char* msg = GifErrorString(code);
    return base::Error::New(std::string("gif: ") + (msg ? msg : "write failed"));
  };
  if (!wr.g) return fail(err);
  // Must come before the screen descriptor, whose call writes the version stamp; the control block
  // for transparency belongs to GIF89a.
  EGifSetGifVersion(wr.g, transparent >= 0);
  if (EGifPutScreenDesc(wr.g, w, h, wr.map->BitsPerPixel, 0, wr.map) == GIF_ERROR) return fail(wr.g->Error);
  if (transparent >= 0) {
    GraphicsControlBlock gcb{};
    gcb.DisposalMode = DISPOSAL_UNSPECIFIED;
    gcb.DelayTime = 0;
    gcb.TransparentColor = transparent;
    GifByteType ext[4];
    size_t len = EGifGCBToExtension(&gcb, ext);
    // Written ahead of the image descriptor, because a control block applies to the image that
    // follows it.
    if (EGifPutExtension(wr.g, GRAPHICS_EXT_FUNC_CODE, int(len), ext) == GIF_ERROR) return fail(wr.g->Error);
  }
  // The frame is placed at 0,0 whatever the source's Min, and without a local table it uses the
  // global one.
  if (EGifPutImageDesc(wr.g, 0, 0, w, h, false, nullptr) == GIF_ERROR) return fail(wr.g->Error);
  for (int y = 0; y < h; ++y)
    if (EGifPutLine(wr.g, idx.data() + size_t(y) * size_t(w), w) == GIF_ERROR) return fail(wr.g->Error);
  GifFileType* g = wr.g;
  // Cleared before the close so that the destructor does not close the handle again. Closing
  // writes the trailer, which can fail like any other write, so its result is checked.
  wr.g = nullptr;
  if (EGifCloseFile(g, &err) == GIF_ERROR) return fail(err);
  return {};
}

}  // namespace rasterkit::platform::gif

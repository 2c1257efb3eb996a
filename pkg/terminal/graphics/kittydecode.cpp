// Payload decoding of kitty graphics transmissions: base64, then zlib when
// asked, then raw RGB/RGBA rows or a PNG file. The size limits are checked
// before anything large is allocated: a raw image's size comes from its
// keys, a PNG's from its header (read with libpng's simplified API before
// the pixels are decoded), and inflation stops one byte past its limit.
#include <png.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>

#include "pkg/terminal/graphics/kittycmd.hpp"

namespace terminal::graphics {

namespace {

bool sizeOK(int64_t s, int64_t v) {
  return s >= 1 && s <= kittyMaxSide && v >= 1 && v <= kittyMaxSide && s * v <= kittyMaxPixels;
}

// Inflates a zlib stream (RFC 1950, no preset dictionary) into at most
// limit bytes. A stream that ends early yields what it held; more than
// limit bytes is EFBIG; a broken stream is EINVAL.
std::expected<std::vector<uint8_t>, KittyError> inflateLimited(const std::vector<uint8_t>& in, size_t limit) {
  // Two bytes of header at least, or the stream cannot be opened.
  if (in.size() < 2) return std::unexpected(kerrs::notZlib);
  z_stream zs{};
  if (inflateInit(&zs) != Z_OK) return std::unexpected(kerrs::notZlib);
  struct Ender {
    z_stream* z;
    ~Ender() { inflateEnd(z); }
  } end{&zs};

  std::vector<uint8_t> out;
  out.reserve(std::min(limit + 1, in.size() * 4));
  zs.next_in = const_cast<Bytef*>(in.data());
  zs.avail_in = static_cast<uInt>(in.size());
  // Inflated a piece at a time into a fixed buffer: the output grows only
  // by what arrives, never by zero-filled room.
  std::vector<uint8_t> piece(256 * 1024);
  for (;;) {
    // Room for at most limit + 1 bytes, so that one byte too many is seen.
    const size_t room = std::min(piece.size(), limit + 1 - out.size());
    zs.next_out = piece.data();
    zs.avail_out = static_cast<uInt>(room);
    const int ret = inflate(&zs, Z_NO_FLUSH);
    out.insert(out.end(), piece.data(), piece.data() + (room - zs.avail_out));
    if (out.size() > limit) return std::unexpected(kerrs::tooMuchData);
    if (ret == Z_STREAM_END) break;
    if (ret == Z_OK || ret == Z_BUF_ERROR) {
      // No input left: the stream ended early, which only shortens the data.
      if (zs.avail_in == 0 && zs.avail_out > 0) break;
      if (ret == Z_BUF_ERROR && zs.avail_out > 0) break;
      continue;
    }
    return std::unexpected(kerrs::notZlib);  // Z_NEED_DICT, Z_DATA_ERROR, Z_MEM_ERROR
  }
  return out;
}

std::expected<RGBA, KittyError> decodeRaw(const std::vector<uint8_t>& data, int64_t f, int64_t s, int64_t v) {
  if (s < 1 || s > kittyMaxSide || v < 1 || v > kittyMaxSide) return std::unexpected(kerrs::badSize);
  if (s * v > kittyMaxPixels) return std::unexpected(kerrs::imageTooBig);
  const int bpp = f == 24 ? 3 : 4;
  if (static_cast<int64_t>(data.size()) < s * v * bpp) return std::unexpected(kerrs::notEnoughData);
  RGBA img = RGBA::New(int(s), int(v), AlphaMode::Straight);
  if (img.Empty()) return std::unexpected(kerrs::imageTooBig);
  const uint8_t* src = data.data();
  for (int y = 0; y < v; y++) {
    uint8_t* d = img.Row(y);
    if (bpp == 4) {
      std::memcpy(d, src, size_t(s) * 4);
      src += size_t(s) * 4;
      continue;
    }
    for (int x = 0; x < s; x++, src += 3, d += 4) {
      d[0] = src[0];
      d[1] = src[1];
      d[2] = src[2];
      d[3] = 255;
    }
  }
  return img;
}

std::expected<RGBA, KittyError> decodePNG(const std::vector<uint8_t>& data) {
  png_image pi;
  std::memset(&pi, 0, sizeof pi);
  pi.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&pi, data.data(), data.size())) return std::unexpected(kerrs::notPNG);
  const int64_t w = pi.width, h = pi.height;
  if (w < 1 || w > kittyMaxSide || h < 1 || h > kittyMaxSide || w * h > kittyMaxPixels) {
    png_image_free(&pi);
    return std::unexpected(kerrs::imageTooBig);
  }
  pi.format = PNG_FORMAT_RGBA;  // 8-bit, straight alpha
  RGBA img = RGBA::New(int(w), int(h), AlphaMode::Straight);
  if (img.Empty()) {
    png_image_free(&pi);
    return std::unexpected(kerrs::imageTooBig);
  }
  // finish_read releases the decoder's memory whether it succeeds or not.
  if (!png_image_finish_read(&pi, nullptr, img.Row(0), img.Stride(), nullptr)) return std::unexpected(kerrs::notPNG);
  return img;
}

}  // namespace

std::expected<RGBA, KittyError> decodeKitty(const KittyCommand& cmd, std::string_view payload) {
  auto data = kittyBase64(payload);
  if (!data) return std::unexpected(kerrs::notBase64);
  int64_t f = cmd.get('f');
  if (f == 0) f = 32;
  const int64_t s = cmd.get('s'), v = cmd.get('v');

  if (cmd.chr('o', 0) == 'z') {
    size_t limit = kittyMaxInflatedPNG;
    if (f != 100) {
      if (!sizeOK(s, v)) return std::unexpected(kerrs::badSize);
      // Bytes per pixel as the format says, never more than RGBA's four, so
      // that a made-up format cannot raise the limit (it fails below).
      const int64_t bpp = std::clamp<int64_t>(f / 8, 0, 4);
      limit = static_cast<size_t>(s * v * bpp);
    }
    auto out = inflateLimited(*data, limit);
    if (!out) return std::unexpected(out.error());
    *data = std::move(*out);
  }

  if (f == 24 || f == 32) return decodeRaw(*data, f, s, v);
  if (f == 100) return decodePNG(*data);
  return std::unexpected(kerrs::badFormat);
}

}  // namespace terminal::graphics

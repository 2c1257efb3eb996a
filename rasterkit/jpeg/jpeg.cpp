/*
 * Reads JPEG streams: a quick scan for the first frame marker picks the lossless or the DCT path,
 * and also answers the size and capability queries without decoding. On the DCT path a marker loop
 * hands each segment to a parser, which fills one shared Decoder. The frame header must come
 * before the first scan, and tables before the scans that use them, because a scan is decoded as
 * soon as its header is read. Coefficients gather in the Decoder across scans and become samples
 * only after the loop ends. The first error ends the decoding.
 */
#include "rasterkit/jpeg/jpeg.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "rasterkit/jpeg/decoder.hpp"
#include "rasterkit/ljpeg/ljpeg.hpp"

namespace rasterkit::jpeg {

namespace detail {
namespace {

// Bounds the decoding work, since each scan may pass over the whole frame again; the 501st scan
// header is refused.
constexpr int kMaxScans = 500;
constexpr size_t kConfigBytes = size_t(1) << 20;

// The first frame marker's code and the index of its 0xFF, or -1 when an
// SOS or EOI (or the end of the data) comes first.
std::pair<int, size_t> frameMarker(std::span<const uint8_t> d) {
  // Starts after the two SOI bytes, whose value is left to the callers to check.
  size_t i = 2;
  // The size test comes first because d.size() - 4 would wrap around for shorter data. Inside the
  // loop the bytes i to i + 3, marker and length, can be read.
  while (d.size() >= 4 && i <= d.size() - 4) {
    // A run of 0xFF is fill, so it is stepped through one byte at a time until its last 0xFF
    // stands before the marker code.
    if (d[i] != 0xFF || d[i + 1] == 0xFF) {
      ++i;
      continue;
    }
    const int m = d[i + 1];
    // TEM and the restart markers carry no length field; reading one would jump to an arbitrary
    // place.
    if (m == 0x01 || (m >= 0xD0 && m <= 0xD7)) {
      i += 2;
      continue;
    }
    // C4, C8 and CC lie in the frame range but stand for Huffman tables, a reserved code and
    // arithmetic conditioning. F7 is the JPEG-LS frame.
    if ((m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC) || m == 0xF7) return {m, i};
    if (m == 0xD9 || m == 0xDA) return {-1, 0};
    // The length counts its own two bytes but not the marker's, so a segment at 2 with length 16
    // leads to 20. Even a length of 0 moves on by 2, so the loop ends.
    i += 2 + (size_t(d[i + 2]) << 8 | d[i + 3]);
  }
  return {-1, 0};
}

// Assigns canonical codes: consecutive within a length, then doubled for the next. With no code of
// length 1, one of length 2 and five of length 3, length 2 gets code 0, and length 3 gets codes 2
// to 6 with valptr 1.
base::Error buildHuffman(std::span<const uint8_t> counts, std::span<const uint8_t> vals, Huffman& h) {
  int32_t code = 0, k = 0;
  for (int len = 1; len <= 16; ++len) {
    const int n = counts[size_t(len - 1)];
    if (n) {
      h.valptr[size_t(len)] = k;
      h.mincode[size_t(len)] = code;
      code += n;
      k += n;
      h.maxcode[size_t(len)] = code - 1;
    } else {
      // No code is below 0, so comparing with -1 fails and a decoder goes on to the next length.
      h.maxcode[size_t(len)] = -1;
    }
    // code is now one past the last code given out, so it may equal 1 << len but not exceed it:
    // three codes of length 1 give 3 > 2.
    if (code > (int32_t(1) << len)) return base::Error::New("jpegx: a Huffman table with too many codes");
    code <<= 1;
  }
  // A sentinel above any code, so a walk that finds no match in 16 bits stops at length 17.
  h.maxcode[17] = INT32_MAX;
  h.vals.assign(vals.begin(), vals.end());
  // The lookahead: the same walk as the bit-by-bit decoder, for every 9-bit prefix.
  for (uint32_t p = 0; p < 512; ++p) {
    uint16_t e = 0;
    int32_t c = 0;
    for (int len = 1; len <= 9; ++len) {
      c = c << 1 | int32_t((p >> (9 - len)) & 1);
      if (h.maxcode[size_t(len)] >= c) {
        // A code's distance from the first of its length, added to valptr, gives its symbol index:
        // with valptr 1 and mincode 2, code 4 maps to vals[3]. A 3-bit code fills the 64 prefixes
        // that begin with it.
        const int64_t at = int64_t(h.valptr[size_t(len)]) + c - h.mincode[size_t(len)];
        e = at < 0 || at >= int64_t(h.vals.size()) ? 0xFFFF : uint16_t(len << 8 | h.vals[size_t(at)]);
        break;
      }
    }
    h.look[p] = e;
  }
  return {};
}

// Turns segment payloads, without marker and length, into Decoder state. It holds a reference, so
// the Decoder must outlive it. A failed call may leave that state half updated, which is why the
// marker loop stops at the first error.
class Parser {
 public:
  explicit Parser(Decoder& d) : decoder_(d) {}

  // Checks the frame header and allocates the coefficients of its components. It runs once per
  // stream, and the limits on size and stream length are tested before the memory is requested.
  base::Error frame(int code, std::span<const uint8_t> s) {
    if (decoder_.sof >= 0) return base::Error::New("jpegx: two frame headers");
    if (s.size() < 6) return base::Error::New("jpegx: a short frame header");
    decoder_.sof = code;
    const int P = s[0], Y = int(s[1]) << 8 | s[2], X = int(s[3]) << 8 | s[4], nf = s[5];
    if ((P != 8 && P != 12) || (P != 8 && code == 0xC0))
      return base::Error::New(fmt::format("jpegx: a DCT frame of {}-bit samples", P));
    if (Y == 0) return base::Error::New("jpegx: the number of lines is given by a DNL marker, which is not read");
    if (nf == 0 || nf > 4 || s.size() < 6 + 3 * size_t(nf))
      return base::Error::New(fmt::format("jpegx: a frame of {} components", nf));
    if (auto err = format::CheckSize(X, Y)) return base::Error::Wrap("jpegx", err);
    decoder_.prec = P, decoder_.width = X, decoder_.height = Y;
    for (int i = 0; i < nf; ++i) {
      Comp c;
      c.id = s[6 + 3 * i];
      c.h = s[7 + 3 * i] >> 4;
      c.v = s[7 + 3 * i] & 15;
      c.tq = s[8 + 3 * i];
      if (c.h < 1 || c.h > 4 || c.v < 1 || c.v > 4 || c.tq > 3)
        return base::Error::New(fmt::format("jpegx: component {}: sampling {} × {}, table {}", c.id, c.h, c.v, c.tq));
      // Identifiers must be unique because scan headers name components by them.
      for (auto& o : decoder_.comps)
        if (o.id == c.id) return base::Error::New(fmt::format("jpegx: two components numbered {}", c.id));
      decoder_.hmax = std::max(decoder_.hmax, c.h);
      decoder_.vmax = std::max(decoder_.vmax, c.v);
      decoder_.comps.push_back(std::move(c));
    }
    // Rounds up to whole MCUs: 100 pixels with hmax 2 give (100 + 15) / 16 = 7 MCUs, so a
    // component with h = 2 stores 14 blocks a row.
    decoder_.mcusX = (X + 8 * decoder_.hmax - 1) / (8 * decoder_.hmax);
    decoder_.mcusY = (Y + 8 * decoder_.vmax - 1) / (8 * decoder_.vmax);
    const int64_t cap = 6 * format::MaxPixels.load() + 1'048'576;
    // Huffman codes take at least a bit a block: a stream too short to code
    // each block of its smallest component once ends inside its scans.
    // Refused before the coefficients are allocated, so such a file costs
    // its own size. (Arithmetic coding has no such floor.)
    const bool arithmetic = code >= 0xC9;
    uint64_t fewestBlocks = UINT64_MAX;
    for (const auto& c : decoder_.comps) {
      // Counts the blocks that cover the component's own samples, without the MCU padding: for
      // width 100, h = 2 and hmax 2 that is (200 + 15) / 16 = 13 columns, not 14. A scan of a
      // single component may code just these.
      fewestBlocks =
          std::min(fewestBlocks, uint64_t((int64_t(X) * c.h + 8 * decoder_.hmax - 1) / (8 * decoder_.hmax)) *
                                     uint64_t((int64_t(Y) * c.v + 8 * decoder_.vmax - 1) / (8 * decoder_.vmax)));
    }
    if (!arithmetic && !format::CanCarry(decoder_.data.size(), fewestBlocks, 8))
      return base::Error::New("jpegx: the stream ends before the end-of-image marker");
    int64_t total = 0;
    for (auto& c : decoder_.comps) {
      c.bw = decoder_.mcusX * c.h;
      c.bh = decoder_.mcusY * c.v;
      const int64_t n = int64_t(c.bw) * c.bh * 64;
      total += n;
      // Tested on the running total before each allocation, so the components together stay within
      // the cap.
      if (total > cap) return base::Error::New("jpegx: too many samples");
      auto co = decoder_.budget.Vector<int16_t>(size_t(n));
      if (!co) return co.error();
      c.coefs = std::move(*co);
    }
    return {};
  }

  // Stores tables and application data for later scans. One segment may hold several tables, and a
  // table sent again replaces the one in its slot.
  base::Error table(int code, std::span<const uint8_t> s) {
    switch (code) {
      case 0xC4:
        for (size_t p = 0; p < s.size();) {
          if (s.size() - p <= 16) return base::Error::New("jpegx: a short Huffman table");
          const int tc = s[p] >> 4, th = s[p] & 15;
          size_t total = 0;
          for (size_t i = 1; i <= 16; ++i) total += s[p + i];
          if (tc > 1 || th > 3 || total > 256 || s.size() - p < 17 + total)
            return base::Error::New("jpegx: a bad Huffman table");
          // A fresh table each time, because buildHuffman leaves valptr and mincode untouched for
          // lengths without codes.
          Huffman h;
          if (auto err = buildHuffman(s.subspan(p + 1, 16), s.subspan(p + 17, total), h)) return err;
          (tc == 0 ? decoder_.dc : decoder_.ac)[size_t(th)] = std::move(h);
          p += 17 + total;
        }
        return {};
      case 0xCC:
        for (size_t p = 0; p + 1 < s.size(); p += 2) {
          const int tc = s[p] >> 4, tb = s[p] & 15;
          if (tc > 1 || tb > 3) return base::Error::New("jpegx: a bad conditioning table");
          if (tc == 0) {
            // U is the high nibble and L the low one, so the byte 0x10 restates the defaults L = 0
            // and U = 1.
            const int u = s[p + 1] >> 4, l = s[p + 1] & 15;
            if (u < l) return base::Error::New("jpegx: conditioning bounds L above U");
            decoder_.dcL[size_t(tb)] = l;
            decoder_.dcU[size_t(tb)] = u;
          } else {
            const int k = s[p + 1];
            if (k == 0 || k > 63) return base::Error::New(fmt::format("jpegx: a Kx of {}", k));
            decoder_.kx[size_t(tb)] = k;
          }
        }
        return {};
      case 0xDB:
        for (size_t p = 0; p < s.size();) {
          const int pq = s[p] >> 4, tq = s[p] & 15;
          // A table takes 65 bytes with 8-bit entries and 129 with 16-bit ones, including the
          // leading byte that holds precision and slot.
          if (pq > 1 || tq > 3 || s.size() - p < 1 + 64 * size_t(pq + 1))
            return base::Error::New("jpegx: a bad quantization table");
          std::array<uint16_t, 64> q;
          for (size_t i = 0; i < 64; ++i)
            q[i] = pq ? uint16_t(s[p + 1 + 2 * i] << 8 | s[p + 2 + 2 * i]) : s[p + 1 + i];
          decoder_.qt[size_t(tq)] = q;
          p += 1 + 64 * size_t(pq + 1);
        }
        return {};
      case 0xDD:
        if (s.size() != 2) return base::Error::New("jpegx: a restart interval segment of the wrong length");
        decoder_.restart = int(s[0]) << 8 | s[1];
        return {};
      case 0xE0:
        if (s.size() >= 5 && std::memcmp(s.data(), "JFIF\0", 5) == 0) decoder_.jfif = true;
        return {};
      case 0xEE:
        // The transform byte follows the five-letter name and three 16-bit fields, which puts it
        // at index 11.
        if (s.size() >= 12 && std::memcmp(s.data(), "Adobe", 5) == 0) {
          decoder_.adobe = true;
          decoder_.adobeTransform = s[11];
        }
        return {};
    }
    return {};
  }

  // Checks a scan header against the frame and the tables read so far, then decodes the data
  // behind it. On success the position moves to where decodeScan stopped, and the marker loop
  // resumes there.
  base::Error scan(std::span<const uint8_t> s) {
    if (s.empty()) return base::Error::New("jpegx: a short scan header");
    const size_t ns = s[0];
    // One count byte, two bytes a component and three closing bytes make 2 * ns + 4.
    if (ns == 0 || ns > decoder_.comps.size() || s.size() < 2 * ns + 4)
      return base::Error::New(fmt::format("jpegx: a scan of {} components", ns));
    ScanParams p;
    p.arith = decoder_.sof == 0xC9 || decoder_.sof == 0xCA;
    p.progressive = decoder_.sof == 0xC2 || decoder_.sof == 0xCA;
    for (size_t i = 0; i < ns; ++i) {
      const int id = s[1 + 2 * i], td = s[2 + 2 * i] >> 4, ta = s[2 + 2 * i] & 15;
      // The component count serves as "not found", as no valid index reaches it.
      size_t at = decoder_.comps.size();
      for (size_t k = 0; k < decoder_.comps.size(); ++k)
        if (decoder_.comps[k].id == id) at = k;
      if (at == decoder_.comps.size())
        return base::Error::New(fmt::format("jpegx: the scan names component {}, which the frame lacks", id));
      if (std::find(p.comps.begin(), p.comps.end(), at) != p.comps.end())
        return base::Error::New(fmt::format("jpegx: component {} twice in one scan", id));
      if (td > 3 || ta > 3) return base::Error::New(fmt::format("jpegx: component {}: table {}, {}", id, td, ta));
      p.comps.push_back(at);
      p.td.push_back(td);
      p.ta.push_back(ta);
    }
    p.ss = s[1 + 2 * ns];
    p.se = s[2 + 2 * ns];
    p.ah = s[3 + 2 * ns] >> 4;
    p.al = s[3 + 2 * ns] & 15;
    if (p.progressive) {
      // A DC scan covers coefficient 0 alone and may interleave components; an AC band belongs to
      // a single one. A refinement adds exactly one bit, so a first pass with al = 1 is followed
      // by ah = 1, al = 0.
      const bool ok = (p.ss == 0 ? p.se == 0 : (p.ss <= p.se && p.se <= 63 && ns == 1)) && p.al <= 13 &&
                      (p.ah == 0 || p.ah == p.al + 1);
      if (!ok)
        return base::Error::New(fmt::format("jpegx: a progressive scan of band {} to {}, bits {} to {}, {} components",
                                            p.ss, p.se, p.ah, p.al, ns));
      if (p.ss > 0)
        for (size_t at : p.comps)
          if (!decoder_.comps[at].dcDone)
            return base::Error::New(
                fmt::format("jpegx: component {}: an AC scan before its DC scan", decoder_.comps[at].id));
    } else {
      if (p.ss != 0 || p.se != 63)
        return base::Error::New(fmt::format("jpegx: a sequential scan of band {} to {}", p.ss, p.se));
      // Sequential scans send full values, so bit positions in the header are ignored.
      p.ah = p.al = 0;
      for (size_t at : p.comps)
        if (decoder_.comps[at].scanned)
          return base::Error::New(fmt::format("jpegx: component {} is in two scans", decoder_.comps[at].id));
    }
    for (size_t i = 0; i < ns; ++i) {
      Comp& c = decoder_.comps[p.comps[i]];
      // The quantization table is copied at the component's first scan, so a later table in the
      // same slot does not alter a component already begun.
      if (!c.scanned) {
        if (!decoder_.qt[size_t(c.tq)])
          return base::Error::New(
              fmt::format("jpegx: component {} uses quantization table {}, which is not defined", c.id, c.tq));
        c.q = decoder_.qt[size_t(c.tq)];
        c.scanned = true;
      }
      // A DC refinement reads plain bits and needs no DC table, while any band beyond coefficient
      // 0 needs an AC table. Arithmetic coding uses the conditioning values, which have defaults.
      if (!p.arith &&
          ((p.ss == 0 && p.ah == 0 && !decoder_.dc[size_t(p.td[i])]) || (p.se > 0 && !decoder_.ac[size_t(p.ta[i])])))
        return base::Error::New(fmt::format("jpegx: component {} uses a Huffman table that is not defined", c.id));
      if (p.ss == 0) c.dcDone = true;
    }
    auto end = decodeScan(decoder_, p, decoder_.pos);
    if (!end) return end.error();
    decoder_.pos = *end;
    return {};
  }

 private:
  Decoder& decoder_;
};

}  // namespace

// Walks the markers from SOI on, skipping stray bytes and fill. The Decoder keeps a view of data,
// so the caller's bytes must stay alive while it is used.
base::Result<std::unique_ptr<Decoder>> decodeCoefficients(std::span<const uint8_t> data) {
  if (data.size() <= 3 || data[0] != 0xFF || data[1] != 0xD8) return base::Fail("jpegx: not a JPEG stream (no SOI)");
  auto d = std::make_unique<Decoder>();
  d->data = data;
  d->pos = 2;
  Parser parser(*d);
  int scans = 0;
  for (;;) {
    // A reference, not a copy, because parser.scan moves the position past the entropy-coded data.
    size_t& pos = d->pos;
    while (pos < data.size() && data[pos] != 0xFF) ++pos;
    while (pos < data.size() && data[pos] == 0xFF) ++pos;
    // A stream that stops without EOI is accepted once a scan has been decoded; before that there
    // is nothing to show.
    if (pos >= data.size()) {
      if (scans == 0) return base::Fail("jpegx: the stream ends before the end-of-image marker");
      return d;
    }
    const int code = data[pos++];
    if (code == 0xD9) {
      if (scans == 0) return base::Fail("jpegx: no scan");
      return d;
    }
    if (code == 0x01 || (code >= 0xD0 && code <= 0xD7)) continue;
    // FF 00 is a stuffed 0xFF of entropy-coded data, never a marker. A scan
    // whose blocks are all decoded before its data end leaves the rest
    // here, and how much depends only on how far its reader had read ahead:
    // the rest is passed over up to the next marker, as any stray byte is.
    if (code == 0x00) continue;
    if (code == 0xC5 || code == 0xC6 || code == 0xC7 || code == 0xCB || code == 0xCD || code == 0xCE || code == 0xCF)
      return base::Fail(fmt::format("jpegx: a hierarchical frame (SOF{}), which is not read", code - 0xC0));
    if (code == 0xDC) return base::Fail("jpegx: a number-of-lines marker (DNL), which is not read");
    if (data.size() - pos < 2) return base::Fail("jpegx: a marker segment past the end");
    const size_t l = size_t(data[pos]) << 8 | data[pos + 1];
    // The length includes its own two bytes, so 2 is the least valid value and gives an empty
    // payload.
    if (l < 2 || data.size() - pos < l) return base::Fail("jpegx: a marker segment past the end");
    const auto seg = data.subspan(pos + 2, l - 2);
    // Moved before the dispatch: a scan's data begins right after its header, and segments that
    // nobody handles are thereby skipped.
    pos += l;
    base::Error err;
    switch (code) {
      case 0xC0:
      case 0xC1:
      case 0xC2:
      case 0xC9:
      case 0xCA:
        err = parser.frame(code, seg);
        break;
      case 0xC4:
      case 0xCC:
      case 0xDB:
      case 0xDD:
      case 0xE0:
      case 0xEE:
        err = parser.table(code, seg);
        break;
      case 0xDA:
        if (d->sof < 0) return base::Fail("jpegx: a scan before the frame header");
        if (scans >= kMaxScans) return base::Fail(fmt::format("jpegx: more than {} scans", kMaxScans));
        err = parser.scan(seg);
        ++scans;
        break;
      default:
        break;
    }
    if (err) return base::Fail(err);
  }
}

}  // namespace detail

namespace {

// Splits the interleaved samples of the lossless decoder into one plane a component, numbered from
// 1.
base::Result<Image> lossless(std::span<const uint8_t> data) {
  auto l = ljpeg::Decode(data);
  if (!l) return base::Fail(l.error());
  Image img;
  img.Width = l->Width;
  img.Height = l->Height;
  img.Precision = l->Precision;
  const size_t n = size_t(l->Width) * size_t(l->Height), nc = size_t(l->Components);
  for (size_t i = 0; i < nc; ++i) {
    Component c;
    c.ID = int(i) + 1;
    c.Width = l->Width;
    c.Height = l->Height;
    // A single component is already a plane, so its buffer is moved instead of copied.
    if (nc == 1) {
      c.Data = std::move(l->Pix);
    } else {
      c.Data.resize(n);
      // Sample k of component i sits at i + nc * k: with three components, the second one's sample
      // 2 is at 1 + 3 * 2 = 7.
      for (size_t k = 0; k < n; ++k) c.Data[k] = l->Pix[i + nc * k];
    }
    img.Components.push_back(std::move(c));
  }
  return img;
}

}  // namespace

base::Result<Image> DecodeImage(std::span<const uint8_t> data) {
  if (data.size() <= 3 || data[0] != 0xFF || data[1] != 0xD8) return base::Fail("jpegx: not a JPEG stream (no SOI)");
  const int code = detail::frameMarker(data).first;
  // Both lossless codes leave here, since the DCT path has no decoding for them. A stream without
  // a frame marker goes on, and decodeCoefficients reports the error.
  if (code == 0xC3 || code == 0xCB) return lossless(data);
  auto d = detail::decodeCoefficients(data);
  if (!d) return base::Fail(d.error());
  return detail::image(**d);
}

base::Result<std::shared_ptr<image::Image>> Decode(std::span<const uint8_t> data) {
  auto img = DecodeImage(format::Cap(data));
  if (!img) return base::Fail(img.error());
  return img->ToImage();
}

base::Result<image::Config> DecodeConfig(std::span<const uint8_t> data) {
  data = format::Cap(data, detail::kConfigBytes);
  const auto [code, at] = detail::frameMarker(data);
  if (code < 0 || data.size() < 2 || data[0] != 0xFF || data[1] != 0xD8) return base::Fail("jpegx: no frame header");
  // Marker, length, precision, height, width and component count take 2 + 2 + 1 + 2 + 2 + 1 = 10
  // bytes.
  if (data.size() - at < 10) return base::Fail("jpegx: a short frame header");
  const uint8_t* f = data.data() + at;
  const int P = f[4], Y = int(f[5]) << 8 | f[6], X = int(f[7]) << 8 | f[8], nf = f[9];
  if (auto err = format::CheckSize(X, Y)) return base::Fail(err);
  image::Config cfg;
  cfg.Width = X;
  cfg.Height = Y;
  // Three or four components count as colour, fewer as grey; more than 8 bits a sample selects the
  // 16-bit model.
  if (nf > 2)
    cfg.Model = P > 8 ? image::color::Model::RGBA64 : image::color::Model::RGBA;
  else
    cfg.Model = P > 8 ? image::color::Model::Gray16 : image::color::Model::Gray;
  return cfg;
}

bool PlatformReads(std::span<const uint8_t> data) {
  const auto [code, at] = detail::frameMarker(data);
  // Accepts baseline, extended sequential and progressive Huffman frames whose precision byte,
  // four past the marker's 0xFF, is 8.
  return (code == 0xC0 || code == 0xC1 || code == 0xC2) && at + 4 < data.size() && data[at + 4] == 8;
}

int FrameMarker(std::span<const uint8_t> data) {
  if (data.size() < 4 || data[0] != 0xFF || data[1] != 0xD8) return -1;
  return detail::frameMarker(data).first;
}

}  // namespace rasterkit::jpeg

/*
 * Turns the bytes of a codestream into a codestream value in one forward pass: parseCodestream
 * reads marker segments up to the first SOT, then tile-parts for as long as another SOT follows.
 * SIZ has to come first, because parseCommon takes the component count from siz_ to size and check
 * component indices. The main header and the tile headers both go through parseCommon, each
 * filling its own header, and the two are not merged here. PPM segments are gathered in the main
 * header and cut into records by splitPPM before any tile-part is read, as record i belongs to the
 * i-th tile-part.
 */
#include "rasterkit/jpeg2000/codestream.hpp"

#include <fmt/format.h>

namespace rasterkit::jpeg2000 {

namespace {

constexpr int kSOC = 0xFF4F, kCAP = 0xFF50, kSIZ = 0xFF51, kCOD = 0xFF52, kCOC = 0xFF53, kQCD = 0xFF5C,
              kQCC = 0xFF5D, kRGN = 0xFF5E, kPOC = 0xFF5F, kPPM = 0xFF60, kPPT = 0xFF61, kSOT = 0xFF90,
              kSOD = 0xFF93;

uint32_t be16(const uint8_t* p) { return uint32_t(p[0]) << 8 | p[1]; }
// Bytes are widened before the shift, since a byte of 0x80 or more moved up by 24 would not fit in
// an int. Neither reader checks bounds; callers do that first.
uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

// Markers 0xFF30 to 0xFF3F stand alone, without a length.
bool lengthless(int m) { return m >= 0xFF30 && m <= 0xFF3F; }

// Holds for a >= 0 and b > 0, which parseSIZ has established before calling: 203 over 100 is 302 /
// 100 = 3.
int64_t ceilDiv(int64_t a, int64_t b) { return (a + b - 1) / b; }

// A reader over a segment's contents whose every short read is errCutShort.
struct Fields {
  std::span<const uint8_t> s;
  size_t p = 0;
  bool has(size_t n) const { return s.size() - p >= n; }
  size_t left() const { return s.size() - p; }
  // u8 and u16 advance without a check. Callers ask has() first, which also keeps p within s so
  // that size() - p can't wrap.
  int u8() { return s[p++]; }
  int u16() {
    int v = int(be16(&s[p]));
    p += 2;
    return v;
  }
};

}  // namespace

// Reads the part COD and COC share; b starts at the byte with the number of decomposition levels.
base::Error parseSPcod(cod& c, std::span<const uint8_t> b, bool precincts) {
  if (b.size() < 5) return errCutShort;
  c.levels = b[0];
  // The nibble holds the exponent less 2, so 4 means blocks 2^6 = 64 wide.
  c.xcb = (b[1] & 0x0F) + 2;
  c.ycb = (b[2] & 0x0F) + 2;
  c.cbStyle = b[3] & 0x3F;
  c.reversible = b[4] == 1;
  if (b[4] > 1) return base::Error::New(fmt::format("jpeg2000: wavelet transform {} (Part 2)", b[4]));
  // Besides limiting a block to 2^12 samples, this bounds the loop below: 32 levels give 33
  // resolutions, exactly the size of ppx and ppy.
  if (c.levels > 32 || c.xcb > 10 || c.ycb > 10 || c.xcb + c.ycb > 12) {
    return base::Error::New(fmt::format("jpeg2000: {} decomposition levels, code-blocks of 2^{} × 2^{}", c.levels,
                                        c.xcb, c.ycb));
  }
  // The nibble masks above drop the high bits, so the raw bytes are tested too: 0x14 would
  // otherwise pass as 2^6.
  if (b[1] > 8 || b[2] > 8 || (b[3] & 0xC0)) {
    return base::Error::New("jpeg2000: a code-block style of JPEG 2000 Part 15 (HTJ2K) or later");
  }
  for (int r = 0; r <= c.levels; ++r) {
    int px = 15, py = 15;
    if (precincts) {
      // One byte per resolution follows the five fixed ones, so 2 levels need 8 bytes in all.
      if (size_t(5 + r) >= b.size()) return errCutShort;
      // Width is in the low nibble and height in the high one: 0xAB gives 2^11 × 2^10.
      px = b[5 + r] & 0x0F;
      py = b[5 + r] >> 4;
      if (r > 0 && (px == 0 || py == 0)) {
        return base::Error::New("jpeg2000: a precinct size of 1 above resolution level 0");
      }
    }
    c.ppx[size_t(r)] = uint8_t(px);
    c.ppy[size_t(r)] = uint8_t(py);
  }
  return {};
}

base::Error codestream::parseSIZ(std::span<const uint8_t> s) {
  if (s.size() < 36) return errCutShort;
  const uint8_t* b = s.data();
  uint32_t rsiz = be16(b);
  // 0x8000 alone is refused, while 0xC000 passes because 0x4000 is set as well.
  if ((rsiz & 0x8000) && !(rsiz & 0x4000)) {
    return base::Error::New("jpeg2000: the codestream needs JPEG 2000 Part 2 (Rsiz)");
  }
  siz z;
  z.xsiz = be32(b + 2), z.ysiz = be32(b + 6);
  z.xo = be32(b + 10), z.yo = be32(b + 14);
  z.xt = be32(b + 18), z.yt = be32(b + 22);
  z.xto = be32(b + 26), z.yto = be32(b + 30);
  int csiz = int(be16(b + 34));
  if (csiz < 1 || csiz > 16384 || s.size() < 36 + 3 * size_t(csiz)) {
    return base::Error::New(fmt::format("jpeg2000: {} components", csiz));
  }
  // The first tile must overlap the image area. This also makes xsiz - xto and ysiz - yto
  // positive, so there is at least one tile each way.
  if (!(z.xo < z.xsiz && z.yo < z.ysiz && z.xt > 0 && z.yt > 0 && z.xto <= z.xo && z.yto <= z.yo &&
        z.xo < z.xto + z.xt && z.yo < z.yto + z.yt)) {
    return base::Error::New("jpeg2000: SIZ gives an impossible image or tile grid");
  }
  z.numXTiles = ceilDiv(z.xsiz - z.xto, z.xt);
  z.numYTiles = ceilDiv(z.ysiz - z.yto, z.yt);
  // The sides are tested before the product, which is then formed only from factors up to 65535.
  // 255 × 257 = 65535 just passes, 256 × 256 does not.
  if (z.numXTiles > kMaxTiles || z.numYTiles > kMaxTiles || z.numXTiles * z.numYTiles > kMaxTiles) {
    return base::Error::New(fmt::format("jpeg2000: {} × {} tiles", z.numXTiles, z.numYTiles));
  }
  z.comps.resize(size_t(csiz));
  for (int c = 0; c < csiz; ++c) {
    const uint8_t* e = b + 36 + 3 * c;
    compSiz& k = z.comps[size_t(c)];
    // The low seven bits hold the precision less 1 and the top bit the sign: 0x8B is signed 12
    // bits.
    k.prec = (e[0] & 0x7F) + 1;
    k.sgnd = e[0] & 0x80;
    k.dx = e[1];
    k.dy = e[2];
    if (k.prec > 38 || k.dx == 0 || k.dy == 0) {
      return base::Error::New(
          fmt::format("jpeg2000: component {}: {} bits, separation {} × {}", c, k.prec, k.dx, k.dy));
    }
  }
  siz_ = std::move(z);
  return {};
}

// first is true for the main header and for tile-part 0. In later tile-parts only POC is read and
// the other settings are skipped unchecked. A repeated segment replaces the earlier one, except
// that POC entries add up.
base::Error codestream::parseCommon(header& h, int m, std::span<const uint8_t> s, bool first) {
  int csiz = int(siz_.comps.size());
  // 256 components still use one-byte indices; 257 need two.
  size_t idxBytes = csiz <= 256 ? 1 : 2;
  Fields f{s};
  auto index = [&]() -> std::optional<int> {
    if (!f.has(idxBytes)) return std::nullopt;
    return idxBytes == 1 ? f.u8() : f.u16();
  };
  switch (m) {
    case kCOD: {
      if (!first) return {};
      if (!f.has(5)) return errCutShort;
      cod c;
      int scod = f.u8();
      c.precincts = scod & 1, c.sop = scod & 2, c.eph = scod & 4;
      c.prog = f.u8();
      c.layers = f.u16();
      c.mct = f.u8();
      if (c.prog > 4 || c.layers == 0) {
        return base::Error::New(fmt::format("jpeg2000: COD: progression {}, {} layers", c.prog, c.layers));
      }
      if (auto err = parseSPcod(c, s.subspan(5), c.precincts)) return err;
      h.cod_ = c;
      return {};
    }
    case kCOC: {
      if (!first) return {};
      auto i = index();
      if (!i || *i >= csiz || !f.has(1)) {
        return base::Error::New(fmt::format("jpeg2000: COC for component {} of {}", i.value_or(-1), csiz));
      }
      cod c;
      c.precincts = f.u8() & 1;
      if (auto err = parseSPcod(c, s.subspan(f.p), c.precincts)) return err;
      h.coc[*i] = c;
      return {};
    }
    case kQCD:
    case kQCC: {
      if (!first) return {};
      int i = 0;
      if (m == kQCC) {
        auto ix = index();
        if (!ix) return errCutShort;
        if (*ix >= csiz) return base::Error::New(fmt::format("jpeg2000: QCC for component {} of {}", *ix, csiz));
        i = *ix;
      }
      if (!f.has(1)) return errCutShort;
      int sq = f.u8();
      qcd q;
      q.style = sq & 0x1F;
      q.guard = sq >> 5;
      if (q.style > 2) return base::Error::New(fmt::format("jpeg2000: quantization style {}", q.style));
      // Style 0 stores one byte per step with the exponent in its top five bits. The other styles
      // use two bytes, 5 bits of exponent and 11 of mantissa, and a leftover odd byte is ignored.
      if (q.style == 0) {
        while (f.has(1)) q.steps.push_back({f.u8() >> 3, 0});
      } else {
        while (f.has(2)) {
          int v = f.u16();
          q.steps.push_back({v >> 11, v & 0x7FF});
        }
      }
      if (q.steps.empty()) return base::Error::New("jpeg2000: a quantization marker segment with no step sizes");
      if (m == kQCD) {
        h.qcd_ = std::move(q);
      } else {
        h.qcc[i] = std::move(q);
      }
      return {};
    }
    case kRGN: {
      if (!first) return {};
      auto i = index();
      // s[f.p] is the style byte, which must be 0; has(2) covers it and the shift read after it.
      if (!i || *i >= csiz || !f.has(2) || s[f.p] != 0) {
        return base::Error::New("jpeg2000: an RGN marker segment this decoder can't read");
      }
      h.rgn[*i] = s[f.p + 1];
      return {};
    }
    case kPOC: {
      // An entry takes 7 or 9 bytes. Checking for a whole one up front is what lets index() be
      // dereferenced in the loop.
      size_t entry = 5 + 2 * idxBytes;
      while (f.left() >= entry) {
        poc p;
        p.rs = f.u8();
        p.cs = *index();
        p.lye = f.u16();
        p.re = f.u8();
        p.ce = *index();
        p.prog = f.u8();
        // One byte can't hold 256, so 0 stands for it.
        if (idxBytes == 1 && p.ce == 0) p.ce = 256;
        if (p.prog > 4) return base::Error::New(fmt::format("jpeg2000: POC progression {}", p.prog));
        h.pocs.push_back(p);
        h.hasPOC = true;
      }
      return {};
    }
    default:
      // Markers from 0xFF30 up that have no case here are skipped, so optional segments do no
      // harm.
      if (m < 0xFF30) return base::Error::New(fmt::format("jpeg2000: 0x{:04x} is not a marker", m));
      return {};
  }
}

// Joins the segments in index order, which the map gives, before looking for records, as a record
// may straddle two segments. A record of length 0 still takes an entry, which keeps later records
// matched to their tile-parts.
base::Error codestream::splitPPM(const std::map<int, std::vector<uint8_t>>& segs) {
  std::vector<uint8_t> all;
  for (const auto& [z, b] : segs) all.insert(all.end(), b.begin(), b.end());
  std::vector<std::vector<uint8_t>> out;
  size_t p = 0;
  while (p < all.size()) {
    if (all.size() - p < 4) return base::Error::New("jpeg2000: a PPM marker segment is cut short");
    uint64_t n = be32(&all[p]);
    p += 4;
    if (all.size() - p < n) return base::Error::New("jpeg2000: a PPM marker segment is cut short");
    out.emplace_back(all.begin() + std::ptrdiff_t(p), all.begin() + std::ptrdiff_t(p + n));
    p += n;
  }
  ppm = std::move(out);
  return {};
}

base::Result<codestream> parseCodestream(std::span<const uint8_t> data) {
  const size_t n = data.size();
  const uint8_t* d = data.data();
  if (n < 4 || be16(d) != kSOC) return base::Fail("jpeg2000: not a codestream (no SOC marker)");
  codestream cs;
  bool haveSIZ = false;
  std::map<int, std::vector<uint8_t>> ppmSegs;
  bool havePPM = false;
  size_t p = 2;
  for (;;) {
    if (n - p < 4) return base::Fail(errCutShort);
    int m = int(be16(d + p));
    if (m == kSOT) break;
    if (lengthless(m)) {
      p += 2;
      continue;
    }
    size_t len = be16(d + p + 2);
    // The length counts its own two bytes but not the marker's, so the smallest is 2. The upper
    // bound keeps p from passing n.
    if (len < 2 || len > n - p - 2) {
      return base::Fail(fmt::format("jpeg2000: marker 0x{:04x}: a length of {}", m, len));
    }
    auto seg = data.subspan(p + 4, len - 2);
    if (m == kCAP) {
    } else if (m == kSIZ) {
      if (p != 2) return base::Fail("jpeg2000: SIZ is not the first marker segment");
      if (auto err = cs.parseSIZ(seg)) return base::Fail(err);
      haveSIZ = true;
    } else if (m == kPPM) {
      if (seg.empty()) return base::Fail(errCutShort);
      // The first byte is the segment's index; a repeated index keeps the last contents.
      ppmSegs[seg[0]].assign(seg.begin() + 1, seg.end());
      havePPM = true;
    } else {
      if (!haveSIZ) return base::Fail("jpeg2000: no SIZ marker segment after SOC");
      if (auto err = cs.parseCommon(cs.main, m, seg, true)) return base::Fail(err);
    }
    p += 2 + len;
  }
  if (!haveSIZ || !cs.main.cod_ || !cs.main.qcd_) return base::Fail("jpeg2000: the main header lacks SIZ, COD or QCD");
  if (havePPM) {
    if (auto err = cs.splitPPM(ppmSegs)) return base::Fail(err);
  }
  int64_t numTiles = cs.siz_.numXTiles * cs.siz_.numYTiles;
  cs.tiles.resize(size_t(numTiles));

  // i counts skipped tile-parts too, so that PPM records stay aligned.
  for (size_t i = 0;; ++i) {
    // Anything but SOT, such as EOC or the end of the data, ends the loop without an error.
    if (n - p < 2 || be16(d + p) != kSOT) break;
    if (n - p < 12) return base::Fail(errCutShort);
    size_t start = p;
    if (be16(d + p + 2) != 10) return base::Fail("jpeg2000: SOT of the wrong length");
    int64_t isot = be16(d + p + 4);
    uint64_t psot = be32(d + p + 6);
    int tpsot = d[p + 10];
    if (isot >= numTiles) return base::Fail(fmt::format("jpeg2000: tile {} of {}", isot, numTiles));
    // 14 is the 12-byte SOT segment plus the SOD marker.
    if (psot != 0 && psot < 14) return base::Fail("jpeg2000: SOT with a tile-part length below 14");
    // A length of 0 means up to the end of the data, and a length past the end is cut back to it,
    // so a truncated last tile-part is still used.
    size_t end = (psot == 0 || psot > n - start) ? n : start + size_t(psot);
    auto& slot = cs.tiles[size_t(isot)];
    if (!slot) slot = std::make_unique<tileData>();
    tileData& t = *slot;
    // Tile-parts are taken only in index order. One out of turn is dropped, yet its tile is no
    // longer null; parts is then still 0 if nothing was used.
    if (tpsot != t.parts) {
      p = end;
      continue;
    }
    p = start + 12;
    for (;;) {
      if (p > end || end - p < 2) return base::Fail(errCutShort);
      int m = int(be16(d + p));
      if (m == kSOD) {
        p += 2;
        break;
      }
      if (lengthless(m)) {
        p += 2;
        continue;
      }
      if (end - p < 4) return base::Fail(errCutShort);
      size_t len = be16(d + p + 2);
      // Bounded by end and not n, so a segment can't reach into the next tile-part.
      if (len < 2 || len > end - p - 2) {
        return base::Fail(fmt::format("jpeg2000: marker 0x{:04x} in a tile-part header: a length of {}", m, len));
      }
      auto seg = data.subspan(p + 4, len - 2);
      if (m == kPPT) {
        if (seg.empty()) return base::Fail(errCutShort);
        t.hdr.ppt[seg[0]].assign(seg.begin() + 1, seg.end());
        t.hdr.hasPPT = true;
      } else if (auto err = cs.parseCommon(t.hdr, m, seg, tpsot == 0)) {
        return base::Fail(err);
      }
      p += 2 + len;
    }
    t.data.insert(t.data.end(), d + p, d + end);
    if (cs.ppm) {
      // PPM wins over PPT. A tile-part beyond the last record gets no headers, without an error.
      if (i < cs.ppm->size()) {
        const auto& e = (*cs.ppm)[i];
        t.heads.insert(t.heads.end(), e.begin(), e.end());
      }
    } else if (t.hdr.hasPPT) {
      for (const auto& [z, b] : t.hdr.ppt) t.heads.insert(t.heads.end(), b.begin(), b.end());
      // Emptied so that the next tile-part can number its segments afresh and these bytes are not
      // appended twice.
      t.hdr.ppt.clear();
    }
    ++t.parts;
    p = end;
  }
  return cs;
}

}  // namespace rasterkit::jpeg2000

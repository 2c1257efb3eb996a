// Helpers of the JPEG 2000 tests: source pictures, files from opj_compress,
// what opj_dump reports, hand-built codestreams and JP2 boxes, and the
// re-packing of an SOP/EPH codestream into PPT or PPM form.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "rasterkit/testsupport/peer.hpp"

namespace rasterkit::jpeg2000::testutil {

using Bytes = std::vector<uint8_t>;

inline std::string samplePath(const std::string& name) {
  const char* dir = std::getenv("QD_SAMPLES_DIR");
  return std::string(dir ? dir : "build-samples") + "/python3-glymur/usr/lib/python3/dist-packages/glymur/data/" +
         name;
}

// A photo-like w × h picture: smooth gradients, edges and some noise, as a
// binary PPM (channels 3) or PGM (channels 1), 8 bits.
inline Bytes photo(int w, int h, int channels = 3, uint32_t seed = 1) {
  std::string head = fmt::format("{}\n{} {}\n255\n", channels == 3 ? "P6" : "P5", w, h);
  Bytes b(head.begin(), head.end());
  uint32_t s = seed;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      for (int c = 0; c < channels; ++c) {
        s = s * 1664525u + 1013904223u;
        int v = (x * (3 + c) + y * (5 - c)) % 256;
        if ((x / 7 + y / 5 + c) % 3 == 0) v = 255 - v;
        v += int(s >> 28) - 8;
        b.push_back(uint8_t(std::clamp(v, 0, 255)));
      }
  return b;
}

inline void put16(Bytes& b, uint32_t v) { b.insert(b.end(), {uint8_t(v >> 8), uint8_t(v)}); }
inline void put32(Bytes& b, uint32_t v) {
  b.insert(b.end(), {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)});
}
inline Bytes cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A marker segment: marker, length (counting itself), contents.
inline Bytes seg(uint32_t marker, const Bytes& body) {
  Bytes b;
  put16(b, marker);
  put16(b, uint32_t(body.size() + 2));
  return cat(b, body);
}

// A JP2 box with a 4-byte length.
inline Bytes jbox(const std::string& typ, const Bytes& body) {
  Bytes b;
  put32(b, uint32_t(body.size() + 8));
  b.insert(b.end(), typ.begin(), typ.end());
  return cat(b, body);
}

// A JP2 file: signature, file type, header boxes, codestream.
inline Bytes jp2(const std::vector<Bytes>& headerBoxes, const Bytes& codestream, bool ihdr = true) {
  Bytes sig{0, 0, 0, 0x0C, 'j', 'P', ' ', ' ', 0x0D, 0x0A, 0x87, 0x0A};
  Bytes ftyp{'j', 'p', '2', ' ', 0, 0, 0, 0, 'j', 'p', '2', ' '};
  Bytes h;
  if (ihdr) h = jbox("ihdr", Bytes{0, 0, 0, 1, 0, 0, 0, 1, 0, 1, 7, 7, 0, 0});
  for (const auto& b : headerBoxes) h = cat(h, b);
  return cat(cat(cat(sig, jbox("ftyp", ftyp)), jbox("jp2h", h)), jbox("jp2c", codestream));
}

// SIZ contents for a w × h image at (x0, y0), one tile of tw × th at the
// origin unless told, and the components' Ssiz, XRsiz, YRsiz.
struct SizSpec {
  uint32_t w = 8, h = 8, x0 = 0, y0 = 0, tw = 8, th = 8, tx0 = 0, ty0 = 0;
  uint16_t rsiz = 0;
  std::vector<std::array<uint8_t, 3>> comps{{7, 1, 1}};
};
inline Bytes sizBody(const SizSpec& s) {
  Bytes b;
  put16(b, s.rsiz);
  for (uint32_t v : {s.w, s.h, s.x0, s.y0, s.tw, s.th, s.tx0, s.ty0}) put32(b, v);
  put16(b, uint32_t(s.comps.size()));
  for (const auto& c : s.comps) b.insert(b.end(), c.begin(), c.end());
  return b;
}
// COD contents: Scod, LRCP, layers, MCT off, NL, 64 × 64 blocks, style, 5/3.
inline Bytes codBody(int levels = 1, int layers = 1, uint8_t scod = 0, uint8_t xcb = 4, uint8_t ycb = 4,
                     uint8_t style = 0) {
  Bytes b{scod, 0};
  put16(b, uint32_t(layers));
  b.insert(b.end(), {0, uint8_t(levels), xcb, ycb, style, 1});
  return b;
}
// QCD contents: no quantization, guard bits 2, one exponent 8 per sub-band.
inline Bytes qcdBody(int bands = 4) {
  Bytes b{0x40};
  for (int i = 0; i < bands; ++i) b.push_back(8 << 3);
  return b;
}
inline Bytes sot(uint16_t tile, uint32_t psot, uint8_t tpsot, uint8_t tnsot = 0) {
  Bytes b;
  put16(b, 0xFF90);
  put16(b, 10);
  put16(b, tile);
  put32(b, psot);
  b.insert(b.end(), {tpsot, tnsot});
  return b;
}
// A tile-part: SOT, header segments, SOD and body, Psot filled in.
inline Bytes tilePart(uint16_t tile, uint8_t tpsot, const Bytes& hdr, const Bytes& body) {
  Bytes b = sot(tile, uint32_t(12 + hdr.size() + 2 + body.size()), tpsot);
  b = cat(b, hdr);
  put16(b, 0xFF93);
  return cat(b, body);
}
// SOC, SIZ, COD, QCD and then what follows.
inline Bytes mainHeader(const SizSpec& s = {}, const Bytes& extra = {}) {
  Bytes b{0xFF, 0x4F};
  b = cat(b, seg(0xFF51, sizBody(s)));
  b = cat(b, seg(0xFF52, codBody()));
  b = cat(b, seg(0xFF5C, qcdBody()));
  return cat(b, extra);
}

// What opj_dump -i says of the image.
struct DumpComp {
  int dx = 0, dy = 0, prec = 0, sgnd = 0;
};
struct Dump {
  int64_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  int numcomps = 0;
  std::vector<DumpComp> comps;
};
inline Dump opjDump(const std::string& path) {
  auto out = peer::run("opj_dump -i '" + path + "' 2>/dev/null");
  std::string s(out.begin(), out.end());
  Dump d;
  auto num = [&](const std::string& key, size_t from) -> std::pair<int64_t, size_t> {
    size_t p = s.find(key + "=", from);
    if (p == std::string::npos) return {-1, std::string::npos};
    p += key.size() + 1;
    return {std::stoll(s.substr(p)), p};
  };
  size_t p = 0;
  std::tie(d.x0, p) = num("x0", 0);
  d.y0 = num("y0", 0).first;
  d.x1 = num("x1", 0).first;
  d.y1 = num("y1", 0).first;
  d.numcomps = int(num("numcomps", 0).first);
  size_t at = s.find("numcomps");
  for (int c = 0; c < d.numcomps && at != std::string::npos; ++c) {
    at = s.find("component " + std::to_string(c) + " {", at);
    if (at == std::string::npos) break;
    DumpComp k;
    k.dx = int(num("dx", at).first);
    k.dy = int(num("dy", at).first);
    k.prec = int(num("prec", at).first);
    k.sgnd = int(num("sgnd", at).first);
    d.comps.push_back(k);
    ++at;
  }
  return d;
}

inline uint32_t be16(const uint8_t* p) { return uint32_t(p[0]) << 8 | p[1]; }
inline uint32_t be32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

// One tile-part of a codestream as a plain SOT walk finds it.
struct TilePart {
  int tile = 0, tpsot = 0;
  size_t start = 0, sod = 0, end = 0;  // SOT, first body byte, end
};
inline std::vector<TilePart> tileParts(const Bytes& cs, size_t* mainEnd = nullptr) {
  std::vector<TilePart> out;
  size_t p = 2;
  while (p + 4 <= cs.size() && be16(&cs[p]) != 0xFF90) p += 2 + be16(&cs[p + 2]);
  if (mainEnd) *mainEnd = p;
  while (p + 12 <= cs.size() && be16(&cs[p]) == 0xFF90) {
    TilePart t;
    t.start = p;
    t.tile = int(be16(&cs[p + 4]));
    t.tpsot = cs[p + 10];
    uint32_t psot = be32(&cs[p + 6]);
    t.end = psot ? p + psot : cs.size() - 2;
    size_t q = p + 12;
    while (be16(&cs[q]) != 0xFF93) q += 2 + be16(&cs[q + 2]);
    t.sod = q + 2;
    out.push_back(t);
    p = t.end;
  }
  return out;
}

// Splits a tile-part body written with SOP and EPH into packet headers (each
// ending with its EPH marker) and the rest (SOP segments and packet bodies).
inline void splitHeaders(const uint8_t* b, size_t n, Bytes& heads, Bytes& rest) {
  size_t p = 0;
  while (p < n) {
    if (p + 6 <= n && b[p] == 0xFF && b[p + 1] == 0x91) {
      rest.insert(rest.end(), b + p, b + p + 6);
      p += 6;
      size_t q = p;
      while (q + 1 < n && !(b[q] == 0xFF && b[q + 1] == 0x92)) ++q;
      heads.insert(heads.end(), b + p, b + std::min(n, q + 2));
      p = std::min(n, q + 2);
      continue;
    }
    rest.push_back(b[p++]);
  }
}

// The same codestream with its packet headers moved into PPT segments (one
// per tile-part) or into PPM records of the main header.
inline Bytes repack(const Bytes& cs, bool ppm) {
  size_t mainEnd = 0;
  auto parts = tileParts(cs, &mainEnd);
  Bytes mainHdr(cs.begin(), cs.begin() + std::ptrdiff_t(mainEnd));
  Bytes records, tps;
  std::map<int, int> zppt;  // the next Zppt of each tile: it counts over the tile's tile-parts
  for (const TilePart& t : parts) {
    Bytes heads, rest;
    splitHeaders(&cs[t.sod], t.end - t.sod, heads, rest);
    Bytes hdr(cs.begin() + std::ptrdiff_t(t.start + 12), cs.begin() + std::ptrdiff_t(t.sod - 2));
    if (ppm) {
      put32(records, uint32_t(heads.size()));
      records = cat(records, heads);
    } else {
      // Split into PPT segments of at most 65000 bytes, Zppt counting up.
      int& z = zppt[t.tile];
      for (size_t off = 0, first = 1; off < heads.size() || first; off += 65000, first = 0, ++z) {
        Bytes body{uint8_t(z)};
        body.insert(body.end(), heads.begin() + std::ptrdiff_t(off),
                    heads.begin() + std::ptrdiff_t(std::min(heads.size(), off + 65000)));
        hdr = cat(hdr, seg(0xFF61, body));
      }
    }
    tps = cat(tps, tilePart(uint16_t(t.tile), uint8_t(t.tpsot), hdr, rest));
  }
  if (ppm) {
    for (size_t off = 0, z = 0; off < records.size(); off += 65000, ++z) {
      Bytes body{uint8_t(z)};
      body.insert(body.end(), records.begin() + std::ptrdiff_t(off),
                  records.begin() + std::ptrdiff_t(std::min(records.size(), off + 65000)));
      mainHdr = cat(mainHdr, seg(0xFF60, body));
    }
  }
  Bytes out = cat(mainHdr, tps);
  put16(out, 0xFFD9);
  return out;
}

// A codestream of a w × h picture of comps 8-bit components whose few
// code-blocks with data lie scattered over it: 64 × 64 code-blocks, each
// alone in its precinct (64 × 64 at the lowest resolution, 128 × 128
// above), levels decomposition levels, one layer in LRCP order, 5/3 or 9/7,
// with the RCT or ICT when mct. Code-blocks are counted over the packets in
// order, band by band; block k carries data when k % every == 0: one
// cleanup pass of six bytes, which decode to some coefficients (a decoder
// takes any bytes). Every other packet is empty, so the codestream stays
// small however large the picture. withData, when given, counts the
// blocks with data. sub, when given, holds each component's sub-sampling
// (XRsiz, YRsiz).
inline Bytes scattered(uint32_t w, uint32_t h, int comps, bool reversible, bool mct, int levels, int every,
                       int* withData = nullptr, std::vector<std::array<uint8_t, 2>> sub = {}) {
  auto ceilDiv = [](int64_t a, int64_t b) { return a <= 0 ? -((-a) / b) : (a + b - 1) / b; };
  Bytes b{0xFF, 0x4F};
  SizSpec z;
  z.w = z.tw = w, z.h = z.th = h;
  sub.resize(size_t(comps), {1, 1});
  z.comps.clear();
  for (int c = 0; c < comps; ++c) z.comps.push_back({7, sub[size_t(c)][0], sub[size_t(c)][1]});
  b = cat(b, seg(0xFF51, sizBody(z)));
  Bytes cod{0x01, 0, 0, 1, uint8_t(mct), uint8_t(levels), 4, 4, 0, uint8_t(reversible)};
  for (int r = 0; r <= levels; ++r) cod.push_back(r == 0 ? 0x66 : 0x77);
  b = cat(b, seg(0xFF52, cod));
  Bytes qcd{uint8_t(reversible ? 0x40 : 0x42)};
  for (int i = 0; i < 3 * levels + 1; ++i) {
    if (reversible) {
      qcd.push_back(9 << 3);
    } else {
      put16(qcd, 9 << 11);
    }
  }
  b = cat(b, seg(0xFF5C, qcd));

  struct BitsOut {
    Bytes out;
    int n = 0;
    uint32_t cur = 0;
    void bit(int v) {
      cur = cur << 1 | uint32_t(v);
      if (++n == 8) out.push_back(uint8_t(cur)), n = 0, cur = 0;
    }
    void flush() {
      if (n) out.push_back(uint8_t(cur << (8 - n))), n = 0, cur = 0;
    }
  };
  Bytes packets;
  uint32_t seed = 7;
  int64_t k = 0;
  int count = 0;
  for (int r = 0; r <= levels; ++r)
    for (int c = 0; c < comps; ++c) {
      const int64_t cw = ceilDiv(w, sub[size_t(c)][0]), ch = ceilDiv(h, sub[size_t(c)][1]);
      const int64_t s = int64_t(1) << (levels - r);
      const int64_t rw = ceilDiv(cw, s), rh = ceilDiv(ch, s);
      const int ppx = r == 0 ? 6 : 7;
      const int64_t pw = ceilDiv(rw, int64_t(1) << ppx), ph = ceilDiv(rh, int64_t(1) << ppx);
      // Each band's end (its start is 0): LL, or HL, LH and HH.
      std::vector<std::pair<int64_t, int64_t>> ends;
      if (r == 0) {
        ends.push_back({rw, rh});
      } else {
        const int64_t half = s, full = 2 * s;
        for (int o = 1; o <= 3; ++o) {
          const int64_t ox = o & 1, oy = o >> 1;
          ends.push_back({ceilDiv(cw - ox * half, full), ceilDiv(ch - oy * half, full)});
        }
      }
      for (int64_t py = 0; py < ph; ++py)
        for (int64_t px = 0; px < pw; ++px) {
          std::vector<int> state;  // per band: -1 absent, 0 without data, 1 with
          for (const auto& [ex, ey] : ends) {
            if (px * 64 >= ex || py * 64 >= ey) {
              state.push_back(-1);
              continue;
            }
            state.push_back(k % every == 0 ? 1 : 0);
            ++k;
          }
          BitsOut hdr;
          Bytes body;
          if (std::find(state.begin(), state.end(), 1) == state.end()) {
            hdr.bit(0);
          } else {
            hdr.bit(1);
            for (int st : state) {
              if (st < 0) continue;
              hdr.bit(st);  // inclusion (a one-leaf tag tree)
              if (!st) continue;
              for (int v : {0, 0, 1}) hdr.bit(v);     // two zero bit-planes
              hdr.bit(0);                             // one pass
              hdr.bit(0);                             // Lblock stays 3
              for (int v : {1, 1, 0}) hdr.bit(v);     // six bytes
              for (int i = 0; i < 6; ++i) {
                seed = seed * 1664525u + 1013904223u;
                body.push_back(uint8_t((seed >> 24) % 0xFF));
              }
              ++count;
            }
          }
          hdr.flush();
          packets = cat(cat(packets, hdr.out), body);
        }
    }
  if (withData) *withData = count;
  b = cat(b, tilePart(0, 0, {}, packets));
  put16(b, 0xFFD9);
  return b;
}

}  // namespace rasterkit::jpeg2000::testutil

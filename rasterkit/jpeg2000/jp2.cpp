/*
 * Splits JP2 bytes into boxes, reads the header boxes into plain values and uses them to rearrange
 * decoded components. Control starts in readJP2, which checks the signature, walks the top-level
 * boxes and hands the jp2h contents to readJP2Header, which walks the boxes nested there in the
 * same way. Box contents and the returned codestream are views into the input, so the caller must
 * keep those bytes alive. After the codestream is decoded, apply asks layout which components to
 * show and only then builds planes, so layout alone can answer questions about the result without
 * any samples. syccToRGB stands apart and converts a single pixel.
 */
#include "rasterkit/jpeg2000/jp2.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "pkg/base/quote.hpp"
#include "rasterkit/format/format.hpp"

namespace rasterkit::jpeg2000 {

namespace {

uint32_t be16(const uint8_t* p) { return uint32_t(p[0]) << 8 | p[1]; }
// The bytes are widened before the shift, since a byte of 0x80 or more shifted by 24 would not fit
// a signed int.
uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

const base::Error errBoxShort = base::Error::New("jpeg2000: a JP2 box is cut short");

}  // namespace

bool hasSignature(std::span<const uint8_t> data) {
  return data.size() >= 12 && std::memcmp(data.data(), kSignature, 12) == 0;
}

// Walks the boxes at one level only; nested boxes need another call on the contents. Each step
// moves on by at least the 8 header bytes, so the loop ends, and empty input gives an empty list.
base::Result<std::vector<box>> boxes(std::span<const uint8_t> data) {
  std::vector<box> out;
  size_t p = 0;
  while (p < data.size()) {
    size_t left = data.size() - p;
    if (left < 8) return base::Fail(errBoxShort);
    uint64_t lbox = be32(&data[p]);
    std::string typ(reinterpret_cast<const char*>(&data[p + 4]), 4);
    int64_t len;
    size_t hdr = 8;
    if (lbox == 1) {
      if (left < 16) return base::Fail(errBoxShort);
      // An extended length of 2^63 or more turns negative here and is then refused by the check
      // against hdr.
      len = int64_t(uint64_t(be32(&data[p + 8])) << 32 | be32(&data[p + 12]));
      hdr = 16;
    } else if (lbox == 0) {
      len = int64_t(left);
    } else {
      len = int64_t(lbox);
    }
    if (len < int64_t(hdr)) {
      return base::Fail(fmt::format("jpeg2000: JP2 box {} of length {}", base::Quote(typ), len));
    }
    // A length past the end is cut to what is left: a box that claims 99 bytes with 9 left keeps 1
    // byte of contents after its header.
    size_t take = uint64_t(len) > left ? left : size_t(len);
    out.push_back({typ, data.subspan(p + hdr, take - hdr)});
    p += take;
  }
  return out;
}

// Takes the contents of the jp2h box, not the box itself. Unknown box types are skipped, and
// fields whose box is absent keep their defaults.
base::Result<jp2Header> readJP2Header(std::span<const uint8_t> data) {
  auto bs = boxes(data);
  if (!bs) return base::Fail(bs.error());
  jp2Header h;
  bool haveColr = false;
  for (const box& b : *bs) {
    const uint8_t* d = b.data.data();
    size_t n = b.data.size();
    if (b.typ == "ihdr") {
      if (n < 14) return base::Fail("jpeg2000: an Image Header box is cut short");
      h.height = be32(d);
      h.width = be32(d + 4);
      h.nc = int(be16(d + 8));
    } else if (b.typ == "colr") {
      // The first colr box with at least 3 bytes decides the colour, even when its value is not
      // one known here; a shorter one does not count as the first.
      if (haveColr || n < 3) continue;
      haveColr = true;
      if (d[0] == 1) {
        if (n >= 7) {
          uint32_t cs = be32(d + 3);
          h.colour = cs == 16 ? SpaceSRGB : cs == 17 ? SpaceGreyscale : cs == 18 ? SpaceSYCC : SpaceUnspecified;
        }
      } else if (d[0] == 2) {
        h.colour = SpaceICC;
      }
    } else if (b.typ == "pclr") {
      if (n < 3) return base::Fail("jpeg2000: a Palette box is cut short");
      int ne = int(be16(d)), npc = d[2];
      if (ne < 1 || ne > 1024 || npc < 1 || n < 3 + size_t(npc)) {
        return base::Fail(fmt::format("jpeg2000: a palette of {} entries and {} columns", ne, npc));
      }
      palette pal;
      pal.entries = ne;
      size_t rowBytes = 0;
      for (int c = 0; c < npc; ++c) {
        // The low seven bits hold the depth less one and the top bit the sign, so 0x8B means 12
        // bits, signed.
        int bits = (d[3 + c] & 0x7F) + 1;
        if (bits > 32) return base::Fail("jpeg2000: a palette of more than 32 bits");
        pal.bits.push_back(bits);
        pal.sgnd.push_back(d[3 + c] & 0x80);
        rowBytes += size_t(bits + 7) / 8;
      }
      size_t p = 3 + size_t(npc);
      // Dividing avoids a product of entries and row size. rowBytes is at least 1 because npc is,
      // and n - p cannot go below zero after the earlier size check.
      if ((n - p) / rowBytes < size_t(ne)) return base::Fail("jpeg2000: a Palette box is cut short");
      pal.values.assign(size_t(npc), std::vector<int32_t>(size_t(ne)));
      for (int e = 0; e < ne; ++e) {
        for (int c = 0; c < npc; ++c) {
          int bits = pal.bits[size_t(c)];
          uint64_t v = 0;
          for (int k = 0; k < (bits + 7) / 8; ++k) v = v << 8 | d[p++];
          int64_t s = int64_t(v);
          // Sign extension by hand: the 12-bit value 0x800 is 2048, its bit 11 is set, and 2048 -
          // 4096 gives -2048.
          if (pal.sgnd[size_t(c)] && (v >> (bits - 1) & 1)) s -= int64_t(1) << bits;
          // A 32-bit unsigned value wraps here; apply refuses such a column.
          pal.values[size_t(c)][size_t(e)] = int32_t(uint32_t(uint64_t(s)));
        }
      }
      h.pal = std::move(pal);
    } else if (b.typ == "cmap") {
      for (size_t p = 0; p + 4 <= n; p += 4) h.cmap.push_back({int(be16(d + p)), d[p + 2], d[p + 3]});
    } else if (b.typ == "cdef") {
      if (n < 2) continue;
      size_t count = be16(d);
      for (size_t i = 0, p = 2; i < count && p + 6 <= n; ++i, p += 6) {
        h.cdef.push_back({int(be16(d + p)), int(be16(d + p + 2)), int(be16(d + p + 4))});
      }
    }
  }
  return h;
}

// The first jp2h and the first jp2c box are used, in whichever order they come; later ones are
// ignored.
base::Result<Jp2File> readJP2(std::span<const uint8_t> data) {
  if (!hasSignature(data)) return base::Fail("jpeg2000: not a JP2 file (no signature box)");
  auto bs = boxes(data);
  if (!bs) return base::Fail(bs.error());
  std::optional<jp2Header> hdr;
  std::optional<std::span<const uint8_t>> cs;
  for (const box& b : *bs) {
    if (b.typ == "jp2c" && !cs) {
      cs = b.data;
    } else if (b.typ == "jp2h" && !hdr) {
      auto h = readJP2Header(b.data);
      if (!h) return base::Fail(h.error());
      hdr = std::move(*h);
    }
  }
  if (!hdr || !cs) return base::Fail("jpeg2000: a JP2 file without a header or a codestream");
  return Jp2File{std::move(*hdr), *cs};
}

// Starts with the n components as they are, lets cmap replace that list, then lets cdef reorder
// it. Without a palette the cmap entries are not used.
base::Result<Jp2Layout> jp2Header::layout(int n) const {
  Jp2Layout out;
  out.colour = {colour, -1, false};
  for (int c = 0; c < n; ++c) out.comps.push_back({c, -1});
  if (pal && !cmap.empty()) {
    std::vector<ShownComponent> comps;
    int cols = int(pal->bits.size());
    for (const cmapEntry& e : cmap) {
      if (e.cmp >= n) return base::Fail(fmt::format("jpeg2000: cmap names component {} of {}", e.cmp, n));
      if (e.mtyp == 0) {
        comps.push_back({e.cmp, -1});
        continue;
      }
      if (e.pcol >= cols) {
        return base::Fail(fmt::format("jpeg2000: cmap names palette column {} of {}", e.pcol, cols));
      }
      int bits = pal->bits[size_t(e.pcol)];
      // A signed 32-bit column passes, because its values fit the signed 32-bit samples of a
      // plane.
      if (!pal->sgnd[size_t(e.pcol)] && bits > kMaxDecodedBits) {
        return base::Fail(fmt::format("jpeg2000: component {} has {} bits; at most {} are decoded", comps.size(),
                                      bits, kMaxDecodedBits));
      }
      comps.push_back({e.cmp, e.pcol});
    }
    out.comps = std::move(comps);
  }
  if (!cdef.empty()) {
    int m = int(out.comps.size());
    std::vector<int> colourOf(size_t(m) + 1, -1);  // by Asoc, 1 … m
    int opacity = -1;
    bool premult = false;
    for (const cdefEntry& e : cdef) {
      // Channel numbers count the components after cmap, so they are checked against m and not n.
      if (e.cn >= m) continue;
      if (e.typ == 0 && e.asoc >= 1 && e.asoc <= 65534) {
        if (e.asoc <= m) colourOf[size_t(e.asoc)] = e.cn;
      } else if ((e.typ == 1 || e.typ == 2) && opacity < 0) {
        opacity = e.cn;
        premult = e.typ == 2;
      }
    }
    std::vector<ShownComponent> list;
    // Colours come out by rising association and gaps close up. With no colour channel the list
    // stays empty, and the opacity entry is dropped too.
    for (int a = 1; a <= m; ++a) {
      if (colourOf[size_t(a)] >= 0) list.push_back(out.comps[size_t(colourOf[size_t(a)])]);
    }
    if (!list.empty()) {
      if (opacity >= 0) {
        out.colour.Alpha = int(list.size());
        out.colour.Premultiplied = premult;
        list.push_back(out.comps[size_t(opacity)]);
      }
      out.comps = std::move(list);
    }
  }
  return out;
}

// The new components are gathered in comps and img is changed only at the end, so an error from
// layout or newPlane leaves it as it was.
base::Error jp2Header::apply(Image& img, format::Budget& budget) const {
  auto l = layout(int(img.Components.size()));
  if (!l) return l.error();
  std::vector<Component> comps;
  // A component shown twice through the same palette column shares one plane.
  std::vector<std::pair<ShownComponent, size_t>> made;
  for (const ShownComponent& s : l->comps) {
    const Component& src = img.Components[size_t(s.cmp)];
    if (s.pcol < 0) {
      comps.push_back(src);
      continue;
    }
    auto same = std::find_if(made.begin(), made.end(),
                             [&](const auto& m) { return m.first.cmp == s.cmp && m.first.pcol == s.pcol; });
    if (same != made.end()) {
      comps.push_back(comps[same->second]);
      continue;
    }
    made.push_back({s, comps.size()});
    Component c = src;
    c.Precision = pal->bits[size_t(s.pcol)];
    c.Signed = pal->sgnd[size_t(s.pcol)];
    const auto& col = pal->values[size_t(s.pcol)];
    int32_t last = int32_t(col.size()) - 1;
    // Samples outside the palette use its nearest end: with 3 entries, -5 reads entry 0 and 9
    // reads entry 2.
    auto map = [&](int32_t v) { return col[size_t(std::clamp(v, int32_t(0), last))]; };
    if (!src.Data) {  // an unmade plane maps to another
      c.Fill = map(src.Fill);
      if (src.Classes) {
        // The classes are copied before their values are mapped, since other components may share
        // the source's object.
        auto k = std::make_shared<PlaneClasses>(*src.Classes);
        for (int32_t& v : k->Values) v = map(v);
        c.Classes = std::move(k);
      }
      comps.push_back(std::move(c));
      continue;
    }
    size_t n = src.Data->size();
    auto plane = newPlane(budget, n);
    if (!plane) return plane.error();
    const int32_t* in = n ? src.Data->data() : nullptr;
    int32_t* out = (*plane)->data();
    for (size_t i = 0; i < n; ++i) out[i] = map(in[i]);
    c.Data = std::move(*plane);
    comps.push_back(std::move(c));
  }
  img.Components = std::move(comps);
  img.Colour = l->colour;
  return {};
}

Rgb16 syccToRGB(uint16_t y, uint16_t cb, uint16_t cr) {
  double Y = y, Cb = double(cb) - 32768, Cr = double(cr) - 32768;
  // Adding 0.5 makes the cast round to nearest. Clamping must come before the cast, as converting
  // an out-of-range double to uint16_t is undefined.
  auto clamp = [](double v) { return uint16_t(std::clamp(v + 0.5, 0.0, 65535.0)); };
  return {clamp(Y + 1.402 * Cr), clamp(Y - 0.344136 * Cb - 0.714136 * Cr), clamp(Y + 1.772 * Cb)};
}

}  // namespace rasterkit::jpeg2000

// JPEG 2000 decoding: whole decodes under lowered caps. The first byte picks
// the form: the input as a codestream or JP2 file as it is, or a small valid
// main header built from the first bytes (sizes, levels, code-block size and
// style, progression, layers, SOP/EPH, quantization style, guard bits and
// steps, an ROI shift up to 31, PPT) followed by the rest as tile data, so
// that the fuzzer spends its time in the packets, tier 1 and the
// transforms. Nothing may crash, overflow or hang. A built codestream's
// pixels are also decoded straight from its tiles (Decode, now and then by
// strips of a few rows) and handed over as rows (DecodeRows): where both
// the planes and these succeed, they must agree to the bit.
#include <cstddef>
#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

#include "rasterkit/format/format.hpp"
#include "rasterkit/jpeg2000/jpeg2000.hpp"
#include "rasterkit/jpeg2000/tier2.hpp"
#include "rasterkit/platform/services.hpp"

namespace {

using namespace rasterkit;
using Bytes = std::vector<uint8_t>;

void put16(Bytes& b, uint32_t v) { b.insert(b.end(), {uint8_t(v >> 8), uint8_t(v)}); }
void put32(Bytes& b, uint32_t v) {
  b.insert(b.end(), {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)});
}
void seg(Bytes& out, uint32_t marker, const Bytes& body) {
  put16(out, marker);
  put16(out, uint32_t(body.size() + 2));
  out.insert(out.end(), body.begin(), body.end());
}

Bytes built(std::span<const uint8_t> in) {
  size_t k = 0;
  auto next = [&]() -> uint8_t { return k < in.size() ? in[k++] : 0; };
  Bytes cs{0xFF, 0x4F};
  uint32_t w = 1 + next() % 64, h = 1 + next() % 64, x0 = next() % 4, y0 = next() % 4;
  uint32_t tw = 1 + next() % 64, th = 1 + next() % 64;
  int ncomp = 1 + next() % 3;
  Bytes siz;
  put16(siz, 0);
  for (uint32_t v : {w + x0, h + y0, x0, y0, tw, th, 0u, 0u}) put32(siz, v);
  put16(siz, uint32_t(ncomp));
  for (int c = 0; c < ncomp; ++c) {
    uint8_t s = next();
    siz.insert(siz.end(), {uint8_t((s & 0x80) | (s % 16)), uint8_t(1 + next() % 3), uint8_t(1 + next() % 3)});
  }
  seg(cs, 0xFF51, siz);
  uint8_t scod = next() & 0x07, prog = next() % 5, layers = 1 + next() % 4, mct = next() & 1;
  uint8_t levels = next() % 6, xcb = next() % 5, ycb = next() % 5, style = next() & 0x3F, rev = next() & 1;
  Bytes cod{scod, prog, 0, layers, mct, levels, xcb, ycb, style, rev};
  if (scod & 1)
    for (int r = 0; r <= levels; ++r) cod.push_back(uint8_t(next() | 0x11));
  seg(cs, 0xFF52, cod);
  uint8_t sq = next();
  Bytes qcd{uint8_t((sq & 0xE0) | (sq % 3))};
  int steps = 1 + next() % 20;
  for (int i = 0; i < steps; ++i) {
    if (sq % 3 == 0) {
      qcd.push_back(next());
    } else {
      qcd.push_back(next()), qcd.push_back(next());
    }
  }
  seg(cs, 0xFF5C, qcd);
  if (next() & 1) seg(cs, 0xFF5E, Bytes{0, 0, uint8_t(next() % 32)});
  bool ppt = next() & 1;
  Bytes rest(in.begin() + std::ptrdiff_t(std::min(k, in.size())), in.end());
  Bytes tp;
  if (ppt) {
    size_t half = rest.size() / 2;
    Bytes body{0};
    body.insert(body.end(), rest.begin(), rest.begin() + std::ptrdiff_t(half));
    seg(tp, 0xFF61, body);
    rest.erase(rest.begin(), rest.begin() + std::ptrdiff_t(half));
  }
  put16(cs, 0xFF90);
  put16(cs, 10);
  put16(cs, 0);
  put32(cs, uint32_t(12 + tp.size() + 2 + rest.size()));
  cs.insert(cs.end(), {0, 1});
  cs.insert(cs.end(), tp.begin(), tp.end());
  put16(cs, 0xFF93);
  cs.insert(cs.end(), rest.begin(), rest.end());
  return cs;
}

// The samples DecodeRows hands over, each component at the image's size.
struct Collected final : jpeg2000::SampleRows {
  int64_t w = 0;
  mutable std::vector<std::vector<int32_t>> comps;
  base::Error Begin(const jpeg2000::Image& l) override {
    w = l.Width;
    comps.assign(l.Components.size(), std::vector<int32_t>(size_t(l.Width * l.Height)));
    return {};
  }
  void Put(int64_t y, int64_t x, int64_t n, const int32_t* const* rows) const override {
    for (size_t c = 0; c < comps.size(); ++c)
      for (int64_t i = 0; i < n; ++i) comps[c][size_t(y * w + x + i)] = rows[c][i];
  }
  void Copy(int64_t from, int64_t to, int64_t x, int64_t n) const override {
    for (auto& k : comps)
      for (int64_t i = 0; i < n; ++i) k[size_t(to * w + x + i)] = k[size_t(from * w + x + i)];
  }
};

// Decode and DecodeRows against the planes.
void crossCheck(std::span<const uint8_t> cs, const jpeg2000::Image& planes, const image::Image& want, uint8_t how) {
  const size_t from = jpeg2000::stripsFrom.load();
  if (how & 1) jpeg2000::stripsFrom = 0, jpeg2000::stripRows = 1 + (how >> 1) % 9;
  auto got = jpeg2000::Decode(cs);
  platform::Context ctx;
  Collected rows;
  const base::Error err = jpeg2000::DecodeRows(ctx, cs, false, rows);
  jpeg2000::stripsFrom = from, jpeg2000::stripRows = 0;
  if (got) {
    const image::Rectangle r = want.Bounds();
    if ((*got)->Bounds() != r || (*got)->ColorModel() != want.ColorModel()) __builtin_trap();
    for (int y = r.Min.Y; y < r.Max.Y; ++y)
      for (int x = r.Min.X; x < r.Max.X; ++x)
        if ((*got)->At(x, y) != want.At(x, y)) __builtin_trap();
  }
  if (!err) {
    if (rows.comps.size() != planes.Components.size()) __builtin_trap();
    for (size_t c = 0; c < rows.comps.size(); ++c) {
      const jpeg2000::Component& k = planes.Components[c];
      for (int64_t y = 0; y < planes.Height; ++y)
        for (int64_t x = 0; x < planes.Width; ++x) {
          const int32_t v = k.Width && k.Height ? (*k.Data)[size_t(std::min(y / k.DY, k.Height - 1) * k.Width +
                                                                   std::min(x / k.DX, k.Width - 1))]
                                                : 0;
          if (rows.comps[c][size_t(y * planes.Width + x)] != v) __builtin_trap();
        }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  format::MaxPixels = 1 << 16;
  format::MaxDecodeBytes = 64u << 20;
  platform::Workers = 2;
  if (size == 0) return 0;
  std::span<const uint8_t> in(data + 1, size - 1);
  platform::Context ctx;
  if (data[0] & 1) {
    Bytes cs = built(in);
    auto img = jpeg2000::DecodeCodestream(ctx, cs);
    if (img) {
      auto out = jpeg2000::ToImage(*img);
      if (!out) __builtin_trap();
      crossCheck(cs, *img, **out, size > 1 ? data[size - 1] : 0);
    }
  } else {
    auto img = jpeg2000::Decode(in);
    (void)img;
  }
  return 0;
}

// The entry points: whole-file decoding, the configuration, the tile loop
// and the platform image of the decoded planes.
#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "rasterkit/format/format.hpp"
#include "rasterkit/jpeg2000/codestream.hpp"
#include "rasterkit/jpeg2000/jp2.hpp"
#include "rasterkit/jpeg2000/jpeg2000.hpp"
#include "rasterkit/jpeg2000/pool.hpp"
#include "rasterkit/jpeg2000/tier2.hpp"

namespace rasterkit::jpeg2000 {

namespace {

int64_t ceilDiv(int64_t a, int64_t b) { return (a + b - 1) / b; }

// A parsed codestream and its image, whose planes are not made yet.
struct ParsedImage {
  codestream cs;
  Image img;
};

base::Result<ParsedImage> parseImage(std::span<const uint8_t> data) {
  auto parsed = parseCodestream(data);
  if (!parsed) return base::Fail(parsed.error());
  ParsedImage out{std::move(*parsed), {}};
  const codestream& cs = out.cs;
  const siz& z = cs.siz_;
  Image& img = out.img;
  img.Width = z.xsiz - z.xo;
  img.Height = z.ysiz - z.yo;
  img.X0 = z.xo;
  img.Y0 = z.yo;
  if (auto err = format::CheckSize(img.Width, img.Height)) return base::Fail(base::Error::Wrap("jpeg2000", err));
  // Planes hold signed 32-bit samples: deeper components would be corrupted
  // by the store's clamp, so they are refused before anything is allocated.
  for (size_t c = 0; c < z.comps.size(); ++c) {
    if (z.comps[c].prec > kMaxDecodedBits) {
      return base::Fail(fmt::format("jpeg2000: component {} has {} bits; at most {} are decoded", c,
                                    z.comps[c].prec, kMaxDecodedBits));
    }
  }
  const int64_t maxSamples = 4 * format::MaxPixels.load();
  int64_t total = 0;
  for (size_t c = 0; c < z.comps.size(); ++c) {
    const compSiz& k = z.comps[c];
    Component comp;
    comp.DX = k.dx;
    comp.DY = k.dy;
    comp.Width = ceilDiv(z.xsiz, k.dx) - ceilDiv(z.xo, k.dx);
    comp.Height = ceilDiv(z.ysiz, k.dy) - ceilDiv(z.yo, k.dy);
    comp.Precision = k.prec;
    comp.Signed = k.sgnd;
    total += comp.Width * comp.Height;
    if (total > maxSamples) {
      return base::Fail(fmt::format("jpeg2000: {} components of {} × {} samples: too many", c + 1, comp.Width,
                                    comp.Height));
    }
    img.Components.push_back(std::move(comp));
  }
  return out;
}

// Decodes the tiles into img's planes, or, given out, into its pixels.
base::Error decodeInto(const platform::Context& ctx, const codestream& cs, Image& img, format::Budget& budget,
                       const PixelRows* out) {
  // The planes are made as tiles need them (LazyPlanes). Tiles with data
  // write every sample of their part of each plane, so a plane is cleared
  // only when some tile has none.
  const bool covered = std::all_of(cs.tiles.begin(), cs.tiles.end(), [](const auto& t) { return bool(t); });
  LazyPlanes planes(img.Components.size(), covered);
  // One pool of workers for the whole decode, each with its tier-1 state.
  const unsigned workers = workerCount();
  if (auto err = budget.Reserve(workers * sizeof(t1) + workers * t1::kArrayBytes)) return err;
  DecodePool pool(workers);
  return decodeTiles(cs, ctx, img, planes, budget, pool, out);
}

base::Result<Image> decodeCodestream(const platform::Context& ctx, std::span<const uint8_t> data,
                                     format::Budget& budget) {
  auto p = parseImage(data);
  if (!p) return base::Fail(p.error());
  if (auto err = decodeInto(ctx, p->cs, p->img, budget, nullptr)) return base::Fail(err);
  return std::move(p->img);
}

// Makes the planes left unmade, for callers that read Data.
base::Error makePlanes(Image& img, format::Budget& budget) {
  for (Component& comp : img.Components) {
    if (comp.Data) continue;
    const bool fill = comp.Classes || comp.Fill != 0;
    auto p = newPlane(budget, size_t(comp.Width * comp.Height), !fill);
    if (!p) return p.error();
    if (comp.Classes) {
      expandClasses(*comp.Classes, (*p)->data(), comp.Width);
    } else if (fill) {
      std::fill((*p)->begin(), (*p)->end(), comp.Fill);
    }
    comp.Data = std::move(*p);
    comp.Classes = nullptr;
  }
  return {};
}

base::Result<Image> decodeJP2(const platform::Context& ctx, std::span<const uint8_t> data, format::Budget& budget) {
  auto f = readJP2(data);
  if (!f) return base::Fail(f.error());
  auto img = decodeCodestream(ctx, f->codestream, budget);
  if (!img) return img;
  if (auto err = f->hdr.apply(*img, budget)) return base::Fail(err);
  return img;
}

// The Image a decode gives, without planes: the codestream's components
// as the JP2 header shows them (layout), their precision and sign those of
// the palette columns they go through.
struct ShownImage {
  Image shell;
  Jp2Layout layout;
};
base::Result<ShownImage> showing(const Image& decoded, const Jp2File* f) {
  ShownImage out;
  for (int c = 0; c < int(decoded.Components.size()); ++c) out.layout.comps.push_back({c, -1});
  if (f) {
    auto l = f->hdr.layout(int(decoded.Components.size()));
    if (!l) return base::Fail(l.error());
    out.layout = std::move(*l);
  }
  Image& shell = out.shell;
  shell.Width = decoded.Width, shell.Height = decoded.Height, shell.X0 = decoded.X0, shell.Y0 = decoded.Y0;
  shell.Colour = out.layout.colour;
  for (const ShownComponent& k : out.layout.comps) {
    Component c = decoded.Components[size_t(k.cmp)];
    if (k.pcol >= 0) {
      c.Precision = f->hdr.pal->bits[size_t(k.pcol)];
      c.Signed = f->hdr.pal->sgnd[size_t(k.pcol)];
    }
    shell.Components.push_back(std::move(c));
  }
  return out;
}

// The 16-bit value of each sample of a component: (⌊m/2⌋ + clamp(s) × 65535) / m.
struct Scaler {
  int64_t offset = 0, m = 1;
  std::vector<uint16_t> lut;  // for precisions up to 16, indexed by s + offset
  Scaler() = default;
  explicit Scaler(const Component& c) {
    m = (int64_t(1) << c.Precision) - 1;
    offset = c.Signed ? int64_t(1) << (c.Precision - 1) : 0;
    if (c.Precision <= 16) {
      lut.resize(size_t(m) + 1);
      for (int64_t v = 0; v <= m; ++v) lut[size_t(v)] = uint16_t((m / 2 + v * 65535) / m);
    }
  }
  uint16_t operator()(int32_t s) const {
    int64_t v = std::clamp(int64_t(s) + offset, int64_t(0), m);
    return lut.empty() ? uint16_t((m / 2 + v * 65535) / m) : lut[size_t(v)];
  }
};

// One component as seen at each image pixel: the column and row it reads.
struct Sampler {
  const Component* c = nullptr;
  std::vector<int64_t> col;
  Scaler sc;
  uint16_t flat = 0;  // the value of every pixel when there is no row to read
  Sampler(const Component& comp, int64_t width) : c(&comp), sc(comp) {
    if (comp.Width > 0 && comp.Height > 0) {
      if (!comp.Data && !comp.Classes) {
        flat = sc(comp.Fill);
        return;
      }
      col.resize(size_t(width));
      for (int64_t x = 0; x < width; ++x) col[size_t(x)] = std::min(x / comp.DX, comp.Width - 1);
      // Of classes: a row is its class's row of values, read by column class.
      if (!comp.Data)
        for (int64_t& k : col) k = comp.Classes->Columns[size_t(k)];
    }
  }
  // A row pointer for image row y, or null when the component is empty or
  // of one value.
  const int32_t* row(int64_t y) const {
    if (col.empty()) return nullptr;
    const int64_t r = std::min(y / c->DY, c->Height - 1);
    if (!c->Data) return c->Classes->Values.data() + int64_t(c->Classes->Rows[size_t(r)]) * c->Classes->Stride;
    return c->Data->data() + r * c->Width;
  }
  uint16_t at(const int32_t* r, int64_t x) const { return r ? sc(r[col[size_t(x)]]) : flat; }
  // Whether every pixel has the same value.
  bool uniform() const { return col.empty(); }
};

// The 16-bit value of a shown component from a codestream sample: scaled,
// or looked up through a palette column (the palette's values scaled).
struct Channel {
  Scaler sc;
  std::vector<uint16_t> pal;  // by index, when through a palette
  Channel() = default;
  Channel(const Component& shown, const std::vector<int32_t>* column) : sc(shown) {
    if (column)
      for (int32_t v : *column) pal.push_back(sc(v));
  }
  uint16_t operator()(int32_t s) const {
    return pal.empty() ? sc(s) : pal[size_t(std::clamp(s, int32_t(0), int32_t(pal.size()) - 1))];
  }
};

// One row of 8-bit RGBA from three full-size unsigned 8-bit planes (the
// pointers do not overlap, so the loop is vectorised).
void packRow(uint8_t* __restrict p, const int32_t* __restrict r0, const int32_t* __restrict r1,
             const int32_t* __restrict r2, int64_t w) {
  for (int64_t x = 0; x < w; ++x) {
    p[4 * x] = uint8_t(std::clamp(r0[x], 0, 255));
    p[4 * x + 1] = uint8_t(std::clamp(r1[x], 0, 255));
    p[4 * x + 2] = uint8_t(std::clamp(r2[x], 0, 255));
    p[4 * x + 3] = 255;
  }
}

// Runs fn(y0, y1) over rows [0, h) in spans, one per worker, the first on
// the calling thread (the rows of the platform image are independent).
template <class Fn>
void forRows(int64_t h, Fn fn) {
  const int64_t parts = std::clamp<int64_t>(h / 64, 1, workerCount());
  const int64_t step = (h + parts - 1) / parts;
  std::vector<std::jthread> others;
  for (int64_t p = 1; p < parts; ++p) {
    const int64_t y0 = std::min(h, p * step), y1 = std::min(h, (p + 1) * step);
    try {
      others.emplace_back([&fn, y0, y1] { fn(y0, y1); });
    } catch (const std::system_error&) {
      fn(y0, y1);  // no thread to be had: done here
    }
  }
  fn(0, std::min(h, step));
}

// Fills the h rows of out, rowBytes each, with fill(y0, y1); when every
// row is the same (same), only the first is made and copied to the others.
template <class Out, class Fn>
void fillRows(Out& out, int64_t h, size_t rowBytes, bool same, Fn fill) {
  if (!same || h < 2) return forRows(h, fill);
  fill(0, 1);
  const uint8_t* first = out->Row(0);
  forRows(h - 1, [&](int64_t y0, int64_t y1) {
    for (int64_t y = y0 + 1; y < y1 + 1; ++y) std::memcpy(out->Row(int(y)), first, rowBytes);
  });
}

// The platform image that ToImage would make of an Image, written row by
// row from each tile's pixels (PixelRows) with ToImage's conversions.
class ImageRows final : public PixelRows {
 public:
  // shell: the Image's components as ToImage sees them (after the JP2
  // header), without planes; shown[i]: the codestream component and
  // palette column that shell.Components[i] is made of.
  static base::Result<std::unique_ptr<ImageRows>> make(const Image& shell, const std::vector<ShownComponent>& shown,
                                                       const palette* pal, format::Budget& budget) {
    auto o = std::unique_ptr<ImageRows>(new ImageRows);
    const int n = int(shell.Components.size());
    if (n == 0) return base::Fail("jpeg2000: the image has no components");
    int a = shell.Colour.Alpha;
    if (shell.Colour.Space == SpaceUnspecified && a == -1) {
      if (n == 2) a = 1;
      if (n == 4) a = 3;
    }
    const int colours = a >= 0 ? a : n;
    o->grey_ = colours <= 2 || shell.Colour.Space == SpaceGreyscale;
    bool deep = false;
    for (const Component& c : shell.Components) deep = deep || c.Precision > 8;
    if (!o->grey_ && n < 3) o->grey_ = true;
    auto use = [&](int slot, int i) {
      const ShownComponent& k = shown[size_t(i)];
      o->slot_[slot] = k.cmp;
      o->ch_[slot] = Channel(shell.Components[size_t(i)], k.pcol >= 0 ? &pal->values[size_t(k.pcol)] : nullptr);
    };
    use(0, 0);
    if (!o->grey_) use(1, 1), use(2, 2);
    if (a >= 0 && a < n) use(3, a);
    o->sycc_ = shell.Colour.Space == SpaceSYCC && !o->grey_;
    const image::Rectangle r = image::Rect(0, 0, int(shell.Width), int(shell.Height));
    auto take = [&](auto made, Kind k, size_t bytes) -> base::Error {
      if (!made) return made.error();
      o->kind_ = k, o->bytes_ = bytes;
      o->base_ = (*made)->Pix().data(), o->stride_ = size_t((*made)->Stride());
      o->image = *made;
      return {};
    };
    base::Error err;
    if (o->grey_ && a == -1) {
      err = deep ? take(budget.Image<image::Gray16>(r), grey16, 2) : take(budget.Image<image::Gray>(r), grey8, 1);
    } else if (deep) {
      err = take(budget.Image<image::NRGBA64>(r), rgba64, 8);
    } else {
      err = take(budget.Image<image::NRGBA>(r), rgba8, 4);
      // Unsigned 8-bit colours: the 16-bit value's top byte is the sample
      // clamped to 0 … 255.
      auto plain = [&](int i) {
        const Component& c = shell.Components[size_t(i)];
        return c.Precision == 8 && !c.Signed && shown[size_t(i)].pcol < 0;
      };
      o->plain_ = !o->grey_ && !o->sycc_ && o->slot_[3] < 0 && plain(0) && plain(1) && plain(2);
    }
    if (err) return base::Fail(err);
    return o;
  }

  void put(int64_t y, int64_t x, int64_t w, const int32_t* const* rows) const override {
    uint8_t* p = base_ + size_t(y) * stride_ + size_t(x) * bytes_;
    const int32_t* r0 = rows[slot_[0]];
    const int32_t* r1 = grey_ ? nullptr : rows[slot_[1]];
    const int32_t* r2 = grey_ ? nullptr : rows[slot_[2]];
    const int32_t* ra = slot_[3] >= 0 ? rows[slot_[3]] : nullptr;
    switch (kind_) {
      case grey8:
        for (int64_t i = 0; i < w; ++i) p[i] = uint8_t(ch_[0](r0[i]) >> 8);
        return;
      case grey16:
        for (int64_t i = 0; i < w; ++i) {
          const uint16_t v = ch_[0](r0[i]);
          p[2 * i] = uint8_t(v >> 8), p[2 * i + 1] = uint8_t(v);
        }
        return;
      default:
        break;
    }
    if (plain_) return packRow(p, r0, r1, r2, w);
    for (int64_t i = 0; i < w; ++i) {
      uint16_t R = ch_[0](r0[i]), G = R, B = R;
      if (r1) {
        G = ch_[1](r1[i]);
        B = ch_[2](r2[i]);
        if (sycc_) {
          const Rgb16 c = syccToRGB(R, G, B);
          R = c.r, G = c.g, B = c.b;
        }
      }
      const uint16_t A = ra ? ch_[3](ra[i]) : 65535;
      if (kind_ == rgba8) {
        uint8_t* q = p + 4 * i;
        q[0] = uint8_t(R >> 8), q[1] = uint8_t(G >> 8), q[2] = uint8_t(B >> 8), q[3] = uint8_t(A >> 8);
      } else {
        uint8_t* q = p + 8 * i;
        q[0] = uint8_t(R >> 8), q[1] = uint8_t(R), q[2] = uint8_t(G >> 8), q[3] = uint8_t(G);
        q[4] = uint8_t(B >> 8), q[5] = uint8_t(B), q[6] = uint8_t(A >> 8), q[7] = uint8_t(A);
      }
    }
  }

  void copy(int64_t from, int64_t to, int64_t x, int64_t w) const override {
    std::memcpy(base_ + size_t(to) * stride_ + size_t(x) * bytes_, base_ + size_t(from) * stride_ + size_t(x) * bytes_,
                size_t(w) * bytes_);
  }

  std::shared_ptr<image::Image> image;

 private:
  enum Kind { grey8, grey16, rgba8, rgba64 };
  ImageRows() = default;
  Kind kind_ = grey8;
  size_t bytes_ = 1, stride_ = 0;
  uint8_t* base_ = nullptr;
  int slot_[4] = {-1, -1, -1, -1};  // the codestream component of grey or R, G, B and alpha
  Channel ch_[4];
  bool grey_ = false, sycc_ = false, plain_ = false;
};

}  // namespace

void expandClasses(const PlaneClasses& k, int32_t* out, int64_t stride) {
  for (size_t y = 0; y < k.Rows.size(); ++y) {
    const int32_t* from = k.Values.data() + int64_t(k.Rows[y]) * k.Stride;
    int32_t* to = out + int64_t(y) * stride;
    for (size_t x = 0; x < k.Columns.size(); ++x) to[x] = from[k.Columns[x]];
  }
}

base::Result<int32_t*> LazyPlanes::need(Image& img, size_t c, format::Budget& budget) {
  Component& comp = img.Components[c];
  if (!comp.Data) {
    // Samples that already read Fill or Classes keep them; anything else is
    // written by the tiles still to come.
    const bool fill = fixed_[c] && (comp.Fill != 0 || comp.Classes);
    const size_t n = size_t(comp.Width * comp.Height);
    auto p = newPlane(budget, n, fixed_[c] && !fill);
    if (!p) return base::Fail(p.error());
    if (fill && comp.Classes) {
      expandClasses(*comp.Classes, (*p)->data(), comp.Width);
    } else if (fill) {
      std::fill((*p)->begin(), (*p)->end(), comp.Fill);
    }
    held_ += n * sizeof(int32_t);
    comp.Data = std::move(*p);
    comp.Classes = nullptr;
  }
  return comp.Data->data();
}

base::Error LazyPlanes::classes(Image& img, size_t c, int64_t px, int64_t py,
                                std::shared_ptr<const PlaneClasses> k, format::Budget& budget) {
  Component& comp = img.Components[c];
  const int64_t w = int64_t(k->Columns.size()), h = int64_t(k->Rows.size());
  if (!comp.Data && !fixed_[c] && px == 0 && py == 0 && w == comp.Width && h == comp.Height) {
    comp.Classes = std::move(k);
    fixed_[c] = 1;
    return {};
  }
  auto p = need(img, c, budget);
  if (!p) return p.error();
  expandClasses(*k, *p + py * comp.Width + px, comp.Width);
  return {};
}

base::Error LazyPlanes::constant(Image& img, size_t c, int64_t px, int64_t py, int64_t w, int64_t h, int32_t v,
                                 format::Budget& budget) {
  Component& comp = img.Components[c];
  if (!comp.Data && !comp.Classes) {
    if (!fixed_[c]) {
      comp.Fill = v;
      fixed_[c] = 1;
      return {};
    }
    if (comp.Fill == v) return {};
  }
  auto p = need(img, c, budget);
  if (!p) return p.error();
  for (int64_t y = 0; y < h; ++y) std::fill_n(*p + (py + y) * comp.Width + px, w, v);
  return {};
}

base::Result<Image> DecodeCodestream(const platform::Context& ctx, std::span<const uint8_t> data) {
  format::Budget budget("jpeg2000");
  auto img = decodeCodestream(ctx, data, budget);
  if (img) {
    if (auto err = makePlanes(*img, budget)) return base::Fail(err);
  }
  return img;
}

base::Result<Image> DecodeJP2(const platform::Context& ctx, std::span<const uint8_t> data) {
  format::Budget budget("jpeg2000");
  auto img = decodeJP2(ctx, data, budget);
  if (img) {
    if (auto err = makePlanes(*img, budget)) return base::Fail(err);
  }
  return img;
}

base::Result<std::shared_ptr<image::Image>> Decode(std::span<const uint8_t> data) {
  if (data.size() > format::MaxInputBytes) return base::Fail("jpeg2000: the file is larger than 1 GiB");
  platform::Context never;
  format::Budget budget("jpeg2000");
  std::optional<Jp2File> f;
  std::span<const uint8_t> stream = data;
  if (hasSignature(data)) {
    auto got = readJP2(data);
    if (!got) return base::Fail(got.error());
    f = std::move(*got);
    stream = f->codestream;
  }
  auto p = parseImage(stream);
  if (!p) return base::Fail(p.error());
  // When each tile's pixels read that tile's samples alone, the tiles are
  // written straight into the image's pixels, and no plane is made.
  if (!pixelsLocal(p->cs, p->img)) {
    if (auto err = decodeInto(never, p->cs, p->img, budget, nullptr)) return base::Fail(err);
    if (f) {
      if (auto err = f->hdr.apply(p->img, budget)) return base::Fail(err);
    }
    return ToImage(p->img);
  }
  auto shown = showing(p->img, f ? &*f : nullptr);
  if (!shown) return base::Fail(shown.error());
  // The image is counted apart from the decode's working memory, as
  // ToImage counts it.
  format::Budget pixels("jpeg2000");
  auto out = ImageRows::make(shown->shell, shown->layout.comps, f && f->hdr.pal ? &*f->hdr.pal : nullptr, pixels);
  if (!out) return base::Fail(out.error());
  if (auto err = decodeInto(never, p->cs, p->img, budget, out->get())) return base::Fail(err);
  return (*out)->image;
}

namespace {

// The samples of a decode's tiles, each codestream component's rows taken
// to the components the image shows (through their palette columns).
class ShownRows final : public PixelRows {
 public:
  ShownRows(const ShownImage& shown, const palette* pal, const SampleRows& out) : out_(out) {
    for (const ShownComponent& k : shown.layout.comps) {
      from_.push_back(k.cmp);
      columns_.push_back(k.pcol >= 0 ? &pal->values[size_t(k.pcol)] : nullptr);
    }
  }
  void put(int64_t y, int64_t x, int64_t w, const int32_t* const* rows) const override {
    thread_local std::vector<int32_t> mapped;
    thread_local std::vector<const int32_t*> shown;
    const size_t n = from_.size();
    size_t need = 0;
    for (size_t i = 0; i < n; ++i) need += columns_[i] ? size_t(w) : 0;
    mapped.resize(need);
    shown.resize(n);
    int32_t* next = mapped.data();
    for (size_t i = 0; i < n; ++i) {
      const int32_t* r = rows[from_[i]];
      if (!columns_[i]) {
        shown[i] = r;
        continue;
      }
      const std::vector<int32_t>& col = *columns_[i];
      const int32_t last = int32_t(col.size()) - 1;
      for (int64_t k = 0; k < w; ++k) next[k] = col[size_t(std::clamp(r[k], int32_t(0), last))];
      shown[i] = next;
      next += w;
    }
    out_.Put(y, x, w, shown.data());
  }
  void copy(int64_t from, int64_t to, int64_t x, int64_t w) const override { out_.Copy(from, to, x, w); }

 private:
  const SampleRows& out_;
  std::vector<int> from_;
  std::vector<const std::vector<int32_t>*> columns_;
};

}  // namespace

base::Error DecodeRows(const platform::Context& ctx, std::span<const uint8_t> data, bool jp2, SampleRows& out) {
  format::Budget budget("jpeg2000");
  std::optional<Jp2File> f;
  std::span<const uint8_t> stream = data;
  if (jp2) {
    auto got = readJP2(data);
    if (!got) return got.error();
    f = std::move(*got);
    stream = f->codestream;
  }
  auto p = parseImage(stream);
  if (!p) return p.error();
  if (!pixelsLocal(p->cs, p->img)) {
    // From the planes, each row as ToImage reads it.
    if (auto err = decodeInto(ctx, p->cs, p->img, budget, nullptr)) return err;
    if (f) {
      if (auto err = f->hdr.apply(p->img, budget)) return err;
    }
    if (auto err = makePlanes(p->img, budget)) return err;
    if (auto err = out.Begin(p->img)) return err;
    const Image& img = p->img;
    std::vector<std::vector<int32_t>> rows(img.Components.size(), std::vector<int32_t>(size_t(img.Width)));
    std::vector<const int32_t*> ptrs;
    for (const auto& r : rows) ptrs.push_back(r.data());
    for (int64_t y = 0; y < img.Height; ++y) {
      for (size_t c = 0; c < img.Components.size(); ++c) {
        const Component& k = img.Components[c];
        if (k.Width == 0 || k.Height == 0) {
          std::fill(rows[c].begin(), rows[c].end(), 0);
          continue;
        }
        const int32_t* from = k.Data->data() + std::min(y / k.DY, k.Height - 1) * k.Width;
        for (int64_t x = 0; x < img.Width; ++x) rows[c][size_t(x)] = from[std::min(x / k.DX, k.Width - 1)];
      }
      out.Put(y, 0, img.Width, ptrs.data());
    }
    return {};
  }
  auto shown = showing(p->img, f ? &*f : nullptr);
  if (!shown) return shown.error();
  if (auto err = out.Begin(shown->shell)) return err;
  ShownRows rows(*shown, f && f->hdr.pal ? &*f->hdr.pal : nullptr, out);
  return decodeInto(ctx, p->cs, p->img, budget, &rows);
}

base::Result<image::Config> DecodeConfig(std::span<const uint8_t> data) {
  data = format::Cap(data);
  if (hasSignature(data)) {
    auto f = readJP2(data);
    if (!f) return base::Fail(f.error());
    data = f->codestream;
  }
  const uint8_t* d = data.data();
  size_t lsiz = data.size() >= 6 ? size_t(d[4]) << 8 | d[5] : 0;
  if (data.size() < 6 || d[0] != 0xFF || d[1] != 0x4F || d[2] != 0xFF || d[3] != 0x51 || lsiz < 41 ||
      data.size() < lsiz + 4) {
    return base::Fail("jpeg2000: not a codestream (no SOC and SIZ)");
  }
  codestream cs;
  if (auto err = cs.parseSIZ(data.subspan(6, lsiz - 2))) return base::Fail(err);
  const siz& z = cs.siz_;
  image::Config cfg;
  int64_t w = z.xsiz - z.xo, h = z.ysiz - z.yo;
  if (auto err = format::CheckSize(w, h)) return base::Fail(err);
  cfg.Width = int(w);
  cfg.Height = int(h);
  bool deep = z.comps[0].prec > 8;
  if (z.comps.size() == 1) {
    cfg.Model = deep ? image::color::Model::Gray16 : image::color::Model::Gray;
  } else {
    cfg.Model = deep ? image::color::Model::NRGBA64 : image::color::Model::NRGBA;
  }
  return cfg;
}

base::Result<std::shared_ptr<image::Image>> ToImage(const Image& img) {
  int a = img.Colour.Alpha;
  int n = int(img.Components.size());
  if (img.Colour.Space == SpaceUnspecified && a == -1) {
    if (n == 2) a = 1;
    if (n == 4) a = 3;
  }
  int colours = a >= 0 ? a : n;
  bool grey = colours <= 2 || img.Colour.Space == SpaceGreyscale;
  bool deep = false;
  for (const Component& c : img.Components) deep = deep || c.Precision > 8;
  if (n == 0) return base::Fail("jpeg2000: the image has no components");
  if (!grey && n < 3) grey = true;
  image::Rectangle r = image::Rect(0, 0, int(img.Width), int(img.Height));
  format::Budget budget("jpeg2000");
  const int64_t W = img.Width, H = img.Height;
  std::vector<Sampler> s;
  s.reserve(4);
  s.emplace_back(img.Components[0], W);
  if (!grey) {
    s.emplace_back(img.Components[1], W);
    s.emplace_back(img.Components[2], W);
  }
  std::optional<Sampler> alpha;
  if (a >= 0 && a < n) alpha.emplace(img.Components[size_t(a)], W);
  bool sycc = img.Colour.Space == SpaceSYCC && !grey;
  // Components of one value each (a flat picture) make every row the same.
  bool same = !alpha || alpha->uniform();
  for (const Sampler& k : s) same = same && k.uniform();

  if (grey && a == -1) {
    if (deep) {
      auto out = budget.Image<image::Gray16>(r);
      if (!out) return base::Fail(out.error());
      fillRows(*out, H, size_t(2 * W), same, [&](int64_t y0, int64_t y1) {
        for (int64_t y = y0; y < y1; ++y) {
          uint8_t* row = (*out)->Row(int(y));
          const int32_t* src = s[0].row(y);
          for (int64_t x = 0; x < W; ++x) {
            uint16_t v = s[0].at(src, x);
            row[2 * x] = uint8_t(v >> 8), row[2 * x + 1] = uint8_t(v);
          }
        }
      });
      return std::shared_ptr<image::Image>(*out);
    }
    auto out = budget.Image<image::Gray>(r);
    if (!out) return base::Fail(out.error());
    fillRows(*out, H, size_t(W), same, [&](int64_t y0, int64_t y1) {
      for (int64_t y = y0; y < y1; ++y) {
        uint8_t* row = (*out)->Row(int(y));
        const int32_t* src = s[0].row(y);
        for (int64_t x = 0; x < W; ++x) row[x] = uint8_t(s[0].at(src, x) >> 8);
      }
    });
    return std::shared_ptr<image::Image>(*out);
  }

  auto fill = [&](auto& out, size_t pixelBytes, auto put) {
    fillRows(out, H, pixelBytes * size_t(W), same, [&](int64_t y0, int64_t y1) {
      for (int64_t y = y0; y < y1; ++y) {
        uint8_t* row = out->Row(int(y));
        const int32_t* r0 = s[0].row(y);
        const int32_t* r1 = grey ? nullptr : s[1].row(y);
        const int32_t* r2 = grey ? nullptr : s[2].row(y);
        const int32_t* ra = alpha ? alpha->row(y) : nullptr;
        for (int64_t x = 0; x < W; ++x) {
          uint16_t R = s[0].at(r0, x), G = R, B = R;
          if (!grey) {
            G = s[1].at(r1, x);
            B = s[2].at(r2, x);
            if (sycc) {
              Rgb16 c = syccToRGB(R, G, B);
              R = c.r, G = c.g, B = c.b;
            }
          }
          uint16_t A = alpha ? alpha->at(ra, x) : 65535;
          put(row, x, R, G, B, A);
        }
      }
    });
  };
  if (deep) {
    auto out = budget.Image<image::NRGBA64>(r);
    if (!out) return base::Fail(out.error());
    fill(*out, 8, [](uint8_t* row, int64_t x, uint16_t R, uint16_t G, uint16_t B, uint16_t A) {
      uint8_t* p = row + 8 * x;
      p[0] = uint8_t(R >> 8), p[1] = uint8_t(R), p[2] = uint8_t(G >> 8), p[3] = uint8_t(G);
      p[4] = uint8_t(B >> 8), p[5] = uint8_t(B), p[6] = uint8_t(A >> 8), p[7] = uint8_t(A);
    });
    return std::shared_ptr<image::Image>(*out);
  }
  auto out = budget.Image<image::NRGBA>(r);
  if (!out) return base::Fail(out.error());
  // Full-size unsigned 8-bit colours, the common case: the 16-bit value's
  // top byte is the sample clamped to 0 … 255.
  auto plain = [&](const Component& c) {
    return c.Precision == 8 && !c.Signed && c.DX == 1 && c.DY == 1 && c.Width == W && c.Height == H && c.Data;
  };
  if (!grey && !sycc && !alpha && plain(img.Components[0]) && plain(img.Components[1]) && plain(img.Components[2])) {
    forRows(H, [&](int64_t y0, int64_t y1) {
      for (int64_t y = y0; y < y1; ++y) {
        uint8_t* p = (*out)->Row(int(y));
        const int32_t* r0 = img.Components[0].Data->data() + y * img.Components[0].Width;
        const int32_t* r1 = img.Components[1].Data->data() + y * img.Components[1].Width;
        const int32_t* r2 = img.Components[2].Data->data() + y * img.Components[2].Width;
        packRow(p, r0, r1, r2, W);
      }
    });
    return std::shared_ptr<image::Image>(*out);
  }
  fill(*out, 4, [](uint8_t* row, int64_t x, uint16_t R, uint16_t G, uint16_t B, uint16_t A) {
    uint8_t* p = row + 4 * x;
    p[0] = uint8_t(R >> 8), p[1] = uint8_t(G >> 8), p[2] = uint8_t(B >> 8), p[3] = uint8_t(A >> 8);
  });
  return std::shared_ptr<image::Image>(*out);
}

void Register() {
  // Both records read both forms: Decode and DecodeConfig tell a JP2 file
  // from a raw codestream by its first bytes.
  auto reg = [](const char* name, const char* description, const char* mime, std::string magic,
                std::vector<std::string> extensions) {
    format::Format f;
    f.Name = name;
    f.Description = description;
    f.MIME = mime;
    f.Magic = std::move(magic);
    f.Extensions = std::move(extensions);
    f.Decode = Decode;
    f.DecodeConfig = DecodeConfig;
    format::Register(std::move(f));
  };
  reg("jp2", "JPEG 2000 (JP2)", "image/jp2", std::string(reinterpret_cast<const char*>(kSignature), 12),
      {".jp2", ".jpf", ".jpx"});
  reg("j2k", "JPEG 2000 codestream", "image/x-jp2-codestream", std::string("\xFF\x4F\xFF\x51", 4),
      {".j2k", ".j2c", ".jpc"});
}

}  // namespace rasterkit::jpeg2000

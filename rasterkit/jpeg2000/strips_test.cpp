// Decode writes each tile's rows straight into the platform image's
// pixels, a large tile by strips of rows: these tests hold it to the pixels
// that ToImage makes from the planes, and the memory of a scattered
// 10000 × 10000 picture to its image and a working set that follows the
// width.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "rasterkit/format/format.hpp"
#include "rasterkit/jpeg2000/codestream.hpp"
#include "rasterkit/jpeg2000/jp2.hpp"
#include "rasterkit/jpeg2000/jpeg2000.hpp"
#include "rasterkit/jpeg2000/testsupport/codestreams.hpp"
#include "rasterkit/jpeg2000/tier2.hpp"
#include "rasterkit/testsupport/peer.hpp"
#include "rasterkit/testsupport/pnm.hpp"

namespace rasterkit::jpeg2000 {
namespace {

using namespace testutil;

std::string compress(const peer::Scratch& s, const std::string& src, const std::string& opts) {
  std::string out = s.path("o.j2k");
  peer::run("opj_compress -i '" + src + "' -o '" + out + "' " + opts + " >/dev/null 2>&1");
  return out;
}

Bytes opjDecompress(const peer::Scratch& s, const std::string& in, const std::string& ext) {
  std::string out = s.path("ref." + ext);
  peer::run("opj_decompress -i '" + in + "' -o '" + out + "' >/dev/null 2>&1");
  return peer::readAll(out);
}

// The pixels of a decoded platform image, row after row, and its kind.
struct Pixels {
  image::color::Model model{};
  int w = 0, h = 0;
  Bytes bytes;
  bool operator==(const Pixels&) const = default;
};
Pixels pixelsOf(const image::Image& img) {
  Pixels p;
  p.model = img.ColorModel();
  p.w = img.Bounds().Dx(), p.h = img.Bounds().Dy();
  auto rows = [&](const auto* k, int bpp) {
    for (int y = 0; y < p.h; ++y) p.bytes.insert(p.bytes.end(), k->Row(y), k->Row(y) + size_t(p.w) * size_t(bpp));
  };
  if (auto* g = dynamic_cast<const image::Gray*>(&img)) rows(g, 1);
  if (auto* g = dynamic_cast<const image::Gray16*>(&img)) rows(g, 2);
  if (auto* g = dynamic_cast<const image::NRGBA*>(&img)) rows(g, 4);
  if (auto* g = dynamic_cast<const image::NRGBA64*>(&img)) rows(g, 8);
  return p;
}

// The platform image made from the decoded planes, as ToImage makes it.
Pixels fromPlanes(const Bytes& file) {
  platform::Context ctx;
  auto img = hasSignature(file) ? DecodeJP2(ctx, file) : DecodeCodestream(ctx, file);
  EXPECT_TRUE(img) << (img ? "" : img.error().Text());
  if (!img) return {};
  auto out = ToImage(*img);
  EXPECT_TRUE(out);
  return out ? pixelsOf(**out) : Pixels{};
}

// Decode with every tile rebuilt by strips of the given rows, however
// small the tile.
Pixels byStrips(const Bytes& file, int64_t rows) {
  const size_t from = stripsFrom.load();
  const int64_t had = stripRows.load();
  stripsFrom = 0, stripRows = rows;
  auto img = Decode(file);
  stripsFrom = from, stripRows = had;
  EXPECT_TRUE(img) << (img ? "" : img.error().Text());
  return img ? pixelsOf(**img) : Pixels{};
}

// A photo-like raw picture of w × h with each component sub-sampled as
// sampling says ("1x1:2x2:2x2"), one plane after another, for
// opj_compress -F; and that option.
Bytes rawPicture(int w, int h, const std::string& sampling, std::string& option) {
  Bytes raw;
  int n = 0;
  for (size_t at = 0; at < sampling.size(); at = sampling.find(':', at) + 1, ++n) {
    const int dx = sampling[at] - '0', dy = sampling[at + 2] - '0';
    const int cw = (w + dx - 1) / dx, ch = (h + dy - 1) / dy;
    const Bytes plane = photo(cw, ch, 1, uint32_t(n + 1));
    raw.insert(raw.end(), plane.end() - std::ptrdiff_t(cw * ch), plane.end());
    if (sampling.find(':', at) == std::string::npos) {
      ++n;
      break;
    }
  }
  option = fmt::format("-F {},{},{},8,u@{}", w, h, n, sampling);
  return raw;
}

// Each component plane opj_decompress writes as PGX (8 bits unsigned):
// width, height and samples.
struct PGX {
  int64_t w = 0, h = 0;
  Bytes samples;
};
std::vector<PGX> opjPlanes(const peer::Scratch& s, const std::string& in, size_t comps) {
  peer::run("opj_decompress -i '" + in + "' -o '" + s.path("ref.pgx") + "' >/dev/null 2>&1");
  std::vector<PGX> out;
  for (size_t c = 0; c < comps; ++c) {
    const Bytes b = peer::readAll(s.path(fmt::format("ref_{}.pgx", c)));
    const auto nl = std::find(b.begin(), b.end(), uint8_t('\n'));
    PGX p;
    if (std::sscanf(std::string(b.begin(), nl).c_str(), "PG ML + 8 %ld %ld", &p.w, &p.h) != 2) return {};
    p.samples.assign(nl + 1, b.end());
    out.push_back(std::move(p));
  }
  return out;
}

// Decode writes each tile's rows straight into the image's pixels, the
// large tiles by strips of rows (the inverse transform over a few rows at a
// time, code-blocks decoded a row of blocks at a time). Across option sets
// and strip heights that cut the levels, the code-blocks and the tiles at
// every phase, the pixels are those ToImage makes from the planes, to the
// bit, and those of opj_decompress (5/3 exactly, 9/7 within 1). A
// sub-sampled component's samples are repeated over the pixels that read
// them, whatever the offsets; where the tiles' pixels would read another
// tile's samples, Decode goes through the planes.
TEST(Strips, GiveThePixelsOfThePlanes) {
  struct Case {
    const char* name;
    int w, h, channels;
    const char* options;
    const char* sampling = nullptr;  // each component's, from a raw picture
  } cases[] = {
      {"odd height, 5 levels", 301, 203, 3, "-n 6"},
      {"8 levels", 530, 290, 3, "-n 9"},
      {"no level", 97, 45, 3, "-n 1"},
      {"tall and thin", 37, 611, 3, "-n 6"},
      {"tiles smaller than a strip", 301, 203, 3, "-t 40,24 -n 4"},
      {"tiles larger than a strip", 301, 203, 3, "-t 200,150"},
      {"tiles at offsets", 301, 203, 3, "-d 13,7 -T 5,3 -t 100,100"},
      {"code-blocks 4 rows high", 301, 203, 3, "-b 256,4"},
      {"precincts and layers", 301, 203, 3, "-c [64,64],[32,32],[16,16] -r 80,20,5,1"},
      {"RPCL", 301, 203, 3, "-p RPCL -n 4 -c [32,32],[32,32],[32,32],[32,32] -r 4,2,1"},
      {"ROI", 301, 203, 3, "-ROI c=0,U=3"},
      {"grey", 301, 203, 1, "-n 4"},
      {"9/7", 301, 203, 3, "-I -n 6"},
      {"9/7 in tiles", 301, 203, 3, "-I -t 96,80"},
      {"9/7 grey, 8 levels", 530, 290, 1, "-I -n 9"},
      {"9/7 without the ICT", 301, 203, 3, "-I -mct 0"},
      {"every component sub-sampled", 301, 203, 3, "-s 2,2"},
      {"4:2:0", 301, 203, 3, "-n 5", "1x1:2x2:2x2"},
      {"4:2:2, 9/7", 301, 203, 3, "-I -n 4", "1x1:2x1:2x1"},
      {"4:2:0 and opacity", 301, 203, 4, "-n 4", "1x1:2x2:2x2:1x1"},
      {"mixed factors", 301, 203, 3, "-n 3", "2x1:1x1:1x2"},
      {"factors of 3, 9/7", 301, 203, 3, "-I -n 3", "1x1:3x2:2x3"},
      {"4:2:0 at odd offsets", 301, 203, 3, "-d 1,3 -n 4", "1x1:2x2:2x2"},
      {"4:2:0 at offsets, in tiles", 301, 203, 3, "-d 13,7 -T 5,3 -t 100,100", "1x1:2x2:2x2"},
      {"factors of 3, in tiles", 301, 203, 3, "-t 96,90 -n 3", "1x1:3x2:2x3"},
      {"4:2:0 in odd tiles (through the planes)", 301, 203, 3, "-t 101,77", "1x1:2x2:2x2"},
  };
  peer::Scratch s;
  for (const Case& c : cases) {
    const bool grey = c.channels == 1;
    std::string src = s.path(grey ? "src.pgm" : "src.ppm"), options = c.options;
    if (c.sampling) {
      src = s.path("src.raw");
      std::string raw;
      peer::writeAll(src, rawPicture(c.w, c.h, c.sampling, raw));
      options += " " + raw;
    } else {
      peer::writeAll(src, photo(c.w, c.h, c.channels));
    }
    const std::string f = compress(s, src, options);
    const Bytes file = peer::readAll(f);
    const Pixels want = fromPlanes(file);
    ASSERT_GT(want.w, 0) << c.name;
    // The tilings that go straight into pixels.
    auto cs = parseCodestream(file);
    ASSERT_TRUE(cs) << c.name;
    platform::Context ctx;
    auto planes = DecodeCodestream(ctx, file);
    ASSERT_TRUE(planes) << c.name;
    EXPECT_EQ(pixelsLocal(*cs, *planes), std::string(c.name).find("through the planes") == std::string::npos)
        << c.name;
    auto whole = Decode(file);
    ASSERT_TRUE(whole) << c.name;
    EXPECT_TRUE(pixelsOf(**whole) == want) << c.name << ": whole tiles";
    for (int64_t rows : {1, 7, 64}) EXPECT_TRUE(byStrips(file, rows) == want) << c.name << ": strips of " << rows;
    // The peer's planes against ours, where it does not take three
    // components of 4:2:0 or 4:2:2 for sYCC and make RGB of them (it then
    // writes them at the picture's size).
    if (c.sampling) {
      const auto ref = opjPlanes(s, f, size_t(c.channels));
      ASSERT_EQ(ref.size(), planes->Components.size()) << c.name;
      const bool converted = c.channels == 3 && (ref[1].w != planes->Components[1].Width ||
                                                 ref[1].h != planes->Components[1].Height);
      for (size_t k = 0; k < ref.size() && !converted; ++k) {
        const Component& comp = planes->Components[k];
        ASSERT_EQ(ref[k].w, comp.Width) << c.name << " component " << k;
        ASSERT_EQ(ref[k].h, comp.Height) << c.name << " component " << k;
        int bad = 0;
        const int tol = options.find("-I") != std::string::npos ? 1 : 0;
        for (size_t i = 0; i < ref[k].samples.size() && bad < 5; ++i)
          if (std::abs(int((*comp.Data)[i]) - int(ref[k].samples[i])) > tol)
            ++bad, ADD_FAILURE() << c.name << " component " << k << " sample " << i << ": " << (*comp.Data)[i]
                                 << ", opj_decompress " << int(ref[k].samples[i]);
      }
      continue;
    }
    if (want.w != c.w) continue;
    auto ref = testsupport::ParseNetpbm(opjDecompress(s, f, grey ? "pgm" : "ppm"));
    ASSERT_TRUE(ref) << c.name;
    const Pixels got = byStrips(file, 7);
    const int tol = std::string(c.options).find("-I") != std::string::npos ? 1 : 0;
    const size_t bpp = grey ? 1 : 4;
    int bad = 0;
    for (size_t i = 0; i < size_t(c.w) * size_t(c.h) && bad < 5; ++i)
      for (int k = 0; k < c.channels; ++k) {
        const int a = got.bytes[i * bpp + size_t(k)], b = ref->Samples[i * size_t(c.channels) + size_t(k)];
        if (std::abs(a - b) > tol) {
          ++bad;
          ADD_FAILURE() << c.name << ": pixel " << i << " channel " << k << ": " << a << ", opj_decompress " << b;
        }
      }
  }
}

// A JP2 file of a w × h picture around a codestream of nc components,
// with the given header boxes after the image header.
Bytes wrapJP2(const Bytes& cs, int w, int h, int nc, const std::vector<Bytes>& boxes) {
  Bytes ihdr;
  put32(ihdr, uint32_t(h));
  put32(ihdr, uint32_t(w));
  ihdr.insert(ihdr.end(), {0, uint8_t(nc), 7, 7, 0, 0});
  std::vector<Bytes> all{jbox("ihdr", ihdr)};
  all.insert(all.end(), boxes.begin(), boxes.end());
  return jp2(all, cs, false);
}

// A palette box of entries rows; columns gives each column's bits (and
// sign, 0x80), value(e, c) each entry.
template <class Fn>
Bytes pclr(int entries, const std::vector<uint8_t>& columns, Fn value) {
  Bytes b;
  put16(b, uint32_t(entries));
  b.push_back(uint8_t(columns.size()));
  b.insert(b.end(), columns.begin(), columns.end());
  for (int e = 0; e < entries; ++e)
    for (size_t c = 0; c < columns.size(); ++c) {
      const int bytes = ((columns[c] & 0x7F) + 8) / 8;
      const uint32_t v = uint32_t(value(e, int(c)));
      for (int k = bytes - 1; k >= 0; --k) b.push_back(uint8_t(v >> (8 * k)));
    }
  return jbox("pclr", b);
}

// Palettes are looked up row by row, for full-size and sub-sampled
// components, through the JP2 header's component mapping and channel
// definitions, and sYCC over 4:2:0 is converted from the repeated
// samples: the pixels are those ToImage makes from the planes, however
// the strips cut the picture, and a plain palette picture's are those of
// opj_decompress.
TEST(Strips, PalettesAndSYCCRowByRow) {
  peer::Scratch s;
  const int w = 301, h = 203;
  peer::writeAll(s.path("idx.pgm"), photo(w, h, 1));
  const Bytes grey = peer::readAll(compress(s, s.path("idx.pgm"), "-n 5"));
  std::string raw;
  peer::writeAll(s.path("src.raw"), rawPicture(w, h, "1x1:2x2:2x2", raw));
  const Bytes yuv = peer::readAll(compress(s, s.path("src.raw"), "-n 4 " + raw));
  const Bytes srgb = jbox("colr", Bytes{1, 0, 0, 0, 0, 0, 16}), sycc = jbox("colr", Bytes{1, 0, 0, 0, 0, 0, 18});
  struct Case {
    const char* name;
    Bytes file;
    bool peer = false;
  } cases[] = {
      {"256 colours", wrapJP2(grey, w, h, 1, {srgb, pclr(256, {7, 7, 7}, [](int e, int c) { return (e * (7 + 4 * c) + 31 * c) % 256; }),
                                             jbox("cmap", Bytes{0, 0, 1, 0, 0, 0, 1, 1, 0, 0, 1, 2})}),
       true},
      {"deep and signed columns, opacity by channel definitions",
       wrapJP2(grey, w, h, 1,
               {pclr(200, {11, 7, 0x85, 7}, [](int e, int c) { return c == 0 ? e * 20 : c == 2 ? (e % 64) : 255 - e; }),
                jbox("cmap", Bytes{0, 0, 1, 0, 0, 0, 1, 1, 0, 0, 1, 2, 0, 0, 1, 3}),
                jbox("cdef", Bytes{0, 4, 0, 0, 0, 0, 0, 2, 0, 1, 0, 0, 0, 1, 0, 2, 0, 0, 0, 3, 0, 3, 0, 1, 0, 0})}),
       false},
      {"over 4:2:0 chroma",
       wrapJP2(yuv, w, h, 3, {srgb, pclr(256, {7, 7}, [](int e, int c) { return c ? 255 - e : (e * 3) % 256; }),
                              jbox("cmap", Bytes{0, 0, 0, 0, 0, 1, 1, 0, 0, 2, 1, 1})}),
       false},
      {"sYCC 4:2:0", wrapJP2(yuv, w, h, 3, {sycc}), false},
  };
  for (const Case& c : cases) {
    const Pixels want = fromPlanes(c.file);
    ASSERT_GT(want.w, 0) << c.name;
    auto whole = Decode(c.file);
    ASSERT_TRUE(whole) << c.name;
    EXPECT_TRUE(pixelsOf(**whole) == want) << c.name << ": whole tiles";
    for (int64_t rows : {1, 7, 64}) EXPECT_TRUE(byStrips(c.file, rows) == want) << c.name << ": strips of " << rows;
    if (c.peer) {
      peer::writeAll(s.path("pal.jp2"), c.file);
      peer::expectSameRGB(opjDecompress(s, s.path("pal.jp2"), "ppm"), **whole, c.name);
    }
  }
}

// A picture narrower than a component's sub-sampling leaves that
// component without samples, which every pixel reads as 0: with or
// without tile data, Decode gives the planes' pixels.
TEST(Strips, ComponentsWithoutSamplesReadZero) {
  // A 2 × 4 picture in two tiles, one above the other, their packets
  // empty; the second one left out.
  SizSpec z;
  z.w = 3, z.h = 5, z.x0 = 1, z.y0 = 1, z.tw = 26, z.th = 3;
  z.comps = {{7, 3, 1}, {7, 1, 1}, {7, 1, 1}};
  const Bytes first = cat(mainHeader(z), tilePart(0, 0, {}, Bytes(6, 0)));
  Bytes both = cat(first, tilePart(1, 0, {}, Bytes(6, 0))), one = first;
  put16(both, 0xFFD9);
  put16(one, 0xFFD9);
  for (const Bytes& file : {both, one}) {
    const Pixels want = fromPlanes(file);
    ASSERT_EQ(want.w, 2);
    EXPECT_TRUE(byStrips(file, 1) == want);
    auto whole = Decode(file);
    ASSERT_TRUE(whole) << whole.error().Text();
    EXPECT_TRUE(pixelsOf(**whole) == want);
  }
}

// The samples DecodeRows hands over, each component at the image's size.
struct Collected final : SampleRows {
  Image layout;
  mutable std::vector<std::vector<int32_t>> comps;
  base::Error Begin(const Image& l) override {
    layout = l;
    comps.assign(l.Components.size(), std::vector<int32_t>(size_t(l.Width * l.Height), -7));
    return {};
  }
  void Put(int64_t y, int64_t x, int64_t w, const int32_t* const* rows) const override {
    for (size_t c = 0; c < comps.size(); ++c) std::copy_n(rows[c], w, comps[c].begin() + y * layout.Width + x);
  }
  void Copy(int64_t from, int64_t to, int64_t x, int64_t w) const override {
    for (auto& k : comps) std::copy_n(k.begin() + from * layout.Width + x, w, k.begin() + to * layout.Width + x);
  }
};

// DecodeRows hands over the samples of DecodeCodestream's (DecodeJP2's)
// planes at every pixel, as ToImage reads them, for tilings whose pixels
// read their own tile's samples (straight from the tiles, whole or by
// strips) and for those that do not (from the planes); with the JP2
// header's palette and channels applied.
TEST(Strips, RowsHandTheSamplesOfThePlanes) {
  peer::Scratch s;
  const int w = 301, h = 203;
  std::string raw;
  peer::writeAll(s.path("src.raw"), rawPicture(w, h, "1x1:2x2:2x2", raw));
  peer::writeAll(s.path("idx.pgm"), photo(w, h, 1));
  const Bytes grey = peer::readAll(compress(s, s.path("idx.pgm"), "-n 5"));
  struct Case {
    const char* name;
    Bytes file;
  } cases[] = {
      {"4:2:0 at offsets, in tiles", peer::readAll(compress(s, s.path("src.raw"), "-d 13,7 -T 5,3 -t 100,100 " + raw))},
      {"4:2:0 in odd tiles", peer::readAll(compress(s, s.path("src.raw"), "-t 101,77 " + raw))},
      {"9/7 4:2:0 as sYCC", wrapJP2(peer::readAll(compress(s, s.path("src.raw"), "-I " + raw)), w, h, 3,
                                    {jbox("colr", Bytes{1, 0, 0, 0, 0, 0, 18})})},
      {"palette and channel definitions",
       wrapJP2(grey, w, h, 1,
               {pclr(200, {11, 7, 0x85}, [](int e, int c) { return c == 0 ? e * 20 : c == 2 ? (e % 64) : 255 - e; }),
                jbox("cmap", Bytes{0, 0, 1, 0, 0, 0, 1, 1, 0, 0, 1, 2}),
                jbox("cdef", Bytes{0, 3, 0, 0, 0, 0, 0, 2, 0, 1, 0, 0, 0, 1, 0, 2, 0, 1, 0, 0})})},
  };
  for (const Case& c : cases) {
    const bool jp2 = hasSignature(c.file);
    platform::Context ctx;
    auto planes = jp2 ? DecodeJP2(ctx, c.file) : DecodeCodestream(ctx, c.file);
    ASSERT_TRUE(planes) << c.name;
    for (int64_t rows : {int64_t(-1), int64_t(7)}) {
      const size_t from = stripsFrom.load();
      if (rows > 0) stripsFrom = 0, stripRows = rows;
      Collected got;
      auto err = DecodeRows(ctx, c.file, jp2, got);
      stripsFrom = from, stripRows = 0;
      ASSERT_FALSE(err) << c.name << ": " << err.Text();
      ASSERT_EQ(got.comps.size(), planes->Components.size()) << c.name;
      EXPECT_EQ(got.layout.Colour.Space, planes->Colour.Space) << c.name;
      EXPECT_EQ(got.layout.Colour.Alpha, planes->Colour.Alpha) << c.name;
      for (size_t k = 0; k < got.comps.size(); ++k) {
        const Component& comp = planes->Components[k];
        EXPECT_EQ(got.layout.Components[k].Precision, comp.Precision) << c.name;
        EXPECT_EQ(got.layout.Components[k].Signed, comp.Signed) << c.name;
        int bad = 0;
        for (int64_t y = 0; y < h && bad < 5; ++y)
          for (int64_t x = 0; x < w && bad < 5; ++x) {
            const int32_t want = (*comp.Data)[size_t(std::min(y / comp.DY, comp.Height - 1) * comp.Width +
                                                     std::min(x / comp.DX, comp.Width - 1))];
            const int32_t have = got.comps[k][size_t(y * w + x)];
            if (have != want)
              ++bad, ADD_FAILURE() << c.name << " (strips " << rows << ") component " << k << " at " << x << ", "
                                   << y << ": " << have << ", the planes " << want;
          }
      }
    }
  }
}

// Code-blocks with data scattered over a picture whose other blocks carry
// nothing: the blocks are decoded a row of blocks at a time into the
// sub-bands' rings of rows, however the strips cut them.
TEST(Strips, ScatteredBlocksDecodedARowOfBlocksAtATime) {
  struct Case {
    const char* name;
    Bytes file;
  } cases[] = {
      {"RGB, 5/3 with the RCT", scattered(997, 611, 3, true, true, 5, 13)},
      {"RGB, 9/7 with the ICT", scattered(997, 611, 3, false, true, 5, 13)},
      {"grey, 5/3, 3 levels", scattered(530, 301, 1, true, false, 3, 5)},
      {"grey, 9/7, no level", scattered(300, 200, 1, false, false, 0, 3)},
      {"two components, 9/7", scattered(257, 129, 2, false, false, 2, 4)},
  };
  for (const Case& c : cases) {
    const Pixels want = fromPlanes(c.file);
    ASSERT_GT(want.w, 0) << c.name;
    for (int64_t rows : {1, 16, 64}) EXPECT_TRUE(byStrips(c.file, rows) == want) << c.name << ": strips of " << rows;
  }
}


// The process's peak resident memory so far, in bytes.
uint64_t peakRSS() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return uint64_t(u.ru_maxrss) * 1024;
}

// A 10000 × 10000 codestream whose few code-blocks with data lie scattered
// over the picture (every other packet is empty) is rebuilt by strips of
// rows straight into the image, with sub-sampled components, sYCC and a
// palette too: the decode holds the image and a working set that follows
// the width (rings of rows of every level and sub-band, about 9 KiB a
// column for three 9/7 components, 90 MB here): the process grows by no
// more than the image and 128 MiB, and the decode's working memory stays
// within the image and 112 MiB (the budget of each of the two, counted
// apart as ToImage counts them). Through whole planes it would hold 4
// bytes a sample of every component, and 8 more for 9/7: at least 600 MB
// more. DecodeRows, handing rows to a caller, works within 112 MiB.
TEST(Budgeted, ScatteredJPEG2000BlocksOfTenThousandSquaredDecodeByStrips) {
  constexpr uint32_t kSide = 10000;
  struct Row {
    const char* what;
    Bytes data;
    size_t pixelBytes;
  } rows[] = {
      {"grey, 5/3", scattered(kSide, kSide, 1, true, false, 5, 997), 1},
      {"RGB, 5/3 with the RCT", scattered(kSide, kSide, 3, true, true, 5, 997), 4},
      {"RGB, 9/7 with the ICT", scattered(kSide, kSide, 3, false, true, 5, 997), 4},
      {"4:2:0, 5/3", scattered(kSide, kSide, 3, true, false, 5, 997, nullptr, {{1, 1}, {2, 2}, {2, 2}}), 4},
      {"4:2:2, 9/7", scattered(kSide, kSide, 3, false, false, 5, 997, nullptr, {{1, 1}, {2, 1}, {2, 1}}), 4},
      {"sYCC 4:2:0, 9/7",
       wrapJP2(scattered(kSide, kSide, 3, false, false, 5, 997, nullptr, {{1, 1}, {2, 2}, {2, 2}}), kSide, kSide, 3,
               {jbox("colr", Bytes{1, 0, 0, 0, 0, 0, 18})}),
       4},
      {"palette over grey, 5/3",
       wrapJP2(scattered(kSide, kSide, 1, true, false, 5, 997), kSide, kSide, 1,
               {pclr(256, {7, 7, 7}, [](int e, int c) { return (e * (3 + c)) % 256; }),
                jbox("cmap", Bytes{0, 0, 1, 0, 0, 0, 1, 1, 0, 0, 1, 2})}),
       4},
  };
  const uint64_t saved = format::MaxDecodeBytes.load();
  for (const auto& r : rows) {
    ASSERT_LT(r.data.size(), 100000u) << r.what;
    const size_t out = size_t(kSide) * kSide * r.pixelBytes;
    format::MaxDecodeBytes = out + (112u << 20);
    const uint64_t before = peakRSS();
    auto img = Decode(r.data);
    const uint64_t grown = peakRSS() - before;
    ASSERT_TRUE(img) << r.what << ": " << img.error().Text();
    EXPECT_LT(grown, out + (128u << 20)) << r.what;
    ASSERT_EQ((*img)->Bounds(), image::Rect(0, 0, int(kSide), int(kSide))) << r.what;
  }
  // Handed over as rows (the DICOM decoder's way), a 4:2:0 picture costs
  // the caller's cells and the same working set.
  struct Cells final : SampleRows {
    std::vector<uint8_t> cells;
    uint8_t* base = nullptr;
    base::Error Begin(const Image& l) override {
      cells.assign(size_t(l.Width * l.Height) * 3, 0);
      base = cells.data();
      return {};
    }
    void Put(int64_t y, int64_t x, int64_t w, const int32_t* const* rows) const override {
      uint8_t* o = base + (size_t(y) * kSide + size_t(x)) * 3;
      for (int64_t i = 0; i < w; ++i)
        for (int k = 0; k < 3; ++k) *o++ = uint8_t(rows[k][i]);
    }
    void Copy(int64_t from, int64_t to, int64_t x, int64_t w) const override {
      std::memcpy(base + (size_t(to) * kSide + size_t(x)) * 3, base + (size_t(from) * kSide + size_t(x)) * 3,
                  size_t(w) * 3);
    }
  } sink;
  const Bytes yuv = scattered(kSide, kSide, 3, false, false, 5, 997, nullptr, {{1, 1}, {2, 2}, {2, 2}});
  format::MaxDecodeBytes = 112u << 20;
  const uint64_t before = peakRSS();
  platform::Context ctx;
  const base::Error err = DecodeRows(ctx, yuv, false, sink);
  const uint64_t grown = peakRSS() - before;
  EXPECT_FALSE(err) << err.Text();
  EXPECT_LT(grown, size_t(kSide) * kSide * 3 + (128u << 20));
  format::MaxDecodeBytes = saved;
}

}  // namespace
}  // namespace rasterkit::jpeg2000

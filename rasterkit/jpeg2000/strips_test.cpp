// Decode writes each tile's rows straight into the platform image's
// pixels, a large tile by strips of rows: these tests hold it to the pixels
// that ToImage makes from the planes, and the memory of a scattered
// 10000 × 10000 picture to its image and a working set that follows the
// width.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <string>
#include <vector>

#include "rasterkit/format/format.hpp"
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
  EXPECT_TRUE(img);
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

// Decode writes each tile's rows straight into the image's pixels, the
// large tiles by strips of rows (the inverse transform over a few rows at a
// time, code-blocks decoded a row of blocks at a time). Across option sets
// and strip heights that cut the levels, the code-blocks and the tiles at
// every phase, the pixels are those ToImage makes from the planes, to the
// bit, and those of opj_decompress (5/3 exactly, 9/7 within 1).
TEST(Strips, GiveThePixelsOfThePlanes) {
  struct Case {
    const char* name;
    int w, h, channels;
    const char* options;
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
      {"sub-sampled (through the planes)", 301, 203, 3, "-s 2,2"},
  };
  peer::Scratch s;
  for (const Case& c : cases) {
    const bool grey = c.channels == 1;
    const std::string src = s.path(grey ? "src.pgm" : "src.ppm");
    peer::writeAll(src, photo(c.w, c.h, c.channels));
    const std::string f = compress(s, src, c.options);
    const Bytes file = peer::readAll(f);
    const Pixels want = fromPlanes(file);
    ASSERT_GT(want.w, 0) << c.name;
    auto whole = Decode(file);
    ASSERT_TRUE(whole) << c.name;
    EXPECT_TRUE(pixelsOf(**whole) == want) << c.name << ": whole tiles";
    for (int64_t rows : {1, 7, 64}) EXPECT_TRUE(byStrips(file, rows) == want) << c.name << ": strips of " << rows;
    // The peer's samples against the strips' pixels (sub-sampled
    // components are not the picture's size, so not a netpbm file of it).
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
// rows straight into the image: the decode holds the image and a working
// set that follows the width (rings of rows of every level and sub-band,
// about 9 KiB a column for three 9/7 components, 90 MB here): the process
// grows by no more than the image and 128 MiB, and the decode's working
// memory stays within the image and 112 MiB (the budget of each of the two,
// counted apart as ToImage counts them). Through whole planes it would
// hold 4 bytes a sample of every component, and 8 more for 9/7: at least
// 1.2 GB more.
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
  format::MaxDecodeBytes = saved;
}

}  // namespace
}  // namespace rasterkit::jpeg2000

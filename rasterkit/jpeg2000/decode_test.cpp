#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "rasterkit/format/format.hpp"
#include "rasterkit/image/decode.hpp"
#include "rasterkit/jpeg2000/jp2.hpp"
#include "rasterkit/jpeg2000/jpeg2000.hpp"
#include "rasterkit/jpeg2000/testsupport/codestreams.hpp"
#include "rasterkit/testsupport/peer.hpp"
#include "rasterkit/testsupport/pnm.hpp"

namespace rasterkit::jpeg2000 {
namespace {

using namespace testutil;

// Decodes a file (JP2 or raw codestream) into planes.
Image decodeFile(const Bytes& file, const std::string& what) {
  platform::Context ctx;
  auto img = hasSignature(file) ? DecodeJP2(ctx, file) : DecodeCodestream(ctx, file);
  EXPECT_TRUE(img) << what << ": " << (img ? "" : img.error().Text());
  return img ? *img : Image{};
}

// The planes against a netpbm file holding one channel per component, each
// sample within tol.
void expectPlanes(const Image& img, const Bytes& pnm, int tol, const std::string& what) {
  auto ref = testsupport::ParseNetpbm(pnm);
  ASSERT_TRUE(ref) << what;
  ASSERT_EQ(int(img.Components.size()), ref->Depth) << what;
  int bad = 0;
  for (size_t c = 0; c < img.Components.size(); ++c) {
    const Component& k = img.Components[c];
    ASSERT_EQ(k.Width, ref->Width) << what;
    ASSERT_EQ(k.Height, ref->Height) << what;
    for (int64_t y = 0; y < k.Height && bad < 5; ++y)
      for (int64_t x = 0; x < k.Width && bad < 5; ++x) {
        int want = ref->Samples[size_t((y * ref->Width + x) * ref->Depth + int64_t(c))];
        int got = (*k.Data)[size_t(y * k.Width + x)];
        if (std::abs(want - got) > tol) {
          ++bad;
          ADD_FAILURE() << what << " component " << c << " (" << x << "," << y << "): want " << want << " got "
                        << got;
        }
      }
  }
}

std::string compress(const peer::Scratch& s, const std::string& src, const std::string& opts,
                     const std::string& name = "o.j2k") {
  std::string out = s.path(name);
  peer::run("opj_compress -i '" + src + "' -o '" + out + "' " + opts + " >/dev/null 2>&1");
  return out;
}

Bytes opjDecompress(const peer::Scratch& s, const std::string& in, const std::string& ext = "ppm") {
  std::string out = s.path("ref." + ext);
  peer::run("opj_decompress -i '" + in + "' -o '" + out + "' >/dev/null 2>&1");
  return peer::readAll(out);
}

struct Lossless {
  const char* name;
  const char* options;
  // One guard bit is too few for this picture: the encoder's coefficients
  // overflow, so OpenJPEG does not give the source back either.
  bool givesSource = true;
};

class LosslessFiles : public ::testing::TestWithParam<Lossless> {};

// Every 5/3 file gives its source back, as opj_decompress does.
TEST_P(LosslessFiles, EqualSourceAndOpenJPEG) {
  peer::Scratch s;
  Bytes src = photo(301, 203);
  peer::writeAll(s.path("src.ppm"), src);
  std::string f = compress(s, s.path("src.ppm"), GetParam().options);
  Image img = decodeFile(peer::readAll(f), GetParam().name);
  expectPlanes(img, opjDecompress(s, f), 0, std::string(GetParam().name) + " vs opj_decompress");
  if (GetParam().givesSource && std::string(GetParam().options).find("-s ") == std::string::npos) {
    expectPlanes(img, src, 0, std::string(GetParam().name) + " vs source");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Options, LosslessFiles,
    ::testing::Values(Lossless{"n1", "-n 1"}, Lossless{"n8", "-n 8"}, Lossless{"blocks64x16", "-b 64,16"},
                      Lossless{"precincts", "-c [64,64],[32,32],[16,16]"}, Lossless{"tiles", "-t 200,150"},
                      Lossless{"LRCP", "-p LRCP -n 4 -c [32,32],[32,32],[32,32],[32,32]"},
                      Lossless{"RLCP", "-p RLCP -n 4 -c [32,32],[32,32],[32,32],[32,32] -r 4,2,1"},
                      Lossless{"RPCL", "-p RPCL -n 4 -c [32,32],[32,32],[32,32],[32,32] -r 4,2,1"},
                      Lossless{"PCRL", "-p PCRL -n 4 -c [32,32],[32,32],[32,32],[32,32] -r 4,2,1"},
                      Lossless{"CPRL", "-p CPRL -n 4 -c [32,32],[32,32],[32,32],[32,32] -r 4,2,1"},
                      Lossless{"sop_eph", "-SOP -EPH"}, Lossless{"M1", "-M 1"}, Lossless{"M2", "-M 2"},
                      Lossless{"M4", "-M 4"}, Lossless{"M8", "-M 8"}, Lossless{"M16", "-M 16"},
                      Lossless{"M32", "-M 32"}, Lossless{"M63", "-M 63 -r 8,2,1"},
                      Lossless{"offsets", "-d 13,7 -T 5,3 -t 100,100"}, Lossless{"subsampled", "-s 2,2"},
                      Lossless{"roi", "-ROI c=0,U=3"}, Lossless{"guard1", "-GuardBits 1", false},
                      Lossless{"plt_tlm_tp", "-PLT -TLM -TP R -t 128,128"}, Lossless{"layers", "-r 80,20,5,1"},
                      Lossless{"mct0", "-mct 0"},
                      Lossless{"poc", "-n 3 -r 4,1 -POC T0=0,0,1,3,3,CPRL/T0=0,0,2,3,3,LRCP"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Decode, DeepAndSigned) {
  peer::Scratch s;
  // 12-bit grey.
  peer::writeAll(s.path("g8.pgm"), photo(150, 100, 1));
  peer::run("pamdepth 4095 '" + s.path("g8.pgm") + "' > '" + s.path("g12.pgm") + "'");
  std::string f = compress(s, s.path("g12.pgm"), "");
  Image img = decodeFile(peer::readAll(f), "grey12");
  expectPlanes(img, peer::readAll(s.path("g12.pgm")), 0, "grey12 vs source");
  auto out = Decode(peer::readAll(f));
  ASSERT_TRUE(out);
  EXPECT_EQ((*out)->ColorModel(), image::color::Model::Gray16);

  // Signed 12-bit raw samples come back signed.
  Bytes raw;
  std::vector<int> want;
  for (int y = 0; y < 48; ++y)
    for (int x = 0; x < 64; ++x) {
      int v = ((x * 97 + y * 61) % 4096) - 2048;
      want.push_back(v);
      raw.push_back(uint8_t(v)), raw.push_back(uint8_t(uint16_t(v) >> 8));
    }
  peer::writeAll(s.path("s.rawl"), raw);
  f = compress(s, s.path("s.rawl"), "-F 64,48,1,12,s@1x1");
  img = decodeFile(peer::readAll(f), "signed12");
  ASSERT_EQ(img.Components.size(), 1u);
  EXPECT_TRUE(img.Components[0].Signed);
  std::vector<int> got(img.Components[0].Data->begin(), img.Components[0].Data->end());
  EXPECT_EQ(got, want);
  // Grok gives the same signed samples back.
  peer::run("grk_decompress -i '" + f + "' -o '" + s.path("g.rawl") + "' >/dev/null 2>&1");
  Bytes g = peer::readAll(s.path("g.rawl"));
  ASSERT_EQ(g.size(), raw.size());
  EXPECT_EQ(g, raw);
}

// 9/7 within ±1 of OpenJPEG and Grok, which agree with each other.
TEST(Decode, Irreversible) {
  peer::Scratch s;
  peer::writeAll(s.path("src.ppm"), photo(301, 203));
  for (const char* opts : {"-I -r 20", "-I -q 40"}) {
    std::string f = compress(s, s.path("src.ppm"), opts);
    Image img = decodeFile(peer::readAll(f), opts);
    expectPlanes(img, opjDecompress(s, f), 1, std::string(opts) + " vs opj_decompress");
    peer::run("grk_decompress -i '" + f + "' -o '" + s.path("grk.ppm") + "' >/dev/null 2>&1");
    expectPlanes(img, peer::readAll(s.path("grk.ppm")), 1, std::string(opts) + " vs grk_decompress");
  }
}

TEST(Decode, GlymurSamples) {
  struct Case {
    const char* name;
    int tol;
  } cases[] = {{"nemo.jp2", 0}, {"goodstuff.j2k", 0}};
  peer::Scratch s;
  for (const auto& c : cases) {
    std::string path = samplePath(c.name);
    if (!std::filesystem::exists(path)) GTEST_SKIP() << "no " << path;
    auto img = Decode(peer::readAll(path));
    ASSERT_TRUE(img) << c.name << ": " << img.error().Text();
    peer::expectSameRGB(opjDecompress(s, path), **img, c.name);
  }
  // heliov.jpx: one 9/7 component of palette indices, within ±1 of
  // OpenJPEG before the palette; through the palette exactly where the
  // indices agree.
  std::string path = samplePath("heliov.jpx");
  Bytes file = peer::readAll(path);
  auto f = readJP2(file);
  ASSERT_TRUE(f);
  peer::writeAll(s.path("h.j2k"), Bytes(f->codestream.begin(), f->codestream.end()));
  Image idx = decodeFile(Bytes(f->codestream.begin(), f->codestream.end()), "heliov");
  expectPlanes(idx, opjDecompress(s, s.path("h.j2k"), "pgm"), 1, "heliov indices");
  auto img = Decode(file);
  ASSERT_TRUE(img);
  EXPECT_EQ((*img)->ColorModel(), image::color::Model::NRGBA);
}

// A picture in 64 × 64 tiles, some of one colour (two colours, and
// mid-grey, which is 0 after the level shift), the others detailed.
Bytes patchwork(int w, int h, int channels) {
  Bytes b = photo(w, h, channels);
  const uint8_t A[3] = {30, 60, 90}, B[3] = {200, 10, 120}, grey[3] = {128, 128, 128};
  const size_t at = b.size() - size_t(w * h * channels);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const int t = (y / 64) * 10 + x / 64;
      const uint8_t* v = (t == 0 || t == 3 || t == 10 || t == 11 || t == 30) ? A : t == 1 ? grey : t == 4 ? B : nullptr;
      if (!v) continue;
      for (int c = 0; c < channels; ++c) b[at + size_t((y * w + x) * channels + c)] = v[channels == 3 ? c : 2];
    }
  return b;
}

// Tiles of one value are kept as that value, and a plane is made when a
// later tile differs: the samples are OpenJPEG's all the same, and the
// registry's decoder, which reads a component of one value without a
// plane, gives the pixels of the planes. The second picture is of one
// colour throughout.
TEST(Decode, FlatTilesBesideDetailedOnes) {
  peer::Scratch s;
  for (int channels : {1, 3})
    for (bool whole : {false, true}) {
      const std::string src = s.path(channels == 3 ? "p.ppm" : "p.pgm");
      Bytes pic = patchwork(301, 203, channels);
      if (whole) {
        const size_t at = pic.size() - size_t(301 * 203 * channels);
        for (size_t i = at; i < pic.size(); ++i) pic[i] = pic[at + (i - at) % size_t(channels)];
      }
      peer::writeAll(src, pic);
      for (const char* opts : {"-t 64,64", "-t 64,64 -n 1", "-t 64,64 -I", "-t 64,64 -I -n 1", "-t 64,64 -ROI c=0,U=2", "", "-I"}) {
        const std::string what = std::to_string(channels) + " channels" + (whole ? ", flat, " : ", ") + opts;
        const Bytes f = peer::readAll(compress(s, src, opts));
        const Image img = decodeFile(f, what);
        const bool lossy = std::string(opts).find("-I") != std::string::npos;
        expectPlanes(img, opjDecompress(s, s.path("o.j2k"), channels == 3 ? "ppm" : "pgm"), lossy ? 1 : 0,
                     what + " vs opj_decompress");
        for (const Component& c : img.Components) EXPECT_TRUE(c.Data) << what;
        auto viaPlanes = ToImage(img);
        auto direct = Decode(f);
        ASSERT_TRUE(viaPlanes && direct) << what;
        int bad = 0;
        for (int y = 0; y < 203 && bad < 5; ++y)
          for (int x = 0; x < 301 && bad < 5; ++x)
            if ((*direct)->At(x, y) != (*viaPlanes)->At(x, y)) ++bad, ADD_FAILURE() << what << " at " << x << ", " << y;
      }
    }
}

// A component held as classes (or as one value) reads as the plane it
// stands for, subsampled or not, through ToImage and through a palette.
TEST(Decode, UnmadePlanesReadAsTheirSamples) {
  auto classes = std::make_shared<PlaneClasses>();
  classes->Rows = {0, 1, 0, 2, 1};
  classes->Columns = {0, 1, 1, 0, 2, 2, 1};
  classes->Stride = 3;
  classes->Values = {0, 1, 2, 3, 4, 5, 6, 7, 200};
  Plane expanded;
  for (int32_t r : classes->Rows)
    for (int32_t c : classes->Columns) expanded.push_back(classes->Values[size_t(r * 3 + c)]);
  for (int d : {1, 2}) {
    const std::string what = "subsampling " + std::to_string(d);
    Image unmade, made;
    for (Image* img : {&unmade, &made}) {
      img->Width = 7 * d, img->Height = 5 * d;
      for (int c = 0; c < 3; ++c) {
        Component k;
        k.Width = 7, k.Height = 5, k.DX = d, k.DY = d, k.Precision = 8;
        img->Components.push_back(k);
      }
    }
    unmade.Components[0].Classes = classes;
    unmade.Components[1].Fill = 77;
    unmade.Components[2].Classes = classes;
    made.Components[0].Data = std::make_shared<Plane>(expanded);
    made.Components[1].Data = std::make_shared<Plane>(35, 77);
    made.Components[2].Data = std::make_shared<Plane>(expanded);
    jp2Header h;
    h.pal = palette{256, {8, 8, 8}, {false, false, false}, {}};
    for (int col = 0; col < 3; ++col) {
      std::vector<int32_t> v(256);
      for (int e = 0; e < 256; ++e) v[size_t(e)] = (e * (col + 3) + 11) % 256;
      h.pal->values.push_back(v);
    }
    h.cmap = {{0, 0, 0}, {1, 0, 0}, {2, 1, 1}};
    for (bool viaPalette : {false, true}) {
      Image a = unmade, b = made;
      if (viaPalette) {
        format::Budget budget("jpeg2000");
        ASSERT_FALSE(h.apply(a, budget));
        ASSERT_FALSE(h.apply(b, budget));
      }
      auto ia = ToImage(a), ib = ToImage(b);
      ASSERT_TRUE(ia && ib) << what;
      for (int y = 0; y < 5 * d; ++y)
        for (int x = 0; x < 7 * d; ++x)
          EXPECT_EQ((*ia)->At(x, y), (*ib)->At(x, y)) << what << (viaPalette ? ", palette" : "") << " at " << x << ", " << y;
    }
  }
}

// A JP2 file (also written to pal.jp2) with a five-entry palette around
// opj's codestream of idx, a 40 × 30 picture of palette indexes.
Bytes paletteFile(peer::Scratch& s, const Bytes& idx) {
  peer::writeAll(s.path("idx.pgm"), idx);
  Bytes cs = peer::readAll(compress(s, s.path("idx.pgm"), "-n 3"));
  Bytes pclr{0, 5, 3, 7, 7, 7};
  for (int e = 0; e < 5; ++e) pclr.insert(pclr.end(), {uint8_t(50 * e), uint8_t(255 - 40 * e), uint8_t(17 * e)});
  Bytes cmap{0, 0, 1, 0, 0, 0, 1, 1, 0, 0, 1, 2};
  Bytes colr{1, 0, 0, 0, 0, 0, 16};
  Bytes ihdr;
  put32(ihdr, 30);
  put32(ihdr, 40);
  ihdr.insert(ihdr.end(), {0, 1, 7, 7, 0, 0});
  Bytes file = jp2({jbox("ihdr", ihdr), jbox("colr", colr), jbox("pclr", pclr), jbox("cmap", cmap)}, cs, false);
  peer::writeAll(s.path("pal.jp2"), file);
  return file;
}

// A palette over a plane of one index gives that entry everywhere.
TEST(Decode, PaletteOverAFlatPlane) {
  peer::Scratch s;
  Bytes idx = photo(40, 30, 1);
  std::fill(idx.end() - 40 * 30, idx.end(), uint8_t(3));
  Bytes file = paletteFile(s, idx);
  auto img = Decode(file);
  ASSERT_TRUE(img) << img.error().Text();
  peer::expectSameRGB(opjDecompress(s, s.path("pal.jp2")), **img, "flat palette file");
  EXPECT_EQ(image::color::ToNRGBA((*img)->At(39, 29)), (image::color::NRGBA{150, 135, 51, 255}));
  Image planes = decodeFile(file, "flat palette file");
  ASSERT_EQ(planes.Components.size(), 3u);
  ASSERT_TRUE(planes.Components[0].Data);
  EXPECT_EQ(planes.Components[0].Data->size(), 40u * 30u);
  EXPECT_EQ((*planes.Components[0].Data)[0], 150);
}

// A hand-made JP2 file with a palette around an opj codestream: OpenJPEG
// applies the palette the same way.
TEST(Decode, PaletteFile) {
  peer::Scratch s;
  Bytes idx = photo(40, 30, 1);
  for (size_t i = idx.size() - 40 * 30; i < idx.size(); ++i) idx[i] %= 5;
  Bytes file = paletteFile(s, idx);
  auto img = Decode(file);
  ASSERT_TRUE(img) << img.error().Text();
  EXPECT_EQ((*img)->ColorModel(), image::color::Model::NRGBA);
  peer::expectSameRGB(opjDecompress(s, s.path("pal.jp2")), **img, "palette file");
  auto cfg = DecodeConfig(file);
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->Model, image::color::Model::Gray);
}

// PPT and PPM forms decode to the original's pixels, as OpenJPEG and Grok
// decode them.
TEST(Decode, PackedHeaders) {
  peer::Scratch s;
  Bytes src = photo(301, 203);
  peer::writeAll(s.path("src.ppm"), src);
  for (const char* opts : {"-SOP -EPH -t 128,128 -TP R", "-SOP -EPH -n 3 -r 40,10,1 -p RPCL"}) {
    Bytes orig = peer::readAll(compress(s, s.path("src.ppm"), opts));
    for (bool ppm : {false, true}) {
      std::string what = std::string(opts) + (ppm ? " PPM" : " PPT");
      Bytes packed = repack(orig, ppm);
      peer::writeAll(s.path("p.j2k"), packed);
      Image img = decodeFile(packed, what);
      expectPlanes(img, src, 0, what);
      expectPlanes(img, opjDecompress(s, s.path("p.j2k")), 0, what + " vs opj_decompress");
      // Grok 10 reads packed headers of single-tile codestreams only.
      if (std::string(opts).find("-t ") != std::string::npos) continue;
      peer::run("grk_decompress -i '" + s.path("p.j2k") + "' -o '" + s.path("grk.ppm") + "' >/dev/null 2>&1");
      expectPlanes(img, peer::readAll(s.path("grk.ppm")), 0, what + " vs grk_decompress");
    }
  }
}

TEST(Decode, WorkersGiveIdenticalPlanes) {
  peer::Scratch s;
  peer::writeAll(s.path("src.ppm"), photo(301, 203));
  Bytes f = peer::readAll(compress(s, s.path("src.ppm"), "-I -r 10 -t 128,128 -b 16,16"));
  unsigned saved = platform::Workers;
  platform::Workers = 1;
  Image one = decodeFile(f, "one worker");
  platform::Workers = 7;
  Image many = decodeFile(f, "seven workers");
  platform::Workers = saved;
  ASSERT_EQ(one.Components.size(), many.Components.size());
  for (size_t c = 0; c < one.Components.size(); ++c) EXPECT_EQ(*one.Components[c].Data, *many.Components[c].Data);
}

int threadCount() {
  std::ifstream f("/proc/self/status");
  for (std::string line; std::getline(f, line);)
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  return 0;
}

TEST(Decode, ConcurrentDecodesShareOneSetOfHelpers) {
  peer::Scratch s;
  peer::writeAll(s.path("src.ppm"), photo(301, 203));
  Bytes f = peer::readAll(compress(s, s.path("src.ppm"), "-I -r 10 -t 128,128 -b 16,16"));
  const unsigned saved = platform::Workers;
  platform::Workers = 4;
  const Image want = decodeFile(f, "alone");
  // Four decodes at once, each asking for four workers: together they hold
  // no more helpers than one decode may (the machine's processors, or the
  // four asked for), where a pool per decode would start twelve.
  const int before = threadCount();
  std::atomic<int> running{4}, most{0};
  std::thread watcher([&] {
    while (running.load() > 0) {
      most = std::max(most.load(), threadCount());
      std::this_thread::yield();
    }
  });
  std::vector<std::thread> decodes;
  std::vector<Image> got(4);
  for (int i = 0; i < 4; ++i)
    decodes.emplace_back([&, i] {
      for (int k = 0; k < 3; ++k) got[size_t(i)] = decodeFile(f, "at once");
      --running;
    });
  for (auto& t : decodes) t.join();
  watcher.join();
  platform::Workers = saved;
  const int helpers = int(std::max(platform::DefaultWorkers(), 4u)) - 1;
  EXPECT_LE(most.load(), before + 4 + 1 + helpers);
  for (const Image& img : got) {
    ASSERT_EQ(img.Components.size(), want.Components.size());
    for (size_t c = 0; c < img.Components.size(); ++c) EXPECT_EQ(*img.Components[c].Data, *want.Components[c].Data);
  }
}

TEST(Decode, CancelReturnsTheContextsError) {
  peer::Scratch s;
  peer::writeAll(s.path("src.ppm"), photo(1201, 803));
  Bytes f = peer::readAll(compress(s, s.path("src.ppm"), "-b 16,16"));
  const base::Error why = base::Error::New("stop now");
  // Cancelled from another thread while the decode runs: the decode ends
  // with the context's error (or, if it won the race, with the image).
  int cancelled = 0;
  for (int attempt = 0; attempt < 20 && cancelled == 0; ++attempt) {
    platform::Context ctx;
    base::Result<Image> img;
    std::jthread decoder([&] { img = DecodeCodestream(ctx, f); });
    ctx.Cancel(why);
    decoder.join();
    if (!img) {
      EXPECT_EQ(img.error(), why);
      ++cancelled;
    }
  }
  EXPECT_GT(cancelled, 0);
  // Cancelled before the start: the tile loop returns the error.
  platform::Context ctx;
  ctx.Cancel(why);
  auto again = DecodeCodestream(ctx, f);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), why);
}

TEST(Decode, GenericDecoderFindsBothFormats) {
  Register();
  peer::Scratch s;
  peer::writeAll(s.path("src.ppm"), photo(31, 17));
  for (const char* name : {"o.j2k", "o.jp2"}) {
    Bytes f = peer::readAll(compress(s, s.path("src.ppm"), "-n 3", name));
    auto d = image::Decode(f);
    ASSERT_TRUE(d) << name << ": " << d.error().Text();
    EXPECT_EQ(d->Format, std::string(name).substr(2)) << name;
    peer::expectSameRGB(peer::readAll(s.path("src.ppm")), *d->Img, name);
  }
}

}  // namespace
}  // namespace rasterkit::jpeg2000

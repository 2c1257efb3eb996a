// rkconvert as a user runs it: without --format it must find the record
// that reads the file, so every JPEG process and JPEG-LS give the same
// pixels as when the format is named.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "rasterkit/entries.hpp"
#include "rasterkit/format/format.hpp"
#ifdef QD_CHARLS
#include "rasterkit/jpegls/testsupport/charls.hpp"
#endif
#include "rasterkit/ljpeg/testsupport/encoders.hpp"
#include "rasterkit/testsupport/peer.hpp"
#include "rasterkit/testsupport/pnm.hpp"

#ifdef RKCONVERT
namespace rasterkit {
namespace {

using Bytes = std::vector<uint8_t>;
const std::string rk = RKCONVERT;

// An 8-bit grey ramp with a diagonal edge, as 16-bit samples.
std::vector<uint16_t> greyRamp(int w, int h, int max) {
  std::vector<uint16_t> s(size_t(w) * size_t(h));
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) s[size_t(y) * size_t(w) + size_t(x)] = uint16_t((x * 7 + y * 3 + (x > y ? max / 3 : 0)) % (max + 1));
  return s;
}

// The frame of a 12-bit grey DICOM file that dcmcjpeg coded with options.
Bytes dcmtkFrame(const peer::Scratch& dir, const std::string& options) {
  peer::run("convert rose: -resize 37x29! -colorspace gray -depth 8 pgm:- | pamdepth 4095 > " + dir.path("s.pgm"));
  peer::run("gdcmimg -i " + dir.path("s.pgm") + " -o " + dir.path("t.dcm") + " && dcmconv +te " + dir.path("t.dcm") +
            " " + dir.path("x.dcm"));
  peer::run("dcmcjpeg " + options + " " + dir.path("x.dcm") + " " + dir.path("j.dcm"));
  peer::run("gdcmraw -i " + dir.path("j.dcm") + " -o " + dir.path("f.raw") + " -t 7fe0,0010");
  return peer::readAll(dir.path("f.raw"));
}

Bytes cjpeg(const peer::Scratch& dir, const std::string& options) {
  peer::run("convert rose: -resize 45x31! -depth 8 ppm:- > " + dir.path("s.ppm"));
  return peer::run("cjpeg " + options + " " + dir.path("s.ppm"));
}

TEST(Rkconvert, EveryJPEGProcessAndJPEGLSDecodeAlikeWithAndWithoutFormat) {
  RegisterAll();
  peer::Scratch dir;
  testenc::Lossless sof11;
  sof11.width = 23, sof11.height = 17, sof11.precision = 12, sof11.arithmetic = true, sof11.predictor = 4;
#ifdef QD_CHARLS
  jpegls::charlspeer::Params ls8{.width = 31, .height = 19, .bits = 8, .comps = 1};
  jpegls::charlspeer::Params ls12{.width = 31, .height = 19, .bits = 12, .comps = 3, .ilv = 2};
  std::vector<uint16_t> ls12Samples;
  for (int c = 0; c < 3; ++c) {
    auto p = greyRamp(31, 19, 4095);
    for (auto& v : p) v = uint16_t((v + c * 1000) % 4096);
    ls12Samples.insert(ls12Samples.end(), p.begin(), p.end());
  }
#endif
  struct Row {
    const char* what;
    std::string name;  // the input's file name
    Bytes data;
    std::string format, config;  // the record that reads it, and --config's report
  } rows[] = {
      {"baseline", "a.jpg", cjpeg(dir, ""), "jpeg", "jpeg 45x31 ycbcr"},
      {"progressive", "a.jpg", cjpeg(dir, "-progressive"), "jpeg", "jpeg 45x31 ycbcr"},
      {"arithmetic", "a.jpg", cjpeg(dir, "-arithmetic"), "jpeg", "jpeg 45x31 rgba"},
      {"arithmetic progressive", "a.jpg", cjpeg(dir, "-arithmetic -progressive"), "jpeg", "jpeg 45x31 rgba"},
      {"12-bit extended", "a.jpg", dcmtkFrame(dir, "+ee"), "jpeg", "jpeg 37x29 gray16"},
      {"lossless", "a.jpg", dcmtkFrame(dir, "+e1"), "jpeg", "jpeg 37x29 gray16"},
      {"lossless arithmetic", "a.jpg", testenc::EncodeLossless(greyRamp(23, 17, 4095), sof11), "jpeg",
       "jpeg 23x17 gray16"},
#ifdef QD_CHARLS  // JPEG-LS streams come from CharLS, the one encoder at hand
      {"JPEG-LS named .jls", "a.jls", jpegls::charlspeer::encode(greyRamp(31, 19, 255), ls8), "jpeg-ls",
       "jpeg-ls 31x19 gray"},
      {"JPEG-LS found by SOF55", "a.bin", jpegls::charlspeer::encode(ls12Samples, ls12), "jpeg-ls",
       "jpeg-ls 31x19 rgba64"},
      {"JPEG-LS named .jpg", "a.jpg", jpegls::charlspeer::encode(greyRamp(31, 19, 255), ls8), "jpeg-ls",
       "jpeg-ls 31x19 gray"},
#endif
  };
  for (const auto& r : rows) {
    const std::string in = dir.path(r.name), found = dir.path("found.pam"), named = dir.path("named.pam");
    ASSERT_FALSE(r.data.empty()) << r.what;
    peer::writeAll(in, r.data);
    int rc = 0;
    auto err = peer::run(rk + " " + in + " " + found + " 2>&1", &rc);
    ASSERT_EQ(rc, 0) << r.what << ": " << std::string(err.begin(), err.end());
    peer::run(rk + " --format " + r.format + " " + in + " " + named);
    EXPECT_EQ(peer::readAll(found), peer::readAll(named)) << r.what;
    // Rows streamed to the file (JPEG-LS's too) give the record's image.
    const auto f = format::Lookup(r.format);
    ASSERT_TRUE(f) << r.format;
    auto img = f->Decode(r.data);
    ASSERT_TRUE(img) << r.what << ": " << img.error().Text();
    EXPECT_TRUE(peer::readAll(found) == testsupport::WritePAM(**img)) << r.what;
    auto cfg = peer::run(rk + " --config " + in);
    EXPECT_EQ(std::string(cfg.begin(), cfg.end()), r.config + "\n") << r.what;
  }
}

// The "jpeg" record streams its rows to rkconvert's PNM writer (a PPM's, or
// an opaque PAM's, rows made straight into its buffer): the files must be
// byte for byte those of the record's whole image through the same writer,
// for every ratio the platform decoder gives planes for (odd sizes, widths
// around whole vectors, chroma rows too narrow for the filters, restart
// intervals, a picture wider than one band) and for the images that go
// over whole (grey, CMYK, arithmetic).
TEST(Rkconvert, StreamedJPEGRowsWriteTheDecodedImagesFiles) {
  RegisterAll();
  peer::Scratch dir;
  peer::run("convert rose: -resize 45x31! -depth 8 ppm:- > " + dir.path("s.ppm"));
  peer::run("convert rose: -resize 4100x19! -depth 8 ppm:- > " + dir.path("wide.ppm"));
  const std::string s = dir.path("s.ppm");
  const std::pair<const char*, std::string> rows[] = {
      {"4:2:0", "cjpeg " + s},
      {"4:2:0 progressive", "cjpeg -progressive " + s},
      {"4:2:2", "cjpeg -sample 2x1 " + s},
      {"4:4:0", "cjpeg -sample 1x2 " + s},
      {"4:2:0 odd", "pamcut 0 0 43 29 " + s + " | cjpeg"},
      {"4:2:0 wider than a band", "cjpeg " + dir.path("wide.ppm")},
      {"4:2:0 tall, many row groups", "pamscale -xsize 37 -ysize 203 " + s + " | cjpeg"},
      {"4:2:2 tall", "pamscale -xsize 38 -ysize 101 " + s + " | cjpeg -sample 2x1"},
      {"4:4:0 tall, progressive", "pamscale -xsize 21 -ysize 150 " + s + " | cjpeg -sample 1x2 -progressive"},
      {"4:4:4", "cjpeg -sample 1x1 " + s},
      {"4:4:4 odd, progressive", "pamcut 0 0 41 27 " + s + " | cjpeg -sample 1x1 -progressive"},
      {"4:1:1", "cjpeg -sample 4x1 " + s},
      {"4:1:1 odd", "pamcut 0 0 43 29 " + s + " | cjpeg -sample 4x1"},
      {"4:1:0", "cjpeg -sample 4x2 " + s},
      {"4:2:2 odd", "pamcut 0 0 33 30 " + s + " | cjpeg -sample 2x1"},
      {"4:4:0 odd", "pamcut 0 0 17 29 " + s + " | cjpeg -sample 1x2"},
      {"4:2:0 restart every block", "cjpeg -restart 1b " + s},
      {"4:2:2 restart every row", "pamcut 0 0 35 31 " + s + " | cjpeg -sample 2x1 -restart 1"},
      {"4:2:0 three wide", "pamcut 0 0 3 9 " + s + " | cjpeg"},
      {"4:2:0 five wide", "pamcut 0 0 5 7 " + s + " | cjpeg"},
      {"4:2:2 four wide", "pamcut 0 0 4 6 " + s + " | cjpeg -sample 2x1"},
      {"4:2:0 one pixel", "pamcut 0 0 1 1 " + s + " | cjpeg"},
      {"grey", "cjpeg -grayscale " + s},
      {"cmyk", "convert " + s + " -colorspace CMYK jpg:-"},
      {"arithmetic", "cjpeg -arithmetic " + s},
  };
  const auto jpeg = format::Lookup("jpeg");
  ASSERT_TRUE(jpeg);
  for (const auto& [what, make] : rows) {
    const std::string in = dir.path("in.jpg");
    peer::run(make + " > " + in);
    auto img = jpeg->Decode(peer::readAll(in));
    ASSERT_TRUE(img) << what << ": " << img.error().Text();
    for (const char* ext : {".pnm", ".pam"}) {
      const std::string out = dir.path(std::string("out") + ext);
      int rc = 0;
      auto err = peer::run(rk + " " + in + " " + out + " 2>&1", &rc);
      ASSERT_EQ(rc, 0) << what << ": " << std::string(err.begin(), err.end());
      const Bytes want = std::string(ext) == ".pam" ? testsupport::WritePAM(**img) : testsupport::WritePNM(**img);
      EXPECT_TRUE(peer::readAll(out) == want) << what << " " << ext;
    }
  }
  // A decode that fails, before its first row or after rows were written
  // (data that end in the last row groups), leaves no file behind and says
  // what the record's decoder says.
  peer::run("pamscale -xsize 300 -ysize 400 " + s + " | cjpeg > " + dir.path("tall.jpg"));
  const Bytes tall = peer::readAll(dir.path("tall.jpg"));
  const Bytes cuts[] = {Bytes{0xFF, 0xD8, 0xFF, 0xC0, 0x00}, Bytes(tall.begin(), tall.end() - std::ptrdiff_t(tall.size() / 8))};
  for (const auto& cut : cuts) {
    peer::writeAll(dir.path("cut.jpg"), cut);
    auto want = jpeg->Decode(cut);
    ASSERT_FALSE(want);
    int rc = 0;
    auto err = peer::run(rk + " " + dir.path("cut.jpg") + " " + dir.path("cut.pnm") + " 2>&1", &rc);
    EXPECT_EQ(rc, 1);
    EXPECT_EQ(std::string(err.begin(), err.end()), want.error().Text() + "\n");
    EXPECT_FALSE(std::filesystem::exists(dir.path("cut.pnm")));
  }
}

#ifdef RKCONVERT_STATIC_RUNTIME
// The tool is linked to start as a small C program does: the shared objects
// it needs are the C library's alone. A package that comes to call a
// compiled function of libfmt (or another shared C++ library) would bring
// back the shared libstdc++ beside the static one, two C++ runtimes in one
// process; this names the library that crept in.
TEST(Rkconvert, NeedsOnlyTheCLibrariesAtStart) {
  const auto out = peer::run("readelf -d " + rk);
  const std::string dyn(out.begin(), out.end());
  std::vector<std::string> needed;
  for (size_t at = 0; (at = dyn.find("Shared library: [", at)) != std::string::npos;) {
    at += 17;
    needed.push_back(dyn.substr(at, dyn.find(']', at) - at));
  }
  EXPECT_FALSE(needed.empty());
  for (const auto& lib : needed)
    EXPECT_TRUE(lib == "libc.so.6" || lib == "libm.so.6" || lib.starts_with("ld-linux")) << lib;
}
#endif

}  // namespace
}  // namespace rasterkit
#endif

// Hollow size claims: a tiny file whose header claims 10000 × 10000 pixels
// must be refused with its decoder's own error before the image is
// allocated. The decodes run under an allocation budget of 16 MiB, far
// below any such image: a decoder that allocated first would fail with
// ErrTooLarge ("... too large to hold") instead of its data error.
//
// A JPEG 2000 codestream of a few bytes can describe a whole flat picture
// (its code-blocks carry nothing, or only the lowest resolution does), so
// it is decoded, but with no memory beyond the image it gives.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <zlib.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "rasterkit/entries.hpp"
#include "rasterkit/format/format.hpp"
#include "rasterkit/image/image.hpp"
#include "rasterkit/ljpeg/testsupport/encoders.hpp"

namespace rasterkit {
namespace {

using Bytes = std::vector<uint8_t>;
constexpr int kSide = 10000;

void le16(Bytes& b, size_t at, unsigned v) { b[at] = uint8_t(v), b[at + 1] = uint8_t(v >> 8); }
void le32(Bytes& b, size_t at, uint32_t v) { le16(b, at, v & 0xffff), le16(b, at + 2, v >> 16); }
void be16(Bytes& b, size_t at, unsigned v) { b[at] = uint8_t(v >> 8), b[at + 1] = uint8_t(v); }
void be32(Bytes& b, size_t at, uint32_t v) { be16(b, at, v >> 16), be16(b, at + 2, v & 0xffff); }

size_t find(const Bytes& b, std::initializer_list<uint8_t> what) {
  auto it = std::search(b.begin(), b.end(), what.begin(), what.end());
  EXPECT_NE(it, b.end());
  return size_t(it - b.begin());
}

// A 16 × 16 picture written by the named format's own encoder.
Bytes encoded(const std::string& name) {
  auto img = image::RGBA::New(image::Rect(0, 0, 16, 16));
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 16; ++x) img->Set(x, y, {uint8_t(x * 16), uint8_t(y * 16), uint8_t(x ^ y), 255});
  Bytes out;
  auto err = format::Lookup(name)->Encode(out, *img);
  EXPECT_FALSE(err) << name << ": " << err.Text();
  return out;
}

Bytes bmp() {
  Bytes b = encoded("bmp");
  le32(b, 18, kSide), le32(b, 22, kSide);
  return b;
}

Bytes pcx() {
  Bytes b = encoded("pcx");
  le16(b, 8, kSide - 1), le16(b, 10, kSide - 1), le16(b, 66, kSide);
  return b;
}

Bytes tga() {
  Bytes b = encoded("tga");
  le16(b, 12, kSide), le16(b, 14, kSide);
  return b;
}

Bytes ilbm() {
  Bytes b = encoded("ilbm");
  const size_t at = find(b, {'B', 'M', 'H', 'D'});
  be16(b, at + 8, kSide), be16(b, at + 10, kSide);
  return b;
}

Bytes png() {
  Bytes b = encoded("png");
  be32(b, 16, kSide), be32(b, 20, kSide);
  be32(b, 29, uint32_t(crc32(0, b.data() + 12, 17)));
  return b;
}

Bytes gif() {
  Bytes b = encoded("gif");
  le16(b, 6, kSide), le16(b, 8, kSide);
  size_t at = 13 + (b[10] & 0x80 ? 3u << ((b[10] & 7) + 1) : 0);
  while (b[at] == 0x21) {  // extensions: label, then sub-blocks
    at += 2;
    while (b[at]) at += size_t(b[at]) + 1;
    ++at;
  }
  EXPECT_EQ(b[at], 0x2c);
  le16(b, at + 5, kSide), le16(b, at + 7, kSide);
  return b;
}

Bytes jpeg() {
  Bytes b = encoded("jpeg");
  const size_t at = find(b, {0xff, 0xc0});
  be16(b, at + 5, kSide), be16(b, at + 7, kSide);
  return b;
}

// A 12-bit SOF1 frame header and nothing else.
Bytes jpegx12() {
  return {0xff, 0xd8, 0xff, 0xc1, 0, 11, 12, kSide >> 8, kSide & 0xff, kSide >> 8, kSide & 0xff, 1, 1, 0x11, 0,
          0xff, 0xd9};
}

Bytes lossless() {
  testenc::Lossless p;
  p.width = 16, p.height = 16, p.precision = 12;
  Bytes b = testenc::EncodeLossless(std::vector<uint16_t>(256, 100), p);
  const size_t at = find(b, {0xff, 0xc3});
  be16(b, at + 5, kSide), be16(b, at + 7, kSide);
  return b;
}

// An 8-bit three-component SOF55 frame, a sample-interleaved scan header
// and a few bytes of scan data.
Bytes jpegls() {
  return {0xff, 0xd8,                                                                 // SOI
          0xff, 0xf7, 0, 17, 8, kSide >> 8, kSide & 0xff, kSide >> 8, kSide & 0xff,  // SOF55
          3, 1, 0x11, 0, 2, 0x11, 0, 3, 0x11, 0,                                     // 3 components
          0xff, 0xda, 0, 12, 3, 1, 0, 2, 0, 3, 0, 0, 2, 0,                           // SOS, ILV 2
          0, 0, 0, 0, 0xff, 0xd9};
}

Bytes dicom() {
  auto img = image::Gray16::New(image::Rect(0, 0, 16, 16));
  Bytes b;
  EXPECT_FALSE(format::Lookup("dicom")->Encode(b, *img));
  le16(b, find(b, {0x28, 0, 0x10, 0, 'U', 'S', 2, 0}) + 8, kSide);
  le16(b, find(b, {0x28, 0, 0x11, 0, 'U', 'S', 2, 0}) + 8, kSide);
  return b;
}

// A codestream of a 10000 × 10000 picture of 8-bit components whose
// packets are all empty (no code-block carries data): 5 decomposition
// levels, one layer, one precinct per resolution, 5/3 or 9/7.
Bytes j2kEmpty(int comps, bool reversible, bool mct) {
  Bytes b = {0xff, 0x4f, 0xff, 0x51};
  auto u16 = [&](unsigned v) { b.push_back(uint8_t(v >> 8)), b.push_back(uint8_t(v)); };
  auto u32 = [&](uint32_t v) { u16(v >> 16), u16(v & 0xffff); };
  u16(38 + 3 * comps);
  u16(0);
  for (uint32_t v : {kSide, kSide, 0, 0, kSide, kSide, 0, 0}) u32(v);
  u16(comps);
  for (int c = 0; c < comps; ++c) b.insert(b.end(), {7, 1, 1});
  b.insert(b.end(), {0xff, 0x52, 0, 12, 0, 0, 0, 1, uint8_t(mct), 5, 4, 4, 0, uint8_t(reversible)});
  b.insert(b.end(), {0xff, 0x5c});
  if (reversible) {
    u16(3 + 16);
    b.push_back(0x40);  // no quantization, 2 guard bits
    for (int i = 0; i < 16; ++i) b.push_back(9 << 3);
  } else {
    u16(3 + 32);
    b.push_back(0x42);  // scalar expounded, 2 guard bits
    for (int i = 0; i < 16; ++i) u16(9 << 11);
  }
  const int packets = 6 * comps;
  b.insert(b.end(), {0xff, 0x90, 0, 10, 0, 0});
  u32(uint32_t(12 + 2 + packets));
  b.insert(b.end(), {0, 1, 0xff, 0x93});
  b.insert(b.end(), size_t(packets), 0);
  b.insert(b.end(), {0xff, 0xd9});
  return b;
}

Bytes readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(f), {});
}

// The process's peak resident memory so far, in bytes.
uint64_t peakRSS() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return uint64_t(u.ru_maxrss) * 1024;
}

class Budgeted : public testing::Test {
 protected:
  void SetUp() override {
    RegisterAll();
    saved_ = format::MaxDecodeBytes.load();
    format::MaxDecodeBytes = 16u << 20;
  }
  void TearDown() override { format::MaxDecodeBytes = saved_; }

 private:
  uint64_t saved_ = 0;
};

TEST_F(Budgeted, TinyFilesClaimingTenThousandSquaredFailWithTheirDecodersErrors) {
  struct Row {
    const char* what;
    Bytes data;
    std::string format;
    std::string prefix, suffix;  // of the decoder's error
  } rows[] = {
      {"BMP", bmp(), "bmp", "bmp: reading 10000 rows of pixels", ": unexpected EOF"},
      {"PCX", pcx(), "pcx", "pcx: reading row ", " of 10000: unexpected EOF"},
      {"TGA", tga(), "tga", "tga: reading the pixels", ": unexpected EOF"},
      {"ILBM", ilbm(), "ilbm", "ilbm: reading row ", " of 10000: unexpected EOF"},
      {"PNG", png(), "png", "png: ", ""},
      {"GIF", gif(), "gif", "gif: reading the image data", ""},
      {"baseline JPEG", jpeg(), "jpeg", "jpeg: reading the image data: unexpected EOF", ""},
      {"12-bit JPEG", jpegx12(), "jpeg", "jpegx: the stream ends before the end-of-image marker", ""},
      {"lossless JPEG", lossless(), "jpeg", "ljpeg: the stream ends before the end-of-image marker", ""},
      {"JPEG-LS", jpegls(), "jpeg-ls", "jpegls: the data are cut short", ""},
      {"DICOM", dicom(), "dicom", "dicom: ", ""},
  };
  for (const auto& r : rows) {
    ASSERT_LT(r.data.size(), 4096u) << r.what;
    auto cfg = format::Lookup(r.format)->DecodeConfig(r.data);
    ASSERT_TRUE(cfg) << r.what << ": " << cfg.error().Text();
    EXPECT_EQ(cfg->Width, kSide) << r.what;
    EXPECT_EQ(cfg->Height, kSide) << r.what;
    auto img = format::Lookup(r.format)->Decode(r.data);
    ASSERT_FALSE(img) << r.what;
    const std::string text = img.error().Text();
    EXPECT_FALSE(img.error().Is(format::ErrTooLarge)) << r.what << ": allocated first: " << text;
    EXPECT_EQ(text.substr(0, r.prefix.size()), r.prefix) << r.what << ": " << text;
    EXPECT_TRUE(text.size() >= r.suffix.size() && text.ends_with(r.suffix)) << r.what << ": " << text;
  }
}

// Flat 10000 × 10000 JPEG 2000 pictures: each decode may hold no more than
// the image it gives and 16 MiB (an image of 4-byte samples per component,
// or a 9/7 tile of doubles, would be refused with ErrTooLarge), and the
// process grows by no more than that and 64 MiB.
TEST_F(Budgeted, FlatJPEG2000PicturesOfTenThousandSquaredDecodeInTheirOwnMemory) {
  const std::string dir = std::string(__FILE__).substr(0, std::string(__FILE__).rfind('/'));
  struct Row {
    const char* what;
    Bytes data;
    size_t pixelBytes;         // of the decoded image
    std::vector<uint8_t> pix;  // every pixel
  } rows[] = {
      {"grey, 5/3, empty packets", j2kEmpty(1, true, false), 1, {128}},
      {"RGB, 9/7 with the ICT, empty packets", j2kEmpty(3, false, true), 4, {128, 128, 128, 255}},
      // opj_compress (and with -I) of a flat rgb:30/60/90 picture: only the
      // lowest resolution's code-blocks carry data.
      {"RGB, 5/3 with the RCT, made by opj_compress", readFile(dir + "/jpeg2000/testdata/flat-rgb-10000.j2k"), 4,
       {0x30, 0x60, 0x90, 255}},
      {"RGB, 9/7 with the ICT, made by opj_compress -I",
       readFile(dir + "/jpeg2000/testdata/flat-rgb-10000-97.j2k"), 4, {0x30, 0x60, 0x90, 255}},
  };
  for (const auto& r : rows) {
    ASSERT_GT(r.data.size(), 0u) << r.what;
    ASSERT_LT(r.data.size(), 5000u) << r.what;
    const size_t out = size_t(kSide) * kSide * r.pixelBytes;
    format::MaxDecodeBytes = out + (16u << 20);
    const uint64_t before = peakRSS();
    auto img = format::Lookup("j2k")->Decode(r.data);
    ASSERT_TRUE(img) << r.what << ": " << img.error().Text();
    const uint64_t grown = peakRSS() - before;
    EXPECT_LT(grown, out + (64u << 20)) << r.what;
    ASSERT_EQ((*img)->Bounds(), image::Rect(0, 0, kSide, kSide)) << r.what;
    auto* grey = dynamic_cast<image::Gray*>(img->get());
    auto* rgba = dynamic_cast<image::NRGBA*>(img->get());
    ASSERT_TRUE(r.pixelBytes == 1 ? grey != nullptr : rgba != nullptr) << r.what;
    for (int y : {0, 1, 4999, kSide - 1})
      for (int x : {0, 1, 7777, kSide - 1}) {
        const uint8_t* p = (grey ? grey->Row(y) : rgba->Row(y)) + size_t(x) * r.pixelBytes;
        EXPECT_EQ(std::vector<uint8_t>(p, p + r.pixelBytes), r.pix) << r.what << " at " << x << ", " << y;
      }
  }
}

}  // namespace
}  // namespace rasterkit

/*
 * Checks the encoder against exact bytes at fixed offsets, by reading its output back through
 * parse, and by handing a written file to outside DICOM tools. Most tests go from an image through
 * encode to a byte vector and then through parsed to a dataset. That dataset has views into the
 * bytes, so a test keeps the vector in a variable for as long as it reads the dataset. encodeWith
 * replaces Encode where the UIDs, the time or a failure must be predictable.
 */
#include "rasterkit/dicom/encode.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "rasterkit/dicom/dataset.hpp"
#include "rasterkit/testsupport/pattern.hpp"
#include "rasterkit/testsupport/peer.hpp"
#include "rasterkit/testsupport/pnm.hpp"

namespace rasterkit::dicom {
namespace {

using image::Rect;
using image::color::Model;

bool contains(const std::vector<uint8_t>& hay, const std::vector<uint8_t>& needle) {
  return std::search(hay.begin(), hay.end(), needle.begin(), needle.end()) != hay.end();
}

// A failed Encode is recorded but doesn't stop the test, so the caller may get an empty vector and
// should check its size before indexing.
std::vector<uint8_t> encode(const image::Image& img) {
  std::vector<uint8_t> out;
  auto err = Encode(out, img);
  EXPECT_FALSE(err) << err.Text();
  return out;
}

// Parses with the pixels included (headerOnly is false). After a failure it returns an empty
// dataset, so later lookups fail their own checks instead of dereferencing an error.
dataset parsed(const std::vector<uint8_t>& f) {
  auto r = parse(f, false);
  EXPECT_TRUE(r) << r.error().Text();
  return r ? *r : dataset{};
}

TEST(DicomEncode, ByteVectors) {
  auto g = image::Gray::New(Rect(0, 0, 1, 1));
  g->Set(0, 0, {0x5A});
  auto f = encode(*g);
  // Tag (7FE0,0010) with each half little-endian, VR "OB", two reserved bytes and the 32-bit
  // length 2, then the sample 5A and a NUL, because one byte of pixels is an odd length.
  const std::vector<uint8_t> pixelData = {0xE0, 0x7F, 0x10, 0x00, 0x4F, 0x42, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x5A, 0x00};
  ASSERT_GE(f.size(), pixelData.size());
  // Comparing at the end of the file also shows that the pixel data is the last element.
  EXPECT_TRUE(std::equal(pixelData.begin(), pixelData.end(), f.end() - ptrdiff_t(pixelData.size())));
  // (0008,0060) CS, length 2, value "OT".
  EXPECT_TRUE(contains(f, {0x08, 0x00, 0x60, 0x00, 0x43, 0x53, 0x02, 0x00, 0x4F, 0x54}));
  EXPECT_TRUE(std::all_of(f.begin(), f.begin() + 128, [](uint8_t b) { return b == 0; }));
  EXPECT_EQ(std::string(f.begin() + 128, f.begin() + 132), "DICM");
  auto tall = image::Gray::New(Rect(0, 0, 3, 480));
  // 480 is 0x01E0, so a two-byte little-endian US holds E0 01. A height above 255 is needed to see
  // the byte order.
  EXPECT_TRUE(contains(encode(*tall), {0x28, 0x00, 0x10, 0x00, 0x55, 0x53, 0x02, 0x00, 0xE0, 0x01}));
  // Odd values are padded: a space for CS, a NUL for UI.
  EXPECT_TRUE(contains(f, {'W', 'S', 'D', ' '}));
  EXPECT_TRUE(contains(f, {'M', 'O', 'N', 'O', 'C', 'H', 'R', 'O', 'M', 'E', '2', ' '}));
  EXPECT_TRUE(contains(f, {0x20, 0x00, 0x11, 0x00, 'I', 'S', 0x02, 0x00, '1', ' '}));
}

TEST(DicomEncode, MetaGroupLength) {
  auto f = encode(*image::Gray::New(Rect(0, 0, 2, 2)));
  // (0002,0000) UL 4 at 132; the meta elements follow up to the first non-0002 group.
  ASSERT_EQ(std::vector<uint8_t>(f.begin() + 132, f.begin() + 140), (std::vector<uint8_t>{2, 0, 0, 0, 'U', 'L', 4, 0}));
  // The group length element has an 8-byte header at 132, so its value is at 140. The top byte is
  // cast before the shift because 0x80 or more, moved up 24 bits, doesn't fit a signed int.
  uint32_t len = f[140] | f[141] << 8 | f[142] << 16 | uint32_t(f[143]) << 24;
  // 132 plus the 12 bytes of the group length element. The length counts from here and leaves out
  // that element itself.
  const size_t start = 144;
  EXPECT_EQ(f[start], 0x02);
  EXPECT_EQ(f[start + 2], 0x01) << "(0002,0001) comes first";
  EXPECT_EQ(f[start + len], 0x08) << "the dataset begins right after (0002,0013)";
  // "RASTERKIT_1" has 11 characters, so one space pads it to the 12 bytes that end the meta group.
  EXPECT_EQ(std::string(f.begin() + ptrdiff_t(start + len - 12), f.begin() + ptrdiff_t(start + len)), "RASTERKIT_1 ");
  auto d = parsed(f);
  EXPECT_EQ(d.ts, "1.2.840.10008.1.2.1");
}

TEST(DicomEncode, SizeLimits) {
  struct Case {
    int w, h;
    std::string want;
  };
  // Rows and columns are stored as US, whose largest value is 65535, so 65536 is the first width
  // that can't be written.
  const Case cases[] = {
      {65536, 1, "dicom: can't write an image of 65536 × 1 pixels: 1 to 65535 a side"},
      {4, 0, "dicom: can't write an image of 4 × 0 pixels: 1 to 65535 a side"},
  };
  for (const auto& c : cases) {
    auto img = image::Gray::New(Rect(0, 0, c.w, c.h));
    // The byte already in out shows that an error leaves earlier content alone, which an empty
    // vector couldn't show.
    std::vector<uint8_t> out = {7};
    auto err = Encode(out, *img);
    EXPECT_EQ(err.Text(), c.want);
    EXPECT_EQ(out, std::vector<uint8_t>{7}) << "nothing is written";
  }
}

// An image that claims a size without holding pixels.
class Huge final : public image::Image {
 public:
  explicit Huge(image::Rectangle r) : rect_(r) {}
  image::color::Model ColorModel() const override { return Model::RGBA; }
  image::Rectangle Bounds() const override { return rect_; }
  image::color::RGBA64 At(int, int) const override {
    ++calls;
    return {};
  }
  bool Opaque() const override { return true; }
  // Mutable because At is const. The count proves that the size check comes before any pixel is
  // read.
  mutable int calls = 0;

 private:
  image::Rectangle rect_;
};

TEST(DicomEncode, PixelDataPastFourGiBIsRefused) {
  // 65535 × 65535 is 4,294,836,225, which would still fit a 32-bit length as one byte a pixel. The
  // RGBA model means three samples a pixel, and that takes it over.
  Huge big(Rect(0, 0, 65535, 65535));
  std::vector<uint8_t> out;
  auto err = Encode(out, big);
  EXPECT_EQ(err.Text(), "dicom: can't write an image of 65535 × 65535 pixels: more than 4 GiB of pixel data");
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(big.calls, 0) << "refused before reading a pixel";
  // The largest RGB image that fits: 3 × w × h ≤ 0xFFFFFFFE.
  Huge wide(Rect(0, 0, 65535, 21846));
  // 3 × 65535 × 21846 is 4,295,032,830, just above 0xFFFFFFFE (4,294,967,294). One row less gives
  // 4,294,836,225, which is below it.
  EXPECT_EQ(Encode(out, wide).Text(), "dicom: can't write an image of 65535 × 21846 pixels: more than 4 GiB of pixel data");
}

TEST(DicomEncode, FailingRandomSourceWritesNoUID) {
  auto g = image::Gray::New(Rect(0, 0, 2, 2));
  int calls = 0;
  auto failing = [&](std::span<uint8_t> b) -> base::Error {
    // The first request succeeds and the second fails, so the error comes when one UID has already
    // been made, and out must still be empty.
    if (++calls == 2) return base::Error::New("getrandom: no entropy");
    std::fill(b.begin(), b.end(), 1);
    return {};
  };
  std::vector<uint8_t> out;
  auto err = encodeWith(out, *g, failing, 0);
  EXPECT_EQ(err.Text(), "dicom: no random numbers for a UID: getrandom: no entropy");
  EXPECT_TRUE(out.empty());
}

TEST(DicomEncode, UIDsDateAndTime) {
  auto g = image::Gray::New(Rect(0, 0, 2, 2));
  auto zero = [](std::span<uint8_t> b) -> base::Error {
    std::fill(b.begin(), b.end(), 0);
    return {};
  };
  auto ones = [](std::span<uint8_t> b) -> base::Error {
    std::fill(b.begin(), b.end(), 0xFF);
    return {};
  };
  // The smallest and largest 128-bit values: zero is a single digit with no leading zeros, and
  // 2^128 - 1 has 39 digits, which with "2.25." makes 44 characters, within the 64 that DICOM
  // allows a UID.
  EXPECT_EQ(*newUID(zero), "2.25.0");
  EXPECT_EQ(*newUID(ones), "2.25.340282366920938463463374607431768211455");
  EXPECT_EQ(newUID(ones)->size(), 44u);
  std::vector<uint8_t> out;
  // The encoder writes local time, so the zone is fixed before encoding to make the expected date
  // and hour hold on any machine.
  setenv("TZ", "UTC", 1);
  tzset();
  ASSERT_FALSE(encodeWith(out, *g, ones, 1700000000));  // 2023-11-14 22:13:20 UTC
  auto d = parsed(out);
  EXPECT_EQ(d.str(0x00080020), "20231114");
  EXPECT_EQ(d.str(0x00080023), "20231114");
  EXPECT_EQ(d.str(0x00080030), "221320");
  EXPECT_EQ(d.str(0x00080033), "221320");
  EXPECT_EQ(d.str(0x00020012), "");  // meta elements are not kept in the dataset
  EXPECT_EQ(d.str(0x00080018), "2.25.340282366920938463463374607431768211455");

  // Both files are kept in variables because the datasets a and b point into them.
  const auto fa = encode(*g), fb = encode(*g);
  auto a = parsed(fa), b = parsed(fb);
  for (tag t : {0x00080018u, 0x0020000Du, 0x0020000Eu}) {
    EXPECT_NE(a.str(t), b.str(t));
    EXPECT_TRUE(a.str(t).starts_with("2.25.")) << a.str(t);
  }
  EXPECT_NE(a.str(0x0020000D), a.str(0x0020000E));
}

TEST(DicomEncode, ModelsAndPixels) {
  struct Case {
    Model m;
    int spp;
  };
  // Only 8-bit grey is written with one sample. Gray16 is expected as RGB, like the colour models.
  for (auto [m, spp] : {Case{Model::Gray, 1}, Case{Model::Gray16, 3}, Case{Model::Paletted, 3}, Case{Model::YCbCr, 3},
                        Case{Model::RGBA, 3}, Case{Model::NRGBA, 3}, Case{Model::CMYK, 3}}) {
    auto img = testsupport::pattern(m, 13, 7);
    auto f = encode(*img);
    auto d = parsed(f);
    EXPECT_EQ(d.shorts(0x00280002), std::vector<uint16_t>{uint16_t(spp)}) << image::color::ModelName(m);
    EXPECT_EQ(d.str(0x00280004), spp == 1 ? "MONOCHROME2" : "RGB");
    // (0028,0006), the planar configuration, has a meaning only for several samples a pixel, so
    // grey files must leave it out.
    EXPECT_EQ(d.values.contains(0x00280006), spp == 3);
    EXPECT_EQ(d.shorts(0x00280010), std::vector<uint16_t>{7});
    EXPECT_EQ(d.shorts(0x00280011), std::vector<uint16_t>{13});
    // 13 × 7 is 91 bytes in grey, padded to 92, and 273 in RGB, padded to 274.
    ASSERT_EQ(d.pixels.size(), size_t(13 * 7 * spp + (13 * 7 * spp) % 2));
    for (int y = 0; y < 7; ++y)
      for (int x = 0; x < 13; ++x) {
        auto c = image::color::ToRGBA(img->At(x, y));
        // Samples are interleaved without row padding: in RGB, pixel (2,1) starts at (13 + 2) × 3
        // = 45.
        size_t i = size_t(y * 13 + x) * size_t(spp);
        if (spp == 1) {
          ASSERT_EQ(d.pixels[i], c.R);
        } else {
          ASSERT_EQ(d.pixels[i], c.R) << image::color::ModelName(m) << " " << x << "," << y;
          ASSERT_EQ(d.pixels[i + 1], c.G);
          ASSERT_EQ(d.pixels[i + 2], c.B);
        }
      }
  }
  auto n = image::NRGBA::New(Rect(0, 0, 1, 1));
  n->Set(0, 0, {255, 0, 0, 128});
  const auto fn = encode(*n);
  auto d = parsed(fn);
  // Alpha is multiplied in before it is dropped: red 255 at alpha 128 is stored as 128.
  EXPECT_EQ(std::vector<uint8_t>(d.pixels.begin(), d.pixels.begin() + 3), (std::vector<uint8_t>{128, 0, 0}));
  // A sub-image of a grey image is grey, from its own bounds.
  auto g = image::Gray::New(Rect(0, 0, 5, 5));
  for (int y = 0; y < 5; ++y)
    for (int x = 0; x < 5; ++x) g->Set(x, y, {uint8_t(y * 10 + x)});
  // Columns 1 to 3 of rows 2 and 3, so the values y × 10 + x are 21 to 23 and 31 to 33. These six
  // bytes are even in number and need no padding.
  auto sub = g->SubImage(Rect(1, 2, 4, 4));
  const auto fs = encode(*sub);
  auto s = parsed(fs);
  EXPECT_EQ(s.str(0x00280004), "MONOCHROME2");
  EXPECT_EQ(std::vector<uint8_t>(s.pixels.begin(), s.pixels.end()), (std::vector<uint8_t>{21, 22, 23, 31, 32, 33}));
}

// dciodvfy finds no error in what we write (only the warnings of the empty
// type 2 attributes), and dcm2pnm gives the pixels back exactly.
TEST(DicomEncode, ReferenceTools) {
  peer::Scratch dir;
  for (Model m : {Model::Gray, Model::NRGBA}) {
    auto img = testsupport::pattern(m, 37, 23, true);
    const std::string f = dir.path("out.dcm"), pnm = dir.path("out.pnm");
    peer::writeAll(f, encode(*img));
    auto v = peer::run("dciodvfy '" + f + "' 2>&1");
    std::string report(v.begin(), v.end());
    EXPECT_EQ(report.find("Error"), std::string::npos) << report;
    // These warnings must be present: without them, a validator that didn't run would leave a
    // report free of "Error" and pass.
    for (std::string_view line : {"Patient ID", "Study ID", "Laterality"})
      EXPECT_NE(report.find(line), std::string::npos) << line << " in\n" << report;
    // No warning beyond those of the empty type 2 attributes.
    std::istringstream lines(report);
    int warnings = 0;
    for (std::string line; std::getline(lines, line);) {
      if (!line.starts_with("Warning")) continue;
      ++warnings;
      EXPECT_TRUE(line.find("Patient ID") != std::string::npos || line.find("Study ID") != std::string::npos ||
                  line.find("Laterality") != std::string::npos)
          << line;
    }
    EXPECT_GE(warnings, 3) << report;
    peer::run("dcm2pnm +op '" + f + "' '" + pnm + "'");
    peer::expectSameRGB(peer::readAll(pnm), *img, std::string(image::color::ModelName(m)));
  }
}

TEST(DicomWriteElements, Padding) {
  std::vector<uint8_t> out;
  // PN and UI have a two-byte length, while UT has two reserved bytes and a four-byte one. The
  // tags are deliberately out of order, and the output keeps the order given.
  writeElements(out, {{0x00100010, "PN", "ABC"}, {0x00080018, "UI", "1.2.3"}, {0x00091000, "UT", "x"}});
  EXPECT_EQ(out, (std::vector<uint8_t>{0x10, 0x00, 0x10, 0x00, 'P', 'N', 4, 0, 'A', 'B', 'C', ' ',
                                       0x08, 0x00, 0x18, 0x00, 'U', 'I', 6, 0, '1', '.', '2', '.', '3', 0,
                                       0x09, 0x00, 0x00, 0x10, 'U', 'T', 0, 0, 2, 0, 0, 0, 'x', ' '}));
}

}  // namespace
}  // namespace rasterkit::dicom

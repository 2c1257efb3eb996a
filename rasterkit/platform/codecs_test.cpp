// The platform codecs: every kind written reads back exactly, truncated and
// oversized files fail with the shared errors, and a lowered budget fails
// cleanly. Comparisons with the reference tools are in refpeer_test.cpp.
#include <gtest/gtest.h>
#include <zlib.h>

#include <functional>
#include <string>

#include "rasterkit/format/format.hpp"
#include "rasterkit/image/ycbcr.hpp"
#include "rasterkit/platform/codecs.hpp"
#include "rasterkit/testsupport/pattern.hpp"

namespace rasterkit::platform {
namespace {

using image::color::Model;
using image::Rect;

using testsupport::pattern;

// Compares by offset from each image's own Min, so a sub-image can be matched with a decoded copy
// that starts elsewhere. Unequal sizes end the helper before the loop; after five differing pixels
// it stops, to keep the log short.
void expectSamePixels(const image::Image& a, const image::Image& b) {
  ASSERT_EQ(a.Bounds().Dx(), b.Bounds().Dx());
  ASSERT_EQ(a.Bounds().Dy(), b.Bounds().Dy());
  int bad = 0;
  for (int y = 0; y < a.Bounds().Dy() && bad < 5; ++y)
    for (int x = 0; x < a.Bounds().Dx() && bad < 5; ++x) {
      auto p = a.At(a.Bounds().Min.X + x, a.Bounds().Min.Y + y), q = b.At(b.Bounds().Min.X + x, b.Bounds().Min.Y + y);
      if (p != q) {
        ++bad;
        ADD_FAILURE() << "(" << x << "," << y << ") " << p.R << "," << p.G << "," << p.B << "," << p.A << " != " << q.R
                      << "," << q.G << "," << q.B << "," << q.A;
      }
    }
}

// One input of the PNG round trip: the kind and opacity to write, and the kind expected back,
// which differs when PNG has no form for the original.
struct KindRow {
  Model model;
  bool opaque;
  Model decoded;  // the kind PNG gives back
};
void PrintTo(const KindRow& r, std::ostream* os) {
  *os << image::color::ModelName(r.model) << (r.opaque ? " opaque" : " with alpha");
}

class PNGRoundTrip : public testing::TestWithParam<KindRow> {};

TEST_P(PNGRoundTrip, EveryKindReadsBackExactly) {
  auto [m, opaque, want] = GetParam();
  auto img = pattern(m, 13, 7, opaque);
  std::vector<uint8_t> out;
  // An Error converts to true when it holds a failure, so ASSERT_FALSE here asks for success; a
  // Result, as from Decode, is the other way round.
  ASSERT_FALSE(png::Encode(out, *img));
  auto back = png::Decode(out);
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ((*back)->ColorModel(), want);
  expectSamePixels(*img, **back);
  auto cfg = png::DecodeConfig(out);
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->Model, want);
  EXPECT_EQ(cfg->Width, 13);
  EXPECT_EQ(cfg->Height, 7);
}

// RGBA with alpha comes back as NRGBA64 because PNG stores straight colour: premultiplied 100 at
// alpha 200 is 127.5 straight, which 8 bits cannot hold. NRGBA without alpha comes back as RGBA,
// the kind used for opaque 8-bit colour.
INSTANTIATE_TEST_SUITE_P(
    Kinds, PNGRoundTrip,
    testing::Values(KindRow{Model::Gray, true, Model::Gray}, KindRow{Model::Gray16, true, Model::Gray16},
                    KindRow{Model::RGBA, true, Model::RGBA}, KindRow{Model::RGBA, false, Model::NRGBA64},
                    KindRow{Model::NRGBA, true, Model::RGBA}, KindRow{Model::NRGBA, false, Model::NRGBA},
                    KindRow{Model::RGBA64, true, Model::RGBA64}, KindRow{Model::RGBA64, false, Model::NRGBA64},
                    KindRow{Model::NRGBA64, false, Model::NRGBA64}, KindRow{Model::CMYK, true, Model::RGBA64},
                    KindRow{Model::YCbCr, true, Model::RGBA}, KindRow{Model::Paletted, true, Model::Paletted},
                    KindRow{Model::Paletted, false, Model::Paletted}),
    [](const testing::TestParamInfo<KindRow>& info) {
      // Test names must be unique within the suite; the suffix separates the two rows of a model
      // that is tested with and without alpha.
      return std::string(image::color::ModelName(info.param.model)) + (info.param.opaque ? "_opaque" : "_alpha");
    });

TEST(PNG, SubImageIsWrittenFromItsBounds) {
  auto img = std::static_pointer_cast<image::NRGBA>(pattern(Model::NRGBA, 10, 10));
  // A 5 × 7 window whose Min is (3,2). An encoder that began at (0,0) instead of Min would give
  // pixels shifted by three columns and two rows.
  auto sub = img->SubImage(Rect(3, 2, 8, 9));
  std::vector<uint8_t> out;
  ASSERT_FALSE(png::Encode(out, *sub));
  auto back = png::Decode(out);
  ASSERT_TRUE(back);
  expectSamePixels(*sub, **back);
}

TEST(GIF, PalettedRoundTripKeepsIndicesAndTransparency) {
  auto img = std::static_pointer_cast<image::Paletted>(pattern(Model::Paletted, 13, 7, true));
  // Encode must turn this entry into the file's transparent index and Decode must clear it again;
  // otherwise pixels of index 5 would come back opaque and fail the comparison.
  img->Palette[5] = {};  // the transparent entry
  std::vector<uint8_t> out;
  ASSERT_FALSE(gif::Encode(out, *img));
  auto back = gif::Decode(out);
  ASSERT_TRUE(back) << back.error().Text();
  ASSERT_EQ((*back)->ColorModel(), Model::Paletted);
  expectSamePixels(*img, **back);
  auto cfg = gif::DecodeConfig(out);
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->Width, 13);
  EXPECT_EQ(cfg->Palette.size(), 64u) << "the colour table is padded to a power of two";
}

// Reducing to 256 colours may change pixels, so just the kind and the bounds are compared.
TEST(GIF, OtherKindsAreQuantised) {
  auto img = pattern(Model::RGBA, 20, 20, true);
  std::vector<uint8_t> out;
  ASSERT_FALSE(gif::Encode(out, *img));
  auto back = gif::Decode(out);
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ((*back)->ColorModel(), Model::Paletted);
  EXPECT_EQ((*back)->Bounds(), img->Bounds());
}

// JPEG is lossy, so the patterned images are checked for kind, chroma ratio and bounds, not for
// pixels. Colour values are checked on a flat image, which has no detail for the quantiser to
// lose.
TEST(JPEG, GrayAndColourRoundTripClosely) {
  for (Model m : {Model::Gray, Model::RGBA}) {
    auto img = pattern(m, 32, 16, true);
    std::vector<uint8_t> out;
    ASSERT_FALSE(jpeg::Encode(out, *img));
    auto back = jpeg::Decode(out);
    ASSERT_TRUE(back) << back.error().Text();
    EXPECT_EQ((*back)->ColorModel(), m == Model::Gray ? Model::Gray : Model::YCbCr);
    if (m != Model::Gray) {
      EXPECT_EQ(static_cast<const image::YCbCr&>(**back).Ratio(), image::SubsampleRatio::R420);
    }
    EXPECT_EQ((*back)->Bounds(), img->Bounds());
  }
  // A flat colour survives quality 90 within a step or two.
  auto flat = image::RGBA::New(Rect(0, 0, 16, 16));
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 16; ++x) flat->Set(x, y, {200, 100, 50, 255});
  std::vector<uint8_t> out;
  ASSERT_FALSE(jpeg::Encode(out, *flat));
  auto back = jpeg::Decode(out);
  ASSERT_TRUE(back);
  auto c = (*back)->At(7, 7);
  // At gives 16-bit channels; the shift brings them back to the 8-bit scale of the colour set
  // above. The tolerance of 2 covers rounding in the colour conversion and the quantiser.
  EXPECT_NEAR(c.R >> 8, 200, 2);
  EXPECT_NEAR(c.G >> 8, 100, 2);
  EXPECT_NEAR(c.B >> 8, 50, 2);
}

// Builds the shortest stream that leads Readable to a frame header: SOI, an APP0 segment of length
// 4 to be stepped over, then the frame header. Its length 0x0b counts 2 length bytes, 1 of
// precision, 2 of height, 2 of width, 1 component count and 3 bytes for the one component. No scan
// follows, since Readable stops at the frame.
std::vector<uint8_t> withSOF(uint8_t marker, uint8_t precision) {
  return {0xff, 0xd8, 0xff, 0xe0, 0x00, 0x04, 0x4a, 0x46, 0xff, marker, 0x00, 0x0b, precision, 0, 8, 0, 8, 1, 1, 0x11, 0};
}

struct ReadableRow {
  std::string name;
  std::vector<uint8_t> data;
  bool want;
};
void PrintTo(const ReadableRow& r, std::ostream* os) { *os << r.name; }

class JPEGReadable : public testing::TestWithParam<ReadableRow> {};

TEST_P(JPEGReadable, FirstFrameHeaderDecides) {
  EXPECT_EQ(jpeg::Readable(GetParam().data), GetParam().want);
}

// The rows cover each way out of Readable's search: an accepted marker, a right marker with the
// wrong sample depth, frame types it refuses, an end marker before any frame, a wrong signature,
// and a segment with one of its two length bytes gone.
INSTANTIATE_TEST_SUITE_P(
    Frames, JPEGReadable,
    testing::Values(ReadableRow{"SOF0", withSOF(0xc0, 8), true}, ReadableRow{"SOF1", withSOF(0xc1, 8), true},
                    ReadableRow{"SOF2", withSOF(0xc2, 8), true}, ReadableRow{"SOF1_12bit", withSOF(0xc1, 12), false},
                    ReadableRow{"SOF3_lossless", withSOF(0xc3, 8), false},
                    ReadableRow{"SOF9_arithmetic", withSOF(0xc9, 8), false},
                    ReadableRow{"SOF10_arithmetic", withSOF(0xca, 8), false},
                    ReadableRow{"no_frame", {0xff, 0xd8, 0xff, 0xd9}, false},
                    ReadableRow{"not_jpeg", {'G', 'I', 'F', '8'}, false},
                    ReadableRow{"cut_in_a_length", {0xff, 0xd8, 0xff, 0xe0, 0x00}, false}),
    [](const testing::TestParamInfo<ReadableRow>& info) { return info.param.name; });

// One codec's entry points behind common signatures, so that each Hostile test is written once and
// run for all three. The name doubles as the expected error prefix and picks the Paletted source
// image for GIF.
struct Codec {
  std::string name;
  std::function<base::Error(std::vector<uint8_t>&, const image::Image&)> encode;
  std::function<base::Result<std::shared_ptr<image::Image>>(std::span<const uint8_t>)> decode;
  std::function<base::Result<image::Config>(std::span<const uint8_t>)> config;
  // Rewrites the header's width and height in an encoded file.
  std::function<void(std::vector<uint8_t>&, uint32_t, uint32_t)> resize;
};
void PrintTo(const Codec& r, std::ostream* os) { *os << r.name; }

void pngResize(std::vector<uint8_t>& f, uint32_t w, uint32_t h) {
  // IHDR data at 16..24, its CRC over type and data at 29..33.
  for (int i = 0; i < 4; ++i) f[16 + i] = uint8_t(w >> (24 - 8 * i)), f[20 + i] = uint8_t(h >> (24 - 8 * i));
  // 17 bytes from offset 12 are the 4-byte chunk type and the 13 bytes of IHDR data. With the old
  // CRC left in place the file would be refused for its checksum and the size check never reached.
  uint32_t crc = uint32_t(crc32(0, f.data() + 12, 17));
  for (int i = 0; i < 4; ++i) f[29 + i] = uint8_t(crc >> (24 - 8 * i));
}

// The logical screen's size, low byte first: 60000 is 0xEA60 and is stored as 60 EA. The frame's
// own descriptor keeps its old size, so the refusal has to come from the check on the screen.
void gifResize(std::vector<uint8_t>& f, uint32_t w, uint32_t h) {
  f[6] = uint8_t(w), f[7] = uint8_t(w >> 8), f[8] = uint8_t(h), f[9] = uint8_t(h >> 8);
}

void jpegResize(std::vector<uint8_t>& f, uint32_t w, uint32_t h) {
  for (size_t i = 2; i + 8 < f.size(); ++i)
    if (f[i] == 0xff && f[i + 1] == 0xc0) {
      // Past the marker come two length bytes and the precision, so the height is at 5 and 6 and
      // the width after it, both high byte first.
      f[i + 5] = uint8_t(h >> 8), f[i + 6] = uint8_t(h), f[i + 7] = uint8_t(w >> 8), f[i + 8] = uint8_t(w);
      return;
    }
}

class Hostile : public testing::TestWithParam<Codec> {};

TEST_P(Hostile, TruncatedDataIsUnexpectedEOF) {
  const Codec& c = GetParam();
  std::vector<uint8_t> f;
  ASSERT_FALSE(c.encode(f, *pattern(c.name == "gif" ? Model::Paletted : Model::RGBA, 64, 64, true)));
  // The whole file must decode first, so that a failure below can be put down to the cut.
  ASSERT_TRUE(c.decode(f));
  // Nothing, part of a signature, half the file, and all but the last three bytes. That last cut
  // goes deeper than an end marker: it reaches into the IEND checksum in PNG, and takes the last
  // byte of image data before the terminator and trailer in GIF.
  for (size_t cut : {size_t(0), size_t(5), f.size() / 2, f.size() - 3}) {
    std::vector<uint8_t> part(f.begin(), f.begin() + long(cut));
    auto r = c.decode(part);
    ASSERT_FALSE(r) << "cut at " << cut;
    // Cuts of 0 and 5 bytes may fail with another error, since too little is left to recognise the
    // format: jpeg::Readable refuses both before libjpeg is called.
    EXPECT_TRUE(base::Is(r.error(), base::ErrUnexpectedEOF) || cut < 8) << cut << ": " << r.error().Text();
    // rfind with position 0 matches at the start alone, so this tests for a prefix.
    EXPECT_EQ(r.error().Text().rfind(c.name + ": ", 0), 0u) << r.error().Text();
  }
}

TEST_P(Hostile, OversizedHeaderFailsBeforeAllocating) {
  const Codec& c = GetParam();
  std::vector<uint8_t> f;
  ASSERT_FALSE(c.encode(f, *pattern(c.name == "gif" ? Model::Paletted : Model::RGBA, 8, 8, true)));
  // 60000 still fits the 16-bit size fields of GIF and JPEG, so the header stays well formed and
  // it is the pixel count that is refused.
  c.resize(f, 60000, 60000);  // 3.6 billion pixels
  for (bool config : {false, true}) {
    base::Error err = config ? base::ErrorOf(c.config(f)) : base::ErrorOf(c.decode(f));
    ASSERT_TRUE(err);
    EXPECT_TRUE(base::Is(err, format::ErrTooLarge)) << err.Text();
    // The exact text pins that the three codecs share one message, with just their own name in
    // front, from both the header and the full decode.
    EXPECT_EQ(err.Text(), c.name + ": the image is too large to show: 60000 \u00d7 60000 pixels");
  }
}

TEST_P(Hostile, LoweredBudgetFailsCleanly) {
  const Codec& c = GetParam();
  std::vector<uint8_t> f;
  ASSERT_FALSE(c.encode(f, *pattern(c.name == "gif" ? Model::Paletted : Model::RGBA, 64, 64, true)));
  uint64_t saved = format::MaxDecodeBytes;
  // Too little for any of the three 64 × 64 images: RGBA from PNG takes 16,384 bytes, GIF indices
  // 4,096, and JPEG planes at 4:2:0 4,096 + 2 × 1,024 = 6,144.
  format::MaxDecodeBytes = 1000;
  auto r = c.decode(f);
  // Restored before the assertions, because a failing ASSERT leaves the test at once and the limit
  // is shared with the tests that run later.
  format::MaxDecodeBytes = saved;
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), format::ErrTooLarge)) << r.error().Text();
  EXPECT_EQ(r.error().Text().rfind(c.name + ": the image is too large", 0), 0u) << r.error().Text();
  // The same file decodes once the limit is back, so the budget alone caused the failure.
  EXPECT_TRUE(c.decode(f));
}

TEST(JPEG, TooManyScansAreRefused) {
  // A progressive stream whose 1,001 scans refine the DC of one grey block.
  auto img = image::Gray::New(Rect(0, 0, 8, 8));
  std::vector<uint8_t> f;
  ASSERT_FALSE(jpeg::Encode(f, *img));
  // Take the tables and frame of a baseline file, mark it progressive and
  // repeat a DC-refinement scan (Ss = Se = 0, Ah = 1, Al = 0) with no data.
  std::vector<uint8_t> out(f.begin(), f.end() - 2);
  size_t sos = 0;
  for (size_t i = 2; i + 1 < out.size(); ++i) {
    // Changed on the way to the first scan: the frame header comes before it, and the search ends
    // there so that scan data are not touched.
    if (out[i] == 0xff && out[i + 1] == 0xc0) out[i + 1] = 0xc2;
    if (out[i] == 0xff && out[i + 1] == 0xda) {
      sos = i;
      break;
    }
  }
  ASSERT_GT(sos, 0u);
  out.resize(sos);
  // A scan header of length 8 (2 length bytes, a count of 1, 2 bytes for the component, 3 for Ss,
  // Se and Ah/Al), then one 0x00 byte. 1001 scans are one more than the limit, which refuses a
  // scan number above 1000.
  for (int k = 0; k < 1001; ++k) out.insert(out.end(), {0xff, 0xda, 0x00, 0x08, 0x01, 0x01, 0x00, 0x00, 0x00, 0x10, 0x00});
  out.insert(out.end(), {0xff, 0xd9});
  auto r = jpeg::Decode(out);
  ASSERT_FALSE(r);
  // The text is checked because a stream this odd could fail for other reasons, which would not
  // show that the scan limit works.
  EXPECT_NE(r.error().Text().find("more than 1000 scans"), std::string::npos) << r.error().Text();
}

// jpeg::Encode goes through a lambda because its default quality argument is not part of the
// function's type, so the bare function would not fit the three-argument-free signature of encode.
INSTANTIATE_TEST_SUITE_P(
    Codecs, Hostile,
    testing::Values(Codec{"png", png::Encode, png::Decode, png::DecodeConfig, pngResize},
                    Codec{"gif", gif::Encode, gif::Decode, gif::DecodeConfig, gifResize},
                    Codec{"jpeg", [](auto& o, const auto& i) { return jpeg::Encode(o, i); }, jpeg::Decode,
                          jpeg::DecodeConfig, jpegResize}),
    [](const testing::TestParamInfo<Codec>& info) { return info.param.name; });

}  // namespace
}  // namespace rasterkit::platform

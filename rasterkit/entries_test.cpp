/*
 * Checks that the built-in records, their file extensions and the generic decoder agree with one
 * another, using real encodes and decodes. Each test starts from a filled registry, looks records
 * up by name, and reads streams back through image::Decode or through the record's own functions.
 * One small paletted picture feeds the encoders. JPEG also gets streams put together from marker
 * bytes, because the frame header decides between the platform decoder and the extended one.
 */
#include "rasterkit/entries.hpp"

#include <gtest/gtest.h>

#include "rasterkit/format/format.hpp"
#include "rasterkit/image/decode.hpp"
#include "rasterkit/ljpeg/testsupport/encoders.hpp"
#include "rasterkit/platform/codecs.hpp"
#include "rasterkit/testsupport/pnm.hpp"

namespace rasterkit {
namespace {

class Entries : public testing::Test {
 protected:
  // Runs before each test. The once_flag inside RegisterAll turns repeats into no-ops, so a test
  // works alone or in any order.
  void SetUp() override { RegisterAll(); }
};

TEST_F(Entries, ThreeBuiltinRecords) {
  struct {
    const char *name, *desc, *mime;
    std::vector<std::string> ext;
  } rows[] = {{"png", "PNG", "image/png", {".png"}},
              {"jpeg", "JPEG", "image/jpeg", {".jpg", ".jpeg", ".jpe", ".jfif"}},
              {"gif", "GIF", "image/gif", {".gif"}}};
  for (const auto& r : rows) {
    auto f = format::Lookup(r.name);
    ASSERT_TRUE(f) << r.name;
    EXPECT_EQ(f->Description, r.desc);
    EXPECT_EQ(f->MIME, r.mime);
    EXPECT_EQ(f->Extensions, r.ext);
    EXPECT_TRUE(f->Builtin);
    // The built-in records leave Magic unset because RegisterAll gives their magics straight to
    // image::RegisterFormat.
    EXPECT_TRUE(f->Magic.empty());
    EXPECT_TRUE(f->CanRead());
    EXPECT_TRUE(f->CanWrite());
    for (const auto& e : r.ext) EXPECT_EQ(format::ByExtension(e)->Name, r.name);
  }
  // ByExtension lowers its argument before comparing, so ".JPG" meets the stored ".jpg".
  EXPECT_EQ(format::ByExtension(".JPG")->Name, "jpeg");
  RegisterAll();  // a second call adds nothing
  const uint8_t png[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 0, 0};
  // The bytes are the PNG signature and two zeros, so decoding must fail. An error other than
  // ErrFormat shows that the signature did reach a decoder.
  EXPECT_FALSE(image::Decode(png).error().Is(image::ErrFormat));
}

std::shared_ptr<image::Paletted> picture() {
  auto img = image::Paletted::New(image::Rect(0, 0, 24, 16), {{0, 0, 0, 255}, {250, 10, 10, 255}, {10, 250, 10, 255}});
  // Blocks of 4 × 4 pixels cycle through the three palette entries: at x = 9, y = 5 the index is
  // (2 + 1) % 3 = 0.
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 24; ++x) img->SetColorIndex(x, y, uint8_t((x / 4 + y / 4) % 3));
  return img;
}

TEST_F(Entries, GenericDecoderFindsThePlatformCodecsByMagic) {
  for (const char* name : {"png", "gif", "jpeg"}) {
    std::vector<uint8_t> out;
    // Encode returns an error that is true on failure, hence ASSERT_FALSE for success.
    ASSERT_FALSE(format::Lookup(name)->Encode(out, *picture())) << name;
    auto d = image::Decode(out);
    ASSERT_TRUE(d) << name << ": " << d.error().Text();
    EXPECT_EQ(d->Format, name);
    EXPECT_EQ(d->Img->Bounds(), image::Rect(0, 0, 24, 16));
    auto c = image::DecodeConfig(out);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->Format, name);
    EXPECT_EQ(c->Cfg.Width, 24);
  }
}

TEST_F(Entries, GenericDecoderAnswersAsTheRecords) {
  // Every format both know, and a JPEG the platform decoder cannot read
  // (lossless, arithmetic-coded), which the generic decoder used to refuse.
  std::vector<std::pair<std::string, std::vector<uint8_t>>> files;
  for (const char* name : {"png", "gif", "jpeg", "bmp", "pcx", "ilbm", "dicom"}) {
    std::vector<uint8_t> out;
    ASSERT_FALSE(format::Lookup(name)->Encode(out, *picture())) << name;
    files.emplace_back(name, std::move(out));
  }
  testenc::Lossless sof11;
  // The 9 × 7 frame needs the 63 samples given below, and 1234 fits in 12 bits (at most 4095).
  sof11.width = 9, sof11.height = 7, sof11.precision = 12, sof11.arithmetic = true;
  files.emplace_back("jpeg", testenc::EncodeLossless(std::vector<uint16_t>(63, 1234), sof11));
  for (const auto& [name, data] : files) {
    auto generic = image::Decode(data);
    ASSERT_TRUE(generic) << name << ": " << generic.error().Text();
    EXPECT_EQ(generic->Format, name);
    auto record = format::Lookup(name)->Decode(data);
    ASSERT_TRUE(record) << name;
    // Both sides are decoded from the same bytes rather than compared with picture(), since a
    // lossy JPEG would not give the source pixels back.
    EXPECT_EQ(testsupport::WritePAM(*generic->Img), testsupport::WritePAM(**record)) << name;
    auto cfg = image::DecodeConfig(data);
    ASSERT_TRUE(cfg) << name;
    EXPECT_EQ(cfg->Cfg.Model, format::Lookup(name)->DecodeConfig(data)->Model) << name;
  }
}

TEST_F(Entries, JPEGRecordEncodesAtQuality90) {
  std::vector<uint8_t> out;
  ASSERT_FALSE(format::Lookup("jpeg")->Encode(out, *picture()));
  // The first luminance quantiser value: 16 scaled to 20 % (quality 90) is 3.
  bool found = false;
  // The loop bound leaves room for out[i + 5]. After the two marker bytes come two length bytes,
  // then the precision and table number at i + 4, then the first value.
  for (size_t i = 0; i + 5 < out.size(); ++i)
    if (out[i] == 0xff && out[i + 1] == 0xdb) {
      EXPECT_EQ(out[i + 4] & 0x0f, 0) << "table 0 first";
      // Quality 90 gives a scale of 200 - 2 × 90 = 20, and (16 × 20 + 50) / 100 is 3 in whole
      // numbers.
      EXPECT_EQ(out[i + 5], 3);
      found = true;
      break;
    }
  EXPECT_TRUE(found);
}

TEST_F(Entries, JPEGConfigReadsOnlyTheFirstMebibyte) {
  std::vector<uint8_t> small;
  ASSERT_FALSE(platform::jpeg::Encode(small, *picture()));
  // SOI, then 17 APP15 segments of 65535 bytes, then the rest of the file.
  std::vector<uint8_t> big = {0xff, 0xd8};
  for (int i = 0; i < 17; ++i) {
    // The length 0xffff counts its own two bytes, so 65533 bytes of payload follow. Each segment
    // takes 65537 bytes with its marker, and 17 of them make 1114129, past 2^20 = 1048576.
    big.insert(big.end(), {0xff, 0xef, 0xff, 0xff});
    big.resize(big.size() + 65533, 0);
  }
  // Skips the SOI of small, because big already starts with one.
  big.insert(big.end(), small.begin() + 2, small.end());
  ASSERT_GT(big.size(), size_t(1) << 20);
  auto f = format::Lookup("jpeg");
  EXPECT_TRUE(f->Decode(big)) << "the whole stream decodes";
  auto c = f->DecodeConfig(big);
  EXPECT_FALSE(c) << "the frame header lies past the first 2^20 bytes";
  EXPECT_TRUE(f->DecodeConfig(small));
}

TEST_F(Entries, JPEGProcessesThePlatformCannotReadGoToTheExtendedDecoder) {
  // Lossless (SOF3) and 12-bit frames reach the extended decoder, whose
  // errors come back unchanged (these streams have no scan).
  const std::pair<std::vector<uint8_t>, std::string> cases[] = {
      {{0xc3, 0x00, 0x0b, 8}, "ljpeg: component 1 has no scan"},
      {{0xc1, 0x00, 0x0b, 12}, "jpegx: no scan"},
  };
  for (const auto& [sof, message] : cases) {
    std::vector<uint8_t> data = {0xff, 0xd8, 0xff};
    data.insert(data.end(), sof.begin(), sof.end());
    // Height 8, width 8, and one component with its three bytes, then EOI. With the length field
    // and the precision that makes 2 + 1 + 4 + 1 + 3 = 11, the 0x0b in each case.
    data.insert(data.end(), {0, 8, 0, 8, 1, 1, 0x11, 0, 0xff, 0xd9});
    auto r = decodeJPEG(data);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), message);
    EXPECT_TRUE(decodeJPEGConfig(data)) << "the configuration comes from the frame header";
  }
}

}  // namespace
}  // namespace rasterkit

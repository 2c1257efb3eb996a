/*
 * Checks the JPEG-LS decoder against other encoders and against streams built byte by byte.
 * Synthetic planes are coded by CharLS, or by dcmtk from pictures made on the command line, then
 * decoded here and compared sample by sample with CharLS's own decoding or with the source. Where
 * CharLS cannot write the wanted stream, split() takes one of its streams apart and cat() joins
 * the pieces with changed or added marker segments. Planes are compared in one layout throughout:
 * component after component, rows without padding. The decoder's entry points are also checked
 * against one another, bands against the whole picture, and bad input must give an exact message.
 */
#include "rasterkit/jpegls/jpegls.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "rasterkit/format/format.hpp"
#include "rasterkit/jpegls/testsupport/charls.hpp"
#include "rasterkit/testsupport/peer.hpp"

namespace rasterkit::jpegls {
namespace {

using charlspeer::Params;
using Bytes = std::vector<uint8_t>;

// Photo-like planes: smooth gradients (regular mode), flat patches (run
// mode, runs of every length) and noise, all within bits.
std::vector<uint16_t> samples(const Params& p, uint32_t seed = 1) {
  // A fixed seed and the raw generator, with no standard distribution over it, give the same
  // samples on every platform, so a failing case can be repeated. Tests that need different planes
  // of one size pass different seeds.
  std::mt19937 rng(seed);
  const int maxv = (1 << p.bits) - 1;
  std::vector<uint16_t> out(size_t(p.width) * size_t(p.height) * size_t(p.comps));
  size_t i = 0;
  for (int c = 0; c < p.comps; ++c)
    for (int y = 0; y < p.height; ++y)
      for (int x = 0; x < p.width; ++x) {
        // The products below are taken in 64 bits, since 16-bit samples times a large coordinate
        // could pass the range of int.
        int64_t v;
        // Tiles 7 wide and 5 high are flat in one case of three. The flat level steps every 9
        // columns and 4 rows through 0, 1/3, 2/3 and all of maxv (0, 85, 170, 255 at 8 bits), so a
        // step can fall inside a tile and end a run early. Elsewhere a ramp carries noise of -4 to
        // 4; the random number is cast to a signed type before 4 is taken off, as an unsigned 0 -
        // 4 would wrap.
        if ((x / 7 + y / 5 + c) % 3 == 0)
          v = int64_t(maxv) * ((x / 9 + y / 4) % 4) / 3;  // flat patches
        else
          v = int64_t(maxv) * (x + 2 * y + 5 * c) / (p.width + 2 * p.height + 10) + int64_t(rng() % 9) - 4;
        // The noise can push the ramp below 0 or above maxv, most easily at 2 bits where maxv is
        // 3. Without the clamp such a value would wrap in uint16_t and be no valid sample for the
        // encoder.
        out[i++] = uint16_t(std::clamp<int64_t>(v, 0, maxv));
      }
  return out;
}

// Our decoded components as the planes CharLS gives.
std::vector<uint16_t> planesOf(const Image& img) {
  // Components are appended in frame order at their own sizes, so with subsampled chroma the
  // planes have different lengths.
  std::vector<uint16_t> out;
  for (auto& c : img.Components) out.insert(out.end(), c.Data.begin(), c.Data.end());
  return out;
}

// The first difference of two plane sets, as text; "" when equal.
std::string firstDifference(const std::vector<uint16_t>& want, const std::vector<uint16_t>& got, int width) {
  // Sizes are compared first, which also keeps the loop below from reading past the shorter set.
  if (want.size() != got.size()) return "sizes " + std::to_string(want.size()) + " and " + std::to_string(got.size());
  // The index runs over all planes together. The column i % width is right only when the planes
  // share that width; the plane itself is i divided by the samples in a plane.
  for (size_t i = 0; i < want.size(); ++i)
    if (want[i] != got[i])
      return "sample " + std::to_string(i) + " (x " + std::to_string(int(i % size_t(width))) + "): want " +
             std::to_string(want[i]) + " got " + std::to_string(got[i]);
  return "";
}

// Row y of an image of the kinds Decode gives.
const uint8_t* rowOf(const image::Image& img, int y) {
  // The casts are unchecked: an image of a kind other than these three would reach the default
  // branch and be read as RGBA64. A new kind given by Decode needs a case here first.
  switch (img.ColorModel()) {
    case image::color::Model::Gray: return static_cast<const image::Gray&>(img).Row(y);
    case image::color::Model::Gray16: return static_cast<const image::Gray16&>(img).Row(y);
    default: return static_cast<const image::RGBA64&>(img).Row(y);
  }
}

// DecodeBands' picture gathered row by row, beside Decode's: the same kind,
// size and bytes, rows in order and each once; "" when they agree.
std::string bandsAgainstDecode(const Bytes& stream, int* bands = nullptr) {
  // The sink only records. A fault is kept as text and judged after decoding, so it does not stop
  // the decoder, and a later fault replaces an earlier one.
  struct Gather final : image::BandSink {
    image::color::Model model{};
    int w = 0, h = 0, next = 0, bands = 0;
    std::vector<uint8_t> bytes;
    std::string fault;
    base::Error Start(image::color::Model m, int width, int height, bool opaque) override {
      model = m, w = width, h = height;
      if (!opaque) fault = "not opaque";
      return {};
    }
    base::Error Band(int y0, const image::Image& band) override {
      const auto b = band.Bounds();
      // A band must start where the one before ended, which catches gaps, repeats and bands out of
      // order alike.
      if (y0 != next || b.Dx() != w) fault = "band at " + std::to_string(y0) + ", expected " + std::to_string(next);
      // Only the bytes of w pixels are gathered from a row, so padding between rows plays no part
      // in the comparison.
      const size_t rowBytes = image::PixelBytes(model, image::Rect(0, 0, w, 1));
      // Rows are addressed through the band's own bounds, so it does not matter whether a band
      // numbers its rows from 0 or from y0.
      for (int y = b.Min.Y; y < b.Max.Y; ++y) {
        const auto* r = rowOf(band, y);
        bytes.insert(bytes.end(), r, r + rowBytes);
      }
      next = y0 + b.Dy();
      ++bands;
      return {};
    }
  } got;
  auto want = Decode(stream);
  const base::Error err = DecodeBands(stream, got);
  // When both calls fail they agree and the result is "", whatever the two messages say. A caller
  // that needs a successful decode has to check that separately.
  if (!want) return err ? "" : "Decode fails (" + want.error().Text() + "), DecodeBands does not";
  if (err) return "DecodeBands: " + err.Text();
  if (!got.fault.empty()) return got.fault;
  // The count is written only once both decodes succeeded without a fault; otherwise the caller's
  // value stays as it was.
  if (bands) *bands = got.bands;
  const auto& img = **want;
  if (got.model != img.ColorModel()) return "kinds differ";
  // With bands known to be in order, next == h shows that the last row came too. It also ensures
  // that the gathered bytes cover each row read below.
  if (got.w != img.Bounds().Dx() || got.h != img.Bounds().Dy() || got.next != got.h) return "sizes differ";
  const size_t rowBytes = image::PixelBytes(got.model, image::Rect(0, 0, got.w, 1));
  for (int y = 0; y < got.h; ++y) {
    const auto* r = rowOf(img, y);
    if (!std::equal(r, r + rowBytes, got.bytes.begin() + std::ptrdiff_t(size_t(y) * rowBytes)))
      return "row " + std::to_string(y) + " differs";
  }
  return "";
}

struct CharlsCase {
  std::string name;
  Params p;
};
// GoogleTest finds PrintTo by argument-dependent lookup and prints the name in failure reports
// instead of the parameter's raw bytes.
void PrintTo(const CharlsCase& c, std::ostream* os) { *os << c.name; }

// Builds the parameter table: the usable combinations of depth, NEAR, component count and
// interleave, then streams with preset coding parameters. The settings are spelled out in the
// name, so a failing test tells how to rebuild its stream.
std::vector<CharlsCase> charlsCases() {
  std::vector<CharlsCase> cs;
  const int sizes[][2] = {{1, 1}, {17, 9}, {64, 33}, {127, 21}};
  int s = 0;
  for (int bits : {2, 8, 12, 16})
    for (int near : {0, 1, 2, 3})
      for (int comps : {1, 3})
        for (int ilv : {0, 1, 2}) {
          // With a single component there is nothing to interleave, so only mode 0 applies.
          if (comps == 1 && ilv != 0) continue;
          // NEAR may be at most half of MAXVAL. At 2 bits MAXVAL is 3 and 3 / 2 is 1, so NEAR 2
          // and 3 are dropped there; at 8 bits and more all four values stay.
          if (near > ((1 << bits) - 1) / 2) continue;
          Params p;
          p.bits = bits, p.near = near, p.comps = comps, p.ilv = ilv;
          p.width = sizes[s % 4][0], p.height = sizes[s % 4][1];
          ++s;
          cs.push_back({"P" + std::to_string(bits) + "_near" + std::to_string(near) + "_c" + std::to_string(comps) +
                            "_ilv" + std::to_string(ilv) + "_" + std::to_string(p.width) + "x" +
                            std::to_string(p.height),
                        p});
        }
  // Preset coding parameters: thresholds, RESET and a smaller MAXVAL.
  auto preset = [&](std::string name, int bits, int comps, int ilv, int near, charls::jpegls_pc_parameters pc) {
    Params p;
    p.bits = bits, p.comps = comps, p.ilv = ilv, p.near = near, p.width = 45, p.height = 23, p.presets = pc;
    cs.push_back({"preset_" + name, p});
  };
  // The five numbers are MAXVAL, the thresholds T1, T2 and T3, and RESET, in the order of CharLS's
  // struct; 0 leaves a value at its default.
  preset("thresholds_8", 8, 1, 0, 0, {0, 4, 9, 25, 0});
  preset("reset32_8", 8, 3, 1, 0, {0, 0, 0, 0, 32});
  preset("reset3_16", 16, 1, 0, 1, {0, 0, 0, 0, 3});
  // No MAXVAL presets: CharLS 2.4 codes a stream with a preset MAXVAL below
  // 2^P - 1 as if it were 2^P - 1 (it even reconstructs samples above it);
  // a smaller MAXVAL is covered by the point-transform cases.
  preset("all_12_near2_ilv1", 12, 3, 1, 2, {0, 10, 40, 120, 100});
  return cs;
}

class CharlsPeer : public testing::TestWithParam<CharlsCase> {};

// The expected planes are CharLS's decoding, not the source, because with NEAR above 0 the source
// is not restored exactly and both decoders must still agree on each reconstructed sample.
TEST_P(CharlsPeer, DecodesAsCharls) {
  Params p = GetParam().p;
  auto src = samples(p);
  if (p.presets.maximum_sample_value)
    for (auto& v : src) v = std::min<uint16_t>(v, uint16_t(p.presets.maximum_sample_value));
  const Bytes stream = charlspeer::encode(src, p);
  const auto want = charlspeer::decode(stream, p);
  // A lossless stream must give the source back. This checks the peer itself, so a wrong call of
  // CharLS shows up here and not as a fault of our decoder.
  if (p.near == 0) {
    ASSERT_EQ(want, src);
  }
  auto img = DecodeImage(stream);
  ASSERT_TRUE(img) << img.error().Text();
  EXPECT_EQ(img->Width, p.width);
  EXPECT_EQ(img->Height, p.height);
  EXPECT_EQ(img->Precision, p.bits);
  ASSERT_EQ(int(img->Components.size()), p.comps);
  EXPECT_EQ(firstDifference(want, planesOf(*img), p.width), "");
  EXPECT_EQ(bandsAgainstDecode(stream), "");
}

// GoogleTest takes the text from the lambda as part of the test's name, so names must be unique
// within the table and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Table, CharlsPeer, testing::ValuesIn(charlsCases()),
                         [](const auto& info) { return info.param.name; });

// The parts of a one-scan stream as CharLS writes it: the bytes before the
// SOS marker, the SOS segment, and the scan's data (up to EOI).
struct Parts {
  Bytes head, sos, data;
};

// Expects a stream that starts with SOI and holds an SOS. From byte 2 it steps from segment to
// segment: 2 marker bytes plus the big-endian length, which counts itself, so a one-component
// frame header of length 11 moves p on by 13. Only the first SOS is sought; in a stream of three
// one-component scans, data therefore also holds the later SOS segments.
Parts split(const Bytes& s) {
  size_t p = 2;
  while (p + 4 <= s.size() && !(s[p] == 0xFF && s[p + 1] == 0xDA)) p += 2 + (size_t(s[p + 2]) << 8 | s[p + 3]);
  const size_t sosLen = 2 + (size_t(s[p + 2]) << 8 | s[p + 3]);
  size_t end = s.size();
  // EOI is left out so that callers can append more segments or scans and then close the stream
  // themselves, or leave it open.
  if (end >= 2 && s[end - 2] == 0xFF && s[end - 1] == 0xD9) end -= 2;
  return {Bytes(s.begin(), s.begin() + std::ptrdiff_t(p)), Bytes(s.begin() + std::ptrdiff_t(p), s.begin() + std::ptrdiff_t(p + sosLen)),
          Bytes(s.begin() + std::ptrdiff_t(p + sosLen), s.begin() + std::ptrdiff_t(end))};
}

// Index of the SOF55 segment's first byte (its 0xFF).
size_t sof55(const Bytes& s) {
  // A plain byte search, giving 0 when nothing is found. Callers patch fields relative to the
  // result: P is at +4, the height at +5 and +6, the width at +7 and +8, high byte first.
  for (size_t i = 0; i + 1 < s.size(); ++i)
    if (s[i] == 0xFF && s[i + 1] == 0xF7) return i;
  return 0;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes o;
  for (auto& p : parts) o.insert(o.end(), p.begin(), p.end());
  return o;
}

const Bytes kEOI = {0xFF, 0xD9};

// Success gives "", so a test expecting a message also fails when the stream decodes.
std::string errorOf(const Bytes& stream) {
  auto img = DecodeImage(stream);
  return img ? "" : img.error().Text();
}

// Restart intervals: strips coded separately by CharLS, joined with RST
// markers under one frame header and a DRI (a restart resets the contexts
// and the line above, so the strips' scans continue one another).
struct RestartCase {
  std::string name;
  int ilv, comps, near;
  Bytes dri;  // the DRI segment's payload
};
void PrintTo(const RestartCase& c, std::ostream* os) { *os << c.name; }

class Restarts : public testing::TestWithParam<RestartCase> {};

// CharLS codes each strip as a picture of its own. The first strip's header and SOS serve the
// whole stream, while later strips add only their scan data behind a restart marker.
TEST_P(Restarts, StripsJoinedWithRestartMarkers) {
  const auto& c = GetParam();
  Params p;
  p.width = 37, p.height = 29, p.bits = 8, p.comps = c.comps, p.ilv = c.ilv, p.near = c.near;
  // Must equal the interval in each case's DRI payload, which is 4 whether written in 2, 3 or 4
  // bytes. The 29 rows give 8 strips, the last of a single row, and 7 markers between them.
  const int rows = 4;
  const auto src = samples(p, 3);
  const size_t plane = size_t(p.width) * size_t(p.height);
  Bytes joined;
  std::vector<uint16_t> want(src.size());
  std::vector<size_t> markerAt;
  for (int y0 = 0, strip = 0; y0 < p.height; y0 += rows, ++strip) {
    Params q = p;
    q.height = std::min(rows, p.height - y0);
    std::vector<uint16_t> part(size_t(q.width) * size_t(q.height) * size_t(q.comps));
    const size_t qplane = size_t(q.width) * size_t(q.height);
    // Cuts the strip's rows out of each full plane. A plane has 37 × 29 = 1073 samples, so row 4
    // of component 1 starts at 1073 + 4 × 37 = 1221.
    for (int k = 0; k < q.comps; ++k)
      std::copy_n(src.begin() + std::ptrdiff_t(size_t(k) * plane + size_t(y0) * size_t(p.width)), qplane,
                  part.begin() + std::ptrdiff_t(size_t(k) * qplane));
    const Bytes s = charlspeer::encode(part, q);
    // What CharLS makes of the strip goes back to the same place in the full planes. With NEAR
    // above 0 this differs from the source, so src cannot serve as the expected result.
    const auto dec = charlspeer::decode(s, q);
    for (int k = 0; k < q.comps; ++k)
      std::copy_n(dec.begin() + std::ptrdiff_t(size_t(k) * qplane), qplane,
                  want.begin() + std::ptrdiff_t(size_t(k) * plane + size_t(y0) * size_t(p.width)));
    Parts parts = split(s);
    if (strip == 0) {
      // The first strip's header gives a height of 4 rows and must be changed to the full 29, or
      // the later strips would lie outside the picture.
      const size_t f = sof55(parts.head);
      parts.head[f + 5] = uint8_t(p.height >> 8), parts.head[f + 6] = uint8_t(p.height);
      // The segment length counts its own 2 bytes, so it is 4, 5 or 6 for payloads of 2, 3 or 4
      // bytes.
      Bytes dri = {0xFF, 0xDD, 0, uint8_t(2 + c.dri.size())};
      dri.insert(dri.end(), c.dri.begin(), c.dri.end());
      joined = cat({parts.head, dri, parts.sos, parts.data});
    } else {
      markerAt.push_back(joined.size());
      joined.push_back(0xFF);
      // Restart markers count modulo 8 from RST0: strip 1 follows 0xD0 and strip 7 follows 0xD6.
      joined.push_back(uint8_t(0xD0 + (strip - 1) % 8));
      joined.insert(joined.end(), parts.data.begin(), parts.data.end());
    }
  }
  joined.insert(joined.end(), kEOI.begin(), kEOI.end());
  auto img = DecodeImage(joined);
  ASSERT_TRUE(img) << img.error().Text();
  EXPECT_EQ(firstDifference(want, planesOf(*img), p.width), "");

  // One marker fewer: the last restart finds none.
  Bytes cut = joined;
  // Takes out RST2, so the data of the third and fourth strips run together. Seven restarts are
  // still due with six markers left.
  cut.erase(cut.begin() + std::ptrdiff_t(markerAt[2]), cut.begin() + std::ptrdiff_t(markerAt[2] + 2));
  EXPECT_EQ(errorOf(cut), "jpegls: a restart marker is missing");
}

INSTANTIATE_TEST_SUITE_P(Table, Restarts,
                         testing::Values(RestartCase{"ilv0", 0, 1, 0, {0, 4}}, RestartCase{"ilv1", 1, 3, 0, {0, 4}},
                                         RestartCase{"ilv2", 2, 3, 0, {0, 4}},
                                         RestartCase{"ilv1_near2", 1, 3, 2, {0, 4}},
                                         RestartCase{"ilv2_dri_3_bytes", 2, 3, 0, {0, 0, 4}},
                                         RestartCase{"ilv0_dri_4_bytes", 0, 1, 1, {0, 0, 0, 4}}),
                         [](const auto& info) { return info.param.name; });

Params grey8(int w = 29, int h = 13) {
  Params p;
  p.width = w, p.height = h, p.bits = 8, p.comps = 1;
  return p;
}

// CharLS codes samples already shifted, at 8 - pt bits, and the headers are then changed to say 8
// bits with point transform pt. For pt 2 a sample of 203 is coded as 50 and must come out as 50 <<
// 2 = 200; the low bits are lost.
TEST(HandMade, PointTransformStoresShiftedSamples) {
  for (int pt : {1, 2, 5}) {
    Params p = grey8();
    const auto src = samples(p, 9);
    Params q = p;
    q.bits = 8 - pt;
    std::vector<uint16_t> shifted(src);
    for (auto& v : shifted) v = uint16_t(v >> pt);
    Bytes s = charlspeer::encode(shifted, q);
    s[sof55(s) + 4] = 8;  // P
    Parts parts = split(s);
    // The last byte of the SOS segment holds the point transform.
    parts.sos.back() = uint8_t(pt);
    auto img = DecodeImage(cat({parts.head, parts.sos, parts.data, kEOI}));
    ASSERT_TRUE(img) << img.error().Text();
    std::vector<uint16_t> want(src);
    for (auto& v : want) v = uint16_t((v >> pt) << pt);
    EXPECT_EQ(firstDifference(want, planesOf(*img), p.width), "") << pt;
  }
}

// The same picture is tried with its width only in the LSE, with no width at all, and with the LSE
// behind the frame header, where it is refused. Two malformed segments follow.
TEST(HandMade, OversizeDimensionsGiveTheWidth) {
  Params p = grey8(300, 7);
  const auto src = samples(p);
  const Bytes whole = charlspeer::encode(src, p);
  Bytes s = whole;
  const size_t f = sof55(s);
  s[f + 7] = s[f + 8] = 0;  // X = 0
  // Type 4 with 3-byte values: height 7, then width 0x00012C = 300. The length 10 is 2 for itself,
  // 1 for the type, 1 for the value size and 2 × 3 for the values.
  const Bytes lse = {0xFF, 0xF8, 0, 10, 4, 3, 0, 0, 7, 0, 0x01, 0x2C};
  Bytes with = s;
  // Inserted at the frame marker, so the segment comes before the frame header that needs its
  // width.
  with.insert(with.begin() + std::ptrdiff_t(f), lse.begin(), lse.end());
  auto img = DecodeImage(with);
  ASSERT_TRUE(img) << img.error().Text();
  EXPECT_EQ(img->Width, 300);
  EXPECT_EQ(planesOf(*img), src);
  EXPECT_EQ(errorOf(s), "jpegls: the width is 0 and no LSE gives it");
  Parts parts = split(whole);
  EXPECT_EQ(errorOf(cat({parts.head, lse, parts.sos, parts.data, kEOI})),
            "jpegls: oversize dimensions after the frame header");
  // A length of 9 is one byte short for two 3-byte values; the next stream names 5-byte values in
  // a segment of 8 bytes.
  EXPECT_EQ(errorOf(cat({{0xFF, 0xD8, 0xFF, 0xF8, 0, 9, 4, 3, 0, 0, 7, 0, 0}})),
            "jpegls: an oversize dimension segment of the wrong size");
  EXPECT_EQ(errorOf(cat({{0xFF, 0xD8, 0xFF, 0xF8, 0, 8, 4, 5, 0, 0, 0, 0}})),
            "jpegls: an oversize dimension segment of the wrong size");
}

TEST(HandMade, FourTwoZeroRepeatsChroma) {
  Params y = grey8(9, 7), c = grey8(5, 4);
  const auto ys = samples(y, 1), cb = samples(c, 2), cr = samples(c, 3);
  // A hand-written frame header: 8 bits, 7 rows, 9 columns, three components, the first sampled 2
  // × 2 and the others 1 × 1. Chroma sizes round up, so 9 × 7 becomes 5 × 4.
  Bytes frame = {0xFF, 0xD8, 0xFF, 0xF7, 0, 17, 8, 0, 7, 0, 9, 3, 1, 0x22, 0, 2, 0x11, 0, 3, 0x11, 0};
  Bytes out = frame;
  int id = 1;
  for (const auto& [plane, p] : {std::pair{ys, y}, std::pair{cb, c}, std::pair{cr, c}}) {
    Parts parts = split(charlspeer::encode(plane, p));
    // Byte 5 of the SOS is the component's identifier. The three scans come from separate
    // one-component streams, so each must be renamed to match the frame.
    parts.sos[5] = uint8_t(id++);
    out = cat({out, parts.sos, parts.data});
  }
  out = cat({out, kEOI});
  auto img = DecodeImage(out);
  ASSERT_TRUE(img) << img.error().Text();
  ASSERT_EQ(img->Components.size(), 3u);
  EXPECT_EQ(img->Components[1].Width, 5);
  EXPECT_EQ(img->Components[1].Height, 4);
  EXPECT_EQ(img->Components[0].Data, ys);
  EXPECT_EQ(img->Components[2].Data, cr);
  EXPECT_EQ(bandsAgainstDecode(out), "");
  auto rgba = img->ToImage();
  ASSERT_TRUE(rgba) << rgba.error().Text();
  // Each chroma sample covers 2 × 2 pixels, cut off at the right and bottom edges: pixel (8, 6)
  // takes index 3 × 5 + 4 = 19, the last of 20. The components go to R, G and B without colour
  // conversion, and times 257 takes 255 to 65535.
  for (int py = 0; py < 7; ++py)
    for (int px = 0; px < 9; ++px) {
      auto v = (*rgba)->At(px, py);
      EXPECT_EQ(v.R, ys[size_t(py * 9 + px)] * 257);
      EXPECT_EQ(v.G, cb[size_t(py / 2 * 5 + px / 2)] * 257) << px << "," << py;
      EXPECT_EQ(v.B, cr[size_t(py / 2 * 5 + px / 2)] * 257);
      EXPECT_EQ(v.A, 65535);
    }
}

// Pictures taller than a band go out in several as the scan decodes them;
// streams whose first scan does not code every component alike (three
// one-component scans, 4:2:0) are decoded whole and sent as one band; a
// scan cut short gives its zero-bit rows as Decode does.
TEST(Bands, RowsAsTheScanDecodesThem) {
  struct Case {
    std::string name;
    Params p;
    bool streamed;
  };
  auto params = [](int bits, int comps, int ilv, int w, int h) {
    Params p;
    p.bits = bits, p.comps = comps, p.ilv = ilv, p.width = w, p.height = h;
    return p;
  };
  for (const Case& c : {Case{"rgb8 ilv2", params(8, 3, 2, 300, 250), true},
                        Case{"rgb12 ilv1", params(12, 3, 1, 200, 300), true},
                        Case{"grey8", params(8, 1, 0, 3000, 100), true},
                        Case{"grey16", params(16, 1, 0, 1000, 150), true},
                        Case{"rgb8 ilv0", params(8, 3, 0, 300, 250), false}}) {
    const Bytes stream = charlspeer::encode(samples(c.p), c.p);
    int bands = 0;
    EXPECT_EQ(bandsAgainstDecode(stream, &bands), "") << c.name;
    if (c.streamed)
      EXPECT_GT(bands, 1) << c.name;
    else
      EXPECT_EQ(bands, 1) << c.name;
    Parts parts = split(stream);
    // Drops EOI and all but 100 bytes of data. In the ilv0 case that ends inside the first scan,
    // so the other two components have no scan at all; here too DecodeBands must agree with
    // Decode.
    const Bytes cut = cat({parts.head, parts.sos, Bytes(parts.data.begin(), parts.data.begin() + 100)});
    EXPECT_EQ(bandsAgainstDecode(cut), "") << c.name << ", cut";
  }
}

TEST(HandMade, MissingEndAndCutScans) {
  Params p = grey8(64, 40);
  const auto src = samples(p);
  const Bytes s = charlspeer::encode(src, p);
  // No EOI: the whole image.
  auto img = DecodeImage(Bytes(s.begin(), s.end() - 2));
  ASSERT_TRUE(img) << img.error().Text();
  EXPECT_EQ(planesOf(*img), src);
  // Cut inside the scan: the missing bits read as zeros; the first rows stand.
  Parts parts = split(s);
  Bytes cut = cat({parts.head, parts.sos, Bytes(parts.data.begin(), parts.data.begin() + std::ptrdiff_t(parts.data.size() / 2))});
  img = DecodeImage(cut);
  ASSERT_TRUE(img) << img.error().Text();
  // Only the first row of 64 samples is compared, as the bits of later rows may lie behind the
  // cut.
  EXPECT_TRUE(std::equal(src.begin(), src.begin() + 64, img->Components[0].Data.begin()));
  // A DHT segment between the frame and the scan is skipped.
  img = DecodeImage(cat({parts.head, {0xFF, 0xC4, 0, 3, 0}, parts.sos, parts.data, kEOI}));
  ASSERT_TRUE(img) << img.error().Text();
  EXPECT_EQ(planesOf(*img), src);
}

TEST(HandMade, DamagedDataDrivingTheGolombParameterPastTheWindowFail) {
  // A scan whose codes are long runs of zero bits with a 1 after each: every
  // sample's error grows the context's magnitude until the parameter passes
  // what the bit window serves.
  Params p = grey8(64, 64);
  Parts parts = split(charlspeer::encode(samples(p), p));
  Bytes data;
  // None of these bytes is 0xFF, so no marker or stuffed bit can interrupt the scan before the
  // parameter has grown.
  for (int i = 0; i < 4000; ++i) data.insert(data.end(), {0x00, 0x01, 0x7F, 0x7E});
  // Searches for the text instead of comparing it whole, so the message may carry further detail.
  EXPECT_NE(errorOf(cat({parts.head, parts.sos, data, kEOI})).find("jpegls: damaged scan data"), std::string::npos);
}

TEST(HandMade, Mends) {
  Params p = grey8();
  const auto src = samples(p);
  Parts parts = split(charlspeer::encode(src, p));
  // A restart interval of more than 4 bytes.
  EXPECT_EQ(errorOf(cat({parts.head, {0xFF, 0xDD, 0, 7, 0, 0, 0, 0, 1}, parts.sos, parts.data, kEOI})),
            "jpegls: a restart interval of 5 bytes");
  // An empty DRI means no restarts.
  auto img = DecodeImage(cat({parts.head, {0xFF, 0xDD, 0, 2}, parts.sos, parts.data, kEOI}));
  ASSERT_TRUE(img) << img.error().Text();
  EXPECT_EQ(planesOf(*img), src);
  // A preset MAXVAL past what P bits (after the point transform) hold.
  EXPECT_EQ(errorOf(cat({parts.head, {0xFF, 0xF8, 0, 13, 1, 1, 0x2C, 0, 0, 0, 0, 0, 0, 0, 0}, parts.sos, parts.data, kEOI})),
            "jpegls: preset MAXVAL 300 for 8-bit samples");
  // A copy, since parts is used unchanged again below. With point transform 1 only 7 bits are
  // coded, up to 127, so a MAXVAL of 200 is refused although it fits 8 bits.
  Parts pt = parts;
  pt.sos.back() = 1;
  EXPECT_EQ(errorOf(cat({pt.head, {0xFF, 0xF8, 0, 13, 1, 0, 200, 0, 0, 0, 0, 0, 0, 0, 0}, pt.sos, pt.data, kEOI})),
            "jpegls: preset MAXVAL 200 for 8-bit samples");
  // Presets of 0 are the defaults.
  img = DecodeImage(cat({parts.head, {0xFF, 0xF8, 0, 13, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, parts.sos, parts.data, kEOI}));
  ASSERT_TRUE(img) << img.error().Text();
  EXPECT_EQ(planesOf(*img), src);
}

struct Refusal {
  std::string name;
  Bytes stream;
  std::string message;
};
void PrintTo(const Refusal& r, std::ostream* os) { *os << r.name; }

// Builds streams that must be refused, each with the exact message. Where a case needs a valid
// header or scan it is taken from a real CharLS stream, so the refusal comes from the segment put
// in. The messages are compared whole, so a change of wording in the decoder must be repeated
// here.
std::vector<Refusal> refusals() {
  Params p = grey8(8, 4);
  Parts g = split(charlspeer::encode(samples(p), p));
  Params q = p;
  q.comps = 3, q.ilv = 1;
  Parts rgb = split(charlspeer::encode(samples(q), q));
  // The body starts at P: depth, height, width, component count, then three bytes for each
  // component. The length is written in one byte, so a body must stay below 254 bytes.
  auto frame = [](Bytes body) {
    Bytes o = {0xFF, 0xD8, 0xFF, 0xF7, 0, uint8_t(body.size() + 2)};
    o.insert(o.end(), body.begin(), body.end());
    return cat({o, kEOI});
  };
  // Puts another SOS between a stream's own header and data. The bytes are the component count, an
  // identifier and mapping selector for each component, NEAR, the interleave and the point
  // transform.
  auto withSos = [&](const Parts& parts, Bytes sos) {
    Bytes seg = {0xFF, 0xDA, 0, uint8_t(sos.size() + 2)};
    seg.insert(seg.end(), sos.begin(), sos.end());
    return cat({parts.head, seg, parts.data, kEOI});
  };
  return {
      {"no_soi", {0xFF, 0xF7}, "jpegls: not a JPEG-LS image (no SOI)"},
      {"sof0", {0xFF, 0xD8, 0xFF, 0xC0, 0, 2}, "jpegls: a JPEG frame (SOF0), not JPEG-LS"},
      {"sof11", {0xFF, 0xD8, 0xFF, 0xCB, 0, 2}, "jpegls: a JPEG frame (SOF11), not JPEG-LS"},
      {"sos_first", {0xFF, 0xD8, 0xFF, 0xDA, 0, 2}, "jpegls: SOS before SOF55"},
      {"no_scan", cat({g.head, kEOI}), "jpegls: no scan"},
      {"no_marker", {0xFF, 0xD8, 0x00}, "jpegls: no marker at byte 2"},
      {"cut_marker", {0xFF, 0xD8, 0xFF}, "jpegls: the data are cut short"},
      {"bad_length", {0xFF, 0xD8, 0xFF, 0xFE, 0, 1}, "jpegls: a marker segment of length 1"},
      {"long_segment", {0xFF, 0xD8, 0xFF, 0xFE, 0, 9, 0}, "jpegls: a marker segment of length 9"},
      {"dnl_cut", {0xFF, 0xD8, 0xFF, 0xDC, 0}, "jpegls: the data are cut short"},
      {"second_frame", cat({g.head, {0xFF, 0xF7, 0, 11, 8, 0, 1, 0, 1, 1, 1, 0x11, 0}, g.sos, g.data}), "jpegls: a second frame"},
      {"short_frame", frame({8, 0, 1, 0}), "jpegls: the data are cut short"},
      {"bits_17", frame({17, 0, 1, 0, 1, 1, 1, 0x11, 0}), "jpegls: 17 bits a sample"},
      {"bits_1", frame({1, 0, 1, 0, 1, 1, 1, 0x11, 0}), "jpegls: 1 bits a sample"},
      {"no_components", frame({8, 0, 1, 0, 1, 0}), "jpegls: 0 components"},
      {"frame_too_short", frame({8, 0, 1, 0, 1, 2, 1, 0x11, 0}), "jpegls: 2 components"},
      {"dnl_height", frame({8, 0, 0, 0, 1, 1, 1, 0x11, 0}),
       "jpegls: the height is given later (DNL), which this decoder does not read"},
      {"sampling_5", frame({8, 0, 1, 0, 1, 1, 1, 0x51, 0}), "jpegls: sampling factors 5 × 1"},
      {"sampling_0", frame({8, 0, 1, 0, 1, 1, 1, 0x10, 0}), "jpegls: sampling factors 1 × 0"},
      {"too_large", frame({8, 0xFF, 0xFF, 0xFF, 0xFF, 1, 1, 0x11, 0}),
       "jpegls: the image is too large to show: 65535 × 65535 pixels"},
      {"mapping_lse", {0xFF, 0xD8, 0xFF, 0xF8, 0, 5, 2, 1, 0}, "jpegls: mapping tables (palettes) are not read"},
      {"mapping_lse_more", {0xFF, 0xD8, 0xFF, 0xF8, 0, 5, 3, 1, 0}, "jpegls: mapping tables (palettes) are not read"},
      {"lse_type_9", {0xFF, 0xD8, 0xFF, 0xF8, 0, 3, 9}, "jpegls: LSE type 9"},
      {"lse_empty", {0xFF, 0xD8, 0xFF, 0xF8, 0, 2}, "jpegls: the data are cut short"},
      {"lse_preset_short", {0xFF, 0xD8, 0xFF, 0xF8, 0, 5, 1, 0, 0}, "jpegls: the data are cut short"},
      {"mapping_selector", withSos(g, {1, 1, 5, 0, 0, 0}), "jpegls: mapping tables (palettes) are not read"},
      {"scan_of_0", withSos(g, {0, 0, 0, 0}), "jpegls: a scan of 0 components"},
      {"scan_of_2", withSos(g, {2, 1, 0, 1, 0, 0, 1, 0}), "jpegls: a scan of 2 components"},
      {"scan_unknown", withSos(g, {1, 9, 0, 0, 0, 0}), "jpegls: the scan names component 9, which the frame has not"},
      {"scan_twice", withSos(rgb, {3, 1, 0, 1, 0, 2, 0, 0, 1, 0}), "jpegls: component 1 is in two scans"},
      {"ilv3", withSos(g, {1, 1, 0, 0, 3, 0}), "jpegls: interleave 3 with 1 components, point transform 0"},
      {"ilv0_three", withSos(rgb, {3, 1, 0, 2, 0, 3, 0, 0, 0, 0}), "jpegls: interleave 0 with 3 components, point transform 0"},
      {"pt8", withSos(g, {1, 1, 0, 0, 0, 8}), "jpegls: interleave 0 with 1 components, point transform 8"},
      {"near128", withSos(g, {1, 1, 0, 128, 0, 0}), "jpegls: NEAR 128 for MAXVAL 255"},
      {"fourth_scan",
       [&] {
         // The one line-interleaved scan of rgb already codes all three components, so a further
         // scan naming component 1 repeats it.
         Bytes s = cat({rgb.head, rgb.sos, rgb.data});
         return cat({s, {0xFF, 0xDA, 0, 8, 1, 1, 0, 0, 0, 0}, kEOI});
       }(),
       "jpegls: component 1 is in two scans"},
  };
}

class Refusals : public testing::TestWithParam<Refusal> {};

TEST_P(Refusals, FailWithTheirMessage) { EXPECT_EQ(errorOf(GetParam().stream), GetParam().message); }

INSTANTIATE_TEST_SUITE_P(Table, Refusals, testing::ValuesIn(refusals()),
                         [](const auto& info) { return info.param.name; });

TEST(HandMade, SampleInterleaveNeedsEqualSizes) {
  // Component 1 is 4 × 4 samples and component 2, at half the sampling, 2 × 2. Sample interleave
  // codes one sample of each component in turn, which needs equal sizes.
  Bytes s = {0xFF, 0xD8, 0xFF, 0xF7, 0, 14, 8, 0, 4, 0, 4, 2, 1, 0x22, 0, 2, 0x11, 0};
  s = cat({s, {0xFF, 0xDA, 0, 10, 2, 1, 0, 2, 0, 0, 2, 0}, Bytes(16, 0), kEOI});
  EXPECT_EQ(errorOf(s), "jpegls: sample interleave of components of different sizes");
}

TEST(HandMade, TooManySamples) {
  // The limit is shared by the whole process. It is put back before the check, and nothing in
  // between may leave the test early, or later tests would run with 1000.
  const int64_t saved = format::MaxPixels.load();
  format::MaxPixels = 1000;
  // 30 × 30 pixels of 255 components: far past 4 × MaxPixels samples.
  Bytes s = {0xFF, 0xD8, 0xFF, 0xF7, 0x03, 0x05, 8, 0, 30, 0, 30, 255};
  for (int i = 0; i < 255; ++i) s.insert(s.end(), {uint8_t(i), 0x11, 0});
  auto err = errorOf(cat({s, kEOI}));
  format::MaxPixels = saved;
  EXPECT_EQ(err, "jpegls: too many samples");
}

TEST(Conversion, ImagesOfEachKind) {
  // 8-bit grey: unchanged samples; 12-bit grey: 16-bit with 4095 at 65535;
  // 8-bit RGB: 16-bit RGBA with each sample times 257.
  Params g = grey8(5, 3);
  const auto gs = samples(g);
  auto img = Decode(charlspeer::encode(gs, g));
  ASSERT_TRUE(img);
  ASSERT_EQ((*img)->ColorModel(), image::color::Model::Gray);
  auto gray = std::dynamic_pointer_cast<image::Gray>(*img);
  ASSERT_TRUE(gray);
  // Rows are found through Stride, which need not equal the width of 5.
  for (int i = 0; i < 15; ++i) EXPECT_EQ(gray->Pix()[size_t(i / 5) * size_t(gray->Stride()) + size_t(i % 5)], gs[size_t(i)]);

  Params g12 = g;
  g12.bits = 12;
  // Every sample but the second is at the 12-bit maximum, so both ends of the scaling to 16 bits
  // are checked.
  std::vector<uint16_t> s12(15, 4095);
  s12[1] = 0;
  img = Decode(charlspeer::encode(s12, g12));
  ASSERT_TRUE(img);
  ASSERT_EQ((*img)->ColorModel(), image::color::Model::Gray16);
  EXPECT_EQ((*img)->At(0, 0).R, 65535);
  EXPECT_EQ((*img)->At(1, 0).R, 0);

  Params c = g;
  c.comps = 3, c.ilv = 2;
  const auto cs = samples(c);
  img = Decode(charlspeer::encode(cs, c));
  ASSERT_TRUE(img);
  ASSERT_EQ((*img)->ColorModel(), image::color::Model::RGBA64);
  // Planes hold 15 samples, so G starts at 15, and pixel (2, 1) is 1 × 5 + 2 = 7 further on.
  EXPECT_EQ((*img)->At(2, 1).G, cs[15 + 7] * 257);

  // Three ILV-0 scans give the same image as one ILV-1 scan.
  Params c0 = c;
  c0.ilv = 0;
  // c still has ilv 2, so b comes from a single sample-interleaved scan and a from three scans of
  // one component.
  auto a = DecodeImage(charlspeer::encode(cs, c0)), b = DecodeImage(charlspeer::encode(cs, c));
  ASSERT_TRUE(a && b);
  EXPECT_EQ(planesOf(*a), planesOf(*b));
}

TEST(DecodeConfig, ReadsTheFrameHeader) {
  Params c = grey8(31, 17);
  c.comps = 3, c.ilv = 1;
  auto cfg = DecodeConfig(charlspeer::encode(samples(c), c));
  ASSERT_TRUE(cfg);
  // DecodeConfig reports RGBA for 8-bit colour, while Decode gives the picture itself as RGBA64.
  EXPECT_EQ(cfg->Model, image::color::Model::RGBA);
  EXPECT_EQ(cfg->Width, 31);
  EXPECT_EQ(cfg->Height, 17);
  c.bits = 12;
  cfg = DecodeConfig(charlspeer::encode(samples(c), c));
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->Model, image::color::Model::RGBA64);
  Params g = grey8();
  g.bits = 16;
  cfg = DecodeConfig(charlspeer::encode(samples(g), g));
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->Model, image::color::Model::Gray16);
  // Depths below 8 bits count as 8-bit grey.
  g.bits = 5;
  cfg = DecodeConfig(charlspeer::encode(samples(g), g));
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->Model, image::color::Model::Gray);

  // The frame marker only in the last 9 bytes; no SOI; a width of 0.
  Bytes late = {0xFF, 0xD8, 0, 0, 0, 0xFF, 0xF7, 0, 11, 8, 0, 1, 0};
  EXPECT_EQ(DecodeConfig(late).error().Text(), "jpegls: not a JPEG-LS image");
  EXPECT_EQ(DecodeConfig(Bytes{0xFF, 0xF7, 0, 11, 8, 0, 1, 0, 1, 1, 1}).error().Text(), "jpegls: not a JPEG-LS image");
  // The message is a general one about picture sizes, without the jpegls prefix; DecodeImage
  // reports a width of 0 in its own words.
  Bytes zeroWidth = {0xFF, 0xD8, 0xFF, 0xF7, 0, 11, 8, 0, 1, 0, 0, 1, 1, 0x11, 0};
  EXPECT_EQ(DecodeConfig(zeroWidth).error().Text(), "the image is 0 × 1 pixels: it has no pixels");
}

TEST(Registry, JpegLsHasNoMagic) {
  // Must come before the lookup, which finds the format only once it is registered.
  Register();
  auto f = format::Lookup("jpeg-ls");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->Description, "JPEG-LS");
  EXPECT_EQ(f->Extensions, std::vector<std::string>{".jls"});
  EXPECT_TRUE(f->MIME.empty());
  // JPEG-LS opens with the same 0xFF 0xD8 as ordinary JPEG, so those first bytes alone cannot tell
  // the two apart.
  EXPECT_TRUE(f->Magic.empty());
  EXPECT_TRUE(f->CanRead());
  EXPECT_FALSE(f->CanWrite());
}

// dcmtk's JPEG-LS encoder (an older CharLS inside) on DICOM files made from
// netpbm images; the frames taken out with gdcmraw.
struct DcmtkCase {
  std::string name;
  std::string source;  // writes a PGM or PPM on standard output
  std::string options;
  int comps;
  // Must match the +md value in options; 0 demands exact samples.
  int near;
};
void PrintTo(const DcmtkCase& c, std::ostream* os) { *os << c.name; }

class DcmtkPeer : public testing::TestWithParam<DcmtkCase> {
 protected:
  peer::Scratch dir;
};

// Runs a chain of command-line tools, each reading the file the one before wrote: picture to
// DICOM, rewritten as explicit little endian, compressed by dcmcjpls, and the bare JPEG-LS stream
// taken out of the pixel data element.
TEST_P(DcmtkPeer, DecodesDcmcjplsFrames) {
  const auto& c = GetParam();
  const std::string ext = c.comps == 3 ? ".ppm" : ".pgm", S = dir.path("src") + ext;
  peer::run(c.source + " > " + S);
  peer::run("gdcmimg -i " + S + " -o " + dir.path("t.dcm") + " && dcmconv +te " + dir.path("t.dcm") + " " +
            dir.path("x.dcm"));
  peer::run("dcmcjpls " + c.options + " " + dir.path("x.dcm") + " " + dir.path("l.dcm"));
  peer::run("gdcmraw -i " + dir.path("l.dcm") + " -o " + dir.path("l.jls") + " -t 7fe0,0010");
  auto src = peer::parse(peer::readAll(S));
  const Bytes stream = peer::readAll(dir.path("l.jls"));
  auto img = DecodeImage(stream);
  ASSERT_TRUE(img) << img.error().Text();
  ASSERT_EQ(img->Width, src.Width);
  ASSERT_EQ(int(img->Components.size()), c.comps);
  // The source as planes.
  const size_t n = size_t(src.Width) * size_t(src.Height);
  std::vector<uint16_t> planes(n * size_t(c.comps));
  // Source samples alternate by component and are sorted into planes here. With 83 × 51 = 4233
  // pixels, the green of pixel 10 moves from index 31 to 4243.
  for (size_t i = 0; i < n; ++i)
    for (size_t k = 0; k < size_t(c.comps); ++k) planes[k * n + i] = src.Samples[i * size_t(c.comps) + k];
  const auto got = planesOf(*img);
  // A lossless stream is settled by comparison with the source. A near-lossless one is held to the
  // NEAR bound and then compared exactly with CharLS's decoding.
  if (c.near == 0) {
    EXPECT_EQ(firstDifference(planes, got, src.Width), "");
    return;
  }
  int worst = 0;
  for (size_t i = 0; i < n; ++i) worst = std::max(worst, std::abs(int(planes[i]) - int(got[i])));
  EXPECT_LE(worst, c.near);
  Params p;
  p.width = src.Width, p.height = src.Height, p.bits = img->Precision, p.comps = c.comps;
  // CharLS reads dcmtk's stream the same way.
  charls::jpegls_decoder d(stream, true);
  p.ilv = int(d.interleave_mode());
  EXPECT_EQ(firstDifference(charlspeer::decode(stream, p), got, src.Width), "");
}

std::vector<DcmtkCase> dcmtkCases() {
  // The "!" forces 83 × 51 whatever the picture's proportions. Depths of 12 and 16 bits are made
  // by piping this through pamdepth with a new maximum value.
  const std::string grey = "convert rose: -resize 83x51! -colorspace gray -depth 8 pgm:-";
  const std::string rgb = "convert rose: -resize 83x51! -depth 8 ppm:-";
  return {
      {"grey8_lossless", grey, "+el", 1, 0},
      {"grey8_near3", grey, "+en +md 3", 1, 3},
      {"grey12_lossless", grey + " | pamdepth 4095", "+el", 1, 0},
      {"grey16_near3", grey + " | pamdepth 65535", "+en +md 3", 1, 3},
      {"rgb_line", rgb, "+el +il", 3, 0},
      {"rgb_sample", rgb, "+el +is", 3, 0},
      {"rgb_none", rgb, "+el +in", 3, 0},
      {"rgb_near3_sample", rgb, "+en +md 3 +is", 3, 3},
      {"rgb_presets_line", rgb, "+el +il +t1 4 +t2 9 +t3 25 +rs 32", 3, 0},
      {"grey_presets", grey, "+el +t1 4 +t2 9 +t3 25 +rs 32", 1, 0},
  };
}

INSTANTIATE_TEST_SUITE_P(Table, DcmtkPeer, testing::ValuesIn(dcmtkCases()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace rasterkit::jpegls

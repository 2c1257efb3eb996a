/*
 * Checks the decoder from several independent sides: streams from a test encoder, hand-assembled
 * bytes with known samples, malformed headers with their exact messages, damaged scans, and the
 * dcmtk tools in both directions. The arithmetic decoder is also compared, decision by decision,
 * with a plain one written here. Parameterised suites take their cases from functions that build
 * tables, so a new case is usually a new row there. The tests against dcmtk run shell commands and
 * need those programs installed.
 */
#include "rasterkit/ljpeg/ljpeg.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "rasterkit/ljpeg/arith.hpp"
#include "rasterkit/ljpeg/testsupport/encoders.hpp"
#include "rasterkit/testsupport/peer.hpp"

namespace rasterkit::ljpeg {
namespace {

using Bytes = std::vector<uint8_t>;
using testenc::Lossless;

// Interleaved samples of p's size: gradients, noise, flat patches and the
// extremes 0 and 2^P - 1 (large differences, category 16 at 16 bits).
std::vector<uint16_t> samples(const Lossless& p, uint32_t seed = 7) {
  // A fixed seed makes the samples the same on each run, so a failure can be repeated.
  std::mt19937 rng(seed);
  const int maxv = (1 << p.precision) - 1;
  std::vector<uint16_t> out(size_t(p.width) * size_t(p.height) * size_t(p.comps));
  size_t i = 0;
  for (int y = 0; y < p.height; ++y)
    for (int x = 0; x < p.width; ++x)
      for (int c = 0; c < p.comps; ++c) {
        int64_t v;
        // Picks a pattern per block 5 samples wide and 3 high, shifted by one for each component
        // so that interleaved planes differ. At x = 7, y = 4, c = 1 the sum is 1 + 1 + 1 = 3, the
        // flat patch.
        switch ((x / 5 + y / 3 + c) % 4) {
          case 0: v = int64_t(maxv) * (x + y) / (p.width + p.height); break;
          case 1: v = int64_t(rng()) % (maxv + 1); break;
          // A checkerboard: horizontal and vertical neighbours are the full range apart.
          case 2: v = (x + y) % 2 ? maxv : 0; break;
          default: v = maxv / 3; break;
        }
        out[i++] = uint16_t(v);
      }
  return out;
}

// Gives what a decoder can return after a point transform, whose low pt bits were never coded:
// 0x1237 with pt = 4 becomes 0x1230.
std::vector<uint16_t> cleared(std::vector<uint16_t> v, int pt) {
  for (auto& s : v) s = uint16_t((s >> pt) << pt);
  return v;
}

struct RoundTrip {
  std::string name;
  Lossless p;
};
// GoogleTest finds this by argument-dependent lookup and prints the case's name instead of the
// bytes of the struct.
void PrintTo(const RoundTrip& c, std::ostream* os) { *os << c.name; }

// Crosses the seven predictors with both entropy coders, then adds single cases for limits such a
// grid does not reach.
std::vector<RoundTrip> roundTrips() {
  std::vector<RoundTrip> cs;
  for (int pred = 1; pred <= 7; ++pred)
    for (bool arith : {false, true}) {
      Lossless p;
      // Derived from pred so that the settings vary together: odd predictors get 3 components and
      // even ones 1, and precision runs from 9 to 14 bits, with 16 for predictor 7.
      p.width = 23 + pred, p.height = 17, p.comps = pred % 2 ? 3 : 1, p.precision = pred == 7 ? 16 : 8 + pred;
      // Predictors 3 and 6 run without restarts, the others restart after 3 rows, which leaves a
      // shorter last interval in 17 rows.
      p.predictor = pred, p.restartRows = pred % 3 ? 3 : 0, p.arithmetic = arith;
      // L is 0 to 2 and U is 2 to 8, with L never above U, since the decoder refuses that:
      // predictor 2 gives L = 2, U = 3.
      if (arith) p.dac = {{pred % 3, 1 + pred}};
      // Parameter names have to be unique within a suite and made of letters, digits and
      // underscores, so the settings are spelled out.
      cs.push_back({std::string(arith ? "sof11" : "sof3") + "_pred" + std::to_string(pred) + "_P" +
                        std::to_string(p.precision) + "_c" + std::to_string(p.comps) + "_rst" +
                        std::to_string(p.restartRows),
                    p});
    }
  auto add = [&](std::string name, Lossless p) { cs.push_back({name, p}); };
  Lossless p;
  // The base for the cases below; each lambda changes its own copy, so no setting leaks from one
  // case into the next.
  p.width = 31, p.height = 9, p.precision = 16, p.predictor = 1;
  add("sof3_P16_pt4", [&] { auto q = p; q.pointTransform = 4; return q; }());
  add("sof11_P2", [&] { auto q = p; q.precision = 2; q.arithmetic = true; return q; }());
  // Without a conditioning segment the decoder has to fall back on its initial bounds. A restart
  // after each row also clears the statistics as often as possible.
  add("sof11_P16_nodac_rst1", [&] { auto q = p; q.arithmetic = true; q.restartRows = 1; return q; }());
  // The lowest and, in the next case, the highest bounds that fit the two 4-bit fields.
  add("sof11_dac_0_0", [&] { auto q = p; q.arithmetic = true; q.dac = {{0, 0}}; return q; }());
  add("sof11_dac_15_15", [&] { auto q = p; q.arithmetic = true; q.dac = {{15, 15}}; q.precision = 12; return q; }());
  // Each component comes in its own scan, so the decoder has to return to its marker loop between
  // scans and interleave the planes at the end.
  add("sof3_4comps_separate_scans", [&] { auto q = p; q.comps = 4; q.separateScans = true; q.precision = 10; return q; }());
  add("sof11_2comps_separate_scans_pt3",
      [&] { auto q = p; q.comps = 2; q.separateScans = true; q.arithmetic = true; q.pointTransform = 3; return q; }());
  // 40 rows in intervals of 2 need 19 markers, so the number goes from RST7 back to RST0 twice.
  add("sof3_rst_wraps_past_rst7", [&] { auto q = p; q.height = 40; q.restartRows = 2; q.predictor = 4; return q; }());
  // The same wrap with arithmetic coding, where a restart also has to reset the statistics.
  add("sof11_rst_wraps_past_rst7",
      [&] { auto q = p; q.height = 40; q.restartRows = 2; q.predictor = 6; q.arithmetic = true; return q; }());
  return cs;
}

class EncoderRoundTrip : public testing::TestWithParam<RoundTrip> {};

TEST_P(EncoderRoundTrip, DecodesToItsSource) {
  const Lossless& p = GetParam().p;
  const auto src = samples(p);
  const Bytes stream = testenc::EncodeLossless(src, p);
  auto img = Decode(stream);
  ASSERT_TRUE(img) << img.error().Text();
  EXPECT_EQ(img->Width, p.width);
  EXPECT_EQ(img->Height, p.height);
  EXPECT_EQ(img->Components, p.comps);
  EXPECT_EQ(img->Precision, p.precision);
  // The point transform loses low bits, so the source is cleared likewise before the comparison.
  // With a transform of 0 this demands the exact source.
  EXPECT_EQ(img->Pix, cleared(src, p.pointTransform));
}

INSTANTIATE_TEST_SUITE_P(Table, EncoderRoundTrip, testing::ValuesIn(roundTrips()),
                         [](const auto& info) { return info.param.name; });

// Hand-made single-scan streams: frame, table and scan header bytes around
// given entropy-coded data.
Bytes sof3(int P, int w, int h, int pred, const Bytes& huff, const Bytes& data, int restart = -1, int al = 0) {
  // Tables and restart interval precede the frame, and the scan header comes last, right before
  // its data. The single component has id 1 and uses table 0.
  Bytes o = {0xFF, 0xD8};
  o.insert(o.end(), huff.begin(), huff.end());
  // A negative restart leaves the segment out, whereas 0 would write one that turns restarts off.
  if (restart >= 0) o.insert(o.end(), {0xFF, 0xDD, 0, 4, uint8_t(restart >> 8), uint8_t(restart)});
  o.insert(o.end(), {0xFF, 0xC3, 0, 11, uint8_t(P), uint8_t(h >> 8), uint8_t(h), uint8_t(w >> 8), uint8_t(w), 1, 1,
                     0x11, 0});
  // al fills the low four bits of the last byte; the high four, Ah, must stay 0 or the decoder
  // refuses the scan.
  o.insert(o.end(), {0xFF, 0xDA, 0, 8, 1, 1, 0, uint8_t(pred), 0, uint8_t(al)});
  o.insert(o.end(), data.begin(), data.end());
  o.insert(o.end(), {0xFF, 0xD9});
  return o;
}

// A table with one code per length for categories 0 to 16: category s is
// s ones then a 0 (category 16 is sixteen ones).
Bytes unaryTable() {
  // The length counts itself (2), the class byte with the 16 counts (17) and the 17 categories.
  // The 0x00 means class 0, number 0.
  Bytes t = {0xFF, 0xC4, 0, 2 + 17 + 17, 0x00};
  // Length 16 has two codes, for categories 15 and 16. They use up the code space exactly, which
  // the decoder's check on the number of codes still allows.
  for (int l = 1; l <= 16; ++l) t.push_back(l == 16 ? 2 : 1);
  for (int s = 0; s <= 16; ++s) t.push_back(uint8_t(s));
  return t;
}

// Bits as text ("1101...") packed MSB first, padded with 1 bits, 0xFF stuffed.
Bytes pack(const std::string& bits) {
  Bytes o;
  // acc gathers up to 8 bits and n counts them. The text 110 is padded to 11011111 and gives the
  // byte 0xDF.
  int acc = 0, n = 0;
  auto put = [&](int b) {
    acc = acc << 1 | b;
    if (++n == 8) {
      o.push_back(uint8_t(acc));
      // A data byte 0xFF needs a 0 after it, or the decoder would take it for the start of a
      // marker.
      if (acc == 0xFF) o.push_back(0);
      acc = n = 0;
    }
  };
  for (char c : bits) put(c == '1');
  while (n) put(1);
  return o;
}

std::string category(int s) { return std::string(size_t(s), '1') + (s < 16 ? "0" : ""); }

TEST(Vectors, EdgeCasesOfTheDecoder) {
  // Category 16 adds 32768: a sample of 40000 (the first, predicted from
  // 2^15 with the difference 7232) predicts the next, which stores
  // (40000 + 32768) modulo 2^16 = 7232.
  {
    std::string b = category(13);
    // 7232 lies between 2^12 and 2^13 - 1, so it is category 13 and, being positive, is written as
    // its own 13 bits.
    for (int i = 12; i >= 0; --i) b += ((7232 >> i) & 1) ? "1" : "0";
    b += category(16);
    auto img = Decode(sof3(16, 2, 1, 1, unaryTable(), pack(b)));
    ASSERT_TRUE(img) << img.error().Text();
    EXPECT_EQ(img->Pix, (std::vector<uint16_t>{40000, 7232}));
  }
  // Predictor 7 at Ra = Rb = 65535 predicts 65535: no wrap before the shift.
  {
    // Row 0: 65535, 65535 (first from 2^15 + 32767, second from Ra with 0).
    // Row 1: 65535 from Rb with 0, then predictor 7 with difference 0.
    std::string b = category(15) + std::string(15, '1') + category(0) + category(0) + category(0);
    // A sum cut to 16 bits would be 65534 and its half 32767, so the last sample tells the two
    // ways of adding apart.
    auto img = Decode(sof3(16, 2, 2, 7, unaryTable(), pack(b)));
    ASSERT_TRUE(img) << img.error().Text();
    EXPECT_EQ(img->Pix, (std::vector<uint16_t>(4, 65535)));
  }
}

TEST(Vectors, RestartMarkers) {
  // Width 1, one row per interval, 10 rows: RST0..RST7, RST0, RST1; every row
  // is its first-line prediction (2^7) plus its row number.
  auto build = [](int rows, const std::string& beforeMarker, int skipMarker) {
    Bytes data;
    for (int r = 0; r < rows; ++r) {
      if (r > 0) {
        // Drops the marker together with its row, so the decoder meets the next marker in its
        // place.
        if (r == skipMarker) continue;
        data.insert(data.end(), beforeMarker.begin(), beforeMarker.end());
        // The marker before row r has number (r - 1) mod 8: RST0 before row 1, RST7 before row 8
        // and RST0 again before row 9.
        data.insert(data.end(), {0xFF, uint8_t(0xD0 + (r - 1) % 8)});
      }
      int s = 0;
      while ((r >> s) != 0) ++s;
      // s is the bit length of r, which is its difference category. Row 5 gives s = 3 and the bits
      // 101; row 0 gives category 0 and no extra bits.
      std::string b = category(s);
      for (int i = s - 1; i >= 0; --i) b += ((r >> i) & 1) ? "1" : "0";
      // Packed row by row, because each interval has to end on a byte boundary before its marker.
      Bytes p = pack(b);
      data.insert(data.end(), p.begin(), p.end());
    }
    // With width 1 an interval of 1 sample is exactly one row.
    return sof3(8, 1, rows, 1, unaryTable(), data, 1);
  };
  auto img = Decode(build(10, "", -1));
  ASSERT_TRUE(img) << img.error().Text();
  // The prediction goes back to 128 after each marker, so errors cannot add up and row r is 128 +
  // r on its own.
  for (int r = 0; r < 10; ++r) EXPECT_EQ(img->Pix[size_t(r)], 128 + r) << r;

  // Fill bytes before a marker are accepted.
  img = Decode(build(10, "\xFF\xFF", -1));
  ASSERT_TRUE(img) << img.error().Text();
  // The last row is 128 + 9, reached only if the fill bytes before all nine markers were skipped.
  EXPECT_EQ(img->Pix[9], 137);

  // Any other byte before it is not; neither is a missing marker.
  // Other bytes before it fail once they lie beyond what the reader has
  // read ahead; so does a missing marker.
  auto bad = Decode(build(10, std::string(12, '\x12'), -1));
  // The reader buffers 8 bytes: the one byte of row 0 and seven of the twelve. It therefore stands
  // on a 0x12 when the marker is due.
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "ljpeg: restart marker RST0 is missing");
  // Row 4 is left out with its marker, RST3, so the decoder finds RST4 where it wants RST3.
  bad = Decode(build(10, "", 4));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "ljpeg: restart marker RST3 is missing");

  // A restart interval that is not a whole number of rows fails before any sample.
  auto partial = Decode(sof3(8, 64, 4, 1, unaryTable(), Bytes(8, 0), 100));
  // 100 leaves a remainder of 36 over 64. The zero data bytes do not matter, since the header
  // check comes first.
  ASSERT_FALSE(partial);
  EXPECT_EQ(partial.error().Text(),
            "ljpeg: a restart interval of 100 samples is not a whole number of 64-sample rows");
}

TEST(Vectors, PointTransformPredictsFromTheShiftedDefault) {
  // 16-bit, Al = 4: the first sample is predicted from 2^11; all are multiples of 16.
  const std::string b = category(0) + category(1) + "1";
  // The differences are 0 and 1, so the samples are 2048 and 2049 before the final shift by 4.
  // Shifting before prediction would give a different second sample.
  auto img = Decode(sof3(16, 2, 1, 1, unaryTable(), pack(b), -1, 4));
  ASSERT_TRUE(img) << img.error().Text();
  EXPECT_EQ(img->Pix, (std::vector<uint16_t>{2048 << 4, 2049 << 4}));
}

// message is compared with the whole error text, so rewording an error in the decoder means
// changing its row here too.
struct Refusal {
  std::string name;
  Bytes stream;
  std::string message;
};
void PrintTo(const Refusal& r, std::ostream* os) { *os << r.name; }

// Wraps a frame payload between the start and end markers. The length is written in one byte with
// a high byte of 0, which is enough for payloads up to 253 bytes.
Bytes withFrame(int code, Bytes frame) {
  Bytes o = {0xFF, 0xD8, 0xFF, uint8_t(code), 0, uint8_t(frame.size() + 2)};
  o.insert(o.end(), frame.begin(), frame.end());
  o.insert(o.end(), {0xFF, 0xD9});
  return o;
}

std::vector<Refusal> refusals() {
  // 8-bit samples, 4 × 4, one component with id 1 and sampling 1 × 1.
  const Bytes f1 = {8, 0, 4, 0, 4, 1, 1, 0x11, 0};
  // Takes only the payload of the scan header; the table and frame around it are valid, so the
  // refusal comes from the header under test.
  auto oneScan = [](Bytes scan) {
    Bytes o = unaryTable();
    o.insert(o.begin(), {0xFF, 0xD8});
    Bytes f = {0xFF, 0xC3, 0, 11, 8, 0, 4, 0, 4, 1, 1, 0x11, 0};
    o.insert(o.end(), f.begin(), f.end());
    o.insert(o.end(), {0xFF, 0xDA, 0, uint8_t(scan.size() + 2)});
    o.insert(o.end(), scan.begin(), scan.end());
    // Four bytes of filler data. The refused headers fail before any sample is read, so their
    // content has no effect.
    o.insert(o.end(), {0, 0, 0, 0, 0xFF, 0xD9});
    return o;
  };
  // Three codes of length 1, where one bit can tell only two apart.
  Bytes hugeTable = {0xFF, 0xD8, 0xFF, 0xC4, 0, 2 + 17 + 3, 0x00, 3};
  hugeTable.insert(hugeTable.end(), 15, 0);
  hugeTable.insert(hugeTable.end(), {0, 1, 2, 0xFF, 0xD9});
  // A single code of length 1 whose category, 17, is one past the largest allowed.
  Bytes bigSymbol = {0xFF, 0xD8, 0xFF, 0xC4, 0, 2 + 17 + 1, 0x00, 1};
  bigSymbol.insert(bigSymbol.end(), 15, 0);
  bigSymbol.insert(bigSymbol.end(), {17, 0xFF, 0xD9});
  // Each stream is meant to break one rule, and the decoder's order of checks decides which
  // message appears. The one without an end marker, for example, holds an empty comment segment
  // that is skipped before the data run out.
  return {
      {"no_soi", {0xFF, 0xD9}, "ljpeg: no start-of-image marker"},
      {"no_eoi", {0xFF, 0xD8, 0xFF, 0xFE, 0, 2}, "ljpeg: the stream ends before the end-of-image marker"},
      {"sof1", withFrame(0xC1, f1), "ljpeg: a extended DCT frame is not lossless JPEG process 14"},
      {"sof0", withFrame(0xC0, f1), "ljpeg: a baseline DCT frame is not lossless JPEG process 14"},
      {"sof7", withFrame(0xC7, f1), "ljpeg: a differential lossless (hierarchical) frame is not lossless JPEG process 14"},
      {"dnl", {0xFF, 0xD8, 0xFF, 0xDC, 0, 4, 0, 1}, "ljpeg: a number-of-lines marker (DNL) is not supported"},
      {"segment_past_end", {0xFF, 0xD8, 0xFF, 0xFE, 0, 9, 1}, "ljpeg: a marker segment past the end"},
      {"precision_17", withFrame(0xC3, {17, 0, 4, 0, 4, 1, 1, 0x11, 0}), "ljpeg: a sample precision of 17 bits"},
      {"height_0", withFrame(0xC3, {8, 0, 0, 0, 4, 1, 1, 0x11, 0}),
       "ljpeg: the number of lines is given by a DNL marker, which is not supported"},
      {"five_components", withFrame(0xC3, {8, 0, 4, 0, 4, 5}), "ljpeg: a frame header for 5 components of the wrong length"},
      {"subsampled", withFrame(0xC3, {8, 0, 4, 0, 4, 1, 7, 0x21, 0}),
       "ljpeg: component 7 is subsampled (2 × 1), which is not supported"},
      {"same_ids", withFrame(0xC3, {8, 0, 4, 0, 4, 2, 7, 0x11, 0, 7, 0x11, 0}), "ljpeg: two components numbered 7"},
      {"too_large", withFrame(0xC3, {8, 0xFF, 0xFF, 0xFF, 0xFF, 1, 1, 0x11, 0}),
       "ljpeg: the image is too large to show: 65535 × 65535 pixels"},
      {"oversubscribed_huffman", hugeTable, "ljpeg: a Huffman table with more codes than its lengths hold"},
      {"category_17", bigSymbol, "ljpeg: a Huffman table gives difference category 17 (at most 16)"},
      {"dac_l_above_u", {0xFF, 0xD8, 0xFF, 0xCC, 0, 4, 0x00, 0x23, 0xFF, 0xD9}, "ljpeg: conditioning bounds L 3 above U 2"},
      {"dri_length", {0xFF, 0xD8, 0xFF, 0xDD, 0, 5, 0, 0, 1, 0xFF, 0xD9}, "ljpeg: a restart interval segment of the wrong length"},
      {"scan_first", {0xFF, 0xD8, 0xFF, 0xDA, 0, 8, 1, 1, 0, 1, 0, 0}, "ljpeg: a scan before the frame header"},
      {"scan_unknown_component", oneScan({1, 9, 0x00, 1, 0, 0}), "ljpeg: the scan names component 9, which the frame lacks"},
      {"scan_missing_table", oneScan({1, 1, 0x20, 1, 0, 0}), "ljpeg: component 1 uses Huffman table 2, which is not defined"},
      {"predictor_0", oneScan({1, 1, 0x00, 0, 0, 0}), "ljpeg: predictor 0 (Se 0, Ah 0) is not lossless process 14"},
      {"predictor_8", oneScan({1, 1, 0x00, 8, 0, 0}), "ljpeg: predictor 8 (Se 0, Ah 0) is not lossless process 14"},
      {"point_transform_8", oneScan({1, 1, 0x00, 1, 0, 8}), "ljpeg: a point transform of 8 bits for 8-bit samples"},
      {"no_frame", {0xFF, 0xD8, 0xFF, 0xD9}, "ljpeg: no lossless frame header (SOF3 or SOF11)"},
      {"component_without_scan", withFrame(0xC3, f1), "ljpeg: component 1 has no scan"},
  };
}

class Refusals : public testing::TestWithParam<Refusal> {};

TEST_P(Refusals, FailWithTheirMessage) {
  // Errors come back as a failed result, so a refusal is examined without catching an exception.
  auto img = Decode(GetParam().stream);
  ASSERT_FALSE(img);
  EXPECT_EQ(img.error().Text(), GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(Table, Refusals, testing::ValuesIn(refusals()),
                         [](const auto& info) { return info.param.name; });

TEST(Damage, ScansThatEndEarlyOrGoWrongFail) {
  Lossless p;
  p.width = 40, p.height = 30, p.precision = 12, p.predictor = 4;
  const auto src = samples(p);
  for (bool arith : {false, true}) {
    p.arithmetic = arith;
    // Encoded once per entropy coder from the same samples, so both readers face the same image.
    Bytes s = testenc::EncodeLossless(src, p);
    // Cut in the middle of the scan, EOI appended: the rows past the data fail.
    Bytes cut(s.begin(), s.begin() + std::ptrdiff_t(s.size() / 3));
    // The marker stops both readers, which then supply zero bytes until the check at the start of
    // a row sees too many.
    cut.insert(cut.end(), {0xFF, 0xD9});
    auto img = Decode(cut);
    ASSERT_FALSE(img) << arith;
    // Only part of the text is compared, since the row where decoding stops depends on the coder.
    EXPECT_NE(img.error().Text().find("the scan's data end early"), std::string::npos) << img.error().Text();
  }
  // A Huffman code that is not in the table (sixteen ones then more ones
  // with a table of category 0 only).
  Bytes t = {0xFF, 0xC4, 0, 2 + 17 + 1, 0x00, 1};
  t.insert(t.end(), 15, 0);
  t.push_back(0);
  // Each 0xFF, 0x00 pair is one data byte 0xFF, so the reader sees 24 one bits, while the only
  // code in the table is a single 0.
  auto img = Decode(sof3(8, 4, 1, 1, t, {0xFF, 0x00, 0xFF, 0x00, 0xFF, 0x00}));
  ASSERT_FALSE(img);
  EXPECT_EQ(img.error().Text(), "ljpeg: row 0: a Huffman code that is not in its table");
}

TEST(Arith, ValueRefusesACategoryPast15) {
  // An encoder made to write sixteen "larger" decisions in a row.
  Bytes data;
  // Encoder and decoder each adapt their own contexts; sharing one set would make the second start
  // from states the first had changed.
  std::vector<arith::Context> enc(158), dec(158);
  testenc::ArithEncoder e(data);
  // These contexts follow the layout that arithDifference() passes on: 0 says the difference is
  // not zero, 1 gives a positive sign, 2 says the magnitude goes on, and from 100 each 1 asks for
  // a larger category.
  e.Encode(enc[0], 1);
  e.Encode(enc[1], 0);
  e.Encode(enc[2], 1);
  e.Encode(enc[100], 1);
  // Writes more such decisions than the limit needs, so the decoder gives up before the coded ones
  // end.
  for (size_t k = 101; k < 120; ++k) e.Encode(enc[k], 1);
  e.Flush();
  arith::Decoder d;
  d.Init(data, 0);
  ASSERT_EQ(d.Decode(dec[0]), 1);
  auto v = d.Value(&dec[1], dec[2], dec[3], dec, 100, 101);
  // arithDifference() turns this flag into its error about a difference past 2^15.
  EXPECT_FALSE(v.ok);
}

// T.81's decoder as Annex D draws it (one bit a renormalisation step, one
// byte at a time), against which the decoder's wider steps are checked.
struct PlainDecoder {
  std::span<const uint8_t> data;
  size_t pos = 0;
  // The upper 16 bits of c are compared with the interval a; new bytes enter below them. ct counts
  // the shifts left before another byte is needed.
  uint32_t c = 0, a = 0x10000;
  int ct = 0;
  bool marker = false;
  int64_t zeros = 0;
  void byteIn() {
    uint8_t b;
    if (!marker && arith::EntropyByte(data, pos, b)) {
      // The byte goes into bits 8 to 15, from where eight shifts carry it into the upper half.
      c += uint32_t(b) << 8;
    } else {
      marker = true;
      ++zeros;
    }
  }
  // Two bytes end up in the upper 16 bits. ct is still 0, so the first renormalisation step
  // fetches the third.
  PlainDecoder(std::span<const uint8_t> d) : data(d) {
    byteIn();
    c <<= 8;
    byteIn();
    c <<= 8;
  }
  int decode(arith::Context& cx) {
    const auto& e = arith::qe::kTable[cx.index];
    const uint32_t qe = e.qe;
    a -= qe;
    // The less probable symbol is worked out before the switch may flip mps, so d keeps the
    // meaning the encoder used.
    auto lps = [&] {
      const int d = 1 - cx.mps;
      if (e.sw) cx.mps ^= 1;
      cx.index = e.nlps;
      return d;
    };
    auto mps = [&] {
      cx.index = e.nmps;
      return int(cx.mps);
    };
    int d;
    if ((c >> 16) < a) {
      // While a is at least 0x8000 no renormalisation is due, and the context stays as it is.
      if (a >= 0x8000) return cx.mps;
      // Conditional exchange: when the remaining interval is smaller than qe, the two symbols
      // trade places, here and in the other branch.
      d = a < qe ? lps() : mps();
    } else {
      // The value lies in the upper part, so the lower part is taken off and the interval becomes
      // qe.
      c -= a << 16;
      d = a < qe ? mps() : lps();
      a = qe;
    }
    // Reached only with a below 0x8000, so at least one shift is due and the test can come last.
    do {
      if (ct == 0) byteIn(), ct = 8;
      a <<= 1, c <<= 1, --ct;
    } while (a < 0x8000);
    return d;
  }
};

// Decisions of skewed and even bins, coded with stuffed 0xFF bytes, read
// whole before a marker and cut short at many lengths: every decision, and
// Marker and Zeros after each, as the plain decoder gives them, and the
// decoder never reads past the marker.
TEST(Arith, DecisionsMarkerAndZerosAsOneByteAtATime) {
  std::mt19937 rng(11);
  // The chance of a 1 for each bin, from even to strongly skewed, to drive the contexts through
  // different states.
  const double odds[] = {0.5, 0.5, 0.02, 0.2, 0.9, 0.999, 0.35, 0.6};
  std::vector<std::pair<size_t, int>> decisions;
  for (int i = 0; i < 30000; ++i) {
    const size_t bin = rng() % 8;
    decisions.push_back({bin, std::uniform_real_distribution<double>(0, 1)(rng) < odds[bin] ? 1 : 0});
  }
  Bytes coded;
  {
    std::vector<arith::Context> bins(8);
    testenc::ArithEncoder e(coded);
    for (auto [bin, bit] : decisions) e.Encode(bins[bin], bit);
    e.Flush();
  }
  // Without a 0xFF among the coded bytes the handling of stuffed bytes would go untested.
  ASSERT_NE(std::count(coded.begin(), coded.end(), 0xFF), 0);
  Bytes whole = coded;
  whole.insert(whole.end(), {0xFF, 0xD9});
  std::vector<Bytes> streams = {whole};
  // Prefixes without a marker, from empty to one byte short, so the end of the data is met at many
  // points, including during Init.
  for (size_t n : {size_t(0), size_t(1), size_t(2), size_t(3), size_t(77), coded.size() / 3, coded.size() - 1})
    streams.push_back(Bytes(coded.begin(), coded.begin() + std::ptrdiff_t(n)));
  for (const auto& s : streams) {
    const std::string what = "a stream of " + std::to_string(s.size()) + " bytes";
    PlainDecoder want(s);
    arith::Decoder got;
    got.Init(s, 0);
    // Separate contexts for the two decoders, which must evolve alike for the results to keep
    // matching.
    std::vector<arith::Context> wb(8), gb(8);
    for (size_t i = 0; i < decisions.size(); ++i) {
      const size_t bin = decisions[i].first;
      const int w = want.decode(wb[bin]);
      ASSERT_EQ(got.Decode(gb[bin]), w) << what << ", decision " << i;
      // Only the whole stream has to reproduce the encoded decisions. A cut one yields arbitrary
      // decisions after its end, on which the two decoders still have to agree.
      if (s.size() == whole.size()) {
        ASSERT_EQ(w, decisions[i].second) << what << ", decision " << i;
      }
      ASSERT_EQ(got.Marker, want.marker) << what << ", decision " << i;
      ASSERT_EQ(got.Zeros, want.zeros) << what << ", decision " << i;
      // For the whole stream the limit is coded.size(), where the end marker begins.
      ASSERT_LE(got.End(), std::min(s.size(), coded.size())) << what << ", decision " << i;
    }
  }
}

// dcmtk's lossless JPEG encoder on DICOM files made from netpbm images.
struct DcmtkCase {
  std::string name;
  std::string source;  // a shell command writing $S.pnm
  std::string options;
  int comps;
};
void PrintTo(const DcmtkCase& c, std::ostream* os) { *os << c.name; }

class DcmtkPeer : public testing::TestWithParam<DcmtkCase> {
 protected:
  // GoogleTest builds a new fixture for each case, so each has its own directory object.
  peer::Scratch dir;
};

std::vector<DcmtkCase> dcmtkCases() {
  // The ! makes the size exact regardless of aspect ratio. 73 × 41 is odd in both directions, so
  // rows and pixel data have no even length to hide behind.
  const std::string grey8 = "convert rose: -resize 73x41! -colorspace gray -depth 8 pgm:-";
  const std::string rgb8 = "convert rose: -resize 73x41! -depth 8 ppm:-";
  std::vector<DcmtkCase> cs;
  cs.push_back({"grey8_default", grey8, "+el", 1});
  for (int sv = 1; sv <= 7; ++sv)
    cs.push_back({"grey8_sv" + std::to_string(sv), grey8, "+el +sv " + std::to_string(sv), 1});
  cs.push_back({"grey8_pt2", grey8, "+el +sv 4 +pt 2", 1});
  cs.push_back({"rgb8_sv1", rgb8, "+el +sv 1", 3});
  cs.push_back({"rgb8_sv6", rgb8, "+el +sv 6", 3});
  // pamdepth rescales the samples to a new maximum, here 4095 for 12 bits.
  cs.push_back({"grey12_sv5", grey8 + " | pamdepth 4095", "+el +sv 5", 1});
  cs.push_back({"grey16_sv7", grey8 + " | pamdepth 65535", "+el +sv 7", 1});
  cs.push_back({"grey16_pt3", grey8 + " | pamdepth 65535", "+el +sv 2 +pt 3", 1});
  return cs;
}

TEST_P(DcmtkPeer, DecodesDcmcjpegStreamsExactly) {
  const auto& c = GetParam();
  const std::string S = dir.path("src"), ext = c.comps == 3 ? ".ppm" : ".pgm";
  peer::run(c.source + " > " + S + ext);
  // gdcmimg wraps the image as DICOM, and dcmconv rewrites it with an explicit little-endian
  // transfer syntax as input for dcmcjpeg.
  peer::run("gdcmimg -i " + S + ext + " -o " + dir.path("t.dcm") + " && dcmconv +te " + dir.path("t.dcm") + " " +
            dir.path("x.dcm"));
  peer::run("dcmcjpeg " + c.options + " " + dir.path("x.dcm") + " " + dir.path("l.dcm"));
  // 7fe0,0010 is the pixel data element, so l.jpg is the bare JPEG stream that Decode expects.
  peer::run("gdcmraw -i " + dir.path("l.dcm") + " -o " + dir.path("l.jpg") + " -t 7fe0,0010");
  // dcmdjpeg's reading of the same stream, as raw samples.
  peer::run("dcmdjpeg " + dir.path("l.dcm") + " " + dir.path("d.dcm") + " && gdcmraw -i " + dir.path("d.dcm") +
            " -o " + dir.path("d.raw") + " -t 7fe0,0010");
  auto src = peer::parse(peer::readAll(S + ext));
  auto img = Decode(peer::readAll(dir.path("l.jpg")));
  ASSERT_TRUE(img) << img.error().Text();
  ASSERT_EQ(img->Width, src.Width);
  ASSERT_EQ(img->Height, src.Height);
  ASSERT_EQ(img->Components, c.comps);
  int pt = 0;
  // Skips the four characters of the option itself: +el +sv 4 +pt 2 gives 2. Without the option pt
  // stays 0 and nothing is cleared.
  if (auto at = c.options.find("+pt "); at != std::string::npos) pt = std::stoi(c.options.substr(at + 4));
  std::vector<uint16_t> want(src.Samples.begin(), src.Samples.end());
  EXPECT_EQ(img->Pix, cleared(want, pt));
  // dcmdjpeg agrees: 8-bit samples as bytes, wider ones as 16-bit little-endian.
  const Bytes raw = peer::readAll(dir.path("d.raw"));
  const bool wide = src.MaxVal > 255;
  // At least, not exactly, because DICOM pads values to an even length: the 8-bit grey image has
  // 2993 bytes.
  ASSERT_GE(raw.size(), img->Pix.size() * (wide ? 2 : 1));
  int bad = 0;
  // Stops after five mismatches, so that one wrong prediction does not flood the log.
  for (size_t i = 0; i < img->Pix.size() && bad < 5; ++i) {
    const int v = wide ? raw[2 * i] | raw[2 * i + 1] << 8 : raw[i];
    if (v != img->Pix[i]) ADD_FAILURE() << "sample " << i << ": dcmdjpeg " << v << " ours " << img->Pix[i], ++bad;
  }
}

INSTANTIATE_TEST_SUITE_P(Table, DcmtkPeer, testing::ValuesIn(dcmtkCases()),
                         [](const auto& info) { return info.param.name; });

// Our test encoder's SOF3 output (every predictor, restarts) wrapped into a
// DICOM file by pydicom and decoded by dcmdjpeg.
TEST(DcmdjpegReadsTheTestEncoder, EveryPredictorWithRestarts) {
  peer::Scratch dir;
  Lossless p;
  // 20 rows in intervals of 3 give six restart markers and a last interval of 2 rows.
  p.width = 36, p.height = 20, p.precision = 12, p.restartRows = 3;
  const auto src = samples(p);
  for (int pred = 1; pred <= 7; ++pred) {
    p.predictor = pred;
    peer::writeAll(dir.path("f.jpg"), testenc::EncodeLossless(src, p));
    // A 12-bit grey DICOM file to take the frame.
    peer::run("pgmramp -lr 36 20 | pamdepth 4095 > " + dir.path("r.pgm") + " && gdcmimg -i " + dir.path("r.pgm") +
              " -o " + dir.path("t.dcm") + " && dcmconv +te " + dir.path("t.dcm") + " " + dir.path("x.dcm"));
    // Swaps the pixel data of a valid DICOM file for the encoded frame, so the size and bit depth
    // already in its header have to match p. The transfer syntax is the general lossless process
    // 14 one, which permits predictors other than 1.
    const std::string py =
        "import pydicom\n"
        "from pydicom.encaps import encapsulate\n"
        "ds = pydicom.dcmread('" + dir.path("x.dcm") + "')\n"
        "ds.PixelData = encapsulate([open('" + dir.path("f.jpg") + "', 'rb').read()])\n"
        "ds['PixelData'].is_undefined_length = True\n"
        "ds['PixelData'].VR = 'OB'\n"
        "ds.file_meta.TransferSyntaxUID = '1.2.840.10008.1.2.4.57'\n"
        "ds.is_implicit_VR = False\n"
        "ds.is_little_endian = True\n"
        "ds.save_as('" + dir.path("e.dcm") + "', write_like_original=False)\n";
    peer::writeAll(dir.path("wrap.py"), Bytes(py.begin(), py.end()));
    peer::run("/usr/bin/python3 " + dir.path("wrap.py"));
    // Decompressing with dcmdjpeg and extracting the element leaves raw samples to compare with
    // the source, without our decoder taking part.
    peer::run("dcmdjpeg " + dir.path("e.dcm") + " " + dir.path("d.dcm") + " && gdcmraw -i " + dir.path("d.dcm") +
              " -o " + dir.path("d.raw") + " -t 7fe0,0010");
    const Bytes raw = peer::readAll(dir.path("d.raw"));
    ASSERT_GE(raw.size(), src.size() * 2) << pred;
    int bad = 0;
    // 12-bit samples occupy two bytes each, low byte first. The loop ends after three mismatches
    // per predictor.
    for (size_t i = 0; i < src.size() && bad < 3; ++i)
      if ((raw[2 * i] | raw[2 * i + 1] << 8) != src[i])
        ADD_FAILURE() << "predictor " << pred << " sample " << i << ": dcmdjpeg "
                      << (raw[2 * i] | raw[2 * i + 1] << 8) << " want " << src[i],
            ++bad;
  }
}

}  // namespace
}  // namespace rasterkit::ljpeg

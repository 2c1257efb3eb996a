/*
 * Drives the DICOM reader from raw bytes up to single frames, and pins the wording of its errors.
 * Most parse tests put a body together with Builder, wrap it with file, and compare the parsed
 * dataset or the error text with an expected value; a few load sample files instead. Because a
 * dataset holds views, the file's bytes stay in a named variable for as long as the result is
 * read. The fragment tests skip parse and fill a dataset by hand through encapsulatedSet, and the
 * RLE tests call decodeRLE and unpackBits directly.
 */
#include "rasterkit/dicom/dataset.hpp"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "rasterkit/dicom/testsupport/files.hpp"
#include "rasterkit/format/format.hpp"

namespace rasterkit::dicom {
namespace {

using testfiles::Builder;
using testfiles::file;

// A file that can't be read is recorded as a failure without stopping the test, and the empty
// vector returned then makes the caller's parse fail as well.
std::vector<uint8_t> load(const std::string& path) {
  auto d = format::ReadFile(path);
  EXPECT_TRUE(d) << path;
  return d ? *d : std::vector<uint8_t>{};
}

// Turns success into the text "no error", so that one comparison covers accepted and refused input
// alike.
std::string errText(const base::Result<dataset>& r) { return r ? std::string("no error") : r.error().Text(); }

// A little-endian explicit body: Rows 2, Columns 2, then pixel data of 4 bytes
// and an element after it.
std::vector<uint8_t> smallBody() {
  // The pixel bytes carry an explicit length because a plain literal would end at the first NUL.
  // The last element lies in a group above the pixel data, so a reader that went on too far would
  // store it.
  Builder b;
  b.us(0x00280010, 2).us(0x00280011, 2).el(PixelDataTag, "OB", std::string("\x01\x02\x03\x04", 4));
  b.el(0x7FE10010, "LO", "AFTER ");
  return b.out;
}

TEST(DicomParse, RefusesWhatIsNoDICOMFile) {
  const std::string msg = "dicom: not a DICOM file (no \"DICM\" after the preamble)";
  // "DICM" fills bytes 128 to 131, so a file needs 132 bytes to hold it. This one is a byte short,
  // which checks the length test; the second file is long enough but has its "C" at byte 130
  // replaced.
  std::vector<uint8_t> f(131, 0);
  std::memcpy(&f[128], "DIC", 3);
  EXPECT_EQ(errText(parse(f, false)), msg);
  auto g = file(ExplicitVRLittleEndian, smallBody());
  g[130] = 'X';
  EXPECT_EQ(errText(parse(g, false)), msg);
}

TEST(DicomParse, TransferSyntaxes) {
  struct Case {
    std::string ts, want;
  };
  // The first two syntaxes are refused by name, the third by its UID alone, and the fourth because
  // the UID is empty. The UID of the fifth has 19 characters and is given as 20 to keep its
  // trailing NUL; that NUL, like the two spaces of the last case, must be gone from ts.
  const Case cases[] = {
      {"1.2.840.10008.1.2.4.201", "dicom: can't read HTJ2K Lossless images (transfer syntax 1.2.840.10008.1.2.4.201)"},
      {"1.2.840.10008.1.2.4.107", "dicom: can't read HEVC/H.265 images (transfer syntax 1.2.840.10008.1.2.4.107)"},
      {"1.2.3.4", "dicom: can't read transfer syntax 1.2.3.4"},
      {"", "dicom: the file meta information has no transfer syntax"},
      {std::string("1.2.840.10008.1.2.1\0", 20), "no error"},
      {"1.2.840.10008.1.2.1  ", "no error"},
  };
  for (const auto& c : cases) {
    const auto rFile = file(c.ts, smallBody());
    auto r = parse(rFile, false);
    EXPECT_EQ(errText(r), c.want) << c.ts;
    if (r) {
      EXPECT_EQ(r->ts, "1.2.840.10008.1.2.1");
    }
  }
}

TEST(DicomParse, StopsAtThePixelData) {
  auto f = file(ExplicitVRLittleEndian, smallBody());
  auto r = parse(f, false);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_TRUE(r->atPixels);
  EXPECT_EQ(r->pixels.size(), 4u);
  // Pixel data are kept in pixels, not in values, so neither their own tag nor that of the element
  // behind them may show up in the map.
  EXPECT_FALSE(r->values.contains(0x7FE10010)) << "nothing after the pixel data is stored";
  EXPECT_FALSE(r->values.contains(PixelDataTag));
  auto h = parse(f, true);
  ASSERT_TRUE(h);
  // With headerOnly the reader still notes that it reached the pixel data, but leaves pixels
  // empty. This is how a caller tells such a file from one that has no pixel data.
  EXPECT_TRUE(h->atPixels);
  EXPECT_TRUE(h->pixels.empty());
  EXPECT_EQ(h->shorts(0x00280010), std::vector<uint16_t>{2});
}

TEST(DicomParse, NoPixelData) {
  Builder b;
  b.us(0x00280010, 2);
  auto f = file(ExplicitVRLittleEndian, b.out);
  EXPECT_EQ(errText(parse(f, false)), "dicom: no pixel data");
  auto h = parse(f, true);
  ASSERT_TRUE(h);
  EXPECT_FALSE(h->atPixels);
}

TEST(DicomParse, TruncatedElementsGiveOneError) {
  auto f = file(ExplicitVRLittleEndian, smallBody());
  // The three cuts are prefixes of the same file. Each must give the very error ErrTruncated, with
  // the general end-of-file error still found inside it, so callers can test for either.
  for (size_t cut : {size_t(165), size_t(188), size_t(194)}) {
    auto r = parse(std::span(f).first(cut), false);
    ASSERT_FALSE(r) << cut;
    EXPECT_TRUE(r.error() == ErrTruncated) << r.error().Text();
    EXPECT_TRUE(base::Is(r.error(), base::ErrUnexpectedEOF));
  }
  EXPECT_EQ(ErrTruncated.Text(), "dicom: reading an element: unexpected EOF");
}

// Sequences nested n deep: undefined length everywhere, or defined length.
std::vector<uint8_t> nested(int n, bool defined) {
  if (!defined) {
    Builder b;
    // Each level opens a sequence and an item, and the closing loop ends them in the reverse
    // order, item before sequence.
    for (int i = 0; i < n; ++i) b.seq(0x00081115).item();
    b.el(0x00100010, "PN", "DEEP");
    for (int i = 0; i < n; ++i) b.itemEnd().seqEnd();
    return b.out;
  }
  // A defined length has to be known before its header is written, so the levels are built from
  // the innermost outward. The first content is 12 bytes, an 8-byte header and "DEEP"; each level
  // then adds an 8-byte item header and a 12-byte SQ header, giving 32, 52 and so on.
  Builder inner;
  inner.el(0x00100010, "PN", "DEEP");
  std::vector<uint8_t> content = inner.out;
  for (int i = 0; i < n; ++i) {
    Builder it;
    it.head(0xFFFEE000, "", uint32_t(content.size()));
    it.bytes(content);
    Builder sq;
    sq.el(0x00081115, "SQ", it.out);
    content = sq.out;
  }
  return content;
}

// Follows the first item of each level. A sequence that is missing and one that is present without
// items both end the count, so a level whose items were dropped isn't counted.
int depthOf(const dataset& ds) {
  auto it = ds.seqs.find(0x00081115);
  if (it == ds.seqs.end() || it->second.empty()) return 0;
  return 1 + depthOf(it->second[0]);
}

TEST(DicomParse, SixteenNestedLevelsAndNoMore) {
  for (bool defined : {false, true}) {
    // 16 is MaxDepth, the last level accepted, and 17 is the first beyond it. The two forms part
    // there: a sequence of defined length can be stepped over by its length, while one of
    // undefined length has an end that is found only by reading its items.
    for (int n : {16, 17}) {
      Builder b;
      b.bytes(nested(n, defined));
      b.el(PixelDataTag, "OB", "");
      const auto rFile = file(ExplicitVRLittleEndian, b.out);
      auto r = parse(rFile, false);
      if (n == 16) {
        ASSERT_TRUE(r) << r.error().Text();
        EXPECT_EQ(depthOf(*r), 16) << defined;
      } else if (!defined) {
        EXPECT_EQ(errText(r), "dicom: sequences nested too deep");
      } else {
        // The 17th defined-length sequence only loses its items.
        ASSERT_TRUE(r) << r.error().Text();
        EXPECT_EQ(depthOf(*r), 16);
      }
    }
  }
}

TEST(DicomParse, ImplicitVRSequencesByTag) {
  Builder item;
  item.explicitVR = false;
  item.el(0x00200032, "DS", "1\\2\\3 ");
  Builder it;
  it.explicitVR = false;
  // The item's length is that of its content: 8 bytes of tag and length and the 6 bytes of text
  // make 14. With its own header the item takes 22 bytes, the size expected below for the element
  // that stays raw.
  it.head(0xFFFEE000, "", uint32_t(item.out.size()));
  it.bytes(item.out);
  Builder b;
  b.explicitVR = false;
  b.el(0x52009230, "", it.out);  // known sequence tag
  b.el(0x00081115, "", it.out);  // sequence without a VR to say so
  b.el(PixelDataTag, "", "");
  const auto rFile = file(ImplicitVRLittleEndian, b.out);
  auto r = parse(rFile, false);
  ASSERT_TRUE(r) << r.error().Text();
  ASSERT_EQ(r->seqs.count(0x52009230), 1u);
  EXPECT_EQ(r->seqs.at(0x52009230).at(0).nums(0x00200032), (std::vector<double>{1, 2, 3}));
  // Implicit VR carries no type, so a tag the reader doesn't know as a sequence keeps its bytes as
  // a plain value, even though they would read as an item.
  EXPECT_EQ(r->seqs.count(0x00081115), 0u);
  EXPECT_EQ(r->values.at(0x00081115).size(), it.out.size());
}

TEST(DicomParse, UndefinedLengthUNIsReadAsImplicitItems) {
  Builder b;
  b.seq(0x52009229, "UN");
  // Inside a UN element of undefined length the items are written in implicit VR, whatever the
  // syntax of the file. The builder switches over for the content and back again for the next
  // element.
  b.explicitVR = false;
  b.item().el(0x00280030, "", "0.5\\0.5 ").itemEnd().seqEnd();
  b.explicitVR = true;
  b.seq(0x00091001, "UN");  // not a known sequence: read and dropped
  b.explicitVR = false;
  b.item().el(0x00091002, "", "XY").itemEnd().seqEnd();
  b.explicitVR = true;
  // An ordinary explicit element after both UN sequences shows that the reader found their ends
  // and went back to explicit VR.
  b.el(0x00100010, "PN", "AFTER^UN");
  b.el(PixelDataTag, "OB", "");
  const auto rFile = file(ExplicitVRLittleEndian, b.out);
  auto r = parse(rFile, false);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->seqs.at(0x52009229).at(0).nums(0x00280030), (std::vector<double>{0.5, 0.5}));
  EXPECT_FALSE(r->seqs.contains(0x00091001));
  EXPECT_EQ(r->str(0x00100010), "AFTER^UN");
}

TEST(DicomParse, UNSequenceFile) {
  auto f = load(testfiles::pydicomFile("UN_sequence.dcm"));
  auto r = parse(f, true);
  ASSERT_TRUE(r) << r.error().Text();
  // The group number 4453 is odd, so the element is private, and its content is expected as a raw
  // value and not as parsed items.
  EXPECT_TRUE(r->values.contains(0x4453100C));
  EXPECT_FALSE(r->seqs.contains(0x4453100C));
}

TEST(DicomParse, ItemErrors) {
  Builder b;
  b.seq(0x00081115);
  b.head(0x00100010, "PN", 0);  // an element where an item should be
  const auto rFile = file(ExplicitVRLittleEndian, b.out);
  auto r = parse(rFile, false);
  EXPECT_EQ(errText(r), "dicom: (0010,0010) where a sequence item should be");
  Builder e;
  // Encapsulated data start with an item for the offset table, here empty, and fragments follow.
  // The second item has an undefined length, which a fragment may not have, so the reader refuses
  // the whole element.
  e.head(PixelDataTag, "OB", 0xFFFFFFFF);
  e.head(0xFFFEE000, "", 0);
  e.head(0xFFFEE000, "", 0xFFFFFFFF);
  EXPECT_EQ(errText(parse(file(RLELossless, e.out), false)),
            "dicom: encapsulated pixel data that is not a list of items");
}

TEST(DicomAccessors, Values) {
  Builder b;
  b.el(0x00100010, "PN", std::string("ABC \0", 5));
  b.el(0x00281050, "DS", " 40\\ 80 ");
  b.el(0x00281051, "DS", "1\\2\\x\\4");
  b.el(0x00180050, "DS", "NaN");
  b.el(0x00180088, "DS", "Inf");
  b.el(0x00181050, "DS", "0x1p3 ");
  b.el(0x00280030, "DS", "1e300\\-2.5E-1");
  b.el(0x00200013, "IS", "+7");
  b.el(0x00080008, "CS", "ORIGINAL\\PRIMARY\\ MOSAIC ");
  // Three bytes hold one 16-bit integer and half of another. The little-endian pair 02 01 reads as
  // 0x0102 and the leftover byte is ignored.
  b.el(0x00280010, "US", std::string("\x02\x01\x05", 3));
  b.el(PixelDataTag, "OB", "");
  const auto rFile = file(ExplicitVRLittleEndian, b.out);
  auto r = parse(rFile, false);
  ASSERT_TRUE(r) << r.error().Text();
  const dataset& d = *r;
  // The NUL comes last, so the trim of white space finds nothing to remove at the end. Only then
  // is the NUL taken off, which leaves the space before it in place.
  EXPECT_EQ(d.str(0x00100010), "ABC ") << "white space is trimmed before NULs";
  EXPECT_EQ(d.str(0x00990099), "");
  EXPECT_EQ(d.num(0x00281050, -1), 40);
  EXPECT_EQ(d.nums(0x00281050), (std::vector<double>{40, 80}));
  // One bad part voids the whole list for nums, while num looks at the first part alone and still
  // answers 1 for the same element.
  EXPECT_TRUE(d.nums(0x00281051).empty());
  EXPECT_EQ(d.num(0x00281051, -1), 1);
  // "NaN", "Inf", a hexadecimal number and an absent element all count as no number, so the
  // default comes back for each.
  for (tag t : {0x00180050u, 0x00180088u, 0x00181050u, 0x00990099u}) EXPECT_EQ(d.num(t, -1), -1) << std::hex << t;
  EXPECT_EQ(d.nums(0x00280030), (std::vector<double>{1e300, -0.25}));
  EXPECT_EQ(d.num(0x00200013, 0), 7);
  EXPECT_EQ(d.strs(0x00080008), (std::vector<std::string>{"ORIGINAL", "PRIMARY", "MOSAIC"}));
  EXPECT_TRUE(d.strs(0x00990099).empty());
  EXPECT_EQ(d.shorts(0x00280010), std::vector<uint16_t>{0x0102});
}

TEST(DicomAccessors, DecimalNumbersOnly) {
  struct Case {
    std::string text;
    std::optional<double> want;
  };
  // "1e400" has a valid form but lies beyond the range of a double, so it gives nothing instead of
  // infinity. "1 2" and "1.5." begin with a number but are refused because text is left over.
  const Case cases[] = {
      {"12", 12},       {"-3.5", -3.5},        {"+.5", 0.5},          {"1e300", 1e300},
      {"1e400", {}},    {"nan", {}},           {"-inf", {}},          {"0x10", {}},
      {"", {}},         {"1 2", {}},           {"++1", {}},           {"1.5.", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parseDecimal(c.text), c.want) << c.text;
  EXPECT_EQ(clampToInt(1e300), INT_MAX);
  EXPECT_EQ(clampToInt(-1e300), INT_MIN);
  EXPECT_EQ(clampToInt(NAN), 0);
  EXPECT_EQ(clampToInt(2.9), 2);
  EXPECT_EQ(clampToInt(-2.9), -2);
}

TEST(DicomAccessors, BigEndianShorts) {
  Builder b;
  b.order = ByteOrder::Big;
  b.us(0x00280010, 0x0102);
  // Five bytes are two whole 16-bit words and one byte more. The pairs 01 02 and 03 04 are swapped
  // to 02 01 and 04 03; the fifth has no partner, and the result has a zero in its place.
  b.el(PixelDataTag, "OW", std::string("\x01\x02\x03\x04\x05", 5));
  const auto rFile = file(ExplicitVRBigEndian, b.out);
  auto r = parse(rFile, false);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->shorts(0x00280010), std::vector<uint16_t>{0x0102});
  ASSERT_TRUE(r->swapped);
  EXPECT_EQ(std::vector<uint8_t>(r->pixels.begin(), r->pixels.end()), (std::vector<uint8_t>{2, 1, 4, 3, 0}));
}

TEST(DicomPrivateTags, CreatorSlots) {
  Builder b;
  // A creator at (0029,00xx) reserves the elements (0029,xx00) to (0029,xxFF). "OTHER" sits at 10,
  // so element byte 20 is (0029,1020); the second creator sits at 11, so its byte 10 is
  // (0029,1110). The match is exact once the trailing spaces of the stored value are trimmed.
  b.el(0x00290010, "LO", "OTHER");
  b.el(0x00290011, "LO", "SIEMENS CSA HEADER  ");
  b.el(PixelDataTag, "OB", "");
  const auto rFile = file(ExplicitVRLittleEndian, b.out);
  auto r = parse(rFile, false);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->privateTag(0x0029, "SIEMENS CSA HEADER", 0x10), std::optional<tag>(0x00291110));
  EXPECT_EQ(r->privateTag(0x0029, "OTHER", 0x20), std::optional<tag>(0x00291020));
  EXPECT_EQ(r->privateTag(0x0029, "NONE", 0x10), std::nullopt);
  EXPECT_EQ(r->privateTag(0x0019, "OTHER", 0x10), std::nullopt);
}

// ---- frames

dataset encapsulatedSet(std::string ts, std::vector<std::vector<uint8_t>> frags, std::vector<uint32_t> bot = {}) {
  dataset d;
  d.ts = std::move(ts);
  // Fragments are views, so their bytes must outlive the dataset returned. This list keeps them
  // for the whole run; when it grows, the inner vectors are moved and their buffers stay at the
  // same address, so earlier views remain valid.
  static std::vector<std::vector<uint8_t>> keep;
  for (auto& f : frags) {
    keep.push_back(std::move(f));
  }
  // Moving the bytes out leaves the number of entries in frags unchanged, so the subtraction gives
  // the index of the first fragment added by this call.
  for (size_t i = keep.size() - frags.size(); i < keep.size(); ++i) d.fragments.push_back(keep[i]);
  d.offsets = std::move(bot);
  return d;
}

// The first two bytes can imitate a start-of-image marker and the rest are filler. n must be at
// least 2.
std::vector<uint8_t> frag(uint8_t a, uint8_t b, size_t n = 6) {
  std::vector<uint8_t> v(n, 0x11);
  v[0] = a, v[1] = b;
  return v;
}

// Names fragments by their index in the dataset, found by comparing addresses, so a copied
// fragment would give no digit. "34" means fragments 3 and 4, which is clear as long as there are
// fewer than ten. An error gives its text instead.
std::string fragIDs(const base::Result<std::vector<std::span<const uint8_t>>>& r, const dataset& d) {
  if (!r) return r.error().Text();
  std::string s;
  for (const auto& f : *r)
    for (size_t k = 0; k < d.fragments.size(); ++k)
      if (f.data() == d.fragments[k].data()) s += std::to_string(k);
  return s;
}

TEST(DicomFrames, FragmentsWithoutOffsets) {
  const std::string jpeg = "1.2.840.10008.1.2.4.50", j2k = "1.2.840.10008.1.2.4.90";
  // Six fragments, four starting frames with start-of-image markers.
  auto jp = encapsulatedSet(jpeg, {frag(0xFF, 0xD8), frag(1, 2), frag(0xFF, 0xD8), frag(0xFF, 0xD8), frag(3, 4),
                                   frag(0xFF, 0xD8)});
  // Markers at fragments 0, 2, 3 and 5 match the four frames, so each frame runs up to the next
  // marker: 0 and 1, then 2, then 3 and 4, then 5.
  EXPECT_EQ(fragIDs(jp.frameFragments(4, 0), jp), "01");
  EXPECT_EQ(fragIDs(jp.frameFragments(4, 1), jp), "2");
  EXPECT_EQ(fragIDs(jp.frameFragments(4, 2), jp), "34");
  EXPECT_EQ(fragIDs(jp.frameFragments(4, 3), jp), "5");
  // Markers don't matter when the counts settle the split: a single frame takes every fragment,
  // and six frames for six fragments take one each.
  EXPECT_EQ(fragIDs(jp.frameFragments(1, 0), jp), "012345");
  EXPECT_EQ(fragIDs(jp.frameFragments(6, 4), jp), "4");
  EXPECT_EQ(fragIDs(jp.frameFragments(3, 0), jp),
            "dicom: 6 fragments for 3 frames, no offset table, and 4 JPEG start-of-image markers");
  // Two fragments start with the marker bytes and two frames are asked for, yet the split by
  // markers is not tried for this transfer syntax.
  auto jk = encapsulatedSet(j2k, {frag(0xFF, 0xD8), frag(1, 2), frag(0xFF, 0xD8)});
  EXPECT_EQ(fragIDs(jk.frameFragments(2, 0), jk), "dicom: 3 fragments for 2 frames and no offset table");
  dataset none;
  EXPECT_EQ(fragIDs(none.frameFragments(1, 0), none), "dicom: encapsulated pixel data with no fragments");
}

TEST(DicomFrames, OffsetTables) {
  // Fragments of 6, 4 and 10 bytes start at 0, 14 and 26.
  auto d = encapsulatedSet("1.2.840.10008.1.2.4.90", {frag(1, 1, 6), frag(2, 2, 4), frag(3, 3, 10)}, {0, 26});
  EXPECT_EQ(fragIDs(d.frameFragments(2, 0), d), "01");
  EXPECT_EQ(fragIDs(d.frameFragments(2, 1), d), "2");
  EXPECT_EQ(fragIDs(d.frameFragments(3, 1), d), "dicom: an offset table of 2 frames for 3");
  auto one = encapsulatedSet("1.2.840.10008.1.2.4.90", {frag(1, 1, 6), frag(2, 2, 4)}, {0});
  EXPECT_EQ(fragIDs(one.frameFragments(1, 0), one), "01") << "one offset for one frame is no table";
  auto bad = encapsulatedSet("1.2.840.10008.1.2.4.90", {frag(1, 1, 6), frag(2, 2, 4)}, {0, 13});
  EXPECT_EQ(fragIDs(bad.frameFragments(2, 1), bad), "dicom: the offset table puts frame 2 where no fragment starts");
  // Frame 0 fails too, because it ends where the next frame starts and 13 is not the start of a
  // fragment.
  EXPECT_EQ(fragIDs(bad.frameFragments(2, 0), bad), "dicom: the offset table puts frame 2 where no fragment starts");
  auto back = encapsulatedSet("1.2.840.10008.1.2.4.90", {frag(1, 1, 6), frag(2, 2, 4)}, {14, 0});
  EXPECT_EQ(fragIDs(back.frameFragments(2, 0), back), "dicom: the offset table puts frame 2 where no fragment starts");
  // An extended offset table of 64-bit entries wins over the basic one.
  static const std::vector<uint8_t> ext = {14, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9};
  auto x = encapsulatedSet("1.2.840.10008.1.2.4.90", {frag(1, 1, 6), frag(2, 2, 4), frag(3, 3, 10)}, {0, 26});
  x.values[ExtendedOffsetTableTag] = std::span<const uint8_t>(ext).first(16);
  EXPECT_EQ(fragIDs(x.frameFragments(2, 0), x), "dicom: the offset table puts frame 2 where no fragment starts");
  x.values[ExtendedOffsetTableTag] = std::span<const uint8_t>(ext).first(7);
  EXPECT_EQ(fragIDs(x.frameFragments(2, 0), x), "01") << "fewer than 8 bytes: the basic table";
  static const std::vector<uint8_t> ext2 = {0, 0, 0, 0, 0, 0, 0, 0, 14, 0, 0, 0, 0, 0, 0, 0};
  x.values[ExtendedOffsetTableTag] = ext2;
  // The entries 0 and 14 override the basic table's 0 and 26, so the second fragment moves from
  // frame 0 to frame 1.
  EXPECT_EQ(fragIDs(x.frameFragments(2, 0), x), "0");
  EXPECT_EQ(fragIDs(x.frameFragments(2, 1), x), "12");
}

TEST(DicomFrames, NativeFrames) {
  auto f = load(testfiles::pydicomFile("rtdose.dcm"));
  auto r = parse(f, false);
  ASSERT_TRUE(r) << r.error().Text();
  // A frame takes 10 × 10 × 32 / 8 = 400 bytes, so frame i starts at 400 × i. Indexes count from 0
  // but the error text counts from 1, hence frame 16 for index 15.
  pixelInfo p{.rows = 10, .cols = 10, .spp = 1, .photometric = "MONOCHROME2", .bitsAllocated = 32, .frames = 15};
  for (int i = 0; i < 15; ++i) {
    auto fr = r->frame(p, i);
    ASSERT_TRUE(fr) << fr.error().Text();
    EXPECT_EQ(fr->view.size(), 400u);
    EXPECT_EQ(fr->view.data(), r->pixels.data() + 400 * i) << "a view, not a copy";
  }
  auto past = r->frame(p, 15);
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error().Text(), "dicom: reading the pixels of frame 16: unexpected EOF");

  auto l = load(testfiles::pydicomFile("liver_1frame.dcm"));
  auto lr = parse(l, false);
  ASSERT_TRUE(lr);
  pixelInfo b{.rows = 512, .cols = 512, .photometric = "MONOCHROME2", .bitsAllocated = 1, .frames = 1};
  auto one = lr->frame(b, 0);
  ASSERT_TRUE(one);
  EXPECT_EQ(one->view.size(), 32768u);
  // A 3 × 3 frame of 1-bit pixels has 9 bits. Frame 0 starts on a byte and can be given out as a
  // view; frame 1 would start at bit 9, inside a byte, and is refused.
  pixelInfo odd{.rows = 3, .cols = 3, .photometric = "MONOCHROME2", .bitsAllocated = 1, .frames = 2};
  EXPECT_TRUE(lr->frame(odd, 0));
  auto oddFrame = lr->frame(odd, 1);
  ASSERT_FALSE(oddFrame);
  EXPECT_EQ(oddFrame.error().Text(), "dicom: frames of 1-bit pixels that do not end on a byte");
  // Pixel pairs are counted over the whole frame and not row by row: 9 pixels round up to 5 pairs
  // of 4 bytes, 20 in all, where rows of 3 rounded singly would need 24. The liver file's pixels
  // merely serve as a buffer here.
  pixelInfo ybr{.rows = 3, .cols = 3, .spp = 3, .photometric = "YBR_FULL_422", .bitsAllocated = 8, .frames = 2};
  auto y = lr->frame(ybr, 1);
  ASSERT_TRUE(y);
  EXPECT_EQ(y->view.size(), 20u) << "Y, Y, Cb, Cr for each of 5 pixel pairs";
}

TEST(DicomFrames, RLEFramesMatchTheNativeFile) {
  auto nat = load(testfiles::pydicomFile("MR_small.dcm"));
  auto rle = load(testfiles::pydicomFile("MR_small_RLE.dcm"));
  auto n = parse(nat, false), r = parse(rle, false);
  ASSERT_TRUE(n && r);
  // planar starts as true to show that decoding RLE clears it: the decoded cells are interleaved,
  // whatever the file's own layout was.
  pixelInfo p{.rows = 64, .cols = 64, .photometric = "MONOCHROME2", .planar = true, .bitsAllocated = 16, .frames = 1};
  auto a = n->frame(p, 0), b = r->frame(p, 0);
  ASSERT_TRUE(a && b) << (b ? "" : b.error().Text());
  EXPECT_FALSE(p.planar);
  EXPECT_TRUE(std::equal(a->view.begin(), a->view.end(), b->view.begin(), b->view.end()));
}

TEST(DicomRLE, Errors) {
  // The RLE header is 64 bytes: a 32-bit segment count and 15 offsets, all little-endian. The
  // cases fail in turn on a header one byte short, a count other than samples × bytes per sample,
  // and an offset of 60 that points into the header itself.
  pixelInfo grey{.rows = 2, .cols = 2, .spp = 1, .bitsAllocated = 8};
  std::vector<uint8_t> f(64, 0);
  auto short63 = decodeRLE(std::span(f).first(63), grey);
  EXPECT_EQ(short63.error().Text(), "dicom: an RLE frame of 63 bytes");
  f[0] = 2;
  EXPECT_EQ(decodeRLE(f, grey).error().Text(), "dicom: 2 RLE segments for 1 samples of 1 bytes");
  f[0] = 1, f[4] = 60;
  EXPECT_EQ(decodeRLE(f, grey).error().Text(), "dicom: RLE segment 1 at 60 to 64");
  // 16-bit grey: segment 1 the high bytes, segment 2 the low bytes.
  pixelInfo g16{.rows = 1, .cols = 2, .spp = 1, .bitsAllocated = 16};
  std::vector<uint8_t> h(64, 0);
  // Segment 1 starts at 64 and is a literal run of two bytes, AA BB. Segment 2 starts at 67 with
  // 0x80, which does nothing, and a repeat header with no byte to repeat, so the low bytes stay
  // zero. Cells come out low byte first: 00 AA 00 BB.
  h[0] = 2, h[4] = 64, h[8] = 67;
  h.insert(h.end(), {1, 0xAA, 0xBB, 0x80, 0xFF /* repeat header as the last byte */});
  auto cells = decodeRLE(h, g16);
  ASSERT_TRUE(cells) << cells.error().Text();
  EXPECT_EQ(*cells, (std::vector<uint8_t>{0, 0xAA, 0, 0xBB}));
}

TEST(DicomRLE, UnpackBits) {
  struct Case {
    std::vector<uint8_t> src;
    size_t n;
    std::vector<uint8_t> want;
  };
  // A header h below 128 copies the next h + 1 bytes and one above 128 repeats the next byte 257 -
  // h times: 0xFE gives 3 copies and 0x81 gives 128. Output stops at n, and a source that ends
  // early leaves zeros.
  const Case cases[] = {
      {{2, 1, 2, 3}, 3, {1, 2, 3}},
      {{0xFE, 7}, 3, {7, 7, 7}},
      {{0xFE, 7}, 2, {7, 7}},
      {{0x80, 1, 9}, 2, {9, 0}},
      {{5, 1, 2}, 4, {1, 2, 0, 0}},
      {{1, 4, 5, 0xFF}, 4, {4, 5, 0, 0}},
      {{0x81, 3}, 200, std::vector<uint8_t>(128, 3)},
  };
  for (const auto& c : cases) {
    auto want = c.want;
    // Only the last case needs this: its 128 repeated bytes are followed by 72 zeros to make up
    // 200.
    want.resize(c.n, 0);
    EXPECT_EQ(unpackBits(c.src, c.n), want);
  }
}

}  // namespace
}  // namespace rasterkit::dicom

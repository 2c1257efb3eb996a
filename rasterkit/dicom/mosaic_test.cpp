/*
 * Checks CSA parsing, grid detection and slice cutting, first on data built in memory and then
 * against GDCM and dcmtk tools. makeCSA builds header bytes, which go either straight to parseCSA
 * or, through Builder and headerOf, into a small dataset for findMosaic. The table of MosaicCase
 * rows covers the choice between the sources of the slice count and the reasons to refuse an
 * image. The peer tests need the command-line tools and nibabel's sample files, and keep their own
 * files in a scratch directory.
 */
#include "rasterkit/dicom/mosaic.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <fmt/format.h>
#include <regex>
#include <string>
#include <vector>

#include "rasterkit/dicom/testsupport/files.hpp"
#include "rasterkit/format/format.hpp"
#include "rasterkit/testsupport/peer.hpp"

namespace rasterkit::dicom {
namespace {

using testfiles::Builder;

// Appends to the buffer, low byte first: 77 becomes 4D 00 00 00.
void le32(std::vector<uint8_t>& b, uint32_t v) { b.insert(b.end(), {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}); }

struct CSAElement {
  std::string name;
  std::vector<std::string> items;
};

// A CSA ("SV10") header as scanners write it.
std::vector<uint8_t> makeCSA(const std::vector<CSAElement>& els, uint32_t count = UINT32_MAX) {
  std::vector<uint8_t> b = {'S', 'V', '1', '0', 4, 3, 2, 1};
  // The default count stands for the true number of elements; any other value is written as given,
  // so that a test can make the header lie about it.
  le32(b, count == UINT32_MAX ? uint32_t(els.size()) : count);
  le32(b, 77);
  for (const auto& e : els) {
    // The copy below is unchecked, so a name must fit in the 64 bytes.
    std::vector<uint8_t> name(64, 0);
    std::copy(e.name.begin(), e.name.end(), name.begin());
    b.insert(b.end(), name.begin(), name.end());
    // These five words complete the 84-byte element header. The item count is the fourth, at
    // offset 64 + 12 = 76, where parseCSA reads it.
    le32(b, 1), le32(b, 0), le32(b, 0), le32(b, uint32_t(e.items.size())), le32(b, 77);
    for (const auto& v : e.items) {
      // The stored length includes the closing NUL, so "36" has length 3 and takes 4 bytes with
      // its padding.
      uint32_t len = uint32_t(v.size()) + 1;
      // parseCSA reads only the second of these words as the length.
      le32(b, len), le32(b, len), le32(b, 77), le32(b, len);
      b.insert(b.end(), v.begin(), v.end());
      // Padding by the size of the whole buffer works because everything written before the value
      // is a multiple of four bytes long.
      b.push_back(0);
      while (b.size() % 4) b.push_back(0);
    }
  }
  return b;
}

// The trailing space of "35.6 " is trimmed, while an empty value keeps its place in the list, so
// later values do not shift.
TEST(DicomCSA, Parses) {
  auto h = parseCSA(makeCSA({{"NumberOfImagesInMosaic", {"35.6 "}},
                             {"SliceNormalVector", {"0.1", "0.2", "0.97"}},
                             {"Empty", {"", "x"}},
                             {"Bad", {"1", "NaN"}}}));
  ASSERT_TRUE(h) << h.error().Text();
  EXPECT_EQ(h->values.at("NumberOfImagesInMosaic"), std::vector<std::string>{"35.6"});
  EXPECT_EQ(h->values.at("Empty"), (std::vector<std::string>{"", "x"}));
  EXPECT_EQ(h->floats("SliceNormalVector", 3), (std::vector<double>{0.1, 0.2, 0.97}));
  // Three values cannot satisfy a request for four, and no partial result comes back.
  EXPECT_EQ(h->floats("SliceNormalVector", 4), std::vector<double>{});
  // The second value is refused as a number, which empties the whole result. Asking for one value
  // never reaches it.
  EXPECT_EQ(h->floats("Bad", 2), std::vector<double>{});
  EXPECT_EQ(h->floats("Bad", 1), std::vector<double>{1});
}

TEST(DicomCSA, DamagedHeaders) {
  std::vector<std::vector<uint8_t>> damaged;
  // One more than MaxCSAElements, and below it zero: the count is refused at both ends before an
  // element is read.
  damaged.push_back(makeCSA({{"A", {"1"}}}, 1001));
  damaged.push_back(makeCSA({{"A", {"1"}}}, 0));
  auto past = makeCSA({{"A", {"12345"}}});
  // "12345" takes 6 bytes with its NUL and 2 of padding. Cutting 4 leaves 4, fewer than the stored
  // length. Cutting only the padding would still parse.
  past.resize(past.size() - 4);  // the item's value runs past the end
  damaged.push_back(past);
  auto many = makeCSA({{"A", {}}});
  // Offset 76 of the first element is the low byte of its item count.
  many[16 + 76] = 200;  // more items than bytes for them
  damaged.push_back(many);
  // The right signature but less than the 16-byte file header, then enough bytes with the wrong
  // signature.
  damaged.push_back({'S', 'V', '1', '0'});
  damaged.push_back(std::vector<uint8_t>(20, 'X'));
  for (size_t i = 0; i < damaged.size(); ++i) {
    auto r = parseCSA(damaged[i]);
    ASSERT_FALSE(r) << i;
    EXPECT_EQ(r.error().Text(), "dicom: Siemens CSA header is damaged");
  }
  auto valid = format::ReadFile(testfiles::nibabelDir() + "csa_str_valid.bin");
  ASSERT_TRUE(valid);
  auto v = parseCSA(*valid);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->values.size(), 1u);
  // 1001 items in one element are no damage: the bytes bound the count.
  auto items1001 = format::ReadFile(testfiles::nibabelDir() + "csa_str_1001n_items.bin");
  ASSERT_TRUE(items1001);
  auto big = parseCSA(*items1001);
  ASSERT_TRUE(big);
  ASSERT_EQ(big->values.size(), 1u);
  EXPECT_EQ(big->values.begin()->second.size(), 1001u);
}

// A header-only dataset from elements written by b.
dataset headerOf(std::vector<uint8_t>& keep, const Builder& b) {
  // The bytes go into the caller's vector, not a local one, so that they are still alive while the
  // returned dataset is in use.
  keep = testfiles::file(ExplicitVRLittleEndian, b.out);
  auto r = parse(keep, true);
  // ASSERT_TRUE needs a function that returns void, so a failure is recorded here and an empty
  // dataset is returned.
  EXPECT_TRUE(r) << r.error().Text();
  return r ? *r : dataset{};
}

// One frame of one sample per pixel, which passes findMosaic's first check; tests that want a
// refusal change a single field.
pixelInfo grey(int rows, int cols, int bits = 16) {
  return pixelInfo{.rows = rows, .cols = cols, .spp = 1, .photometric = "MONOCHROME2", .bitsAllocated = bits,
                   .bitsStored = bits, .highBit = bits - 1, .frames = 1};
}

struct MosaicCase {
  std::string name;
  std::string maker;
  std::string imageType;
  std::vector<uint8_t> csa;        // empty: none
  std::string mrHeaderSlices;      // (0019,xx0A) bytes; empty: none
  std::string uihSlices;           // (0065,1050); empty: none
  pixelInfo p;
  int slices, across, down;        // slices 0: not a mosaic
  std::array<double, 3> normal{};
};
// Makes GoogleTest name the case in its messages instead of dumping the struct's bytes.
void PrintTo(const MosaicCase& c, std::ostream* os) { *os << c.name; }

class DicomFindMosaic : public testing::TestWithParam<MosaicCase> {};

// Builds a dataset from the filled fields of the case, in ascending tag order as DICOM demands,
// and compares the layout found.
TEST_P(DicomFindMosaic, Layout) {
  const auto& c = GetParam();
  Builder b;
  if (!c.imageType.empty()) b.el(0x00080008, "CS", c.imageType);
  b.el(0x00080070, "LO", c.maker);
  if (!c.mrHeaderSlices.empty()) {
    // The creator name in element 10 reserves block 10 of the group, which puts element 0A at
    // (0019,100A). The trailing space makes the length even.
    b.el(0x00190010, "LO", "SIEMENS MR HEADER ");
    b.el(0x0019100A, "US", c.mrHeaderSlices);
  }
  if (!c.csa.empty()) {
    b.el(0x00290010, "LO", "SIEMENS CSA HEADER");
    b.el(0x00291010, "OB", c.csa);
  }
  if (!c.uihSlices.empty()) b.el(0x00651050, "DS", c.uihSlices);
  std::vector<uint8_t> keep;
  auto ds = headerOf(keep, b);
  auto m = findMosaic(ds, c.p);
  if (c.slices == 0) {
    EXPECT_FALSE(m);
    return;
  }
  ASSERT_TRUE(m);
  EXPECT_EQ(m->slices, c.slices);
  EXPECT_EQ(m->across, c.across);
  EXPECT_EQ(m->down, c.down);
  // Cases without a normal leave it at zero, so this also checks that none is made up.
  EXPECT_EQ(m->normal, c.normal);
  EXPECT_EQ(m->uih, c.maker.starts_with("U") || c.maker.starts_with("u"));
}

const auto csa36 = makeCSA({{"NumberOfImagesInMosaic", {"36"}}, {"SliceNormalVector", {"0", "0.6", "0.8"}}});
const auto csa30 = makeCSA({{"NumberOfImagesInMosaic", {"30"}}});
const auto csa35_6 = makeCSA({{"NumberOfImagesInMosaic", {"35.6"}}});
// No int can hold this count; clampToInt has to bring it into range, and the case expects no
// mosaic.
const auto csaHuge = makeCSA({{"NumberOfImagesInMosaic", {"1e300"}}});
// floats gives nothing for this one, so the count comes from the MR header when there is one.
const auto csaNaN = makeCSA({{"NumberOfImagesInMosaic", {"NaN"}}});
// The element itself is intact, but the count of 1001 makes parseCSA refuse the whole header.
const auto csaDamaged = makeCSA({{"NumberOfImagesInMosaic", {"36"}}}, 1001);
// The length is explicit because the bytes contain a NUL; 24 00 is 36 in little-endian order.
const std::string slices36("\x24\x00", 2);

// The same 30 slices make a 6 × 6 grid for Siemens and 6 × 5 for United Imaging. The refusals by
// size leave a remainder: 380 rows over 6, and 320 columns over 6, both leave 2.
INSTANTIATE_TEST_SUITE_P(
    Mosaics, DicomFindMosaic,
    testing::Values(
        MosaicCase{"siemens36", "SIEMENS", "ORIGINAL\\PRIMARY\\MOSAIC", csa36, "", "", grey(384, 384), 36, 6, 6, {0, 0.6, 0.8}},
        MosaicCase{"siemens30SameGrid", "SIEMENS", "ORIGINAL\\PRIMARY\\MOSAIC", csa30, "", "", grey(384, 384), 30, 6, 6},
        MosaicCase{"rounded35_6", "SIEMENS", "MOSAIC", csa35_6, "", "", grey(384, 384), 36, 6, 6},
        MosaicCase{"rowsDoNotDivide", "SIEMENS", "MOSAIC", csa36, "", "", grey(380, 384), 0, 0, 0},
        MosaicCase{"noMosaicType", "SIEMENS", "ORIGINAL\\PRIMARY", csa36, "", "", grey(384, 384), 0, 0, 0},
        MosaicCase{"mosaicMustMatchExactly", "SIEMENS", "MOSAICS", csa36, "", "", grey(384, 384), 0, 0, 0},
        MosaicCase{"mrHeaderFallback", "SIEMENS", "MOSAIC", {}, slices36, "", grey(384, 384), 36, 6, 6},
        MosaicCase{"damagedCSAFallsBack", "SIEMENS", "MOSAIC", csaDamaged, slices36, "", grey(384, 384), 36, 6, 6},
        MosaicCase{"hugeCountClamped", "SIEMENS", "MOSAIC", csaHuge, "", "", grey(384, 384), 0, 0, 0},
        MosaicCase{"nanCountFallsBack", "SIEMENS", "MOSAIC", csaNaN, slices36, "", grey(384, 384), 36, 6, 6},
        MosaicCase{"oneSlice", "SIEMENS", "MOSAIC", makeCSA({{"NumberOfImagesInMosaic", {"1"}}}), "", "",
                   grey(384, 384), 0, 0, 0},
        MosaicCase{"twoFrames", "SIEMENS", "MOSAIC", csa36, "", "",
                   [] { auto p = grey(384, 384); p.frames = 2; return p; }(), 0, 0, 0},
        MosaicCase{"rgb", "SIEMENS", "MOSAIC", csa36, "", "",
                   [] { auto p = grey(384, 384, 8); p.spp = 3; return p; }(), 0, 0, 0},
        MosaicCase{"uih30", "UIH", "", {}, "", "30", grey(320, 360), 30, 6, 5},
        MosaicCase{"uihLowerCase", "uih scanner", "", {}, "", "29.6", grey(320, 360), 30, 6, 5},
        MosaicCase{"uihColumnsDoNotDivide", "UIH", "", {}, "", "30", grey(320, 320), 0, 0, 0},
        MosaicCase{"uihNaN", "UIH", "", {}, "", "NaN", grey(320, 360), 0, 0, 0}),
    [](const auto& info) { return info.param.name; });

// Runs once with complete positions and once with an item that has only two numbers. The layout
// must be found both times, but the second run must keep no positions, not even the good ones.
TEST(DicomMosaic, UIHPositions) {
  for (bool complete : {true, false}) {
    Builder b;
    b.el(0x00080070, "LO", "UIH");
    b.el(0x00651050, "DS", "4 ");
    b.seq(0x00651051);
    for (int i = 0; i < 4; ++i) {
      b.item();
      b.el(0x00200032, "DS", complete || i != 2 ? fmt::format("1\\2\\{}", i) : std::string("1\\2"));
      b.itemEnd();
    }
    b.seqEnd();
    std::vector<uint8_t> keep;
    auto ds = headerOf(keep, b);
    auto m = findMosaic(ds, grey(64, 64));
    ASSERT_TRUE(m);
    EXPECT_EQ(m->across, 2);
    EXPECT_EQ(m->down, 2);
    if (complete) {
      ASSERT_EQ(m->positions.size(), 4u);
      EXPECT_EQ(m->positions[3], (std::array<double, 3>{1, 2, 3}));
    } else {
      EXPECT_TRUE(m->positions.empty());
    }
  }
}

TEST(DicomMosaic, Tiles) {
  // A 6 × 6 grid of 4 × 5 tiles of 16-bit samples, each sample naming its tile.
  mosaic m{.slices = 36, .across = 6, .down = 6};
  pixelInfo p = grey(24, 30);
  std::vector<uint8_t> frame(24 * 30 * 2);
  for (int y = 0; y < 24; ++y)
    for (int x = 0; x < 30; ++x) {
      // Pixel (x 5, y 4) lies in tile 1 × 6 + 1 = 7 at inside position 0. The tile number goes
      // into the low byte and the position into the high byte, so a wrong tile and a wrong row
      // both show.
      int tileNo = (y / 4) * 6 + x / 5, inside = (y % 4) * 5 + x % 5;
      frame[size_t(y * 30 + x) * 2] = uint8_t(tileNo);
      frame[size_t(y * 30 + x) * 2 + 1] = uint8_t(inside);
    }
  auto t = m.tile(frame, p, 7);
  ASSERT_TRUE(t) << t.error().Text();
  auto& [bytes, info] = *t;
  EXPECT_EQ(info.rows, 4);
  EXPECT_EQ(info.cols, 5);
  EXPECT_EQ(info.frames, 36);
  // 4 rows × 5 columns × 2 bytes.
  ASSERT_EQ(bytes.size(), 40u);
  for (int k = 0; k < 20; ++k) {
    EXPECT_EQ(bytes[size_t(k) * 2], 7) << "slice 7 is the second tile of the second grid row";
    EXPECT_EQ(bytes[size_t(k) * 2 + 1], k);
  }
  const std::string shortMsg = "dicom: the mosaic's pixel data is short";
  // One byte too few: 1439 / 2 / 30 gives 23 whole rows, and 24 are needed.
  EXPECT_EQ(m.tile(std::span(frame).first(frame.size() - 1), p, 0).error().Text(), shortMsg);
  auto rgb = p;
  rgb.spp = 3;
  EXPECT_EQ(m.tile(frame, rgb, 0).error().Text(), shortMsg);
  auto odd = p;
  odd.bitsAllocated = 12;
  EXPECT_EQ(m.tile(frame, odd, 0).error().Text(), shortMsg);
  // The grid has cells 0 to 35, so 36 is the first index outside it.
  EXPECT_EQ(m.tile(frame, p, 36).error().Text(), shortMsg);
}

// nibabel's diffusion mosaic against gdcmdump --csa and gdcmraw.
TEST(DicomMosaic, SiemensDWIAsGDCM) {
  peer::Scratch dir;
  const std::string f = dir.path("dwi.dcm");
  peer::run("zcat '" + testfiles::nibabelDir() + "siemens_dwi_1000.dcm.gz' > '" + f + "'");
  auto csaOut = peer::run("gdcmdump --csa '" + f + "'");
  std::string dump(csaOut.begin(), csaOut.end());
  std::smatch mm;
  // The dot does not match a line break, so name and data must stand on the same line of the dump.
  ASSERT_TRUE(std::regex_search(dump, mm, std::regex("'NumberOfImagesInMosaic'.*Data '([0-9]+) *'")));
  // Taken out now because the next search overwrites mm.
  const int wantSlices = std::stoi(mm[1]);
  ASSERT_TRUE(std::regex_search(dump, mm,
                                std::regex("'SliceNormalVector'.*Data '([-0-9.e]+)'\\\\'([-0-9.e]+)'\\\\'([-0-9.e]+)'")));
  const std::array<double, 3> wantNormal = {std::stod(mm[1]), std::stod(mm[2]), std::stod(mm[3])};

  auto bytes = format::ReadFile(f);
  ASSERT_TRUE(bytes);
  auto ds = parse(*bytes, false);
  ASSERT_TRUE(ds) << ds.error().Text();
  pixelInfo p = grey(ds->shorts(0x00280010).at(0), ds->shorts(0x00280011).at(0), ds->shorts(0x00280100).at(0));
  auto m = findMosaic(*ds, p);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->slices, wantSlices);
  EXPECT_EQ(m->slices, 48);
  // 48 slices do not fit in 6 × 6 = 36 cells, so the side is 7 and one of the 49 cells stays
  // unused.
  EXPECT_EQ(m->across, 7);
  EXPECT_EQ(m->down, 7);
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(m->normal[size_t(i)], wantNormal[size_t(i)], 1e-8);

  peer::run("gdcmraw -i '" + f + "' -o '" + dir.path("raw.bin") + "'");
  auto raw = peer::readAll(dir.path("raw.bin"));
  // 7 tiles of 128 pixels make 896 in each direction, with 2 bytes per sample.
  ASSERT_EQ(raw.size(), size_t(896 * 896 * 2));
  auto fr = ds->frame(p, 0);
  ASSERT_TRUE(fr);
  for (int i = 0; i < m->slices; ++i) {
    auto t = m->tile(fr->view, p, i);
    ASSERT_TRUE(t) << t.error().Text();
    const auto& [tb, ti] = *t;
    ASSERT_EQ(ti.rows, 128);
    ASSERT_EQ(ti.cols, 128);
    int gx = i % 7, gy = i / 7;
    bool same = true;
    // A tile row is 128 × 2 = 256 bytes. Slice 8 has gx 1 and gy 1, so its first row starts at
    // byte (128 × 896 + 128) × 2 = 229632 of GDCM's pixels. The loop ends at the first row that
    // differs.
    for (int r = 0; r < 128 && same; ++r)
      same = std::equal(tb.begin() + r * 256, tb.begin() + r * 256 + 256,
                        raw.begin() + ((gy * 128 + r) * 896 + gx * 128) * 2);
    EXPECT_TRUE(same) << "slice " << i;
  }
}

TEST(DicomMosaic, CSASliceNormal) {
  auto bytes = format::ReadFile(testfiles::nibabelDir() + "csa_slice_norm.dcm");
  ASSERT_TRUE(bytes);
  auto ds = parse(*bytes, true);
  ASSERT_TRUE(ds) << ds.error().Text();
  auto h = siemensCSA(*ds);
  ASSERT_TRUE(h);
  auto n = h->floats("SliceNormalVector", 3);
  ASSERT_EQ(n.size(), 3u);
  // The normal is the cross product of the row and column directions.
  auto iop = ds->nums(0x00200037);
  ASSERT_EQ(iop.size(), 6u);
  double cx = iop[1] * iop[5] - iop[2] * iop[4], cy = iop[2] * iop[3] - iop[0] * iop[5],
         cz = iop[0] * iop[4] - iop[1] * iop[3];
  // The dot product of two parallel unit vectors is 1 or -1; the absolute value accepts either
  // direction of the normal.
  EXPECT_NEAR(std::fabs(cx * n[0] + cy * n[1] + cz * n[2]), 1, 1e-4);
  auto m = findMosaic(*ds, grey(ds->shorts(0x00280010).at(0), ds->shorts(0x00280011).at(0)));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->normal, (std::array<double, 3>{n[0], n[1], n[2]}));
}

// Mosaics made by dcmodify from a gdcmimg picture: private values go in as
// UN bytes.
TEST(DicomMosaic, MadeByDcmodify) {
  peer::Scratch dir;
  std::vector<uint8_t> pix(60 * 60);
  // The values wrap at 256, yet neighbouring pixels differ, so a tile cut at the wrong column is
  // noticed.
  for (size_t i = 0; i < pix.size(); ++i) pix[i] = uint8_t(i * 7);
  peer::writeAll(dir.path("in.raw"), pix);
  const std::string base = dir.path("base.dcm");
  peer::run("gdcmimg -s 60,60 -d 8 -i '" + dir.path("in.raw") + "' -o '" + base + "'");
  struct Case {
    std::string name, edits;
    int slices, across, down;
  };
  // dcmodify takes binary values as hex bytes separated by backslashes.
  std::string csaHex;
  for (uint8_t c : makeCSA({{"NumberOfImagesInMosaic", {"25"}}, {"SliceNormalVector", {"0", "0", "1"}}}))
    csaHex += fmt::format("{}{:02x}", csaHex.empty() ? "" : "\\", c);
  std::string damagedHex;
  // The count of 1001 spoils this header, so its 25 must be ignored and the 36 of the MR header
  // used.
  for (uint8_t c : makeCSA({{"NumberOfImagesInMosaic", {"25"}}}, 1001))
    damagedHex += fmt::format("{}{:02x}", damagedHex.empty() ? "" : "\\", c);
  // The bytes 33 30 are the text "30", and 24 00 is the 16-bit number 36.
  const Case cases[] = {
      {"uih", "-i '(0008,0070)=UIH' -i '(0065,0010)=Uih_Private' -i '(0065,1050)=33\\30'", 30, 6, 5},
      {"siemensMRHeader",
       "-i '(0008,0070)=SIEMENS' -i '(0008,0008)=ORIGINAL\\PRIMARY\\MOSAIC' -i '(0019,0010)=SIEMENS MR HEADER' "
       "-i '(0019,100a)=24\\00'",
       36, 6, 6},
      {"siemensCSA",
       "-i '(0008,0070)=SIEMENS' -i '(0008,0008)=ORIGINAL\\PRIMARY\\MOSAIC' -i '(0029,0010)=SIEMENS CSA HEADER' "
       "-i '(0029,1010)=" + csaHex + "'",
       25, 5, 5},
      {"siemensDamagedCSA",
       "-i '(0008,0070)=SIEMENS' -i '(0008,0008)=ORIGINAL\\PRIMARY\\MOSAIC' -i '(0029,0010)=SIEMENS CSA HEADER' "
       "-i '(0029,1010)=" + damagedHex + "' -i '(0019,0010)=SIEMENS MR HEADER' -i '(0019,100a)=24\\00'",
       36, 6, 6},
  };
  for (const auto& c : cases) {
    const std::string f = dir.path(c.name + ".dcm");
    // Each case edits its own copy of the base file, so no private element carries over to the
    // next one.
    peer::run("cp '" + base + "' '" + f + "' && dcmodify -nb " + c.edits + " '" + f + "' 2>&1");
    auto bytes = format::ReadFile(f);
    ASSERT_TRUE(bytes) << c.name;
    auto ds = parse(*bytes, false);
    ASSERT_TRUE(ds) << c.name << ": " << ds.error().Text();
    auto m = findMosaic(*ds, grey(60, 60, 8));
    ASSERT_TRUE(m) << c.name;
    EXPECT_EQ(m->slices, c.slices) << c.name;
    EXPECT_EQ(m->across, c.across) << c.name;
    EXPECT_EQ(m->down, c.down) << c.name;
    pixelInfo p = grey(60, 60, 8);
    auto fr = ds->frame(p, 0);
    ASSERT_TRUE(fr);
    auto t = m->tile(fr->view, p, 1);
    ASSERT_TRUE(t);
    const int tileRows = 60 / c.down, tileCols = 60 / c.across;
    // Tile 1 begins in the frame's first row, right after tile 0. With 6 across, a tile is 10
    // columns wide, so its first pixel is pix[10] and its second row starts at pix[70].
    EXPECT_EQ(t->first[0], pix[size_t(tileCols)]) << c.name;
    EXPECT_EQ(t->first[size_t(tileCols)], pix[size_t(60 + tileCols)]) << c.name;
    EXPECT_EQ(t->second.rows, tileRows);
  }
}

}  // namespace
}  // namespace rasterkit::dicom

// Rendering against dcmj2pnm (windows, min-max, MONOCHROME1, palettes made
// by dcmquant, YBR_FULL_422, planar RGB, baseline colour JPEG), and the
// mapping rules and refusals as tables.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "rasterkit/dicom/dicom.hpp"
#include "rasterkit/dicom/testsupport/peerfiles.hpp"
#include "rasterkit/dicom/testsupport/files.hpp"
#include "rasterkit/format/format.hpp"
#include "rasterkit/testsupport/peer.hpp"
#include "rasterkit/testsupport/pnm.hpp"

namespace rasterkit::dicom {
namespace {

// Failures are recorded with the path and give a null pointer, so the caller must assert on the
// result before using it.
std::shared_ptr<File> open(const std::string& path, File::Options opt = {}) {
  auto bytes = format::ReadFile(path);
  EXPECT_TRUE(bytes) << path;
  if (!bytes) return nullptr;
  auto f = File::Open(std::make_shared<const std::vector<uint8_t>>(std::move(*bytes)), opt);
  EXPECT_TRUE(f) << path << ": " << (f ? "" : f.error().Text());
  return f ? *f : nullptr;
}

// A row gives our renderer and the peer tool the same input, with peerArgs and window describing
// one mapping in each one's terms.
struct RenderCase {
  std::string name;
  std::string file;  // pydicom file, or "make:KIND[:COMMAND]" (testfiles::input)
  std::string peerArgs;
  std::optional<Window> window;  // none: the file's first window (Image)
  int tol = 1;
};
// GoogleTest finds this by argument-dependent lookup and prints the case's name instead of the
// struct's raw bytes.
void PrintTo(const RenderCase& c, std::ostream* os) { *os << c.name; }

class PeerRender : public testing::TestWithParam<RenderCase> {};

TEST_P(PeerRender, MatchesDcmj2pnm) {
  const auto& c = GetParam();
  peer::Scratch dir;
  const std::string in = testfiles::input(dir, c.file);
  const std::string pnm = dir.path("peer.pnm");
  // The peer writes its picture to a scratch file, which is read back below as the expected image.
  peer::run("dcmj2pnm +op " + c.peerArgs + " " + in + " " + pnm + " 2>&1");
  auto f = open(in);
  ASSERT_TRUE(f);
  // A case with its own window goes through Render; the others use Image, whose choice of window
  // must agree with the peer's options.
  auto img = c.window ? f->Render(0, c.window, std::nullopt) : f->Image(0);
  ASSERT_TRUE(img) << img.error().Text();
  auto want = peer::parse(peer::readAll(pnm));
  // Our image goes through PNM as well, so both sides are parsed by the same code before they are
  // compared.
  auto got = peer::parse(testsupport::WritePNM(**img));
  peer::expectClose(want, got, c.tol, true, false, c.name);
}

// Most rows allow a difference of 1 for rounding, but the palette row allows none, as its bytes
// are looked up and not computed. In the MONOCHROME1 row the shell gets the input as $0 and the
// output as $1; it copies first because dcmodify edits its file in place.
const RenderCase renderCases[] = {
    {"linear_12bit", "make:g12", "+Ww 2000 1500", Window{2000, 1500, "LINEAR", ""}},
    {"linear_narrow_12bit", "make:g12", "+Ww 1024 100", Window{1024, 100, "", ""}},
    {"sigmoid_12bit", "make:g12", "+Ww 2000 1500 +Wfs", Window{2000, 1500, "SIGMOID", ""}},
    {"minmax_12bit", "make:g12", "+Wm", std::nullopt},
    {"monochrome1", "make:g12:sh -c 'cp $0 $1 && dcmodify -nb -i \"(0028,0004)=MONOCHROME1\" $1'", "+Wm",
     std::nullopt},
    {"palette_dcmquant", "make:rgb:dcmquant", "", std::nullopt, 0},
    {"ybr_full_422", "SC_ybr_full_422_uncompressed.dcm", "", std::nullopt},
    {"planar_rgb", "make:rgb:gdcmconv --planar-configuration 1", "", std::nullopt},
    {"rgb_rle_planar_peer", "SC_rgb_rle.dcm", "", std::nullopt},
    {"baseline_eb_cr", "SC_rgb_dcmtk_+eb+cr.dcm", "", std::nullopt},
    {"baseline_eb_cy_n1", "SC_rgb_dcmtk_+eb+cy+n1.dcm", "", std::nullopt},
    {"baseline_eb_cy_n2", "SC_rgb_dcmtk_+eb+cy+n2.dcm", "", std::nullopt},
    {"baseline_eb_cy_np", "SC_rgb_dcmtk_+eb+cy+np.dcm", "", std::nullopt},
    {"baseline_eb_cy_s2", "SC_rgb_dcmtk_+eb+cy+s2.dcm", "", std::nullopt},
    {"baseline_eb_cy_s4", "SC_rgb_dcmtk_+eb+cy+s4.dcm", "", std::nullopt},
    {"baseline_no_color_transform", "SC_jpeg_no_color_transform.dcm", "", std::nullopt},
    {"baseline_no_color_transform_2", "SC_jpeg_no_color_transform_2.dcm", "", std::nullopt},
};

// The names become part of the test names, so they must be unique and use only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Dicom, PeerRender, testing::ValuesIn(renderCases),
                         [](const auto& info) { return info.param.name; });

// The high bit sits at stored - 1, so samples need no shift. The mapping itself looks only at the
// signedness and the stored bits.
pixelInfo grey(int bits, int stored) {
  pixelInfo p;
  p.rows = 1, p.cols = 1, p.spp = 1, p.photometric = "MONOCHROME2";
  p.bitsAllocated = bits, p.bitsStored = stored, p.highBit = stored - 1;
  return p;
}

// Each row calls windowFunc directly, without a file or cells. The rows cover the order of the
// rules as well as their edges: an invalid window falls through to the stretch, and a table wins
// over a window.
TEST(DicomWindow, MappingRules) {
  struct Row {
    const char* what;
    std::optional<Window> w;
    std::optional<LUT> lut;
    pixelInfo p;
    // The range lo to hi matters only to rows that reach the stretch. The 8-bit and 6-bit rows
    // pass 3 to 7 to show that it is ignored there.
    double slope, intercept, lo, hi;
    double x;
    // Worked by hand: the linear centre is (0.5 / 399 + 0.5) * 255 = 127.8, so 128; the exact form
    // at 239 is (199 / 400 + 0.5) * 255 = 254.4, so 254; the sigmoid at 240 is 255 / (1 + e^-2) =
    // 224.6, so 225.
    int want;
  } rows[] = {
      {"linear low end", Window{40, 400, "LINEAR", ""}, {}, grey(16, 12), 1, 0, 0, 4095, -160, 0},
      {"linear centre", Window{40, 400, "LINEAR", ""}, {}, grey(16, 12), 1, 0, 0, 4095, 40, 128},
      {"linear 239", Window{40, 400, "LINEAR", ""}, {}, grey(16, 12), 1, 0, 0, 4095, 239, 255},
      {"linear above", Window{40, 400, "", ""}, {}, grey(16, 12), 1, 0, 0, 4095, 239.5, 255},
      {"linear_exact 239", Window{40, 400, "LINEAR_EXACT", ""}, {}, grey(16, 12), 1, 0, 0, 4095, 239, 254},
      {"linear_exact above", Window{40, 400, "LINEAR_EXACT", ""}, {}, grey(16, 12), 1, 0, 0, 4095, 240.5, 255},
      {"sigmoid centre", Window{40, 400, "SIGMOID", ""}, {}, grey(16, 12), 1, 0, 0, 4095, 40, 128},
      {"sigmoid 240", Window{40, 400, "SIGMOID", ""}, {}, grey(16, 12), 1, 0, 0, 4095, 240, 225},
      {"lower-case function", Window{40, 400, "sigmoid", ""}, {}, grey(16, 12), 1, 0, 0, 4095, 240, 225},
      {"width 1", Window{40, 1, "LINEAR", ""}, {}, grey(16, 12), 1, 0, 0, 4095, 40, 255},
      {"width 0.5 linear is ignored: stretch", Window{40, 0.5, "LINEAR", ""}, {}, grey(16, 12), 1, 0, 0, 100, 50, 128},
      {"width 0.5 sigmoid is kept", Window{40, 0.5, "SIGMOID", ""}, {}, grey(16, 12), 1, 0, 0, 100, 50, 255},
      {"8-bit unchanged", {}, {}, grey(8, 8), 1, 0, 3, 7, 200, 200},
      {"6-bit scaled", {}, {}, grey(8, 6), 1, 0, 3, 7, 63, 255},
      {"6-bit 31", {}, {}, grey(8, 6), 1, 0, 3, 7, 31, 125},
      {"12-bit stretched low", {}, {}, grey(16, 12), 1, 0, 100, 300, 100, 0},
      {"12-bit stretched high", {}, {}, grey(16, 12), 1, 0, 100, 300, 300, 255},
      {"flat frame is black", {}, {}, grey(16, 12), 1, 0, 300, 300, 300, 0},
      {"LUT first entry below", {}, LUT{"", 10, 8, {0, 128, 255}}, grey(16, 12), 1, 0, 0, 0, -5, 0},
      {"LUT middle", {}, LUT{"", 10, 8, {0, 128, 255}}, grey(16, 12), 1, 0, 0, 0, 11.7, 128},
      {"LUT past the end", {}, LUT{"", 10, 8, {0, 128, 255}}, grey(16, 12), 1, 0, 0, 0, 1e9, 255},
      {"LUT of 16 bits", {}, LUT{"", 0, 16, {32768}}, grey(16, 12), 1, 0, 0, 0, 0, 128},
      {"LUT beats a window", Window{40, 400, "", ""}, LUT{"", 0, 8, {7}}, grey(16, 12), 1, 0, 0, 0, 40, 7},
  };
  for (const auto& r : rows) {
    auto f = windowFunc(r.w, r.lut, r.p, r.slope, r.intercept, r.lo, r.hi);
    // The cast makes a failure print a number, since a uint8_t would print as a character.
    EXPECT_EQ(int(f(r.x)), r.want) << r.what;
  }
}

// A file of one frame of cells with the attributes given.
std::vector<uint8_t> tinyFile(const std::function<void(testfiles::Builder&)>& attrs, const std::vector<uint8_t>& px) {
  // Elements are written in call order and DICOM wants ascending tags, so attrs must add its own
  // in order; the pixel data follows them.
  testfiles::Builder b;
  attrs(b);
  b.el(PixelDataTag, "OB", px);
  return testfiles::file(ExplicitVRLittleEndian, b.out);
}

// Errors from opening and from rendering come back through the same result, so a test can check
// either by its text.
base::Result<std::shared_ptr<image::Image>> renderTiny(const std::vector<uint8_t>& file,
                                                       const std::optional<LUT>& lut = std::nullopt) {
  auto f = File::Open(std::make_shared<const std::vector<uint8_t>>(file), {});
  if (!f) return base::Fail(f.error());
  return (*f)->Render(0, std::nullopt, lut);
}

TEST(DicomRender, RefusalsAndMends) {
  // The inner lambda captures by value because it runs after layout has returned. It describes one
  // row of 8-bit cells.
  auto layout = [](const char* pi, int spp, int cols) {
    return [=](testfiles::Builder& b) {
      b.us(0x00280002, uint16_t(spp)).el(0x00280004, "CS", pi).us(0x00280010, 1).us(0x00280011, uint16_t(cols));
      b.us(0x00280100, 8);
    };
  };
  // The cells are long enough for their layouts, so each refusal comes from the photometric
  // interpretation, the sample count or the table, and not from a short frame.
  struct Row {
    const char* what;
    std::vector<uint8_t> file;
    std::optional<LUT> lut;
    std::string err;
  } rows[] = {
      {"YBR_PARTIAL_422", tinyFile(layout("YBR_PARTIAL_422", 3, 2), std::vector<uint8_t>(8)), {},
       "dicom: can't show \"YBR_PARTIAL_422\" with 3 samples a pixel"},
      {"YBR_PARTIAL_420", tinyFile(layout("YBR_PARTIAL_420", 3, 2), std::vector<uint8_t>(6)), {},
       "dicom: can't show \"YBR_PARTIAL_420\" with 3 samples a pixel"},
      {"RGB with one sample", tinyFile(layout("RGB", 1, 2), std::vector<uint8_t>(2)), {},
       "dicom: can't show \"RGB\" with 1 samples a pixel"},
      {"LUT of 0 bits", tinyFile(layout("MONOCHROME2", 1, 2), std::vector<uint8_t>(2)), LUT{"", 0, 0, {1, 2}},
       "dicom: a lookup table of 2 entries and 0 bits"},
      {"empty LUT", tinyFile(layout("MONOCHROME2", 1, 2), std::vector<uint8_t>(2)), LUT{"", 0, 8, {}},
       "dicom: a lookup table of 0 entries and 8 bits"},
  };
  for (const auto& r : rows) {
    auto img = renderTiny(r.file, r.lut);
    // Asserting first matters, as the next line reads an error that a successful result doesn't
    // hold.
    ASSERT_FALSE(img) << r.what;
    EXPECT_EQ(img.error().Text(), r.err) << r.what;
  }
}

TEST(DicomRender, ShortPairFramesAreRefused) {
  // One pixel in pairs takes four cells; three cells (as a decoder makes
  // them) are refused when they claim the pair layout.
  pixelInfo p;
  // One pixel rounds up to one pair, so the need is 4 * ((1 + 1) / 2) = 4 cells.
  p.rows = 1, p.cols = 1, p.spp = 3, p.photometric = "YBR_FULL_422", p.bitsAllocated = 8, p.bitsStored = 8;
  p.highBit = 7;
  // An empty dataset is enough, because render reads it only for palettes.
  dataset ds;
  const uint8_t three[] = {100, 128, 128};
  // Calling render directly lets the test pair these cells with a description of its own choosing.
  auto img = render(three, p, ds, ByteOrder::Little, std::nullopt, std::nullopt, 1, 0);
  ASSERT_FALSE(img);
  EXPECT_EQ(img.error().Text(), "dicom: a frame of 3 bytes for 4 cells of 8 bits");
  // The same cells described as the decoders describe them render.
  p.photometric = "YBR_FULL";
  // Under YBR_FULL the need is 1 * 3 = 3 cells, which the same array meets.
  img = render(three, p, ds, ByteOrder::Little, std::nullopt, std::nullopt, 1, 0);
  ASSERT_TRUE(img);
  // Chroma of 128 is neutral and adds nothing, so each channel equals the luma of 100.
  EXPECT_EQ(image::color::ToRGBA((*img)->At(0, 0)), (image::color::RGBA{100, 100, 100, 255}));
}

TEST(DicomRender, NativeYBRFull422PairsSpanRows) {
  // Three columns, two rows: pixel 2 (end of row 0) and pixel 3 (start of
  // row 1) share the second pair's chroma.
  const std::vector<uint8_t> cells = {10, 20, 128, 128, 30, 40, 200, 60, 50, 60, 90, 170};
  auto file = tinyFile(
      [](testfiles::Builder& b) {
        b.us(0x00280002, 3).el(0x00280004, "CS", "YBR_FULL_422").us(0x00280010, 2).us(0x00280011, 3);
        b.us(0x00280100, 8);
      },
      cells);
  auto img = renderTiny(file);
  ASSERT_TRUE(img) << img.error().Text();
  // Pixel 2 takes luma from cell 4 and pixel 3 from cell 5, and both take chroma 200 and 60 from
  // cells 6 and 7.
  const image::color::RGBA want[] = {ybrToRGB(10, 128, 128), ybrToRGB(20, 128, 128), ybrToRGB(30, 200, 60),
                                     ybrToRGB(40, 200, 60),  ybrToRGB(50, 90, 170),  ybrToRGB(60, 90, 170)};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(image::color::ToRGBA((*img)->At(i % 3, i / 3)), want[i]) << "pixel " << i;
}

TEST(DicomRender, DecodedYBRFull422RendersAsYBRFull) {
  // An RLE frame of one YBR_FULL_422 pixel: the decoded cells hold three
  // samples, read as YBR_FULL.
  std::vector<uint8_t> rle(64, 0);
  // The 64-byte RLE header starts with the segment count, here one segment for each sample, as a
  // little-endian 32-bit number.
  rle[0] = 3;
  for (int s = 0; s < 3; ++s) {
    // Each segment is two bytes long, so the offsets are 64, 66 and 68. They fit in the low byte
    // of their 32-bit fields, and the rest stay 0.
    rle[4 + 4 * s] = uint8_t(64 + 2 * s);
    // A control byte of 0 means one literal byte follows, which is the sample.
    rle.insert(rle.end(), {0, uint8_t(s == 0 ? 76 : s == 1 ? 85 : 255)});
  }
  testfiles::Builder b;
  b.us(0x00280002, 3).el(0x00280004, "CS", "YBR_FULL_422").us(0x00280010, 1).us(0x00280011, 1);
  b.us(0x00280100, 8).us(0x00280101, 8).us(0x00280102, 7);
  // Compressed pixel data has an undefined length and is made of items: an empty offset table,
  // then the frame, then the sequence delimiter that ends it.
  b.head(PixelDataTag, "OB", 0xFFFFFFFF);
  b.head(0xFFFEE000, "", 0);
  b.head(0xFFFEE000, "", uint32_t(rle.size()));
  b.bytes(rle);
  b.head(0xFFFEE0DD, "", 0);
  auto file = testfiles::file(RLELossless, b.out);
  auto img = renderTiny(file);
  ASSERT_TRUE(img) << img.error().Text();
  // The three samples are close to pure red: 76 + 1.402 * 127 gives 254, while green and blue
  // round to 0.
  EXPECT_EQ(image::color::ToRGBA((*img)->At(0, 0)), ybrToRGB(76, 85, 255));
}

TEST(DicomRender, PaletteDescriptors) {
  // Descriptor 0 entries means 65536; 16-bit entries give their high byte;
  // a missing green descriptor gives green 0.
  auto build = [](testfiles::Builder& b) {
    b.us(0x00280002, 1).el(0x00280004, "CS", "PALETTE COLOR").us(0x00280010, 1).us(0x00280011, 2);
    b.us(0x00280100, 16).us(0x00280101, 16);
    // As little-endian words this is 0 entries, first value 0 and 16 bits; blue's descriptor reads
    // 4 entries, first value 1 and 8 bits.
    std::vector<uint8_t> d = {0, 0, 0, 0, 16, 0};
    b.el(0x00281101, "US", d).el(0x00281103, "US", std::vector<uint8_t>{4, 0, 1, 0, 8, 0});
    // The table is full size, so sample 300 finds its entry only if the count of 0 is read as
    // 65536; a count of 0 would leave no valid index.
    std::vector<uint8_t> red(2 * 65536);
    // Entry 300 is 0xAB12 in little-endian order, so a red of 0xAB shows that the high byte is
    // used.
    red[2 * 300 + 1] = 0xAB, red[2 * 300] = 0x12;
    b.el(0x00281201, "OW", red);
    // Eight bytes for four entries is the 16-bit cell layout, so the 8-bit values come from the
    // low bytes.
    b.el(0x00281203, "OW", std::vector<uint8_t>{10, 0, 20, 0, 30, 0, 40, 0});
  };
  auto file = tinyFile(build, {44, 1, 0, 0});  // samples 300 and 0
  auto img = renderTiny(file);
  ASSERT_TRUE(img) << img.error().Text();
  // Blue starts at 1, so sample 300 is index 299, clamped to the last entry, 40.
  EXPECT_EQ(image::color::ToRGBA((*img)->At(0, 0)), (image::color::RGBA{0xAB, 0, 40, 255}));
  // Sample 0 lies below blue's first value, so its index of -1 is clamped to 0 and gives 10.
  EXPECT_EQ(image::color::ToRGBA((*img)->At(1, 0)), (image::color::RGBA{0, 0, 10, 255}));
}

}  // namespace
}  // namespace rasterkit::dicom

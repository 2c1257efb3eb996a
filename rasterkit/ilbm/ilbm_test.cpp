/*
 * Checks the ILBM decoder and encoder from three sides: files built byte by byte here, round trips
 * through both, and the netpbm tools as an outside reference. The small builders nest, so that
 * pixel rows and header fields become chunks and form() joins those into one file for Decode. The
 * encoder is tested the other way round, with chunks() taking its output apart so that single
 * fields and packed rows can be compared. Colours are compared as NRGBA or RGB, whatever the
 * image's own model. The netpbm tests need a shell, ImageMagick's convert and the netpbm programs
 * on the path.
 */
#include "rasterkit/ilbm/ilbm.hpp"

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "rasterkit/format/format.hpp"
#include "rasterkit/image/decode.hpp"
#include "rasterkit/testsupport/pattern.hpp"
#include "rasterkit/testsupport/peer.hpp"
#include "rasterkit/testsupport/pnm.hpp"

namespace rasterkit::ilbm {
namespace {

namespace fs = std::filesystem;
using image::color::Model;
using image::color::NRGBA;
using Bytes = std::vector<uint8_t>;

// Appends v with its highest byte first, the order IFF uses for its numbers: 0x800 becomes 00 00
// 08 00.
void put32(Bytes& b, uint32_t v) { b.insert(b.end(), {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)}); }

// The length field holds the data's own size, while an odd size is followed by a zero pad byte
// that the field does not count. Five bytes of CMAP therefore take 8 + 5 + 1 = 14 bytes in the
// file, with 5 in the length field.
Bytes chunk(const std::string& id, const Bytes& data) {
  Bytes b(id.begin(), id.end());
  put32(b, uint32_t(data.size()));
  b.insert(b.end(), data.begin(), data.end());
  if (data.size() & 1) b.push_back(0);
  return b;
}

// The FORM's length counts the type and the chunks with their pads, but not the 8 bytes of "FORM"
// and the length itself. Nothing checks the order or presence of chunks, which lets the failure
// tests leave out a BMHD or put the BODY first.
Bytes form(const std::string& type, const std::vector<Bytes>& chunks) {
  Bytes inner(type.begin(), type.end());
  for (const auto& c : chunks) inner.insert(inner.end(), c.begin(), c.end());
  Bytes b{'F', 'O', 'R', 'M'};
  put32(b, uint32_t(inner.size()));
  b.insert(b.end(), inner.begin(), inner.end());
  return b;
}

// Builds the 20-byte header; fields without a parameter stay 0. Width and height keep 16 bits, so
// a value above 65535 would wrap. The arguments are not checked, because several cases need
// headers the decoder must refuse, such as 33 planes or masking 4.
Bytes bmhd(int w, int h, int planes, int masking = 0, int compression = 0, int transparent = 0) {
  Bytes b(20, 0);
  b[0] = uint8_t(w >> 8), b[1] = uint8_t(w), b[2] = uint8_t(h >> 8), b[3] = uint8_t(h);
  b[8] = uint8_t(planes), b[9] = uint8_t(masking), b[10] = uint8_t(compression);
  b[12] = uint8_t(transparent >> 8), b[13] = uint8_t(transparent);
  return chunk("BMHD", b);
}

Bytes camg(uint32_t v) {
  Bytes b;
  put32(b, v);
  return chunk("CAMG", b);
}

// Alpha is dropped, as a CMAP stores three bytes a colour. An odd number of colours gives an odd
// size, so chunk() then adds a pad.
Bytes cmap(const std::vector<NRGBA>& colours) {
  Bytes b;
  for (auto c : colours) b.insert(b.end(), {c.R, c.G, c.B});
  return chunk("CMAP", b);
}

// An uncompressed ILBM body: rows of planes (plane 0 first) of the indices,
// then a mask row when mask is given (a pixel shows where it is non-zero).
Bytes body(int w, int planes, const std::vector<std::vector<uint32_t>>& rows,
           const std::vector<std::vector<int>>& mask = {}) {
  // Each plane's row is rounded up to whole 16-bit words: 2 or 16 pixels take 2 bytes, 17 take 4.
  size_t rb = 2 * ((size_t(w) + 15) / 16);
  Bytes out;
  for (size_t y = 0; y < rows.size(); ++y) {
    // The mask counts as one more plane after the colour planes of the same row, so a row of 2
    // planes with a mask is written as plane 0, plane 1, mask.
    for (int p = 0; p < planes + (mask.empty() ? 0 : 1); ++p) {
      Bytes row(rb, 0);
      for (int x = 0; x < w; ++x) {
        // Bit p of an index goes to plane p, and the leftmost pixel to the top bit of its byte.
        // With one plane, the row {0, 1} sets only pixel 1 and so becomes 40 00. rows, and mask
        // when given, must hold at least w entries a row.
        bool on = p < planes ? (rows[y][size_t(x)] >> p) & 1 : mask[y][size_t(x)] != 0;
        if (on) row[size_t(x) / 8] |= uint8_t(0x80 >> (x % 8));
      }
      out.insert(out.end(), row.begin(), row.end());
    }
  }
  return chunk("BODY", out);
}

NRGBA at(const image::Image& img, int x, int y) { return image::color::ToNRGBA(img.At(x, y)); }

// Makes n colours that differ in each channel, so a wrong index or swapped channels show up. base
// shifts red only. Up to 78 colours the green stays within a byte (100 + 2 × 77 = 254); beyond
// that it would wrap.
std::vector<NRGBA> ramp(int n, uint8_t base = 0) {
  std::vector<NRGBA> c;
  for (int i = 0; i < n; ++i) c.push_back({uint8_t(base + 2 * i), uint8_t(100 + 2 * i), uint8_t(200 - 2 * i), 255});
  return c;
}

struct Pixel {
  int x;
  NRGBA want;
};
struct DecodeCase {
  std::string name;
  Bytes file;
  Model model;
  std::vector<Pixel> pixels;  // in row 0
};
// GoogleTest finds this overload by argument-dependent lookup and prints the case's name instead
// of dumping the struct's bytes.
void PrintTo(const DecodeCase& c, std::ostream* os) { *os << c.name; }

class ILBMDecode : public testing::TestWithParam<DecodeCase> {};

// Runs one file through both entry points. The Config must report NRGBA even where Decode returns
// a Paletted image, since DecodeConfig stops at the BMHD and has not seen the chunks that decide
// the model.
TEST_P(ILBMDecode, Pixels) {
  const auto& c = GetParam();
  auto img = Decode(c.file);
  ASSERT_TRUE(img) << img.error().Text();
  EXPECT_EQ((*img)->ColorModel(), c.model);
  for (const auto& p : c.pixels) EXPECT_EQ(at(**img, p.x, 0), p.want) << "pixel " << p.x;
  auto cfg = DecodeConfig(c.file);
  ASSERT_TRUE(cfg) << cfg.error().Text();
  EXPECT_EQ(cfg->Model, Model::NRGBA);
}

// The two differ only in alpha. That separates an index beyond the palette, which decodes to
// opaque black, from a masked pixel, which decodes to transparent black.
const NRGBA kBlack{0, 0, 0, 255}, kClear{0, 0, 0, 0};

// In the HAM cases the top two bits of a value choose the change and the rest replace the high
// bits of one channel. HAM6 value 0x2F is 10 1111, so red 0x12 becomes 0xF2. HAM8 value 0xBF is 10
// 111111, so red 0x11 keeps its low two bits and becomes 0xFD. With 15 planes the 5-bit levels 31,
// 16 and 1 scale to 255, 132 and 8. Names become part of the test names, so they must be unique
// and use only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Files, ILBMDecode,
    testing::Values(
        DecodeCase{"two_cmaps_append",
                   form("ILBM", {bmhd(2, 1, 1), cmap({{1, 2, 3, 255}}), cmap({{4, 5, 6, 255}}), body(2, 1, {{0, 1}})}),
                   Model::Paletted,
                   {{0, {1, 2, 3, 255}}, {1, {4, 5, 6, 255}}}},
        // Bit 16 set without the extended-mode bit: CAMG counts as 0, no HAM.
        DecodeCase{"camg_upper_bits_without_extended_mode",
                   form("ILBM", {bmhd(2, 1, 6), camg(0x10800), cmap(ramp(64)), body(2, 6, {{0x21, 0x3F}})}),
                   Model::Paletted,
                   {{0, ramp(64)[0x21]}, {1, ramp(64)[0x3F]}}},
        DecodeCase{"camg_upper_bits_with_extended_mode_is_ham",
                   form("ILBM", {bmhd(2, 1, 6), camg(0x11800), cmap({{0, 0, 0, 255}, {0x12, 0x34, 0x56, 255}}),
                                 body(2, 6, {{0x01, 0x2F}})}),
                   Model::NRGBA,
                   {{0, {0x12, 0x34, 0x56, 255}}, {1, {0xF2, 0x34, 0x56, 255}}}},
        // HAM6: blue, red, green changes; a value beyond the palette is black.
        DecodeCase{"ham6",
                   form("ILBM", {bmhd(5, 1, 6), camg(0x800), cmap({{0, 0, 0, 255}, {0x12, 0x34, 0x56, 255}}),
                                 body(5, 6, {{0x01, 0x2F, 0x3A, 0x15, 0x09}})}),
                   Model::NRGBA,
                   {{0, {0x12, 0x34, 0x56, 255}},
                    {1, {0xF2, 0x34, 0x56, 255}},
                    {2, {0xF2, 0xA4, 0x56, 255}},
                    {3, {0xF2, 0xA4, 0x56, 255}},
                    {4, kBlack}}},
        // A masked HAM pixel is not shown but still changes the running colour.
        DecodeCase{"ham6_masked_pixel_still_advances",
                   form("ILBM", {bmhd(3, 1, 6, 1), camg(0x800), cmap({{0, 0, 0, 255}, {0x12, 0x34, 0x56, 255}}),
                                 body(3, 6, {{0x01, 0x2F, 0x3A}}, {{1, 0, 1}})}),
                   Model::NRGBA,
                   {{0, {0x12, 0x34, 0x56, 255}}, {1, kClear}, {2, {0xF2, 0xA4, 0x56, 255}}}},
        // HAM8: six payload bits.
        DecodeCase{"ham8",
                   form("ILBM", {bmhd(2, 1, 8), camg(0x800), cmap({{0x11, 0x22, 0x33, 255}}), body(2, 8, {{0, 0xBF}})}),
                   Model::NRGBA,
                   {{0, {0x11, 0x22, 0x33, 255}}, {1, {0xFD, 0x22, 0x33, 255}}}},
        // Extra-Half-Brite with 32 colours: 32 to 63 are halves of 0 to 31.
        DecodeCase{"ehb_32_colours",
                   form("ILBM", {bmhd(3, 1, 6), camg(0x80), cmap(ramp(32, 10)), body(3, 6, {{1, 33, 63}})}),
                   Model::Paletted,
                   {{0, ramp(32, 10)[1]},
                    {1, {uint8_t(ramp(32, 10)[1].R / 2), uint8_t(ramp(32, 10)[1].G / 2),
                         uint8_t(ramp(32, 10)[1].B / 2), 255}},
                    {2, {uint8_t(ramp(32, 10)[31].R / 2), uint8_t(ramp(32, 10)[31].G / 2),
                         uint8_t(ramp(32, 10)[31].B / 2), 255}}}},
        // A CMAP of fewer colours is padded with black before halving.
        DecodeCase{"ehb_3_colours",
                   form("ILBM", {bmhd(2, 1, 6), camg(0x80), cmap(ramp(3)), body(2, 6, {{34, 35}})}),
                   Model::Paletted,
                   {{0, {uint8_t(ramp(3)[2].R / 2), uint8_t(ramp(3)[2].G / 2), uint8_t(ramp(3)[2].B / 2), 255}},
                    {1, kBlack}}},
        DecodeCase{"ehb_33_colours_no_halves",
                   form("ILBM", {bmhd(2, 1, 6), camg(0x80), cmap(ramp(33)), body(2, 6, {{32, 33}})}),
                   Model::Paletted,
                   {{0, ramp(33)[32]}, {1, kBlack}}},
        DecodeCase{"mask_plane",
                   form("ILBM", {bmhd(3, 1, 2, 1), cmap(ramp(4)), body(3, 2, {{1, 2, 3}}, {{1, 0, 1}})}),
                   Model::NRGBA,
                   {{0, ramp(4)[1]}, {1, kClear}, {2, ramp(4)[3]}}},
        DecodeCase{"transparent_colour",
                   form("ILBM", {bmhd(3, 1, 2, 2, 0, 2), cmap(ramp(4)), body(3, 2, {{1, 2, 3}})}),
                   Model::NRGBA,
                   {{0, ramp(4)[1]}, {1, kClear}, {2, ramp(4)[3]}}},
        DecodeCase{"lasso_as_transparent_colour",
                   form("ILBM", {bmhd(3, 1, 2, 3, 0, 3), cmap(ramp(4)), body(3, 2, {{1, 2, 3}})}),
                   Model::NRGBA,
                   {{0, ramp(4)[1]}, {1, ramp(4)[2]}, {2, kClear}}},
        DecodeCase{"no_cmap_grey_ramp",
                   form("ILBM", {bmhd(2, 1, 2), body(2, 2, {{1, 3}})}),
                   Model::Paletted,
                   {{0, {85, 85, 85, 255}}, {1, {255, 255, 255, 255}}}},
        DecodeCase{"planes_24_true_colour_red_first",
                   form("ILBM", {bmhd(2, 1, 24), body(2, 24, {{0x030201, 0xFF0080}})}),
                   Model::NRGBA,
                   {{0, {1, 2, 3, 255}}, {1, {0x80, 0, 0xFF, 255}}}},
        DecodeCase{"planes_15_deep_scaled",
                   form("ILBM", {bmhd(2, 1, 15), body(2, 15, {{31 | 16 << 5 | 1 << 10, 0}})}),
                   Model::NRGBA,
                   {{0, {255, 132, 8, 255}}, {1, {0, 0, 0, 255}}}},
        DecodeCase{"planes_12_with_cmap_is_palette",
                   form("ILBM", {bmhd(2, 1, 12), cmap(ramp(4)), body(2, 12, {{3, 4000}})}),
                   Model::NRGBA,
                   {{0, ramp(4)[3]}, {1, kBlack}}},
        DecodeCase{"pbm_chunky",
                   form("PBM ", {bmhd(3, 1, 8), cmap(ramp(4)), chunk("BODY", {2, 3, 200, 0})}),
                   Model::Paletted,
                   {{0, ramp(4)[2]}, {1, ramp(4)[3]}, {2, kBlack}}},
        DecodeCase{"odd_chunks_with_pads",
                   form("ILBM", {chunk("ANNO", {'a', 'b', 'c'}), bmhd(2, 1, 1), cmap({{9, 8, 7, 255}}),
                                 chunk("CMAP", {1, 2, 3, 4, 5}), body(2, 1, {{1, 0}})}),
                   Model::Paletted,
                   {{0, {1, 2, 3, 255}}, {1, {9, 8, 7, 255}}}},
        // ByteRun1: a literal announced longer than the body still fills the row.
        DecodeCase{"literal_runs_past_the_body",
                   form("ILBM", {bmhd(16, 1, 1, 0, 1), cmap({{0, 0, 0, 255}, {255, 0, 0, 255}}),
                                 chunk("BODY", {0x05, 0x80, 0x01})}),
                   Model::Paletted,
                   {{0, {255, 0, 0, 255}}, {1, kBlack}, {15, {255, 0, 0, 255}}}},
        // A repeat cut at the row's end; a −128 control is skipped.
        DecodeCase{"repeat_cut_at_row_end",
                   form("ILBM", {bmhd(16, 2, 1, 0, 1), cmap({{0, 0, 0, 255}, {255, 0, 0, 255}}),
                                 chunk("BODY", {0x80, 0xF0, 0xFF, 0x01, 0x00, 0x00})}),
                   Model::Paletted,
                   {{0, {255, 0, 0, 255}}, {15, {255, 0, 0, 255}}}}),
    [](const testing::TestParamInfo<DecodeCase>& i) { return i.param.name; });

// Control 0xF0 is −16 and asks for 17 copies of 0xFF, while a row of 16 pixels needs only 2 bytes.
// The other 15 must be dropped: row 1 starts at the next control, 0xFF 0x00, which gives two zero
// bytes. If the run were carried over, row 1 would be red.
TEST(ILBMDecodeRows, RepeatRowsAreNotCarried) {
  auto file = form("ILBM", {bmhd(16, 2, 1, 0, 1), cmap({{0, 0, 0, 255}, {255, 0, 0, 255}}),
                            chunk("BODY", {0xF0, 0xFF, 0xFF, 0x00, 0x00, 0x00})});
  auto img = Decode(file);
  ASSERT_TRUE(img) << img.error().Text();
  EXPECT_EQ(at(**img, 0, 1), kBlack);
}

// Pins the exact error texts and which of them wrap base::ErrUnexpectedEOF; refusals of complete
// but unreadable data must not. The short raw body has 3 bytes for rows of 2, so row 1 is read
// whole and row 2 is the one named. In the last case FF 00 unpacks to 2 bytes, which fill plane 0
// and leave nothing for plane 1.
TEST(ILBMDecodeFailures, Messages) {
  struct Case {
    const char* name;
    Bytes file;
    std::string want;
    bool eof;
  } cases[] = {
      {"empty", {}, "ilbm: reading the header: unexpected EOF", true},
      {"not IFF", Bytes(12, 'x'), "ilbm: not an IFF file", false},
      {"sound", form("8SVX", {}), "ilbm: an IFF \"8SVX\", not a picture", false},
      {"odd type", form(std::string("AB\x01\"", 4), {}), "ilbm: an IFF \"AB\\x01\\\"\", not a picture", false},
      {"no BMHD", form("ILBM", {cmap(ramp(2))}), "ilbm: no BMHD", false},
      {"no BODY", form("ILBM", {bmhd(2, 2, 1)}), "ilbm: no BODY", false},
      {"BODY first", form("ILBM", {chunk("BODY", {0, 0}), bmhd(2, 2, 1)}), "ilbm: the BODY comes before the BMHD",
       false},
      {"short BMHD", form("ILBM", {chunk("BMHD", Bytes(19, 0))}), "ilbm: a BMHD of 19 bytes", false},
      {"0 planes", form("ILBM", {bmhd(2, 2, 0)}), "ilbm: can't read 0 planes", false},
      {"33 planes", form("ILBM", {bmhd(2, 2, 33)}), "ilbm: can't read 33 planes", false},
      {"PBM of 9 planes", form("PBM ", {bmhd(2, 2, 9)}), "ilbm: can't read 9 planes", false},
      {"compression 2", form("ILBM", {bmhd(2, 2, 1, 0, 2)}), "ilbm: unknown compression 2", false},
      {"masking 4", form("ILBM", {bmhd(2, 2, 1, 4)}), "ilbm: unknown masking 4", false},
      {"no pixels", form("ILBM", {bmhd(0, 2, 1)}), "ilbm: the image is 0 \u00d7 2 pixels: it has no pixels", false},
      {"too large", form("ILBM", {bmhd(20000, 20000, 1)}),
       "ilbm: the image is too large to show: 20000 \u00d7 20000 pixels", false},
      {"repeat byte missing", form("ILBM", {bmhd(16, 1, 1, 0, 1), chunk("BODY", {0xFF})}),
       "ilbm: reading row 1 of 1: unexpected EOF", true},
      {"short raw body", form("ILBM", {bmhd(16, 2, 1), chunk("BODY", {1, 2, 3})}),
       "ilbm: reading row 2 of 2: unexpected EOF", true},
      {"body ends in a row", form("ILBM", {bmhd(16, 1, 2, 0, 1), chunk("BODY", {0xFF, 0x00})}),
       "ilbm: reading row 1 of 1: unexpected EOF", true},
  };
  for (const auto& c : cases) {
    auto img = Decode(c.file);
    // Must stay an ASSERT, because the lines below read the error, which exists only when Decode
    // failed.
    ASSERT_FALSE(img) << c.name;
    EXPECT_EQ(img.error().Text(), c.want) << c.name;
    EXPECT_EQ(img.error().Is(base::ErrUnexpectedEOF), c.eof) << c.name;
  }
}

TEST(ILBMDecodeFailures, TruncatedChunks) {
  // The cut points in the table depend on this layout: FORM header 0 to 11, BMHD 12 to 39, ANNO 40
  // to 57, CMAP 58 to 71, then BODY. Each chunk starts with 8 bytes of id and length, so 62 falls
  // inside the CMAP's header and 68 inside its colours. Changing a chunk's size here moves the
  // later offsets.
  auto good = form("ILBM", {bmhd(2, 1, 1), chunk("ANNO", Bytes(10, 'a')), cmap(ramp(2)), body(2, 1, {{0, 1}})});
  struct Case {
    size_t keep;
    std::string want;
  } cases[] = {
      {8, "ilbm: reading the header: unexpected EOF"},
      {16, "ilbm: reading a chunk: unexpected EOF"},
      {30, "ilbm: reading BMHD: unexpected EOF"},
      {50, "ilbm: skipping ANNO: unexpected EOF"},
      {62, "ilbm: reading a chunk: unexpected EOF"},
      {68, "ilbm: reading CMAP: unexpected EOF"},
  };
  for (const auto& c : cases) {
    auto img = Decode(std::span<const uint8_t>(good).first(c.keep));
    ASSERT_FALSE(img) << c.keep;
    EXPECT_EQ(img.error().Text(), c.want) << c.keep;
    EXPECT_TRUE(img.error().Is(base::ErrUnexpectedEOF)) << c.keep;
  }
  // Chunks beyond the FORM's own size are not read.
  Bytes past = form("ILBM", {bmhd(2, 1, 1)});
  // The bytes are appended after form() has set its length, which stays at 4 + 28 = 32, so this
  // BODY lies outside the FORM.
  past.insert(past.end(), {'B', 'O', 'D', 'Y', 0, 0, 0, 2, 0x40, 0x00});
  EXPECT_EQ(Decode(past).error().Text(), "ilbm: no BODY");
  // A BODY size near 2^32 neither overflows nor is read past the data.
  past[4] = 0xFF;
  // The file before the BODY is 12 + 28 = 40 bytes long, which puts the BODY's id at 40 to 43 and
  // its length at 44 to 47. The FORM's length had to be raised first, or the BODY would still be
  // out of reach.
  std::fill(past.begin() + 44, past.begin() + 48, 0xFF);
  auto img = Decode(past);
  ASSERT_TRUE(img) << img.error().Text();
  // The data byte 0x40 sets pixel 1. Without a CMAP, one plane gives the grey ramp 0 and 255,
  // hence white.
  EXPECT_EQ(at(**img, 1, 0), (NRGBA{255, 255, 255, 255}));
}

TEST(ILBMDecodeFailures, LyingSizes) {
  // The FORM size says more chunks follow; the BODY claims 4 GiB.
  Bytes f = form("ILBM", {bmhd(16, 1, 1), cmap(ramp(2))});
  f.insert(f.end(), {'B', 'O', 'D', 'Y', 0xFF, 0xFF, 0xFF, 0xFE, 0x00, 0xC0});
  // Sets the top byte of the FORM's length, so that the appended BODY counts as part of the FORM.
  f[4] = 0x7F;
  auto img = Decode(f);
  ASSERT_TRUE(img) << img.error().Text();
  // The row is 00 C0, so pixels 8 and 9 are set. A BODY may claim more than the data hold as long
  // as its rows can be filled.
  EXPECT_EQ(at(**img, 9, 0), ramp(2)[1]);
  // An unknown chunk claiming 4 GiB.
  f = form("ILBM", {bmhd(16, 1, 1)});
  f.insert(f.end(), {'A', 'N', 'N', 'O', 0xFF, 0xFF, 0xFF, 0xFF, 0});
  f[4] = 0x7F;
  // Unlike the BODY above, an unknown chunk has to be skipped over its whole claimed length, so
  // running out of data there is an error.
  EXPECT_EQ(Decode(f).error().Text(), "ilbm: skipping ANNO: unexpected EOF");
}

TEST(ILBMConfig, EndsAtTheBMHD) {
  // The FORM has no BODY, which Decode would refuse, so success shows that reading stops at the
  // header.
  auto cfg = DecodeConfig(form("ILBM", {bmhd(7, 3, 4)}));
  ASSERT_TRUE(cfg) << cfg.error().Text();
  EXPECT_EQ(cfg->Width, 7);
  EXPECT_EQ(cfg->Height, 3);
  EXPECT_EQ(cfg->Model, Model::NRGBA);
  EXPECT_EQ(DecodeConfig(form("ILBM", {chunk("BODY", {0, 0}), bmhd(2, 2, 1)})).error().Text(),
            "ilbm: the BODY comes before the BMHD");
}

TEST(ILBMRegistry, BothMagics) {
  // Both format::Lookup and the generic image::Decode below depend on this registration.
  Register();
  auto f = format::Lookup("ilbm");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->Description, "IFF ILBM (Amiga, Deluxe Paint)");
  EXPECT_EQ(f->MIME, "image/x-ilbm");
  EXPECT_EQ(f->Extensions, (std::vector<std::string>{".iff", ".ilbm", ".lbm", ".bbm"}));
  for (const char* type : {"ILBM", "PBM "}) {
    // Neither file has a CMAP, so both get a grey ramp sized by their planes. Index 1 is white
    // (255) with one plane but only grey level 1 with eight, which is why the expected colour
    // depends on the type.
    Bytes file = std::string(type) == "ILBM" ? form(type, {bmhd(2, 1, 1), body(2, 1, {{0, 1}})})
                                             : form(type, {bmhd(2, 1, 8), chunk("BODY", {0, 1})});
    auto d = image::Decode(file);
    ASSERT_TRUE(d) << type << ": " << d.error().Text();
    EXPECT_EQ(d->Format, "ilbm");
    EXPECT_EQ(d->Img->ColorModel(), Model::Paletted) << type;
    EXPECT_EQ(at(*d->Img, 1, 0), (NRGBA{std::string(type) == "ILBM" ? uint8_t(255) : uint8_t(1),
                                       std::string(type) == "ILBM" ? uint8_t(255) : uint8_t(1),
                                       std::string(type) == "ILBM" ? uint8_t(255) : uint8_t(1), 255}));
  }
}

// --- encoder ---

// The chunks of a FORM, by id (the last of each id).
std::map<std::string, Bytes> chunks(const Bytes& f) {
  std::map<std::string, Bytes> out;
  // Skips "FORM", its length and the type, 12 bytes in all. The walk trusts each length it reads,
  // so it is meant for complete files such as the encoder's output, not for the damaged ones
  // above.
  size_t pos = 12;
  while (pos + 8 <= f.size()) {
    std::string id(f.begin() + std::ptrdiff_t(pos), f.begin() + std::ptrdiff_t(pos) + 4);
    size_t n = size_t(f[pos + 4]) << 24 | size_t(f[pos + 5]) << 16 | size_t(f[pos + 6]) << 8 | f[pos + 7];
    out[id] = Bytes(f.begin() + std::ptrdiff_t(pos) + 8, f.begin() + std::ptrdiff_t(pos + 8 + n));
    // The pad after an odd chunk is not in its length; without adding it here, the next id would
    // be read one byte early.
    pos += 8 + n + (n & 1);
  }
  return out;
}

TEST(ILBMEncode, Vectors) {
  // Three colours: two planes and a 9-byte CMAP.
  auto p = image::Paletted::New(image::Rect(0, 0, 2, 1), {{10, 20, 30, 255}, {40, 50, 60, 255}, {70, 80, 90, 255}});
  // Index 2 is binary 10, so pixel 1 is set in plane 1 and not in plane 0. Pixel 0 keeps index 0.
  p->SetColorIndex(1, 0, 2);
  Bytes out;
  ASSERT_FALSE(Encode(out, *p));
  auto c = chunks(out);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 4), (Bytes{'F', 'O', 'R', 'M'}));
  EXPECT_EQ(size_t(out[4]) << 24 | size_t(out[5]) << 16 | size_t(out[6]) << 8 | out[7], out.size() - 8);
  // Bytes 8 to 10 read 2, 0, 1: two planes, no masking, ByteRun1.
  EXPECT_EQ(c["BMHD"], (Bytes{0, 2, 0, 1, 0, 0, 0, 0, 2, 0, 1, 0, 0, 0, 1, 1, 0, 2, 0, 1}));
  EXPECT_EQ(c["CMAP"], (Bytes{10, 20, 30, 40, 50, 60, 70, 80, 90}));
  // Uses count(), because operator[] would insert an empty CAMG and hide whether the file had one.
  EXPECT_FALSE(c.count("CAMG"));
  // Rows of 2 bytes: plane 0 = 00 00, plane 1 = 40 00, each a literal of 2 (no run of 3).
  EXPECT_EQ(c["BODY"], (Bytes{0x01, 0x00, 0x00, 0x01, 0x40, 0x00}));

  // 1 × 1 opaque NRGBA: 24 planes, masking 0, no CMAP; translucent: masking 1, 25 rows.
  auto n = image::NRGBA::New(image::Rect(0, 0, 1, 1));
  n->Set(0, 0, {1, 2, 3, 255});
  out.clear();
  ASSERT_FALSE(Encode(out, *n));
  c = chunks(out);
  EXPECT_EQ(c["BMHD"][8], 24);
  EXPECT_EQ(c["BMHD"][9], 0);
  EXPECT_FALSE(c.count("CMAP"));
  // One pixel still takes a 2-byte row in every plane, packed as a control byte and two literals,
  // so 24 planes give 72 bytes. The mask plane of the translucent image below adds 3 more.
  EXPECT_EQ(c["BODY"].size(), 24u * 3);
  n->Set(0, 0, {1, 2, 3, 128});
  out.clear();
  ASSERT_FALSE(Encode(out, *n));
  c = chunks(out);
  EXPECT_EQ(c["BMHD"][9], 1);
  EXPECT_EQ(c["BODY"].size(), 25u * 3);
  EXPECT_EQ(Bytes(c["BODY"].end() - 3, c["BODY"].end()), (Bytes{0x01, 0x80, 0x00})) << "alpha 128 shows";

  // A row of 130 equal bytes: a run of 128 (−127), then a literal of 2.
  auto g = image::Gray::New(image::Rect(0, 0, 1040, 1));
  // 1040 pixels make 130 bytes a plane, and level 0xFF sets the bit in all 8 planes, so they pack
  // alike. A run can cover at most 128 bytes, which leaves 2; each plane then takes 2 + 3 = 5
  // bytes.
  for (int x = 0; x < 1040; ++x) g->Set(x, 0, {0xFF});
  out.clear();
  ASSERT_FALSE(Encode(out, *g));
  c = chunks(out);
  // The grey CMAP is written in full, 256 × 3 bytes, though the picture uses a single level.
  EXPECT_EQ(c["CMAP"].size(), 768u);
  EXPECT_EQ(c["BODY"].size(), 8u * 5);
  EXPECT_EQ(Bytes(c["BODY"].begin(), c["BODY"].begin() + 5), (Bytes{0x81, 0xFF, 0x01, 0xFF, 0xFF}));
}

TEST(ILBMEncode, Refusals) {
  struct Case {
    int w, h;
    std::string want;
  } cases[] = {
      {0, 1, "ilbm: can't write an image of 0 \u00d7 0 pixels: 1 to 65535 a side"},
      {65536, 1, "ilbm: can't write an image of 65536 \u00d7 1 pixels: 1 to 65535 a side"},
  };
  for (const auto& c : cases) {
    auto img = image::Gray::New(image::Rect(0, 0, c.w, c.h));
    // Starts with a byte in it, so that a refusal which cleared or extended the output would be
    // noticed.
    Bytes out{7};
    EXPECT_EQ(Encode(out, *img).Text(), c.want);
    EXPECT_EQ(out, Bytes{7});
  }
}

// Pixels computed on demand: as large as the format allows, holding nothing.
class Noise : public image::Image {
 public:
  // Only the rectangle is stored, so even 65535 × 65535 pixels cost no memory.
  Noise(int w, int h) : rect_(image::Rect(0, 0, w, h)) {}
  image::color::Model ColorModel() const override { return image::color::Model::RGBA64; }
  image::Rectangle Bounds() const override { return rect_; }
  // Hashes the coordinates, so a pixel has the same colour whenever it is read, while neighbours
  // differ and ByteRun1 finds few runs. The lowest bit of the hash picks full alpha or 0x7000,
  // which is below half, so the mask plane is mixed too.
  image::color::RGBA64 At(int x, int y) const override {
    uint32_t v = uint32_t(x) * 2654435761u ^ uint32_t(y) * 40503u;
    v ^= v >> 13;
    v *= 0x5bd1e995u;
    uint16_t a = uint16_t(v & 1 ? 0xFFFF : 0x7000);
    // Caps each channel at the alpha, as a premultiplied colour may not exceed it.
    auto ch = [&](int s) { return uint16_t(std::min<uint32_t>(a, (v >> s) * 257 & 0xFFFF)); };
    return {ch(0), ch(8), ch(16), a};
  }
  bool Opaque() const override { return false; }

 private:
  image::Rectangle rect_;
};

TEST(ILBMEncode, RefusesAFormPastItsLengthField) {
  // 65535 × 65535 with 24 planes and a mask passes 4 GiB; the check runs as
  // the body grows, shown here against a lowered limit.
  Noise big(65535, 65535);
  Bytes out{1, 2, 3};
  // A row of 65535 pixels is 8192 bytes a plane, or 204800 for 24 planes and the mask. Hardly
  // compressed, the body passes 1 MiB after about six rows, so the test ends quickly; the whole
  // picture would be some 12.5 GiB.
  auto err = detail::encode(out, big, 1 << 20);
  EXPECT_EQ(err.Text(), "ilbm: can't write an image of 65535 \u00d7 65535 pixels: the file would pass 4 GiB");
  EXPECT_EQ(out, (Bytes{1, 2, 3})) << "nothing written";
  // The FORM is held through the decode budget.
  auto saved = format::MaxDecodeBytes.load();
  format::MaxDecodeBytes = 1 << 20;
  err = Encode(out, big);
  format::MaxDecodeBytes = saved;
  EXPECT_TRUE(err.Is(format::ErrTooLarge)) << err.Text();
  EXPECT_TRUE(err.Text().starts_with("ilbm: the image is too large to hold")) << err.Text();
  EXPECT_EQ(out, (Bytes{1, 2, 3}));
}

TEST(ILBMEncode, RoundTrip) {
  for (Model m : {Model::Gray, Model::Paletted, Model::RGBA, Model::NRGBA, Model::NRGBA64, Model::CMYK}) {
    for (bool opaque : {true, false}) {
      for (int size : {1, 2, 3, 129, 256}) {
        auto src = testsupport::pattern(m, 37, 5, opaque, size);
        // size is varied only for Paletted images; the other models run once, with 3. The width of
        // 37 leaves 11 unused bits in each plane's row of 48.
        if (m != Model::Paletted && size != 3) continue;
        Bytes out;
        ASSERT_FALSE(Encode(out, *src));
        auto back = Decode(out);
        ASSERT_TRUE(back) << back.error().Text();
        for (int y = 0; y < 5; ++y)
          for (int x = 0; x < 37; ++x) {
            auto want = image::color::ToNRGBA(src->At(x, y));
            if (m == Model::Paletted) {
              // The CMAP holds the premultiplied colour, read back opaque.
              auto pre = image::color::ToRGBA(src->At(x, y));
              want = {pre.R, pre.G, pre.B, 255};
            } else if (m == Model::NRGBA) {
              // Reads the stored colour directly. At returns RGBA64, and going through
              // premultiplied values and back can round a translucent colour differently. The cast
              // relies on pattern() returning an image::NRGBA for this model.
              want = static_cast<const image::NRGBA&>(*src).Get(x, y);
            }
            // The file keeps one mask bit a pixel, so alpha is cut at the half: 127 comes back as
            // transparent black, 128 as the same colour fully opaque. Paletted images are left out
            // because their colours come back opaque whatever the alpha was.
            if (m != Model::Paletted && want.A < 128) want = {0, 0, 0, 0};
            if (m != Model::Paletted && want.A >= 128) want.A = 255;
            ASSERT_EQ(at(**back, x, y), want)
                << image::color::ModelName(m) << " opaque " << opaque << " size " << size << " at " << x << "," << y;
          }
      }
    }
  }
}

// --- against netpbm ---

using peer::readAll;
using peer::Scratch;
using peer::writeAll;

// Runs a shell command line (pipes and redirections), bounded to a minute,
// with its errors discarded; its standard output.
Bytes run(const std::string& cmd) { return peer::run("sh -c '" + cmd + "' 2>/dev/null"); }

void expectSame(const Bytes& refPNM, const image::Image& img, const std::string& what) {
  peer::expectSameRGB(refPNM, img, what);
}

// One way to make a file with netpbm and to read it back. The commands run inside sh -c '…', so
// they must not contain a single quote.
struct Made {
  std::string name, cmd, toPPM;  // cmd turns SRC (a PPM) into OUT; toPPM reads OUT
};
void PrintTo(const Made& m, std::ostream* os) { *os << m.name; }

class ILBMPeer : public testing::TestWithParam<Made> {
 protected:
  // GoogleTest builds a new fixture for every parameter, so no two cases share a directory; the
  // two crops within one case do, and overwrite each other's files.
  Scratch dir;
};

TEST_P(ILBMPeer, EqualsIlbmtoppm) {
  // The second pass cuts the picture to an odd width and height, which tests the unused bits at
  // the end of a row.
  for (const char* crop : {"", "-crop 69x45+0+0 +repage"}) {
    std::string src = dir.path("src.ppm"), out = dir.path("out.iff");
    run(std::string("convert rose: ") + crop + " " + src);
    auto subst = [&](std::string cmd) {
      for (auto [k, v] : {std::pair{"SRC", src}, std::pair{"OUT", out}}) {
        // Replaces until the key is gone, so a path must not contain SRC or OUT in capitals, or
        // the loop would not end. Both keys are 3 characters long, which the fixed count relies
        // on.
        for (size_t at; (at = cmd.find(k)) != std::string::npos;) cmd.replace(at, 3, v);
      }
      return cmd;
    };
    // Error output is discarded, so a missing tool shows up only below. The shell empties OUT
    // before the command starts, so a failed run can't leave the previous crop's file to be
    // decoded by mistake.
    run(subst(GetParam().cmd));
    auto img = Decode(readAll(out));
    ASSERT_TRUE(img) << GetParam().name << ": " << img.error().Text();
    expectSame(run(subst(GetParam().toPPM)), **img, GetParam().name + " " + crop);
  }
}

// The switches force a kind of file that ppmtoilbm might not choose for this picture by itself.
// The 5-bit cases pass the reference through pamdepth 255, because ilbmtoppm's samples have to be
// brought to the 8-bit scale that Decode returns.
INSTANTIATE_TEST_SUITE_P(
    Files, ILBMPeer,
    testing::Values(Made{"cmap", "pnmquant 200 SRC | ppmtoilbm > OUT", "ilbmtoppm OUT"},
                    Made{"cmap_nocompress", "pnmquant 16 SRC | ppmtoilbm -nocompress > OUT", "ilbmtoppm OUT"},
                    Made{"ham6", "ppmtoilbm -ham6 -hamforce SRC > OUT", "ilbmtoppm OUT"},
                    Made{"ham8", "ppmtoilbm -ham8 -hamforce SRC > OUT", "ilbmtoppm OUT"},
                    Made{"planes24", "ppmtoilbm -24force SRC > OUT", "ilbmtoppm OUT"},
                    Made{"planes24_nocompress", "ppmtoilbm -24force -nocompress SRC > OUT", "ilbmtoppm OUT"},
                    Made{"dcbits555", "ppmtoilbm -dcbits 5 5 5 -dcforce SRC > OUT",
                         "ilbmtoppm OUT | pamdepth 255"},
                    Made{"deep15", "ppmtoilbm -deepforce -deepbits 5 SRC > OUT", "ilbmtoppm OUT | pamdepth 255"}),
    [](const testing::TestParamInfo<Made>& i) { return i.param.name; });

TEST(ILBMPeerEncode, IlbmtoppmReadsOurFiles) {
  Scratch dir;
  for (Model m : {Model::Gray, Model::Paletted, Model::RGBA}) {
    for (int size : {2, 5, 200}) {
      // Opaque patterns only: a PPM has no alpha, so a masked pixel could not be compared.
      auto src = testsupport::pattern(m, 37, 9, true, size);
      Bytes out;
      ASSERT_FALSE(Encode(out, *src));
      writeAll(dir.path("ours.iff"), out);
      expectSame(run("ilbmtoppm " + dir.path("ours.iff")), *src,
                 std::string(image::color::ModelName(m)) + " " + std::to_string(size));
      // The sizes matter only for Paletted images, so the other models stop after the first.
      if (m != Model::Paletted) break;
    }
  }
}

}  // namespace
}  // namespace rasterkit::ilbm

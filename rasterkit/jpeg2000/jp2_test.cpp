/*
 * Tests the JP2 layer from raw bytes up to finished images. The first tests build boxes by hand
 * and check both the parsed fields and the exact error texts, so rewording a message in the parser
 * breaks them. The Apply test fills jp2Header directly, without parsing, to check palette mapping
 * and channel order on tiny planes. The ToImage and SYCC tests build decoded components with plane
 * and imageOf, convert them and read pixels back through px, which brings the pixel formats used
 * here to 16 bits so that expected values can be compared directly.
 */
#include "rasterkit/jpeg2000/jp2.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "rasterkit/format/format.hpp"
#include "rasterkit/image/color.hpp"
#include "rasterkit/jpeg2000/testsupport/codestreams.hpp"
#include "rasterkit/platform/services.hpp"

namespace rasterkit::jpeg2000 {
namespace {

using namespace testutil;
using image::color::NRGBA64;

TEST(JP2Boxes, Lengths) {
  // LBox 0 runs to the end; LBox 1 takes XLBox; a length past the end is cut.
  Bytes b = jbox("abcd", Bytes{1, 2});
  // The extended length 18 counts its own 16 header bytes, which leaves the two contents bytes 7
  // and 8.
  Bytes xl{0, 0, 0, 1, 'x', 'l', 'b', 'x', 0, 0, 0, 0, 0, 0, 0, 18, 7, 8};
  // This box has to come last in the file, because a zero length takes in everything after it.
  Bytes zero{0, 0, 0, 0, 'z', 'e', 'r', 'o', 9, 9, 9};
  // The boxes point into the bytes, which must outlive them.
  const Bytes file = cat(cat(b, xl), zero);
  auto bs = boxes(file);
  ASSERT_TRUE(bs) << bs.error().Text();
  ASSERT_EQ(bs->size(), 3u);
  EXPECT_EQ((*bs)[1].typ, "xlbx");
  EXPECT_EQ(Bytes((*bs)[1].data.begin(), (*bs)[1].data.end()), (Bytes{7, 8}));
  EXPECT_EQ((*bs)[2].data.size(), 3u);
  // The box claims 99 bytes but only 9 exist, so one byte remains after the 8-byte header.
  Bytes longer{0, 0, 0, 99, 'l', 'o', 'n', 'g', 5};
  bs = boxes(longer);
  ASSERT_TRUE(bs);
  EXPECT_EQ((*bs)[0].data.size(), 1u);

  // Lengths 4 and 15 are each below their own header size, 8 and 16. The next two inputs end
  // inside a header, at 10 and 5 bytes. The last has unprintable bytes in its type, which the
  // message must show escaped.
  struct Bad {
    Bytes b;
    const char* error;
  } bad[] = {
      {{0, 0, 0, 4, 'a', 'b', 'c', 'd'}, "jpeg2000: JP2 box \"abcd\" of length 4"},
      {{0, 0, 0, 1, 'x', 'l', 'b', 'x', 0, 0, 0, 0, 0, 0, 0, 15}, "jpeg2000: JP2 box \"xlbx\" of length 15"},
      {{0, 0, 0, 1, 'x', 'l', 'b', 'x', 0, 0}, "jpeg2000: a JP2 box is cut short"},
      {{0, 0, 0, 9, 'a'}, "jpeg2000: a JP2 box is cut short"},
      {{0, 0, 0, 7, 0x01, 'b', '\n', 'd'}, "jpeg2000: JP2 box \"\\x01b\\nd\" of length 7"},
  };
  for (const auto& c : bad) {
    auto r = boxes(c.b);
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error().Text(), c.error);
  }
}

TEST(JP2Header, Boxes) {
  // Makes a 7-byte body, the shortest from which the reader takes a colour number, with that
  // number at offset 3.
  auto colr = [](uint8_t meth, uint32_t cs) {
    Bytes b{meth, 0, 0};
    put32(b, cs);
    return jbox("colr", b);
  };
  // The last two cases fix which box decides: an unknown number in the first box still shuts out a
  // later sRGB one, while a box of only 2 bytes is passed over and the next one counts.
  struct Case {
    const char* name;
    std::vector<Bytes> boxes;
    ColourSpace want;
  } cases[] = {
      {"srgb", {colr(1, 16)}, SpaceSRGB},
      {"grey", {colr(1, 17)}, SpaceGreyscale},
      {"sycc", {colr(1, 18)}, SpaceSYCC},
      {"icc", {colr(2, 0)}, SpaceICC},
      {"other enum", {colr(1, 12)}, SpaceUnspecified},
      {"first counts", {colr(1, 12), colr(1, 16)}, SpaceUnspecified},
      {"short first skipped", {jbox("colr", Bytes{1, 0}), colr(1, 17)}, SpaceGreyscale},
  };
  for (const auto& c : cases) {
    // The boxes are joined without an outer jp2h box, since readJP2Header expects only the
    // contents.
    Bytes body;
    for (const auto& b : c.boxes) body = cat(body, b);
    auto h = readJP2Header(body);
    ASSERT_TRUE(h) << c.name << ": " << h.error().Text();
    EXPECT_EQ(h->colour, c.want) << c.name;
  }

  // A palette of 3 entries, columns 8-bit unsigned, 12-bit signed, 32-bit.
  Bytes pclr{0, 3, 3, 7, 0x8B, 31};
  // Values are stored entry by entry, each row taking 1 + 2 + 4 = 7 bytes for depths of 8, 12 and
  // 32 bits.
  for (int e = 0; e < 3; ++e) {
    pclr.push_back(uint8_t(10 * e));
    put16(pclr, e == 1 ? 0x0800 : uint32_t(e));  // −2048 for entry 1
    // An unsigned 32-bit column is accepted while parsing; it is refused only when a component
    // mapping selects it in layout.
    put32(pclr, 0xFFFFFFF0u + uint32_t(e));
  }
  Bytes cmap{0, 0, 1, 0, 0, 0, 1, 1, 0, 0, 1, 2, 9};  // a short trailing entry is ignored
  // After the count of 2 come six-byte entries: channel 1 as colour 1, then channel 0 as opacity
  // with association 2.
  Bytes cdef{0, 2, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 2};
  auto h = readJP2Header(cat(cat(jbox("pclr", pclr), jbox("cmap", cmap)), jbox("cdef", cdef)));
  ASSERT_TRUE(h) << h.error().Text();
  ASSERT_TRUE(h->pal);
  EXPECT_EQ(h->pal->entries, 3);
  EXPECT_EQ(h->pal->bits, (std::vector<int>{8, 12, 32}));
  // The first index is the column and the second the entry, the reverse of the byte order in the
  // box.
  EXPECT_EQ(h->pal->values[0][2], 20);
  EXPECT_EQ(h->pal->values[1][1], -2048);
  EXPECT_EQ(h->pal->values[1][2], 2);
  ASSERT_EQ(h->cmap.size(), 3u);
  EXPECT_EQ(h->cmap[2].pcol, 2);
  ASSERT_EQ(h->cdef.size(), 2u);
  EXPECT_EQ(h->cdef[0].cn, 1);
  EXPECT_EQ(h->cdef[0].asoc, 1);
  EXPECT_EQ(h->cdef[1].typ, 1);

  // Each body misses one limit narrowly: 13 bytes where 14 are needed, 4 × 256 + 1 = 1025 entries
  // where 1024 are allowed, a depth byte of 32 that means 33 bits, or one value byte for two
  // entries.
  struct Bad {
    Bytes body;
    const char* error;
  } bad[] = {
      {jbox("ihdr", Bytes(13, 0)), "jpeg2000: an Image Header box is cut short"},
      {jbox("pclr", Bytes{0, 1}), "jpeg2000: a Palette box is cut short"},
      {jbox("pclr", Bytes{0, 0, 1, 7}), "jpeg2000: a palette of 0 entries and 1 columns"},
      {jbox("pclr", Bytes{4, 1, 1, 7}), "jpeg2000: a palette of 1025 entries and 1 columns"},
      {jbox("pclr", Bytes{0, 1, 2, 7}), "jpeg2000: a palette of 1 entries and 2 columns"},
      {jbox("pclr", Bytes{0, 1, 1, 32, 0, 0, 0, 0, 0}), "jpeg2000: a palette of more than 32 bits"},
      {jbox("pclr", Bytes{0, 2, 1, 7, 5}), "jpeg2000: a Palette box is cut short"},
  };
  for (const auto& c : bad) {
    auto r = readJP2Header(c.body);
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error().Text(), c.error);
  }
}

TEST(JP2File, Structure) {
  Bytes cs = mainHeader();
  // The file's codestream points into the bytes, which must outlive it.
  const Bytes file = jp2({}, cs);
  auto f = readJP2(file);
  ASSERT_TRUE(f) << f.error().Text();
  EXPECT_EQ(Bytes(f->codestream.begin(), f->codestream.end()), cs);
  EXPECT_EQ(f->hdr.nc, 1);
  // Without a codestream box; without the signature.
  Bytes noCs = jp2({}, cs);
  // Cuts off the codestream together with its 8-byte box header, which leaves the signature and
  // the header box in place.
  noCs.resize(noCs.size() - cs.size() - 8);
  auto r = readJP2(noCs);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "jpeg2000: a JP2 file without a header or a codestream");
  // A bare codestream is not taken as a JP2 file, even though its contents are valid on their own.
  r = readJP2(cs);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "jpeg2000: not a JP2 file (no signature box)");
  // DecodeConfig reads the header, then SIZ of the codestream box; a
  // one-component file with a three-column palette reports grey.
  Bytes pclr{0, 2, 3, 7, 7, 7, 1, 2, 3, 4, 5, 6};
  // Each of the three entries sends component 0 through a different palette column, so one coded
  // component is shown as three.
  Bytes cmap{0, 0, 1, 0, 0, 0, 1, 1, 0, 0, 1, 2};
  auto cfg = DecodeConfig(jp2({jbox("pclr", pclr), jbox("cmap", cmap)}, cs));
  ASSERT_TRUE(cfg) << cfg.error().Text();
  EXPECT_EQ(cfg->Model, image::color::Model::Gray);
  EXPECT_EQ(cfg->Width, 8);
  // The codestream is intact here, so the error can only come from the header, and its text must
  // arrive unchanged.
  auto badHdr = DecodeConfig(jp2({jbox("pclr", Bytes{0})}, cs));
  ASSERT_FALSE(badHdr);
  EXPECT_EQ(badHdr.error().Text(), "jpeg2000: a Palette box is cut short");
}

// A plane of w × h samples.
Component plane(int64_t w, int64_t h, int prec, bool sgnd, std::vector<int32_t> v, int dx = 1, int dy = 1) {
  Component c;
  c.Width = w, c.Height = h, c.Precision = prec, c.Signed = sgnd, c.DX = dx, c.DY = dy;
  // Missing samples become zero, so tests that don't care about the values can pass an empty list.
  v.resize(size_t(w * h));
  c.Data = std::make_shared<::rasterkit::jpeg2000::Plane>(v.begin(), v.end());
  return c;
}

Image imageOf(int64_t w, int64_t h, std::vector<Component> comps, ColourSpace space = SpaceUnspecified) {
  Image img;
  img.Width = w, img.Height = h;
  img.Components = std::move(comps);
  // An alpha index of -1 means that no component is marked as opacity.
  img.Colour = {space, -1, false};
  return img;
}

// A pixel as stored, widened to 16 bits (no premultiplying on the way).
NRGBA64 px(const image::Image& img, int x, int y) {
  // The casts are unchecked and rely on the model matching the class. Any model not named here is
  // read as Gray16, so a test that yields another one needs its own case. Multiplying by 257
  // repeats the byte, taking 255 to 65535 exactly.
  switch (img.ColorModel()) {
    case image::color::Model::NRGBA: {
      auto c = static_cast<const image::NRGBA&>(img).Get(x, y);
      return {uint16_t(c.R * 257), uint16_t(c.G * 257), uint16_t(c.B * 257), uint16_t(c.A * 257)};
    }
    case image::color::Model::NRGBA64:
      return static_cast<const image::NRGBA64&>(img).Get(x, y);
    case image::color::Model::Gray: {
      uint16_t v = static_cast<const image::Gray&>(img).Get(x, y).Y * 257;
      return {v, v, v, 65535};
    }
    default: {
      uint16_t v = static_cast<const image::Gray16&>(img).Get(x, y).Y;
      return {v, v, v, 65535};
    }
  }
}

TEST(Apply, PaletteAndChannels) {
  format::Budget budget("jpeg2000");
  jp2Header h;
  h.pal = palette{3, {8, 8, 8}, {false, false, false}, {{10, 11, 12}, {20, 21, 22}, {30, 31, 32}}};
  // Component 0 is shown through all three palette columns and component 1 directly, so two
  // components become four.
  h.cmap = {{0, 1, 0}, {0, 1, 1}, {0, 1, 2}, {1, 0, 0}};
  // The samples -5 and 9 lie outside the three entries and must read the first and the last one,
  // which gives 10, 10, 12, 12 in the first column.
  Image img = imageOf(4, 1, {plane(4, 1, 8, false, {-5, 0, 2, 9}), plane(4, 1, 8, false, {1, 2, 3, 4})});
  // The pointer is kept before apply replaces the component list, so the test can tell a shared
  // plane from an equal copy.
  auto grey = img.Components[1].Data;
  // An error converts to true, so the false result means that apply succeeded.
  ASSERT_FALSE(h.apply(img, budget));
  ASSERT_EQ(img.Components.size(), 4u);
  EXPECT_EQ(*img.Components[0].Data, (::rasterkit::jpeg2000::Plane{10, 10, 12, 12}));
  EXPECT_EQ(*img.Components[2].Data, (::rasterkit::jpeg2000::Plane{30, 30, 32, 32}));
  EXPECT_EQ(img.Components[3].Data, grey);  // MTYP 0 shares the plane

  // Both indexes are one past the end: the columns are 0 to 2 and the components 0 and 1.
  struct Bad {
    std::vector<cmapEntry> cmap;
    const char* error;
  } bad[] = {
      {{{0, 1, 3}}, "jpeg2000: cmap names palette column 3 of 3"},
      {{{2, 0, 0}}, "jpeg2000: cmap names component 2 of 2"},
  };
  for (const auto& c : bad) {
    h.cmap = c.cmap;
    Image i2 = imageOf(4, 1, {plane(4, 1, 8, false, {}), plane(4, 1, 8, false, {})});
    auto err = h.apply(i2, budget);
    ASSERT_TRUE(err) << c.error;
    EXPECT_EQ(err.Text(), c.error);
  }
  // An unsigned 32-bit column does not fit a plane.
  jp2Header wide;
  wide.pal = palette{1, {32}, {false}, {{0}}};
  wide.cmap = {{0, 1, 0}};
  Image i3 = imageOf(1, 1, {plane(1, 1, 8, false, {})});
  auto err = wide.apply(i3, budget);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "jpeg2000: component 0 has 32 bits; at most 31 are decoded");

  // cdef: channels 2, 1 as colours 1, 2 and channel 0 as opacity.
  jp2Header cd;
  // Each sample below holds its own component number, so the values read back show the order
  // directly: 2 and 1 as colours, then 0 as opacity at index 2.
  cd.cdef = {{2, 0, 1}, {1, 0, 2}, {0, 1, 0}};
  Image i4 = imageOf(1, 1, {plane(1, 1, 8, false, {0}), plane(1, 1, 8, false, {1}), plane(1, 1, 8, false, {2})});
  ASSERT_FALSE(cd.apply(i4, budget));
  ASSERT_EQ(i4.Components.size(), 3u);
  EXPECT_EQ((*i4.Components[0].Data)[0], 2);
  EXPECT_EQ((*i4.Components[1].Data)[0], 1);
  EXPECT_EQ((*i4.Components[2].Data)[0], 0);
  EXPECT_EQ(i4.Colour.Alpha, 2);
  // Only an opacity entry: nothing changes.
  jp2Header op;
  // With no colour channel named, layout keeps the components as they are and does not record the
  // opacity.
  op.cdef = {{0, 1, 0}};
  Image i5 = imageOf(1, 1, {plane(1, 1, 8, false, {0}), plane(1, 1, 8, false, {1})});
  ASSERT_FALSE(op.apply(i5, budget));
  EXPECT_EQ(i5.Colour.Alpha, -1);
  EXPECT_EQ(i5.Components.size(), 2u);
}

TEST(ToImage, Samples) {
  // Samples beyond the precision are clamped, as with 5 in one bit or -3 in twelve. Signed ones
  // are shifted up by half the range, so 0 in 8 bits becomes 128 and 128 × 257 = 32896. In 12
  // bits, 2048 × 65535 / 4095 is about 32775.5 and rounds to 32776.
  struct Case {
    const char* name;
    Component c;
    std::vector<uint16_t> want;  // 16-bit grey values of the row
  } cases[] = {
      {"1 bit", plane(3, 1, 1, false, {0, 1, 5}), {0, 65535, 65535}},
      {"signed 8", plane(3, 1, 8, true, {-128, 127, 0}), {0, 65535, 32896}},
      {"12 bit", plane(3, 1, 12, false, {4095, -3, 2048}), {65535, 0, 32776}},
      {"31 bit", plane(2, 1, 31, false, {int32_t(0x7FFFFFFF), 0}), {65535, 0}},
  };
  for (const auto& c : cases) {
    Image img = imageOf(c.c.Width, 1, {c.c});
    auto out = ToImage(img);
    ASSERT_TRUE(out) << c.name;
    bool deep = c.c.Precision > 8;
    EXPECT_EQ((*out)->ColorModel(), deep ? image::color::Model::Gray16 : image::color::Model::Gray) << c.name;
    for (size_t x = 0; x < c.want.size(); ++x) {
      // An 8-bit image keeps only one byte per sample, so the expected value is reduced to its
      // high byte and widened just as px does it.
      uint16_t want = deep ? c.want[x] : uint16_t((c.want[x] >> 8) * 257);
      EXPECT_EQ(px(**out, int(x), 0).R, want) << c.name << " x " << x;
    }
  }
  // DX = 2 from XOsiz 1 to Xsiz 6: two samples, pixels use 0, 0, 1, 1, 1.
  Image sub = imageOf(5, 1, {plane(2, 1, 8, false, {0, 255}, 2)});
  auto out = ToImage(sub);
  ASSERT_TRUE(out);
  std::vector<uint16_t> got;
  for (int x = 0; x < 5; ++x) got.push_back(px(**out, x, 0).R);
  // Pixel x reads sample x / 2. Pixel 4 would ask for sample 2, which doesn't exist, so it repeats
  // the last one.
  EXPECT_EQ(got, (std::vector<uint16_t>{0, 0, 65535, 65535, 65535}));
}

TEST(ToImage, ChannelDefaults) {
  // The samples are 10, 70, 130 and 190, which px widens to 2570, 17990, 33410 and 48830, so each
  // expected number shows which component it came from.
  auto comps = [](int n) {
    std::vector<Component> v;
    for (int i = 0; i < n; ++i) v.push_back(plane(1, 1, 8, false, {i * 60 + 10}));
    return v;
  };
  // No case names an opacity channel. With an unspecified space the last of two or four components
  // then serves as alpha; with sRGB the extra component is ignored and the pixel is opaque. A
  // greyscale space uses the first component alone.
  struct Case {
    const char* name;
    int n;
    ColourSpace space;
    image::color::Model model;
    NRGBA64 want;
  } cases[] = {
      {"two: grey and alpha", 2, SpaceUnspecified, image::color::Model::NRGBA, {2570, 2570, 2570, 17990}},
      {"four: rgb and alpha", 4, SpaceUnspecified, image::color::Model::NRGBA, {2570, 17990, 33410, 48830}},
      {"srgb two: plain grey", 2, SpaceSRGB, image::color::Model::Gray, {2570, 2570, 2570, 65535}},
      {"srgb four: opaque rgb", 4, SpaceSRGB, image::color::Model::NRGBA, {2570, 17990, 33410, 65535}},
      {"three", 3, SpaceUnspecified, image::color::Model::NRGBA, {2570, 17990, 33410, 65535}},
      {"greyscale space", 3, SpaceGreyscale, image::color::Model::Gray, {2570, 2570, 2570, 65535}},
  };
  for (const auto& c : cases) {
    auto out = ToImage(imageOf(1, 1, comps(c.n), c.space));
    ASSERT_TRUE(out) << c.name;
    EXPECT_EQ((*out)->ColorModel(), c.model) << c.name;
    EXPECT_EQ(px(**out, 0, 0), c.want) << c.name;
  }
  // A deep component makes 16-bit RGBA.
  auto deep = comps(3);
  // Only the last component is deep, so a choice made from the first one's precision would fail
  // here.
  deep[2] = plane(1, 1, 12, false, {4095});
  auto out = ToImage(imageOf(1, 1, deep));
  ASSERT_TRUE(out);
  EXPECT_EQ((*out)->ColorModel(), image::color::Model::NRGBA64);
}

// Tall images are converted in row spans on several threads; 8-bit colour
// samples outside 0 … 255 are clamped, and every row lands in its place.
TEST(ToImage, RowSpansAndClamping) {
  // 301 rows do not divide evenly among 4 workers, so the spans cannot all have the same size.
  const int64_t w = 3, h = 301;
  std::vector<int32_t> r, g, b;
  for (int64_t y = 0; y < h; ++y)
    for (int64_t x = 0; x < w; ++x) {
      // Red rises and blue falls with the row, which exposes misplaced rows. Green takes -100, 100
      // and 300 across the row to reach both clamping limits.
      r.push_back(int32_t(y % 256)), g.push_back(int32_t(x * 200 - 100)), b.push_back(int32_t(255 - y % 256));
    }
  // The worker count is shared by the whole program, so the old value is kept and put back after
  // the loop.
  const unsigned saved = platform::Workers;
  for (unsigned workers : {1u, 4u}) {
    platform::Workers = workers;
    auto out = ToImage(imageOf(w, h, {plane(w, h, 8, false, r), plane(w, h, 8, false, g), plane(w, h, 8, false, b)}));
    ASSERT_TRUE(out);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        const uint16_t G = uint16_t(std::clamp(x * 200 - 100, 0, 255) * 257);
        const NRGBA64 want{uint16_t(y % 256 * 257), G, uint16_t((255 - y % 256) * 257), 65535};
        ASSERT_EQ(px(**out, x, y), want) << workers << " workers, " << x << "," << y;
      }
  }
  platform::Workers = saved;
}

TEST(SYCC, ToRGB) {
  // Chroma of 32768 is the zero point, so all three outputs equal the luma.
  Rgb16 mid = syccToRGB(32768, 32768, 32768);
  EXPECT_EQ(mid.r, 32768);
  EXPECT_EQ(mid.g, 32768);
  EXPECT_EQ(mid.b, 32768);
  // Red would be 65535 + 1.402 × 32767, about 111474, and in the next check far below zero; both
  // must stop at the limits and not wrap.
  EXPECT_EQ(syccToRGB(65535, 32768, 65535).r, 65535);
  EXPECT_EQ(syccToRGB(0, 32768, 0).r, 0);
  // Through ToImage: sYCC planes become RGB.
  Image img = imageOf(1, 1,
                      {plane(1, 1, 8, false, {128}), plane(1, 1, 8, false, {128}), plane(1, 1, 8, false, {255})},
                      SpaceSYCC);
  auto out = ToImage(img);
  ASSERT_TRUE(out);
  // These are the 8-bit samples widened by 257: 128 gives 32896 and 255 gives 65535.
  Rgb16 want = syccToRGB(32896, 32896, 65535);
  // The image holds 8 bits per channel, so only the high byte of the 16-bit result survives before
  // px repeats it.
  EXPECT_EQ(px(**out, 0, 0).R, (want.r >> 8) * 257);
  EXPECT_EQ(px(**out, 0, 0).G, (want.g >> 8) * 257);
}

}  // namespace
}  // namespace rasterkit::jpeg2000

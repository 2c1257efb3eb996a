#include "pkg/terminal/graphics/sixel.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace terminal::graphics {
namespace {

constexpr NRGBA clear{};
constexpr NRGBA reg1{0x33, 0x33, 0xCC, 255};  // VT340 register 1: 20%, 20%, 80%

// Counts the opaque pixels and checks that every pixel is opaque or clear.
int opaqueCount(const RGBA& m) {
  int n = 0;
  for (int y = 0; y < m.Height(); y++) {
    for (int x = 0; x < m.Width(); x++) {
      uint8_t a = m.Row(y)[4 * x + 3];
      EXPECT_TRUE(a == 0 || a == 255) << x << "," << y;
      n += a == 255;
    }
  }
  return n;
}

TEST(Sixel, ShapesTable) {
  struct Case {
    const char* name;
    std::string body;
    int w, h, opaque;
  } cases[] = {
      {"one column in register 1", "#1~", 1, 6, 6},
      {"repeat five", "!5~", 5, 6, 30},
      {"repeat zero counts one", "!0~", 1, 6, 6},
      {"repeat without number counts one", "!~", 1, 6, 6},
      {"repeat dropped when no sixel follows", "!5#1~", 1, 6, 6},
      {"only the set bits", "@", 1, 6, 1},  // bit 0: top row
      {"second band after new line", "~-~", 1, 12, 12},
      {"carriage return overpaints", "~$~", 1, 6, 6},
      {"raster declares a larger canvas", "\"1;1;100;50#1~", 100, 50, 6},
      {"raster width beyond the limit is ignored", "\"1;1;5000;50~", 1, 50, 6},
      {"raster with three numbers has no effect", "\"1;1;100~", 1, 6, 6},
      {"raster smaller than the painting", "\"1;1;1;1!9~", 9, 6, 54},
      {"unknown bytes skipped", "\x01 #1\x7f~", 1, 6, 6},
      {"blank sixel still sizes the image", "~?", 2, 6, 6},
      {"huge repeat is clipped at the width limit", "!99999999999999~", 4096, 6, 4096 * 6},
  };
  for (const auto& c : cases) {
    auto r = decodeSixel(c.body);
    ASSERT_TRUE(r) << c.name << ": " << r.error().Text();
    EXPECT_EQ(r->Width(), c.w) << c.name;
    EXPECT_EQ(r->Height(), c.h) << c.name;
    EXPECT_EQ(r->Mode(), AlphaMode::Premultiplied) << c.name;
    EXPECT_EQ(opaqueCount(*r), c.opaque) << c.name;
  }
}

TEST(Sixel, NoPixelsIsAnError) {
  for (std::string body : {"", "$-$--", "#1;2;0;0;0", "\"1;1;100;100", "!", "!999"}) {
    auto r = decodeSixel(body);
    ASSERT_FALSE(r) << body;
    EXPECT_TRUE(base::Is(r.error(), ErrSixelNoPixels));
    EXPECT_EQ(r.error().Text(), "terminal: sixel stream has no pixels");
  }
}

TEST(Sixel, ColoursTable) {
  struct Case {
    const char* name;
    std::string body;
    int registers;
    NRGBA want;
  } cases[] = {
      {"register 1 default", "#1~", 256, reg1},
      {"register 0 default black", "~", 256, {0, 0, 0, 255}},
      {"register 15 default", "#15~", 256, {204, 204, 204, 255}},
      {"register 16 starts black", "#16~", 256, {0, 0, 0, 255}},
      {"RGB percent", "#5;2;100;50;0~", 256, {255, 128, 0, 255}},
      {"RGB clamped to 100", "#5;2;300;0;0~", 256, {255, 0, 0, 255}},
      {"register modulo the count", "#300;2;100;0;0~", 256, {255, 0, 0, 255}},
      {"HLS blue at hue 0", "#0;1;0;50;100~", 256, {0, 0, 255, 255}},
      {"HLS red at hue 120", "#0;1;120;50;100~", 256, {255, 0, 0, 255}},
      {"HLS green at hue 240", "#0;1;240;50;100~", 256, {0, 255, 0, 255}},
      {"HLS grey without saturation", "#0;1;77;50;0~", 256, {128, 128, 128, 255}},
      {"unknown colour space leaves register", "#1;3;100;100;100~", 256, reg1},
      {"four numbers select only", "#1;2;100;100~", 256, reg1},
      {"missing register number: no effect", "#1~#;2;100;100;100~", 256, reg1},
      {"register count 0 means 256", "#300;2;100;0;0~", 0, {255, 0, 0, 255}},
      {"register count 2000 means 256", "#300;2;100;0;0~", 2000, {255, 0, 0, 255}},
      {"two registers wrap", "#3~", 2, reg1},
      {"numbers past the eighth skipped", "#1;2;0;100;0;9;9;9;9;9;9~", 256, {0, 255, 0, 255}},
      {"saturated number", "#99999999999999999;2;0;0;100~", 256, {0, 0, 255, 255}},
  };
  for (const auto& c : cases) {
    auto r = decodeSixel(c.body, c.registers);
    ASSERT_TRUE(r) << c.name;
    // For the register-modulo case the colour lands in register 44 of 256.
    EXPECT_EQ(r->At(r->Width() - 1, 0), c.want) << c.name;
  }
}

TEST(Sixel, RegisterDefinitionLandsInTheRegisterModuloN) {
  auto r = decodeSixel("#300;2;100;0;0~#44!2~#0~");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->At(0, 0), (NRGBA{255, 0, 0, 255}));
  EXPECT_EQ(r->At(2, 0), (NRGBA{255, 0, 0, 255}));
  EXPECT_EQ(r->At(3, 0), (NRGBA{0, 0, 0, 255}));
}

TEST(Sixel, RasterAttributesPlacePaintingTopLeft) {
  auto r = decodeSixel("\"1;1;100;50#1~");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->At(0, 0), reg1);
  EXPECT_EQ(r->At(0, 5), reg1);
  EXPECT_EQ(r->At(0, 6), clear);
  EXPECT_EQ(r->At(1, 0), clear);
  EXPECT_EQ(r->At(99, 49), clear);
}

TEST(Sixel, LimitsClipPainting) {
  // A repeat of 10 starting at x = 4090 paints 6 columns.
  auto r = decodeSixel("!4090?!10~");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Width(), 4096);
  EXPECT_EQ(opaqueCount(*r), 36);
  // Painting at x = 4096 or beyond paints nothing and does not widen it.
  r = decodeSixel("!4096?~!5~");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Width(), 4096);
  EXPECT_EQ(opaqueCount(*r), 0);
  // Bands below the height limit are dropped.
  std::string tall = "~";
  for (int i = 0; i < 800; i++) tall += "-~";
  r = decodeSixel(tall);
  ASSERT_TRUE(r);
  // The band that straddles row 4096 keeps its first four rows and still
  // counts six rows of painted height; the bands after it paint nothing.
  EXPECT_EQ(r->Height(), 4098);
  EXPECT_EQ(opaqueCount(*r), 4096);
}

TEST(Sixel, HugeRasterAndFullCanvasStayWithinThePixelLimit) {
  // Paint the whole 4096-wide first band and then ask for 4096 rows: the
  // declared height shrinks until the image fits in 8388608 pixels.
  auto r = decodeSixel("\"1;1;4096;4096!4096~");
  ASSERT_TRUE(r);
  EXPECT_LE(int64_t{r->Width()} * r->Height(), SixelMaxPixels);
  EXPECT_EQ(r->Width(), 4096);
  EXPECT_EQ(r->Height(), 2048);
  // 341 full-width bands (2046 rows) fit in the pixel limit.
  std::string body = "!4096~";
  for (int i = 1; i < 341; i++) body += "-!4096~";
  r = decodeSixel(body);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Height(), 2046);
  // Past it the canvas stops growing, so memory stays bounded; a band that
  // straddles the limit makes the painted area too large and the whole
  // image is refused.
  for (int i = 341; i < 700; i++) body += "-!4096~";
  r = decodeSixel(body);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrSixelNoPixels));
}

TEST(Sixel, TruncatedStreamsDecodeWhatCameBefore) {
  std::string full = "\"1;1;4;12#1;2;100;0;0!4~-#2!4~";
  for (size_t n = 0; n <= full.size(); n++) {
    auto r = decodeSixel(std::string_view(full).substr(0, n));
    if (r) {
      EXPECT_LE(r->Width(), 4);
    }
  }
}

TEST(Sixel, HLSTable) {
  struct Case {
    int h, l, s;
    RGB8 want;
  } cases[] = {
      {0, 50, 100, {0, 0, 255}},      {120, 50, 100, {255, 0, 0}}, {240, 50, 100, {0, 255, 0}},
      {360, 50, 100, {0, 0, 255}},    {60, 50, 100, {255, 0, 255}}, {0, 0, 100, {0, 0, 0}},
      {0, 100, 100, {255, 255, 255}}, {0, 200, -5, {255, 255, 255}}, {0, 25, 100, {0, 0, 128}},
  };
  for (const auto& c : cases) EXPECT_EQ(hlsToRGB(c.h, c.l, c.s), c.want) << c.h << " " << c.l << " " << c.s;
}

// ---- Real streams from libsixel and ImageMagick -------------------------

struct TempDir {
  std::filesystem::path path;
  TempDir() {
    char tmpl[] = "/tmp/sixel_test.XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path); }
};

bool haveTool(const char* name) {
  std::string cmd = std::string("command -v ") + name + " >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

std::string readFile(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// The body of the first sixel DCS in a stream: the bytes after the 'q' up to
// the string terminator (ESC \ or the 8-bit ST).
std::string sixelBody(const std::string& stream) {
  size_t q = stream.find('q');
  if (q == std::string::npos) return {};
  size_t end = stream.find("\x1b\\", q);
  if (end == std::string::npos) end = stream.find('\x9c', q);
  return stream.substr(q + 1, end == std::string::npos ? std::string::npos : end - q - 1);
}

// Decodes a sixel file with sixel2png and returns its pixels as RGBA.
std::string referencePixels(const std::filesystem::path& six, const std::filesystem::path& dir, int* w, int* h) {
  auto png = dir / "ref.png";
  auto raw = dir / "ref.rgba";
  std::string cmd = "sixel2png -i '" + six.string() + "' -o '" + png.string() + "' && convert '" + png.string() +
                    "' -depth 8 rgba:'" + raw.string() + "' && identify -format '%w %h' '" + png.string() + "' > '" +
                    (dir / "size").string() + "'";
  if (std::system(cmd.c_str()) != 0) return {};
  std::istringstream(readFile(dir / "size")) >> *w >> *h;
  return readFile(raw);
}

// Our pixels must equal sixel2png's over the reference's area: the tools
// write images whose colours come straight from the colour registers, so no
// rounding or dithering can differ.
void expectSameAsReference(const std::string& name, const std::filesystem::path& six, const std::filesystem::path& dir) {
  auto ours = decodeSixel(sixelBody(readFile(six)));
  ASSERT_TRUE(ours) << name;
  int w = 0, h = 0;
  std::string ref = referencePixels(six, dir, &w, &h);
  ASSERT_EQ(ref.size(), size_t(w) * h * 4) << name;
  ASSERT_GE(ours->Width(), w) << name;
  ASSERT_GE(ours->Height(), h) << name;
  int diffs = 0;
  for (int y = 0; y < h && diffs < 5; y++) {
    for (int x = 0; x < w && diffs < 5; x++) {
      const uint8_t* a = ours->Row(y) + 4 * x;
      const uint8_t* b = reinterpret_cast<const uint8_t*>(ref.data()) + (size_t(y) * w + x) * 4;
      if (a[0] != b[0] || a[1] != b[1] || a[2] != b[2]) {
        ADD_FAILURE() << name << ": pixel " << x << "," << y << " ours " << int(a[0]) << "," << int(a[1]) << ","
                      << int(a[2]) << " sixel2png " << int(b[0]) << "," << int(b[1]) << "," << int(b[2]);
        diffs++;
      }
    }
  }
}

TEST(SixelReference, MatchesSixel2pngOnRealStreams) {
  if (!haveTool("img2sixel") || !haveTool("sixel2png") || !haveTool("convert")) {
    GTEST_SKIP() << "libsixel-bin and imagemagick are needed (scripts/install-deps)";
  }
  TempDir dir;
  auto d = dir.path.string();
  struct Source {
    const char* name;
    std::string cmd;
  } sources[] = {
      {"img2sixel rose", "convert rose: '" + d + "/rose.png' && img2sixel '" + d + "/rose.png' > '" + d + "/s.six'"},
      {"img2sixel 16 colours undithered", "convert -size 97x61 plasma:fractal -seed 7 '" + d +
                                               "/p.png' && img2sixel -p 16 -d none '" + d + "/p.png' > '" + d +
                                               "/s.six'"},
      {"img2sixel with repeat limit", "convert -size 300x13 gradient:red-blue '" + d + "/g.png' && img2sixel -R -p 8 '" +
                                          d + "/g.png' > '" + d + "/s.six'"},
      {"img2sixel two colours", "convert rose: '" + d + "/rose.png' && img2sixel -p 2 -d none '" + d +
                                    "/rose.png' > '" + d + "/s.six'"},
      {"ImageMagick rose", "convert rose: sixel:'" + d + "/s.six'"},
  };
  for (const auto& s : sources) {
    ASSERT_EQ(std::system(s.cmd.c_str()), 0) << s.name;
    expectSameAsReference(s.name, dir.path / "s.six", dir.path);
  }
}

}  // namespace
}  // namespace terminal::graphics

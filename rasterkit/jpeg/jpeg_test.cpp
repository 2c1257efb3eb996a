/*
 * Checks the decoder in two stages, exact coefficients first and then pixels within a small
 * tolerance, against streams and pictures made by command-line tools, libjpeg, dcmtk and the
 * platform's decoder. Where no outside tool serves, it builds byte streams by hand or re-codes
 * decoded coefficients through a test encoder. The row renderers and the colour conversion are
 * compared byte for byte with a slower reference fed the same samples. The peer tests work through
 * files in a scratch directory, so their steps depend on order: source picture, coded stream, then
 * the reference's output. Pseudo-random samples come from fixed seeds, so a failure repeats.
 */
#include "rasterkit/jpeg/jpeg.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include "rasterkit/format/format.hpp"
#include "rasterkit/image/ycbcr.hpp"
#include "rasterkit/jpeg/decoder.hpp"
#include "rasterkit/jpeg/testsupport/libjpeg.hpp"
#include "rasterkit/ljpeg/testsupport/encoders.hpp"
#include "rasterkit/platform/codecs.hpp"
#include "rasterkit/testsupport/peer.hpp"

namespace rasterkit::jpeg {
namespace {

using Bytes = std::vector<uint8_t>;

// libjpeg's coefficients of each component: blocks row by row over the
// blocks that cover the component, each in natural order.
struct Coefs {
  // Indexed by component, like blocks. These are libjpeg's counts of blocks and serve as the row
  // stride into blocks, which can differ from the stride of our own coefficient array.
  std::vector<int> bw, bh;
  std::vector<std::vector<int16_t>> blocks;
};

// Appends to out, so out must start empty. The coefficients are copied within the callback because
// the arrays belong to cinfo's memory manager and go when the decompressor is destroyed.
bool libjpegCoefficients(const Bytes& data, Coefs& out) {
  return libjpegpeer::Decompress(data, [&](jpeg_decompress_struct& cinfo) {
    // Runs the entropy decoding of the whole stream without dequantizing or transforming, which is
    // what lets the two decoders be compared exactly, before any rounding.
    jvirt_barray_ptr* arrays = jpeg_read_coefficients(&cinfo);
    for (int c = 0; c < cinfo.num_components; ++c) {
      const jpeg_component_info& ci = cinfo.comp_info[c];
      out.bw.push_back(int(ci.width_in_blocks));
      out.bh.push_back(int(ci.height_in_blocks));
      out.blocks.emplace_back();
      std::vector<int16_t>& all = out.blocks.back();
      for (JDIMENSION by = 0; by < ci.height_in_blocks; ++by) {
        // Asks for one row of blocks, read-only. The pointer is good until the next access to the
        // same array, so the row is copied before by moves on.
        JBLOCKARRAY row =
            cinfo.mem->access_virt_barray(reinterpret_cast<j_common_ptr>(&cinfo), arrays[c], by, 1, FALSE);
        for (JDIMENSION bx = 0; bx < ci.width_in_blocks; ++bx)
          for (int k = 0; k < 64; ++k) all.push_back(int16_t(row[0][bx][k]));
      }
    }
  });
}

// Our coefficients against libjpeg's: "" when equal, else the first difference.
std::string compareCoefficients(const Bytes& data) {
  Coefs want;
  if (!libjpegCoefficients(data, want)) return "libjpeg cannot read the stream";
  auto d = detail::decodeCoefficients(data);
  if (!d) return "ours: " + d.error().Text();
  // This must come before the loop, which indexes our components by libjpeg's count.
  if ((*d)->comps.size() != want.blocks.size()) return "component counts differ";
  for (size_t c = 0; c < want.blocks.size(); ++c) {
    // The loops run over libjpeg's block counts, so blocks that only fill up our last MCUs are
    // left out. Each side is indexed with its own stride.
    const auto& comp = (*d)->comps[c];
    for (int by = 0; by < want.bh[c]; ++by)
      for (int bx = 0; bx < want.bw[c]; ++bx)
        for (int i = 0; i < 64; ++i) {
          const int16_t ours = comp.coefs[(size_t(by) * size_t(comp.bw) + size_t(bx)) * 64 + size_t(i)];
          // Our blocks are stored in zigzag order and libjpeg's in natural order, so i is mapped
          // for libjpeg alone: i = 2 is our third value and libjpeg's natural position 8, the
          // first column of the second row.
          const int16_t theirs = want.blocks[c][(size_t(by) * size_t(want.bw[c]) + size_t(bx)) * 64 + detail::kZigzag[size_t(i)]];
          if (ours != theirs)
            return "component " + std::to_string(c) + " block (" + std::to_string(bx) + "," + std::to_string(by) +
                   ") zigzag " + std::to_string(i) + ": libjpeg " + std::to_string(theirs) + " ours " + std::to_string(ours);
        }
  }
  return "";
}

// One row of the table. The name becomes part of the gtest test name, so it must be unique and
// made of letters, digits and underscores.
struct PeerCase {
  std::string name;
  std::string make;  // a shell command writing the JPEG to standard output from $S (a PPM)
  int tolerance = 2;  // pixels against djpeg -dct float; -1: coefficients only
};
// gtest finds this by argument lookup and prints the case's name in its messages in place of the
// raw bytes of the struct.
void PrintTo(const PeerCase& c, std::ostream* os) { *os << c.name; }

class LibjpegPeer : public testing::TestWithParam<PeerCase> {
 protected:
  peer::Scratch dir;
};

// Coefficients must match exactly because entropy decoding leaves no freedom. Pixels get a
// tolerance, since inverse transforms and colour sums may round differently. Decode is called
// directly, so even streams the platform could read go through the extended decoder here.
TEST_P(LibjpegPeer, CoefficientsAndPixels) {
  const auto& c = GetParam();
  const std::string S = dir.path("src.ppm"), J = dir.path("x.jpg");
  // Neither side is a multiple of 8 (83 = 10 × 8 + 3, 61 = 7 × 8 + 5), so the right and bottom
  // blocks are partly outside the picture. The exclamation mark makes convert take the size
  // without keeping the aspect ratio.
  peer::run("convert rose: -resize 83x61! -depth 8 ppm:- > " + S);
  std::string cmd = c.make;
  // Replaces each $S in turn. The search starts again from the front after a replacement, so the
  // path put in must not contain $S itself, or the loop would not end.
  for (size_t at; (at = cmd.find("$S")) != std::string::npos;) cmd.replace(at, 2, S);
  peer::run(cmd + " > " + J);
  const Bytes data = peer::readAll(J);
  // A tool that wrote nothing, or next to nothing, stops the case here instead of showing up as a
  // puzzling decoder error.
  ASSERT_GT(data.size(), 100u);
  EXPECT_EQ(compareCoefficients(data), "");
  if (c.tolerance < 0) return;
  auto img = Decode(data);
  ASSERT_TRUE(img) << img.error().Text();
  // djpeg is told to use its floating-point transform because ours works in doubles too, which
  // keeps the difference down to rounding.
  const auto want = peer::parse(peer::run("djpeg -dct float -pnm " + J));
  auto got = peer::parse(testsupport::WritePNM(**img));
  peer::expectClose(want, got, c.tolerance, true, false, c.name);
}

// The table varies the entropy coder, scan layout, restart interval, sampling and component count.
// Quality 1 scales the standard tables by 50, so a luma step of 16 becomes 800, past 8 bits, and
// the frame is no longer baseline. Sampling 4x2,1x1,1x1 puts 8 + 1 + 1 = 10 blocks in an MCU, the
// most an interleaved scan may hold.
std::vector<PeerCase> peerCases() {
  return {
      {"sof1_quality1", "cjpeg -quality 1 $S"},
      {"progressive", "cjpeg -progressive $S"},
      {"arithmetic", "cjpeg -arithmetic $S"},
      {"arithmetic_progressive", "cjpeg -arithmetic -progressive $S"},
      {"restart_1", "cjpeg -restart 1 $S"},
      {"arithmetic_restart_1", "cjpeg -arithmetic -restart 1 $S"},
      {"sample_2x1", "cjpeg -sample 2x1 $S"},
      {"sample_1x2", "cjpeg -sample 1x2 $S"},
      {"sample_4x1", "cjpeg -sample 4x1 $S"},
      {"sample_4x2", "cjpeg -sample 4x2,1x1,1x1 -arithmetic $S"},
      {"rgb", "cjpeg -rgb $S"},
      {"grayscale", "cjpeg -grayscale -arithmetic -progressive $S"},
      {"scans_successive_approximation", "cjpeg -scans " + std::string(PEER_SCANS) + " $S"},
      {"jpegtran_arithmetic_progressive_restart",
       "cjpeg -quality 85 $S | jpegtran -arithmetic -progressive -restart 1"},
      {"imagemagick_cmyk", "convert $S -colorspace CMYK jpg:-", -1},
      {"imagemagick_cmyk_progressive_arith",
       "convert $S -colorspace CMYK jpg:- | jpegtran -arithmetic -progressive", -1},
  };
}

INSTANTIATE_TEST_SUITE_P(Table, LibjpegPeer, testing::ValuesIn(peerCases()),
                         [](const auto& info) { return info.param.name; });

// Smooth on the platform decoder's planes against djpeg's fancy upsampling.
struct SmoothCase {
  std::string name;
  std::string make;  // writes the JPEG from $S
  // Tested by comparing pointers, so a copy with equal pixels would fail.
  bool same;         // Smooth must return the very same image
};
void PrintTo(const SmoothCase& c, std::ostream* os) { *os << c.name; }

class SmoothPeer : public testing::TestWithParam<SmoothCase> {
 protected:
  peer::Scratch dir;
};

// Both sides start from 8-bit planes: ours from the platform's decoder, the reference from djpeg's
// own. The test therefore measures the upsampling and colour conversion, with one level of slack
// for the decoders' rounding.
TEST_P(SmoothPeer, MatchesDjpeg) {
  const auto& c = GetParam();
  const std::string S = dir.path("src.ppm"), J = dir.path("x.jpg");
  // Odd sizes make the last chroma sample cover a single pixel: at 4:2:0 a 71 × 47 picture has 36
  // × 24 chroma samples, and the 36th column serves just pixel column 70.
  peer::run("convert rose: -resize 71x47! -depth 8 ppm:- > " + S);
  std::string cmd = c.make;
  for (size_t at; (at = cmd.find("$S")) != std::string::npos;) cmd.replace(at, 2, S);
  peer::run(cmd + " > " + J);
  const Bytes data = peer::readAll(J);
  // Smooth is meant for the platform decoder's images, so a stream the platform cannot read would
  // make the rest of the case meaningless.
  ASSERT_TRUE(PlatformReads(data));
  auto plain = platform::jpeg::Decode(data);
  ASSERT_TRUE(plain) << plain.error().Text();
  auto smooth = Smooth(*plain);
  if (c.same) {
    EXPECT_EQ(smooth.get(), plain->get());
    return;
  }
  // Asserts a new image first: the unchanged planes would fail the model check below as well, but
  // with a less telling message.
  ASSERT_NE(smooth.get(), plain->get());
  EXPECT_EQ(smooth->ColorModel(), image::color::Model::RGBA);
  // No -nosmooth and no -dct here: djpeg's defaults include the triangle upsampling this test is
  // about.
  const auto want = peer::parse(peer::run("djpeg -pnm " + J));
  peer::expectClose(want, peer::parse(testsupport::WritePNM(*smooth)), 1, true, false, c.name);
}

// The false rows have 2:1 chroma in one or both directions and go through the filters. The true
// rows have full-size chroma, no chroma, four components or a 4:1 ratio, and must come back as the
// same image. cjpeg without -sample gives 4:2:0, and the pamcut row cuts the source to 69 × 45,
// for 35 × 23 chroma samples.
INSTANTIATE_TEST_SUITE_P(Table, SmoothPeer,
                         testing::Values(SmoothCase{"r420", "cjpeg $S", false},
                                         SmoothCase{"r422", "cjpeg -sample 2x1 $S", false},
                                         SmoothCase{"r440", "cjpeg -sample 1x2 $S", false},
                                         SmoothCase{"r420_odd", "pamcut 0 0 69 45 $S | cjpeg", false},
                                         SmoothCase{"r444", "cjpeg -sample 1x1 $S", true},
                                         SmoothCase{"grey", "cjpeg -grayscale $S", true},
                                         SmoothCase{"cmyk", "convert $S -colorspace CMYK jpg:-", true},
                                         SmoothCase{"r411", "cjpeg -sample 4x1 $S", true}),
                         [](const auto& info) { return info.param.name; });

// SmoothBands against Smooth on the same planes: every row once, in order,
// the same bytes, for pictures wider than one band holds (so the last band
// is short) and narrow ones; ratios Smooth leaves alone go over whole.
TEST(Output, SmoothBandsGiveSmoothsRowsBandByBand) {
  // A sink that checks the order of the bands as they arrive and copies their pixels at once, so
  // the comparison afterwards does not depend on a band outliving its call.
  struct Collect final : image::BandSink {
    image::color::Model model{};
    int w = 0, h = 0, next = 0, bands = 0;
    bool opaque = false;
    // Set when the image comes over unconverted. It is compared by address with the source and not
    // read through.
    const image::Image* whole = nullptr;
    std::vector<uint8_t> rgba;
    base::Error Start(image::color::Model m, int width, int height, bool op) override {
      model = m, w = width, h = height, opaque = op;
      return {};
    }
    base::Error Band(int y0, const image::Image& band) override {
      // next is the sum of the heights seen so far, so a gap, an overlap or a swap between bands
      // shows up at the first band that is out of place.
      EXPECT_EQ(y0, next);
      const auto b = band.Bounds();
      EXPECT_EQ(b.Dx(), w);
      next += b.Dy(), ++bands;
      // This return has to come before the cast below, which is valid for RGBA images alone.
      if (model != image::color::Model::RGBA) {
        whole = &band;
        return {};
      }
      const auto& img = static_cast<const image::RGBA&>(band);
      // Rows are taken in the band's own coordinates, from its Min.Y, while y0 gives the place in
      // the picture; the two need not agree.
      for (int y = b.Min.Y; y < b.Max.Y; ++y) rgba.insert(rgba.end(), img.Row(y), img.Row(y) + 4 * size_t(w));
      return {};
    }
  };
  using R = image::SubsampleRatio;
  // A linear congruential generator fills the planes. Its top byte is used because the low bits of
  // such a generator modulo 2^32 repeat after short periods.
  uint32_t seed = 7;
  for (R ratio : {R::R420, R::R422, R::R440, R::R444, R::R411})
    for (auto [w, h] : {std::pair{4001, 37}, std::pair{4096, 64}, std::pair{70, 45}, std::pair{3, 2}, std::pair{1, 1}}) {
      auto ycc = image::YCbCr::New(image::Rect(0, 0, w, h), ratio);
      for (auto plane : {ycc->Y(), ycc->Cb(), ycc->Cr()})
        for (auto& v : plane) seed = seed * 1664525u + 1013904223u, v = uint8_t(seed >> 24);
      const std::string what = std::string(image::RatioName(ratio)) + " " + std::to_string(w) + "x" + std::to_string(h);
      auto smooth = Smooth(ycc);
      Collect got;
      // A base::Error tests true when it holds an error, so false means success.
      ASSERT_FALSE(SmoothBands(ycc, got)) << what;
      EXPECT_EQ(got.next, h) << what;
      EXPECT_TRUE(got.opaque) << what;
      // Smooth itself decides which outcome is expected: where it hands back its argument (the
      // 4:4:4 and 4:1:1 planes), SmoothBands must pass on that very object with its YCbCr model.
      if (smooth.get() == ycc.get()) {
        EXPECT_EQ(got.model, image::color::Model::YCbCr) << what;
        EXPECT_EQ(got.whole, ycc.get()) << what;
        continue;
      }
      ASSERT_EQ(got.model, image::color::Model::RGBA) << what;
      // Proves that the wide pictures really are split. A narrow one may fit in a single band, so
      // nothing is asked of it.
      if (w >= 4000) {
        EXPECT_GT(got.bands, 1) << what;
      }
      const auto& want = static_cast<const image::RGBA&>(*smooth);
      // Must hold before the memcmp calls, which would otherwise read past the end of the
      // collected bytes.
      ASSERT_EQ(got.rgba.size(), 4 * size_t(w) * size_t(h)) << what;
      for (int y = 0; y < h; ++y)
        ASSERT_EQ(0, std::memcmp(got.rgba.data() + 4 * size_t(w) * size_t(y), want.Row(y), 4 * size_t(w)))
            << what << " row " << y;
    }
}

// Smooth's rows from 8-bit planes, RGBA and packed RGB, on both paths (AVX2
// where the processor has it, and the one without), against the 16-bit
// planes' renderer (Image::ToImage) on the same samples, at every ratio the
// platform decoder gives planes for: widths around whole vectors and chroma
// rows of one and two samples (which take the nearest sample), odd heights,
// runs of rows starting anywhere, plane rows with junk past their samples
// (as the decoder's block padding), and flat chroma at the one triple whose
// green the sums round down for some Y.
TEST(Output, SmoothRowsFromBytePlanesAreTheRenderersRows) {
  using R = image::SubsampleRatio;
  using Rows = void (*)(R, int, int, const RingPlane (&)[3], int, int, uint8_t*, size_t);
  // The renderers share one signature so that the same loop can drive them; bytes is the size of
  // an output pixel, 3 or 4, and sets the row stride. The lambdas capture nothing, which lets them
  // convert to the plain function pointer.
  struct Path {
    const char* name;
    Rows rows;
    size_t bytes;
  };
  const Path paths[] = {
      {"RGB", SmoothRowsRGB, 3},
      {"RGBA", SmoothRows, 4},
      {"portable RGB",
       [](R r, int w, int h, const RingPlane(&p)[3], int y0, int y1, uint8_t* o, size_t s) {
         // The last argument says whether to write the alpha byte: false gives packed RGB, true
         // RGBA.
         detail::smoothRowsPortable(r, w, h, p, y0, y1, o, s, false);
       },
       3},
      {"portable RGBA",
       [](R r, int w, int h, const RingPlane(&p)[3], int y0, int y1, uint8_t* o, size_t s) {
         detail::smoothRowsPortable(r, w, h, p, y0, y1, o, s, true);
       },
       4},
  };
  uint32_t seed = 11;
  auto next = [&] { return seed = seed * 1664525u + 1013904223u, uint8_t(seed >> 24); };
  // With 2:1 chroma, widths 1 and 2 have one chroma sample and widths 3 and 4 have two. The others
  // sit just below, on and above multiples of 8, 16 and 32, where vector loops hand over to their
  // tails.
  std::vector<int> widths = {1, 2, 3, 4, 5, 6, 7, 8, 9, 15, 16, 17, 23, 24, 31, 32, 33, 34, 35, 47, 63, 65, 97, 1001};
  for (R ratio : {R::R420, R::R422, R::R440, R::R444, R::R411, R::R410})
    for (int w : widths)
      for (int h : {1, 2, 5, 16, 17}) {
        const int fh = image::RatioH(ratio), fv = image::RatioV(ratio);
        // Chroma sizes round up, so that a partly covered sample still exists: width 5 at a factor
        // of 2 gives (5 + 1) / 2 = 3. The Component sizes given to the reference below must follow
        // the same rule.
        const int cw = (w + fh - 1) / fh, ch = (h + fv - 1) / fv;
        const int dims[3][2] = {{w, h}, {cw, ch}, {cw, ch}};
        std::vector<uint8_t> data[3];
        RingPlane planes[3];
        for (int k = 0; k < 3; ++k) {
          // Five bytes more than the samples need. They are filled with random values too, so a
          // renderer that lets them into a filter gives wrong pixels at the right edge.
          const size_t stride = size_t(dims[k][0]) + 5;
          data[k].resize(stride * size_t(dims[k][1]));
          for (auto& v : data[k]) v = next();
          // A flat block of the tie's chroma over Y near its range.
          for (int r = 0; r < dims[k][1]; ++r)
            for (int c = 0; c < dims[k][0]; ++c)
              if ((c / 8 + r / 4) % 3 == 1) {
                // With Cb 78 and Cr 178 the green sum is Y + 0.344136 × 50 - 0.714136 × 50 = Y -
                // 18.5, an exact half where rounding errors decide the result. Y is set between
                // 105 and 152. The tiles are 8 samples wide and 4 high, so the filters find equal
                // neighbours inside them and leave the two values as they are.
                uint8_t& v = data[k][size_t(r) * stride + size_t(c)];
                v = k == 1 ? 78 : k == 2 ? 178 : uint8_t(105 + v % 48);
              }
          // RingRows 0 means the plane holds all its rows, so the row index is not wrapped.
          planes[k] = {data[k].data(), stride, 0};
        }
        const std::string what =
            std::string(image::RatioName(ratio)) + " " + std::to_string(w) + "x" + std::to_string(h);
        // The reference gets the same samples as components of an 8-bit frame. Luma carries the
        // ratio's factors and chroma 1 × 1, from which ToImage has to find the same upsampling.
        Image ref;
        ref.Width = w, ref.Height = h, ref.Precision = 8, ref.YCbCr = true;
        for (int k = 0; k < 3; ++k) {
          Component c;
          c.ID = k + 1, c.H = k ? 1 : fh, c.V = k ? 1 : fv, c.Width = dims[k][0], c.Height = dims[k][1];
          // Copied row by row because Component::Data is packed, without the five extra bytes of
          // each plane row.
          for (int r = 0; r < c.Height; ++r)
            for (int x = 0; x < c.Width; ++x) c.Data.push_back(data[k][size_t(r) * planes[k].Stride + size_t(x)]);
          ref.Components.push_back(std::move(c));
        }
        auto want = ref.ToImage();
        ASSERT_TRUE(want) << what;
        ASSERT_EQ((*want)->ColorModel(), image::color::Model::RGBA) << what;
        const auto& rgba = static_cast<const image::RGBA&>(**want);
        for (const auto& path : paths) {
          // Runs of 1, 2, 3 … rows; the bytes past the last row stay as
          // they were.
          const size_t row = path.bytes * size_t(w);
          // 64 guard bytes follow the picture. A vector store that runs past the last row would
          // change the 0xA5 in them.
          std::vector<uint8_t> got(row * size_t(h) + 64, 0xA5);
          // The runs start at rows 0, 1, 3, 6, 10 and 15, so for 5 rows they are 0, 1 to 2 and 3
          // to 4. Some split the two picture rows that share a chroma row, which shows that a
          // run's result does not depend on where it starts. The output pointer is moved to the
          // run's first row.
          for (int y = 0, n = 1; y < h; y += n, ++n)
            path.rows(ratio, w, h, planes, y, std::min(h, y + n), got.data() + row * size_t(y), row);
          for (size_t i = row * size_t(h); i < got.size(); ++i) ASSERT_EQ(got[i], 0xA5) << path.name << " " << what;
          for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
              for (size_t i = 0; i < path.bytes; ++i)
                ASSERT_EQ(int(got[row * size_t(y) + path.bytes * size_t(x) + i]), int(rgba.Row(y)[4 * size_t(x) + i]))
                    << path.name << " " << what << " pixel " << x << "," << y << " channel " << i;
        }
      }
}

// 12-bit streams from dcmtk against dcmdjpeg.
struct TwelveBit {
  std::string name, options;
};
void PrintTo(const TwelveBit& c, std::ostream* os) { *os << c.name; }

class Dcmtk12 : public testing::TestWithParam<TwelveBit> {
 protected:
  peer::Scratch dir;
};

// A 12-bit grey DICOM file (pamdepth 4095) coded by dcmcjpeg with options;
// returns the frame and dcmdjpeg's samples.
void twelveBit(peer::Scratch& dir, const std::string& options, Bytes& frame, std::vector<uint16_t>& ref, int& w, int& h) {
  // Scales the grey picture to 12 bits. The size given here and the w and h set below must stay in
  // step.
  peer::run("convert rose: -resize 67x45! -colorspace gray -depth 8 pgm:- | pamdepth 4095 > " + dir.path("s.pgm"));
  // gdcmimg wraps the samples in a DICOM file and dcmconv rewrites it as explicit VR little
  // endian, the uncompressed form that dcmcjpeg then codes.
  peer::run("gdcmimg -i " + dir.path("s.pgm") + " -o " + dir.path("t.dcm") + " && dcmconv +te " + dir.path("t.dcm") +
            " " + dir.path("x.dcm"));
  peer::run("dcmcjpeg " + options + " " + dir.path("x.dcm") + " " + dir.path("j.dcm"));
  // Takes the bare JPEG frame out of the pixel data element, as the decoder expects a stream that
  // starts at SOI.
  peer::run("gdcmraw -i " + dir.path("j.dcm") + " -o " + dir.path("f.jpg") + " -t 7fe0,0010");
  peer::run("dcmdjpeg " + dir.path("j.dcm") + " " + dir.path("d.dcm") + " && gdcmraw -i " + dir.path("d.dcm") +
            " -o " + dir.path("d.raw") + " -t 7fe0,0010");
  frame = peer::readAll(dir.path("f.jpg"));
  const Bytes raw = peer::readAll(dir.path("d.raw"));
  w = 67, h = 45;
  ref.clear();
  // Joins little-endian byte pairs, so 0x34 0x0F is 0x0F34 = 3892. It stops at w × h samples,
  // which leaves out padding after the last one.
  for (size_t i = 0; i + 1 < raw.size() && ref.size() < size_t(w * h); i += 2) ref.push_back(uint16_t(raw[i] | raw[i + 1] << 8));
}

// Compares decoded samples directly, before any scaling to 16 bits, so the limit of 1 is one step
// in 4095.
TEST_P(Dcmtk12, WithinOneOfDcmdjpeg) {
  Bytes frame;
  std::vector<uint16_t> ref;
  int w, h;
  twelveBit(dir, GetParam().options, frame, ref, w, h);
  EXPECT_FALSE(PlatformReads(frame));
  auto img = DecodeImage(frame);
  ASSERT_TRUE(img) << img.error().Text();
  ASSERT_EQ(img->Precision, 12);
  ASSERT_EQ(img->Components.size(), 1u);
  // Equal sizes are needed by the loop below, which indexes both arrays with one counter.
  ASSERT_EQ(ref.size(), img->Components[0].Data.size());
  int worst = 0;
  for (size_t i = 0; i < ref.size(); ++i) worst = std::max(worst, std::abs(int(ref[i]) - int(img->Components[0].Data[i])));
  EXPECT_LE(worst, 1);
  // The image is 16-bit grey with 4095 at 65535.
  auto out = img->ToImage();
  ASSERT_TRUE(out);
  EXPECT_EQ((*out)->ColorModel(), image::color::Model::Gray16);
}

// The options make dcmcjpeg write an extended sequential, a spectral selection and a full
// progressive stream, so both 12-bit DCT frame types are covered.
INSTANTIATE_TEST_SUITE_P(Table, Dcmtk12,
                         testing::Values(TwelveBit{"sof1", "+ee"}, TwelveBit{"sof2_spectral", "+es"},
                                         TwelveBit{"sof2_progressive", "+ep"}),
                         [](const auto& info) { return info.param.name; });

// Streams of one 8 × 8 grey block, made by hand.
Bytes greyStream(int sof, int P, const Bytes& scanData, int scans = 1) {
  // SOI, then a quantization segment of 2 + 1 + 64 = 67 bytes for table 0, with steps of 1 so that
  // coefficients are unchanged by dequantizing. Later tests patch this stream by position: index 5
  // is the low length byte and index 6 the table's precision and number.
  Bytes o = {0xFF, 0xD8, 0xFF, 0xDB, 0, 67, 0};
  o.insert(o.end(), 64, 1);
  // DC table: one code "0" for category 0. AC table: one code "0" for EOB.
  o.insert(o.end(), {0xFF, 0xC4, 0, 2 + 17 + 1, 0x00, 1});
  // The 15 zeros complete the 16 counts of codes by length, after the single code of length 1. The
  // pushed byte is that code's symbol.
  o.insert(o.end(), 15, 0);
  o.push_back(0);
  o.insert(o.end(), {0xFF, 0xC4, 0, 2 + 17 + 1, 0x10, 1});
  o.insert(o.end(), 15, 0);
  o.push_back(0);
  // The segment length is 8 + 3 for one component. The frame is 8 × 8, a single block, so a scan
  // byte of 0x00 is enough: one bit for the DC category, one for end of block, and padding.
  o.insert(o.end(), {0xFF, uint8_t(sof), 0, 11, uint8_t(P), 0, 8, 0, 8, 1, 1, 0x11, 0});
  for (int i = 0; i < scans; ++i) {
    // A progressive frame cannot code DC and AC in one scan, so SOF2 gets band 0 to 0 and the
    // others 0 to 63. Either header is 10 bytes long, and withScan below counts on that.
    if (sof == 0xC2)
      o.insert(o.end(), {0xFF, 0xDA, 0, 8, 1, 1, 0x00, 0, 0, 0});
    else
      o.insert(o.end(), {0xFF, 0xDA, 0, 8, 1, 1, 0x00, 0, 63, 0});
    o.insert(o.end(), scanData.begin(), scanData.end());
  }
  o.insert(o.end(), {0xFF, 0xD9});
  return o;
}

// Gives "" on success, so a test can compare acceptance and refusal in the same way.
std::string errorOf(const Bytes& s) {
  auto img = DecodeImage(s);
  return img ? "" : img.error().Text();
}

TEST(Refusals, FailWithTheirMessages) {
  // Shows that the hand-made stream is accepted as it stands, so the refusals below come from what
  // each case changes.
  const Bytes ok = greyStream(0xC1, 12, {0x00});
  ASSERT_EQ(errorOf(ok), "");
  struct Case {
    Bytes stream;
    std::string message;
  };
  Bytes noScan = {0xFF, 0xD8, 0xFF, 0xC1, 0, 11, 12, 0, 8, 0, 8, 1, 1, 0x11, 0, 0xFF, 0xD9};
  // 501 is the first count over the limit. SOF2 is used because a sequential frame would be
  // refused sooner, at its second scan of the same component.
  Bytes many = greyStream(0xC2, 8, {0x00}, 501);
  // Wraps a frame header's body in SOI, SOF1 and EOI. The length counts its own two bytes, so 9
  // body bytes give 11; it is written in one byte, which limits the body to 253.
  auto frame = [](Bytes f) {
    Bytes o = {0xFF, 0xD8, 0xFF, 0xC1, 0, uint8_t(f.size() + 2)};
    o.insert(o.end(), f.begin(), f.end());
    o.insert(o.end(), {0xFF, 0xD9});
    return o;
  };
  // The frame bodies read: precision, height and width in two bytes each, component count, then
  // identifier, sampling and table for each component. Packed bytes hold two numbers: sampling
  // 0x51 is 5 × 1, and the conditioning value 0x12 is U = 1 over L = 2. In 0x10, 0x24 and 0x20 the
  // high half is the table's class or precision and the low half its number.
  const std::vector<Case> cases = {
      {{0xFF, 0xD8, 0xFF}, "jpegx: not a JPEG stream (no SOI)"},
      {noScan, "jpegx: no scan"},
      {many, "jpegx: more than 500 scans"},
      {{0xFF, 0xD8, 0xFF, 0xC5, 0, 2}, "jpegx: a hierarchical frame (SOF5), which is not read"},
      {{0xFF, 0xD8, 0xFF, 0xC1, 0, 11, 8, 0, 8, 0, 8, 1, 1, 0x11, 0, 0xFF, 0xCF, 0, 2}, "jpegx: a hierarchical frame (SOF15), which is not read"},
      {{0xFF, 0xD8, 0xFF, 0xDC, 0, 4, 0, 8}, "jpegx: a number-of-lines marker (DNL), which is not read"},
      {frame({8, 0, 0, 0, 8, 1, 1, 0x11, 0}), "jpegx: the number of lines is given by a DNL marker, which is not read"},
      {frame({16, 0, 8, 0, 8, 1, 1, 0x11, 0}), "jpegx: a DCT frame of 16-bit samples"},
      {{0xFF, 0xD8, 0xFF, 0xC0, 0, 11, 12, 0, 8, 0, 8, 1, 1, 0x11, 0, 0xFF, 0xD9}, "jpegx: a DCT frame of 12-bit samples"},
      {frame({8, 0, 8, 0, 8, 5}), "jpegx: a frame of 5 components"},
      {frame({8, 0, 8, 0, 8, 3, 1, 0x11, 0, 2, 0x51, 0, 3, 0x11, 0}), "jpegx: component 2: sampling 5 × 1, table 0"},
      {frame({8, 0, 8, 0, 8, 2, 1, 0x11, 0, 1, 0x11, 0}), "jpegx: two components numbered 1"},
      {{0xFF, 0xD8, 0xFF, 0xDA, 0, 8, 1, 1, 0, 0, 63, 0, 0xFF, 0xD9}, "jpegx: a scan before the frame header"},
      {{0xFF, 0xD8, 0xFF, 0xFE, 0, 9}, "jpegx: a marker segment past the end"},
      {{0xFF, 0xD8, 0xFF, 0xFE, 0, 2}, "jpegx: the stream ends before the end-of-image marker"},
      {{0xFF, 0xD8, 0xFF, 0xCC, 0, 4, 0x00, 0x12, 0xFF, 0xD9}, "jpegx: conditioning bounds L above U"},
      {{0xFF, 0xD8, 0xFF, 0xCC, 0, 4, 0x10, 64, 0xFF, 0xD9}, "jpegx: a Kx of 64"},
      {{0xFF, 0xD8, 0xFF, 0xCC, 0, 4, 0x24, 1, 0xFF, 0xD9}, "jpegx: a bad conditioning table"},
      {{0xFF, 0xD8, 0xFF, 0xDB, 0, 4, 0x20, 1, 0xFF, 0xD9}, "jpegx: a bad quantization table"},
      {{0xFF, 0xD8, 0xFF, 0xDD, 0, 3, 1, 0xFF, 0xD9}, "jpegx: a restart interval segment of the wrong length"},
      {[] {
         // Three codes of length 1, where one bit can tell just two apart. The segment length
         // matches its content, so it is the counts that are refused.
         Bytes t = {0xFF, 0xD8, 0xFF, 0xC4, 0, 2 + 17 + 3, 0x00, 3};
         t.insert(t.end(), 15, 0);
         t.insert(t.end(), {0, 1, 2, 0xFF, 0xD9});
         return t;
       }(),
       "jpegx: a Huffman table with too many codes"},
      {{0xFF, 0xD8, 0xFF, 0xC4, 0, 10, 0x00, 1, 2, 3, 4, 5, 6, 7, 0xFF, 0xD9}, "jpegx: a short Huffman table"},
  };
  for (const auto& c : cases) EXPECT_EQ(errorOf(c.stream), c.message);

  // Scan header checks on the one-block stream.
  auto withScan = [&](int sof, Bytes sos) {
    // Starts from an empty scan, so the header is the last 10 bytes before the 2-byte EOI. It is
    // replaced by one built from sos: component count, then identifier and tables, first and last
    // coefficient, and the two bit positions. One zero byte of scan data follows.
    Bytes s = greyStream(sof, 8, {});
    const size_t at = s.size() - 2 - 10;  // the scan header
    s.erase(s.begin() + std::ptrdiff_t(at), s.end() - 2);
    Bytes seg = {0xFF, 0xDA, 0, uint8_t(sos.size() + 2)};
    seg.insert(seg.end(), sos.begin(), sos.end());
    seg.push_back(0);
    s.insert(s.end() - 2, seg.begin(), seg.end());
    return s;
  };
  EXPECT_EQ(errorOf(withScan(0xC1, {1, 9, 0, 0, 63, 0})), "jpegx: the scan names component 9, which the frame lacks");
  EXPECT_EQ(errorOf(withScan(0xC1, {1, 1, 0x40, 0, 63, 0})), "jpegx: component 1: table 4, 0");
  EXPECT_EQ(errorOf(withScan(0xC1, {1, 1, 0x00, 0, 62, 0})), "jpegx: a sequential scan of band 0 to 62");
  EXPECT_EQ(errorOf(withScan(0xC1, {1, 1, 0x22, 0, 63, 0})), "jpegx: component 1 uses a Huffman table that is not defined");
  // The stream has this one scan, of band 1 to 5, so the component's DC has not been coded when it
  // begins.
  EXPECT_EQ(errorOf(withScan(0xC2, {1, 1, 0x00, 1, 5, 0})), "jpegx: component 1: an AC scan before its DC scan");
  // The last byte holds the previous and the new lowest bit. 0x31 would go from bit 3 to bit 1,
  // while a refinement scan adds one bit at a time.
  EXPECT_EQ(errorOf(withScan(0xC2, {1, 1, 0x00, 0, 0, 0x31})), "jpegx: a progressive scan of band 0 to 0, bits 3 to 1, 1 components");
  EXPECT_EQ(errorOf(withScan(0xC2, {1, 1, 0x00, 0, 0, 0x0E})), "jpegx: a progressive scan of band 0 to 0, bits 0 to 14, 1 components");
  EXPECT_EQ(errorOf(withScan(0xC2, {1, 1, 0x00, 0, 3, 0})), "jpegx: a progressive scan of band 0 to 3, bits 0 to 0, 1 components");
  Bytes noQuant = greyStream(0xC1, 8, {0x00});
  // The frame still asks for table 0, which no segment defines now.
  noQuant[6] = 0x02;  // the table is number 2
  EXPECT_EQ(errorOf(noQuant), "jpegx: component 1 uses quantization table 0, which is not defined");
  // The same header and data twice are legal one by one. In a sequential frame one scan codes the
  // component in full, so the second is refused.
  Bytes twice = greyStream(0xC1, 8, {0x00}, 2);
  EXPECT_EQ(errorOf(twice), "jpegx: component 1 is in two scans");
}

TEST(Blocks, DcOnlyBlocksAndLevelShift) {
  // A DC of 8 gives 129 everywhere at 8 bits (2048 + 1 at 12); -1032 clamps to 0.
  for (auto [dc, P, want] : {std::tuple{8, 8, 129}, std::tuple{-1032, 8, 0}, std::tuple{8, 12, 2049}}) {
    double F[64] = {};
    // A lone DC contributes an eighth of its value to each sample: 8 gives 1 and -1032 gives -129,
    // which the shift of 128 brings to -1 and the clamp to 0.
    F[0] = dc;
    int16_t out[64];
    detail::idct(F, out, P);
    for (int i = 0; i < 64; ++i) ASSERT_EQ(out[i], want) << dc << " " << P;
  }
}

TEST(Decisions, ColourModels) {
  struct Case {
    std::vector<int> ids;
    bool jfif, adobe;
    int transform;
    bool ycc;
  };
  // 82, 71, 66 are the letters R, G, B. The table gives the order of precedence for three
  // components: an Adobe segment's transform decides first, then JFIF means YCbCr, then
  // identifiers R, G, B mean RGB, and without these signs YCbCr is taken. Four components are
  // converted for Adobe transform 2, and a single component is left alone.
  const std::vector<Case> cases = {
      {{1, 2, 3}, false, false, 0, true},   {{82, 71, 66}, false, false, 0, false}, {{82, 71, 66}, true, false, 0, true},
      {{1, 2, 3}, false, true, 0, false},   {{1, 2, 3}, false, true, 1, true},      {{1, 2, 3, 4}, false, true, 2, true},
      {{1, 2, 3, 4}, false, true, 0, false}, {{1, 2, 3, 4}, false, false, 0, false}, {{1}, true, false, 0, false},
  };
  for (const auto& c : cases) {
    // Sets by hand what parsing a one-block frame would have left behind: an 8 × 8 size, one MCU
    // and 64 zero coefficients per component, with no scan decoded.
    detail::Decoder d;
    d.width = d.height = 8;
    d.prec = 8;
    d.mcusX = d.mcusY = 1;
    for (int id : c.ids) {
      detail::Comp comp;
      comp.id = id, comp.bw = comp.bh = 1;
      comp.coefs.assign(64, 0);
      d.comps.push_back(comp);
    }
    d.jfif = c.jfif, d.adobe = c.adobe, d.adobeTransform = c.transform;
    auto img = detail::image(d);
    ASSERT_TRUE(img);
    EXPECT_EQ(img->YCbCr, c.ycc) << c.ids.size() << " " << c.jfif << c.adobe << c.transform;
    EXPECT_EQ(img->Adobe, c.adobe);
    // Components never in a scan are flat at 2^(P-1).
    EXPECT_EQ(img->Components[0].Data[0], 128);
  }
}

// The integer conversion against the double sums it stands for, on both
// paths (AVX2 where the processor has it, and the one without): every 8-bit
// triple (exact halves included, and the one triple whose sums fall either
// side of a half), rows whose length leaves a tail past whole vectors, and
// samples outside 8 bits.
TEST(Output, YccRowMatchesTheDoubleSumsForEveryTriple) {
  // The reference in doubles, for channel i in the order R, G, B. Adding 0.5 and truncating rounds
  // halves up; clamping before the cast keeps the value non-negative, where truncation rounds
  // down, and within the integer's range.
  auto sums = [](int32_t y, int32_t cb, int32_t cr, int i) {
    const double Y = y, b = double(cb) - 128.0, r = double(cr) - 128.0;
    const double v = i == 0 ? Y + 1.402 * r + 0.5 : i == 1 ? Y - 0.344136 * b - 0.714136 * r + 0.5 : Y + 1.772 * b + 0.5;
    return int(int32_t(std::min(std::max(v, 0.0), 255.0)));
  };
  using Row = void (*)(const int32_t*, const int32_t*, const int32_t*, uint8_t*, int);
  const std::pair<const char*, Row> paths[] = {{"dispatched", detail::yccRow8}, {"portable", detail::yccRow8Portable}};
  for (const auto& [name, row] : paths) {
    // Y and Cb stay fixed along a row while Cr runs through its 256 values, so 256 × 256 rows
    // cover all 16,777,216 triples.
    std::vector<int32_t> ys(256), cbs(256), crs(256);
    std::vector<uint8_t> out(4 * 256);
    // Ends the outer loops after about five mismatches, so that a broken path does not print
    // millions of lines.
    int bad = 0;
    for (int y = 0; y < 256 && bad < 5; ++y)
      for (int cb = 0; cb < 256 && bad < 5; ++cb) {
        for (int cr = 0; cr < 256; ++cr) ys[size_t(cr)] = y, cbs[size_t(cr)] = cb, crs[size_t(cr)] = cr;
        // Every other row in two calls, 251 samples and 5, so that some go
        // through the tail after the whole vectors.
        if (cb % 2) {
          row(ys.data(), cbs.data(), crs.data(), out.data(), 256);
        } else {
          // An AVX2 register holds eight 32-bit samples, so 251 is 31 vectors and a tail of 3, and
          // the call for the last 5 samples is shorter than one vector.
          row(ys.data(), cbs.data(), crs.data(), out.data(), 251);
          row(ys.data() + 251, cbs.data() + 251, crs.data() + 251, out.data() + 4 * 251, 5);
        }
        for (int cr = 0; cr < 256; ++cr) {
          for (int i = 0; i < 3; ++i)
            if (out[4 * size_t(cr) + size_t(i)] != sums(y, cb, cr, i)) {
              ADD_FAILURE() << name << ": Y " << y << " Cb " << cb << " Cr " << cr << " channel " << i << ": "
                            << int(out[4 * size_t(cr) + size_t(i)]) << ", the sums give " << sums(y, cb, cr, i);
              ++bad;
            }
          if (out[4 * size_t(cr) + 3] != 0xFF) ++bad;
        }
      }
    // Samples past 8 bits, alone in a vector's lanes and in the tail.
    const std::vector<int32_t> y2 = {300, -5, 100, 4095, 10, 20, 30, 40, 50, 128, 255, 0},
                               cb2 = {128, 20, 700, 0, 10, 20, 30, 40, 50, 128, -1, 256},
                               cr2 = {128, 250, -1, 4095, 10, 20, 30, 40, 50, 65535, 0, 255};
    out.assign(4 * y2.size(), 0);
    row(y2.data(), cb2.data(), cr2.data(), out.data(), int(y2.size()));
    for (size_t x = 0; x < y2.size(); ++x) {
      for (int i = 0; i < 3; ++i)
        EXPECT_EQ(out[4 * x + size_t(i)], sums(y2[x], cb2[x], cr2[x], i)) << name << " " << x << " " << i;
      EXPECT_EQ(out[4 * x + 3], 0xFF);
    }
  }
}

TEST(Output, CmykAndGreyConversions) {
  // Makes a 2 × 1 component with both samples equal to v.
  auto plane = [](int id, uint16_t v) {
    Component c;
    c.ID = id, c.Width = 2, c.Height = 1;
    c.Data = {v, v};
    return c;
  };
  Image cmyk;
  cmyk.Width = 2, cmyk.Height = 1, cmyk.Precision = 8;
  cmyk.Components = {plane(1, 255), plane(2, 255), plane(3, 255), plane(4, 255)};
  cmyk.Adobe = true;
  auto white = cmyk.ToImage();
  ASSERT_TRUE(white);
  // With the Adobe flag the inks are stored inverted, so 255 in all four means no ink and the
  // pixel is white. At gives 16-bit channels, hence 65535.
  EXPECT_EQ((*white)->At(0, 0).R, 65535);
  // The same samples read without inversion are full ink, so the pixel turns black.
  cmyk.Adobe = false;
  auto black = cmyk.ToImage();
  ASSERT_TRUE(black);
  EXPECT_EQ((*black)->At(1, 0).G, 0);

  // Damaged lossless samples above 2^P - 1 are clamped, not wrapped.
  Image grey;
  grey.Width = 2, grey.Height = 1, grey.Precision = 12;
  grey.Components = {plane(1, 4095)};
  grey.Components[0].Data[1] = 40000;
  auto g = grey.ToImage();
  ASSERT_TRUE(g);
  EXPECT_EQ((*g)->At(0, 0).R, 65535);
  EXPECT_EQ((*g)->At(1, 0).R, 65535);
  // A 6-bit lossless sample 63 gives 255 in 8-bit grey.
  grey.Precision = 6;
  grey.Components = {plane(1, 63)};
  g = grey.ToImage();
  ASSERT_TRUE(g);
  EXPECT_EQ((*g)->ColorModel(), image::color::Model::Gray);
  EXPECT_EQ((*g)->At(0, 0).R, 65535);
}

class Streams : public testing::Test {
 protected:
  peer::Scratch dir;
  // Codes the test picture with cjpeg. Each call overwrites the same two files, but the bytes
  // returned are the caller's own, so a test can keep several streams.
  Bytes make(const std::string& opts, const std::string& size = "83x61") {
    peer::run("convert rose: -resize " + size + "! -depth 8 ppm:- > " + dir.path("s.ppm"));
    peer::run("cjpeg " + opts + " " + dir.path("s.ppm") + " > " + dir.path("x.jpg"));
    return peer::readAll(dir.path("x.jpg"));
  }
};

// Index of the n-th (from 0) SOS marker.
size_t sosAt(const Bytes& s, int n) {
  // n counts down only at SOS markers, since the last condition is not reached elsewhere. The
  // bytes are searched without parsing segments; scan data cannot match, because an FF in it is
  // followed by 00 or a restart code. The 0 returned when there is no such marker is the place of
  // SOI, not of a scan.
  for (size_t i = 0; i + 1 < s.size(); ++i)
    if (s[i] == 0xFF && s[i + 1] == 0xDA && n-- == 0) return i;
  return 0;
}

// A scan whose blocks are all decoded before its data end leaves the rest to
// the marker loop. A stuffed FF 00 in that rest is data, not a marker,
// wherever it lies: near the scan's end the readers take it in as they read
// ahead, farther on the marker loop meets it. Damaged streams: zero bytes,
// then FF 00 and a few more, put after the first scan's data (before the
// next scan's tables, or before EOI).
TEST_F(Streams, StuffedFFLeftAfterAScanIsNoMarker) {
  const Bytes junk = {0xFF, 0x00, 0x12, 0x34, 0x56};
  for (const std::string opts : {"-arithmetic", "", "-arithmetic -progressive", "-progressive"}) {
    const Bytes clean = make(opts, "24x16");
    auto want = detail::decodeCoefficients(clean);
    ASSERT_TRUE(want) << want.error().Text();
    const size_t sos = sosAt(clean, 0);
    // Skips the marker and the header's own length to reach the first data byte: a three-component
    // header has length 12, so the data starts at sos + 14. The loop after it stops at the first
    // marker that is neither a stuffed FF 00 nor a restart marker.
    size_t at = sos + 2 + (size_t(clean[sos + 2]) << 8 | clean[sos + 3]);
    while (!(clean[at] == 0xFF && clean[at + 1] != 0x00 && (clean[at + 1] < 0xD0 || clean[at + 1] > 0xD7))) ++at;
    // The counts lie on both sides of the readers' five-byte look-ahead. Up to 5 zeros it is
    // enough that decoding succeeds; from 6 on the coefficients must also be those of the clean
    // stream.
    for (size_t zeros : {0, 1, 3, 5, 6, 8, 16}) {
      Bytes s = clean;
      Bytes ins(zeros, 0);
      ins.insert(ins.end(), junk.begin(), junk.end());
      s.insert(s.begin() + std::ptrdiff_t(at), ins.begin(), ins.end());
      const std::string what = "cjpeg " + opts + ", " + std::to_string(zeros) + " zero bytes";
      auto got = detail::decodeCoefficients(s);
      ASSERT_TRUE(got) << what << ": " << got.error().Text();
      // Past what the readers read ahead (five bytes at most), the junk
      // takes no part in the decoding.
      if (zeros < 6) continue;
      for (size_t c = 0; c < (*want)->comps.size(); ++c)
        EXPECT_EQ((*got)->comps[c].coefs, (*want)->comps[c].coefs) << what << ": component " << c;
    }
  }
}

TEST_F(Streams, PlatformReadsAndConfig) {
  EXPECT_TRUE(PlatformReads(make("")));
  EXPECT_FALSE(PlatformReads(make("-arithmetic")));
  // A scan header stands before the SOF0, and the search for the first frame header ends at a
  // scan, so the later frame does not count.
  EXPECT_FALSE(PlatformReads(Bytes{0xFF, 0xD8, 0xFF, 0xDA, 0, 8, 1, 1, 0, 0, 63, 0, 0xFF, 0xC0, 0, 11, 8}));
  Bytes twelve = greyStream(0xC1, 12, {0x00});
  EXPECT_FALSE(PlatformReads(twelve));
  auto cfg = DecodeConfig(twelve);
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->Model, image::color::Model::Gray16);
  cfg = DecodeConfig(make("-arithmetic"));
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->Model, image::color::Model::RGBA);
  EXPECT_EQ(cfg->Width, 83);
  // A header alone, 7 wide and 5 high, with no tables and no scan: the configuration is settled by
  // the frame header. Three components above 8 bits give RGBA64.
  Bytes colour12 = {0xFF, 0xD8, 0xFF, 0xC1, 0, 17, 12, 0, 5, 0, 7, 3, 1, 0x11, 0, 2, 0x11, 0, 3, 0x11, 0};
  cfg = DecodeConfig(colour12);
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->Model, image::color::Model::RGBA64);
  // Two components have no colour meaning here, so the model is the grey one.
  Bytes two8 = {0xFF, 0xD8, 0xFF, 0xC1, 0, 14, 8, 0, 5, 0, 7, 2, 1, 0x11, 0, 2, 0x11, 0};
  cfg = DecodeConfig(two8);
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->Model, image::color::Model::Gray);
  // The segment claims 14 bytes and the cut leaves 7 of them.
  EXPECT_EQ(DecodeConfig(Bytes(two8.begin(), two8.begin() + 11)).error().Text(), "jpegx: a short frame header");
  EXPECT_EQ(DecodeConfig(Bytes{0xFF, 0xD8, 0xFF, 0xD9, 0, 0}).error().Text(), "jpegx: no frame header");
}

TEST_F(Streams, ProgressiveCutInItsThirdScanKeepsTheFirstTwo) {
  const Bytes full = make("-progressive");
  const size_t third = sosAt(full, 2), fourth = sosAt(full, 3);
  ASSERT_GT(fourth, third);
  // Half-way between the third and fourth SOS lies inside the third scan, so the first two are
  // complete and the end-of-image marker is gone.
  Bytes cut(full.begin(), full.begin() + std::ptrdiff_t((third + fourth) / 2));
  auto whole = detail::decodeCoefficients(full);
  auto part = detail::decodeCoefficients(cut);
  ASSERT_TRUE(whole && part) << (part ? "" : part.error().Text());
  // The first scan gave every DC with its low bit dropped.
  const auto& a = (*whole)->comps[1].coefs;
  const auto& b = (*part)->comps[1].coefs;
  // The indices step by 64 to visit the DC values. The shift rounds towards minus infinity, as the
  // coder's does: 7 becomes 6 and -3 becomes -4, where a division would give -2.
  for (size_t i = 0; i < a.size(); i += 64) ASSERT_EQ(b[i], int16_t((a[i] >> 1) * 2)) << i;
  EXPECT_TRUE(Decode(cut));
}

TEST_F(Streams, RestartMarkersAfterGarbageAndWrongOnes) {
  // The B makes cjpeg count the interval in MCUs, so a marker follows each group of three and this
  // small picture holds many.
  for (const char* opts : {"-restart 3B", "-restart 3B -arithmetic"}) {
    const Bytes good = make(opts);
    Bytes garbage, wrong = good;
    bool first = true;
    for (size_t i = 0; i < good.size(); ++i) {
      if (i + 1 < good.size() && good[i] == 0xFF && good[i + 1] >= 0xD0 && good[i + 1] <= 0xD7) {
        // Two bytes without an FF go in before each restart marker. The decoder has to skip them
        // to find the marker, and the coefficients must not change.
        garbage.insert(garbage.end(), {0x12, 0x34});
        // Turns the first marker, RST0, into RST1. Restart markers count from 0, so the decoder
        // must report the one it expected instead of carrying on out of step.
        if (first) wrong[i + 1] = 0xD1, first = false;
      }
      garbage.push_back(good[i]);
    }
    auto a = detail::decodeCoefficients(good), b = detail::decodeCoefficients(garbage);
    ASSERT_TRUE(a && b) << opts;
    for (size_t c = 0; c < 3; ++c) EXPECT_EQ((*a)->comps[c].coefs, (*b)->comps[c].coefs) << opts;
    EXPECT_EQ(errorOf(wrong), "jpegx: restart marker RST0 is missing") << opts;
  }
}

TEST_F(Streams, QuantisationTablesAreKeptPerComponent) {
  // Component 3's first scan comes after a new table 1; component 2 keeps the old one.
  const std::string script = dir.path("s.txt");
  // The script counts components from 0. It codes the DC of components 0 and 1 together and that
  // of 2 in a second scan, which leaves a place between their first scans for a new table.
  const std::string text = "0,1: 0-0, 0, 0 ;\n2: 0-0, 0, 0 ;\n0: 1-63, 0, 0 ;\n1: 1-63, 0, 0 ;\n2: 1-63, 0, 0 ;\n";
  peer::writeAll(script, Bytes(text.begin(), text.end()));
  Bytes s = make("-scans " + script);
  const size_t second = sosAt(s, 1);
  // Redefines table 1, which cjpeg gives to both chroma components, with steps of 7.
  Bytes dqt = {0xFF, 0xDB, 0, 67, 0x01};
  dqt.insert(dqt.end(), 64, 7);
  s.insert(s.begin() + std::ptrdiff_t(second), dqt.begin(), dqt.end());
  auto d = detail::decodeCoefficients(s);
  ASSERT_TRUE(d) << d.error().Text();
  // q is tested before it is followed, so a component without a table fails the test rather than
  // crashing it.
  ASSERT_TRUE((*d)->comps[1].q && (*d)->comps[2].q);
  // At cjpeg's default quality of 75 the chroma table starts with 9, so 7 here would mean that the
  // later table had replaced the one in use.
  EXPECT_NE((*(*d)->comps[1].q)[0], 7);
  EXPECT_EQ((*(*d)->comps[2].q)[0], 7);
  // A 16-bit table (Pq = 1) in an 8-bit frame is accepted.
  Bytes q16 = greyStream(0xC1, 8, {0x00});
  // The new length is 131, for 64 values of two bytes. The high half of 0x10 marks 16-bit values
  // and the low half keeps table number 0, which the frame refers to.
  q16[5] = 2 + 1 + 128, q16[6] = 0x10;
  q16.insert(q16.begin() + 7, 64, 0);
  EXPECT_EQ(errorOf(q16), "");
}

TEST_F(Streams, EntryRoutesByWhatThePlatformReads) {
  const Bytes base = make("-sample 2x2");
  // Runs by hand the two steps for a stream the platform reads: its decoder, then Smooth, which
  // turns the 4:2:0 planes into RGBA.
  auto viaEntry = jpeg::Smooth(*platform::jpeg::Decode(base));
  EXPECT_EQ(viaEntry->ColorModel(), image::color::Model::RGBA);
  // Arithmetic and 12-bit streams reach the extended decoder.
  auto arith = Decode(make("-arithmetic"));
  ASSERT_TRUE(arith);
  EXPECT_EQ((*arith)->ColorModel(), image::color::Model::RGBA);
  // The platform's decoder refuses the arithmetic stream, so the picture above can only come from
  // the extended one.
  EXPECT_FALSE(platform::jpeg::Decode(make("-arithmetic")));
}

// The test coder re-codes a stream's coefficients as SOF9 and SOF10 (with
// several conditioning bounds and Kx values); the decoder must give the same
// coefficients back over the blocks that cover each component.
void recodeArithmetic(const Bytes& source, const std::string& what) {
  // The source must code all its components, since the tables are read through each component's q.
  auto d = detail::decodeCoefficients(source);
  ASSERT_TRUE(d) << d.error().Text();
  testenc::Dct p;
  p.width = (*d)->width, p.height = (*d)->height, p.precision = (*d)->prec;
  for (auto& c : (*d)->comps) {
    testenc::DctComponent dc;
    // Taking the table count before the push gives component i its own table number i. JPEG has
    // four table numbers, which limits this to four components.
    dc.id = c.id, dc.h = c.h, dc.v = c.v, dc.tq = int(p.tables.size());
    dc.bw = c.bw, dc.bh = c.bh, dc.coefs = c.coefs;
    p.comps.push_back(dc);
    p.tables.push_back(*c.q);
  }
  struct Variant {
    bool progressive;
    int kx, L, U;
  };
  // The first two variants are the standard's default conditioning. The others reach the ends of
  // the ranges: Kx 1 and 63, L equal to U at 0 and at 15. L may not exceed U.
  for (auto v : {Variant{false, 5, 0, 1}, Variant{true, 5, 0, 1}, Variant{false, 1, 2, 5}, Variant{true, 63, 5, 15},
                 Variant{false, 20, 15, 15}, Variant{true, 2, 0, 0}}) {
    p.progressive = v.progressive, p.kx = v.kx, p.dcL = v.L, p.dcU = v.U;
    const Bytes coded = testenc::EncodeArithmeticDCT(p);
    EXPECT_FALSE(PlatformReads(coded));
    auto back = detail::decodeCoefficients(coded);
    ASSERT_TRUE(back) << what << ": " << back.error().Text();
    const std::string name = what + (v.progressive ? " SOF10" : " SOF9") + " Kx " + std::to_string(v.kx) + " L " +
                             std::to_string(v.L) + " U " + std::to_string(v.U);
    for (size_t c = 0; c < p.comps.size(); ++c) {
      const auto& a = p.comps[c];
      const auto& b = (*back)->comps[c];
      // The component's size in samples, rounded up. For 61 × 37 at 4:2:0, chroma is 31 × 19 and
      // covers 4 × 3 blocks, while luma covers 8 × 5. Blocks beyond these are padding and are not
      // compared.
      const int w = (p.width * a.h + (*d)->hmax - 1) / (*d)->hmax, h = (p.height * a.v + (*d)->vmax - 1) / (*d)->vmax;
      for (int by = 0; by < (h + 7) / 8; ++by)
        for (int bx = 0; bx < (w + 7) / 8; ++bx) {
          // The one index serves both arrays, which relies on the decoded copy having the same
          // blocks per row as the source.
          const size_t at = (size_t(by) * size_t(a.bw) + size_t(bx)) * 64;
          ASSERT_TRUE(std::equal(a.coefs.begin() + std::ptrdiff_t(at), a.coefs.begin() + std::ptrdiff_t(at + 64),
                                 b.coefs.begin() + std::ptrdiff_t(at)))
              << name << ": component " << c << " block " << bx << "," << by;
        }
    }
  }
}

TEST(ArithmeticRecoding, TwelveBitSof1AsSof9AndSof10) {
  peer::Scratch dir;
  Bytes frame;
  std::vector<uint16_t> ref;
  int w, h;
  twelveBit(dir, "+ee", frame, ref, w, h);
  recodeArithmetic(frame, "12-bit grey");
}

TEST(ArithmeticRecoding, EightBitColour420) {
  peer::Scratch dir;
  peer::run("convert rose: -resize 61x37! -depth 8 ppm:- | cjpeg -quality 60 -sample 2x2 > " + dir.path("x.jpg"));
  recodeArithmetic(peer::readAll(dir.path("x.jpg")), "8-bit colour");
}

TEST(Progressive, EndOfBandRunSkipsTheNextBlocks) {
  // A 128 × 8 grey SOF2 image, 16 blocks. The AC scan's first code is an
  // end-of-band run with R = 3 and extra bits 5: that block and the next 12
  // keep an empty band; block 13 gets coefficient 1 = 1.
  Bytes o = {0xFF, 0xD8, 0xFF, 0xDB, 0, 67, 0};
  o.insert(o.end(), 64, 1);
  o.insert(o.end(), {0xFF, 0xC4, 0, 2 + 17 + 1, 0x00, 1});  // DC: "0" is category 0
  o.insert(o.end(), 15, 0);
  o.push_back(0);
  // No code of length 1 and three of length 2, given out in order: 00 to symbol 0x30, 01 to 0x01
  // and 10 to 0x00.
  o.insert(o.end(), {0xFF, 0xC4, 0, 2 + 17 + 3, 0x10, 0, 3});  // AC: 00 EOBRUN R=3, 01 (0,1), 10 EOB
  o.insert(o.end(), 14, 0);
  o.insert(o.end(), {0x30, 0x01, 0x00});
  o.insert(o.end(), {0xFF, 0xC2, 0, 11, 8, 0, 8, 0, 128, 1, 1, 0x11, 0});
  // The DC scan spends one bit, category 0, on each of the 16 blocks, which is exactly two zero
  // bytes. It has to come first, because an AC scan before its DC scan is refused.
  o.insert(o.end(), {0xFF, 0xDA, 0, 8, 1, 1, 0x00, 0, 0, 0, 0x00, 0x00});
  // 00 101 | 01 1 10 | 10 | 10, padded with ones.
  o.insert(o.end(), {0xFF, 0xDA, 0, 8, 1, 1, 0x00, 1, 63, 0, 0x2B, 0xAB});
  o.insert(o.end(), {0xFF, 0xD9});
  auto d = detail::decodeCoefficients(o);
  ASSERT_TRUE(d) << d.error().Text();
  const auto& c = (*d)->comps[0].coefs;
  for (int b = 0; b < 16; ++b)
    for (int k = 1; k < 64; ++k) EXPECT_EQ(c[size_t(b) * 64 + size_t(k)], (b == 13 && k == 1) ? 1 : 0) << b << " " << k;
}

}  // namespace
}  // namespace rasterkit::jpeg

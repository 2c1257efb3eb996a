/*
 * Checks the JPEG decoder against libjpeg on streams made by command-line encoders. Each case
 * turns one small source image into a JPEG through a shell pipeline, then compares quantised
 * coefficients one by one, where a difference cannot hide behind rounding. Cases with a
 * non-negative tolerance also decode to pixels and compare those with djpeg's output. The
 * coefficient check returns text, so a failure names the first differing block.
 */
#include "rasterkit/jpegx/jpegx.hpp"

#include <gtest/gtest.h>
// libjpeg's C API, for its coefficients.
#include <csetjmp>
#include <cstdio>
extern "C" {
#include <jpeglib.h>
}

#include <string>
#include <vector>

#include "rasterkit/format/format.hpp"
#include "rasterkit/jpegx/decoder.hpp"
#include "rasterkit/platform/codecs.hpp"
#include "rasterkit/testsupport/peer.hpp"

namespace rasterkit::jpegx {
namespace {

using Bytes = std::vector<uint8_t>;

// libjpeg's coefficients of each component: blocks row by row over the
// blocks that cover the component, each in natural order.
struct Coefs {
  std::vector<int> bw, bh;
  std::vector<std::vector<int16_t>> blocks;
};

struct JErr {
  // Must stay the first member: the error handler gets a pointer to this and casts it back to JErr
  // to reach jump.
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
};

bool libjpegCoefficients(const Bytes& data, Coefs& out) {
  jpeg_decompress_struct cinfo;
  JErr err;
  cinfo.err = jpeg_std_error(&err.mgr);
  // libjpeg's default error_exit ends the process; this one jumps back to the setjmp below, so a
  // bad stream becomes a false return.
  err.mgr.error_exit = [](j_common_ptr c) { std::longjmp(reinterpret_cast<JErr*>(c->err)->jump, 1); };
  if (setjmp(err.jump)) {
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, data.data(), static_cast<unsigned long>(data.size()));
  jpeg_read_header(&cinfo, TRUE);
  // Reads every scan and stops before dequantisation and the inverse DCT, so the values are those
  // the entropy decoder produced.
  jvirt_barray_ptr* arrays = jpeg_read_coefficients(&cinfo);
  for (int c = 0; c < cinfo.num_components; ++c) {
    const jpeg_component_info& ci = cinfo.comp_info[c];
    out.bw.push_back(int(ci.width_in_blocks));
    out.bh.push_back(int(ci.height_in_blocks));
    std::vector<int16_t> all;
    for (JDIMENSION by = 0; by < ci.height_in_blocks; ++by) {
      // Asks for one block row, read-only, so row[0] is block row by.
      JBLOCKARRAY row = cinfo.mem->access_virt_barray(reinterpret_cast<j_common_ptr>(&cinfo), arrays[c], by, 1, FALSE);
      for (JDIMENSION bx = 0; bx < ci.width_in_blocks; ++bx)
        for (int k = 0; k < 64; ++k) all.push_back(int16_t(row[0][bx][k]));
    }
    out.blocks.push_back(std::move(all));
  }
  // Releases the coefficient arrays, so the copying has to be done by now.
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  return true;
}

// Our coefficients against libjpeg's: "" when equal, else the first difference.
std::string compareCoefficients(const Bytes& data) {
  Coefs want;
  if (!libjpegCoefficients(data, want)) return "libjpeg cannot read the stream";
  auto d = detail::decodeCoefficients(data);
  if (!d) return "ours: " + d.error().Text();
  if ((*d)->comps.size() != want.blocks.size()) return "component counts differ";
  for (size_t c = 0; c < want.blocks.size(); ++c) {
    const auto& comp = (*d)->comps[c];
    // The bounds are libjpeg's block counts; padding blocks our decoder may hold beyond them are
    // not compared.
    for (int by = 0; by < want.bh[c]; ++by)
      for (int bx = 0; bx < want.bw[c]; ++bx)
        for (int i = 0; i < 64; ++i) {
          // Ours are stored in zigzag order and libjpeg's in natural order, so only the other side
          // goes through kZigzag: i = 2 is compared with natural position 8. Each side uses its
          // own row width as stride.
          const int16_t ours = comp.coefs[(size_t(by) * size_t(comp.bw) + size_t(bx)) * 64 + size_t(i)];
          const int16_t theirs = want.blocks[c][(size_t(by) * size_t(want.bw[c]) + size_t(bx)) * 64 + detail::kZigzag[size_t(i)]];
          if (ours != theirs)
            return "component " + std::to_string(c) + " block (" + std::to_string(bx) + "," + std::to_string(by) +
                   ") zigzag " + std::to_string(i) + ": libjpeg " + std::to_string(theirs) + " ours " + std::to_string(ours);
        }
  }
  return "";
}

struct PeerCase {
  std::string name;
  std::string make;  // a shell command writing the JPEG to standard output from $S (a PPM)
  int tolerance = 2;  // pixels against djpeg -dct float; -1: coefficients only
};
// GoogleTest finds this by argument-dependent lookup and prints the case's name in failure
// messages.
void PrintTo(const PeerCase& c, std::ostream* os) { *os << c.name; }

class LibjpegPeer : public testing::TestWithParam<PeerCase> {
 protected:
  peer::Scratch dir;
};

TEST_P(LibjpegPeer, CoefficientsAndPixels) {
  const auto& c = GetParam();
  const std::string S = dir.path("src.ppm"), J = dir.path("x.jpg");
  // The "!" forces the exact size. Neither side is a multiple of 8, so edge blocks are partial: at
  // full sampling 83x61 takes 11x8 blocks.
  peer::run("convert rose: -resize 83x61! -depth 8 ppm:- > " + S);
  std::string cmd = c.make;
  for (size_t at; (at = cmd.find("$S")) != std::string::npos;) cmd.replace(at, 2, S);
  // The redirection binds to the last command of a pipeline, so the jpegtran cases keep jpegtran's
  // output.
  peer::run(cmd + " > " + J);
  const Bytes data = peer::readAll(J);
  // Stops here when a tool wrote nothing or next to nothing.
  ASSERT_GT(data.size(), 100u);
  EXPECT_EQ(compareCoefficients(data), "");
  if (c.tolerance < 0) return;
  auto img = Decode(data);
  ASSERT_TRUE(img) << img.error().Text();
  const auto want = peer::parse(peer::run("djpeg -dct float -pnm " + J));
  auto got = peer::parse(testsupport::WritePNM(**img));
  peer::expectClose(want, got, c.tolerance, true, false, c.name);
}

// Entries without a third value get the default tolerance of 2. Names become test name suffixes,
// so they must be unique and use only letters, digits and underscores.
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

}  // namespace
}  // namespace rasterkit::jpegx

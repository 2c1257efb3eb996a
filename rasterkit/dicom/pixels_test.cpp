// Frames of every transfer syntax against the peers' decompressed files:
// pydicom's compressed samples and our own images compressed by dcmtk and
// gdcm, cell by cell; the description checks and the decoders' refusals.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "rasterkit/dicom/dicom.hpp"
#include "rasterkit/dicom/testsupport/peerfiles.hpp"
#include "rasterkit/dicom/testsupport/files.hpp"
#include "rasterkit/format/format.hpp"
#include "rasterkit/testsupport/peer.hpp"

namespace rasterkit::dicom {
namespace {

// The values of one frame, free of cell layout, so that files stored in different ways can be
// compared. On failure err holds the reason and v stays empty.
struct Samples {
  pixelInfo p;
  std::vector<int64_t> v;  // pixel by pixel, sample by sample
  std::string err;
};

// Every sample of frame i of a file, read from its cells.
Samples frameSamples(const std::string& path, int frame) {
  Samples s;
  auto bytes = format::ReadFile(path);
  if (!bytes) return {{}, {}, bytes.error().Text()};
  auto f = File::Open(std::make_shared<const std::vector<uint8_t>>(std::move(*bytes)), {});
  if (!f) return {{}, {}, f.error().Text()};
  auto rec = (*f)->cells(frame);
  if (!rec) return {{}, {}, rec.error().Text()};
  const auto& d = (*rec)->f;
  // There are no cells to compare in a finished image, so it is reported as an error and fails the
  // case instead of passing with nothing checked.
  if (d.img) return {{}, {}, "a finished image"};
  s.p = d.p;
  const size_t n = size_t(d.p.rows) * size_t(d.p.cols), spp = size_t(d.p.spp);
  auto cells = d.pix.view;
  for (size_t i = 0; i < n; ++i)
    for (size_t k = 0; k < spp; ++k) {
      // Cell index in either layout: for 4 pixels of 3 samples, sample 2 of pixel 1 is cell 2 × 4
      // + 1 = 9 when planar and 1 × 3 + 2 = 5 when interleaved.
      const size_t c = d.p.planar ? k * n + i : i * spp + k;
      int64_t v = 0;
      switch (d.p.bitsAllocated) {
        case 8: v = cells[c]; break;
        case 16:
          // Our cells and the peer's may differ in byte order, so each side is read by its own
          // description.
          v = d.order == ByteOrder::Little ? cells[2 * c] | cells[2 * c + 1] << 8 : cells[2 * c] << 8 | cells[2 * c + 1];
          break;
        case 32:
          for (int b = 0; b < 4; ++b)
            v |= int64_t(cells[4 * c + size_t(d.order == ByteOrder::Little ? b : 3 - b)]) << (8 * b);
          break;
        // One-bit cells are packed from the lowest bit up: cell 10 is bit 2 of byte 1.
        default: v = (cells[c / 8] >> (c % 8)) & 1;
      }
      // Only the stored bits carry the sample.
      const int shift = d.p.highBit - d.p.bitsStored + 1;
      v = (v >> shift) & ((int64_t(1) << d.p.bitsStored) - 1);
      // Sign extension from the stored depth: the 12-bit value 4094 has its top bit set and
      // becomes 4094 - 4096 = -2.
      if (d.p.isSigned && (v >> (d.p.bitsStored - 1)) & 1) v -= int64_t(1) << d.p.bitsStored;
      s.v.push_back(v);
    }
  return s;
}

// Compares the first frames of two files, letting values differ by up to tol. Both sides go
// through frameSamples, so the peer's file is read by our own reader as native data.
void expectSameSamples(const std::string& ours, const std::string& peers, int frames, int tol,
                       const std::string& what) {
  for (int i = 0; i < frames; ++i) {
    auto a = frameSamples(ours, i), b = frameSamples(peers, i);
    // ASSERT_EQ leaves this helper at once, so a frame that can't be read is not compared and the
    // later ones are skipped.
    ASSERT_EQ(a.err, "") << what << " frame " << i;
    ASSERT_EQ(b.err, "") << what << " (peer) frame " << i;
    EXPECT_EQ(a.p.rows, b.p.rows) << what;
    EXPECT_EQ(a.p.cols, b.p.cols) << what;
    // Must come before the loop, which indexes both vectors by the length of the first.
    ASSERT_EQ(a.v.size(), b.v.size()) << what;
    int bad = 0;
    // Stops after five differences in a frame, to keep the log short when a whole frame is wrong.
    for (size_t k = 0; k < a.v.size() && bad < 5; ++k)
      if (std::abs(a.v[k] - b.v[k]) > tol) {
        ++bad;
        ADD_FAILURE() << what << " frame " << i << " sample " << k << ": " << a.v[k] << " vs " << b.v[k];
      }
  }
}

// One compressed input and the command that decompresses it. The last two members have defaults,
// so rows for lossless single frames leave them out.
struct PeerCase {
  std::string name;
  std::string file;    // pydicom file, or "make:KIND:COMPRESSOR" (testfiles::input)
  std::string decomp;  // the peer's decompressor: "dcmdrle", "gdcmconv --raw", ...
  int frames = 1;
  // Largest difference allowed per sample; 0 asks for exact equality, and the lossy rows use 1.
  int tol = 0;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case's name in place
// of its raw bytes.
void PrintTo(const PeerCase& c, std::ostream* os) { *os << c.name; }

class PeerCells : public testing::TestWithParam<PeerCase> {};

// Decompresses the input with the peer's tool into a scratch directory, then expects our decoder
// to read the same values from the compressed input as from that file.
TEST_P(PeerCells, CellsMatchThePeersDecompressedFile) {
  const auto& c = GetParam();
  peer::Scratch dir;
  const std::string in = testfiles::input(dir, c.file);
  const std::string out = dir.path("peer.dcm");
  // The tool takes the input path and then the output path; options such as "--raw" belong to
  // c.decomp and so come first.
  peer::run(c.decomp + " " + in + " " + out + " 2>&1");
  expectSameSamples(in, out, c.frames, c.tol, c.name);
}

// Fields are given by position, so a tolerance needs the frame count before it: "1, 1" means one
// frame and a tolerance of 1, while a lone 3 means three frames.
const PeerCase peerCases[] = {
    {"MR_small_RLE", "MR_small_RLE.dcm", "dcmdrle"},
    {"SC_rgb_rle", "SC_rgb_rle.dcm", "dcmdrle"},
    {"SC_rgb_rle_16bit", "SC_rgb_rle_16bit.dcm", "dcmdrle"},
    {"SC_rgb_rle_32bit", "SC_rgb_rle_32bit.dcm", "dcmdrle"},
    {"SC_rgb_rle_2frame", "SC_rgb_rle_2frame.dcm", "dcmdrle", 2},
    {"SC_rgb_rle_16bit_2frame", "SC_rgb_rle_16bit_2frame.dcm", "dcmdrle", 2},
    {"SC_rgb_rle_32bit_2frame", "SC_rgb_rle_32bit_2frame.dcm", "dcmdrle", 2},
    {"rtdose_rle", "rtdose_rle.dcm", "dcmdrle", 15},
    {"MR_small_jpeg_ls_lossless", "MR_small_jpeg_ls_lossless.dcm", "dcmdjpls"},
    {"MR_small_jp2klossless", "MR_small_jp2klossless.dcm", "gdcmconv --raw"},
    {"GDCMJ2K_TextGBR", "GDCMJ2K_TextGBR.dcm", "gdcmconv --raw"},
    {"SC_rgb_jpeg_gdcm", "SC_rgb_jpeg_gdcm.dcm", "dcmdjpeg"},
    {"dcmcrle_g8", "make:g8:dcmcrle", "dcmdrle"},
    {"dcmcrle_g12", "make:g12:dcmcrle", "dcmdrle"},
    {"dcmcrle_g3f", "make:g3f:dcmcrle", "dcmdrle", 3},
    {"dcmcrle_rgb", "make:rgb:dcmcrle", "dcmdrle"},
    // gdcmconv --rle stops on an assertion for 8-bit images of an odd pixel count.
    {"gdcm_rle_g12", "make:g12:gdcmconv --rle", "gdcmconv --raw"},
    {"gdcm_rle_g3f", "make:g3f:gdcmconv --rle", "gdcmconv --raw", 3},
    {"gdcm_j2k_g8", "make:g8:gdcmconv --j2k", "gdcmconv --raw"},
    {"gdcm_j2k_g12", "make:g12:gdcmconv --j2k", "gdcmconv --raw"},
    {"gdcm_j2k_g3f", "make:g3f:gdcmconv --j2k", "gdcmconv --raw", 3},
    {"gdcm_j2k_rgb", "make:rgb:gdcmconv --j2k", "gdcmconv --raw"},
    {"gdcm_jpegls_g12", "make:g12:gdcmconv --jpegls", "gdcmconv --raw"},
    {"gdcm_jpegls_g3f", "make:g3f:gdcmconv --jpegls", "gdcmconv --raw", 3},
    {"gdcm_jpegls_rgb", "make:rgb:gdcmconv --jpegls", "gdcmconv --raw"},
    {"dcmcjpls_el_g8", "make:g8:dcmcjpls +el", "dcmdjpls"},
    {"dcmcjpls_el_g12", "make:g12:dcmcjpls +el", "dcmdjpls"},
    {"dcmcjpls_en_g12", "make:g12:dcmcjpls +en", "dcmdjpls"},
    {"dcmcjpls_en_g3f", "make:g3f:dcmcjpls +en", "dcmdjpls", 3},
    {"dcmcjpls_el_rgb", "make:rgb:dcmcjpls +el", "dcmdjpls"},
    {"dcmcjpeg_sv1_g8", "make:g8:dcmcjpeg +el +sv 1", "dcmdjpeg"},
    {"dcmcjpeg_sv4_g12", "make:g12:dcmcjpeg +el +sv 4", "dcmdjpeg"},
    {"dcmcjpeg_sv7_g3f", "make:g3f:dcmcjpeg +el +sv 7", "dcmdjpeg", 3},
    {"dcmcjpeg_sv6_rgb", "make:rgb:dcmcjpeg +el +sv 6", "dcmdjpeg"},
    // Lossy frames: within one step of the peer.
    {"JPGExtended", "JPGExtended.dcm", "dcmdjpeg", 1, 1},
    {"dcmcjpeg_ee_g12", "make:g12:dcmcjpeg +ee", "dcmdjpeg", 1, 1},
    {"dcmcjpeg_eb_g8", "make:g8:dcmcjpeg +eb", "dcmdjpeg", 1, 1},
    {"dcmcjpeg_eb_g3f", "make:g3f:dcmcjpeg +eb", "dcmdjpeg", 3, 1},
    {"J2KI_693", "693_J2KI.dcm", "gdcmconv --raw", 1, 1},
    {"gdcm_j2k_lossy_g12", "make:g12:gdcmconv --j2k --lossy", "gdcmconv --raw", 1, 1},
};

// The case name becomes part of the test name, so it must be unique and made of letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Dicom, PeerCells, testing::ValuesIn(peerCases),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace rasterkit::dicom

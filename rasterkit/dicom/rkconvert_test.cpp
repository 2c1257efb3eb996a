// rkconvert with DICOM: frames and windows against dcmj2pnm, and files
// written by --encode dicom read back by rkconvert and dcm2pnm.
#include <gtest/gtest.h>

#include <string>

#include "rasterkit/dicom/testsupport/peerfiles.hpp"
#include "rasterkit/testsupport/peer.hpp"

#ifdef RKCONVERT
namespace rasterkit::dicom {
namespace {

// The build passes the program's path as a string macro; without it the tests in this source are
// left out.
const std::string rk = RKCONVERT;

// Both programs count frames from 1, so the same number is given to each. Frames of g3f differ by
// an offset of 40 before wrapping to a byte, so picking the wrong one shows.
TEST(DicomRkconvert, FramesAndWindowsMatchDcmj2pnm) {
  peer::Scratch dir;
  const std::string g3f = testfiles::source(dir, "g3f"), g12 = testfiles::source(dir, "g12");
  struct Row {
    const char* what;
    // ours and peers hold the same request in each program's own options.
    std::string in, ours, peers;
  } rows[] = {
      {"frame 2", g3f, "--frame 2", "+F 2"},
      {"frame 3", g3f, "--frame 3", "+F 3"},
      {"linear window", g12, "--window 2000,1500", "+Ww 2000 1500"},
      {"sigmoid window", g12, "--window 2000,1500,sigmoid", "+Ww 2000 1500 +Wfs"},
      {"frame and window", g3f, "--frame 2 --window 100,80,LINEAR", "+F 2 +Ww 100 80"},
  };
  for (const auto& r : rows) {
    // The names are reused for each row, so both commands must write their output before the
    // comparison reads it.
    const std::string ours = dir.path("ours.pnm"), peers = dir.path("peer.pnm");
    peer::run(rk + " " + r.ours + " " + r.in + " " + ours);
    peer::run("dcmj2pnm +op " + r.peers + " " + r.in + " " + peers);
    peer::expectClose(peer::parse(peer::readAll(peers)), peer::parse(peer::readAll(ours)), 1, true, false, r.what);
  }
}

TEST(DicomRkconvert, RefusalsSayWhy) {
  peer::Scratch dir;
  const std::string g3f = testfiles::source(dir, "g3f"), png = dir.path("x.png");
  // The last row needs a valid picture that isn't DICOM, so that the options are refused and not
  // the input.
  peer::run("convert -size 4x3 xc:red " + png);
  struct Row {
    std::string args, err;
  } rows[] = {
      {"--frame 4 " + g3f, "dicom: frame 4 of 3\n"},
      {"--frame 0 " + g3f, "rkconvert: --frame wants a number from 1\n"},
      {"--window 40 " + g3f, "rkconvert: --window wants CENTRE,WIDTH or CENTRE,WIDTH,FUNCTION\n"},
      {"--frame 1 " + png, "rkconvert: --frame and --window are for DICOM input\n"},
  };
  for (const auto& r : rows) {
    int rc = 0;
    // Error output joins the captured text, and the exit status comes back through rc.
    auto out = peer::run(rk + " " + r.args + " " + dir.path("out.pnm") + " 2>&1", &rc);
    EXPECT_EQ(rc, 1) << r.args;
    // The text is compared whole, newline included, so an extra line of output also fails the row.
    EXPECT_EQ(std::string(out.begin(), out.end()), r.err) << r.args;
  }
}

TEST(DicomRkconvert, EncodedFilesReadBack) {
  peer::Scratch dir;
  struct Row {
    const char* what;
    // Each command ends in a format prefix such as PNG: and the path is appended directly to it,
    // so it must not end in a space. The fixed seed keeps the plasma picture repeatable.
    std::string make;
  } rows[] = {{"grey", "convert -size 33x21 gradient:black-white -depth 8 -type Grayscale -define png:color-type=0 PNG:"},
              {"colour", "convert -size 33x21 -seed 3 plasma:fractal -depth 8 PNG24:"}};
  for (const auto& r : rows) {
    const std::string png = dir.path("in.png"), dcm = dir.path("out.dcm");
    const std::string ours = dir.path("ours.pnm"), peers = dir.path("peer.pnm");
    peer::run(r.make + png);
    peer::run(rk + " --encode dicom " + png + " " + dcm);
    peer::run(rk + " " + dcm + " " + ours);
    peer::run("dcm2pnm +op " + dcm + " " + peers);
    // The reference is the source PNG read by a third program, so an error shared by our encoder
    // and decoder still shows.
    auto in = peer::parse(peer::run("convert " + png + " -depth 8 pnm:-"));
    // The tolerance is 0 because 8-bit samples must come back unchanged from both readers.
    peer::expectClose(in, peer::parse(peer::readAll(ours)), 0, true, false, r.what);
    peer::expectClose(in, peer::parse(peer::readAll(peers)), 0, true, false, r.what);
    auto cfg = peer::run(rk + " --config " + dcm);
    // Colour files report rgba though the source has no alpha, which matches the RGBA image that
    // rendering makes for colour.
    EXPECT_EQ(std::string(cfg.begin(), cfg.end()),
              std::string("dicom 33x21 ") + (std::string(r.what) == "grey" ? "gray" : "rgba") + "\n");
  }
}

}  // namespace
}  // namespace rasterkit::dicom
#endif

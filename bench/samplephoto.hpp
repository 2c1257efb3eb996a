// The codec benchmarks' photo: glymur's 2592 × 1456 sample nemo.jp2 (which
// scripts/install-deps unpacks into build-samples/) turned into a PPM by
// ImageMagick. Where either is missing the benchmark draws its own
// photo-like picture of the same size instead, and says so.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace benchsupport {

inline bool samplePhotoPPM(const std::filesystem::path& out) {
  const std::filesystem::path jp2 =
      std::filesystem::path(QD_SAMPLES_DIR) / "python3-glymur/usr/lib/python3/dist-packages/glymur/data/nemo.jp2";
  if (!std::filesystem::exists(jp2)) {
    std::fprintf(stderr, "no %s: a generated photo is decoded instead\n", jp2.c_str());
    return false;
  }
  const std::string cmd = "convert '" + jp2.string() + "' 'ppm:" + out.string() + "' 2>/dev/null";
  if (std::system(cmd.c_str()) != 0) {
    std::fprintf(stderr, "ImageMagick could not turn nemo.jp2 into a PPM: a generated photo is decoded instead\n");
    return false;
  }
  return true;
}

}  // namespace benchsupport

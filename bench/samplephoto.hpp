// The codec benchmarks' photo: glymur's 2592 × 1456 sample nemo.jp2 (which
// scripts/install-deps unpacks into build-samples/) turned into a PPM by
// ImageMagick. Where either is missing the benchmark draws its own
// photo-like picture of the same size instead, and says so.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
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

// The picture used where nemo.jp2 is missing: smooth colour fields with
// fine grain, so that run-length coders find few runs, as in a real photo.
inline std::string generatedPPM(int w, int h) {
  std::string s = "P6\n" + std::to_string(w) + " " + std::to_string(h) + "\n255\n";
  uint32_t seed = 12345;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      seed = seed * 1664525u + 1013904223u;
      const int grain = int(seed >> 28) - 8;
      const double fx = double(x) / w, fy = double(y) / h;
      const int v[3] = {int(128 + 100 * std::sin(6 * fx + 2 * fy)) + grain, int(120 + 90 * std::cos(4 * fy - 3 * fx)) + grain,
                        int(110 + 80 * std::sin(9 * fx * fy + 1)) + grain};
      for (int c : v) s.push_back(char(std::clamp(c, 0, 255)));
    }
  return s;
}

}  // namespace benchsupport

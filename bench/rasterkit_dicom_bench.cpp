// DICOM speed: Encode of a 2592 × 1456 RGB picture (11 MB of pixel data),
// then parse of that file as written (explicit VR), and as dcmconv rewrites
// it big-endian and deflated, each with its frame taken (native pixels are
// a view, so only the deflated file costs more than the element walk);
// beside dcmconv +te reading the same files and writing them back
// (start-up, measured on a 1 × 1 file, taken off). Each figure is the
// fastest of several runs after a warm-up.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "rasterkit/dicom/dataset.hpp"
#include "rasterkit/dicom/encode.hpp"
#include "rasterkit/image/image.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kWidth = 2592, kHeight = 1456;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

template <class F>
double fastest(F f, int n) {
  if (!f()) return -1;
  double best = -1;
  for (int i = 0; i < n; ++i) {
    auto t0 = Clock::now();
    if (!f()) return -1;
    double s = seconds(Clock::now() - t0);
    if (best < 0 || s < best) best = s;
  }
  return best;
}

void writeFile(const std::string& p, const std::vector<uint8_t>& d) {
  std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(d.data()), std::streamsize(d.size()));
}

std::vector<uint8_t> readFile(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), {}};
}

std::shared_ptr<rasterkit::image::RGBA> picture(int w, int h) {
  auto img = rasterkit::image::RGBA::New(rasterkit::image::Rect(0, 0, w, h));
  uint32_t seed = 12345;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      seed = seed * 1664525u + 1013904223u;
      img->Set(x, y, {uint8_t(x * 255 / w), uint8_t(y * 255 / h), uint8_t(seed >> 24), 255});
    }
  return img;
}

}  // namespace

int main() {
  char tmpl[] = "/tmp/rasterkit_dicom_bench.XXXXXX";
  fs::path dir = mkdtemp(tmpl);
  auto path = [&](const std::string& n) { return (dir / n).string(); };
  const double mb = double(kWidth) * kHeight * 3 / 1e6;

  auto img = picture(kWidth, kHeight);
  std::vector<uint8_t> file;
  double enc = fastest(
      [&] {
        file.clear();
        return !rasterkit::dicom::Encode(file, *img);
      },
      5);
  std::printf("Encode, ours: %.1f ms (%.0f MB/s of pixel data)\n", enc * 1e3, mb / enc);
  writeFile(path("photo.dcm"), file);
  std::vector<uint8_t> tiny;
  if (rasterkit::dicom::Encode(tiny, *picture(1, 1))) return 1;
  writeFile(path("tiny.dcm"), tiny);

  const bool tools = std::system("command -v dcmconv >/dev/null 2>&1") == 0;
  struct Variant {
    const char* name;
    const char* option;  // dcmconv option that makes the file, or none
  };
  const Variant variants[] = {{"explicit VR little-endian", nullptr}, {"explicit VR big-endian", "+tb"}, {"deflated", "+td"}};
  for (const auto& v : variants) {
    std::string in = path("photo.dcm"), small = path("tiny.dcm");
    if (v.option) {
      if (!tools) continue;
      std::string o = v.option;
      in = path("photo" + o.substr(1) + ".dcm"), small = path("tiny" + o.substr(1) + ".dcm");
      if (std::system(("dcmconv " + o + " " + path("photo.dcm") + " " + in).c_str()) != 0 ||
          std::system(("dcmconv " + o + " " + path("tiny.dcm") + " " + small).c_str()) != 0)
        return 1;
    }
    auto bytes = readFile(in);
    rasterkit::dicom::pixelInfo p{.rows = kHeight, .cols = kWidth, .spp = 3, .photometric = "RGB", .bitsAllocated = 8};
    double ours = fastest(
        [&] {
          auto ds = rasterkit::dicom::parse(bytes, false);
          return ds && ds->frame(p, 0).has_value();
        },
        9);
    std::printf("parse + frame (%s), ours: %.1f µs for %.1f MB\n", v.name, ours * 1e6, double(bytes.size()) / 1e6);
    if (!tools) continue;
    double tool = fastest([&] { return std::system(("dcmconv +te " + in + " " + path("out.dcm")).c_str()) == 0; }, 5);
    double startup =
        fastest([&] { return std::system(("dcmconv +te " + small + " " + path("out.dcm")).c_str()) == 0; }, 5);
    std::printf("read and write (%s), dcmconv +te: %.1f ms; less start-up: %.1f ms\n", v.name, tool * 1e3,
                (tool - startup) * 1e3);
  }
  fs::remove_all(dir);
  return 0;
}

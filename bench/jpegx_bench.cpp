// Extended JPEG: the 2592 × 1456 photo coded by cjpeg -quality 90 (4:2:0)
// as baseline, progressive (SOF2), arithmetic (SOF9) and arithmetic
// progressive (SOF10), decoded in one process by rasterkit::jpeg (and the baseline by
// the "jpeg" entry: the platform decoder's planes and Smooth) beside
// libjpeg-turbo decoding the same bytes to RGB (ISLOW, fancy upsampling).
// Figures are pixels a second (items/s).
//
// Every decode of ours returns a new image, while the reference writes into
// one reused buffer: the allocator is told to keep freed memory (no mmap for
// large blocks, no trimming), so both sides are timed without the kernel's
// cost of faulting fresh pages in, which on a virtual machine can exceed the
// decoding itself.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/samplephoto.hpp"
#include "rasterkit/entries.hpp"
#include "rasterkit/jpeg/jpeg.hpp"
#include "rasterkit/jpeg/testsupport/libjpeg.hpp"

namespace {

namespace fs = std::filesystem;

std::vector<uint8_t> readAll(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), {}};
}

struct Files {
  int w = 2592, h = 1456;
  std::vector<uint8_t> baseline, progressive, arithmetic, both;
  Files() {
    const fs::path dir = fs::temp_directory_path() / ("jpegx_bench_" + std::to_string(getpid()));
    fs::create_directories(dir);
    const fs::path ppm = dir / "photo.ppm";
    if (!benchsupport::samplePhotoPPM(ppm)) std::ofstream(ppm, std::ios::binary) << benchsupport::generatedPPM(w, h);
    auto make = [&](const std::string& opts, const char* name) {
      const fs::path out = dir / name;
      std::system(("cjpeg -quality 90 " + opts + " '" + ppm.string() + "' > '" + out.string() + "'").c_str());
      return readAll(out);
    };
    baseline = make("", "b.jpg");
    progressive = make("-progressive", "p.jpg");
    arithmetic = make("-arithmetic", "a.jpg");
    both = make("-arithmetic -progressive", "ap.jpg");
    fs::remove_all(dir);
  }
};

const Files& files() {
  static Files f;
  return f;
}

// libjpeg-turbo to RGB with its defaults (ISLOW, fancy upsampling).
bool turbo(const std::vector<uint8_t>& data, std::vector<uint8_t>& rgb) {
  return rasterkit::jpeg::libjpegpeer::Decompress(data, [&](jpeg_decompress_struct& cinfo) {
    cinfo.out_color_space = JCS_RGB;
    jpeg_start_decompress(&cinfo);
    const size_t stride = size_t(cinfo.output_width) * 3;
    rgb.resize(stride * cinfo.output_height);
    while (cinfo.output_scanline < cinfo.output_height) {
      JSAMPROW row = rgb.data() + stride * cinfo.output_scanline;
      jpeg_read_scanlines(&cinfo, &row, 1);
    }
  });
}

void Turbo(benchmark::State& st, const std::vector<uint8_t> Files::*which) {
  const auto& f = files();
  std::vector<uint8_t> rgb;
  for (auto _ : st) {
    if (!turbo(f.*which, rgb)) st.SkipWithError("libjpeg-turbo failed");
    benchmark::DoNotOptimize(rgb.data());
  }
  st.SetItemsProcessed(int64_t(st.iterations()) * f.w * f.h);
}

void Jpegx(benchmark::State& st, const std::vector<uint8_t> Files::*which) {
  const auto& f = files();
  for (auto _ : st) {
    auto img = rasterkit::jpeg::Decode(f.*which);
    if (!img) st.SkipWithError(img.error().Text().c_str());
    benchmark::DoNotOptimize(img);
  }
  st.SetItemsProcessed(int64_t(st.iterations()) * f.w * f.h);
}

void Entry(benchmark::State& st, const std::vector<uint8_t> Files::*which) {
  const auto& f = files();
  for (auto _ : st) {
    auto img = rasterkit::decodeJPEG(f.*which);
    if (!img) st.SkipWithError(img.error().Text().c_str());
    benchmark::DoNotOptimize(img);
  }
  st.SetItemsProcessed(int64_t(st.iterations()) * f.w * f.h);
}

BENCHMARK_CAPTURE(Turbo, baseline, &Files::baseline)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Entry, baseline, &Files::baseline)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Turbo, progressive, &Files::progressive)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Jpegx, progressive, &Files::progressive)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Turbo, arithmetic, &Files::arithmetic)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Jpegx, arithmetic, &Files::arithmetic)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Turbo, arithmetic_progressive, &Files::both)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Jpegx, arithmetic_progressive, &Files::both)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  mallopt(M_MMAP_THRESHOLD, 1 << 30);
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

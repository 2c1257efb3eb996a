// JPEG-LS: DecodeImage beside CharLS's decoder, in the same process, on the
// same streams (made by CharLS): the 2592 × 1456 photo as 8-bit RGB with
// line interleave (ILV 1) and sample interleave (ILV 2), and as 12-bit grey
// (ppmtopgm | pamdepth 4095). Figures are pixels a second (items/s).
//
// The photo is glymur's nemo.jp2 (samplephoto.hpp); without it a generated
// picture of the same size with fine grain is used.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/samplephoto.hpp"
#include "rasterkit/jpegls/testsupport/charls.hpp"
#include "rasterkit/jpegls/jpegls.hpp"
#include "rasterkit/testsupport/pnm.hpp"

namespace {

namespace fs = std::filesystem;
using rasterkit::jpegls::charlspeer::Params;

std::vector<uint8_t> readAll(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  // The empty braces are the end-of-stream iterator, so the vector takes the whole file; one that
  // can't be opened gives an empty vector.
  return {std::istreambuf_iterator<char>(f), {}};
}

struct Photo {
  int w = 2592, h = 1456;
  std::vector<uint16_t> rgb;   // three planes, 8 bits
  std::vector<uint16_t> grey;  // one plane, 12 bits
};

Photo load() {
  Photo ph;
  const fs::path dir = fs::temp_directory_path() / ("jpegls_bench_" + std::to_string(getpid()));
  fs::create_directories(dir);
  // The shell command runs only once photo.ppm is written. A pipeline's status is that of its last
  // command, so 0 speaks for pamdepth alone, and the parsed result is tested again below.
  bool ok = benchsupport::samplePhotoPPM(dir / "photo.ppm") &&
            std::system(("ppmtopgm '" + (dir / "photo.ppm").string() + "' | pamdepth 4095 > '" +
                         (dir / "grey.pgm").string() + "' 2>/dev/null")
                            .c_str()) == 0;
  if (ok) {
    auto rgb = rasterkit::testsupport::ParseNetpbm(readAll(dir / "photo.ppm"));
    auto grey = rasterkit::testsupport::ParseNetpbm(readAll(dir / "grey.pgm"));
    if (rgb && grey && rgb->Depth == 3 && grey->MaxVal == 4095) {
      ph.w = rgb->Width, ph.h = rgb->Height;
      const size_t n = size_t(ph.w) * size_t(ph.h);
      ph.rgb.resize(3 * n);
      // Turns interleaved samples into planes: with n = 3773952, the green of pixel 0 moves from
      // index 1 to index 3773952.
      for (size_t i = 0; i < n; ++i)
        for (size_t c = 0; c < 3; ++c) ph.rgb[c * n + i] = rgb->Samples[3 * i + c];
      ph.grey = grey->Samples;
    }
  }
  fs::remove_all(dir);
  // An empty rgb stands for any failure above. The size is set only where rgb is filled, so the
  // defaults still hold here.
  if (ph.rgb.empty()) {
    const size_t n = size_t(ph.w) * size_t(ph.h);
    ph.rgb.resize(3 * n);
    ph.grey.resize(n);
    uint32_t seed = 12345;
    for (int y = 0; y < ph.h; ++y)
      for (int x = 0; x < ph.w; ++x) {
        seed = seed * 1664525u + 1013904223u;
        // The top four bits give 0 to 15, so grain runs from -8 to 7; the fixed seed repeats the
        // same picture on each run.
        const int grain = int(seed >> 28) - 8;
        const double fx = double(x) / ph.w, fy = double(y) / ph.h;
        const size_t i = size_t(y) * size_t(ph.w) + size_t(x);
        const int v[3] = {int(128 + 100 * std::sin(6 * fx + 2 * fy)) + grain,
                          int(120 + 90 * std::cos(4 * fy - 3 * fx)) + grain,
                          int(110 + 80 * std::sin(9 * fx * fy + 1)) + grain};
        for (size_t c = 0; c < 3; ++c) ph.rgb[c * n + i] = uint16_t(std::clamp(v[c], 0, 255));
        // The channels' mean times 16 takes 8 bits to 12. Pixel 0 has grain -8 and channels 120,
        // 202 and 169, so 491 * 16 / 3 = 2618.
        ph.grey[i] = uint16_t(std::clamp((v[0] + v[1] + v[2]) * 16 / 3, 0, 4095));
      }
  }
  return ph;
}

struct Streams {
  int w, h;
  std::vector<uint8_t> ilv1, ilv2, grey12;
  Streams() {
    Photo ph = load();
    w = ph.w, h = ph.h;
    Params p;
    p.width = w, p.height = h, p.bits = 8, p.comps = 3;
    p.ilv = 1;
    ilv1 = rasterkit::jpegls::charlspeer::encode(ph.rgb, p);
    p.ilv = 2;
    ilv2 = rasterkit::jpegls::charlspeer::encode(ph.rgb, p);
    // p is reused: width and height carry over, but the settings left from the RGB streams must be
    // replaced for the single grey plane.
    p.ilv = 0, p.comps = 1, p.bits = 12;
    grey12 = rasterkit::jpegls::charlspeer::encode(ph.grey, p);
  }
};

// Loading and encoding happen once, on the first call. Both benchmarks call this before their
// timing loop, which keeps that cost out of the figures.
const Streams& streams() {
  static Streams s;
  return s;
}

// A pointer to member lets the registrations below name a stream without building Streams at
// program start.
void Ours(benchmark::State& st, const std::vector<uint8_t> Streams::*which) {
  const auto& s = streams();
  for (auto _ : st) {
    auto img = rasterkit::jpegls::DecodeImage(s.*which);
    if (!img) st.SkipWithError(img.error().Text().c_str());
    benchmark::DoNotOptimize(img);
  }
  // Counts pixels, not samples, so RGB and grey share a scale. The product must be 64-bit: 570
  // iterations of 3773952 pixels already pass 2^31.
  st.SetItemsProcessed(int64_t(st.iterations()) * s.w * s.h);
}

void CharLS(benchmark::State& st, const std::vector<uint8_t> Streams::*which) {
  const auto& s = streams();
  // Built outside the loop, so only run() is timed, again and again on the same decoder.
  rasterkit::jpegls::charlspeer::Decoder d(s.*which);
  for (auto _ : st) {
    d.run();
    benchmark::DoNotOptimize(d.buffer().data());
  }
  st.SetItemsProcessed(int64_t(st.iterations()) * s.w * s.h);
}

BENCHMARK_CAPTURE(Ours, rgb8_ilv1, &Streams::ilv1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(CharLS, rgb8_ilv1, &Streams::ilv1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Ours, rgb8_ilv2, &Streams::ilv2)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(CharLS, rgb8_ilv2, &Streams::ilv2)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Ours, grey12, &Streams::grey12)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(CharLS, grey12, &Streams::grey12)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

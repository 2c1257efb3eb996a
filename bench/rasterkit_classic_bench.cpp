// Classic image codecs: decoding a 2592 × 1456 photo as a 24-bit BMP
// (ppmtobmp) and as a run-length TGA (pamtotga -rgb) with rasterkit, beside
// bmptopnm and tgatoppm decoding the same files with their output discarded.
//
// The photo is glymur's nemo.jp2 (samplephoto.hpp); without it, one is
// generated here, deterministically: smooth colour fields with fine grain, so
// that run-length coding finds few runs, as in a real photo.
// The reference tools are separate processes; their time includes their
// start-up, which a 1 × 1 file shows (reported as *_startup).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/samplephoto.hpp"
#include "rasterkit/bmp/bmp.hpp"
#include "rasterkit/tga/tga.hpp"

namespace {

namespace fs = std::filesystem;

constexpr int W = 2592, H = 1456;

bool haveTool(const char* name) {
  return std::system((std::string("command -v ") + name + " >/dev/null 2>&1").c_str()) == 0;
}

// An unreadable file gives an empty vector, which the decode benchmarks take as the sign to skip.
std::vector<uint8_t> readAll(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), {}};
}

// Builds a binary PPM in memory: a text header, then three bytes a pixel. For 1 × 1 that is 11
// header bytes and 3 sample bytes.
std::string ppm(int w, int h) {
  std::string s = "P6\n" + std::to_string(w) + " " + std::to_string(h) + "\n255\n";
  uint32_t seed = 12345;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      seed = seed * 1664525u + 1013904223u;
      int grain = int(seed >> 28) - 8;
      double fx = double(x) / w, fy = double(y) / h;
      int r = int(128 + 100 * std::sin(6 * fx + 2 * fy)) + grain;
      int g = int(120 + 90 * std::cos(4 * fy - 3 * fx)) + grain;
      int b = int(110 + 80 * std::sin(9 * fx * fy + 1)) + grain;
      // The order r, g, b is the one P6 requires. Clamping comes before the narrowing to char,
      // which would otherwise wrap a value outside 0 to 255.
      for (int v : {r, g, b}) s.push_back(char(std::clamp(v, 0, 255)));
    }
  return s;
}

struct Files {
  fs::path dir;
  bool tools = false;
  std::vector<uint8_t> bmp, tga;
  // The order matters: the PPM files must exist before the converters run, and the converted files
  // before they are read back.
  Files() {
    dir = fs::temp_directory_path() / ("rasterkit_classic_bench_" + std::to_string(getpid()));
    fs::create_directories(dir);
    {
      // The temporary stream closes at the end of the statement, so the file is complete on disk
      // before another process opens it.
      if (!benchsupport::samplePhotoPPM(dir / "photo.ppm")) std::ofstream(dir / "photo.ppm", std::ios::binary) << ppm(W, H);
      std::ofstream(dir / "tiny.ppm", std::ios::binary) << ppm(1, 1);
    }
    // All or nothing: if one of the four is absent, no file is converted, bmp and tga stay empty,
    // and every benchmark here skips.
    tools = haveTool("ppmtobmp") && haveTool("pamtotga") && haveTool("bmptopnm") && haveTool("tgatoppm");
    if (tools) {
      for (const char* n : {"photo", "tiny"}) {
        std::string base = (dir / n).string();
        // The exit status isn't looked at. The shell creates the output file before the tool
        // starts, so a tool that fails at once leaves an empty file.
        std::system(("ppmtobmp -bpp=24 " + base + ".ppm > " + base + ".bmp 2>/dev/null").c_str());
        std::system(("pamtotga -rgb " + base + ".ppm > " + base + ".tga 2>/dev/null").c_str());
      }
      bmp = readAll(dir / "photo.bmp");
      tga = readAll(dir / "photo.tga");
    }
  }
  // The directory has to outlast the constructor because runTool hands its files to other
  // processes; the static in files() puts the removal at normal program exit.
  ~Files() { fs::remove_all(dir); }
};

Files& files() {
  static Files f;
  return f;
}

void BM_BmpDecode24(benchmark::State& state) {
  // This first use of files() also does the preparation, ahead of the timed loop.
  if (files().bmp.empty()) return state.SkipWithError("ppmtobmp is missing");
  for (auto _ : state) {
    auto img = rasterkit::bmp::Decode(files().bmp);
    if (!img) return state.SkipWithError(img.error().Text().c_str());
    benchmark::DoNotOptimize(img->get());
  }
  // The rate is in bytes of the encoded file, not of decoded pixels, so for the run-length TGA it
  // shifts with how well the picture packs.
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(files().bmp.size()));
}

void BM_TgaDecodeRLE(benchmark::State& state) {
  if (files().tga.empty()) return state.SkipWithError("pamtotga is missing");
  for (auto _ : state) {
    auto img = rasterkit::tga::Decode(files().tga);
    if (!img) return state.SkipWithError(img.error().Text().c_str());
    benchmark::DoNotOptimize(img->get());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(files().tga.size()));
}

// Each iteration starts a shell and the tool anew. No byte count is set, so these results compare
// with the decoders by time, not by rate.
void runTool(benchmark::State& state, const std::string& tool, const char* file) {
  if (!files().tools) return state.SkipWithError("netpbm is missing");
  std::string cmd = tool + " " + (files().dir / file).string() + " >/dev/null 2>&1";
  for (auto _ : state) {
    if (std::system(cmd.c_str()) != 0) return state.SkipWithError(("failed: " + cmd).c_str());
  }
}

void BM_bmptopnm(benchmark::State& state) { runTool(state, "bmptopnm", "photo.bmp"); }
// Taking this time from that of BM_bmptopnm leaves roughly the cost of the photo itself.
void BM_bmptopnm_startup(benchmark::State& state) { runTool(state, "bmptopnm", "tiny.bmp"); }
void BM_tgatoppm(benchmark::State& state) { runTool(state, "tgatoppm", "photo.tga"); }
void BM_tgatoppm_startup(benchmark::State& state) { runTool(state, "tgatoppm", "tiny.tga"); }

// Wall time is needed for the tools, whose work is in child processes and missing from this
// process's CPU time; the decoders use it too, so the figures match in kind.
BENCHMARK(BM_BmpDecode24)->Unit(benchmark::kMillisecond)->UseRealTime();
// A fixed count of five replaces the library's own search for an iteration count, which bounds how
// many processes are started.
BENCHMARK(BM_bmptopnm)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_bmptopnm_startup)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_TgaDecodeRLE)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_tgatoppm)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_tgatoppm_startup)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace

BENCHMARK_MAIN();

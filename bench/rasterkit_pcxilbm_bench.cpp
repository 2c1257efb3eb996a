// PCX and ILBM decode speed: a 2592 × 1456 photo-like picture (3.8 Mpx,
// generated here: smooth shading, texture and sensor-like noise, so runs are
// as rare as in a photograph) written by netpbm as 24-bit PCX
// (ppmtopcx -24bit) and 24-plane ILBM (ppmtoilbm -24force), decoded by
// rasterkit::pcx and rasterkit::ilbm beside pcxtoppm and ilbmtoppm on the
// same files in the same run, their output discarded. The tools are separate
// processes: their figures are given as measured and with their start-up (a
// 1 × 1 file) taken off, in wall time and in the children's CPU time, the
// latter steadier on a busy machine. Each figure is the fastest of several
// runs after a warm-up. Our encoders' times are given too.
#include <sys/resource.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/samplephoto.hpp"
#include "rasterkit/ilbm/ilbm.hpp"
#include "rasterkit/image/image.hpp"
#include "rasterkit/pcx/pcx.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kWidth = 2592, kHeight = 1456;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double cpuSeconds(int who) {
  rusage u{};
  getrusage(who, &u);
  auto tv = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
  return tv(u.ru_utime) + tv(u.ru_stime);
}

bool haveTool(const char* name) {
  return std::system((std::string("command -v ") + name + " >/dev/null 2>&1").c_str()) == 0;
}

std::vector<uint8_t> readFile(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), {}};
}

// The picture as a binary PPM: shading over the frame, a wavy texture, edges
// between regions and per-pixel noise of a few levels.
std::string photoPPM(int w, int h) {
  std::string s = "P6\n" + std::to_string(w) + " " + std::to_string(h) + "\n255\n";
  s.reserve(s.size() + size_t(w) * size_t(h) * 3);
  uint32_t seed = 12345;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      double fx = double(x) / w, fy = double(y) / h;
      double light = 0.55 + 0.35 * std::sin(fx * 3.1 + 0.4) * std::cos(fy * 2.3 - 0.2);
      double tex = 0.08 * std::sin(x * 0.043 + std::sin(y * 0.021) * 4) * std::cos(y * 0.037);
      int region = (x / 311 + y / 233 + (x * y / 50000)) % 5;
      static const double tint[5][3] = {{1.0, 0.85, 0.7}, {0.6, 0.8, 1.0}, {0.9, 1.0, 0.6}, {1.0, 0.7, 0.8},
                                         {0.8, 0.8, 0.8}};
      for (int c = 0; c < 3; ++c) {
        seed = seed * 1664525u + 1013904223u;
        int noise = int((seed >> 24) % 9) - 4;
        int v = int(255 * (light + tex) * tint[region][c]) + noise;
        s.push_back(char(std::clamp(v, 0, 255)));
      }
    }
  return s;
}

struct Timing {
  double wall = -1, cpu = -1;
};

// The fastest of n runs after one warm-up (the machine is shared, so the
// fastest run is the steadiest figure), with the CPU seconds of that run:
// this process's for ours, the children's for a tool.
template <class F>
Timing fastest(F f, int n, int who) {
  if (!f()) return {};
  Timing best;
  for (int i = 0; i < n; ++i) {
    double c0 = cpuSeconds(who);
    auto t0 = Clock::now();
    if (!f()) return {};
    double wall = seconds(Clock::now() - t0), cpu = cpuSeconds(who) - c0;
    if (best.wall < 0 || wall < best.wall) best = {wall, cpu};
  }
  return best;
}

Timing timeCommand(const std::string& cmd, int n) {
  return fastest([&] { return std::system(cmd.c_str()) == 0; }, n, RUSAGE_CHILDREN);
}

template <class F>
Timing timeOurs(F f, int n) {
  return fastest(f, n, RUSAGE_SELF);
}

void report(const char* what, const Timing& ours, const Timing& tool, const Timing& startup, const char* toolName) {
  double mpix = double(kWidth) * kHeight / 1e6;
  std::printf("%s decode, ours: %.1f ms wall, %.1f ms CPU (%.0f Mpx/s)\n", what, ours.wall * 1e3, ours.cpu * 1e3,
              mpix / ours.wall);
  if (tool.wall < 0) {
    std::printf("%s decode, %s: not measured (tool missing or failed)\n", what, toolName);
    return;
  }
  double toolWall = tool.wall - startup.wall, toolCPU = tool.cpu - startup.cpu;
  std::printf("%s decode, %s: %.1f ms wall, %.1f ms CPU; less start-up: %.1f ms wall, %.1f ms CPU\n", what, toolName,
              tool.wall * 1e3, tool.cpu * 1e3, toolWall * 1e3, toolCPU * 1e3);
  std::printf("%s decode: ours is %.1fx %s's speed in wall time, %.1fx in CPU time (start-up taken off)\n", what,
              toolWall / ours.wall, toolName, toolCPU / ours.cpu);
}

}  // namespace

int main() {
  for (const char* t : {"ppmtopcx", "ppmtoilbm", "pcxtoppm", "ilbmtoppm"}) {
    if (!haveTool(t)) {
      std::fprintf(stderr, "rasterkit_pcxilbm_bench: %s is missing (netpbm): run scripts/install-deps\n", t);
      return 1;
    }
  }
  char tmpl[] = "/tmp/rasterkit_pcxilbm_bench.XXXXXX";
  fs::path dir = mkdtemp(tmpl);
  auto path = [&](const char* name) { return (dir / name).string(); };
  const bool nemo = benchsupport::samplePhotoPPM(path("photo.ppm"));
  if (!nemo) std::ofstream(path("photo.ppm"), std::ios::binary) << photoPPM(kWidth, kHeight);
  std::ofstream(path("tiny.ppm"), std::ios::binary) << photoPPM(1, 1);
  std::string q = " 2>/dev/null";
  bool ok = std::system(("ppmtopcx -24bit " + path("photo.ppm") + " > " + path("photo.pcx") + q).c_str()) == 0 &&
            std::system(("ppmtoilbm -24force " + path("photo.ppm") + " > " + path("photo.iff") + q).c_str()) == 0 &&
            std::system(("ppmtopcx -24bit " + path("tiny.ppm") + " > " + path("tiny.pcx") + q).c_str()) == 0 &&
            std::system(("ppmtoilbm -24force " + path("tiny.ppm") + " > " + path("tiny.iff") + q).c_str()) == 0;
  if (!ok) {
    std::fprintf(stderr, "rasterkit_pcxilbm_bench: netpbm could not write the test files\n");
    fs::remove_all(dir);
    return 1;
  }
  auto pcxFile = readFile(path("photo.pcx"));
  auto ilbmFile = readFile(path("photo.iff"));
  std::printf("input: %s %dx%d (%.2f Mpx); PCX %zu bytes, ILBM %zu bytes\n",
              nemo ? "glymur's nemo.jp2" : "generated photo-like picture", kWidth, kHeight, double(kWidth) * kHeight / 1e6, pcxFile.size(), ilbmFile.size());

  auto pcxImage = rasterkit::pcx::Decode(pcxFile);
  auto ilbmImage = rasterkit::ilbm::Decode(ilbmFile);
  if (!pcxImage || !ilbmImage) {
    std::fprintf(stderr, "rasterkit_pcxilbm_bench: %s\n",
                 (!pcxImage ? pcxImage.error() : ilbmImage.error()).Text().c_str());
    fs::remove_all(dir);
    return 1;
  }

  const int n = 15, nTool = 8;
  auto ours = timeOurs([&] { return bool(rasterkit::pcx::Decode(pcxFile)); }, n);
  auto tool = timeCommand("pcxtoppm " + path("photo.pcx") + " > /dev/null" + q, nTool);
  auto startup = timeCommand("pcxtoppm " + path("tiny.pcx") + " > /dev/null" + q, nTool);
  report("PCX 24-bit", ours, tool, startup, "pcxtoppm");

  ours = timeOurs([&] { return bool(rasterkit::ilbm::Decode(ilbmFile)); }, n);
  tool = timeCommand("ilbmtoppm " + path("photo.iff") + " > /dev/null" + q, nTool);
  startup = timeCommand("ilbmtoppm " + path("tiny.iff") + " > /dev/null" + q, nTool);
  report("ILBM 24-plane", ours, tool, startup, "ilbmtoppm");

  std::vector<uint8_t> out;
  auto enc = timeOurs([&] { out.clear(); return !rasterkit::pcx::Encode(out, **pcxImage); }, 5);
  std::printf("PCX encode, ours: %.1f ms wall (%zu bytes)\n", enc.wall * 1e3, out.size());
  enc = timeOurs([&] { out.clear(); return !rasterkit::ilbm::Encode(out, **ilbmImage); }, 5);
  std::printf("ILBM encode, ours: %.1f ms wall (%zu bytes)\n", enc.wall * 1e3, out.size());
  fs::remove_all(dir);
  return 0;
}

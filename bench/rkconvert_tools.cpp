// The whole command as a user runs it: `rkconvert IN OUT.pnm` (read the
// file, decode, write PNM) beside the reference tools that do the same on
// the same 3000 × 2000 photo: djpeg, bmptopnm, pcxtoppm, tgatoppm,
// ilbmtoppm, `opj_decompress -threads 1`, and for JPEG-LS a small CharLS
// command (this program run as `rkconvert_tools_bench --charls IN OUT`:
// libcharls decoding into its buffer, written as PNM, as the tests use
// CharLS).
//
// Runs are interleaved (ours, then the peer's, round after round) so that
// a busy machine slows both alike; each side's median wall time is printed
// with the ratio peer / ours (above 1: ours is faster). The photo is
// glymur's nemo.jp2 scaled to 3000 × 2000 (or a generated one).
//
//   rkconvert_tools_bench [ROUNDS]   (default 15)
// QD_RKCONVERT names another rkconvert to measure (an earlier build).
#include <charls/charls.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/samplephoto.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;

constexpr int W = 3000, H = 2000;

std::vector<uint8_t> readAll(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), {}};
}

bool sh(const std::string& cmd) { return std::system(cmd.c_str()) == 0; }

// The CharLS command: decodes a JPEG-LS file and writes it as PNM.
int charlsCommand(const char* in, const char* out) {
  const std::vector<uint8_t> src = readAll(in);
  try {
    charls::jpegls_decoder d(src, true);
    const auto fi = d.frame_info();
    std::vector<uint8_t> buf(d.destination_size());
    d.decode(buf);
    std::FILE* f = std::fopen(out, "wb");
    if (!f) return 1;
    std::fprintf(f, "%s\n%u %u\n%d\n", fi.component_count == 1 ? "P5" : "P6", fi.width, fi.height,
                 (1 << fi.bits_per_sample) - 1);
    std::fwrite(buf.data(), 1, buf.size(), f);
    return std::fclose(f) == 0 ? 0 : 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "charls: %s\n", e.what());
    return 1;
  }
}

// Encodes an 8-bit binary PPM as JPEG-LS (sample interleave) with CharLS.
int makeJLS(const char* in, const char* out) {
  const std::vector<uint8_t> src = readAll(in);
  unsigned w = 0, h = 0, max = 0;
  int at = 0;
  if (std::sscanf(reinterpret_cast<const char*>(src.data()), "P6 %u %u %u%n", &w, &h, &max, &at) != 3 || max != 255)
    return 1;
  const std::vector<uint8_t> px(src.begin() + at + 1, src.end());
  charls::jpegls_encoder enc;
  enc.frame_info({w, h, 8, 3}).interleave_mode(charls::interleave_mode::sample);
  std::vector<uint8_t> dst(enc.estimated_destination_size());
  enc.destination(dst);
  dst.resize(enc.encode(px));
  std::ofstream(out, std::ios::binary).write(reinterpret_cast<const char*>(dst.data()), std::streamsize(dst.size()));
  return 0;
}

// Wall time of one run of argv, in seconds; negative when it failed.
double timed(const std::vector<std::string>& argv) {
  std::vector<char*> a;
  for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
  a.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  const auto t0 = std::chrono::steady_clock::now();
  pid_t pid = 0;
  if (posix_spawnp(&pid, a[0], &fa, nullptr, a.data(), environ) != 0) return -1;
  int st = 0;
  waitpid(pid, &st, 0);
  const auto t1 = std::chrono::steady_clock::now();
  posix_spawn_file_actions_destroy(&fa);
  if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) return -1;
  return std::chrono::duration<double>(t1 - t0).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

double loadAverage() {
  double l[1] = {0};
  return getloadavg(l, 1) == 1 ? l[0] : -1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--charls") return charlsCommand(argv[2], argv[3]);
  if (argc == 4 && std::string(argv[1]) == "--make-jls") return makeJLS(argv[2], argv[3]);
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;
  const std::string self = fs::canonical("/proc/self/exe").string();
  const char* other = std::getenv("QD_RKCONVERT");
  const std::string rkconvert = other && *other ? other : RKCONVERT;
  const fs::path dir = fs::temp_directory_path() / ("rkconvert_tools_bench_" + std::to_string(getpid()));
  fs::create_directories(dir);
  const std::string d = dir.string() + "/";

  if (!(benchsupport::samplePhotoPPM(dir / "nemo.ppm") &&
        sh("pamscale -xsize " + std::to_string(W) + " -ysize " + std::to_string(H) + " " + d + "nemo.ppm > " + d +
           "photo.ppm 2>/dev/null"))) {
    std::ofstream(dir / "photo.ppm", std::ios::binary) << benchsupport::generatedPPM(W, H);
  }
  const std::string photo = d + "photo.ppm";
  struct Case {
    std::string name, make, file;
    std::vector<std::string> peer;
  };
  const std::vector<Case> cases = {
      {"jpeg (baseline 4:2:0, q90)", "cjpeg -quality 90 " + photo + " > " + d + "photo.jpg", d + "photo.jpg",
       {"djpeg", "-outfile", d + "peer.ppm", d + "photo.jpg"}},
      {"jpeg (progressive)", "cjpeg -quality 90 -progressive " + photo + " > " + d + "prog.jpg", d + "prog.jpg",
       {"djpeg", "-outfile", d + "peer.ppm", d + "prog.jpg"}},
      {"bmp (24-bit)", "ppmtobmp -bpp=24 " + photo + " > " + d + "photo.bmp", d + "photo.bmp",
       {"sh", "-c", "bmptopnm " + d + "photo.bmp > " + d + "peer.ppm"}},
      {"pcx (24-bit)", "ppmtopcx -24bit " + photo + " > " + d + "photo.pcx", d + "photo.pcx",
       {"sh", "-c", "pcxtoppm " + d + "photo.pcx > " + d + "peer.ppm"}},
      {"tga (run-length)", "pamtotga -rgb " + photo + " > " + d + "photo.tga", d + "photo.tga",
       {"sh", "-c", "tgatoppm " + d + "photo.tga > " + d + "peer.ppm"}},
      {"ilbm (24 planes)", "ppmtoilbm -24force " + photo + " > " + d + "photo.iff", d + "photo.iff",
       {"sh", "-c", "ilbmtoppm " + d + "photo.iff > " + d + "peer.ppm"}},
      {"j2k (5/3 lossless)", "opj_compress -i " + photo + " -o " + d + "photo.j2k >/dev/null", d + "photo.j2k",
       {"opj_decompress", "-threads", "1", "-i", d + "photo.j2k", "-o", d + "peer.ppm"}},
      {"jpeg-ls (8-bit RGB, ILV 2)", self + " --make-jls " + photo + " " + d + "photo.jls",
       d + "photo.jls", {self, "--charls", d + "photo.jls", d + "peer.ppm"}},
  };

  std::printf("rkconvert IN OUT.pnm beside the reference tools, %d × %d photo, %d interleaved rounds\n", W, H,
              rounds);
  std::printf("ours: %s\nload average at start: %.2f\n", rkconvert.c_str(), loadAverage());
  std::printf("%-28s %12s %12s %8s\n", "case", "ours (ms)", "peer (ms)", "ratio");
  for (const auto& c : cases) {
    if (!sh(c.make + " 2>/dev/null")) {
      std::printf("%-28s skipped: could not make the file\n", c.name.c_str());
      continue;
    }
    const std::vector<std::string> ours = {rkconvert, c.file, d + "ours.pnm"};
    std::vector<double> a, b;
    for (int r = 0; r < rounds; ++r) {
      const double t = timed(ours), u = timed(c.peer);
      if (t < 0 || u < 0) break;
      a.push_back(t), b.push_back(u);
    }
    if (a.size() != size_t(rounds)) {
      std::printf("%-28s skipped: a run failed\n", c.name.c_str());
      continue;
    }
    const double ma = median(a), mb = median(b);
    std::printf("%-28s %12.1f %12.1f %8.2f\n", c.name.c_str(), ma * 1e3, mb * 1e3, mb / ma);
    std::fflush(stdout);
  }
  std::printf("load average at end: %.2f\n", loadAverage());
  fs::remove_all(dir);
  return 0;
}

// Sixel decode throughput: a 1000 x 1000 sixel image (made by img2sixel from
// an ImageMagick plasma when those tools are there, else generated here)
// decoded by decodeSixel, beside sixel2png decoding the same file in the same
// run. sixel2png is a separate process that also writes a PNG, so its figure
// is given as measured and with its start-up (a 1 x 6 image) taken off.
// Both are given in wall time and in CPU time (this process's for ours, the
// children's for sixel2png), the latter being steadier on a busy machine.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "pkg/terminal/graphics/sixel.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// User plus system CPU seconds of this process (RUSAGE_SELF) or of its
// waited-for children (RUSAGE_CHILDREN).
double cpuSeconds(int who) {
  rusage u{};
  getrusage(who, &u);
  auto tv = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  return tv(u.ru_utime) + tv(u.ru_stime);
}

bool haveTool(const char* name) {
  return std::system((std::string("command -v ") + name + " >/dev/null 2>&1").c_str()) == 0;
}

std::string readFile(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// A 1000 x 1000 stream in 256 registers: diagonal colour bands, run-length
// coded as a real encoder would (one pass per colour per band).
std::string generated() {
  std::string s = "\x1bPq\"1;1;1000;1000";
  for (int r = 0; r < 256; r++) {
    s += "#" + std::to_string(r) + ";2;" + std::to_string(r * 100 / 255) + ";" + std::to_string((r * 37) % 101) + ";" +
         std::to_string((r * 71) % 101);
  }
  for (int band = 0; band * 6 < 1000; band++) {
    for (int colour = 0; colour < 256; colour += 16) {
      s += "#" + std::to_string(colour);
      int x = 0;
      while (x < 1000) {
        int run = 1 + (band + x) % 13;
        char sixel = static_cast<char>(0x3F + ((colour / 16 + x) % 64));
        s += "!" + std::to_string(run) + sixel;
        x += run;
      }
      s += "$";
    }
    s += "-";
  }
  s += "\x1b\\";
  return s;
}

std::string sixelBody(const std::string& stream) {
  size_t q = stream.find('q');
  size_t end = stream.rfind("\x1b\\");
  if (q == std::string::npos) return stream;
  return stream.substr(q + 1, end == std::string::npos || end < q ? std::string::npos : end - q - 1);
}

struct Timing {
  double wall = -1, cpu = -1;  // seconds per run
};

// Wall and children's CPU seconds per run of a shell command, over n runs.
Timing timeCommand(const std::string& cmd, int n) {
  auto t0 = Clock::now();
  double c0 = cpuSeconds(RUSAGE_CHILDREN);
  for (int i = 0; i < n; i++) {
    if (std::system(cmd.c_str()) != 0) return {};
  }
  return {seconds(Clock::now() - t0) / n, (cpuSeconds(RUSAGE_CHILDREN) - c0) / n};
}

}  // namespace

int main() {
  char tmpl[] = "/tmp/sixel_bench.XXXXXX";
  std::filesystem::path dir = mkdtemp(tmpl);
  auto six = dir / "image.six";
  std::string source = "generated";
  if (haveTool("convert") && haveTool("img2sixel")) {
    std::string cmd = "convert -size 1000x1000 -seed 42 plasma:fractal '" + (dir / "image.png").string() +
                      "' && img2sixel -p 256 '" + (dir / "image.png").string() + "' > '" + six.string() + "'";
    if (std::system(cmd.c_str()) == 0) source = "img2sixel -p 256 of a 1000x1000 plasma";
  }
  if (source == "generated") std::ofstream(six, std::ios::binary) << generated();
  std::string stream = readFile(six);
  std::string body = sixelBody(stream);

  auto first = terminal::graphics::decodeSixel(body);
  if (!first) {
    std::fprintf(stderr, "sixel_decode_bench: %s\n", first.error().Text().c_str());
    return 1;
  }
  const double mpix = first->Width() * double(first->Height()) / 1e6;
  std::printf("input: %s, %zu bytes, %dx%d\n", source.c_str(), stream.size(), first->Width(), first->Height());

  int runs = 0;
  auto t0 = Clock::now();
  double c0 = cpuSeconds(RUSAGE_SELF);
  while (seconds(Clock::now() - t0) < 1.0 || runs < 5) {
    auto r = terminal::graphics::decodeSixel(body);
    if (!r) return 1;
    runs++;
  }
  Timing ours{seconds(Clock::now() - t0) / runs, (cpuSeconds(RUSAGE_SELF) - c0) / runs};
  std::printf("decodeSixel: %8.2f ms/image %8.1f Mpixel/s wall, %8.1f Mpixel/s CPU  (%d runs)\n", ours.wall * 1e3,
              mpix / ours.wall, mpix / ours.cpu, runs);

  if (haveTool("sixel2png")) {
    auto tiny = dir / "tiny.six";
    std::ofstream(tiny, std::ios::binary) << "\x1bPq#1~\x1b\\";
    const int n = 5;
    std::string out = (dir / "out.png").string();
    Timing start = timeCommand("sixel2png -i '" + tiny.string() + "' -o '" + out + "'", n);
    Timing ref = timeCommand("sixel2png -i '" + six.string() + "' -o '" + out + "'", n);
    if (ref.wall > 0 && start.wall >= 0) {
      std::printf("sixel2png:   %8.2f ms/image %8.1f Mpixel/s wall, %8.1f Mpixel/s CPU  (process and PNG writing)\n",
                  ref.wall * 1e3, mpix / ref.wall, mpix / ref.cpu);
      Timing net{ref.wall - start.wall, ref.cpu - start.cpu};
      if (net.wall > 0 && net.cpu > 0) {
        std::printf("sixel2png:   %8.2f ms/image %8.1f Mpixel/s wall, %8.1f Mpixel/s CPU  (start-up taken off)\n",
                    net.wall * 1e3, mpix / net.wall, mpix / net.cpu);
      } else {
        net = ref;
      }
      std::printf("speed-up over sixel2png: %.1fx wall, %.1fx CPU\n", net.wall / ours.wall, net.cpu / ours.cpu);
    }
  } else {
    std::printf("sixel2png: not installed (libsixel-bin), no reference figure\n");
  }
  std::filesystem::remove_all(dir);
  return 0;
}

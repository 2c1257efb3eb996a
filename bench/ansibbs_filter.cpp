// ANSI-BBS byte filter throughput: the five example .ans files of ansilove,
// each cut at its first 0x1A (a SAUCE record follows, not art), concatenated
// and repeated to 50 MB, fed to BbsFilter in 4 KiB chunks as a session feeds
// it; beside iconv -f CP437 -t UTF-8 on the same file in the same run. Best
// of three each. The filter does more than iconv (colour sequences, control
// pictures), so a ratio of at least 1.0 means the code page costs nothing
// extra.
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "pkg/terminal/bbs/filter.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr size_t corpusBytes = 50u << 20;
constexpr size_t chunk = 4096;
constexpr int tries = 3;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

std::string readFile(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), {}};
}

}  // namespace

int main() {
  const fs::path examples = "/usr/share/doc/ansilove/examples";
  std::vector<fs::path> files;
  std::error_code ec;
  for (const auto& d : fs::recursive_directory_iterator(examples, ec))
    if (d.path().extension() == ".ans") files.push_back(d.path());
  std::sort(files.begin(), files.end());
  if (files.empty()) {
    std::fprintf(stderr, "ansibbs_filter_bench: no .ans files under %s (scripts/install-deps installs ansilove)\n",
                 examples.c_str());
    return 1;
  }
  std::string art;
  for (const auto& f : files) {
    std::string s = readFile(f);
    if (auto i = s.find('\x1A'); i != std::string::npos) s.resize(i);
    art += s;
  }
  std::string corpus;
  corpus.reserve(corpusBytes + art.size());
  while (corpus.size() < corpusBytes) corpus += art;
  corpus.resize(corpusBytes);
  const double mb = double(corpus.size()) / 1e6;

  char tmpl[] = "/tmp/ansibbs_bench.XXXXXX";
  const fs::path dir = mkdtemp(tmpl);
  const fs::path path = dir / "corpus.ans";
  std::ofstream(path, std::ios::binary) << corpus;
  std::printf("corpus: %zu example files, %zu bytes of art, repeated to %.1f MB\n", files.size(), art.size(), mb);

  double best = 1e9;
  size_t outBytes = 0;
  for (int t = 0; t < tries; ++t) {
    terminal::bbs::BbsFilter f(false);
    const auto* p = reinterpret_cast<const uint8_t*>(corpus.data());
    size_t out = 0;
    const auto t0 = Clock::now();
    for (size_t off = 0; off < corpus.size(); off += chunk)
      out += f.Feed({p + off, std::min(chunk, corpus.size() - off)}).size();
    best = std::min(best, seconds(Clock::now() - t0));
    outBytes = out;
  }
  const double ours = mb / best;
  std::printf("bbsFilter (4 KiB chunks): %8.1f MB/s  (best of %d, %.1f MB out)\n", ours, tries, double(outBytes) / 1e6);

  double ibest = 1e9;
  const std::string cmd = "iconv -f CP437 -t UTF-8 '" + path.string() + "' -o /dev/null";
  for (int t = 0; t < tries; ++t) {
    const auto t0 = Clock::now();
    if (std::system(cmd.c_str()) != 0) {
      ibest = -1;
      break;
    }
    ibest = std::min(ibest, seconds(Clock::now() - t0));
  }
  fs::remove_all(dir, ec);
  if (ibest <= 0) {
    std::printf("iconv: not run\n");
    return 0;
  }
  const double ref = mb / ibest;
  std::printf("iconv -f CP437 -t UTF-8:  %8.1f MB/s  (best of %d, process start included)\n", ref, tries);
  std::printf("ratio: %.2f (goal at least 1.0)\n", ours / ref);
  return 0;
}

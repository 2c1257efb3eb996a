// session_flood_bench: the 40 MB stream of the end-to-end flood benchmark
// (bench/e2e_flood_stream.py, seed 39) three ways, interleaved round by
// round, medians printed:
//   read       `cat` of the file on a pseudo-terminal, read to its end in
//              chunks of 64 KiB (what is waiting) and thrown away;
//   emulation  the same bytes from memory into an xterm emulation of
//              100 x 30, in 64 KiB writes;
//   session    `cat` on a pseudo-terminal joined to the xterm by a Term,
//              from the start until the session has ended.
// The session's overhead is what it costs beyond the slower of the other two
// (reading and feeding overlap); no window is drawn.
//
//   session_flood_bench [ROUNDS (3)] [BYTES (40000000)]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "pkg/terminal/net/pty.hpp"
#include "pkg/terminal/term.hpp"
#include "pkg/terminal/xterm/xterm.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kCols = 100, kRows = 30;
constexpr size_t kChunk = 65536;

double Since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// The stream in the build folder, made once.
fs::path Stream(long bytes) {
  fs::path p = fs::path(QD_BENCH_DIR) / ("e2e-flood-" + std::to_string(bytes) + ".bin");
  std::error_code ec;
  if (fs::exists(p, ec) && long(fs::file_size(p, ec)) >= bytes) return p;
  std::printf("making the flood stream %s (once)\n", p.c_str());
  std::fflush(stdout);
  std::string cmd = "python3 '" QD_FLOOD_SCRIPT "' '" + p.string() + ".part' " + std::to_string(bytes) + " 39 && mv '" +
                    p.string() + ".part' '" + p.string() + "'";
  if (std::system(cmd.c_str()) != 0) return {};
  return p;
}

double ReadOnly(const fs::path& file) {
  auto t0 = Clock::now();
  auto pty = terminal::net::StartPTY({"cat", file.string()}, "", kCols, kRows);
  if (!pty) {
    std::printf("cat: %s\n", pty.error().Text().c_str());
    std::exit(1);
  }
  std::vector<uint8_t> buf(kChunk);
  for (;;) {
    auto r = (*pty)->Read(buf);
    if (!r) break;
    size_t n = *r;
    while (n > 0 && n < buf.size()) {
      auto more = (*pty)->ReadWaiting(std::span<uint8_t>(buf).subspan(n));
      if (!more || *more == 0) break;
      n += *more;
    }
  }
  (void)(*pty)->Wait();
  double s = Since(t0);
  (void)(*pty)->Close();
  return s;
}

double EmulationOnly(const std::string& data) {
  auto x = terminal::xterm::makeXterm(kCols, kRows, false);
  // Nobody reads the host-bound stream here: replies are dropped.
  x->Close();
  auto t0 = Clock::now();
  for (size_t off = 0; off < data.size(); off += kChunk) {
    size_t n = std::min(kChunk, data.size() - off);
    (void)x->Write(std::span(reinterpret_cast<const uint8_t*>(data.data()) + off, n));
  }
  return Since(t0);
}

double WholeSession(const fs::path& file) {
  auto t0 = Clock::now();
  auto pty = terminal::net::StartPTY({"cat", file.string()}, "", kCols, kRows);
  if (!pty) {
    std::printf("cat: %s\n", pty.error().Text().c_str());
    std::exit(1);
  }
  auto x = terminal::xterm::makeXterm(kCols, kRows, false);
  auto t = terminal::Term::NewWith(x, std::shared_ptr<terminal::Transport>(std::move(*pty)), [] {});
  if (!t->Done().WaitFor(std::chrono::minutes(5))) {
    std::printf("the session did not end within 5 minutes\n");
    std::exit(1);
  }
  double s = Since(t0);
  t->Close();
  t.reset();
  return s;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::max(std::atoi(argv[1]), 1) : 3;
  long bytes = argc > 2 ? std::max(std::atol(argv[2]), 1L) : 40'000'000;
  fs::path file = Stream(bytes);
  if (file.empty()) return 1;
  std::ifstream in(file, std::ios::binary);
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  data.resize(std::min(data.size(), size_t(bytes)));

  std::vector<double> rd, emu, ses;
  for (int r = 0; r < rounds; r++) {
    rd.push_back(ReadOnly(file));
    emu.push_back(EmulationOnly(data));
    ses.push_back(WholeSession(file));
    std::printf("round %d: read %.3f s, emulation %.3f s, session %.3f s\n", r + 1, rd.back(), emu.back(), ses.back());
    std::fflush(stdout);
  }
  const double mr = Median(rd), me = Median(emu), ms = Median(ses);
  const double mb = double(data.size()) / 1e6;
  std::printf("medians of %d rounds, %.1f MB:\n", rounds, mb);
  std::printf("  read       %.3f s  %7.1f MB/s\n", mr, mb / mr);
  std::printf("  emulation  %.3f s  %7.1f MB/s\n", me, mb / me);
  std::printf("  session    %.3f s  %7.1f MB/s  (%.0f%% over the slower of read and emulation)\n", ms, mb / ms,
              (ms / std::max(mr, me) - 1) * 100);
  return 0;
}

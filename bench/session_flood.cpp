// session_flood_bench: the 40 MB streams of the end-to-end flood benchmark
// (bench/e2e_flood_stream.py, seed 39: mixed, dense, log, utf8) three ways
// each, interleaved round by round, medians printed per stream:
//   read       `cat` of the file on a pseudo-terminal, read to its end in
//              chunks of 64 KiB (what is waiting) and thrown away;
//   emulation  the same bytes from memory into an xterm emulation of
//              100 x 30, in 64 KiB writes;
//   session    `cat` on a pseudo-terminal joined to the xterm by a Term,
//              from the start until the session has ended.
// The session's overhead is what it costs beyond the slower of the other two
// (reading and feeding overlap); no window is drawn.
//
//   session_flood_bench [ROUNDS (3)] [BYTES (40000000)] [KINDS (mixed,dense,log,utf8)]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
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

// The stream of one kind in the build folder, made once (the names
// e2e_flood gives them).
fs::path Stream(long bytes, const std::string& kind) {
  fs::path p = fs::path(QD_BENCH_DIR) / (kind == "mixed" ? "e2e-flood-" + std::to_string(bytes) + ".bin"
                                                         : "e2e-flood-" + kind + "-" + std::to_string(bytes) + ".bin");
  std::error_code ec;
  if (fs::exists(p, ec) && long(fs::file_size(p, ec)) >= bytes) return p;
  std::printf("making the flood stream %s (once)\n", p.c_str());
  std::fflush(stdout);
  std::string cmd = "python3 '" QD_FLOOD_SCRIPT "' '" + p.string() + ".part' " + std::to_string(bytes) + " 39 " + kind + " && mv '" +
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
  std::vector<std::string> kinds;
  {
    std::stringstream list(argc > 3 ? argv[3] : "mixed,dense,log,utf8");
    for (std::string k; std::getline(list, k, ',');)
      if (!k.empty()) kinds.push_back(k);
  }
  struct FloodStream {
    fs::path file;
    std::string data;
    std::vector<double> rd, emu, ses;
  };
  std::vector<FloodStream> ss;
  for (const auto& k : kinds) {
    FloodStream st;
    st.file = Stream(bytes, k);
    if (st.file.empty()) return 1;
    std::ifstream in(st.file, std::ios::binary);
    st.data.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    st.data.resize(std::min(st.data.size(), size_t(bytes)));
    ss.push_back(std::move(st));
  }

  for (int r = 0; r < rounds; r++) {
    for (size_t i = 0; i < ss.size(); i++) {
      FloodStream& st = ss[i];
      st.rd.push_back(ReadOnly(st.file));
      st.emu.push_back(EmulationOnly(st.data));
      st.ses.push_back(WholeSession(st.file));
      std::printf("round %d %-6s read %.3f s, emulation %.3f s, session %.3f s\n", r + 1, kinds[i].c_str(),
                  st.rd.back(), st.emu.back(), st.ses.back());
      std::fflush(stdout);
    }
  }
  std::printf("medians of %d rounds, %.1f MB per stream:\n", rounds, double(bytes) / 1e6);
  std::printf("%-7s %9s %9s %9s %s\n", "stream", "read", "emulation", "session", "(over the slower of the two)");
  for (size_t i = 0; i < ss.size(); i++) {
    const double mr = Median(ss[i].rd), me = Median(ss[i].emu), ms = Median(ss[i].ses);
    std::printf("%-7s %8.3fs %8.3fs %8.3fs %+.0f%%\n", kinds[i].c_str(), mr, me, ms, (ms / std::max(mr, me) - 1) * 100);
  }
  return 0;
}

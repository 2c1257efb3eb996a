// File-transfer engines against lrzsz, each end its own process: a peer
// (sx, rx, sb, rb) or our tool xfer. Per protocol and line it runs
// peer→peer, peer→ours and ours→peer, interleaved, on a random and an
// all-zero file from a fixed seed on tmpfs, checks every byte that
// arrives, and prints the median wall time, the children's CPU time, the
// bytes on the line and the ratio (peer pair's time / this pair's time);
// "paired" is the median of that ratio taken round by round, which a load
// that drifts during the run disturbs less.
//
// Lines: both ends on one socketpair; or each on its own pty slave with the
// benchmark relaying between the masters (slow: small files there).
//
// Kermit: C-Kermit (kermit) pairs and ours on the pty, at parity (window 4,
// packets of 4000, block check 3, C-Kermit prefixing every control character
// as ours does and not streaming), then with both sides' defaults (two
// C-Kermits then stream).
//
//   xfer_peers_bench [--rounds=N] [--socket-size=BYTES] [--pty-size=BYTES] [--kermit-size=BYTES]
//                    [--zmodem-size=BYTES]  (ZMODEM on the socketpair; 64 MiB)
//                    [--only=PROTOCOL]
//                    [--line=socketpair|pty]  (that line alone)
//                    [--file=random|zeros]  (that file alone)
//                    [--pairs=peer->ours,ours->peer,...]  (those pairs alone, in that order;
//                                    the ratio is to the first one's time)
//                    [--xfer=PATH]  (our tool; the one built beside this benchmark by default)
//                    [--base=PATH]  (another build of our tool, say the last release's:
//                                    its rows base->peer and peer->base run interleaved with
//                                    the others, so a change is measured under the same load)
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "pkg/filexfer/testsupport/rig.hpp"

using namespace filexfer::rig;
using namespace std::chrono_literals;

namespace {

struct Proto {
  const char* name;
  bool ymodem;
  std::vector<std::string> peerSend, peerReceive, oursSend, oursReceive;  // F, OUT or the folder are added
  // C-Kermit: a batch like YMODEM, on the pty only (it wants a controlling
  // terminal), of --kermit-size bytes; F arrives as f (a name in capitals
  // is taken to be a converted one) unless both ends are C-Kermit.
  bool kermit = false;
  size_t socketSize = 0;  // on the socketpair, when not the --socket-size
  bool xoffSafe = false;  // escapes XON and XOFF: all-zero files run on the pty too
};

enum class Who { Peer, Ours, Base };

// A run that takes longer has hung on a peer's quirk; it is killed and shown as failed.
constexpr std::chrono::seconds kLimit(120);

struct Result {
  double wall = 0, cpu = 0;
  uint64_t wire = 0;  // 0: not known
  bool ok = false;
  bool lostEnd = false;  // the file arrived whole; the peer's last ACK did not
  std::string why;
};

std::vector<std::string> with(std::vector<std::string> v, std::initializer_list<std::string> more) {
  v.insert(v.end(), more);
  return v;
}

uint64_t wireFromStats(const std::string& err) {
  auto at = err.find("xfer: line in=");
  if (at == std::string::npos) return 0;
  unsigned long long in = 0, out = 0;
  if (std::sscanf(err.c_str() + at, "xfer: line in=%llu out=%llu", &in, &out) != 2) return 0;
  return in + out;
}

bool checkOutput(const Proto& p, const std::vector<uint8_t>& want, const std::string& dir, std::string& why) {
  auto got = ReadFile(dir + (p.kermit ? "/f" : p.ymodem ? "/F" : "/OUT"));
  // C-Kermit keeps the name as it came when the sender is C-Kermit too.
  if (p.kermit && got.empty()) got = ReadFile(dir + "/F");
  if (got.size() < want.size() || !std::equal(want.begin(), want.end(), got.begin())) {
    why = "output differs (" + std::to_string(got.size()) + " bytes)";
    return false;
  }
  if (p.ymodem && got.size() != want.size()) {
    why = "output longer than the file";
    return false;
  }
  // XMODEM: the padding of the last block only.
  if (got.size() - want.size() >= 1024 ||
      !std::all_of(got.begin() + static_cast<long>(want.size()), got.end(), [](uint8_t b) { return b == 0x1A; })) {
    why = "bad padding";
    return false;
  }
  return true;
}

// Our command line with the tool at `tool` instead of the one in it.
std::vector<std::string> as(std::vector<std::string> v, Who who, const std::string& base) {
  if (who == Who::Base && !v.empty()) v[0] = base;
  return v;
}

Result runOnce(const Proto& p, Line line, Who from, Who to, const std::string& file, const std::vector<uint8_t>& data,
               const std::string& base) {
  Result r;
  TempDir sdir, rdir;
  std::vector<std::string> send = from == Who::Peer ? with(p.peerSend, {file}) : with(as(p.oursSend, from, base), {file});
  std::vector<std::string> recv;
  if (p.ymodem) {
    recv = to == Who::Peer ? p.peerReceive : with(as(p.oursReceive, to, base), {"."});
  } else {
    recv = to == Who::Peer ? with(p.peerReceive, {"OUT"}) : with(as(p.oursReceive, to, base), {"OUT"});
  }
  auto start = std::chrono::steady_clock::now();
  std::unique_ptr<Peer> a, b;
  std::unique_ptr<Relay> relay;
  std::pair<int, int> sp{-1, -1};
  if (line == Line::Socketpair) {
    sp = *SocketPair();
    a = std::move(*Peer::StartOn(send, sdir.Path(), sp.first, kLimit));
    b = std::move(*Peer::StartOn(recv, rdir.Path(), sp.second, kLimit));
    ::close(sp.first);
    ::close(sp.second);
  } else {
    a = std::move(*Peer::Start(send, sdir.Path(), Line::Pty, kLimit));
    b = std::move(*Peer::Start(recv, rdir.Path(), Line::Pty, kLimit));
    relay = std::make_unique<Relay>(a->Fd(), b->Fd());
  }
  // rx and rb on a pty flush their terminal right after their last ACK,
  // which is then now and then lost; the sender, ours or theirs, would wait
  // out its own timeouts for it. So the receiver's end is awaited first, and
  // a sender still there a few seconds later is stopped: the run counts
  // once the received file checks out.
  int sb = b->Wait();
  auto receiverDone = std::chrono::steady_clock::now();
  int sa = a->WaitFor(std::chrono::milliseconds(3000));
  bool lostEnd = false;
  if (sa < 0 && sb == 0) {
    ::kill(a->Pid(), SIGKILL);
    sa = a->Wait();
    lostEnd = true;
  }
  auto end = lostEnd ? receiverDone : std::chrono::steady_clock::now();
  r.wall = std::chrono::duration<double>(end - start).count();
  r.cpu = std::chrono::duration<double>(a->CPU() + b->CPU()).count();
  if (relay) {
    relay->Stop();
    r.wire = relay->AToB() + relay->BToA();
  } else {
    r.wire = from != Who::Peer ? wireFromStats(a->Stderr()) : to != Who::Peer ? wireFromStats(b->Stderr()) : 0;
  }
  if ((sa != 0 && !lostEnd) || sb != 0) {
    r.why = "exit " + std::to_string(sa) + "/" + std::to_string(sb) + ": " + a->Stderr() + b->Stderr();
  } else {
    r.ok = checkOutput(p, data, rdir.Path(), r.why);
    r.lostEnd = lostEnd;
  }
  return r;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

std::vector<uint8_t> kermitSettings(const std::string& more) {
  std::string s = "set delay 0\n" + more;
  return {s.begin(), s.end()};
}

std::string selfDir() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return ".";
  std::string s(buf, static_cast<size_t>(n));
  return s.substr(0, s.rfind('/'));
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 5;
  size_t socketSize = 4 << 20, ptySize = 64 << 10, kermitSize = 16 << 20;
  size_t zmodemSize = 64 << 20;
  std::string only;  // a protocol's name: that one alone
  std::string xfer = XFER_PATH, base;
  std::string onlyLine;  // a line's name: that one alone
  std::string onlyFile;  // random or zeros: that one alone
  std::string pairList;  // names of the pairs to run, comma-separated
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (a.rfind("--rounds=", 0) == 0) rounds = std::max(1, std::atoi(a.c_str() + 9));
    if (a.rfind("--socket-size=", 0) == 0) socketSize = std::strtoull(a.c_str() + 14, nullptr, 10);
    if (a.rfind("--pty-size=", 0) == 0) ptySize = std::strtoull(a.c_str() + 11, nullptr, 10);
    if (a.rfind("--kermit-size=", 0) == 0) kermitSize = std::strtoull(a.c_str() + 14, nullptr, 10);
    if (a.rfind("--zmodem-size=", 0) == 0) zmodemSize = std::strtoull(a.c_str() + 14, nullptr, 10);
    if (a.rfind("--only=", 0) == 0) only = a.substr(7);
    if (a.rfind("--xfer=", 0) == 0) xfer = a.substr(7);
    if (a.rfind("--line=", 0) == 0) onlyLine = a.substr(7);
    if (a.rfind("--base=", 0) == 0) base = a.substr(7);
    if (a.rfind("--file=", 0) == 0) onlyFile = a.substr(7);
    if (a.rfind("--pairs=", 0) == 0) pairList = a.substr(8);
  }
  struct stat st {};
  if (::stat("/dev/shm", &st) == 0 && S_ISDIR(st.st_mode)) ::setenv("TMPDIR", "/dev/shm", 1);
  if (::access(xfer.c_str(), X_OK) != 0) xfer = selfDir() + "/../tools/xfer";

  // Parity: sx -k and sb -k send 1K blocks like ours; rx -c and rb ask for CRC like ours.
  TempDir kdir;
  const std::string parity = kdir.Path() + "/parity.ksc", defaults = kdir.Path() + "/defaults.ksc";
  // Two C-Kermits on ptys stream (no acknowledgements at all), which our
  // engines do not: streaming off makes the pair slide its window as ours do.
  // "set prefixing all" makes C-Kermit prefix every control character, C1
  // and DEL included, as ours does (its "set control-prefixing all" leaves
  // the line as it is: the same bytes as its defaults).
  WriteFile(parity, kermitSettings("set window 4\nset receive packet-length 4000\nset block-check 3\n"
                                   "set prefixing all\nset streaming off\n"));
  WriteFile(defaults, kermitSettings(""));
  const std::vector<std::string> kParity = {"--kwindow=4", "--packet=4000", "--check=3"};

  const std::vector<Proto> protos = {
      {"xmodem-1k", false, {"sx", "-q", "-k"}, {"rx", "-q", "-c"}, {xfer, "--stats", "send", "xmodem-1k"},
       {xfer, "--stats", "receive", "xmodem"}},
      {"ymodem", true, {"sb", "-q", "-k"}, {"rb", "-q"}, {xfer, "--stats", "send", "ymodem"},
       {xfer, "--stats", "receive", "ymodem"}},
      {"kermit", true, {"kermit", parity, "-Y", "-q", "-i", "-s"}, {"kermit", parity, "-Y", "-q", "-i", "-r"},
       with({xfer, "--stats"}, {kParity[0], kParity[1], kParity[2], "send", "kermit"}),
       with({xfer, "--stats"}, {kParity[0], kParity[1], kParity[2], "receive", "kermit"}), true},
      {"kermit-dft", true, {"kermit", defaults, "-Y", "-q", "-i", "-s"}, {"kermit", defaults, "-Y", "-q", "-i", "-r"},
       {xfer, "--stats", "send", "kermit"}, {xfer, "--stats", "receive", "kermit"}, true},
      // ZMODEM at parity: defaults on both sides (no window, 1024-byte
      // subpackets, CRC-32), then a 32 KiB window, then 8 KiB blocks.
      {"zmodem", true, {"sz", "-q"}, {"rz", "-q"}, {xfer, "--stats", "send", "zmodem"},
       {xfer, "--stats", "receive", "zmodem"}, false, zmodemSize, true},
      {"zmodem-w32", true, {"sz", "-q", "-w", "32768"}, {"rz", "-q"}, {xfer, "--stats", "--window=32768", "send", "zmodem"},
       {xfer, "--stats", "receive", "zmodem"}, false, zmodemSize, true},
      {"zmodem-8k", true, {"sz", "-q", "-8"}, {"rz", "-q"}, {xfer, "--stats", "--zblock=8192", "send", "zmodem"},
       {xfer, "--stats", "receive", "zmodem"}, false, zmodemSize, true},
  };
  struct Pair {
    const char* name;
    Who from, to;
  };
  std::vector<Pair> pairs = {{"peer->peer", Who::Peer, Who::Peer}, {"peer->ours", Who::Peer, Who::Ours},
                             {"ours->peer", Who::Ours, Who::Peer}};
  if (!base.empty()) {
    pairs.push_back({"peer->base", Who::Peer, Who::Base});
    pairs.push_back({"base->peer", Who::Base, Who::Peer});
  }
  if (!pairList.empty()) {
    std::vector<Pair> chosen;
    for (size_t at = 0; at <= pairList.size();) {
      size_t end = std::min(pairList.find(',', at), pairList.size());
      std::string name = pairList.substr(at, end - at);
      auto it = std::find_if(pairs.begin(), pairs.end(), [&](const Pair& p) { return name == p.name; });
      if (it == pairs.end()) {
        std::fprintf(stderr, "xfer_peers: no pair %s (base pairs need --base)\n", name.c_str());
        return 2;
      }
      chosen.push_back(*it);
      at = end + 1;
    }
    pairs = chosen;
  }

  std::printf("%-10s %-10s %-7s %-10s %10s %9s %9s %12s %6s %7s\n", "protocol", "line", "file", "pair", "bytes",
              "median_s", "cpu_s", "wire_bytes", "ratio", "paired");
  bool allOk = true;
  for (Line line : {Line::Socketpair, Line::Pty}) {
    for (const auto& p : protos) {
      if ((p.kermit && line != Line::Pty) || (!only.empty() && only != p.name)) continue;
      if (!onlyLine.empty() && onlyLine != lineName(line)) continue;
      size_t size = p.kermit                    ? kermitSize
                    : line == Line::Socketpair ? (p.socketSize != 0 ? p.socketSize : socketSize)
                                               : ptySize;
      for (bool zeros : {false, true}) {
        if (!onlyFile.empty() && onlyFile != (zeros ? "zeros" : "random")) continue;
        if (zeros && line == Line::Pty && !p.kermit && !p.xoffSafe) {
          // Block 19's number is XOFF: lrzsz sets IXON on its own terminal,
          // so the receiver's answers stop for good where no XON follows
          // (all-zero data has none). A peer matter, the same for every pair.
          std::printf("%-10s %-10s %-7s (not run: block 19 carries XOFF, which lrzsz's terminal obeys)\n", p.name,
                      lineName(line), "zeros");
          continue;
        }
        TempDir fdir;
        std::string file = fdir.Path() + "/F";
        auto data = zeros ? std::vector<uint8_t>(size, 0) : RandomBytes(size, 20261216);
        if (!zeros && data.back() == 0x1A) data.back() = 0;
        WriteFile(file, data);
        std::vector<std::vector<Result>> res(pairs.size());
        for (int round = 0; round < rounds; round++) {
          for (size_t k = 0; k < pairs.size(); k++) {
            res[k].push_back(runOnce(p, line, pairs[k].from, pairs[k].to, file, data, base));
          }
        }
        double peerMedian = 0;
        for (size_t k = 0; k < pairs.size(); k++) {
          std::vector<double> wall, cpu;
          uint64_t wire = 0;
          int lost = 0;
          std::string bad;
          for (const auto& r : res[k]) {
            if (!r.ok) bad = r.why;
            lost += r.lostEnd;
            wall.push_back(r.wall);
            cpu.push_back(r.cpu);
            wire = std::max(wire, r.wire);
          }
          double m = median(wall);
          if (k == 0) peerMedian = m;
          std::vector<double> paired;
          for (size_t r = 0; r < res[k].size(); r++) {
            if (res[k][r].wall > 0) paired.push_back(res[0][r].wall / res[k][r].wall);
          }
          std::string wireText = wire ? std::to_string(wire) : "-";
          std::printf("%-10s %-10s %-7s %-10s %10zu %9.3f %9.3f %12s %6.2f %7.2f%s\n", p.name, lineName(line),
                      zeros ? "zeros" : "random", pairs[k].name, size, m, median(cpu), wireText.c_str(),
                      m > 0 ? peerMedian / m : 0.0, median(paired), bad.empty() ? "" : "  FAILED");
          if (lost > 0) std::printf("%-10s   (the receiver's last ACK lost to its terminal flush in %d of %d rounds)\n", "", lost, rounds);
          if (!bad.empty()) {
            allOk = false;
            std::fprintf(stderr, "  %s\n", bad.c_str());
          }
          std::fflush(stdout);
        }
      }
    }
  }
  return allOk ? 0 : 1;
}

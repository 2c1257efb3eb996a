// The IBM terminals as the session drives them: host bytes through Write
// (TELNET client, data stream, reply framing) and the grid rendered for the
// view through Cell. A flood is many framed records in one Write and one
// render of the grid after it; "record + render" is one record then the
// whole grid read, as when the view draws every record. Beside them, the
// render alone (a record that changes nothing, then the grid).
#include <cstdio>
#include <memory>
#include <vector>

#include "bench/ibm_corpus.hpp"
#include "pkg/terminal/ibm/ibm3270.hpp"
#include "pkg/terminal/ibm/ibm5250.hpp"

namespace {

using namespace ibmbench;

// The host's side of a typical start: DO TTYPE, SEND, DO/WILL EOR and BINARY.
const std::vector<uint8_t> kStart = {0xFF, 0xFD, 0x18, 0xFF, 0xFA, 0x18, 0x01, 0xFF, 0xF0, 0xFF, 0xFD, 0x19,
                                     0xFF, 0xFB, 0x19, 0xFF, 0xFD, 0x00, 0xFF, 0xFB, 0x00};

// Reads every cell of the grid; the first Cell after a change renders it.
template <class E>
void readGrid(E& emu) {
  auto [cols, rows] = emu.Size();
  size_t sum = 0;
  for (int y = 0; y < rows; ++y)
    for (int x = 0; x < cols; ++x) sum += emu.Cell(x, y).Text.size();
  asm volatile("" : : "r"(sum) : "memory");
}

// Drains the host-bound queue so that replies never reach its cap.
template <class E>
void drain(E& emu) {
  std::vector<uint8_t> buf(1 << 16);
  while (emu.queued() > 0) (void)emu.Read(buf);
}

template <class E>
void run(const char* name, E& emu, const std::vector<uint8_t>& rec, const std::vector<uint8_t>& idle) {
  constexpr int kFlood = 200, kRounds = 20, kSingles = 2000;
  std::printf("%s (%zu bytes a record)\n", name, rec.size());
  (void)emu.Write(kStart);
  drain(emu);
  const auto framed = frame(rec);
  std::vector<uint8_t> flood;
  for (int i = 0; i < kFlood; ++i) flood.insert(flood.end(), framed.begin(), framed.end());

  report("flood + render", kFlood * kRounds, rec.size(), timeLoop(kRounds, [&] {
           (void)emu.Write(flood);
           readGrid(emu);
           drain(emu);
         }));
  report("record + render", kSingles, rec.size(), timeLoop(kSingles, [&] {
           (void)emu.Write(framed);
           readGrid(emu);
           drain(emu);
         }));
  const auto nothing = frame(idle);
  const int before = emu.renders();
  const double secs = timeLoop(kSingles, [&] {
    (void)emu.Write(nothing);
    readGrid(emu);
  });
  std::printf("  %-16s %10.0f grids/s (%d renders for %d records)\n", "render", kSingles / secs,
              emu.renders() - before, kSingles);
}

}  // namespace

int main() {
  {
    auto emu = terminal::ibm::NewIBM3270(5);
    // Write with a WCC that does nothing, and no orders.
    run("IBM 3270 model 5, 27x132 Erase/Write Alternate", *emu, fullEWA(), {0xF1, 0x00});
    emu->Close();
  }
  {
    auto emu = terminal::ibm::NewIBM5250(true);
    // A record of no commands changes nothing.
    run("IBM 5250 3477-FC, 27x132 Write To Display", *emu, fullWTD(), {0x00, 0x0A, 0x12, 0xA0, 0, 0, 4, 0, 0, 0});
    emu->Close();
  }
  return 0;
}

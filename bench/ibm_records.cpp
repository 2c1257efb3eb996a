// 3270 records per second: each record through Screen::Process, and framed
// through the TN3270 client's Feed first, beside a plain copy of the same
// bytes. Two inputs: Hercules' logo record (an Erase/Write of SBA, SF and
// text) and a synthetic full 27 x 132 Erase/Write Alternate with SFE, SA,
// RA, GE and EUA. Beside them the 5250 case: a full 27 x 132 Write To Display
// with an input field and an output-only field on every row, through
// tn5250's ParseRecord and Process.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "pkg/terminal/ibm/tn3270/client.hpp"
#include "pkg/terminal/ibm/tn3270/screen.hpp"
#include "pkg/terminal/ibm/tn5250/screen.hpp"
#include "bench/ibm_corpus.hpp"

namespace {

using namespace tn3270;
using namespace ibmbench;

// The last host read of the recorded opening, without its IAC EOR.
std::vector<uint8_t> herculesLogo() {
  std::ifstream f(TN3270_TESTDATA "/hercules_opening.txt");
  std::string line, last;
  while (std::getline(f, line))
    if (line.rfind("< ", 0) == 0) last = line.substr(2);
  auto b = fromHex(last);
  if (b.size() >= 2) b.resize(b.size() - 2);
  return b;
}

void run(const char* name, const std::vector<uint8_t>& rec) {
  constexpr int kRecords = 20000;
  std::printf("%s (%zu bytes a record)\n", name, rec.size());

  Screen s(24, 80, 27, 132);
  s.Extended = true;
  if (auto r = s.Process(rec); !r) std::printf("  record fails: %s\n", r.error().Text().c_str());
  report("Process", kRecords, rec.size(), timeLoop(kRecords, [&] { (void)s.Process(rec); }));

  // The client in record mode, fed one framed record at a time.
  Client cl("IBM-3279-5-E");
  const uint8_t start[] = {0xFF, 0xFD, 0x18, 0xFF, 0xFA, 0x18, 0x01, 0xFF, 0xF0, 0xFF, 0xFD, 0x19,
                           0xFF, 0xFB, 0x19, 0xFF, 0xFD, 0x00, 0xFF, 0xFB, 0x00};
  cl.Feed(start);
  const auto framed = frame(rec);
  report("Feed + Process", kRecords, rec.size(), timeLoop(kRecords, [&] {
           for (const Event& e : cl.Feed(framed).Events) (void)s.Process(e.Record);
         }));

  std::vector<uint8_t> sink(rec.size());
  report("copy", kRecords, rec.size(), timeLoop(kRecords, [&] {
           std::memcpy(sink.data(), rec.data(), rec.size());
           asm volatile("" : : "r"(sink.data()) : "memory");
         }));
}

void run5250(const char* name, const std::vector<uint8_t>& rec) {
  constexpr int kRecords = 20000;
  std::printf("%s (%zu bytes a record)\n", name, rec.size());
  tn5250::Screen s(true);
  auto once = [&] {
    auto r = tn5250::ParseRecord(rec);
    if (!r) return std::string(r.error().Text());
    auto p = s.Process(r->Header, r->Data);
    return p.Err ? p.Err->Error() : std::string();
  };
  if (auto err = once(); !err.empty()) std::printf("  record fails: %s\n", err.c_str());
  report("Parse + Process", kRecords, rec.size(), timeLoop(kRecords, [&] { (void)once(); }));
  std::vector<uint8_t> sink(rec.size());
  report("copy", kRecords, rec.size(), timeLoop(kRecords, [&] {
           std::memcpy(sink.data(), rec.data(), rec.size());
           asm volatile("" : : "r"(sink.data()) : "memory");
         }));
}

}  // namespace

int main() {
  run("Hercules logo", herculesLogo());
  run("27x132 Erase/Write Alternate", fullEWA());
  run5250("5250 27x132 Write To Display with fields", fullWTD());
  return 0;
}

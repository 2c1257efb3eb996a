// Prestel throughput: host bytes decoded per second (a page of text,
// attributes and mosaics, repeated), and the time to render the whole page
// into cells after a change (what the first Cell of a frame pays).
// A plain loop over memcpy of the same bytes is printed beside it as the
// reference run.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "pkg/terminal/videotex/prestel.hpp"

namespace {

std::string samplePage() {
  auto attr = [](int page) { return std::string{'\x1b', char(page - 0x40)}; };
  std::string s = "\x0c";
  for (int row = 0; row < 24; ++row) {
    std::string line = attr(0x81 + row % 7) + "Viewdata page line " + std::to_string(row) + attr(0x91 + row % 7) +
                       attr(row % 2 ? 0x9A : 0x99) + "\x7f\x35\x6a\x21\x60\x7f" + attr(0x9E) + attr(0x83);
    line.resize(40, ' ');
    s += line;
  }
  return s;
}

double seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

int main() {
  using Clock = std::chrono::steady_clock;
  const std::string page = samplePage();
  std::vector<uint8_t> input;
  while (input.size() < (32u << 20)) input.insert(input.end(), page.begin(), page.end());

  terminal::videotex::Prestel p(terminal::videotex::PrestelOptions{});
  auto t0 = Clock::now();
  for (size_t off = 0; off < input.size(); off += 4096) {
    const size_t n = std::min<size_t>(4096, input.size() - off);
    (void)p.Write(std::span<const uint8_t>(input.data() + off, n));
  }
  const double decode = seconds(Clock::now() - t0);

  std::vector<uint8_t> sink(4096);
  t0 = Clock::now();
  for (size_t off = 0; off < input.size(); off += 4096) {
    const size_t n = std::min<size_t>(4096, input.size() - off);
    std::memcpy(sink.data(), input.data() + off, n);
    asm volatile("" : : "r"(sink.data()) : "memory");
  }
  const double copy = seconds(Clock::now() - t0);

  constexpr int kRenders = 20000;
  const uint8_t one[] = {'x'};
  size_t textBytes = 0;
  t0 = Clock::now();
  for (int i = 0; i < kRenders; ++i) {
    (void)p.Write(one);  // marks the page changed
    textBytes += p.Cell(0, 0).Text.size();
  }
  const double render = seconds(Clock::now() - t0);

  const double mb = double(input.size()) / (1 << 20);
  std::printf("prestel decode      %8.1f MB/s  (%zu bytes in %.3f s)\n", mb / decode, input.size(), decode);
  std::printf("reference memcpy    %8.1f MB/s\n", mb / copy);
  std::printf("prestel page render %8.2f us per 960-cell page (%d renders, %zu)\n", render / kRenders * 1e6, kRenders,
              textBytes);
  return 0;
}

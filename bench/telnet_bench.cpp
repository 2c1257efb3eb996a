// Telnet decoding throughput: host output (text with CR LF, doubled IACs,
// CR NUL and an occasional negotiation) through the telnet transport's Read,
// beside the raw transport's Read of the same bytes and a plain memcpy, all
// over an in-memory connection so only the decoding is measured.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "pkg/terminal/net/rawtcp.hpp"
#include "pkg/terminal/net/telnet.hpp"

namespace {

using namespace terminal;
using namespace terminal::net;

// Serves a buffer in reads of at most the caller's size; writes vanish.
class MemConn final : public Conn {
 public:
  explicit MemConn(const std::vector<uint8_t>& data) : data_(data) {}
  base::Result<size_t> Read(std::span<uint8_t> buf) override {
    if (off_ == data_.size()) return std::unexpected(base::ErrEOF);
    size_t n = std::min(buf.size(), data_.size() - off_);
    std::memcpy(buf.data(), data_.data() + off_, n);
    off_ += n;
    return n;
  }
  base::Result<size_t> Write(std::span<const uint8_t> p) override { return p.size(); }
  base::Error Close() override { return base::Error(); }
  void SetReadDeadline(std::optional<Clock::time_point>) override {}
  void SetWriteDeadline(std::optional<Clock::time_point>) override {}
  std::string LocalAddr() const override { return ""; }
  std::string RemoteAddr() const override { return ""; }

 private:
  const std::vector<uint8_t>& data_;
  size_t off_ = 0;
};

std::vector<uint8_t> sample() {
  std::vector<uint8_t> page;
  for (int line = 0; line < 200; ++line) {
    std::string s = "\x1b[1;32muser@host\x1b[0m:~/src$ ls -l  total " + std::to_string(line * 37) + " bytes";
    page.insert(page.end(), s.begin(), s.end());
    if (line % 10 == 0) page.insert(page.end(), {0xff, 0xff, 'x'});  // a doubled IAC
    if (line % 25 == 0) page.insert(page.end(), {'\r', 0});           // CR NUL
    if (line % 50 == 0) page.insert(page.end(), {0xff, 0xfb, 0x01});  // WILL ECHO
    page.insert(page.end(), {'\r', '\n'});
  }
  std::vector<uint8_t> input;
  while (input.size() < (64u << 20)) input.insert(input.end(), page.begin(), page.end());
  return input;
}

double seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

template <class T>
double drain(T& t, size_t& got) {
  std::vector<uint8_t> buf(16384);
  auto t0 = std::chrono::steady_clock::now();
  for (;;) {
    auto r = t.Read(buf);
    if (!r) break;
    got += *r;
  }
  return seconds(std::chrono::steady_clock::now() - t0);
}

}  // namespace

int main() {
  const std::vector<uint8_t> input = sample();
  const double mb = static_cast<double>(input.size()) / (1 << 20);

  size_t telnetOut = 0;
  telnet t(std::make_shared<MemConn>(input), "", 80, 24, {});
  const double telnetS = drain(t, telnetOut);

  size_t rawOut = 0;
  rawConn raw(std::make_shared<MemConn>(input), "");
  const double rawS = drain(raw, rawOut);

  std::vector<uint8_t> sink(16384);
  auto t0 = std::chrono::steady_clock::now();
  for (size_t off = 0; off < input.size(); off += sink.size()) {
    const size_t n = std::min(sink.size(), input.size() - off);
    std::memcpy(sink.data(), input.data() + off, n);
    asm volatile("" : : "r"(sink.data()) : "memory");
  }
  const double copyS = seconds(std::chrono::steady_clock::now() - t0);

  std::printf("telnet decode: %.0f MB/s (%.1f MB in, %.1f MB out)\n", mb / telnetS, mb,
              static_cast<double>(telnetOut) / (1 << 20));
  std::printf("raw transport: %.0f MB/s (reference)\n", mb / rawS);
  std::printf("memcpy:        %.0f MB/s (reference)\n", mb / copyS);
  return 0;
}

// libFuzzer target: arbitrary host bytes into the telnet transport, served in
// reads whose size the input chooses, with and without login hooks. Every
// Read must return data or an error (never zero bytes), no more data than
// the host sent, and every answer on the wire must be well framed; the first
// bytes also choose writes, resizes and binary switches in between.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <vector>

#include "pkg/terminal/net/telnet.hpp"

namespace {

using namespace terminal;
using namespace terminal::net;

// Serves the host bytes in reads of at most `step` bytes; keeps what is
// written.
class MemConn final : public Conn {
 public:
  MemConn(std::span<const uint8_t> data, size_t step) : data_(data), step_(step) {}
  base::Result<size_t> Read(std::span<uint8_t> buf) override {
    if (off_ == data_.size()) return std::unexpected(base::ErrEOF);
    size_t n = std::min({buf.size(), data_.size() - off_, step_});
    std::memcpy(buf.data(), data_.data() + off_, n);
    off_ += n;
    return n;
  }
  base::Result<size_t> Write(std::span<const uint8_t> p) override {
    wire.insert(wire.end(), p.begin(), p.end());
    return p.size();
  }
  base::Error Close() override { return base::Error(); }
  void SetReadDeadline(std::optional<Clock::time_point>) override {}
  void SetWriteDeadline(std::optional<Clock::time_point>) override {}
  std::string LocalAddr() const override { return ""; }
  std::string RemoteAddr() const override { return ""; }

  std::vector<uint8_t> wire;

 private:
  std::span<const uint8_t> data_;
  size_t step_;
  size_t off_ = 0;
};

// Every IAC on the wire starts a known command, an escaped 255, or a
// subnegotiation that ends in IAC SE.
void checkWire(const std::vector<uint8_t>& w) {
  for (size_t i = 0; i < w.size(); ++i) {
    if (w[i] != 255) continue;
    if (i + 1 >= w.size()) std::abort();
    uint8_t v = w[i + 1];
    if (v == 255) {
      ++i;
    } else if (v >= 251 && v <= 254) {
      if (i + 2 >= w.size()) std::abort();
      i += 2;
    } else if (v == 250) {
      size_t j = i + 2;
      while (j + 1 < w.size() && !(w[j] == 255 && w[j + 1] == 240)) j += w[j] == 255 ? 2 : 1;
      if (j + 1 >= w.size()) std::abort();
      i = j + 1;
    } else {
      std::abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint8_t flags = data[0];
  const size_t step = 1 + data[1] % 64;
  std::span<const uint8_t> host(data + 2, size - 2);

  auto conn = std::make_shared<MemConn>(host, step);
  TelnetOptions opts;
  opts.SuppressGoAhead = flags & 1;
  if (flags & 2) {
    auto k = std::make_shared<TelnetKerberos>();
    k->User = "fuzz\xff";
    k->Request = [flags](std::array<uint8_t, 2>, bool mutual) -> base::Result<KerberosRequest> {
      if (flags & 4) return base::Fail("no ticket");
      KerberosRequest r{{1, 255, 2}, nullptr};
      if (mutual) r.finish = [flags](std::span<const uint8_t>) { return flags & 8 ? base::Error::New("bad") : base::Error(); };
      return r;
    };
    k->Done = [](base::Error) {};
    opts.Kerberos = k;
  }
  telnet t(conn, (flags & 16) ? "vt\xff" "100" : "", 80, 24, opts);
  std::vector<uint8_t> buf(1 + (flags >> 5) * 5);
  size_t got = 0;
  std::function<void()> restore;
  for (int reads = 0;; ++reads) {
    auto r = t.Read(buf);
    if (!r) break;
    if (*r == 0 || *r > buf.size()) std::abort();
    got += *r;
    if (reads % 7 == 1) {
      const uint8_t keys[] = {'a', 13, 255, 13, 10, 0, 13};
      if (!t.Write(keys)) std::abort();
    }
    if (reads % 11 == 2) t.Resize(reads % 300, 255);
    if (reads % 13 == 3 && !restore) restore = t.SetBinary(true);
    if (reads % 17 == 4 && restore) {
      restore();
      restore = nullptr;
    }
  }
  // Decoding never adds bytes: each data byte out stands for at least one in.
  if (got > host.size()) std::abort();
  checkWire(conn->wire);
  t.Close();
  return 0;
}

// libFuzzer target: arbitrary bytes from the other end into the ZMODEM
// header and subpacket readers, the receiver (with and without
// compression, CRC-16 or CRC-32), the sender's handling of the receiver's
// answers, and the LZW decoder fed in pieces. Every run must end (the
// input's end closes the line) and every sink opened must be closed
// exactly once.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>

#include "fuzz/xferfuzz.hpp"
#include "pkg/filexfer/lzw.hpp"
#include "pkg/filexfer/zmodem.hpp"
#include "pkg/filexfer/zmodem_frame.hpp"

namespace {

using namespace filexfer;
using fuzzing::FuzzPort;

struct Counted final : Sink {
  int& open;
  explicit Counted(int& o) : open(o) { open++; }
  base::Result<size_t> Write(std::span<const uint8_t> d) override { return d.size(); }
  base::Error Close(bool) override {
    if (--open < 0) std::abort();
    return {};
  }
};

class Bytes final : public Reader {
 public:
  explicit Bytes(size_t n) : size_(n) {}
  base::Result<size_t> Read(std::span<uint8_t> buf) override {
    if (pos_ >= size_) return base::Fail(base::ErrEOF);
    size_t k = std::min(buf.size(), size_ - pos_);
    std::fill_n(buf.begin(), k, static_cast<uint8_t>(pos_));
    pos_ += k;
    return k;
  }

 private:
  size_t size_, pos_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t mode = data[0];
  std::span<const uint8_t> in(data + 1, size - 1);
  Options o;
  o.Timeout = std::chrono::milliseconds(1);
  o.StartTimeout = std::chrono::milliseconds(1);
  o.MaxRetries = 2;
  o.Compress = mode & 1;
  o.NoCRC32 = mode & 2;
  o.EscapeControl = mode & 4;
  o.Window = (mode & 8) ? 4096 : 0;

  {
    FuzzPort fp(in);
    zsession z(base::Deadline(), fp, o);
    for (int i = 0; i < 64; i++) {
      auto h = z.readHeader(o.Timeout);
      if (!h) break;
      if (h->type == zm::ZDATA || h->type == zm::ZFILE || h->type == zm::ZSINIT) {
        if (!z.readSub(z.rxCRC32, 8256) && i > 32) break;
      }
    }
  }

  {
    FuzzPort fp(in);
    int open = 0;
    OpenFunc openFn = [&](const std::string&, int64_t, std::optional<TimePoint>,
                          uint32_t) -> base::Result<std::shared_ptr<Sink>> {
      if (open != 0) std::abort();  // the previous file was not closed
      return std::shared_ptr<Sink>(std::make_shared<Counted>(open));
    };
    ReceiveZModem(base::Deadline(), fp, openFn, o);
    if (open != 0) std::abort();
  }

  {
    FuzzPort fp(in);
    std::vector<SendFile> files{{"f", 5000, std::nullopt, 0, std::make_shared<Bytes>(5000)}};
    SendZModem(base::Deadline(), fp, files, o);
  }

  {
    lzwDecoder d;
    std::vector<uint8_t> out;
    size_t step = 1 + (mode >> 4) * 97;
    for (size_t i = 0; i < in.size(); i += step) {
      d.Feed(in.subspan(i, std::min(step, in.size() - i)));
      if (d.run(i + step >= in.size(), out)) break;
      if (out.size() > (64u << 20)) break;
    }
  }
  return 0;
}

// libFuzzer target: arbitrary bytes from the other end into the XMODEM and
// YMODEM receivers (CRC or checksum, trimmed, streaming) and the YMODEM
// header parser. Every run must end (the input's end closes the line),
// every sink opened must be closed exactly once, and nothing beyond an
// announced size may be written.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <memory>
#include <span>

#include "fuzz/filexfer_fuzz.hpp"
#include "pkg/filexfer/xymodem.hpp"

namespace {

using namespace filexfer;
using fuzzing::FuzzPort;

class Discard final : public Writer {
 public:
  base::Result<size_t> Write(std::span<const uint8_t> d) override { return d.size(); }
};

struct Counted final : Sink {
  int64_t size;
  int64_t written = 0;
  int& open;
  Counted(int64_t s, int& o) : size(s), open(o) { open++; }
  base::Result<size_t> Write(std::span<const uint8_t> d) override {
    written += static_cast<int64_t>(d.size());
    if (size >= 0 && written > size) std::abort();
    return d.size();
  }
  base::Error Close(bool) override {
    if (--open < 0) std::abort();
    return {};
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t mode = data[0];
  std::span<const uint8_t> in(data + 1, size - 1);
  Options o;
  o.Timeout = std::chrono::milliseconds(1);
  o.MaxRetries = 2;
  o.Checksum = mode & 1;
  o.TrimPadding = mode & 2;
  o.Streaming = mode & 4;

  parseHeader(in);

  FuzzPort xp(in);
  Discard w;
  ReceiveXModem(base::Deadline(), xp, w, o);

  FuzzPort yp(in);
  int open = 0;
  OpenFunc openFn = [&](const std::string&, int64_t sz, std::optional<TimePoint>,
                        uint32_t) -> base::Result<std::shared_ptr<Sink>> {
    if (open != 0) std::abort();  // the previous file was not closed
    return std::shared_ptr<Sink>(std::make_shared<Counted>(sz, open));
  };
  ReceiveYModem(base::Deadline(), yp, openFn, o);
  if (open != 0) std::abort();

  return 0;
}

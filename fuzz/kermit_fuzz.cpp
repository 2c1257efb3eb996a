// libFuzzer target: arbitrary bytes from the other end into the Kermit
// packet reader (with each check type and prefix setting, byte by byte and
// in runs), the decoder, the
// attribute parser and the whole receive loop. Every run must end (the
// input's end closes the line), every sink opened must be closed exactly
// once, and decoding must stay within its bounds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>

#include "fuzz/xferfuzz.hpp"
#include "pkg/filexfer/feedport.hpp"
#include "pkg/filexfer/kermit.hpp"
#include "pkg/filexfer/kermitpkt.hpp"

namespace {

using namespace filexfer;
using fuzzing::Counted;
using fuzzing::FuzzPort;

}  // namespace

// The first byte picks the settings; the rest comes from the other end.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t mode = data[0];
  const std::span<const uint8_t> in(data + 1, size - 1);
  Options o = fuzzing::quickOptions();
  o.KeepInput = true;

  int64_t declared = -1;
  std::optional<TimePoint> mod;
  bool text = false;
  parseAttrs(in, declared, mod, &text);
  parseParams(in);

  {
    // The plain port is read a byte at a time; a FeedPort hands out runs.
    FuzzPort plain(in);
    FeedPort fed;
    fed.Feed(in);
    fed.Close();
    Port& port = (mode & 32) ? static_cast<Port&>(fed) : static_cast<Port&>(plain);
    kermit k(base::Deadline(), port, o);
    k.chk = 1 + mode % 3;
    k.qbin = (mode & 4) ? '&' : 0;
    k.rept = (mode & 8) ? '~' : 0;
    for (int i = 0; i < 64; i++) {
      auto pk = k.recvPkt(std::chrono::milliseconds(1));
      if (!pk) {
        if (base::Is(pk.error(), base::ErrEOF)) break;
        continue;
      }
      if (pk->data.size() > static_cast<size_t>(kMaxLongBody)) std::abort();
      auto dec = k.decode(pk->data);
      if (dec && dec->size() > pk->data.size() * static_cast<size_t>(kMaxRun)) std::abort();
    }
    auto dec = k.decode(in);
    if (dec && dec->size() > in.size() * static_cast<size_t>(kMaxRun)) std::abort();
  }

  FuzzPort rp(in);
  int open = 0;
  OpenFunc openFn = [&](const std::string&, int64_t, std::optional<TimePoint>,
                        uint32_t) -> base::Result<std::shared_ptr<Sink>> {
    if (open != 0) std::abort();  // the previous file was not closed
    if (mode & 16) return base::Fail(ErrFileSkipped);
    return std::shared_ptr<Sink>(std::make_shared<Counted>(-1, open));
  };
  ReceiveKermit(base::Deadline(), rp, openFn, o);
  if (open != 0) std::abort();
  return 0;
}

// libFuzzer target: telesoftware frames. The first byte picks the options
// and the starting shift; the rest is split at 0x00 bytes into frames that
// go through ParseFrame alone and then, in turn, through one Session. Every
// answer must be exactly one of a known reply, a finished file or an error,
// and nothing may follow the end of a download.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "pkg/terminal/videotex/telesoftware.hpp"

namespace ts = terminal::videotex::telesoftware;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t flags = data[0];
  ts::Options opt;
  opt.CheckParity = flags & 1;
  opt.MaxRetries = (flags >> 1) & 3;
  static const char* const kEols[] = {"", "\n", "\r\n", "\r"};
  opt.EOL = kEols[(flags >> 3) & 3];
  static const int kShifts[] = {0, -64, 64, 96, 128, 160, 0, 128};
  const int shift = kShifts[(flags >> 5) & 7];

  ts::Session s(opt);
  bool ended = false;
  std::span<const uint8_t> rest(data + 1, size - 1);
  while (true) {
    size_t cut = 0;
    while (cut < rest.size() && rest[cut] != 0) ++cut;
    const auto fr = rest.first(cut);

    auto blk = ts::ParseFrame(fr, shift, opt);
    if (blk) {
      if (blk->Letter != 0 && (blk->Letter < 'a' || blk->Letter > 'z')) std::abort();
      if (blk->Data(opt.eol()).size() < blk->toks.size()) std::abort();
      (void)blk->Header();
    }

    if (!ended) {
      ts::FrameResult r = s.Frame(fr);
      const int kinds = int(!r.Reply.empty()) + int(r.Done.has_value()) + int(bool(r.Err));
      if (kinds != 1) std::abort();
      if (!r.Reply.empty() && r.Reply != "#" && r.Reply != "0" && r.Reply != "*00") std::abort();
      if (r.Done && r.Done->Data.size() > ts::kMaxFileBytes) std::abort();
      if (r.Done && r.Done->Name != ts::cleanName(r.Done->Name)) std::abort();
      ended = r.Done.has_value() || bool(r.Err);
    }
    if (cut == rest.size()) break;
    rest = rest.subspan(cut + 1);
  }
  return 0;
}

// libFuzzer target: arbitrary host bytes into the ANSI-BBS byte filter, with
// and without iCE colours, fed whole and in chunks of a size the input
// chooses. Both feedings must hand the xterm the same bytes and leave the
// same colour state, and no call may write more than its bound. With the
// top flag bit the bytes then go through the whole emulation (filter,
// xterm, engine).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "pkg/terminal/bbs/ansibbs.hpp"
#include "pkg/terminal/bbs/filter.hpp"

namespace {

using terminal::bbs::BbsFilter;

std::string feedIn(BbsFilter& f, std::span<const uint8_t> in, size_t step) {
  std::string out;
  for (size_t off = 0; off < in.size(); off += step) {
    auto part = in.subspan(off, std::min(step, in.size() - off));
    auto o = f.Feed(part);
    // Three bytes a character, plus a sequence begun in an earlier write.
    if (o.size() > part.size() * 3 + 400) std::abort();
    out.append(o.begin(), o.end());
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t flags = data[0];
  std::span<const uint8_t> in(data + 1, size - 1);
  const bool ice = flags & 1;
  const size_t step = 1 + ((flags >> 1) & 0x3F);

  BbsFilter whole(ice), split(ice);
  const std::string a = feedIn(whole, in, in.size() ? in.size() : 1);
  const std::string b = feedIn(split, in, step);
  if (a != b) std::abort();
  if (whole.fg() != split.fg() || whole.bg() != split.bg() || whole.bold() != split.bold() ||
      whole.blink() != split.blink())
    std::abort();
  if (whole.fg() < -1 || whole.fg() > 7 || whole.bg() < -1 || whole.bg() > 7) std::abort();

  // The emulation costs a thread and a screen: only every other input, so
  // the filter itself is fuzzed quickly.
  if (!(flags & 0x80)) return 0;
  auto e = terminal::bbs::NewAnsiBBS({.ICE = ice});
  // Nobody reads replies here: closed first, they are dropped.
  e->Close();
  for (size_t off = 0; off < in.size(); off += step) {
    auto part = in.subspan(off, std::min(step, in.size() - off));
    auto n = e->Write(part);
    if (!n || *n != part.size()) std::abort();
  }
  auto [w, h] = e->Size();
  if (w != 80 || h != 25) std::abort();
  e->Key(terminal::KeyEnter, 0);
  return 0;
}

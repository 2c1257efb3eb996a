// libFuzzer target: the transfer-start scan over arbitrary host output.
// indexStart must agree with a position-by-position scan, and partialStart
// must answer a tail that really begins a ZMODEM or Kermit start.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>

#include "pkg/terminal/transfer.hpp"

namespace {

using terminal::TransferStart;

// Reference answer for the first start in p as offset and kind. The length checks come before the
// indexed reads, so a start cut off by the end of p counts as not found.
std::pair<ptrdiff_t, TransferStart> naive(std::span<const uint8_t> p) {
  static const uint8_t lead[] = {0x2A, 0x2A, 0x18, 0x42, 0x30};
  for (size_t i = 0; i < p.size(); i++) {
    size_t left = p.size() - i;
    if (p[i] == '*' && left >= 6 && std::memcmp(&p[i], lead, 5) == 0) {
      if (p[i + 5] == '0') return {static_cast<ptrdiff_t>(i), terminal::HostSendsZmodem};
      if (p[i + 5] == '1') return {static_cast<ptrdiff_t>(i), terminal::HostReceivesZmodem};
    }
    if (p[i] == 0x01 && left >= 4) {
      uint8_t L = p[i + 1];
      if (L < 0x23 || L > 0x7E || p[i + 2] != 0x20) continue;
      // The length character is offset by 32, so '#' (35) means 3 bytes follow: sequence, type and
      // check, a NAK with no data.
      if (p[i + 3] == 'N' && L == '#') return {static_cast<ptrdiff_t>(i), terminal::HostReceivesKermit};
      if (p[i + 3] == 'S') return {static_cast<ptrdiff_t>(i), terminal::HostSendsKermit};
    }
  }
  return {-1, terminal::HostSendsZmodem};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> p(data, size);
  auto want = naive(p);
  auto got = terminal::indexStart(p);
  if (got.first != want.first) std::abort();
  // On no match the kind is only a filler, so it is compared only when an offset was found.
  if (want.first >= 0 && got.second != want.second) std::abort();

  size_t k = terminal::partialStart(p);
  // A ZMODEM start takes six bytes, so an unfinished one has at most five; k > size would also
  // wrap the subspan offset below.
  if (k > 5 || k > size) std::abort();
  if (k > 0) {
    auto tail = p.subspan(size - k);
    // The literal is split because \x18B0 would be read as one hex escape.
    bool zmodem = std::memcmp(tail.data(), "**\x18" "B0", k) == 0;
    bool kermit = tail[0] == 0x01 && k <= 3 && (k < 2 || (tail[1] >= 0x23 && tail[1] <= 0x7E)) &&
                  (k < 3 || tail[2] == 0x20);
    if (!zmodem && !kermit) std::abort();
  }
  return 0;
}

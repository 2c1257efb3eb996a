// The transfer-start scan: ZMODEM and Kermit start sequences in host output.
//
// ZMODEM: ZPAD ZPAD ZDLE 'B' then the frame type in hex: "00" is ZRQINIT
// (the host sends), "01" is ZRINIT (the host waits to receive).
// Kermit: SOH, a length byte 0x23..0x7E, sequence number 0 (0x20), then the
// type: 'S' Send-Init (the host sends); "#" length with 'N', a NAK of packet
// 0 (the host waits to receive).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>

#include "pkg/terminal/types.hpp"

namespace terminal {

// The earliest start in p: its position and kind, or (-1, 0).
std::pair<ptrdiff_t, TransferStart> indexStart(std::span<const uint8_t> p);
// The length of a tail of p that may be the beginning of a start (at most 5
// bytes for ZMODEM, 3 for Kermit), 0 when none.
size_t partialStart(std::span<const uint8_t> p);

}  // namespace terminal

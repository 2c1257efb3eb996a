// The TELNET side of TN3270 and TN5250 (RFC 854, RFC 885, RFC 1091,
// RFC 1576): answers option negotiation and the terminal-type request, cuts
// host data into records ended by IAC EOR while record mode is on, and hands
// on NVT text while it is off.
//
// A pure transformation: bytes in, bytes to send and events out. No task, no
// lock, no I/O; not safe for concurrent use (the owning terminal calls Feed
// from its Write, which the session serialises).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace tn3270 {

// TELNET codes.
inline constexpr uint8_t IAC = 0xFF, DONT = 0xFE, DO = 0xFD, WONT = 0xFC, WILL = 0xFB, SB = 0xFA, SE = 0xF0,
                         EOR = 0xEF, IP = 0xF4;
// Options.
inline constexpr uint8_t OptBinary = 0x00, OptEcho = 0x01, OptSGA = 0x03, OptTTYPE = 0x18, OptEOR = 0x19;

// A subnegotiation longer than this keeps its first kMaxSubneg bytes; the
// rest, up to IAC SE, is dropped (a terminal-type request needs one byte).
inline constexpr size_t kMaxSubneg = 4096;
// A record longer than this is dropped whole, up to its IAC EOR, and
// reported as an event with TooLong set: no 3270 or 5250 screen needs a
// record a tenth of this size.
inline constexpr size_t kMaxRecord = 1 << 20;

// Exactly one of: a record (Record, possibly empty), a text run (Text), a
// mode change (ModeChange with the new Mode), or a record dropped for its
// size (TooLong).
struct Event {
  std::vector<uint8_t> Record;
  std::vector<uint8_t> Text;
  bool Mode = false;
  bool ModeChange = false;
  bool TooLong = false;
  bool operator==(const Event&) const = default;
};

struct FeedResult {
  std::vector<uint8_t> Send;   // TELNET answers, in order, for the host as they are
  std::vector<Event> Events;   // in the order they occurred
};

class Client {
 public:
  explicit Client(std::string terminalType) : TerminalType(std::move(terminalType)) {}

  // Answered to TTYPE SEND: "IBM-3279-2-E" and the like.
  std::string TerminalType;

  // Parses one chunk of host bytes. Records, IAC pairs and subnegotiations
  // may be split across chunks anywhere; text is reported per call.
  FeedResult Feed(std::span<const uint8_t> data);

  // Record mode: both sides perform BINARY and EOR, and this side TTYPE.
  bool In3270() const { return mode; }

 private:
  // The three-byte answer to a WILL, WONT, DO or DONT, or nothing.
  void negotiate(uint8_t verb, uint8_t opt, std::vector<uint8_t>& send);
  // The answer to the subnegotiation just finished, if any.
  void subnegotiate(std::vector<uint8_t>& send);
  bool recordMode() const;

  std::array<bool, 256> us{};   // options this side performs
  std::array<bool, 256> him{};  // options the host performs
  int state = 0;
  uint8_t sbOpt = 0;
  std::vector<uint8_t> sb;
  std::vector<uint8_t> rec;
  bool mode = false;
  bool recTooLong = false;  // rec passed kMaxRecord; bytes are dropped up to IAC EOR
};

}  // namespace tn3270

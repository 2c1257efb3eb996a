// The Kermit packet layer: block checks, normal and long packets, reading
// one packet with resynchronisation on SOH, the control, 8th-bit and repeat
// prefixes, and the Send-Init parameter exchange. The entry points in
// kermit.hpp drive one `kermit` state through these; the tests and the fuzz
// target use them directly.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/filexfer/session.hpp"

namespace filexfer {

inline constexpr uint8_t tochar(int x) { return static_cast<uint8_t>(x + 32); }
inline constexpr int unchar(uint8_t c) { return static_cast<int>(c) - 32; }
inline constexpr uint8_t ctl(uint8_t c) { return static_cast<uint8_t>(c ^ 64); }

inline constexpr uint8_t kSOH = 0x01;
// The largest data-and-check length a long packet may announce: what two
// length characters can carry, with a little slack for peers that count
// differently. Anything above is damage.
inline constexpr int kMaxLongBody = 9100;
// A repeat count is one character: runs are cut at this length.
inline constexpr int kMaxRun = 94;
// The longest value a server command argument's one-character length can give.
inline constexpr int kMaxArgument = 94;

// One packet as it arrived: the data field still encoded.
struct kpkt {
  int seq = 0;
  uint8_t typ = 0;
  std::vector<uint8_t> data;
};

// A Send-Init field, parsed; every field keeps its default when the peer's
// is missing or invalid.
struct kparams {
  int maxl = 80;
  int timeout = 5;
  int npad = 0;
  uint8_t padc = 0;
  uint8_t eol = 13;
  uint8_t qctl = '#';
  uint8_t qbin = ' ';
  uint8_t rept = ' ';
  int chkt = 1;
  int capas = 0;
  int windo = 0;
  int maxlx = 0;
};

// Capability bits of the Send-Init CAPAS field.
inline constexpr int kCapLong = 2, kCapWindows = 4, kCapAttrs = 8;

// A character that may serve as a prefix (8th-bit or repeat).
inline constexpr bool isPrefix(uint8_t c) { return (c >= 33 && c <= 62) || (c >= 96 && c <= 126); }

// CRC-16 of the protocol: CCITT polynomial reflected (0x8408), initial 0.
uint16_t kcrc(std::span<const uint8_t> data, uint16_t crc = 0);
// The check characters of type 1, 2 or 3 (anything else counts as 1).
std::vector<uint8_t> kcheck(int type, std::span<const uint8_t> data);
// The length of a check type: 1, 2 or 3.
inline constexpr int checkLen(int type) { return type == 2 ? 2 : type == 3 ? 3 : 1; }

kparams parseParams(std::span<const uint8_t> data);

// "kermit: " and the text.
base::Error kerr(std::string_view text);

// One Kermit transfer's state; owned by the entry point that made it.
class kermit : public session {
 public:
  kermit(base::Deadline ctx, Port& p, Options opt);

  KermitOptions k;
  int chk = 1;
  int maxl = 80;
  int maxlx = 0;
  uint8_t eol = 13;
  int npad = 0;
  uint8_t padc = 0;
  uint8_t qctl = '#';
  uint8_t peerQctl = '#';
  uint8_t qbin = 0;
  uint8_t rept = 0;
  bool attrs = false;
  int slots = 1;
  int seq = 0;

  std::vector<uint8_t> build(int seq, uint8_t type, std::span<const uint8_t> data, int check) const;
  // The same into out (its storage reused).
  void buildInto(std::vector<uint8_t>& out, int seq, uint8_t type, std::span<const uint8_t> data, int check) const;
  base::Error sendChk(int seq, uint8_t type, std::span<const uint8_t> data, int check);

  // The next intact packet before now + timeout: ErrTimedOut, errBadPacket,
  // or the port's or the token's error.
  base::Result<kpkt> recvPkt(Duration timeout);
  // True when the start of a packet has come in that recvPkt takes without
  // waiting (from bytes held back or in the port's buffer: no system call);
  // the bytes before it are passed over.
  bool arrived();

  void encodeChar(std::vector<uint8_t>& out, uint8_t b) const;
  void encodeRun(std::vector<uint8_t>& out, uint8_t b, int n) const;
  std::vector<uint8_t> encode(std::span<const uint8_t> data) const;
  std::vector<uint8_t> encode(std::string_view s) const;
  // Appends the decoded field to out; errBadPacket for a prefix cut short.
  base::Error decodeInto(std::vector<uint8_t>& out, std::span<const uint8_t> data) const;
  base::Result<std::vector<uint8_t>> decode(std::span<const uint8_t> data) const;

  // Our Send-Init field (13 bytes): offered, or answering the peer's.
  std::vector<uint8_t> ours(const kparams* peer) const;
  void settle(const kparams& ours, const kparams& theirs);

  // "filexfer: transfer cancelled by the other end: " and the text of an
  // error packet.
  base::Error errorFrom(const kpkt& pk) const;
  // The last word of every entry point: tells the other end why we stop
  // ("cancelled", "transfer failed"), unless it stopped first; err unchanged.
  base::Error finish(base::Error err);

  // Room for the data field of one packet as the peer takes them.
  int room() const;
  // A text encoded to fit one packet: cut at a character boundary.
  std::vector<uint8_t> fitText(std::string_view text) const;
  // A file name encoded to fit one packet: shortened before its extension.
  std::vector<uint8_t> fitName(std::string_view name) const;

 private:
  std::vector<uint8_t> fitPrefix(std::string_view text, size_t limit) const;
  struct Deadline {
    Duration timeout;
    std::optional<std::chrono::steady_clock::time_point> at;
  };
  base::Result<uint8_t> nextByte(Deadline& dl);
  // The rest of dl's wait, asleep on the port.
  base::Result<uint8_t> wait(Deadline& dl);
  base::Result<kpkt> readBody(Deadline& dl);
  // Fills out from the port's buffer and then byte by byte; errCutOff at a
  // SOH, whose following bytes are kept in back_ for the next packet.
  base::Error readRun(std::span<uint8_t> out, Deadline& dl);
  std::vector<uint8_t> body_;  // reused by readBody
  BufferedPort* buffered_ = nullptr;
  // Bytes taken from the port in a run past a SOH, read again first.
  std::vector<uint8_t> back_;
  size_t backPos_ = 0;
};

}  // namespace filexfer

// The byte layer of the ZMODEM engine: hex and binary headers, data
// subpackets with ZDLE escaping and CRC-16 or CRC-32 checks, and the abort
// sequence. zsession is the engine's state for one send or receive; the
// transfer logic on top of it is in zmodem.cpp.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "pkg/filexfer/session.hpp"
#include "pkg/filexfer/zmodem.hpp"

namespace filexfer {

namespace zm {

inline constexpr uint8_t ZPAD = '*', ZDLE = 0x18, ZBIN = 'A', ZHEX = 'B', ZBIN32 = 'C';
inline constexpr uint8_t ZCRCE = 'h', ZCRCG = 'i', ZCRCQ = 'j', ZCRCW = 'k', ZRUB0 = 'l', ZRUB1 = 'm';
inline constexpr uint8_t XON = 0x11, XOFF = 0x13;

enum FrameType : uint8_t {
  ZRQINIT = 0, ZRINIT, ZSINIT, ZACK, ZFILE, ZSKIP, ZNAK, ZABORT, ZFIN, ZRPOS, ZDATA, ZEOF,
  ZFERR, ZCRC, ZCHALLENGE, ZCOMPL, ZCAN, ZFREECNT, ZCOMMAND,
};

// ZRINIT capabilities (in ZF0).
inline constexpr uint8_t CANFDX = 0x01, CANOVIO = 0x02, CANLZW = 0x10, CANFC32 = 0x20, ESCCTL = 0x40;

// A unit of readZ: a byte, or kFrameEnd plus the frame-end character.
inline constexpr int kFrameEnd = 0x100;

struct Header {
  uint8_t type = 0;
  std::array<uint8_t, 4> p{};  // P0..P3; ZF0 = P3, ZF1 = P2, ZF2 = P1, ZF3 = P0
  // P0..P3 as one little-endian number (positions, counts, CRCs).
  uint32_t pos() const { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }
  static Header at(uint8_t type, uint32_t v) {
    return {type, {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
                   static_cast<uint8_t>(v >> 24)}};
  }
};

}  // namespace zm

class zsession : public session {
 public:
  zsession(base::Deadline ctx, Port& p, Options opt);

  bool txCRC32 = false;
  bool rxCRC32 = false;
  bool escCtl = false;
  uint8_t lastSent = 0;
  int blockSize = 1024;
  int peerBuf = 0;
  bool peerOverlap = false;
  bool lzw = false;
  bool lzwFile = false;

  // Appends c, escaped when it must be, to out.
  void esc(std::vector<uint8_t>& out, uint8_t c);
  base::Error sendHex(uint8_t type, uint8_t p0, uint8_t p1, uint8_t p2, uint8_t p3);
  base::Error sendHex(const zm::Header& h) { return sendHex(h.type, h.p[0], h.p[1], h.p[2], h.p[3]); }
  base::Error sendBin(uint8_t type, uint8_t p0, uint8_t p1, uint8_t p2, uint8_t p3);
  base::Error sendBin(const zm::Header& h) { return sendBin(h.type, h.p[0], h.p[1], h.p[2], h.p[3]); }
  base::Error sendSub(std::span<const uint8_t> data, uint8_t end);
  // Builds what sendSub would send into out (appended), without sending.
  void buildSub(std::vector<uint8_t>& out, std::span<const uint8_t> data, uint8_t end);
  // The abort sequence: eight CAN, eight backspaces.
  base::Error zcancel();

  base::Result<int> readZ(Duration d);
  base::Result<zm::Header> readHeader(Duration d, int first = -1);
  base::Result<zm::Header> readHex(Duration d);
  base::Result<zm::Header> readBin(Duration d, bool crc32);
  // One subpacket into sub(); the frame-end character.
  base::Result<uint8_t> readSub(bool crc32, size_t most);
  std::span<const uint8_t> sub() const { return sub_; }

  // One byte of input through the engine's own buffer.
  base::Result<uint8_t> getByte(Duration d);
  // A byte that is already there, without waiting.
  base::Result<uint8_t> peekByte();
  // Drops buffered input, ours and the port's.
  void purge();

  // Set while a sender streams data at us (its last subpacket went on with
  // ZCRCG): once a run taken from the port is short, we have caught up with
  // it, and the next wait for input first pauses kGather so that its data
  // gathers into one run. Waking for every subpacket it writes costs the
  // sender a wake-up of our task each time, which slows it more than the
  // pause delays us; no answer is due before the frame ends.
  bool gather = false;
  static constexpr Duration kGather = std::chrono::microseconds(100);
  static constexpr size_t kShortRun = 16 * 1024;

 private:
  std::array<uint8_t, 256> escTab_{};  // 1: always escaped; 2: CR after '@'
  std::vector<uint8_t> in_;  // input taken from the port in runs
  size_t inPos_ = 0, inLen_ = 0;
  BufferedPort* buffered_ = nullptr;
  std::vector<uint8_t> frame_;
  std::vector<uint8_t> sub_;
  bool escTabCtl_ = false;
  void buildEscTab();
  bool refill();
};

}  // namespace filexfer

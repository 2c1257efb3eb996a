/*
 * Turns ZMODEM headers and data subpackets into escaped, checksummed bytes and back. On the way
 * out, sendHex, sendBin and sendSub each build a whole frame in frame_ and pass it to write in one
 * call, with lastSent carrying the escaping context between bytes. On the way in, refill takes
 * runs from the port into in_, getByte hands them out, readZ undoes the escaping, and readHeader
 * and readSub report success only once the CRC matches. A damaged header is skipped and the search
 * goes on, while a damaged subpacket is an error for the caller.
 */
#include "pkg/filexfer/zmodem_frame.hpp"

#include <zlib.h>

#include <cstring>
#include <thread>

#include "pkg/filexfer/xymodem.hpp"

namespace filexfer {

using namespace zm;

// Calls can be chained: passing the result for one piece as crc for the next gives the CRC of both
// joined, which is how the frame-end byte is added after the data.
uint32_t crc32(std::span<const uint8_t> data, uint32_t crc) {
  return static_cast<uint32_t>(::crc32_z(crc, data.data(), data.size()));
}

namespace {

constexpr size_t kInput = 64 * 1024;
constexpr char kHexDigits[] = "0123456789abcdef";

// Bytes readSub cannot copy as they are: ZDLE and the flow-control bytes.
constexpr std::array<bool, 256> kSpecial = [] {
  std::array<bool, 256> t{};
  for (uint8_t b : {ZDLE, XON, XOFF, uint8_t(0x91), uint8_t(0x93)}) t[b] = true;
  return t;
}();

int hexValue(uint8_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

zsession::zsession(base::Deadline ctx_, Port& p_, Options opt_)
    : session(std::move(ctx_), p_, std::move(opt_)), in_(kInput) {
  // Null when the port is not a BufferedPort; in_ then stays empty and getByte goes to read for
  // its bytes.
  buffered_ = dynamic_cast<BufferedPort*>(&p);
  frame_.reserve(2 * 8192 + 64);
  sub_.reserve(8256);
  buildEscTab();
}

void zsession::buildEscTab() {
  escTab_.fill(0);
  for (uint8_t c : {0x0F, 0x10, 0x11, 0x13, 0x16, 0x18, 0x8F, 0x90, 0x91, 0x93, 0x96}) escTab_[c] = 1;
  escTab_[0x0D] = escTab_[0x8D] = 2;
  if (escCtl) {
    // Covers 0x00-0x1F and 0x80-0x9F, so both carriage returns move from class 2 to class 1 and
    // are escaped whatever precedes them.
    for (int c = 0; c < 256; c++) {
      if ((c & 0x60) == 0) escTab_[static_cast<size_t>(c)] = 1;
    }
  }
  escTabCtl_ = escCtl;
}

void zsession::esc(std::vector<uint8_t>& out, uint8_t c) {
  // escCtl is a public field that can change after construction, so the table is rebuilt when it
  // no longer matches.
  if (escTabCtl_ != escCtl) buildEscTab();
  uint8_t k = escTab_[c];
  if (k == 1 || (k == 2 && lastSent == 0x40)) {
    out.push_back(ZDLE);
    out.push_back(c ^ 0x40);
  } else {
    out.push_back(c);
  }
  // Keeps the plain byte, not its escaped form, because the carriage return rule looks at the
  // data: 0x40 then 0x0D goes out as 40 18 4D.
  lastSent = c;
}

base::Error zsession::sendHex(uint8_t type, uint8_t p0, uint8_t p1, uint8_t p2, uint8_t p3) {
  const std::array<uint8_t, 5> h{type, p0, p1, p2, p3};
  uint16_t crc = crc16(h);
  frame_.assign({ZPAD, ZPAD, ZDLE, ZHEX});
  auto hex = [&](uint8_t b) {
    frame_.push_back(static_cast<uint8_t>(kHexDigits[b >> 4]));
    frame_.push_back(static_cast<uint8_t>(kHexDigits[b & 15]));
  };
  for (uint8_t b : h) hex(b);
  hex(static_cast<uint8_t>(crc >> 8));
  hex(static_cast<uint8_t>(crc));
  frame_.push_back('\r');
  frame_.push_back(0x8A);
  // ZACK and ZFIN go out without the trailing XON that the other hex headers get.
  if (type != ZACK && type != ZFIN) frame_.push_back(XON);
  auto w = write(frame_);
  return w ? base::Error() : w.error();
}

base::Error zsession::sendBin(uint8_t type, uint8_t p0, uint8_t p1, uint8_t p2, uint8_t p3) {
  const std::array<uint8_t, 5> h{type, p0, p1, p2, p3};
  frame_.assign({ZPAD, ZDLE, txCRC32 ? ZBIN32 : ZBIN});
  lastSent = 0;
  for (uint8_t b : h) esc(frame_, b);
  if (txCRC32) {
    uint32_t c = crc32(h);
    // The 32-bit CRC goes low byte first, the 16-bit one below high byte first; readBin and
    // readSub rebuild them in the same orders.
    for (int i = 0; i < 4; i++) esc(frame_, static_cast<uint8_t>(c >> (8 * i)));
  } else {
    uint16_t c = crc16(h);
    esc(frame_, static_cast<uint8_t>(c >> 8));
    esc(frame_, static_cast<uint8_t>(c));
  }
  auto w = write(frame_);
  return w ? base::Error() : w.error();
}

void zsession::buildSub(std::vector<uint8_t>& out, std::span<const uint8_t> data, uint8_t end) {
  if (escTabCtl_ != escCtl) buildEscTab();
  size_t at = out.size();
  // Room for the worst case, every byte doubled by escaping, since the loop writes through a raw
  // pointer without checks. The resize after it trims to what was written. data must not point
  // into out, whose storage may move here.
  out.resize(at + 2 * data.size() + 32);
  uint8_t* o = out.data() + at;
  uint8_t last = 0;
  for (uint8_t c : data) {
    uint8_t k = escTab_[c];
    if (k == 0 || (k == 2 && last != 0x40)) {
      *o++ = c;
    } else {
      *o++ = ZDLE;
      *o++ = c ^ 0x40;
    }
    last = c;
  }
  out.resize(static_cast<size_t>(o - out.data()));
  lastSent = last;
  out.push_back(ZDLE);
  out.push_back(end);
  if (txCRC32) {
    uint32_t c = crc32(data);
    // The check covers the unescaped data and then the frame-end character, but not the ZDLE
    // before it.
    c = crc32(std::span<const uint8_t>(&end, 1), c);
    for (int i = 0; i < 4; i++) esc(out, static_cast<uint8_t>(c >> (8 * i)));
  } else {
    uint16_t c = crc16(std::span<const uint8_t>(&end, 1), crc16(data));
    esc(out, static_cast<uint8_t>(c >> 8));
    esc(out, static_cast<uint8_t>(c));
  }
  if (end == ZCRCW) out.push_back(XON);
}

base::Error zsession::sendSub(std::span<const uint8_t> data, uint8_t end) {
  frame_.clear();
  buildSub(frame_, data, end);
  auto w = write(frame_);
  return w ? base::Error() : w.error();
}

base::Error zsession::zcancel() {
  // Eight CANs are more than the five in a row at which readHeader and readZ report a cancel.
  static constexpr std::array<uint8_t, 16> seq{CAN, CAN, CAN, CAN, CAN, CAN, CAN, CAN, 8, 8, 8, 8, 8, 8, 8, 8};
  auto w = write(seq);
  return w ? base::Error() : w.error();
}

bool zsession::refill() {
  // Call only when in_ is used up, as a new run overwrites it.
  if (buffered_ == nullptr || cancelled()) return false;
  inLen_ = buffered_->TakeBuffered(in_);
  inPos_ = 0;
  return inLen_ > 0;
}

base::Result<uint8_t> zsession::getByte(Duration d) {
  if (inPos_ < inLen_) return in_[inPos_++];
  // Must be saved before refill, which overwrites inLen_ even when it gets nothing.
  const size_t last = inLen_;
  if (refill()) return in_[inPos_++];
  if (gather && last < kShortRun) {
    std::this_thread::sleep_for(kGather);
    if (refill()) return in_[inPos_++];
  }
  return read(d);
}

base::Result<uint8_t> zsession::peekByte() {
  if (inPos_ < inLen_) return in_[inPos_++];
  if (refill()) return in_[inPos_++];
  return p.ReadTimeout(std::chrono::microseconds(1));
}

void zsession::purge() {
  inPos_ = inLen_ = 0;
  p.Purge();
}

base::Result<int> zsession::readZ(Duration d) {
  for (;;) {
    auto b = getByte(d);
    if (!b) return base::Fail(b.error());
    switch (*b) {
      case XON:
      case XOFF:
      case 0x91:
      case 0x93:
        continue;
      case ZDLE:
        break;
      default:
        return *b;
    }
    auto c = getByte(d);
    if (!c) return base::Fail(c.error());
    if (*c == CAN) {
      // The ZDLE and this CAN are the same byte value, so three more make five in a row. Anything
      // else, or silence for a second, counts as a bad frame.
      for (int i = 0; i < 3; i++) {
        auto more = getByte(std::chrono::seconds(1));
        if (!more || *more != CAN) return base::Fail(errBadFrame);
      }
      return base::Fail(ErrCancelledByPeer);
    }
    switch (*c) {
      case ZCRCE:
      case ZCRCG:
      case ZCRCQ:
      case ZCRCW:
        // Lifts frame ends above the byte range so data cannot be mistaken for them: ZCRCG (0x69)
        // comes back as 0x169, while an escaped 0x51 comes back as plain 0x11.
        return kFrameEnd + *c;
      case ZRUB0:
        return 0x7F;
      case ZRUB1:
        return 0xFF;
      default:
        if ((*c & 0x60) == 0x40) return *c ^ 0x40;
        return base::Fail(errBadFrame);
    }
  }
}

// Scans for ZPAD, ZDLE and a format byte, dropping whatever else arrives. first is a byte the
// caller has already read, or -1 for none. The timeout d applies to each byte, not to the whole
// search.
base::Result<Header> zsession::readHeader(Duration d, int first) {
  int cans = 0;
  for (;;) {
    base::Result<uint8_t> b = first >= 0 ? base::Result<uint8_t>(static_cast<uint8_t>(first)) : getByte(d);
    first = -1;
    if (!b) return base::Fail(b.error());
    if (*b == CAN) {
      if (++cans >= 5) return base::Fail(ErrCancelledByPeer);
      continue;
    }
    cans = 0;
    if (*b != ZPAD) continue;
    do {
      b = getByte(d);
      if (!b) return base::Fail(b.error());
    } while (*b == ZPAD);
    if (*b != ZDLE) continue;
    auto form = getByte(d);
    if (!form) return base::Fail(form.error());
    base::Result<Header> h;
    switch (*form) {
      case ZBIN:
        h = readBin(d, false);
        break;
      case ZHEX:
        h = readHex(d);
        break;
      case ZBIN32:
        h = readBin(d, true);
        break;
      default:
        continue;
    }
    // Only a bad frame resumes the scan; timeouts, cancels and other errors go to the caller.
    if (h || !base::Is(h.error(), errBadFrame)) return h;
  }
}

// Reads fourteen digits: type, four parameter bytes and a CRC-16. The line ending and XON that may
// follow stay unread, and the next readHeader skips them.
base::Result<Header> zsession::readHex(Duration d) {
  std::array<uint8_t, 7> v{};
  for (auto& x : v) {
    int digits[2];
    for (int& dg : digits) {
      auto b = getByte(d);
      if (!b) return base::Fail(b.error());
      dg = hexValue(*b);
      if (dg < 0) return base::Fail(errBadFrame);
    }
    x = static_cast<uint8_t>(digits[0] << 4 | digits[1]);
  }
  uint16_t want = static_cast<uint16_t>(v[5] << 8 | v[6]);
  if (crc16(std::span(v.data(), 5)) != want) return base::Fail(errBadFrame);
  return Header{v[0], {v[1], v[2], v[3], v[4]}};
}

base::Result<Header> zsession::readBin(Duration d, bool crc32flag) {
  std::array<uint8_t, 9> v{};
  size_t n = crc32flag ? 9 : 7;
  for (size_t i = 0; i < n; i++) {
    auto u = readZ(d);
    if (!u) {
      const auto& e = u.error();
      // These end the transfer or the wait, so they pass unchanged; other failures become
      // errBadFrame, which makes readHeader look for the next header.
      if (base::Is(e, ErrCancelledByPeer) || base::Is(e, ErrCancelled) || base::Is(e, ErrTimedOut) ||
          base::Is(e, base::ErrEOF)) {
        return base::Fail(e);
      }
      return base::Fail(errBadFrame);
    }
    if (*u >= kFrameEnd) return base::Fail(errBadFrame);
    v[i] = static_cast<uint8_t>(*u);
  }
  rxCRC32 = crc32flag;
  std::span<const uint8_t> h(v.data(), 5);
  if (crc32flag) {
    uint32_t want = v[5] | v[6] << 8 | v[7] << 16 | static_cast<uint32_t>(v[8]) << 24;
    if (crc32(h) != want) return base::Fail(errBadFrame);
  } else if (crc16(h) != static_cast<uint16_t>(v[5] << 8 | v[6])) {
    return base::Fail(errBadFrame);
  }
  return Header{v[0], {v[1], v[2], v[3], v[4]}};
}

// most limits the unescaped length, and exactly most bytes are accepted. The data stays in sub_
// until the next call clears it.
base::Result<uint8_t> zsession::readSub(bool crc32flag, size_t most) {
  const Duration d = opt.timeout();
  sub_.clear();
  uint8_t end = 0;
  for (;;) {
    // What is already buffered is unescaped here in one pass; readZ takes
    // over at the buffer's end and for anything out of the ordinary.
    const uint8_t* in = in_.data();
    size_t i = inPos_;
    bool ended = false;
    while (i < inLen_) {
      size_t e = i;
      while (e < inLen_ && !kSpecial[in[e]]) e++;
      if (e > i) {
        if (sub_.size() + (e - i) > most) return base::Fail(errBadFrame);
        sub_.insert(sub_.end(), in + i, in + e);
        i = e;
      }
      // A ZDLE that is the last buffered byte is left unconsumed, so readZ sees the whole pair
      // once its second byte arrives.
      if (i >= inLen_ || in[i] != ZDLE || i + 1 >= inLen_) break;
      uint8_t c = in[i + 1];
      int v;
      // For example, 41 42 18 51 18 69 yields the data 41 42 11 and ends the subpacket with ZCRCG.
      if ((c & 0x60) == 0x40) {
        v = c ^ 0x40;
      } else if (c == ZRUB0) {
        v = 0x7F;
      } else if (c == ZRUB1) {
        v = 0xFF;
      } else if (c >= ZCRCE && c <= ZCRCW) {
        end = c;
        i += 2;
        ended = true;
        break;
      } else {
        break;
      }
      if (sub_.size() >= most) return base::Fail(errBadFrame);
      sub_.push_back(static_cast<uint8_t>(v));
      i += 2;
    }
    // Must be stored before readZ, which reads on from inPos_; otherwise the bytes just copied
    // would be read again.
    inPos_ = i;
    if (ended) break;
    auto u = readZ(d);
    if (!u) return base::Fail(u.error());
    if (*u >= kFrameEnd) {
      end = static_cast<uint8_t>(*u - kFrameEnd);
      break;
    }
    if (sub_.size() >= most) return base::Fail(errBadFrame);
    sub_.push_back(static_cast<uint8_t>(*u));
  }
  std::array<uint8_t, 4> chk{};
  size_t n = crc32flag ? 4 : 2;
  for (size_t i = 0; i < n; i++) {
    // CRC bytes are escaped like data, so they are read through readZ, and a frame end among them
    // means damage.
    auto u = readZ(d);
    if (!u) return base::Fail(u.error());
    if (*u >= kFrameEnd) return base::Fail(errBadFrame);
    chk[i] = static_cast<uint8_t>(*u);
  }
  std::span<const uint8_t> endSpan(&end, 1);
  if (crc32flag) {
    uint32_t want = chk[0] | chk[1] << 8 | chk[2] << 16 | static_cast<uint32_t>(chk[3]) << 24;
    if (crc32(endSpan, crc32(sub_)) != want) return base::Fail(errBadFrame);
  } else if (crc16(endSpan, crc16(sub_)) != static_cast<uint16_t>(chk[0] << 8 | chk[1])) {
    return base::Fail(errBadFrame);
  }
  return end;
}

}  // namespace filexfer

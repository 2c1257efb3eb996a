/*
 * Frames and checks outgoing Kermit packets, and reads, verifies and decodes incoming ones. On the
 * way out, already encoded data gets a header, a check and an end-of-line; on the way in, recvPkt
 * hunts for a SOH, readBody collects and verifies the rest, and the data stays encoded until
 * decodeInto expands it. Both ways depend on the parameters stored by settle, so the defaults hold
 * until it has run on the two parsed Send-Init fields. Input is served from back_ first, then from
 * the port; changing that order would deliver bytes out of sequence.
 */
#include "pkg/filexfer/kermitpkt.hpp"

#include <algorithm>
#include <cstring>

namespace filexfer {

namespace {

// Tables for the reflected CRC taken four bytes a step (slicing by four):
// t[k][b] is the CRC of byte b followed by k zero bytes.
const std::array<std::array<uint16_t, 256>, 4> kCRCTables = [] {
  std::array<std::array<uint16_t, 256>, 4> t{};
  for (unsigned i = 0; i < 256; i++) {
    uint16_t c = static_cast<uint16_t>(i);
    for (int k = 0; k < 8; k++) c = (c & 1) ? static_cast<uint16_t>((c >> 1) ^ 0x8408) : static_cast<uint16_t>(c >> 1);
    t[0][i] = c;
  }
  for (unsigned i = 0; i < 256; i++) {
    // Feeding a zero byte to a CRC c gives (c >> 8) ^ t[0][c & 0xFF], so each table follows from
    // the one before it.
    for (int k = 1; k < 4; k++) t[k][i] = static_cast<uint16_t>((t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xFF]);
  }
  return t;
}();

void appendCheck(std::vector<uint8_t>& out, int type, std::span<const uint8_t> data) {
  if (type == 3) {
    uint16_t crc = kcrc(data);
    // The 16 bits go out as 4 + 6 + 6, high bits first, which keeps each character printable:
    // 0x1234 splits into 1, 8 and 52, sent as '!', '(' and 'T'.
    out.push_back(tochar((crc >> 12) & 15));
    out.push_back(tochar((crc >> 6) & 63));
    out.push_back(tochar(crc & 63));
    return;
  }
  unsigned s = 0;
  for (uint8_t b : data) s += b;
  if (type == 2) {
    out.push_back(tochar((s >> 6) & 63));
    out.push_back(tochar(s & 63));
  } else {
    // Type 1 folds bits 6 and 7 of the sum into the low six, so they still count: a sum of 200
    // gives (200 + 3) & 63 = 11, sent as '+'.
    out.push_back(tochar((s + ((s >> 6) & 3)) & 63));
  }
}

// The check of type over two pieces, compared with want.
bool checkMatches(int type, std::span<const uint8_t> head, std::span<const uint8_t> data, std::span<const uint8_t> want) {
  // Just want.size() characters are compared, so want must have the length that belongs to type,
  // at most 3.
  std::array<uint8_t, 3> got{};
  if (type == 3) {
    // The head's CRC is the starting value for the data, which gives the same result as one pass
    // over both without joining the buffers.
    uint16_t crc = kcrc(data, kcrc(head));
    got = {tochar((crc >> 12) & 15), tochar((crc >> 6) & 63), tochar(crc & 63)};
  } else {
    unsigned s = 0;
    for (uint8_t b : head) s += b;
    for (uint8_t b : data) s += b;
    if (type == 2) {
      got = {tochar((s >> 6) & 63), tochar(s & 63), 0};
    } else {
      got = {tochar((s + ((s >> 6) & 3)) & 63), 0, 0};
    }
  }
  return std::equal(want.begin(), want.end(), got.begin());
}

// Within this range unchar gives 0 to 94.
bool valid(uint8_t b) { return b >= 32 && b <= 126; }

// A byte inside a UTF-8 sequence, never the start of a character.
bool continuation(uint8_t b) { return (b & 0xC0) == 0x80; }

}  // namespace

uint16_t kcrc(std::span<const uint8_t> data, uint16_t crc) {
  const auto& t = kCRCTables;
  const uint8_t* p = data.data();
  size_t n = data.size();
  for (; n >= 4; n -= 4, p += 4) {
    // The 16-bit remainder reaches into the first two bytes of the step alone. The first byte
    // still has three bytes after it, hence t[3]; the last has none, hence t[0].
    uint16_t a = static_cast<uint16_t>(crc ^ (p[0] | (p[1] << 8)));
    crc = static_cast<uint16_t>(t[3][a & 0xFF] ^ t[2][a >> 8] ^ t[1][p[2]] ^ t[0][p[3]]);
  }
  for (; n > 0; n--, p++) crc = static_cast<uint16_t>((crc >> 8) ^ t[0][(crc ^ *p) & 0xFF]);
  return crc;
}

std::vector<uint8_t> kcheck(int type, std::span<const uint8_t> data) {
  std::vector<uint8_t> out;
  appendCheck(out, type, data);
  return out;
}

base::Error kerr(std::string_view text) { return base::Error::New("kermit: " + std::string(text)); }

// Fields are positional: a short field leaves the later parameters at their defaults, and a bad
// byte costs its own parameter without stopping the parse.
kparams parseParams(std::span<const uint8_t> d) {
  kparams p;
  const size_t n = d.size();
  if (n > 0 && valid(d[0]) && unchar(d[0]) > 0) p.maxl = unchar(d[0]);
  if (n > 1 && valid(d[1]) && unchar(d[1]) > 0) p.timeout = unchar(d[1]);
  if (n > 2 && valid(d[2])) p.npad = unchar(d[2]);
  if (n > 3 && d[3] != ' ') p.padc = ctl(d[3]);
  if (n > 4 && valid(d[4]) && unchar(d[4]) >= 1 && unchar(d[4]) <= 31) p.eol = static_cast<uint8_t>(unchar(d[4]));
  if (n > 5 && d[5] >= 33 && d[5] <= 126) p.qctl = d[5];
  // Stored as received, here and for rept below; settle and ours apply isPrefix before using
  // either as a prefix.
  if (n > 6) p.qbin = d[6];
  if (n > 7 && d[7] >= '1' && d[7] <= '3') p.chkt = d[7] - '0';
  if (n > 8) p.rept = d[8];
  if (n > 9) {
    if (valid(d[9])) p.capas = unchar(d[9]);
    // Capability bytes go on while bit 0 is set.
    size_t last = 9;
    while (last < n && d[last] >= 32 && (d[last] & 1) != 0) last++;
    size_t w = last + 1;
    if (w < n && valid(d[w])) p.windo = unchar(d[w]);
    // Two base-95 digits: '%' and '9' are 5 and 25, so 5 * 95 + 25 = 500. The largest pair gives
    // 9024.
    if (w + 2 < n && valid(d[w + 1]) && valid(d[w + 2])) p.maxlx = unchar(d[w + 1]) * 95 + unchar(d[w + 2]);
  }
  return p;
}

kermit::kermit(base::Deadline ctx_, Port& p_, Options opt_) : session(std::move(ctx_), p_, std::move(opt_)) {
  k = opt.Kermit;
  // Null when the port is not a BufferedPort; nextByte, readRun and arrived each test for that.
  buffered_ = dynamic_cast<BufferedPort*>(&p);
}

// data must already be encoded and fit room(): with maxlx at 0 the short form is taken whatever
// the length. The short length also counts SEQ and TYPE, so 10 data bytes with a type-1 check
// announce 13; the long form announces data and check alone, here 11.
void kermit::buildInto(std::vector<uint8_t>& out, int sq, uint8_t type, std::span<const uint8_t> data,
                       int check) const {
  out.clear();
  const int n = static_cast<int>(data.size()) + checkLen(check);
  out.insert(out.end(), static_cast<size_t>(std::max(npad, 0)), padc);
  out.push_back(kSOH);
  // Checks start after the SOH, so neither it nor the padding is covered.
  const size_t start = out.size();
  if (maxlx == 0 || (n + 2 <= 94 && n + 2 <= maxl)) {
    out.push_back(tochar(n + 2));
    out.push_back(tochar(sq & 63));
    out.push_back(type);
  } else {
    out.push_back(tochar(0));
    out.push_back(tochar(sq & 63));
    out.push_back(type);
    out.push_back(tochar(n / 95));
    out.push_back(tochar(n % 95));
    appendCheck(out, 1, std::span(out.data() + start, 5));
  }
  out.insert(out.end(), data.begin(), data.end());
  // The span points into out itself. This works because appendCheck finishes reading before its
  // first push_back, which may move the storage. In the long form the header check is covered too.
  appendCheck(out, check, std::span(out.data() + start, out.size() - start));
  out.push_back(eol);
}

std::vector<uint8_t> kermit::build(int sq, uint8_t type, std::span<const uint8_t> data, int check) const {
  std::vector<uint8_t> out;
  buildInto(out, sq, type, data, check);
  return out;
}

base::Error kermit::sendChk(int sq, uint8_t type, std::span<const uint8_t> data, int check) {
  auto w = write(build(sq, type, data, check));
  return w ? base::Error() : w.error();
}

base::Result<uint8_t> kermit::nextByte(Deadline& dl) {
  if (cancelled()) return base::Fail(ErrCancelled);
  if (backPos_ < back_.size()) return back_[backPos_++];
  // Bytes already in the port's buffer come without a clock read.
  if (buffered_ == nullptr) {
    auto r = p.ReadTimeout(Duration::zero());
    // A timeout here just means nothing is waiting yet; other errors go to the caller at once.
    if (r || !base::Is(r.error(), ErrTimedOut)) return r;
    return wait(dl);
  }
  // A port that can say so costs no system call either, and an empty one
  // goes straight to the one timed wait.
  uint8_t b = 0;
  if (buffered_->TakeBuffered(std::span(&b, 1)) == 1) return b;
  return wait(dl);
}

base::Result<uint8_t> kermit::wait(Deadline& dl) {
  auto now = std::chrono::steady_clock::now();
  // The clock starts at the first real wait, and later waits on the same dl share that end point.
  // The timeout therefore covers the whole packet, not each byte.
  if (!dl.at) dl.at = now + dl.timeout;
  // Once the deadline has passed, the port still gets a 1 ms read rather than a zero or negative
  // one.
  Duration left = std::max<Duration>(std::chrono::duration_cast<Duration>(*dl.at - now), std::chrono::milliseconds(1));
  return read(left);
}

// True promises a SOH, not a whole packet: recvPkt may still have to wait for the rest.
bool kermit::arrived() {
  for (;;) {
    if (backPos_ == back_.size()) {
      if (buffered_ == nullptr) return false;
      // Taken into back_, which every read serves first.
      back_.resize(512);
      back_.resize(buffered_->TakeBuffered(back_));
      backPos_ = 0;
      if (back_.empty()) return false;
    }
    // What comes before a SOH (the end-of-line of the last packet, noise)
    // recvPkt would pass over anyway.
    auto* at = static_cast<const uint8_t*>(std::memchr(back_.data() + backPos_, kSOH, back_.size() - backPos_));
    if (at != nullptr) {
      // Stops on the SOH, not after it, because recvPkt has to find it to start a packet.
      backPos_ = static_cast<size_t>(at - back_.data());
      return true;
    }
    backPos_ = back_.size();
  }
}

base::Result<kpkt> kermit::recvPkt(Duration timeout) {
  Deadline dl{timeout, std::nullopt};
  for (;;) {
    auto b = nextByte(dl);
    if (!b) return base::Fail(b.error());
    if (*b == kSOH) break;
  }
  for (;;) {
    // After errCutOff the SOH of the next packet is already consumed, so reading goes straight on
    // with its body; hunting for another SOH would lose that packet.
    auto pk = readBody(dl);
    if (pk || !base::Is(pk.error(), errCutOff)) return pk;
  }
}

base::Error kermit::readRun(std::span<uint8_t> out, Deadline& dl) {
  size_t i = 0;
  while (i < out.size()) {
    size_t got = 0;
    if (backPos_ < back_.size()) {
      got = std::min(out.size() - i, back_.size() - backPos_);
      std::memcpy(out.data() + i, back_.data() + backPos_, got);
      backPos_ += got;
    } else if (buffered_ != nullptr) {
      if (cancelled()) return ErrCancelled;
      // Reached when back_ is used up, since its bytes are older than those in the port.
      got = buffered_->TakeBuffered(out.subspan(i));
    }
    if (got == 0) {
      // Nothing is at hand, so one byte is waited for; the next round tries to take a run again.
      auto b = nextByte(dl);
      if (!b) return b.error();
      out[i] = *b;
      got = 1;
    }
    const uint8_t* soh = static_cast<const uint8_t*>(std::memchr(out.data() + i, kSOH, got));
    if (soh != nullptr) {
      // The bytes after the SOH start the next packet: read them again.
      size_t at = static_cast<size_t>(soh - out.data());
      std::vector<uint8_t> rest(out.begin() + static_cast<long>(at + 1), out.begin() + static_cast<long>(i + got));
      // The tail of out was read before what is left in back_, so it goes in front. With a run of
      // 10 and the SOH at index 4, bytes 5 to 9 lead the new back_.
      rest.insert(rest.end(), back_.begin() + static_cast<long>(backPos_), back_.end());
      back_ = std::move(rest);
      backPos_ = 0;
      return errCutOff;
    }
    i += got;
  }
  if (backPos_ == back_.size() && !back_.empty()) {
    back_.clear();
    backPos_ = 0;
  }
  return {};
}

// Expects the SOH to be consumed already. n is the count of bytes after the header, check
// included.
base::Result<kpkt> kermit::readBody(Deadline& dl) {
  std::array<uint8_t, 6> head{};
  size_t hlen = 0;
  auto get = [&](uint8_t& out) -> base::Error {
    auto b = nextByte(dl);
    if (!b) return b.error();
    if (*b == kSOH) return errCutOff;
    out = *b;
    return {};
  };
  if (auto err = get(head[0])) return base::Fail(err);
  int n;
  // A length character of zero marks the long form, whose header adds two length digits and its
  // own check.
  if (head[0] == ' ') {
    for (hlen = 1; hlen < 6; hlen++) {
      if (auto err = get(head[hlen])) return base::Fail(err);
    }
    std::vector<uint8_t> hc;
    appendCheck(hc, 1, std::span(head.data(), 5));
    n = unchar(head[3]) * 95 + unchar(head[4]);
    // The header check is tested before n sizes the body; a damaged length could otherwise swallow
    // the packets that follow.
    if (hc[0] != head[5] || n < 1 || n > kMaxLongBody) return base::Fail(errBadPacket);
  } else {
    // The smallest short length is 3 (SEQ, TYPE and one check character), sent as 35, which leaves
    // n at 1.
    if (head[0] < 35 || head[0] > 126) return base::Fail(errBadPacket);
    for (hlen = 1; hlen < 3; hlen++) {
      if (auto err = get(head[hlen])) return base::Fail(err);
    }
    n = unchar(head[0]) - 2;
  }
  body_.resize(static_cast<size_t>(n));
  if (auto err = readRun(body_, dl)) return base::Fail(err);
  const uint8_t typ = head[2];
  // An 'N' packet carries no data, so its body length itself tells the check type. 'S' comes
  // before any agreement and uses type 1.
  int clen = typ == 'N' ? n : typ == 'S' ? 1 : checkLen(chk);
  if (clen < 1 || clen > 3 || clen > n) return base::Fail(errBadPacket);
  std::span<const uint8_t> h(head.data(), hlen);
  std::span<const uint8_t> all(body_.data(), static_cast<size_t>(n));
  size_t dlen = static_cast<size_t>(n - clen);
  bool ok = checkMatches(clen, h, all.first(dlen), all.subspan(dlen));
  if (!ok && (typ == 'Y' || typ == 'E') && clen > 1) {
    // The answer to a Send-Init and an error packet may come with a type-1
    // check while another is in force.
    dlen = static_cast<size_t>(n - 1);
    ok = checkMatches(1, h, all.first(dlen), all.subspan(dlen));
  }
  if (!ok) return base::Fail(errBadPacket);
  // Sequence numbers run 0 to 63; any other SEQ byte is damage (and would
  // never be reached by counting through the window).
  if (unchar(head[1]) < 0 || unchar(head[1]) > 63) return base::Fail(errBadPacket);
  // The data is copied out because the next readBody overwrites body_.
  return kpkt{unchar(head[1]), typ, std::vector<uint8_t>(body_.begin(), body_.begin() + static_cast<long>(dlen))};
}

// The 8th-bit prefix precedes the control prefix, the order decodeInto expects. With '&' and '#',
// 0x81 becomes "&#A"; with qbin at 0 it becomes '#' and 0xC1, keeping its high bit.
void kermit::encodeChar(std::vector<uint8_t>& out, uint8_t c) const {
  if (qbin != 0 && (c & 0x80) != 0) {
    out.push_back(qbin);
    c &= 0x7F;
  }
  uint8_t b = c & 0x7F;
  if (b < 32 || b == 127) {
    out.push_back(qctl);
    out.push_back(ctl(c));
  } else if (b == qctl || (qbin != 0 && b == qbin) || (rept != 0 && b == rept)) {
    out.push_back(qctl);
    out.push_back(c);
  } else {
    out.push_back(c);
  }
}

void kermit::encodeRun(std::vector<uint8_t>& out, uint8_t b, int n) const {
  // A prefixed run costs two characters more than the byte itself, so it pays from four on: ten
  // 'a' become "~*a". The count is a single character, so callers keep n within kMaxRun.
  if (rept != 0 && n > 3) {
    out.push_back(rept);
    out.push_back(tochar(n));
    encodeChar(out, b);
    return;
  }
  for (int i = 0; i < n; i++) encodeChar(out, b);
}

std::vector<uint8_t> kermit::encode(std::span<const uint8_t> data) const {
  std::vector<uint8_t> out;
  out.reserve(data.size());
  for (uint8_t b : data) encodeChar(out, b);
  return out;
}

std::vector<uint8_t> kermit::encode(std::string_view s) const {
  return encode(std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
}

// Undoes the prefixes in the order repeat, 8th-bit, control. On an error, out keeps what was
// decoded before the broken prefix.
base::Error kermit::decodeInto(std::vector<uint8_t>& out, std::span<const uint8_t> d) const {
  const size_t n = d.size();
  // Written through an index into room made ahead: a field decodes to at
  // most its own length unless repeat counts expand it.
  size_t w = out.size();
  out.resize(w + n);
  for (size_t i = 0; i < n; i++) {
    int count = 1;
    uint8_t b = d[i];
    if (rept != 0 && b == rept) {
      if (i + 2 >= n) {
        out.resize(w);
        return errBadPacket;
      }
      count = unchar(d[i + 1]);
      i += 2;
      b = d[i];
    }
    uint8_t hi = 0;
    if (qbin != 0 && b == qbin) {
      if (i + 1 >= n) {
        out.resize(w);
        return errBadPacket;
      }
      hi = 0x80;
      b = d[++i];
    }
    if (b == peerQctl) {
      if (i + 1 >= n) {
        out.resize(w);
        return errBadPacket;
      }
      b = d[++i];
      uint8_t low = b & 0x7F;
      // '?' and '@' to '_' stand for control characters; anything else after the prefix is
      // literal. So "#A" gives 1, "#?" gives 127 and "##" gives '#'.
      if (low == '?' || (low >= 0x40 && low <= 0x5F)) b = ctl(b);
    }
    if (count <= 0) continue;
    const size_t c = static_cast<size_t>(count);
    // Keeps room for this run plus one byte for each input byte left, so the writes below stay
    // inside out.
    if (w + c + (n - i) > out.size()) out.resize(w + c + (n - i));
    if (c == 1) {
      out[w++] = static_cast<uint8_t>(b | hi);
    } else {
      std::memset(out.data() + w, b | hi, c);
      w += c;
    }
  }
  out.resize(w);
  return {};
}

base::Result<std::vector<uint8_t>> kermit::decode(std::span<const uint8_t> data) const {
  std::vector<uint8_t> out;
  if (auto err = decodeInto(out, data)) return base::Fail(err);
  return out;
}

std::vector<uint8_t> kermit::ours(const kparams* peer) const {
  const int P = k.packet(), W = k.window(), K = k.check();
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(opt.timeout()).count();
  // The bounds keep the value in one printable character and above zero, which parseParams would
  // ignore.
  const int T = static_cast<int>(std::clamp<long long>(secs, 1, 94));
  std::vector<uint8_t> o(13);
  o[0] = '~';
  o[1] = tochar(T);
  o[2] = ' ';
  o[3] = 0x40;
  o[4] = tochar(13);
  o[5] = '#';
  if (peer == nullptr) {
    o[6] = k.EightBit ? '&' : 'Y';
    o[7] = static_cast<uint8_t>('0' + K);
    o[8] = k.NoRepeat ? ' ' : '~';
  } else {
    // A prefix named by the peer is accepted with 'Y'; a peer that merely agrees gets our '&' if
    // we want one; otherwise 'N' turns it off.
    o[6] = isPrefix(peer->qbin) ? 'Y' : (k.EightBit && peer->qbin == 'Y') ? '&' : 'N';
    // Check type and repeat prefix echo the peer's, because settle needs equal values on both
    // sides.
    o[7] = static_cast<uint8_t>('0' + peer->chkt);
    o[8] = (!k.NoRepeat && isPrefix(peer->rept)) ? peer->rept : ' ';
  }
  // Bit 0 stays clear, so the reader finds the window size in the very next byte.
  int caps = (P >= 96 ? kCapLong : 0) | (W > 1 ? kCapWindows : 0) | (k.NoAttributes ? 0 : kCapAttrs);
  o[9] = tochar(caps);
  o[10] = tochar(W);
  o[11] = tochar(P / 95);
  o[12] = tochar(P % 95);
  return o;
}

void kermit::settle(const kparams& o, const kparams& t) {
  // Length, end-of-line and padding come from the peer alone: they describe what it wants to
  // receive.
  maxl = t.maxl;
  eol = t.eol;
  npad = t.npad;
  padc = t.padc;
  qctl = o.qctl;
  peerQctl = t.qctl;
  // One side must name a prefix and the other agree or name the same one; two 'Y' answers leave
  // 8th-bit prefixing off.
  if (isPrefix(o.qbin) && (t.qbin == 'Y' || t.qbin == o.qbin)) {
    qbin = o.qbin;
  } else if (isPrefix(t.qbin) && (o.qbin == 'Y' || o.qbin == t.qbin)) {
    qbin = t.qbin;
  } else {
    qbin = 0;
  }
  rept = (isPrefix(o.rept) && t.rept == o.rept) ? o.rept : 0;
  chk = o.chkt == t.chkt ? o.chkt : 1;
  const int caps = o.capas & t.capas;
  attrs = (caps & kCapAttrs) != 0;
  // Long packets without a stated length get 500; 9024 is 94 * 95 + 94, the most two digits can
  // carry.
  maxlx = (caps & kCapLong) != 0 ? (t.maxlx == 0 ? 500 : std::min(t.maxlx, 9024)) : 0;
  slots = ((caps & kCapWindows) != 0 && o.windo > 0 && t.windo > 0) ? std::min(o.windo, t.windo) : 1;
}

// Leaves out what the length field counts besides data: maxl 80 with a type-3 check gives 80 - 2 -
// 3 = 75. A tiny maxl makes this negative, so callers clamp it.
int kermit::room() const {
  if (maxlx > 0) return maxlx - checkLen(chk);
  return std::min(maxl, 94) - 2 - checkLen(chk);
}

std::vector<uint8_t> kermit::fitPrefix(std::string_view text, size_t limit) const {
  std::vector<uint8_t> out, one;
  for (size_t i = 0; i < text.size();) {
    // A character, with its UTF-8 continuation bytes, goes whole or not at all.
    size_t j = i + 1;
    while (j < text.size() && continuation(static_cast<uint8_t>(text[j]))) j++;
    one.clear();
    for (size_t m = i; m < j; m++) encodeChar(one, static_cast<uint8_t>(text[m]));
    // Measured after encoding, so a prefix is not parted from its character: "é" needs four
    // characters with an 8th-bit prefix and is dropped whole at a limit of 3.
    if (out.size() + one.size() > limit) break;
    out.insert(out.end(), one.begin(), one.end());
    i = j;
  }
  return out;
}

std::vector<uint8_t> kermit::fitText(std::string_view text) const {
  return fitPrefix(text, static_cast<size_t>(std::max(room(), 0)));
}

// With room for 12, "longfilename.txt" becomes "longfile.txt". A leading dot does not count as an
// extension, and a name whose extension leaves no room for a stem is simply cut at the end.
std::vector<uint8_t> kermit::fitName(std::string_view name) const {
  const size_t r = static_cast<size_t>(std::max(room(), 0));
  auto whole = encode(name);
  if (whole.size() <= r) return whole;
  auto dot = name.rfind('.');
  if (dot != std::string_view::npos && dot > 0) {
    auto ext = encode(name.substr(dot));
    if (ext.size() < r) {
      auto stem = fitPrefix(name.substr(0, dot), r - ext.size());
      if (!stem.empty()) {
        stem.insert(stem.end(), ext.begin(), ext.end());
        return stem;
      }
    }
  }
  return fitText(name);
}

}  // namespace filexfer

/*
 * Strips telnet commands out of incoming bytes and escapes outgoing ones, so the caller sees only
 * terminal data. Read takes bytes from the connection, decode passes them through the parse state
 * machine, and finished commands go to negotiate or subnegotiate, which answer from within that
 * same Read. Functions ending in Locked need wmu_ held by the caller, so answers, size reports and
 * user data cannot interleave. Where both mutexes are needed, wmu_ comes first and cmu_ is taken
 * briefly inside conn().
 */
#include "pkg/terminal/net/telnet.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "pkg/base/text.hpp"
#include "pkg/terminal/net/rawtcp.hpp"
#include "pkg/terminal/net/tlserror.hpp"

namespace terminal::net {

using namespace std::chrono_literals;
using namespace telnetproto;

namespace {

constexpr auto kCommandWriteTimeout = 10s;
constexpr auto kDataWriteTimeout = 30s;

const base::Error kErrDetached = base::Error::New("connection closed or detached");

// Doubles 255 so the host cannot take a data byte for the start of a command: 255, 1 goes out as
// 255, 255, 1.
void PushEscaped(std::vector<uint8_t>& out, uint8_t b) {
  out.push_back(b);
  if (b == IAC) out.push_back(IAC);
}

}  // namespace

telnet::telnet(std::shared_ptr<Conn> conn, std::string_view ttype, int cols, int rows, const TelnetOptions& opts)
    : conn_(std::move(conn)),
      ttype_(ttype.empty() ? std::string("XTERM-256COLOR") : base::UpperASCII(ttype)),
      cols_(cols),
      rows_(rows),
      krb_(opts.Kerberos),
      raw_(kReadBuffer) {
  sbBuf_.reserve(kMaxSubnegotiation);
  if (opts.SuppressGoAhead) {
    std::lock_guard lk(wmu_);
    // Marked on before the host agrees, so its WILL SGA finds nothing changed and gets no second
    // DO.
    him_[SGA] = true;
    const uint8_t doSGA[] = {IAC, DO, SGA};
    sendLocked(doSGA);
  }
}

telnet::~telnet() { Close(); }

// Hands out a shared reference, so a read or write in progress keeps the connection object alive
// after Close has dropped the member.
std::shared_ptr<Conn> telnet::conn() const {
  std::lock_guard lk(cmu_);
  return conn_;
}

// Serves bytes left over from the previous call before touching the connection. Zero is returned
// only for an empty buffer.
base::Result<size_t> telnet::Read(std::span<uint8_t> buf) {
  if (buf.empty()) return 0;
  if (heldAt_ < held_.size()) {
    size_t n = std::min(buf.size(), held_.size() - heldAt_);
    std::memcpy(buf.data(), held_.data() + heldAt_, n);
    heldAt_ += n;
    if (heldAt_ == held_.size()) {
      held_.clear();
      heldAt_ = 0;
    }
    return n;
  }
  // The failure of a read that also brought bytes comes after those bytes.
  if (pendingErr_) return std::unexpected(std::exchange(pendingErr_, base::Error()));
  // A read that held only commands decodes to nothing, so the loop reads again instead of
  // returning zero bytes.
  for (;;) {
    std::shared_ptr<Conn> c = conn();
    if (!c) return std::unexpected(base::ErrEOF);
    // Asking for no more than the caller can take limits the surplus to one byte. With a one-byte
    // buffer, an IAC that ended the last read followed by 65 decodes to two bytes: IAC is returned
    // and 65 is held.
    auto r = c->Read(std::span(raw_.data(), std::min(buf.size(), raw_.size())));
    size_t outLen = r ? decode(std::span<const uint8_t>(raw_.data(), *r)) : 0;
    size_t n = std::min(outLen, buf.size());
    if (n > 0) std::memcpy(buf.data(), out_.data(), n);
    if (n < outLen) held_.assign(out_.begin() + static_cast<ptrdiff_t>(n), out_.begin() + static_cast<ptrdiff_t>(outLen));
    if (!r) {
      // A TLS layer's own failure is kept for Wait's wording; plain TCP
      // endings need none.
      if (!addr_.empty() && isTLSError(r.error())) {
        std::lock_guard lk(wmu_);
        readErr_ = r.error();
      }
      if (n > 0) {
        pendingErr_ = r.error();
        return n;
      }
      return std::unexpected(r.error());
    }
    if (n > 0) return n;
  }
}

size_t telnet::decode(std::span<const uint8_t> in) {
  // Each byte yields at most one data byte, except the one after an IAC that
  // ended the previous read, which yields two.
  if (out_.size() < in.size() + 1) out_.resize(in.size() + 1);
  uint8_t* out = out_.data();
  size_t o = 0;
  const size_t n = in.size();
  for (size_t i = 0; i < n;) {
    // A NUL right after a CR must reach parse, which decides whether it is data, so it is kept out
    // of the bulk copy.
    if (state_ == 0 && !(lastCR_ && in[i] == 0)) {
      // Fast path: a run of plain data, up to the next IAC or CR.
      size_t j = i;
      while (j < n && in[j] != IAC && in[j] != '\r') ++j;
      if (j > i) {
        std::memcpy(out + o, in.data() + i, j - i);
        o += j - i;
        lastCR_ = false;
        i = j;
        continue;
      }
    }
    uint8_t b = in[i++];
    if (state_ == 1 && b < SE) {
      // IAC before a byte that is no command: both are data.
      state_ = 0;
      // A CR that arrives this way still absorbs a following NUL: IAC, 13, 0, 'z' decodes to IAC,
      // 13, 'z'.
      lastCR_ = b == '\r';
      out[o++] = IAC;
      out[o++] = b;
      continue;
    }
    int d = parse(b);
    if (d >= 0) out[o++] = static_cast<uint8_t>(d);
  }
  return o;
}

// Advances one byte and returns the data byte, or -1 if there is none. States: 0 data, 1 after
// IAC, 2 after a verb, 3 inside a subnegotiation, 4 after IAC inside one. They persist between
// reads, so a command may be split anywhere.
int telnet::parse(uint8_t b) {
  switch (state_) {
    case 0:
      if (b == IAC) {
        state_ = 1;
        return -1;
      }
      if (b == 0 && lastCR_) {
        lastCR_ = false;
        bool binary;
        {
          // SetBinary changes him_ from other threads, so this lookup needs the lock although the
          // parser state does not.
          std::lock_guard lk(wmu_);
          binary = him_[BINARY];
        }
        if (!binary) return -1;  // CR NUL is a bare CR (RFC 854)
        return 0;
      }
      lastCR_ = b == '\r';
      return b;
    case 1:
      if (b == SB) {
        state_ = 3;
        sbOpt_ = -1;
        sbBuf_.clear();
      } else if (b == WILL || b == WONT || b == DO || b == DONT) {
        verb_ = b;
        state_ = 2;
      } else if (b == IAC) {
        state_ = 0;
        lastCR_ = false;
        return IAC;
      } else {
        state_ = 0;  // NOP, DM, BRK, IP, AO, AYT, EC, EL, GA, a stray SE
      }
      return -1;
    case 2:
      state_ = 0;
      negotiate(verb_, b);
      return -1;
    case 3:
      if (sbOpt_ < 0) {
        sbOpt_ = b;
      } else if (b == IAC) {
        state_ = 4;
      } else if (sbBuf_.size() < kMaxSubnegotiation) {
        sbBuf_.push_back(b);
      }
      return -1;
    case 4:
      if (b == SE) {
        state_ = 0;
        subnegotiate(sbOpt_, sbBuf_);
      } else if (b == IAC) {
        if (sbBuf_.size() < kMaxSubnegotiation) sbBuf_.push_back(IAC);
        state_ = 3;
      } else {
        state_ = 0;  // malformed: the subnegotiation is abandoned
      }
      return -1;
  }
  state_ = 0;
  return -1;
}

// Records the new state before answering, and for supported options other than NAWS answers only a
// change, which prevents endless echoes of agreement. him_ holds the host's options, us_ holds
// ours.
void telnet::negotiate(uint8_t verb, uint8_t opt) {
  std::lock_guard lk(wmu_);
  auto answer = [&](uint8_t v) {
    const uint8_t msg[] = {IAC, v, opt};
    sendLocked(msg);
  };
  switch (verb) {
    case WILL:
      if (opt == BINARY || opt == ECHO || opt == SGA) {
        if (!him_[opt]) {
          him_[opt] = true;
          if (opt == BINARY) askedBin_ = false;
          answer(DO);
        }
      } else {
        answer(DONT);
      }
      break;
    case WONT:
      // A host refusing our DO BINARY lands here with him_ still false: nothing is sent and
      // askedBin_ stays set for the restore function to see.
      if (him_[opt]) {
        him_[opt] = false;
        answer(DONT);
      }
      break;
    case DO:
      if (opt == NAWS) {
        // WILL and the first size go out in one write: a server that starts
        // the login program once it has our WILL reads the size with it.
        std::vector<uint8_t> msg;
        if (!us_[opt]) {
          us_[opt] = true;
          msg = {IAC, WILL, NAWS};
        }
        appendSize(msg);
        sendLocked(msg);
      } else if (opt == BINARY || opt == SGA || opt == TTYPE) {
        if (!us_[opt]) {
          us_[opt] = true;
          answer(WILL);
        }
      } else if (opt == AUTHENTICATION && krb_) {
        if (!us_[opt]) {
          us_[opt] = true;
          answer(WILL);
        }
      } else {
        answer(WONT);
      }
      break;
    case DONT:
      if (us_[opt]) {
        us_[opt] = false;
        answer(WONT);
      }
      break;
  }
}

void telnet::subnegotiate(int opt, std::span<const uint8_t> payload) {
  if (opt == AUTHENTICATION) {
    authSubnegotiate(payload);
    return;
  }
  // Answered even if TTYPE was never agreed; us_ is not consulted.
  if (opt == TTYPE && !payload.empty() && payload[0] == SEND) {
    std::vector<uint8_t> msg = {IAC, SB, TTYPE, IS};
    for (char c : ttype_) PushEscaped(msg, static_cast<uint8_t>(c));
    msg.push_back(IAC);
    msg.push_back(SE);
    std::lock_guard lk(wmu_);
    sendLocked(msg);
  }
}

void telnet::sendLocked(std::span<const uint8_t> bytes) {
  std::shared_ptr<Conn> c = conn();
  if (!c) return;
  c->SetWriteDeadline(std::chrono::steady_clock::now() + kCommandWriteTimeout);
  (void)c->Write(bytes);  // a lost answer shows up as a stuck option, not a dead session
}

// Sends each dimension as two bytes, high first, escaped after splitting: 300 by 511 becomes 1,
// 44, 1, 255, 255. Callers hold wmu_, which guards the size.
void telnet::appendSize(std::vector<uint8_t>& msg) const {
  msg.insert(msg.end(), {IAC, SB, NAWS});
  PushEscaped(msg, static_cast<uint8_t>(cols_ >> 8));
  PushEscaped(msg, static_cast<uint8_t>(cols_));
  PushEscaped(msg, static_cast<uint8_t>(rows_ >> 8));
  PushEscaped(msg, static_cast<uint8_t>(rows_));
  msg.push_back(IAC);
  msg.push_back(SE);
}

void telnet::sendSizeLocked() {
  if (!us_[NAWS]) return;
  std::vector<uint8_t> msg;
  appendSize(msg);
  sendLocked(msg);
}

// Reports the caller's byte count, not the longer escaped length. The lock is held through the
// write because wire_ is shared between calls.
base::Result<size_t> telnet::Write(std::span<const uint8_t> p) {
  std::lock_guard lk(wmu_);
  std::shared_ptr<Conn> c = conn();
  if (!c) return std::unexpected(kErrDetached);
  wire_.clear();
  wire_.reserve(p.size() + p.size() / 8 + 2);
  const bool binary = us_[BINARY];
  for (size_t i = 0; i < p.size(); ++i) {
    uint8_t b = p[i];
    PushEscaped(wire_, b);
    // NVT: a CR that does not start CR LF goes out as CR NUL (RFC 854).
    if (b == '\r' && !binary && (i + 1 == p.size() || p[i + 1] != '\n')) wire_.push_back(0);
  }
  c->SetWriteDeadline(std::chrono::steady_clock::now() + kDataWriteTimeout);
  auto r = c->Write(wire_);
  if (!r) return std::unexpected(r.error());
  return p.size();
}

// Remembers the size even while NAWS is off, so a later DO NAWS reports the current one. After
// Close it does nothing and returns no error.
base::Error telnet::Resize(int cols, int rows) {
  std::lock_guard lk(wmu_);
  if (!conn()) return base::Error();
  cols_ = cols;
  rows_ = rows;
  sendSizeLocked();
  return base::Error();
}

std::function<void()> telnet::SetBinary(bool on) {
  std::lock_guard lk(wmu_);
  bool us = us_[BINARY], him = him_[BINARY];
  setBinaryLocked(on);
  return [this, us, him] {
    std::lock_guard lk(wmu_);
    // askedBin_ matters because a pending or refused request leaves both tables looking unchanged.
    if (us_[BINARY] != us || him_[BINARY] != him || askedBin_) {
      // Apply the remembered state of both directions: binary comes back
      // on only when it was on both ways.
      setBinaryLocked(us && him);
    }
  };
}

void telnet::setBinaryLocked(bool on) {
  if (on) {
    if (!us_[BINARY]) {
      // Our direction switches at once, so the next Write stops adding NULs; the host's direction
      // waits for its WILL.
      us_[BINARY] = true;
      const uint8_t msg[] = {IAC, WILL, BINARY};
      sendLocked(msg);
    }
    if (!him_[BINARY]) {
      const uint8_t msg[] = {IAC, DO, BINARY};
      sendLocked(msg);
      askedBin_ = true;
    }
    return;
  }
  if (us_[BINARY]) {
    us_[BINARY] = false;
    const uint8_t msg[] = {IAC, WONT, BINARY};
    sendLocked(msg);
  }
  if (him_[BINARY] || askedBin_) {
    him_[BINARY] = false;
    askedBin_ = false;
    const uint8_t msg[] = {IAC, DONT, BINARY};
    sendLocked(msg);
  }
}

// Takes only cmu_ and closes outside it, so a Write blocked under wmu_ cannot delay it. A second
// call finds no connection and returns no error.
base::Error telnet::Close() {
  std::shared_ptr<Conn> c;
  {
    std::lock_guard lk(cmu_);
    c = std::move(conn_);
    conn_.reset();
  }
  if (!c) return base::Error();
  return c->Close();
}

// Does not block: it words the failure Read recorded, so it is meaningful once reading has ended.
std::pair<int, base::Error> telnet::Wait() {
  base::Error tlsErr;
  {
    std::lock_guard lk(wmu_);
    tlsErr = readErr_;
  }
  if (!tlsErr) return {0, errConnectionClosed};
  return {0, joinClosed(addr_, tlsErr)};
}

std::unique_ptr<telnet> NewTelnetWith(std::shared_ptr<Conn> conn, std::string_view ttype, int cols, int rows,
                                      const TelnetOptions& opts) {
  return std::make_unique<telnet>(std::move(conn), ttype, cols, rows, opts);
}

}  // namespace terminal::net

#include "pkg/filexfer/xymodem.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <tuple>

#include "pkg/filexfer/errors.hpp"
#include "pkg/filexfer/session.hpp"

namespace filexfer {

namespace {

constexpr uint8_t SOH = 0x01, STX = 0x02, EOT = 0x04, ACK = 0x06, NAK = 0x15, SUB = 0x1A;
constexpr uint8_t ReqCRC = 'C', ReqStream = 'G';

constexpr size_t kShort = 128, kLong = 1024;

const std::array<uint16_t, 256> kCRCTable = [] {
  std::array<uint16_t, 256> t{};
  for (unsigned i = 0; i < 256; i++) {
    uint16_t c = static_cast<uint16_t>(i << 8);
    for (int k = 0; k < 8; k++) c = (c & 0x8000) ? static_cast<uint16_t>((c << 1) ^ 0x1021) : static_cast<uint16_t>(c << 1);
    t[i] = c;
  }
  return t;
}();

uint8_t checksum(std::span<const uint8_t> data) {
  unsigned sum = 0;
  for (uint8_t b : data) sum += b;
  return static_cast<uint8_t>(sum);
}

// "%w: reason": the text starts with the sentinel's, which stays in the chain.
base::Error wrapf(const base::Error& err, std::string reason) {
  return base::Error::WithCause(err.Text() + ": " + reason, err);
}

// Fills buf from r until it is full or r ends or fails: the count, and
// ErrEOF at the end or the reader's error (no error when full).
std::pair<size_t, base::Error> fill(Reader& r, std::span<uint8_t> buf) {
  size_t got = 0;
  while (got < buf.size()) {
    auto n = r.Read(buf.subspan(got));
    if (!n) return {got, n.error()};
    // A reader that gives nothing and no error would spin us forever.
    if (*n == 0) return {got, base::ErrEOF};
    got += *n;
  }
  return {got, {}};
}

// One step of a receiver: a block (its number and length, the data in the
// receiver's buffer) or the end (EOT).
struct Step {
  bool end = false;
  uint8_t num = 0;
  size_t len = 0;
};

class receiver : public session {
 public:
  using session::session;

  bool crc = true;
  bool noFallback = false;
  bool streaming = false;

  std::span<const uint8_t> data(const Step& s) const { return {buf_.data() + 2, s.len}; }

  base::Result<uint8_t> waitStart() {
    for (;;) {
      auto b = read(opt.timeout());
      if (!b) return b;
      switch (*b) {
        case SOH:
        case STX:
        case EOT:
          return b;
        case CAN:
          if (gotCancel()) return base::Fail(ErrCancelledByPeer);
          break;
        default:
          break;  // noise
      }
    }
  }

  base::Result<Step> readBlock(uint8_t start) {
    size_t len = start == STX ? kLong : kShort;
    size_t total = 2 + len + (crc ? 2 : 1);
    if (auto err = readFull(std::span(buf_.data(), total), opt.timeout())) {
      if (base::Is(err, ErrTimedOut)) return base::Fail(errBadBlock);
      return base::Fail(err);
    }
    if (buf_[0] != static_cast<uint8_t>(255 - buf_[1])) return base::Fail(errBadBlock);
    std::span<const uint8_t> d(buf_.data() + 2, len);
    if (crc) {
      uint16_t want = static_cast<uint16_t>(buf_[2 + len] << 8 | buf_[3 + len]);
      if (crc16(d) != want) return base::Fail(errBadBlock);
    } else if (checksum(d) != buf_[2 + len]) {
      return base::Fail(errBadBlock);
    }
    return Step{false, buf_[0], len};
  }

  base::Result<Step> next(uint8_t first, uint8_t retry, bool mayFallBack) {
    if (first != 0) {
      if (auto err = writeByte(first)) return base::Fail(err);
    }
    for (int k = 0;;) {
      auto s = waitStart();
      if (s) {
        if (*s == EOT) return Step{true};
        auto blk = readBlock(*s);
        if (blk) return blk;
        if (!base::Is(blk.error(), errBadBlock)) return blk;
        p.Purge();
        if (streaming) {
          cancel();
          return base::Fail(wrapf(ErrProtocol, "a damaged block in a streaming transfer"));
        }
        retry = NAK;
      } else if (!base::Is(s.error(), ErrTimedOut)) {
        return base::Fail(s.error());
      }
      if (++k > opt.retries()) {
        cancel();
        return base::Fail(ErrTooManyErrors);
      }
      // Three requests with 'C' went unanswered: the sender may know only
      // checksums.
      if (mayFallBack && crc && retry == ReqCRC && k > 2 && !noFallback) {
        crc = false;
        retry = NAK;
      }
      if (retry != 0) {
        if (auto err = writeByte(retry)) return base::Fail(err);
      }
    }
  }

  // Receives one YMODEM file's data; true when it arrived whole.
  std::pair<bool, base::Error> receiveData(const ParsedHeader& h, Sink& sink) {
    const uint8_t req = streaming ? ReqStream : ReqCRC;
    uint8_t expected = 1;
    int64_t received = 0;
    for (bool first = true;; first = false) {
      uint8_t lead = first ? req : (streaming ? 0 : ACK);
      auto s = next(lead, streaming ? 0 : NAK, false);
      if (!s) return {false, s.error()};
      if (s->end) {
        if (!streaming) {
          // A lone EOT may be line noise: ask for it again.
          if (auto err = writeByte(NAK)) return {false, err};
          auto again = waitStart();
          if (!again && !base::Is(again.error(), ErrTimedOut)) return {false, again.error()};
          if (again && *again != EOT) return {false, wrapf(ErrProtocol, "wanted a second EOT")};
        }
        if (auto err = writeByte(ACK)) return {false, err};
        if (h.size < 0 || h.size == received) return {true, {}};
        return {false, wrapf(ErrProtocol, fmt::format("{} is {} bytes, the sender said {}", h.name, received, h.size))};
      }
      if (s->num == expected) {
        auto d = data(*s);
        if (h.size >= 0 && received + static_cast<int64_t>(d.size()) > h.size) {
          d = d.first(static_cast<size_t>(std::max<int64_t>(0, h.size - received)));
        }
        if (!d.empty()) {
          auto w = sink.Write(d);
          if (!w) {
            cancel();
            return {false, w.error()};
          }
        }
        received += static_cast<int64_t>(d.size());
        if (opt.Progress) opt.Progress(Progress{h.name, received, h.size});
        expected++;
      } else if (s->num != static_cast<uint8_t>(expected - 1)) {
        cancel();
        return {false, wrapf(ErrProtocol, fmt::format("block {}, wanted {}", s->num, expected))};
      }
      // A repeat of the previous block: its ACK was lost; acknowledged again.
    }
  }

 private:
  std::array<uint8_t, 2 + kLong + 2> buf_{};
};

class sender : public session {
 public:
  using session::session;

  bool crc = true;
  bool streaming = false;

  base::Result<uint8_t> waitRequest() {
    auto until = std::chrono::steady_clock::now() + opt.startTimeout();
    for (;;) {
      auto left = std::chrono::duration_cast<Duration>(until - std::chrono::steady_clock::now());
      if (left <= Duration::zero()) return base::Fail(ErrTimedOut);
      auto b = read(std::min(opt.timeout(), left));
      if (!b) {
        if (base::Is(b.error(), ErrTimedOut)) continue;
        return b;
      }
      if (*b == NAK || *b == ReqCRC || *b == ReqStream) return b;
      if (*b == CAN && gotCancel()) return base::Fail(ErrCancelledByPeer);
    }
  }

  base::Error sendBlock(uint8_t num, std::span<const uint8_t> data, bool wait) {
    build(frame_, num, data);
    return sendFrame(wait, [] {});
  }

  // One block's frame into out: start, number, data, check.
  void build(std::vector<uint8_t>& out, uint8_t num, std::span<const uint8_t> data) const {
    out.clear();
    out.push_back(data.size() == kLong ? STX : SOH);
    out.push_back(num);
    out.push_back(static_cast<uint8_t>(255 - num));
    out.insert(out.end(), data.begin(), data.end());
    if (crc) {
      uint16_t c = crc16(data);
      out.push_back(static_cast<uint8_t>(c >> 8));
      out.push_back(static_cast<uint8_t>(c));
    } else {
      out.push_back(checksum(data));
    }
  }

  // Sends the block in frame_ and waits for its answer. meanwhile runs once,
  // after the first write and before the answer comes: the next block is
  // read and framed there, off the time between an answer and the block it
  // lets go.
  template <class F>
  base::Error sendFrame(bool wait, F meanwhile) {
    for (int tries = opt.retries() + 1; tries > 0; tries--) {
      // A streaming sender reads no answers, so it looks at the token here.
      if (!wait && cancelled()) return ErrCancelled;
      if (auto w = write(frame_); !w) return w.error();
      if (tries == opt.retries() + 1) meanwhile();
      if (!wait) {
        // A look at the line without waiting: a receiver that gives up
        // sends CAN CAN; anything else is dropped.
        auto b = p.ReadTimeout(Duration::zero());
        if (b && *b == CAN && gotCancel()) return ErrCancelledByPeer;
        if (!b && !base::Is(b.error(), ErrTimedOut)) return b.error();
        return {};
      }
      for (bool resend = false; !resend;) {
        auto a = read(opt.timeout());
        if (!a) {
          if (!base::Is(a.error(), ErrTimedOut)) return a.error();
          resend = true;
        } else if (*a == ACK) {
          return {};
        } else if (*a == NAK || *a == ReqCRC) {
          resend = true;
        } else if (*a == CAN && gotCancel()) {
          return ErrCancelledByPeer;
        }
      }
    }
    cancel();
    return ErrTooManyErrors;
  }

  base::Error sendEOT() {
    for (int tries = opt.retries() + 1; tries > 0; tries--) {
      if (auto err = writeByte(EOT)) return err;
      auto a = read(opt.timeout());
      if (a && *a == ACK) return {};
      if (a && *a == CAN && gotCancel()) return ErrCancelledByPeer;
      if (!a && !base::Is(a.error(), ErrTimedOut)) return a.error();
    }
    cancel();
    return ErrTooManyErrors;
  }

  base::Error sendData(const SendFile& f, const std::string& name) {
    auto req = waitRequest();
    if (!req) return req.error();
    if (*req == NAK) {
      cancel();
      return wrapf(ErrProtocol, "the receiver asked for a checksum");
    }
    p.Purge();
    if (!f.R) {
      cancel();
      return base::Error::New(fmt::format("filexfer: {} has nothing to read from", name));
    }
    int64_t done = 0;
    return sendBlocks(*f.R, kLong, !streaming, [&](size_t n) {
      done += static_cast<int64_t>(n);
      if (opt.Progress) opt.Progress(Progress{name, done, f.Size});
    });
  }

  // The data blocks of bs bytes (a last one of 128 or fewer in a short
  // block), then EOT. Each block's successor is read while it waits for its
  // answer. sent(n) follows each block sent whole with n bytes of the file.
  template <class F>
  base::Error sendBlocks(Reader& r, size_t bs, bool wait, F sent) {
    uint8_t num = 1;
    auto [n, err] = fill(r, std::span(data_.data(), bs));
    if (n > 0) build(frame_, num, padded(n, bs));
    for (;;) {
      if (n == 0) {
        if (!err || base::Is(err, base::ErrEOF)) return sendEOT();
        cancel();
        return err;
      }
      size_t nextN = 0;
      base::Error nextErr;
      // A block cut short was the file's last: nothing to read ahead.
      auto ahead = [&] {
        if (n < bs) return;
        std::tie(nextN, nextErr) = fill(r, std::span(data_.data(), bs));
        if (nextN > 0) build(next_, static_cast<uint8_t>(num + 1), padded(nextN, bs));
      };
      if (auto e = sendFrame(wait, ahead)) return e;
      frame_.swap(next_);
      sent(n);
      num++;
      if (n < bs) {
        if (base::Is(err, base::ErrEOF)) return sendEOT();
        cancel();
        return err;
      }
      n = nextN;
      err = nextErr;
    }
  }

  std::array<uint8_t, kLong> data_{};

 private:
  // The first n bytes of data_ padded with SUB to a whole block: 128 bytes
  // when they fit one, else bs.
  std::span<const uint8_t> padded(size_t n, size_t bs) {
    size_t len = (bs == kLong && n <= kShort) ? kShort : bs;
    std::fill(data_.begin() + static_cast<long>(n), data_.begin() + static_cast<long>(len), SUB);
    return std::span(data_.data(), len);
  }

  std::vector<uint8_t> frame_ = std::vector<uint8_t>(3 + kLong + 2);
  std::vector<uint8_t> next_ = std::vector<uint8_t>(3 + kLong + 2);  // the block after frame_'s, read ahead
};

// Our own cancellation: the protocols as written send nothing, but a peer
// that is not told waits out its own timeouts with its retries landing on
// the screen; so the other end gets the cancel sequence here too.
base::Error finish(session& s, base::Error err) {
  if (base::Is(err, ErrCancelled)) s.cancel();
  return err;
}

}  // namespace

uint16_t crc16(std::span<const uint8_t> data, uint16_t crc) {
  for (uint8_t b : data) crc = static_cast<uint16_t>((crc << 8) ^ kCRCTable[((crc >> 8) ^ b) & 0xFF]);
  return crc;
}

std::vector<uint8_t> header(const SendFile& f) {
  long long secs = 0;
  if (f.ModTime) secs = std::chrono::duration_cast<std::chrono::seconds>(f.ModTime->time_since_epoch()).count();
  auto mode = f.Mode == 0 ? 0100644u : f.Mode;
  std::string name = lastPathElement(f.Name);
  std::string text = name;
  text.push_back('\0');
  // Go-style %o of a negative number: a minus and the magnitude.
  std::string t = secs < 0 ? "-" + fmt::format("{:o}", -static_cast<unsigned long long>(secs)) : fmt::format("{:o}", secs);
  text += fmt::format("{} {} {:o}", f.Size, t, mode);
  size_t len = text.size() <= kShort ? kShort : kLong;
  std::vector<uint8_t> out(len, 0);
  std::memcpy(out.data(), text.data(), std::min(text.size(), len));
  return out;
}

namespace {

template <class T>
bool parseInt(std::string_view f, int base, T& out) {
  if (!f.empty() && f[0] == '+') f.remove_prefix(1);
  if (f.empty()) return false;
  auto [ptr, ec] = std::from_chars(f.data(), f.data() + f.size(), out, base);
  return ec == std::errc() && ptr == f.data() + f.size();
}

// Seconds beyond the year 9999 would overflow the clock's nanoseconds.
constexpr int64_t kMaxTime = 253402300799;

}  // namespace

ParsedHeader parseHeader(std::span<const uint8_t> data) {
  ParsedHeader h;
  std::string_view all(reinterpret_cast<const char*>(data.data()), data.size());
  auto nul = all.find('\0');
  std::string_view raw = all.substr(0, nul);
  if (raw.empty()) {
    h.endOfBatch = true;
    return h;
  }
  h.name = CleanName(raw);
  if (nul == std::string_view::npos) return h;
  std::string_view rest = all.substr(nul + 1);
  rest = rest.substr(0, rest.find('\0'));

  std::array<std::string_view, 3> fields;
  size_t nf = 0;
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  for (size_t i = 0; i < rest.size() && nf < fields.size();) {
    i = rest.find_first_not_of(kSpace, i);
    if (i == std::string_view::npos) break;
    size_t j = rest.find_first_of(kSpace, i);
    if (j == std::string_view::npos) j = rest.size();
    fields[nf++] = rest.substr(i, j - i);
    i = j;
  }
  int64_t size;
  if (nf > 0 && parseInt(fields[0], 10, size) && size >= 0) h.size = size;
  int64_t secs;
  if (nf > 1 && fields[1].substr(0, 1) != "-" && parseInt(fields[1], 8, secs) && secs > 0 && secs <= kMaxTime) {
    h.modTime = TimePoint(std::chrono::seconds(secs));
  }
  uint32_t mode;
  if (nf > 2 && fields[2].substr(0, 1) != "-" && parseInt(fields[2], 8, mode)) h.mode = mode;
  return h;
}

std::pair<int64_t, base::Error> ReceiveXModem(base::Deadline ctx, Port& port, Writer& w, Options opt) {
  const bool trim = opt.TrimPadding;
  receiver r(std::move(ctx), port, std::move(opt));
  r.crc = !r.opt.Checksum;
  const uint8_t req = r.opt.Checksum ? NAK : ReqCRC;
  uint8_t expected = 1;
  int64_t written = 0;
  std::vector<uint8_t> held;  // with trim: the last good block, written once the next one comes

  auto put = [&](std::span<const uint8_t> d) -> base::Error {
    auto n = w.Write(d);
    if (!n) return n.error();
    written += static_cast<int64_t>(*n);
    return {};
  };

  for (bool first = true;; first = false) {
    auto s = first ? r.next(req, req, true) : r.next(ACK, NAK, false);
    if (!s) return {written, finish(r, s.error())};
    if (s->end) {
      if (auto err = r.writeByte(ACK)) return {written, err};
      if (trim) {
        while (!held.empty() && held.back() == SUB) held.pop_back();
      }
      auto err = put(held);
      return {written, err};
    }
    if (s->num == expected) {
      auto d = r.data(*s);
      if (!trim) {
        if (auto err = put(d)) {
          r.cancel();
          return {written, err};
        }
      } else {
        if (!held.empty()) {
          if (auto err = put(held)) {
            r.cancel();
            return {written, err};
          }
        }
        held.assign(d.begin(), d.end());
      }
      if (r.opt.Progress) r.opt.Progress(Progress{"", written + static_cast<int64_t>(held.size()), -1});
      expected++;
    } else if (s->num != static_cast<uint8_t>(expected - 1)) {
      r.cancel();
      return {written, wrapf(ErrProtocol, fmt::format("block {}, wanted {}", s->num, expected))};
    }
  }
}

base::Error SendXModem(base::Deadline ctx, Port& port, Reader& rd, Options opt) {
  sender s(std::move(ctx), port, std::move(opt));
  auto run = [&]() -> base::Error {
    auto req = s.waitRequest();
    if (!req) return req.error();
    s.crc = *req != NAK;  // 'G' means CRC too, but XMODEM never streams
    s.p.Purge();
    const size_t bs = (s.opt.Use1K && s.crc) ? kLong : kShort;
    int64_t done = 0;
    return s.sendBlocks(rd, bs, true, [&](size_t n) {
      done += static_cast<int64_t>(n);
      if (s.opt.Progress) s.opt.Progress(Progress{"", done, -1});
    });
  };
  return finish(s, run());
}

base::Error SendYModem(base::Deadline ctx, Port& port, const std::vector<SendFile>& files, Options opt) {
  sender s(std::move(ctx), port, std::move(opt));
  s.crc = true;
  auto run = [&]() -> base::Error {
    for (const auto& f : files) {
      auto req = s.waitRequest();
      if (!req) return req.error();
      if (*req == NAK) {
        s.cancel();
        return wrapf(ErrProtocol, "the receiver asked for a checksum, which YMODEM does not have");
      }
      s.streaming = *req == ReqStream;
      s.p.Purge();
      if (auto e = s.sendBlock(0, header(f), true)) return e;
      if (auto e = s.sendData(f, lastPathElement(f.Name))) return e;
    }
    auto req = s.waitRequest();
    if (!req) return req.error();
    if (*req == NAK) {
      s.cancel();
      return wrapf(ErrProtocol, "the receiver asked for a checksum");
    }
    std::array<uint8_t, kShort> none{};
    return s.sendBlock(0, none, true);
  };
  return finish(s, run());
}

std::pair<int, base::Error> ReceiveYModem(base::Deadline ctx, Port& port, const OpenFunc& open, Options opt) {
  receiver r(std::move(ctx), port, std::move(opt));
  r.crc = true;
  r.noFallback = true;
  r.streaming = r.opt.Streaming;
  const uint8_t req = r.streaming ? ReqStream : ReqCRC;
  int files = 0;
  for (;;) {
    base::Result<Step> s = base::Fail(base::Error{});
    if (r.streaming && files > 0) {
      // A streaming sender (sb) sends the end-of-batch header and exits
      // without waiting; on a terminal that header can go with its exit.
      // After a whole file, one quiet timeout ends the batch, with nothing
      // more sent for the host's shell to read.
      if (auto err = r.writeByte(req)) return {files, err};
      auto b = r.waitStart();
      if (!b) return {files, base::Is(b.error(), ErrTimedOut) ? base::Error{} : finish(r, b.error())};
      if (*b == EOT) {
        s = Step{true};
      } else if (s = r.readBlock(*b); !s && base::Is(s.error(), errBadBlock)) {
        r.cancel();
        return {files, wrapf(ErrProtocol, "a damaged block in a streaming transfer")};
      }
    } else {
      s = r.next(req, req, false);
    }
    if (!s) return {files, finish(r, s.error())};
    if (s->end || s->num != 0) {
      r.cancel();
      return {files, wrapf(ErrProtocol, "wanted a file header")};
    }
    ParsedHeader h = parseHeader(r.data(*s));
    if (h.endOfBatch) {
      // Every file is in; a sender that has already gone (sb streaming
      // does not wait for this ACK) does not make the batch a failure.
      r.writeByte(ACK);
      return {files, {}};
    }
    if (h.name.empty()) {
      r.cancel();
      return {files, wrapf(ErrProtocol, "the file has no usable name")};
    }
    auto sink = open(h.name, h.size, h.modTime, h.mode);
    if (!sink || !*sink) {
      r.cancel();
      return {files, sink ? base::Error::New("filexfer: no place to put " + h.name) : sink.error()};
    }
    if (auto err = r.writeByte(ACK)) {
      (*sink)->Close(false);
      return {files, err};
    }
    auto [ok, err] = r.receiveData(h, **sink);
    auto cerr = (*sink)->Close(ok && !err);
    if (err) return {files, finish(r, err)};
    if (cerr) return {files, cerr};
    files++;
  }
}

}  // namespace filexfer

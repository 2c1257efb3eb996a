#include "pkg/filexfer/zmodem.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>

#include "pkg/filexfer/lzw.hpp"
#include "pkg/filexfer/xymodem.hpp"
#include "pkg/filexfer/zmodem_frame.hpp"

namespace filexfer {

using namespace zm;

namespace {

// Largest data of a subpacket read for each header that carries them.
constexpr size_t kMaxZSinit = 64, kMaxZFile = 4096, kMaxZData = 8256, kMaxZCommand = 1024;
// Compressed output is cut into subpackets of at most this much.
constexpr size_t kWire = 8192;
// Built subpackets are written once they reach this much.
constexpr size_t kBatch = 16 * 1024;

base::Error wrapf(const base::Error& err, const std::string& reason) {
  return base::Error::WithCause(err.Text() + ": " + reason, err);
}

bool isCancel(uint8_t type) { return type == ZABORT || type == ZFERR || type == ZCAN; }

bool retryable(const base::Error& err) { return base::Is(err, errBadFrame) || base::Is(err, ErrTimedOut); }

base::Error tooLarge(const std::string& name) {
  return base::Error::New(fmt::format("filexfer: {} is 4 GiB or more, beyond what ZMODEM positions can count", name));
}

// Reads exactly buf.size() bytes; a short file gives base::ErrUnexpectedEOF.
base::Error readExactly(Reader& r, std::span<uint8_t> buf) {
  size_t got = 0;
  while (got < buf.size()) {
    auto n = r.Read(buf.subspan(got));
    if (!n) return base::Is(n.error(), base::ErrEOF) ? base::ErrUnexpectedEOF : n.error();
    if (*n == 0) return base::ErrUnexpectedEOF;
    got += *n;
  }
  return {};
}

// The ZFILE data: the YMODEM header's text, then the serial number 0, one
// file left and this file's size as the bytes left.
std::vector<uint8_t> zinfo(const SendFile& f) {
  auto h = header(f);
  auto nul = std::find(h.begin(), h.end(), 0);
  auto end = nul == h.end() ? h.end() : std::find(nul + 1, h.end(), 0);
  std::vector<uint8_t> out(h.begin(), end);
  if (nul == h.end()) out.push_back(0);
  auto more = fmt::format(" 0 1 {}", f.Size);
  out.insert(out.end(), more.begin(), more.end());
  out.push_back(0);
  return out;
}

class ZSender : public zsession {
 public:
  using zsession::zsession;

  base::Error sendInit() {
    auto until = std::chrono::steady_clock::now() + opt.startTimeout();
    while (std::chrono::steady_clock::now() < until) {
      if (auto err = sendHex(ZRQINIT, 0, 0, 0, 0)) return err;
      for (;;) {
        auto left = std::chrono::duration_cast<Duration>(until - std::chrono::steady_clock::now());
        if (left <= Duration::zero()) break;
        auto h = readHeader(std::min(opt.timeout(), left));
        if (!h) {
          if (base::Is(h.error(), ErrTimedOut)) break;
          return h.error();
        }
        if (h->type != ZRINIT) continue;
        uint8_t flags = h->p[3];
        txCRC32 = (flags & CANFC32) != 0 && !opt.NoCRC32;
        escCtl = (flags & ESCCTL) != 0 || opt.EscapeControl;
        peerBuf = h->p[0] + 256 * h->p[1];
        peerOverlap = (flags & CANOVIO) != 0;
        lzw = (flags & CANLZW) != 0 && opt.Compress;
        purge();
        return {};
      }
    }
    return ErrTimedOut;
  }

  base::Error sendOne(const SendFile& f) {
    const std::string name = lastPathElement(f.Name);
    if (!f.R) return base::Error::New(fmt::format("filexfer: {} has nothing to read from", name));
    lzwFile = lzw && f.Size > 0;
    rpos_ = 0;
    const auto info = zinfo(f);
    std::optional<Header> answer;
    for (int attempt = 0; attempt <= opt.retries() && !answer; attempt++) {
      purge();
      if (auto err = sendBin(ZFILE, 0, lzwFile ? 1 : 0, 0, 1)) return err;
      if (auto err = sendSub(info, ZCRCW)) return err;
      auto a = waitAnswer(f);
      if (!a) {
        if (base::Is(a.error(), ErrTimedOut)) continue;
        return a.error();
      }
      if (a->type == ZSKIP) return errSkipped;
      if (isCancel(a->type)) return ErrCancelledByPeer;
      if (a->type == ZRPOS) answer = *a;
    }
    if (!answer) return wrapf(ErrTooManyErrors, "no answer to the file header");

    auto end = streamData(f, name, answer->pos());
    if (!end) return end.error();
    if (auto err = sendBin(Header::at(ZEOF, static_cast<uint32_t>(f.Size)))) return err;
    for (int c = 0;;) {
      auto h = readHeader(opt.timeout());
      if (!h) {
        if (!base::Is(h.error(), ErrTimedOut)) return h.error();
        if (++c > opt.retries()) return wrapf(ErrTooManyErrors, "no answer to the end of file");
        if (auto err = sendBin(Header::at(ZEOF, static_cast<uint32_t>(f.Size)))) return err;
        continue;
      }
      if (h->type == ZRINIT) return {};
      if (isCancel(h->type)) return ErrCancelledByPeer;
      if (h->type == ZRPOS) {
        if (++c > 3 * opt.retries()) return wrapf(ErrTooManyErrors, "the receiver keeps asking for the file again");
        auto e2 = streamData(f, name, h->pos());
        if (!e2) return e2.error();
        if (auto err = sendBin(Header::at(ZEOF, static_cast<uint32_t>(f.Size)))) return err;
      }
    }
  }

  // Reads headers until one that is not a repeated ZRINIT or a CRC request
  // (which it answers).
  base::Result<Header> waitAnswer(const SendFile& f) {
    int grace = 0;
    for (;;) {
      auto h = readHeader(opt.timeout());
      if (!h) {
        if (base::Is(h.error(), ErrTimedOut) && grace > 0) {
          grace--;
          continue;
        }
        return h;
      }
      if (h->type == ZRINIT) continue;
      if (h->type == ZCRC) {
        auto crc = fileCRC(f, h->pos());
        if (crc) {
          if (auto err = sendBin(Header::at(ZCRC, *crc))) return base::Fail(err);
          grace = 0;
        } else {
          // Silence lets the receiver's own retries run out, and it starts
          // the file afresh.
          grace = opt.retries();
        }
        continue;
      }
      return h;
    }
  }

  base::Result<uint32_t> fileCRC(const SendFile& f, uint32_t n) {
    int64_t count = (n > 0 && n <= f.Size) ? n : f.Size;
    std::vector<uint8_t> buf(64 * 1024);
    uint32_t crc = 0;
    if (auto* at = dynamic_cast<ReaderAt*>(f.R.get())) {
      for (int64_t off = 0; off < count;) {
        size_t want = static_cast<size_t>(std::min<int64_t>(count - off, static_cast<int64_t>(buf.size())));
        auto got = at->ReadAt(std::span(buf.data(), want), off);
        if (!got) {
          if (base::Is(got.error(), base::ErrEOF)) break;
          return base::Fail(got.error());
        }
        if (*got == 0) break;
        crc = crc32(std::span(buf.data(), *got), crc);
        off += static_cast<int64_t>(*got);
      }
      return crc;
    }
    auto* sk = dynamic_cast<Seeker*>(f.R.get());
    if (sk == nullptr) return base::Fail("the file can't seek");
    if (auto err = sk->Seek(0)) return base::Fail(err);
    rpos_ = 0;
    for (int64_t off = 0; off < count;) {
      size_t want = static_cast<size_t>(std::min<int64_t>(count - off, static_cast<int64_t>(buf.size())));
      if (auto err = readExactly(*f.R, std::span(buf.data(), want))) {
        rpos_ = -1;  // unknown: the next frame seeks
        return base::Fail(err);
      }
      crc = crc32(std::span(buf.data(), want), crc);
      off += static_cast<int64_t>(want);
      rpos_ = off;
    }
    return crc;
  }

  // Sends the file's data from a; the position where it ended.
  base::Result<int64_t> streamData(const SendFile& f, const std::string& name, int64_t a) {
    const int64_t size = f.Size;
    if (size == 0) return a;
    int64_t W = opt.window();
    if (peerBuf > 0 && (W == 0 || peerBuf < W)) W = peerBuf;
    int64_t F = 0;
    if (!(peerOverlap && peerBuf == 0)) F = std::max<int64_t>(W != 0 ? W : 8192, blockSize);
    auto* seeker = dynamic_cast<Seeker*>(f.R.get());
    block_.resize(static_cast<size_t>(blockSize));
    // Waits for an acknowledgement that ran out of time in a row. A lost
    // byte at a window's end leaves both ends waiting on each other, and
    // with equal timeouts either may give up first: so a timeout here is an
    // error to recover from, as the receiver treats its own.
    int timeouts = 0;

    while (a < size) {
      if (rpos_ != a) {
        if (seeker == nullptr) {
          return base::Fail(
              wrapf(ErrProtocol, fmt::format("the receiver asked to go back to {}, and the file can't seek", a)));
        }
        if (auto err = seeker->Seek(a)) return base::Fail(err);
        rpos_ = a;
      }
      if (auto err = sendBin(Header::at(ZDATA, static_cast<uint32_t>(a)))) return base::Fail(err);
      std::optional<lzwEncoder> enc;
      if (lzwFile) enc.emplace();
      int64_t pos = a, restart = -1, acked = a, inFrame = 0, sinceQ = 0;
      bool frameOver = false;

      // A header from the back channel; its error ends the transfer.
      auto handle = [&](const Header& h, bool afterW) -> base::Error {
        if (isCancel(h.type)) return ErrCancelledByPeer;
        if (h.type == ZACK) {
          timeouts = 0;
          int64_t at = h.pos();
          acked = std::max(acked, std::min(at, pos));
          // An acknowledgement past what was sent makes no sense but a restart.
          if (afterW && at > pos) restart = at;
        } else if (h.type == ZRPOS) {
          if (!(seeker == nullptr && h.pos() == a)) restart = h.pos();
        }
        return {};
      };

      while (pos < size && restart < 0 && !frameOver) {
        auto n = static_cast<size_t>(std::min<int64_t>(size - pos, blockSize));
        if (auto err = readExactly(*f.R, std::span(block_.data(), n))) {
          rpos_ = -1;
          return base::Fail(base::Error::WithCause("reading the file: " + err.Text(), err));
        }
        pos += static_cast<int64_t>(n);
        rpos_ = pos;
        inFrame += static_cast<int64_t>(n);
        uint8_t end;
        if (pos >= size) {
          end = ZCRCE;
        } else if (F > 0 && inFrame >= F) {
          end = ZCRCW;
        } else if (W > 0 && sinceQ + static_cast<int64_t>(n) >= std::max<int64_t>(W / 2, 1)) {
          end = ZCRCQ;
        } else {
          end = ZCRCG;
        }
        // The encoder holds back its last match, so a receiver's
        // acknowledgements trail what was sent; a frame ended with ZCRCW
        // flushes the stream instead of waiting for an acknowledgement
        // that would never come.
        if (enc && W > 0 && end != ZCRCE && pos - acked >= W) end = ZCRCW;
        sinceQ = end == ZCRCQ ? 0 : sinceQ + static_cast<int64_t>(n);

        std::span<const uint8_t> data(block_.data(), n);
        if (enc) {
          packed_.clear();
          enc->WriteTo(data, packed_);
          if (end == ZCRCE || end == ZCRCW) enc->CloseTo(packed_);
          wire(packed_, end);
        } else {
          buildSub(out_, data, end);
        }
        // Subpackets go out in batches, one write for several: the
        // receiver wakes once for them. A frame end other than ZCRCG asks
        // for an answer, so it goes out at once, as does a batch before
        // the window makes us wait.
        bool waitW = end == ZCRCW;
        bool windowFull = W > 0 && pos < size && pos - acked >= W;
        bool flush = out_.size() >= kBatch || end != ZCRCG || windowFull;
        if (flush) {
          auto w = write(out_);
          out_.clear();
          if (!w) return base::Fail(w.error());
        }
        if (opt.Progress) opt.Progress(Progress{name, pos, size});
        if (cancelled()) return base::Fail(ErrCancelled);

        // A look at the back channel without waiting, after each write.
        while (flush && restart < 0) {
          auto b = peekByte();
          if (!b) {
            if (base::Is(b.error(), ErrTimedOut)) break;
            return base::Fail(b.error());
          }
          if (*b != ZPAD && *b != CAN) continue;
          auto h = readHeader(opt.timeout(), *b);
          if (!h) {
            if (base::Is(h.error(), ErrTimedOut)) break;
            return base::Fail(h.error());
          }
          if (auto err = handle(*h, false)) return base::Fail(err);
        }

        if (waitW || (W > 0 && pos < size && restart < 0 && pos - acked >= W)) {
          while (restart < 0) {
            if (waitW ? acked >= pos : pos - acked < W) break;
            auto h = readHeader(opt.timeout());
            if (!h) {
              if (!base::Is(h.error(), ErrTimedOut)) return base::Fail(h.error());
              if (++timeouts > opt.retries()) return base::Fail(wrapf(ErrTooManyErrors, "no acknowledgement"));
              // Going back to what the receiver last acknowledged sends it a
              // fresh frame: one that lost its place answers with ZRPOS, one
              // that was only slow carries on. A reader that can't seek
              // can only wait for the receiver's own request.
              if (seeker != nullptr) restart = acked;
              continue;
            }
            if (auto err = handle(*h, waitW)) return base::Fail(err);
          }
          if (waitW && restart < 0) frameOver = true;
        }
      }
      if (restart >= 0) {
        purge();
        out_.clear();
        a = restart;
      } else {
        a = pos;
      }
    }
    return a;
  }

  // Compressed output as subpackets of at most kWire, appended to out_.
  void wire(std::span<const uint8_t> payload, uint8_t end) {
    while (payload.size() > kWire) {
      buildSub(out_, payload.first(kWire), ZCRCG);
      payload = payload.subspan(kWire);
    }
    buildSub(out_, payload, end);
  }

  base::Error sendFin() {
    for (int i = 0; i <= opt.retries(); i++) {
      if (auto err = sendHex(ZFIN, 0, 0, 0, 0)) return err;
      auto h = readHeader(opt.timeout());
      if (!h) {
        if (base::Is(h.error(), ErrTimedOut)) continue;
        return h.error();
      }
      if (h->type == ZFIN) {
        static constexpr std::array<uint8_t, 2> oo{'O', 'O'};
        auto w = write(oo);
        return w ? base::Error() : w.error();
      }
    }
    zcancel();
    return wrapf(ErrTooManyErrors, "no answer to the end of session");
  }

 private:
  int64_t rpos_ = 0;  // where the reader is; -1 when unknown
  std::vector<uint8_t> block_;
  std::vector<uint8_t> packed_;
  std::vector<uint8_t> out_;  // subpackets built and not yet written
};

class ZReceiver : public zsession {
 public:
  using zsession::zsession;

  // The abort sequence, then input dropped until the line is quiet a moment
  // (at most kDrainLimit): a sender that streams has more on the way, which
  // must not reach whoever has the line next.
  void abort() {
    zcancel();
    purge();
    auto until = std::chrono::steady_clock::now() + kDrainLimit;
    while (std::chrono::steady_clock::now() < until) {
      if (!p.ReadTimeout(kQuiet)) return;
    }
  }

  base::Error sendZRINIT() {
    int rb = opt.recvBuffer();
    uint8_t flags = CANFDX;
    if (!opt.NoOverlap) flags |= CANOVIO;
    if (!opt.NoCRC32) flags |= CANFC32;
    if (opt.EscapeControl) flags |= ESCCTL;
    if (opt.Compress) flags |= CANLZW;
    return sendHex(ZRINIT, static_cast<uint8_t>(rb), static_cast<uint8_t>(rb >> 8), 0, flags);
  }

  std::pair<int, base::Error> run(const OpenFunc& open) {
    escCtl = opt.EscapeControl;
    int files = 0;
    if (auto err = sendZRINIT()) return {files, err};
    for (int t = 0;;) {
      auto h = readHeader(opt.timeout());
      if (!h) {
        if (!base::Is(h.error(), ErrTimedOut)) return {files, h.error()};
        if (++t > opt.retries()) {
          abort();
          return {files, ErrTooManyErrors};
        }
        if (auto err = sendZRINIT()) return {files, err};
        continue;
      }
      t = 0;
      base::Error err;
      switch (h->type) {
        case ZRQINIT:
          err = sendZRINIT();
          break;
        case ZSINIT: {
          auto r = readSub(rxCRC32, kMaxZSinit);
          if (!r && !retryable(r.error())) return {files, r.error()};
          err = sendHex(ZACK, 1, 0, 0, 0);
          break;
        }
        case ZFILE: {
          bool compress = h->p[1] == 1 && opt.Compress;
          auto [whole, ferr] = receiveFile(open, compress);
          if (ferr) return {files, ferr};
          err = sendZRINIT();
          if (whole) files++;
          break;
        }
        case ZABORT:
        case ZCAN:
          return {files, ErrCancelledByPeer};
        case ZFIN: {
          err = sendHex(ZFIN, 0, 0, 0, 0);
          for (int i = 0; i < 2 && !err; i++) {
            if (!getByte(std::chrono::seconds(1))) break;
          }
          return {files, err};
        }
        case ZCHALLENGE:
          err = sendHex(ZACK, h->p[0], h->p[1], h->p[2], h->p[3]);
          break;
        case ZFREECNT:
        case ZCOMMAND: {
          // Nothing is ever run: the sender is told the command completed.
          auto r = readSub(rxCRC32, kMaxZCommand);
          if (!r && !retryable(r.error())) return {files, r.error()};
          err = sendHex(ZCOMPL, 1, 0, 0, 0);
          break;
        }
        default:
          break;
      }
      if (err) return {files, err};
    }
  }

  // One file after its ZFILE header: true when it arrived whole.
  std::pair<bool, base::Error> receiveFile(const OpenFunc& open, bool compress) {
    auto r = readSub(rxCRC32, kMaxZFile);
    if (!r) {
      if (retryable(r.error())) return {false, sendHex(ZNAK, 0, 0, 0, 0)};
      return {false, r.error()};
    }
    ParsedHeader ph = parseHeader(sub());
    if (ph.name.empty()) {
      abort();
      return {false, wrapf(ErrProtocol, "a ZFILE with no usable name")};
    }
    auto sink = open(ph.name, ph.size, ph.modTime, ph.mode);
    if (!sink) {
      if (base::Is(sink.error(), ErrFileSkipped)) return {false, sendHex(ZSKIP, 0, 0, 0, 0)};
      abort();
      return {false, sink.error()};
    }
    if (!*sink) {
      abort();
      return {false, base::Error::New("filexfer: no place to put " + ph.name)};
    }
    auto start = resumePoint(ph.size, **sink);
    if (!start) {
      (*sink)->Close(false);
      return {false, start.error()};
    }
    lzwFile = compress;
    auto [whole, err] = receiveData(ph.name, ph.size, *start, **sink);
    auto cerr = (*sink)->Close(whole);
    if (err) return {false, err};
    if (cerr) return {false, cerr};
    return {whole, {}};
  }

  base::Result<int64_t> resumePoint(int64_t size, Sink& sink) {
    auto* off = dynamic_cast<Offsetter*>(&sink);
    if (off == nullptr) return 0;
    int64_t kept = off->Offset();
    if (kept <= 0) return 0;
    auto* rs = dynamic_cast<ResumableSink*>(&sink);
    if (rs == nullptr) return kept;
    if ((size < 0 || size >= kept) && kept < kZModemMaxFile) {
      if (auto crc = rs->PrefixCRC()) {
        for (int i = 0; i < 3; i++) {
          if (auto err = sendHex(Header::at(ZCRC, static_cast<uint32_t>(kept)))) return base::Fail(err);
          for (;;) {
            auto h = readHeader(opt.timeout());
            if (!h) {
              if (base::Is(h.error(), ErrTimedOut)) break;
              return base::Fail(h.error());
            }
            if (isCancel(h->type)) return base::Fail(ErrCancelledByPeer);
            if (h->type != ZCRC) continue;
            if (h->pos() == *crc) return kept;
            if (auto err = rs->Restart()) return base::Fail(err);
            return 0;
          }
        }
      }
    }
    if (auto err = rs->Restart()) return base::Fail(err);
    return 0;
  }

  std::pair<bool, base::Error> receiveData(const std::string& name, int64_t size, int64_t pos, Sink& sink) {
    errors_ = 0;
    bool gotData = false;
    auto zrpos = [&] { return sendHex(Header::at(ZRPOS, static_cast<uint32_t>(pos))); };
    auto retry = [&]() -> base::Error {
      if (++errors_ > opt.retries()) {
        abort();
        return ErrTooManyErrors;
      }
      return zrpos();
    };
    if (auto err = zrpos()) return {false, err};
    for (;;) {
      auto h = readHeader(opt.timeout());
      base::Error err;
      if (!h) {
        if (!base::Is(h.error(), ErrTimedOut)) return {false, h.error()};
        err = retry();
      } else if (h->type == ZFILE) {
        auto r = readSub(rxCRC32, kMaxZFile);
        if (!r && !retryable(r.error())) return {false, r.error()};
        if (!gotData) err = zrpos();
      } else if (isCancel(h->type)) {
        return {false, ErrCancelledByPeer};
      } else if (h->type == ZFIN) {
        return {false, wrapf(ErrProtocol, "the sender ended the session mid-file")};
      } else if (h->type == ZDATA && h->pos() == pos) {
        gotData = true;
        err = receiveSubs(name, size, pos, sink);
      } else if (h->type == ZEOF && h->pos() == pos) {
        if (size < 0 || size == pos) return {true, {}};
        abort();
        return {false, wrapf(ErrProtocol, fmt::format("{} is {} bytes, the sender said {}", name, pos, size))};
      } else {
        err = retry();
      }
      if (err) return {false, err};
    }
  }

  base::Error receiveSubs(const std::string& name, int64_t size, int64_t& pos, Sink& sink) {
    // Whatever ends this data, the next header is awaited without pausing.
    struct Ungather {
      bool& g;
      ~Ungather() { g = false; }
    } ug{gather};
    std::optional<lzwDecoder> dec;
    if (lzwFile) dec.emplace();
    for (;;) {
      auto end = readSub(rxCRC32, kMaxZData);
      std::span<const uint8_t> data;
      bool bad = false;
      if (!end) {
        if (!retryable(end.error())) return end.error();
        bad = true;
      } else if (dec) {
        dec->Feed(sub());
        out_.clear();
        bad = static_cast<bool>(dec->run(*end == ZCRCE || *end == ZCRCW, out_));
        data = out_;
      } else {
        data = sub();
      }
      if (bad) {
        if (++errors_ > opt.retries()) {
          abort();
          return ErrTooManyErrors;
        }
        purge();
        return sendHex(Header::at(ZRPOS, static_cast<uint32_t>(pos)));
      }
      if (pos + static_cast<int64_t>(data.size()) >= kZModemMaxFile) {
        abort();
        return tooLarge(name);
      }
      if (!data.empty()) {
        auto w = sink.Write(data);
        if (!w) {
          abort();
          return w.error();
        }
      }
      pos += static_cast<int64_t>(data.size());
      errors_ = 0;
      if (opt.Progress) opt.Progress(Progress{name, pos, size});
      gather = *end == ZCRCG;
      if (*end == ZCRCQ || *end == ZCRCW) {
        if (auto err = sendHex(Header::at(ZACK, static_cast<uint32_t>(pos)))) return err;
      }
      if (*end == ZCRCE || *end == ZCRCW) return {};
    }
  }

 private:
  int errors_ = 0;
  std::vector<uint8_t> out_;
};

}  // namespace

base::Error SendZModem(base::Deadline ctx, Port& port, const std::vector<SendFile>& files, Options opt,
                       std::vector<SendOutcome>& outcome) {
  outcome.assign(files.size(), SendOutcome::NotSent);
  ZSender s(std::move(ctx), port, std::move(opt));
  for (const auto& f : files) {
    if (f.Size < kZModemMaxFile) continue;
    // The receiver was started for this send and waits for it: it is told,
    // as a cancelled send tells it, rather than left to its own timeouts.
    s.zcancel();
    return tooLarge(lastPathElement(f.Name));
  }
  s.blockSize = s.opt.zblock();
  if (auto err = s.sendInit()) return err;
  for (size_t i = 0; i < files.size(); i++) {
    auto err = s.sendOne(files[i]);
    if (base::Is(err, errSkipped)) {
      outcome[i] = SendOutcome::Skipped;
      continue;
    }
    if (err) {
      s.zcancel();
      return err;
    }
    outcome[i] = SendOutcome::Sent;
  }
  return s.sendFin();
}

base::Error SendZModem(base::Deadline ctx, Port& port, const std::vector<SendFile>& files, Options opt) {
  std::vector<SendOutcome> outcome;
  return SendZModem(std::move(ctx), port, files, std::move(opt), outcome);
}

std::pair<int, base::Error> ReceiveZModem(base::Deadline ctx, Port& port, const OpenFunc& open, Options opt) {
  ZReceiver r(std::move(ctx), port, std::move(opt));
  auto [files, err] = r.run(open);
  // The user's cancel: a streaming sender must be told, or the rest of the
  // file lands on the screen.
  if (base::Is(err, ErrCancelled)) r.abort();
  return {files, err};
}

}  // namespace filexfer

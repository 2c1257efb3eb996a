// Sending a Kermit batch: Send-Init, then per file a header, attributes when
// both ends take them, data in a sliding window and an end of file; last an
// end of transmission.
#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <deque>

#include "pkg/filexfer/kermit.hpp"
#include "pkg/filexfer/kermitpkt.hpp"

namespace filexfer {

base::Error kermit::errorFrom(const kpkt& pk) const {
  std::string text;
  if (auto d = decode(pk.data)) text.assign(d->begin(), d->end());
  auto a = text.find_first_not_of(" \t\r\n\v\f");
  auto b = text.find_last_not_of(" \t\r\n\v\f");
  text = a == std::string::npos ? "" : text.substr(a, b - a + 1);
  return base::Error::WithCause(ErrCancelledByPeer.Text() + ": " + text, ErrCancelledByPeer);
}

base::Error kermit::finish(base::Error err) {
  if (!err || base::Is(err, ErrCancelledByPeer)) return err;
  // A cancelled token still lets this one packet out.
  sendChk(seq, 'E', fitText(base::Is(err, ErrCancelled) ? "cancelled" : "transfer failed"), chk);
  return err;
}

namespace {

// "%w: reason", keeping the sentinel in the chain.
base::Error wrapf(const base::Error& err, const std::string& reason) {
  return base::Error::WithCause(err.Text() + ": " + reason, err);
}

// One data packet in the window.
struct sentPkt {
  int seq = 0;
  std::vector<uint8_t> wire;  // as framed, for resending
  int raw = 0;                // file bytes it carries
  bool acked = false;
  int tries = 0;
};

// Reads one file through a 64 KiB buffer and cuts it into data fields.
// A unit is one file byte or one run of equal bytes (a repeat prefix, or up
// to three bytes written out); units are never split across packets, and
// one that does not fit stays in the buffer for the next field.
class dataSrc {
 public:
  dataSrc(const kermit& k, Reader* r) : engine_(k), reader_(r), buf_(kBuffer) {
    // The encoded form of every byte value, worked out once.
    std::vector<uint8_t> one;
    for (int c = 0; c < 256; c++) {
      one.clear();
      engine_.encodeChar(one, static_cast<uint8_t>(c));
      enc_[c].len = static_cast<uint8_t>(one.size());
      std::copy(one.begin(), one.end(), enc_[c].b.begin());
    }
  }

  // The next data field into field: false at the end of the file.
  base::Result<bool> next(std::vector<uint8_t>& field, int& raw) {
    raw = 0;
    const size_t room = static_cast<size_t>(std::max(engine_.room(), 0));
    field.resize(room + 16);
    uint8_t* out = field.data();
    size_t used = 0;
    const uint8_t rept = engine_.rept;
    for (;;) {
      // Enough ahead for a whole run, unless the file ends first.
      if (len_ - pos_ < static_cast<size_t>(kMaxRun) && !fill()) return base::Fail(err_);
      if (pos_ == len_) break;
      const uint8_t c = buf_[pos_];
      size_t n = 1;
      if (rept != 0) {
        const size_t most = std::min(len_ - pos_, static_cast<size_t>(kMaxRun));
        while (n < most && buf_[pos_ + n] == c) n++;
      }
      const Encoded& e = enc_[c];
      const bool prefixed = rept != 0 && n > 3;
      const size_t size = prefixed ? 2 + e.len : n * e.len;
      if (used + size > room) {
        if (used == 0) return base::Fail(kerr("the other end's packet size is too small to send data"));
        break;
      }
      if (prefixed) {
        out[used++] = rept;
        out[used++] = tochar(static_cast<int>(n));
        for (int i = 0; i < e.len; i++) out[used++] = e.b[i];
      } else {
        for (size_t m = 0; m < n; m++) {
          for (int i = 0; i < e.len; i++) out[used++] = e.b[i];
        }
      }
      pos_ += n;
      raw += static_cast<int>(n);
    }
    field.resize(used);
    return used > 0;
  }

 private:
  static constexpr size_t kBuffer = 64 * 1024;
  struct Encoded {
    std::array<uint8_t, 3> b{};
    uint8_t len = 0;
  };

  // Moves what is left to the front and reads more; false on a read error
  // (in err_). The end of the file is not an error.
  bool fill() {
    if (eof_ || reader_ == nullptr) return true;
    std::memmove(buf_.data(), buf_.data() + pos_, len_ - pos_);
    len_ -= pos_;
    pos_ = 0;
    while (len_ < static_cast<size_t>(kMaxRun)) {
      auto n = reader_->Read(std::span(buf_.data() + len_, buf_.size() - len_));
      if (!n) {
        if (base::Is(n.error(), base::ErrEOF)) {
          eof_ = true;
          return true;
        }
        err_ = n.error();
        return false;
      }
      // A reader that gives nothing and no error would spin us forever.
      if (*n == 0) {
        eof_ = true;
        return true;
      }
      len_ += *n;
    }
    return true;
  }

  const kermit& engine_;
  Reader* reader_;
  std::vector<uint8_t> buf_;
  size_t pos_ = 0, len_ = 0;
  bool eof_ = false;
  base::Error err_;
  std::array<Encoded, 256> enc_{};
};

std::string localStamp(TimePoint t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d %H:%M:%S", &tm);
  return buf;
}

class KermitSender : public kermit {
 public:
  using kermit::kermit;

  base::Result<kpkt> exchangeN(uint8_t type, std::span<const uint8_t> data, int check, int retries) {
    buildInto(out_, seq, type, data, check);
    for (int tries = 0; tries <= retries;) {
      if (auto w = write(out_); !w) return base::Fail(w.error());
      for (bool resend = false; !resend;) {
        auto r = recvPkt(opt.timeout());
        if (!r) {
          if (!base::Is(r.error(), ErrTimedOut) && !base::Is(r.error(), errBadPacket)) return r;
          tries++;
          resend = true;
        } else if (r->typ == 'E') {
          return base::Fail(errorFrom(*r));
        } else if (r->typ == 'Y' && r->seq == seq) {
          seq = (seq + 1) % 64;
          return r;
        } else if (r->typ == 'N' && r->seq == (seq + 1) % 64) {
          // A request for the next packet acknowledges this one.
          seq = (seq + 1) % 64;
          return kpkt{r->seq, 'Y', {}};
        } else if (r->typ == 'N' && r->seq == seq) {
          tries++;
          resend = true;
        }
      }
    }
    return base::Fail(wrapf(ErrTooManyErrors, fmt::format("no answer to the {:c} packet", static_cast<char>(type))));
  }
  base::Result<kpkt> exchangeChk(uint8_t type, std::span<const uint8_t> data, int check) {
    return exchangeN(type, data, check, opt.retries());
  }

  base::Error initSend() {
    seq = 0;
    auto mine = ours(nullptr);
    auto a = exchangeChk('S', mine, 1);
    if (!a) return a.error();
    settle(parseParams(mine), parseParams(a->data));
    return {};
  }

  // The attributes that fit one packet, in order.
  std::vector<uint8_t> kattrs(const SendFile& f) const {
    std::vector<std::pair<uint8_t, std::string>> all = {
        {'1', std::to_string(f.Size)},
        {'!', std::to_string((f.Size + 1023) / 1024)},
        {'"', "B8"},
    };
    if (f.ModTime) all.emplace_back('#', localStamp(*f.ModTime));
    std::vector<uint8_t> out;
    const size_t r = static_cast<size_t>(std::max(room(), 0));
    for (const auto& [letter, value] : all) {
      if (out.size() + 2 + value.size() > r || value.size() > 94) continue;
      out.push_back(letter);
      out.push_back(tochar(static_cast<int>(value.size())));
      out.insert(out.end(), value.begin(), value.end());
    }
    return out;
  }

  // The file's data in a window of up to `slots` packets: 0 at its end, or
  // the receiver's interrupt ('X' skip this file, 'Z' skip the rest).
  //
  // The turn from an acknowledgement to the next packet is kept short: while
  // the window is full, the packets for the next free slots (up to a
  // window's worth) are read, encoded and framed before the wait; answers
  // that came in together are all taken before anything is written, and the
  // framed packets they free go out in one write.
  base::Result<uint8_t> sendData(const SendFile& f) {
    dataSrc src(*this, f.R.get());
    std::deque<sentPkt> win;
    std::deque<sentPkt> ahead;  // framed, not sent yet; the first one's number is `seq`
    bool eof = false;
    uint8_t intr = 0;
    int timeouts = 0;
    int64_t done = 0;
    std::vector<uint8_t> field;
    auto resend = [&](sentPkt& sp) -> base::Error {
      if (++sp.tries > opt.retries()) {
        return wrapf(ErrTooManyErrors, fmt::format("data packet {} was not acknowledged", sp.seq));
      }
      auto w = write(sp.wire);
      return w ? base::Error() : w.error();
    };
    auto settled = [&](sentPkt& sp) {
      done += sp.raw;
      if (opt.Progress) opt.Progress(Progress{f.Name, done, f.Size});
      spare_.push_back(std::move(sp.wire));
    };
    // Frames one more packet onto `ahead`; eof once the file has no more.
    auto prepare = [&]() -> base::Error {
      if (eof) return {};
      int raw = 0;
      auto any = src.next(field, raw);
      if (!any) return any.error();
      if (!*any) {
        eof = true;
        return {};
      }
      sentPkt sp;
      sp.seq = (seq + static_cast<int>(ahead.size())) % 64;
      sp.raw = raw;
      if (!spare_.empty()) {
        sp.wire = std::move(spare_.back());
        spare_.pop_back();
      }
      buildInto(sp.wire, sp.seq, 'D', field, chk);
      ahead.push_back(std::move(sp));
      return {};
    };
    // Moves the first framed packet into the window and onto the batch.
    auto enqueue = [&] {
      batch_.insert(batch_.end(), ahead.front().wire.begin(), ahead.front().wire.end());
      win.push_back(std::move(ahead.front()));
      ahead.pop_front();
      seq = (seq + 1) % 64;
    };
    auto flush = [&]() -> base::Error {
      if (batch_.empty()) return {};
      auto w = write(batch_);
      batch_.clear();
      return w ? base::Error() : w.error();
    };
    for (;;) {
      // Packets framed ahead were never sent: the first one's number is the
      // next one (`seq` already).
      if (intr != 0) return intr;
      // With packets out and more answers already here, those are read
      // first; otherwise the free slots are filled now.
      if (win.empty() || !arrived()) {
        while (static_cast<int>(win.size()) < slots) {
          if (ahead.empty()) {
            // The packets framed before go out before the next is encoded.
            if (auto err = flush()) return base::Fail(err);
            if (auto err = prepare()) return base::Fail(err);
            if (ahead.empty()) break;
          }
          enqueue();
        }
        if (auto err = flush()) return base::Fail(err);
        if (win.empty()) return uint8_t{0};
        while (static_cast<int>(ahead.size()) < slots && !eof) {
          if (auto err = prepare()) return base::Fail(err);
        }
      }

      auto r = recvPkt(opt.timeout());
      if (!r) {
        if (base::Is(r.error(), ErrTimedOut)) {
          if (++timeouts > opt.retries()) {
            return base::Fail(wrapf(ErrTooManyErrors, fmt::format("no answer to data packet {}", win.front().seq)));
          }
          if (auto err = resend(win.front())) return base::Fail(err);
        } else if (base::Is(r.error(), errBadPacket)) {
          if (auto err = resend(win.front())) return base::Fail(err);
        } else {
          return base::Fail(r.error());
        }
        continue;
      }
      timeouts = 0;
      auto it = std::find_if(win.begin(), win.end(), [&](const sentPkt& sp) { return sp.seq == r->seq; });
      if (r->typ == 'E') return base::Fail(errorFrom(*r));
      if (r->typ == 'N') {
        if (it != win.end()) {
          if (auto err = resend(*it)) return base::Fail(err);
        } else if (slots == 1 && win.size() == 1 && (win.front().seq + 1) % 64 == r->seq) {
          settled(win.front());
          win.pop_front();
        }
      } else if (r->typ == 'Y' && it != win.end()) {
        it->acked = true;
        if (!r->data.empty() && (r->data[0] == 'X' || r->data[0] == 'Z')) intr = r->data[0];
        while (!win.empty() && win.front().acked) {
          settled(win.front());
          win.pop_front();
        }
        if (intr != 0) win.clear();
      }
    }
  }

  // One file; true when the receiver asked to skip the rest of the batch.
  base::Result<bool> sendFile(const SendFile& f, KermitOutcome& outcome) {
    std::string name = CleanName(f.Name);
    if (name.empty()) name = "file";
    if (auto a = exchangeChk('F', fitName(name), chk); !a) return base::Fail(a.error());
    bool refused = false;
    if (attrs) {
      auto a = exchangeChk('A', kattrs(f), chk);
      if (!a) return base::Fail(a.error());
      refused = !a->data.empty() && a->data[0] == 'N';
    }
    uint8_t intr = 0;
    if (!refused) {
      auto d = sendData(f);
      if (!d) return base::Fail(d.error());
      intr = *d;
    }
    static constexpr uint8_t discard[] = {'D'};
    std::span<const uint8_t> z;
    if (refused || intr != 0) z = discard;
    if (auto a = exchangeChk('Z', z, chk); !a) return base::Fail(a.error());
    outcome = refused ? KermitOutcome::Refused : intr != 0 ? KermitOutcome::Interrupted : KermitOutcome::Sent;
    return intr == 'Z';
  }

  base::Error sendAll(const std::vector<SendFile>& files, std::vector<KermitOutcome>& outcomes) {
    p.Purge();
    if (auto err = initSend()) return err;
    for (size_t i = 0; i < files.size(); i++) {
      auto stop = sendFile(files[i], outcomes[i]);
      if (!stop) return stop.error();
      if (*stop) break;
    }
    auto b = exchangeN('B', {}, chk, 2);
    if (!b && !base::Is(b.error(), ErrTooManyErrors)) return b.error();
    return {};
  }

 private:
  std::vector<uint8_t> out_;
  std::vector<uint8_t> batch_;               // data packets written together
  std::vector<std::vector<uint8_t>> spare_;  // framing buffers of acknowledged packets, reused
};

}  // namespace

base::Error SendKermit(base::Deadline ctx, Port& port, const std::vector<SendFile>& files, Options opt,
                       std::vector<KermitOutcome>* outcomes) {
  KermitSender s(std::move(ctx), port, std::move(opt));
  std::vector<KermitOutcome> own(files.size(), KermitOutcome::NotSent);
  auto err = s.finish(s.sendAll(files, own));
  if (outcomes != nullptr) *outcomes = std::move(own);
  return err;
}

}  // namespace filexfer

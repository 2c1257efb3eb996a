// Receiving with Kermit: a batch from a sender, files asked of a server
// ('R'), and generic server commands ('G') whose replies come back as an
// acknowledgement or as a text "file". One receive loop serves all three.
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <ctime>
#include <map>

#include "pkg/base/text.hpp"
#include "pkg/filexfer/kermit.hpp"
#include "pkg/filexfer/kermitpkt.hpp"

namespace filexfer {

namespace {

// "%w: reason", keeping the sentinel in the chain.
base::Error wrapf(const base::Error& err, const std::string& reason) {
  return base::Error::WithCause(err.Text() + ": " + reason, err);
}

// The longest reply text KermitCommand gathers.
constexpr size_t kMaxReply = 4u << 20;

// Takes an 'X' header's text: into a writer, or only counted.
class nopSink final : public Sink {
 public:
  // The writer is borrowed, not owned, so it must outlive the sink; null is allowed and means the
  // text is dropped.
  explicit nopSink(Writer* w) : writer_(w) {}
  base::Result<size_t> Write(std::span<const uint8_t> d) override {
    // With no writer the full length is reported as written, so the receive loop carries on and
    // keeps acknowledging the packets.
    return writer_ != nullptr ? writer_->Write(d) : d.size();
  }
  base::Error Close(bool) override { return {}; }

 private:
  Writer* writer_;
};

// A command's reply text, capped.
class TextBuffer final : public Writer {
 public:
  std::string text;
  base::Result<size_t> Write(std::span<const uint8_t> d) override {
    // Checked before appending, so a write that would pass the cap adds nothing. The error goes
    // back through deliver() and ends the whole receive.
    if (text.size() + d.size() > kMaxReply) return base::Fail(kerr("the server's reply is longer than 4 MiB"));
    text.append(d.begin(), d.end());
    return d.size();
  }
};

// An empty string is not a number here; callers rely on that before converting.
bool digits(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; }); }

// "yyyymmdd hh:mm:ss", "yyyymmdd hh:mm" or "yyyymmdd", in local time.
std::optional<TimePoint> parseStamp(std::string_view v) {
  if (v.size() < 8 || !digits(v.substr(0, 8))) return std::nullopt;
  std::tm tm{};
  // std::stoi throws on text that is not a number, so each call to num comes after a digits()
  // check of the same characters.
  auto num = [&](size_t at, size_t n) { return std::stoi(std::string(v.substr(at, n))); };
  // "20240309 14:05" gives tm_year 124, tm_mon 2 and tm_mday 9, since tm counts years from 1900
  // and months from 0.
  tm.tm_year = num(0, 4) - 1900;
  tm.tm_mon = num(4, 2) - 1;
  tm.tm_mday = num(6, 2);
  if (v.size() == 17 || v.size() == 14) {
    if (v[8] != ' ' || !digits(v.substr(9, 2)) || v[11] != ':' || !digits(v.substr(12, 2))) return std::nullopt;
    tm.tm_hour = num(9, 2);
    tm.tm_min = num(12, 2);
    if (v.size() == 17) {
      if (v[14] != ':' || !digits(v.substr(15, 2))) return std::nullopt;
      tm.tm_sec = num(15, 2);
    }
  } else if (v.size() != 8) {
    return std::nullopt;
  }
  if (tm.tm_mon > 11 || tm.tm_mday < 1 || tm.tm_mday > 31 || tm.tm_hour > 23 || tm.tm_min > 59 || tm.tm_sec > 59) {
    return std::nullopt;
  }
  // -1 lets mktime work out whether daylight saving time applied at that local time.
  tm.tm_isdst = -1;
  std::time_t t = std::mktime(&tm);
  if (t == -1) return std::nullopt;
  return std::chrono::system_clock::from_time_t(t);
}

// The receiving state machine. loop() reads packets and keeps them in sequence, takeData() puts
// windowed data in order, deliver() writes it and endFile() settles the file. One object handles
// one batch, and the per-file fields are reset at each header.
class KermitReceiver : public kermit {
 public:
  using kermit::kermit;

  // Sequence number of the packet expected next, 0 to 63. It moves on only after that packet has
  // been acknowledged.
  int next = 0;
  std::string name;
  // -1 means the sender declared no size, which turns off the length check in endFile().
  int64_t size = -1;
  std::optional<TimePoint> mod;
  // A text file (its type attribute says so) arrives in Kermit's common
  // form with CR LF line ends and is stored with ours, LF; a CR held back
  // at the end of one packet waits to see whether an LF follows.
  bool asText = false;
  bool heldCR = false;
  std::vector<uint8_t> lines_;
  // `opened` means the open was attempted or is not needed, `refused` that the receiver declined
  // the file, and `text` that an 'X' header started it, so it is neither stored nor counted.
  bool inFile = false, opened = false, refused = false, text = false;
  std::shared_ptr<Sink> sink;
  int64_t total = 0;
  // Decoded data that arrived ahead of `next`, by sequence number, waiting for the gap before it
  // to fill.
  std::map<int, std::vector<uint8_t>> window;
  int files = 0;

  // `first` is a packet the caller has already read, normally the server's Send-Init. The count
  // covers files completed before an error too, so both halves of the result matter.
  std::pair<int, base::Error> receive(std::optional<kpkt> first, const OpenFunc& open, Writer* textw) {
    auto err = loop(std::move(first), open, textw);
    // A sink left here belongs to a file that never reached its end, so it is closed as failed.
    if (sink) {
      sink->Close(false);
      sink.reset();
    }
    return {files, err};
  }

  // Drops what the other end still sends until the line is quiet a moment
  // (at most kDrainLimit), so it never reaches whoever gets the line next.
  void drain() {
    auto until = std::chrono::steady_clock::now() + kDrainLimit;
    while (std::chrono::steady_clock::now() < until) {
      if (!p.ReadTimeout(kQuiet)) return;
    }
  }

 private:
  base::Error ack(int sq, std::string_view data = "") {
    return sendChk(sq, 'Y', std::span(reinterpret_cast<const uint8_t*>(data.data()), data.size()), chk);
  }
  base::Error nak(int sq) { return sendChk(sq, 'N', {}, chk); }

  base::Error openNow(const OpenFunc& open) {
    // Set before the call, so a file that was refused is not offered again with its next packet.
    opened = true;
    auto s = open(name, size, mod, 0);
    if (!s) {
      // A skipped file is not an error: the batch goes on, and the refusal travels back in the
      // acknowledgements.
      if (base::Is(s.error(), ErrFileSkipped)) {
        refused = true;
        return {};
      }
      return s.error();
    }
    if (!*s) return base::Error::New("filexfer: no place to put " + name);
    sink = std::move(*s);
    return {};
  }

  base::Error deliver(std::span<const uint8_t> d) {
    // Data of a refused file counts as delivered, so the packets are still acknowledged until the
    // sender stops.
    if (refused || !sink) return {};
    auto w = sink->Write(asText ? localLines(d) : d);
    if (!w) return w.error();
    // The sender's bytes, as its size and its progress count them.
    total += static_cast<int64_t>(d.size());
    if (opt.Progress) opt.Progress(Progress{name, total, size});
    return {};
  }

  // The result points into lines_ and holds only until the next call. "a\r\nb" becomes "a\nb",
  // while in "\r\r\n" the first CR is kept and only the second is dropped. A packet that is a lone
  // CR yields nothing yet.
  std::span<const uint8_t> localLines(std::span<const uint8_t> d) {
    lines_.clear();
    for (uint8_t c : d) {
      if (heldCR && c != '\n') lines_.push_back('\r');
      heldCR = c == '\r';
      if (!heldCR) lines_.push_back(c);
    }
    return lines_;
  }

  base::Error endFile(bool ok) {
    if (heldCR && ok && sink && !refused) {
      // A CR that ends the file is no line end: it stays.
      static constexpr uint8_t cr = '\r';
      if (auto w = sink->Write(std::span(&cr, 1)); !w) {
        sink->Close(false);
        sink.reset();
        return w.error();
      }
    }
    heldCR = false;
    // The sink is moved out and the file state cleared before any of the returns below, so
    // receive() cannot close the same sink a second time.
    auto s = std::move(sink);
    sink.reset();
    bool was = inFile;
    inFile = false;
    window.clear();
    if (!was || !s || text) return {};
    // A text file's declared size counts the sender's line ends, not ours.
    if (ok && size >= 0 && size != total && !asText) {
      s->Close(false);
      return wrapf(ErrProtocol, fmt::format("{} is {} bytes, the sender said {}", name, total, size));
    }
    if (auto err = s->Close(ok)) return err;
    // Counted only once Close has succeeded, so a file that could not be completed is not reported
    // as received.
    if (ok) files++;
    return {};
  }

  base::Error takeData(const kpkt& pk, const OpenFunc& open) {
    // Distance ahead of `next` around the 64-number circle. With next 62, packet 1 gives (-61 % 64
    // + 64) % 64 = 3, and packet 61 gives 63, which is one behind.
    const int d = ((pk.seq - next) % 64 + 64) % 64;
    if (d == 0 || d < slots) {
      dec_.clear();
      // A field that does not decode is neither stored nor acknowledged; the expected packet is
      // asked for again.
      if (decodeInto(dec_, pk.data)) return nak(next);
    }
    if (d == 0) {
      if (!opened) {
        if (auto err = openNow(open)) return err;
      }
      // Written before it is acknowledged: once the sender has the acknowledgement it need not
      // keep the packet, so a failed write must return first.
      if (auto err = deliver(dec_)) return err;
      if (auto err = ack(pk.seq, refused ? "X" : "")) return err;
      next = (next + 1) % 64;
      // Releases the run that was waiting. If 5 was missing and 6 and 7 are held, the arrival of 5
      // delivers all three and leaves next at 8. The held packets were acknowledged on arrival.
      for (auto it = window.find(next); it != window.end(); it = window.find(next)) {
        if (auto err = deliver(it->second)) return err;
        window.erase(it);
        next = (next + 1) % 64;
      }
      return {};
    }
    if (d < slots) {
      // A duplicate keeps the copy already held.
      window.try_emplace(pk.seq, dec_);
      if (auto err = ack(pk.seq, refused ? "X" : "")) return err;
      // Asks for each gap below this packet. With next 5, packet 6 held and 8 just in, 5 and 7 are
      // requested.
      for (int s = next; s != pk.seq; s = (s + 1) % 64) {
        if (window.count(s) == 0) {
          if (auto err = nak(s)) return err;
        }
      }
      return {};
    }
    // Behind: an old packet whose acknowledgement was lost, or far gone.
    if (((next - pk.seq) % 64 + 64) % 64 > slots) return {};
    return ack(pk.seq, refused ? "X" : "");
  }

  base::Error loop(std::optional<kpkt> first, const OpenFunc& open, Writer* textw) {
    // With a first packet in hand the conversation has already begun, so the input is not purged.
    if (!first && !opt.KeepInput) p.Purge();
    const auto startBy = std::chrono::steady_clock::now() + opt.startTimeout();
    int retries = 0;
    bool started = false;
    for (;;) {
      base::Result<kpkt> r = base::Fail(ErrTimedOut);
      if (first) {
        r = std::move(*first);
        first.reset();
      } else {
        r = recvPkt(opt.timeout());
      }
      if (!r) {
        const bool timedOut = base::Is(r.error(), ErrTimedOut);
        if (!timedOut && !base::Is(r.error(), errBadPacket)) return r.error();
        // Once started, a timeout or a damaged packet asks for the expected packet again, and any
        // good packet resets the count. Before that, only silence sends a NAK for packet 0, which
        // prompts a waiting sender, until the start time runs out.
        if (started) {
          if (retries + 1 > opt.retries()) {
            return wrapf(ErrTooManyErrors, timedOut ? "nothing from the sender" : "too many damaged packets");
          }
          if (auto err = nak(next)) return err;
          retries++;
        } else if (timedOut) {
          if (std::chrono::steady_clock::now() >= startBy) return ErrTimedOut;
          if (auto err = nak(0)) return err;
        }
        continue;
      }
      const kpkt& pk = *r;
      retries = 0;
      if (pk.typ == 'E') return errorFrom(pk);
      if (pk.typ == 'S') {
        auto theirs = parseParams(pk.data);
        auto answer = ours(&theirs);
        // Always check type 1, because the negotiated check is not in force until both sides have
        // seen this exchange.
        if (auto err = sendChk(pk.seq, 'Y', answer, 1)) return err;
        // A repeated Send-Init is answered each time, but resets the state only if nothing has
        // followed it: after packet 0, next is 1 and it settles again; once next is 2 it is only
        // answered.
        if (!started || (pk.seq + 1) % 64 == next) {
          settle(parseParams(answer), theirs);
          next = (pk.seq + 1) % 64;
          started = true;
        }
        continue;
      }
      if (!started) continue;
      // The packet just before the expected one. Seeing it again means its acknowledgement was
      // probably lost, so the cases below acknowledge it without acting on it twice.
      const int prev = (next + 63) % 64;
      switch (pk.typ) {
        case 'F':
        case 'X':
          if (pk.seq == next) {
            // A new header while a file is still open means the old one never got its end packet,
            // so it is closed as failed.
            if (inFile) {
              if (auto err = endFile(false)) return err;
            }
            inFile = true;
            opened = refused = false;
            total = 0;
            text = pk.typ == 'X';
            std::string raw;
            if (auto d = decode(pk.data)) raw.assign(d->begin(), d->end());
            name = CleanName(raw);
            if (!k.LiteralNames) name = kermitLocalName(name);
            // Size, date and type must not carry over from the previous file, as the attributes
            // packet is optional.
            size = -1;
            mod.reset();
            asText = false;
            heldCR = false;
            if (text) {
              sink = std::make_shared<nopSink>(textw);
              // Marked open so that no later packet calls the open function for reply text.
              opened = true;
            } else if (name.empty()) {
              inFile = false;
              return wrapf(ErrProtocol, "the file has no usable name");
            }
            if (auto err = ack(pk.seq)) return err;
            next = (next + 1) % 64;
          } else if (pk.seq == prev) {
            if (auto err = ack(pk.seq)) return err;
          }
          break;
        case 'A':
          if (pk.seq == next) {
            parseAttrs(pk.data, size, mod, &asText);
            // The open waits until here so that it gets the size and date. If no attributes packet
            // comes, the first data packet or the end of file opens it instead.
            if (inFile && !opened) {
              if (auto err = openNow(open)) return err;
            }
            // "N" refuses the file before any data is sent.
            if (auto err = ack(pk.seq, refused ? "N" : "")) return err;
            next = (next + 1) % 64;
          } else if (pk.seq == prev) {
            if (auto err = ack(pk.seq)) return err;
          }
          break;
        case 'D':
          if (inFile) {
            if (auto err = takeData(pk, open)) return err;
          }
          break;
        case 'Z':
          if (pk.seq == next) {
            // 'D' in the end-of-file packet means the sender gave the file up, so what has arrived
            // is closed as failed and not counted.
            const bool discard = !pk.data.empty() && pk.data[0] == 'D';
            if (inFile && !opened && !discard && !text) {
              // An empty file: it is still created.
              if (auto err = openNow(open)) return err;
            }
            auto err = endFile(!discard);
            if (auto aerr = ack(pk.seq)) return err ? err : aerr;
            if (err) return err;
            next = (next + 1) % 64;
          } else if (pk.seq == prev) {
            if (auto err = ack(pk.seq)) return err;
          }
          break;
        case 'B':
          if (pk.seq == next || pk.seq == prev) {
            // A batch that ends inside a file leaves that file incomplete:
            // that is a failure, not an end.
            if (inFile && !text) return wrapf(ErrProtocol, fmt::format("the batch ended in the middle of {}", name));
            if (auto err = ack(pk.seq)) return err;
            return {};
          }
          break;
        default:
          break;
      }
    }
  }

  // Scratch for the decoded field, kept between packets so its storage is reused.
  std::vector<uint8_t> dec_;
};

// A server request's data field, or the sentence that refuses it: it must
// fit one packet of the size every Kermit takes before negotiating.
base::Result<std::vector<uint8_t>> request(const kermit& k, std::span<const uint8_t> field, const char* what) {
  auto enc = k.encode(field);
  // The limit applies to the encoded length, since quoting can make the field longer than the text
  // given.
  if (enc.size() > static_cast<size_t>(k.room())) {
    return base::Fail(kerr(fmt::format("the {} is too long to send to the server ({} bytes; at most {} fit one packet)",
                                       what, enc.size(), k.room())));
  }
  return enc;
}

}  // namespace

void parseAttrs(std::span<const uint8_t> f, int64_t& size, std::optional<TimePoint>& mod, bool* text) {
  size_t i = 0;
  while (i + 1 < f.size()) {
    const uint8_t letter = f[i];
    // A length is sent as a printable character, the count plus 32, so anything lower is malformed
    // and ends the parse. In "1$1234" the '$' is 36, giving a four-byte value. Attributes read
    // before a bad one are kept.
    if (f[i + 1] < 32) return;
    const size_t len = static_cast<size_t>(unchar(f[i + 1]));
    if (i + 2 + len > f.size()) return;
    std::string_view v(reinterpret_cast<const char*>(f.data() + i + 2), len);
    if (letter == '1') {
      int64_t n = 0;
      auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
      // from_chars would take a minus sign, which digits() rules out. A value too large for 64
      // bits leaves `size` unchanged.
      if (ec == std::errc() && ptr == v.data() + v.size() && n >= 0 && digits(v)) size = n;
    } else if (letter == '#') {
      if (auto t = parseStamp(v)) mod = t;
    } else if (letter == '"' && text != nullptr && !v.empty()) {
      *text = v[0] == 'A';
    }
    i += 2 + len;
  }
}

std::string kermitLocalName(std::string name) {
  bool upper = std::any_of(name.begin(), name.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
  bool lower = std::any_of(name.begin(), name.end(), [](char c) { return c >= 'a' && c <= 'z'; });
  // "README.TXT" becomes "readme.txt", while "ReadMe.txt" is left alone because its mixed case
  // carries information. Only ASCII letters count.
  if (upper && !lower) {
    for (auto& c : name) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return name;
}

std::pair<int, base::Error> ReceiveKermit(base::Deadline ctx, Port& port, const OpenFunc& open, Options opt) {
  KermitReceiver r(std::move(ctx), port, std::move(opt));
  auto [n, err] = r.receive(std::nullopt, open, nullptr);
  // finish() sends the peer an error packet when the failure was on this side, so it does not go
  // on waiting.
  return {n, r.finish(err)};
}

std::pair<int, base::Error> GetKermit(base::Deadline ctx, Port& port, const std::string& pattern, const OpenFunc& open,
                                      Options opt) {
  KermitReceiver r(std::move(ctx), port, std::move(opt));
  // Checked before anything is sent, so a pattern that is too long never disturbs the line.
  auto field = request(r, std::span(reinterpret_cast<const uint8_t*>(pattern.data()), pattern.size()), "name to get");
  if (!field) return {0, field.error()};
  r.p.Purge();
  // With a retry limit of 5 the request goes out up to 6 times. Silence, a damaged packet and an
  // unexpected type each use up one try.
  for (int tries = 0; tries <= r.opt.retries(); tries++) {
    if (auto err = r.sendChk(0, 'R', *field, 1)) return {0, r.finish(err)};
    auto pk = r.recvPkt(r.opt.timeout());
    if (!pk) {
      if (base::Is(pk.error(), ErrTimedOut) || base::Is(pk.error(), errBadPacket)) continue;
      return {0, r.finish(pk.error())};
    }
    // What the server says after its answer must not reach the screen.
    if (pk->typ == 'E') {
      r.drain();
      return {0, r.errorFrom(*pk)};
    }
    if (pk->typ == 'S') {
      // The server's Send-Init is handed on as the first packet, so the loop answers it at once
      // instead of waiting for a repeat.
      auto [n, err] = r.receive(std::move(*pk), open, nullptr);
      if (!err) r.drain();
      return {n, r.finish(err)};
    }
  }
  return {0, r.finish(wrapf(ErrTooManyErrors, "the server did not answer"))};
}

std::pair<std::string, base::Error> KermitCommand(base::Deadline ctx, Port& port, char command,
                                                  const std::vector<std::string>& args, Options opt) {
  KermitReceiver r(std::move(ctx), port, std::move(opt));
  // The field is the command letter, then each argument behind its length character: 'C' with
  // "/tmp" becomes "C$/tmp", where '$' is 4 plus 32.
  std::vector<uint8_t> raw{static_cast<uint8_t>(command)};
  for (const auto& a : args) {
    if (a.size() > static_cast<size_t>(kMaxArgument)) {
      return {"", kerr(fmt::format("an argument of a server command can be at most {} bytes; this one has {}",
                                   kMaxArgument, a.size()))};
    }
    raw.push_back(tochar(static_cast<int>(a.size())));
    raw.insert(raw.end(), a.begin(), a.end());
  }
  auto field = request(r, raw, "command");
  if (!field) return {"", field.error()};
  r.p.Purge();
  for (int tries = 0; tries <= r.opt.retries(); tries++) {
    if (auto err = r.sendChk(0, 'G', *field, 1)) return {"", r.finish(err)};
    auto pk = r.recvPkt(r.opt.timeout());
    if (!pk) {
      if (base::Is(pk.error(), ErrTimedOut) || base::Is(pk.error(), errBadPacket)) continue;
      return {"", r.finish(pk.error())};
    }
    if (pk->typ == 'E') {
      r.drain();
      return {"", r.errorFrom(*pk)};
    }
    // A short reply fits in the acknowledgement itself, and no batch follows.
    if (pk->typ == 'Y' && pk->seq == 0) {
      std::string reply;
      if (auto d = r.decode(pk->data)) reply.assign(d->begin(), d->end());
      // Some servers say it twice; the second must not reach the screen.
      r.drain();
      return {std::string(base::TrimRight(reply, "\r\n")), {}};
    }
    if (pk->typ == 'S') {
      TextBuffer text;
      // Only an 'X' text is wanted here, so a real file in the reply is refused and nothing is
      // stored.
      OpenFunc refuse = [](const std::string&, int64_t, std::optional<TimePoint>,
                           uint32_t) -> base::Result<std::shared_ptr<Sink>> { return base::Fail(ErrFileSkipped); };
      auto [n, err] = r.receive(std::move(*pk), refuse, &text);
      if (!err) r.drain();
      // Text gathered before a failure is returned along with the error, so callers must check the
      // error before treating the reply as complete.
      return {std::string(base::TrimRight(text.text, "\r\n")), r.finish(err)};
    }
  }
  return {"", r.finish(wrapf(ErrTooManyErrors, "the server did not answer"))};
}

}  // namespace filexfer

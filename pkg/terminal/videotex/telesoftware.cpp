/*
 * Decodes telesoftware frames and drives one download from them. ParseFrame reduces the raw bytes
 * to text, finds the block, compares its checksum and has parseBody turn the body into tokens,
 * which Header or Data then read. Session takes the first good frame as the header and appends the
 * later ones to the file, carrying the shift, the last letter and the frame count between calls.
 * Its state advances only on an accepted frame, so a frame that is asked for again is decoded from
 * the same starting point.
 */
#include "pkg/terminal/videotex/telesoftware.hpp"

#include <array>
#include <fmt/format.h>

namespace terminal::videotex::telesoftware {

namespace {

// This and failWith fill one field and leave the others at their defaults, which keeps the rule
// that a result holds exactly one outcome.
FrameResult replyWith(std::string keys) {
  FrameResult r;
  r.Reply = std::move(keys);
  return r;
}
FrameResult failWith(base::Error err) {
  FrameResult r;
  r.Err = std::move(err);
  return r;
}

// The shift each code digit "0"-"5" sets.
constexpr std::array<int, 6> kShiftTable = {0, -64, 64, 96, 128, 160};

constexpr bool isDigit(uint8_t c) { return c >= '0' && c <= '9'; }

// The frame's text: display attributes (the byte after ESC), ESC itself and
// every other control dropped, the rest reduced to 7 bits. parityFault is set
// when any raw byte, dropped ones included, has odd parity.
std::string clean(std::span<const uint8_t> frame, bool& parityFault) {
  std::string out;
  out.reserve(frame.size());
  bool afterEsc = false;
  parityFault = false;
  for (uint8_t raw : frame) {
    // Counted on the raw byte, before bit 7 is masked off and before anything is dropped.
    if (__builtin_popcount(raw) & 1) parityFault = true;
    // The byte after ESC is dropped whatever it is, even a second ESC or a printable character.
    if (afterEsc) {
      afterEsc = false;
      continue;
    }
    const uint8_t c = raw & 0x7F;
    if (c == 0x1B) {
      afterEsc = true;
      continue;
    }
    if (c < 0x20) continue;
    out.push_back(char(c));
  }
  return out;
}

// The position of the two-character code "|"+code at or after from, or npos.
size_t indexSeq(std::string_view s, char code, size_t from) {
  // Written as i + 1 < size so that an empty text doesn't wrap around below zero.
  for (size_t i = from; i + 1 < s.size(); ++i)
    if (s[i] == '|' && s[i + 1] == code) return i;
  return std::string_view::npos;
}

// Each exit stores the shift in EndShift. Tokens are added in body order, and those decoded before
// an error stay in blk.
base::Error parseBody(std::string_view body, int shift, Block& blk) {
  bool skipping = false;
  const size_t n = body.size();
  size_t i = 0;
  while (i < n) {
    const uint8_t c = uint8_t(body[i]);
    if (c != '|') {
      ++i;
      if (skipping) continue;
      // The shift applies to the space sent as "}" too: under |5 it gives 32 + 160 = 192. "A"
      // under |1 gives 65 - 64 = 1, while "}" under |1 gives -32 and is refused.
      const int v = (c == '}' ? 0x20 : int(c)) + shift;
      if (v < 0 || v > 255) {
        blk.EndShift = shift;
        return ErrRange;
      }
      blk.toks.push_back({uint8_t(v), tokKind::data});
      continue;
    }
    if (i + 1 == n) break;  // a lone "|" at the end ends the body
    const uint8_t code = uint8_t(body[i + 1]);
    i += 2;
    if (code == 'I') {
      skipping = false;
      continue;
    }
    // Codes inside frame information are stepped over as pairs, so an |F or a shift code there has
    // no effect.
    if (skipping) continue;
    switch (code) {
      case '0': case '1': case '2': case '3': case '4': case '5':
        shift = kShiftTable[code - '0'];
        break;
      case 'E':
        blk.toks.push_back({'|', tokKind::data});
        break;
      case 'L':
        blk.toks.push_back({0, tokKind::lineEnd});
        break;
      case '}':
        blk.toks.push_back({'}', tokKind::data});
        break;
      case 'F':
        blk.Eof = true;
        blk.EndShift = shift;
        return {};
      case 'G':
        // "|Gb|I" names frame b. "|Gb02" is refused, since two digits after the letter mean
        // several blocks. Without a lower-case letter, Letter keeps its value and the text is just
        // skipped.
        if (i < n && body[i] >= 'a' && body[i] <= 'z') {
          blk.Letter = uint8_t(body[i]);
          if (i + 2 < n && isDigit(uint8_t(body[i + 1])) && isDigit(uint8_t(body[i + 2]))) {
            blk.EndShift = shift;
            return ErrSeveralBlocks;
          }
          ++i;
        }
        skipping = true;
        break;
      default:
        skipping = true;
        break;
    }
  }
  blk.EndShift = shift;
  return {};
}

}  // namespace

// Checks run in the order block, checksum, parity, body, and the first failure is the one
// returned.
base::Result<Block> ParseFrame(std::span<const uint8_t> frame, int shift, const Options& opt) {
  bool parityFault = false;
  const std::string text = clean(frame, parityFault);
  const std::string_view t = text;

  const size_t a = indexSeq(t, 'A', 0);
  if (a == std::string_view::npos) return base::Fail(ErrNoBlock);
  const size_t z = indexSeq(t, 'Z', a + 2);
  // indexSeq found two characters at z, so z + 2 is at most the size and the subtraction can't
  // wrap.
  if (z == std::string_view::npos || t.size() - (z + 2) < 3) return base::Fail(ErrNoBlock);
  const std::string_view digits = t.substr(z + 2, 3);
  for (char d : digits)
    if (!isDigit(uint8_t(d))) return base::Fail(ErrNoBlock);
  const int checksum = (digits[0] - '0') * 100 + (digits[1] - '0') * 10 + (digits[2] - '0');

  const std::string_view body = t.substr(a + 2, z - (a + 2));
  // full covers the whole body, reduced leaves out each |F pair. For the body "AB|F" full is 57
  // and reduced is 3, so 057 passes and 003 passes with ChecksumAlt set.
  int full = 0, reduced = 0;
  for (size_t i = 0; i < body.size(); ++i) {
    full ^= uint8_t(body[i]);
    if (body[i] == '|' && i + 1 < body.size() && body[i + 1] == 'F') {
      full ^= uint8_t(body[i + 1]);
      ++i;
      continue;
    }
    reduced ^= uint8_t(body[i]);
  }

  Block blk;
  if (full != checksum) {
    if (reduced != checksum) return base::Fail(ErrChecksum);
    blk.ChecksumAlt = true;
  }
  // parityFault covers the whole frame, so a bad byte outside the block refuses it as well.
  if (opt.CheckParity && parityFault) return base::Fail(ErrParity);
  if (auto err = parseBody(body, shift, blk)) return base::Fail(err);
  return blk;
}

// Works on decoded tokens, so shifts are already applied: "TEST|L012" gives the name TEST and
// length 12. Tokens after the third digit are ignored.
base::Result<HeaderInfo> Block::Header() const {
  size_t i = 0;
  HeaderInfo h;
  while (i < toks.size() && toks[i].k == tokKind::data) h.Name.push_back(char(toks[i++].b));
  if (i == toks.size()) return base::Fail(base::Error::WithCause(ErrBadHeader.Text() + ": no |L after the file name", ErrBadHeader));
  ++i;
  if (toks.size() - i < 3) return base::Fail(base::Error::WithCause(ErrBadHeader.Text() + ": the length is not three digits", ErrBadHeader));
  for (size_t k = i; k < i + 3; ++k) {
    if (toks[k].k != tokKind::data || !isDigit(toks[k].b))
      return base::Fail(base::Error::WithCause(ErrBadHeader.Text() + ": the length is not three digits", ErrBadHeader));
    h.Length = h.Length * 10 + (toks[k].b - '0');
  }
  return h;
}

std::vector<uint8_t> Block::Data(std::string_view eol) const {
  std::vector<uint8_t> out;
  out.reserve(toks.size());
  for (const tok& t : toks) {
    if (t.k == tokKind::lineEnd) {
      out.insert(out.end(), eol.begin(), eol.end());
    } else {
      out.push_back(t.b);
    }
  }
  return out;
}

std::string cleanName(std::string_view name) {
  std::string out;
  for (char ch : name) {
    const uint8_t c = uint8_t(ch);
    if (c < 0x20 || c > 0x7E) continue;
    if (std::string_view("/\\:*?\"<>|").find(ch) != std::string_view::npos) continue;
    out.push_back(ch);
  }
  // Trimming comes after the removal, so a space laid bare by a dropped character goes too: "/ A"
  // becomes "A". Inner spaces stay, and a name with nothing left is empty.
  const size_t b = out.find_first_not_of(' ');
  if (b == std::string::npos) return {};
  const size_t e = out.find_last_not_of(' ');
  return out.substr(b, e - b + 1);
}

// ---- Session -------------------------------------------------------------

FrameResult Session::Frame(std::span<const uint8_t> frame) {
  if (!started_) return header(frame);
  auto blk = ParseFrame(frame, shift_, opt_);
  if (!blk) {
    // Asking again would bring the same layout, so this fails at once; other decoding errors are
    // retried.
    if (blk.error().Is(ErrSeveralBlocks)) return failWith(blk.error());
    return retry(blk.error());
  }
  // With last_ at "c", a "d" is accepted, another "c" is asked for again without being stored, and
  // any other letter ends the download.
  const uint8_t wanted = nextLetter(last_);
  if (blk->Letter != 0) {
    if (blk->Letter != wanted) {
      if (blk->Letter == last_) return retry(base::Error::New(fmt::format("frame {:c} again", char(last_))));
      return failWith(base::Error::WithCause(
                  fmt::format("{}: got {:c}, wanted {:c}", ErrOutOfOrder.Text(), char(blk->Letter), char(wanted)),
                  ErrOutOfOrder));
    }
    last_ = blk->Letter;
  } else {
    // A block without a letter is taken as the next in turn, so nextKeys still knows when z has
    // passed.
    last_ = wanted;
  }
  retries_ = 0;
  shift_ = blk->EndShift;

  const std::vector<uint8_t> d = blk->Data(opt_.eol());
  // data_ never exceeds the limit, so the subtraction can't wrap, and the check precedes the
  // insert.
  if (d.size() > kMaxFileBytes - data_.size()) return failWith(ErrFileTooLarge);
  data_.insert(data_.end(), d.begin(), d.end());
  ++got_;
  if (blk->ChecksumAlt)
    warnings_.push_back(fmt::format("frame {}: checksum matches only without the end of file marker", got_));
  if (!blk->Eof) {
    // 999 relies on |F alone. With 3 declared, the third data frame ends the file even without |F,
    // but adds a warning.
    if (declared_ == 999 || got_ < declared_) return replyWith(nextKeys(last_));
    warnings_.push_back("the declared frames are in but no end of file marker");
  }
  return finish();
}

FrameResult Session::header(std::span<const uint8_t> frame) {
  auto blk = ParseFrame(frame, 0, opt_);
  if (!blk) {
    if (blk.error().Is(ErrSeveralBlocks)) return failWith(blk.error());
    return retry(blk.error());
  }
  auto h = blk->Header();
  // The checksum has already matched here, so a malformed header is final and not asked for again.
  if (!h) return failWith(h.error());
  started_ = true;
  name_ = cleanName(h->Name);
  declared_ = h->Length;
  // A header without a letter counts as "a", which makes "b" the first data frame expected.
  last_ = blk->Letter != 0 ? blk->Letter : uint8_t('a');
  retries_ = 0;
  if (blk->Eof) return finish();
  return replyWith(nextKeys(last_));
}

FrameResult Session::retry(const base::Error& cause) {
  ++retries_;
  // The count is of failures in a row: with the default of 5, the sixth ends the download.
  if (retries_ <= opt_.retries()) return replyWith("*00");
  return failWith(base::Error::WithCause(ErrTooManyRetries.Text() + ": " + cause.Text(), ErrTooManyRetries));
}

FrameResult Session::finish() {
  FrameResult r;
  // The data and warnings are moved out, so the session can't deliver the file a second time.
  r.Done = File{name_, std::move(data_), got_, std::move(warnings_)};
  return r;
}

}  // namespace terminal::videotex::telesoftware

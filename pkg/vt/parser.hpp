#pragma once
// The byte parser: an ECMA-48 / DEC VT state machine that gives bytes no
// meaning. It decodes UTF-8 text, splits escape and control sequences and
// OSC and DCS strings, and swallows SOS, PM and APC strings, calling a handler
// statically (a template parameter, so no virtual call per byte):
//
//   void PrintAscii(const std::uint8_t* run, std::size_t n);  // 0x20-0x7E
//   void PrintCodepoint(char32_t cp);                         // decoded UTF-8
//   // Text from the whole UTF-8 character at p (a byte >= 0x80) on:
//   // whole characters (DecodeWholeUTF8) and printable ASCII, up to
//   // anything else; answers where it stopped (p when nothing was taken).
//   const std::uint8_t* PrintUTF8(const std::uint8_t* p, const std::uint8_t* end);
//   void Execute(std::uint8_t c0);                            // C0 control
//   void EscDispatch(const Sequence& s);
//   void CsiDispatch(const Sequence& s);
//   void OscDispatch(std::string_view body);
//   void DcsDispatch(std::string_view body);  // after "ESC P", before ST
//
// All state (a partial sequence, a partial UTF-8 character, a partial string)
// carries over from one Feed to the next, so any split of the input gives the
// same calls. Sizes controlled by the host are capped (limits.hpp).
#include <emmintrin.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "pkg/vt/limits.hpp"

namespace vt {

// One escape or control sequence, as parsed.
struct Sequence {
  std::uint8_t prefix = 0;            // private marker < = > ? of a CSI, else 0
  std::uint8_t inter[kMaxIntermediates] = {};
  std::uint8_t ninter = 0;
  std::uint8_t final = 0;
  int nparams = 0;                    // at least 1 for a CSI
  std::int32_t params[kMaxParams];    // -1 for a missing value
  std::uint32_t sub = 0;              // bit i: parameter i came after ':'

  // Parameter i, or def when it is missing.
  int Param(int i, int def) const { return i < nparams && params[i] >= 0 ? params[i] : def; }
  // Counts in ECMA-48: a missing or zero parameter means 1.
  int Count(int i) const {
    int v = Param(i, 1);
    return v < 1 ? 1 : v;
  }
  bool IsSub(int i) const { return i < 32 && (sub >> i) & 1; }
  bool Inter(std::uint8_t a) const { return ninter == 1 && inter[0] == a; }
  bool NoInter() const { return ninter == 0; }
};

// Length of the run of printable ASCII (0x20-0x7E) at p.
inline std::size_t ScanPrintable(const std::uint8_t* p, const std::uint8_t* end) {
  const std::uint8_t* q = p;
  const __m128i shift = _mm_set1_epi8(0x60);
  const __m128i limit = _mm_set1_epi8(-33);  // 0x7F + 0x60 as a signed byte
  while (end - q >= 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q));
    // b + 0x60 lands in -128..-34 exactly for b in 0x20..0x7E.
    __m128i ok = _mm_cmplt_epi8(_mm_add_epi8(v, shift), limit);
    unsigned mask = unsigned(_mm_movemask_epi8(ok)) ^ 0xFFFFu;
    if (mask) return std::size_t(q - p) + unsigned(__builtin_ctz(mask));
    q += 16;
  }
  while (q < end && *q >= 0x20 && *q < 0x7F) ++q;
  return std::size_t(q - p);
}

// The complete UTF-8 character at p (a byte at or above 0x80) into cp;
// answers its length, 0 when it is incomplete or malformed (the parser
// then takes it byte by byte, keeping a cut one across feeds). The lead
// byte picks the length; the continuation bytes are tested together (each
// XOR 0x80 below 0x40), and the overlong forms, surrogates and values past
// U+10FFFF by the value decoded.
inline std::size_t DecodeWholeUTF8(const std::uint8_t* p, const std::uint8_t* end, char32_t& cp) {
  const unsigned b = p[0];
  const std::size_t avail = std::size_t(end - p);
  if (b < 0xE0) {
    if (b < 0xC2 || avail < 2 || (p[1] ^ 0x80u) >= 0x40) return 0;
    cp = char32_t(b & 0x1F) << 6 | (p[1] ^ 0x80u);
    return 2;
  }
  if (b < 0xF0) {
    if (avail < 3) return 0;
    const unsigned c1 = p[1] ^ 0x80u, c2 = p[2] ^ 0x80u;
    if ((c1 | c2) >= 0x40) return 0;
    const char32_t v = char32_t(b & 0x0F) << 12 | c1 << 6 | c2;
    if (v < 0x800 || v - 0xD800 < 0x800) return 0;
    cp = v;
    return 3;
  }
  if (b > 0xF4 || avail < 4) return 0;
  const unsigned c1 = p[1] ^ 0x80u, c2 = p[2] ^ 0x80u, c3 = p[3] ^ 0x80u;
  if ((c1 | c2 | c3) >= 0x40) return 0;
  const char32_t v = char32_t(b & 0x07) << 18 | c1 << 12 | c2 << 6 | c3;
  if (v < 0x10000 || v > 0x10FFFF) return 0;
  cp = v;
  return 4;
}

template <class Handler>
class Parser {
 public:
  enum class State : std::uint8_t {
    Ground,
    Escape,
    EscInter,
    CsiEntry,
    CsiParam,
    CsiInter,
    CsiIgnore,
    Osc,
    OscEsc,
    Dcs,
    DcsEsc,
    StringIgnore,     // SOS, PM, APC: swallowed up to ST
    StringIgnoreEsc,
  };

  State state() const { return state_; }

  // Answers the bytes handled: all of them unless the handler called Halt.
  std::size_t Feed(const std::uint8_t* p, std::size_t n, Handler& h) {
    const std::uint8_t* const begin = p;
    const std::uint8_t* end = p + n;
    halt_ = false;
    while (p < end) {
      if (halt_) break;
      if (state_ == State::Ground && need_ == 0) {
        // Text and whole control sequences, one after another, without the
        // state test between them. Whole, well-formed UTF-8 characters go
        // to the handler undecoded, which decodes and places them in one
        // pass; a character cut by the end of the input or a malformed one
        // takes the byte-by-byte path, which keeps its state across calls.
        for (;;) {
          if (const std::size_t run = ScanPrintable(p, end)) {
            h.PrintAscii(p, run);
            p += run;
            if (p == end) break;
          }
          const std::uint8_t* q = nullptr;
          if (*p >= 0x80) {
            q = h.PrintUTF8(p, end);
            if (q == p) break;
          } else if (*p == ESC && end - p >= 2 && p[1] == '[') {  // CSI, the most common sequence
            q = WholeCsi(p + 2, end, h);
            if (!q) break;
          } else {
            break;
          }
          p = q;
          if (p == end || halt_) break;
        }
        if (p == end || halt_) continue;
        if (*p == ESC && end - p >= 2 && p[1] == '[') {  // one WholeCsi does not read
          if (to_escape_) break;
          BeginEscape();
          BeginCsi();
          p += 2;
          continue;
        }
      } else if (state_ == State::CsiParam || (state_ == State::CsiEntry && *p >= '0' && *p <= ';')) {
        // Parameter digits and separators, the bulk of a control sequence,
        // and a plain final byte after them.
        state_ = State::CsiParam;
        p = CsiParams(p, end);
        if (p == end) break;
        if (*p >= 0x40 && *p <= 0x7E && !bad_) {
          state_ = State::Ground;
          EndParam(false);
          colon_pending_ = false;
          seq_.final = *p++;
          h.CsiDispatch(seq_);
          continue;
        }
      }
      if (*p == ESC && to_escape_) break;
      Byte(*p++, h);
    }
    halt_ = false;
    return std::size_t(p - begin);
  }

  // Feed for an owner that reads the escapes itself (a byte filter): stops
  // before the first ESC that does not start a plain control sequence whole
  // within the input (what WholeCsi reads) with a final outside held (bit
  // f - 0x40 for the final byte f: the finals the owner acts on). Answers
  // the bytes handled; the owner takes that ESC on.
  std::size_t FeedToEscape(const std::uint8_t* p, std::size_t n, std::uint64_t held, Handler& h) {
    held_ = held;
    to_escape_ = true;
    const std::size_t k = Feed(p, n, h);
    held_ = 0;
    to_escape_ = false;
    return k;
  }

  // Called by the handler inside Feed: Feed stops after the sequence being
  // handled (the bytes after it belong to another machine, such as VT52).
  void Halt() { halt_ = true; }

  // Forgets any partial sequence, string or character.
  void Reset() {
    state_ = State::Ground;
    need_ = 0;
    osc_.clear();
    dcs_.clear();
  }

 private:
  static constexpr std::uint8_t ESC = 0x1B, CAN = 0x18, SUB = 0x1A, BEL = 0x07;
  bool halt_ = false;
  // During FeedToEscape only: stop at the ESCs the owner reads.
  bool to_escape_ = false;
  std::uint64_t held_ = 0;

  void Byte(std::uint8_t b, Handler& h) {
    switch (state_) {
      case State::Ground: return Ground(b, h);
      case State::Escape: return Escape(b, h);
      case State::EscInter: return EscInter(b, h);
      case State::CsiEntry:
      case State::CsiParam:
      case State::CsiInter:
      case State::CsiIgnore: return Csi(b, h);
      case State::Osc: return Osc(b, h);
      case State::OscEsc:
        if (b == '\\') {
          DispatchOsc(h);
          state_ = State::Ground;
          return;
        }
        // Any other byte ends the string unfinished; ESC begins anew.
        osc_.clear();
        state_ = State::Escape;
        return Escape(b, h);
      case State::Dcs: return Dcs(b);
      case State::DcsEsc:
        if (b == '\\') {
          if (!dcs_over_) h.DcsDispatch(std::string_view(dcs_));
          dcs_.clear();
          state_ = State::Ground;
          return;
        }
        dcs_.clear();
        state_ = State::Escape;
        return Escape(b, h);
      case State::StringIgnore:
        if (b == ESC) state_ = State::StringIgnoreEsc;
        else if (b == CAN || b == SUB) state_ = State::Ground;
        return;
      case State::StringIgnoreEsc:
        if (b == '\\') {
          state_ = State::Ground;
          return;
        }
        state_ = State::Escape;
        return Escape(b, h);
    }
  }

  // Shared by every state but the strings: C0 controls act at once and the
  // sequence goes on; CAN and SUB cancel it; ESC starts a new one.
  bool Control(std::uint8_t b, Handler& h) {
    if (b >= 0x20 && b != 0x7F) return false;
    if (b == 0x7F) return true;  // DEL is ignored everywhere
    if (b == ESC) {
      BeginEscape();
      return true;
    }
    if (b == CAN || b == SUB) {
      state_ = State::Ground;
      return true;
    }
    h.Execute(b);
    return true;
  }

  void BeginEscape() {
    state_ = State::Escape;
    seq_.ninter = 0;
    seq_.prefix = 0;
    bad_ = false;
  }

  void BeginCsi() {
    state_ = State::CsiEntry;
    seq_.nparams = 0;
    seq_.sub = 0;
    cur_ = -1;
    colon_pending_ = false;
  }

  void Ground(std::uint8_t b, Handler& h) {
    if (need_) {
      if (b >= lo_ && b <= hi_) {
        cp_ = (cp_ << 6) | (b & 0x3F);
        lo_ = 0x80;
        hi_ = 0xBF;
        if (--need_ == 0) h.PrintCodepoint(cp_);
        return;
      }
      // A broken sequence: its bytes so far are one replacement character,
      // and this byte starts afresh (Unicode's maximal subpart rule).
      need_ = 0;
      h.PrintCodepoint(0xFFFD);
    }
    if (b < 0x80) {
      if (Control(b, h)) return;
      std::uint8_t c = b;
      h.PrintAscii(&c, 1);
      return;
    }
    lo_ = 0x80;
    hi_ = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
      need_ = 1;
      cp_ = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
      need_ = 2;
      cp_ = b & 0x0F;
      if (b == 0xE0) lo_ = 0xA0;
      if (b == 0xED) hi_ = 0x9F;  // no surrogates
    } else if (b >= 0xF0 && b <= 0xF4) {
      need_ = 3;
      cp_ = b & 0x07;
      if (b == 0xF0) lo_ = 0x90;
      if (b == 0xF4) hi_ = 0x8F;
    } else {
      h.PrintCodepoint(0xFFFD);
    }
  }

  void Escape(std::uint8_t b, Handler& h) {
    if (Control(b, h)) return;
    if (b >= 0x80) {
      state_ = State::Ground;
      return;
    }
    if (b < 0x30) {
      Intermediate(b);
      state_ = State::EscInter;
      return;
    }
    switch (b) {
      case '[':
        BeginCsi();
        return;
      case ']':
        state_ = State::Osc;
        osc_.clear();
        osc_over_ = false;
        return;
      case 'P':
        state_ = State::Dcs;
        dcs_.clear();
        dcs_over_ = false;
        return;
      case 'X':
      case '^':
      case '_':
        state_ = State::StringIgnore;
        return;
      default:
        break;
    }
    state_ = State::Ground;
    seq_.final = b;
    seq_.nparams = 0;
    h.EscDispatch(seq_);
  }

  void EscInter(std::uint8_t b, Handler& h) {
    if (Control(b, h)) return;
    if (b >= 0x80) {
      state_ = State::Ground;
      return;
    }
    if (b < 0x30) {
      Intermediate(b);
      return;
    }
    state_ = State::Ground;
    if (bad_) return;
    seq_.final = b;
    seq_.nparams = 0;
    h.EscDispatch(seq_);
  }

  void Intermediate(std::uint8_t b) {
    if (seq_.ninter < kMaxIntermediates) seq_.inter[seq_.ninter++] = b;
    else bad_ = true;
  }

  void EndParam(bool sub_next) {
    if (seq_.nparams < kMaxParams) {
      seq_.params[seq_.nparams] = cur_;
      if (colon_pending_) seq_.sub |= 1u << seq_.nparams;
      ++seq_.nparams;
    }
    colon_pending_ = sub_next;
    cur_ = -1;
  }

  void Csi(std::uint8_t b, Handler& h) {
    if (Control(b, h)) return;
    if (b >= 0x80) return;
    if (state_ == State::CsiIgnore) {
      if (b >= 0x40) state_ = State::Ground;
      return;
    }
    if (b >= 0x40) {  // final byte
      state_ = State::Ground;
      if (bad_) return;
      EndParam(false);
      colon_pending_ = false;
      seq_.final = b;
      h.CsiDispatch(seq_);
      return;
    }
    if (b < 0x30) {  // intermediate
      state_ = State::CsiInter;
      Intermediate(b);
      return;
    }
    if (state_ == State::CsiInter) {  // parameter byte after an intermediate
      state_ = State::CsiIgnore;
      return;
    }
    if (b >= 0x3C) {  // private marker, valid only first
      if (state_ == State::CsiEntry) {
        seq_.prefix = b;
        state_ = State::CsiParam;
      } else {
        state_ = State::CsiIgnore;
      }
      return;
    }
    state_ = State::CsiParam;
    CsiParamByte(b);
  }

  // The run of digits, ':' and ';' from p on; answers where it ends. The
  // value being read stays in a register; it saturates as CsiParamByte's
  // does (cur * 10 + 9 cannot overflow below the cap).
  const std::uint8_t* CsiParams(const std::uint8_t* p, const std::uint8_t* end) {
    static_assert(kMaxParamValue <= (INT32_MAX - 9) / 10);
    std::int32_t cur = cur_;
    for (; p < end; ++p) {
      const unsigned d = unsigned(*p) - '0';
      if (d <= 9) {
        // Branches, not min and max: the cap is almost never reached, and
        // a predicted branch keeps it off the chain from digit to digit.
        if (cur < 0) cur = std::int32_t(d);
        else if ((cur = cur * 10 + std::int32_t(d)) > kMaxParamValue) cur = kMaxParamValue;
      } else if (d <= unsigned(';' - '0')) {  // ':' or ';'
        cur_ = cur;
        EndParam(*p == ':');
        cur = -1;
      } else {
        break;
      }
    }
    cur_ = cur;
    return p;
  }

  // The control sequence after "ESC [" at p when it is whole within the
  // input, within its first 32 bytes, and plain: an optional private
  // marker, parameters, a final byte. It is read from masks of those 32
  // bytes and dispatched; answers the byte after it. nullptr for anything
  // else (a control, an intermediate, a marker out of place, a longer
  // sequence, one cut by the end), which the state machine then takes from
  // "ESC [" on, with the same result.
  [[gnu::always_inline]] const std::uint8_t* WholeCsi(const std::uint8_t* p, const std::uint8_t* end, Handler& h) {
    static_assert(kMaxParams >= 32, "32 parameter bytes hold at most 32 parameters");
    static_assert(kMaxParamValue < 100000000, "eight digits are read at once");
    // The values are read eight bytes at a time from where they start, so
    // 40 bytes must be readable; nearer the end, a copy padded with zeros
    // (which end a sequence as a control would) stands in.
    alignas(16) std::uint8_t pad[48];
    const std::uint8_t* const from_input = p;
    if (end - p < 40) {
      const std::size_t avail = std::size_t(end - p);
      if (avail == 0) return nullptr;
      std::memset(pad, 0, sizeof pad);
      std::memcpy(pad, p, std::min<std::size_t>(avail, 32));
      p = pad;
    }
    // Digits and separators (0x30-0x3B): b + 0x50 lands in -128..-117.
    auto params = [](__m128i v) {
      return unsigned(_mm_movemask_epi8(_mm_cmplt_epi8(_mm_add_epi8(v, _mm_set1_epi8(0x50)), _mm_set1_epi8(-116))));
    };
    // ':' and ';' (0x3A, 0x3B): b + 0x46 lands on -128 or -127.
    auto separators = [](__m128i v) {
      return unsigned(_mm_movemask_epi8(_mm_cmplt_epi8(_mm_add_epi8(v, _mm_set1_epi8(0x46)), _mm_set1_epi8(-126))));
    };
    auto colons = [](__m128i v) { return unsigned(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8(':')))); };
    // A private marker (0x3C-0x3F) counts only as the first byte; anywhere
    // else it stops the run and fails the final byte's test below.
    const unsigned start = p[0] >= 0x3C && p[0] <= 0x3F ? 1u : 0u;
    // Most sequences end within their first sixteen bytes.
    const __m128i v0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    unsigned other = ~(params(v0) | start) & 0xFFFFu;
    unsigned stop, seps, colon;
    if (other) {
      stop = unsigned(__builtin_ctz(other));
      seps = separators(v0);
      colon = colons(v0);
    } else {
      const __m128i v1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16));
      other = ~params(v1) & 0xFFFFu;
      if (other == 0) return nullptr;
      stop = 16 + unsigned(__builtin_ctz(other));
      seps = separators(v0) | separators(v1) << 16;
      colon = colons(v0) | colons(v1) << 16;
    }
    const std::uint8_t fin = p[stop];
    if (fin < 0x40 || fin > 0x7E) return nullptr;
    if (held_ >> (fin - 0x40) & 1) return nullptr;
    const unsigned below = (1u << stop) - 1;  // stop < 32
    seps &= below;
    colon &= below;
    // The value of the digits [from, to): up to four at once (nearly all
    // values), as a word shifted so that the last digit is its top byte
    // (the bytes after the digits shifted out, zeros in front), then pairs
    // and the two halves combined by multiplication; up to eight the same
    // way in 64 bits; more one by one up to the cap.
    auto value = [p](unsigned from, unsigned to) -> std::int32_t {
      const unsigned n = to - from;
      if (n - 1 < 4) {
        std::uint32_t x;
        std::memcpy(&x, p + from, 4);
        x = (x << (32 - 8 * n)) & 0x0F0F0F0Fu;
        x = (x * 2561) >> 8 & 0x00FF00FFu;  // 10 * 2^8 + 1
        return std::int32_t((x * 6553601) >> 16);  // 100 * 2^16 + 1
      }
      if (n == 0) return -1;
      std::uint64_t x;
      if (n <= 8) {
        std::memcpy(&x, p + from, 8);
        x = (x << (64 - 8 * n)) & 0x0F0F0F0F0F0F0F0Full;
        x = (x * 2561) >> 8 & 0x00FF00FF00FF00FFull;
        x = (x * 6553601) >> 16 & 0x0000FFFF0000FFFFull;
        x = (x * 42949672960001ull) >> 32;  // 10000 * 2^32 + 1
      } else {
        x = 0;
        for (unsigned i = from; i < to && x <= std::uint64_t(kMaxParamValue); ++i) x = x * 10 + unsigned(p[i] - '0');
      }
      return std::int32_t(std::min<std::uint64_t>(x, kMaxParamValue));
    };
    int np = 0;
    unsigned from = start;
    for (unsigned left = seps; left; left &= left - 1) {
      const unsigned at = unsigned(__builtin_ctz(left));
      seq_.params[np++] = value(from, at);
      from = at + 1;
    }
    seq_.params[np++] = value(from, stop);
    std::uint32_t sub = 0;
    // A parameter after ':' is a sub-parameter (rare: only then counted).
    if (colon) {
      int i = 0;
      for (unsigned left = seps; left; left &= left - 1) {
        ++i;
        if (colon & left & (0u - left)) sub |= 1u << i;
      }
    }
    seq_.prefix = start ? p[0] : 0;
    seq_.ninter = 0;
    seq_.nparams = np;
    seq_.sub = sub;
    seq_.final = fin;
    h.CsiDispatch(seq_);
    return from_input + stop + 1;
  }

  // A digit, ':' or ';' of a control sequence's parameters.
  void CsiParamByte(std::uint8_t b) {
    if (b <= '9') {
      int d = b - '0';
      cur_ = cur_ < 0 ? d : (cur_ > (kMaxParamValue - d) / 10 ? kMaxParamValue : cur_ * 10 + d);
    } else if (b == ';') {
      EndParam(false);
    } else {
      EndParam(true);
    }
  }

  void Osc(std::uint8_t b, Handler& h) {
    if (b == BEL) {
      DispatchOsc(h);
      state_ = State::Ground;
      return;
    }
    if (b == ESC) {
      state_ = State::OscEsc;
      return;
    }
    if (b == CAN || b == SUB) {
      osc_.clear();
      state_ = State::Ground;
      return;
    }
    if (b < 0x20) return;  // other controls inside a string are ignored
    if (osc_.size() >= kMaxOscBytes) {
      osc_over_ = true;
      return;
    }
    osc_.push_back(char(b));
  }

  // A DCS string is kept only up to kMaxDcsBytes: the engine answers short
  // requests (DECRQSS); longer strings (images) are not its business.
  void Dcs(std::uint8_t b) {
    if (b == ESC) {
      state_ = State::DcsEsc;
      return;
    }
    if (b == CAN || b == SUB) {
      dcs_.clear();
      state_ = State::Ground;
      return;
    }
    if (b < 0x20 || dcs_over_) return;
    if (dcs_.size() >= kMaxDcsBytes) {
      dcs_over_ = true;
      dcs_.clear();
      return;
    }
    dcs_.push_back(char(b));
  }

  void DispatchOsc(Handler& h) {
    if (!osc_over_) h.OscDispatch(std::string_view(osc_));
    // Keep the buffer's memory only while it stays small.
    if (osc_.capacity() > 4096) std::string().swap(osc_);
    else osc_.clear();
    osc_over_ = false;
  }

  State state_ = State::Ground;
  Sequence seq_;
  bool bad_ = false;
  bool colon_pending_ = false;
  std::int32_t cur_ = -1;
  // UTF-8 decoding: bytes still needed, code point so far, allowed range of
  // the next byte.
  int need_ = 0;
  char32_t cp_ = 0;
  std::uint8_t lo_ = 0x80, hi_ = 0xBF;
  std::string osc_;
  bool osc_over_ = false;
  std::string dcs_;
  bool dcs_over_ = false;
};

}  // namespace vt

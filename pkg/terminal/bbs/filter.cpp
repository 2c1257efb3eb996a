#include "pkg/terminal/bbs/filter.hpp"

#include <algorithm>
#include <cstring>

#include "pkg/base/text.hpp"

namespace terminal::bbs {

namespace {

// Bytes 80-FF of code page 437.
constexpr char16_t cp437High[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE,
    0x00EC, 0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9, 0x00FF, 0x00D6,
    0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192, 0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA,
    0x00BA, 0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB, 0x2591, 0x2592, 0x2593, 0x2502,
    0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510, 0x2514,
    0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F, 0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550,
    0x256C, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B, 0x256A, 0x2518, 0x250C,
    0x2588, 0x2584, 0x258C, 0x2590, 0x2580, 0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229, 0x2261, 0x00B1, 0x2265, 0x2264, 0x2320,
    0x2321, 0x00F7, 0x2248, 0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,
};

// The pictures a PC shows for the control codes 00-1F; 0 where the code
// passes as a control (NUL, BEL, BS, HT, LF, FF, CR) or is ESC. 0B (VT) is a
// picture on a PC, not a line feed.
constexpr char16_t cp437Low[32] = {
    0,      0x263A, 0x263B, 0x2665, 0x2666, 0x2663, 0x2660, 0,  //
    0,      0,      0,      0x2642, 0,      0,      0x266B, 0x263C,
    0x25BA, 0x25C4, 0x2195, 0x203C, 0x00B6, 0x00A7, 0x25AC, 0x21A8,  //
    0x2191, 0x2193, 0x2192, 0,      0x221F, 0x2194, 0x25B2, 0x25BC,
};

constexpr char16_t cp437House = 0x2302;  // 7F

constexpr char32_t cp437CharImpl(uint8_t b) {
  if (b >= 0x80) return cp437High[b - 0x80];
  if (b == 0x7F) return cp437House;
  if (b < 0x20) return cp437Low[b];
  return 0;
}

// One ground-state byte's output: up to three UTF-8 bytes, then their count.
// Copying all four bytes and advancing by the count keeps the loop free of
// branches on the character's length.
using Entry = std::array<uint8_t, 4>;

constexpr Entry encode(char32_t c) {
  char b[4] = {};
  const size_t n = base::EncodeUTF8(c, b);  // every CP437 character is in the BMP
  return {uint8_t(b[0]), uint8_t(b[1]), uint8_t(b[2]), uint8_t(n)};
}

constexpr std::array<Entry, 256> makeTable() {
  std::array<Entry, 256> t{};
  for (int b = 0; b < 256; ++b) {
    const char32_t c = cp437CharImpl(uint8_t(b));
    t[size_t(b)] = encode(c ? c : char32_t(b));
  }
  return t;
}

constexpr std::array<Entry, 256> table = makeTable();

// Writes n in decimal; the one- and two-digit numbers of nearly every
// colour sequence take no division loop.
uint8_t* putNumber(uint8_t* o, uint32_t n) {
  if (n < 10) {
    *o = uint8_t('0' + n);
    return o + 1;
  }
  if (n < 100) {
    o[0] = uint8_t('0' + n / 10);
    o[1] = uint8_t('0' + n % 10);
    return o + 2;
  }
  char tmp[10];
  int i = 0;
  do {
    tmp[i++] = char('0' + n % 10);
    n /= 10;
  } while (n);
  while (i) *o++ = uint8_t(tmp[--i]);
  return o;
}

}  // namespace

char32_t cp437Char(uint8_t b) { return cp437CharImpl(b); }

std::span<const uint8_t> BbsFilter::Feed(std::span<const uint8_t> in) {
  // Every input byte gives at most three output bytes, but for the byte
  // after a lone ESC (two) and the final byte of a sequence begun in an
  // earlier call; the four-byte copies need one more.
  const size_t need = in.size() * 3 + seqOutMax + 8;
  if (out_.size() < need) out_.resize(need);
  uint8_t* o = out_.data();
  const uint8_t* p = in.data();
  const uint8_t* const end = p + in.size();

  while (p < end) {
    if (state_ == ground) {
      // The hot loop: a table lookup per byte until an ESC.
      for (;;) {
        if (p == end) return {out_.data(), size_t(o - out_.data())};
        const uint8_t b = *p++;
        if (b == 0x1B) break;
        const Entry& e = table[b];
        std::memcpy(o, e.data(), 4);
        o += e[3];
      }
      // Most of a piece of art is colour sequences: one that lies whole in
      // this write is read where it is. One cut by the end of the write, or
      // too long to keep, goes through the byte-at-a-time states below.
      if (p < end && *p == '[') {
        const uint8_t* const s = p + 1;
        const uint8_t* const lim = s + std::min<size_t>(size_t(end - s), bbsMaxSeq + 1);
        const uint8_t* q = s;
        while (q < lim && (*q < 0x40 || *q > 0x7E)) ++q;
        if (q < lim) {
          o = control(o, s, size_t(q - s) + 1);
          p = q + 1;
          continue;
        }
      }
      state_ = escape;
      continue;
    }
    const uint8_t b = *p++;
    if (state_ == escape) {
      if (b == '[') {
        state_ = csi;
        seqLen_ = 0;
      } else {
        state_ = ground;
        *o++ = 0x1B;
        *o++ = b;
      }
      continue;
    }
    seq_[seqLen_++] = b;
    if (b >= 0x40 && b <= 0x7E) {
      state_ = ground;
      o = control(o, seq_.data(), seqLen_);
    } else if (seqLen_ > bbsMaxSeq) {
      // A sequence this long is garbage: dropped whole, and what follows is
      // read as text again.
      state_ = ground;
    }
  }
  return {out_.data(), size_t(o - out_.data())};
}

uint8_t* BbsFilter::control(uint8_t* o, const uint8_t* seq, size_t len) {
  const size_t nparam = len - 1;
  bool colour = seq[nparam] == 'm';
  for (size_t i = 0; colour && i < nparam; ++i) {
    // ":" and "<=>?" (0x3A, 0x3C-0x3F) mark sub-parameters and private
    // sequences, which are not the PC's.
    const uint8_t c = seq[i];
    if (c >= 0x3A && c <= 0x3F && c != ';') colour = false;
  }
  *o++ = 0x1B;
  *o++ = '[';
  if (colour) return colours(o, seq, nparam);
  std::memcpy(o, seq, len);
  return o + len;
}

uint8_t* BbsFilter::colours(uint8_t* o, const uint8_t* params, size_t n) {
  // Numbers of an extended colour (after 38 or 48) still to pass unchanged;
  // -1 while the one that says which kind is awaited.
  int pass = 0;
  const uint8_t* p = params;
  const uint8_t* const end = params + n;
  for (;;) {
    // One part, up to ";" or the end: empty or not decimal counts as 0, and
    // digits saturate (a plain parse of 63 digits would overflow).
    uint32_t v = 0;
    bool digits = true;
    for (; p < end && *p != ';'; ++p) {
      const uint32_t d = uint32_t(*p) - '0';
      if (d > 9) {
        digits = false;
        continue;
      }
      v = std::min(v * 10 + d, bbsMaxParam);
    }
    if (!digits) v = 0;

    uint32_t out = v;
    if (pass != 0) {
      pass = pass < 0 ? (v == 2 ? 3 : v == 5 ? 1 : 0) : pass - 1;
    } else if (v == 0) {
      blink_ = bold_ = false;
      fg_ = bg_ = -1;
    } else if (v == 1) {
      bold_ = true;
      out = fg_ < 0 ? 97 : uint32_t(fg_) + 90;
    } else if (v == 5 || v == 6) {
      blink_ = true;
      if (ice_) out = bg_ < 0 ? 100 : uint32_t(bg_) + 100;
    } else if (v == 22) {
      bold_ = false;
      out = fg_ < 0 ? 39 : uint32_t(fg_) + 30;
    } else if (v == 25) {
      blink_ = false;
      if (ice_) out = bg_ < 0 ? 49 : uint32_t(bg_) + 40;
    } else if (v >= 30 && v <= 37) {
      fg_ = int(v) - 30;
      if (bold_) out = v + 60;
    } else if (v == 38 || v == 48) {
      (v == 38 ? fg_ : bg_) = -1;
      pass = -1;
    } else if (v == 39) {
      fg_ = -1;
      if (bold_) out = 97;
    } else if (v >= 40 && v <= 47) {
      bg_ = int(v) - 40;
      if (blink_ && ice_) out = v + 60;
    } else if (v == 49) {
      bg_ = -1;
      if (blink_ && ice_) out = 100;
    }
    o = putNumber(o, out);
    if (p == end) break;
    *o++ = ';';
    ++p;
  }
  *o++ = 'm';
  return o;
}

}  // namespace terminal::bbs

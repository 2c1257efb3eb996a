// Small text idioms the packages share: ASCII white space and case, UTF-8
// encoding and decoding of one code point (with Unicode's rules for
// malformed text), code-point counts. Byte-wise on
// purpose: file formats, addresses and key names are matched the same way
// whatever the locale.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace base {

// s without leading and trailing ASCII white space (space, \t, \n, \v, \f,
// \r), a view into s.
std::string_view TrimSpace(std::string_view s);
// s without the bytes of cutset at its end, a view into s: TrimRight(row, " ")
// drops a printed row's trailing blanks and keeps its leading ones.
std::string_view TrimRight(std::string_view s, std::string_view cutset);

// s with A-Z turned to a-z; every other byte, UTF-8 included, as it is.
std::string LowerASCII(std::string_view s);
// s with a-z turned to A-Z; every other byte as it is.
std::string UpperASCII(std::string_view s);
// a and b equal when only the case of A-Z and a-z differs.
bool EqualFoldASCII(std::string_view a, std::string_view b);
// s starts with prefix when only the case of A-Z and a-z differs (schemes
// such as "telnets://" and "local:").
bool HasPrefixFoldASCII(std::string_view s, std::string_view prefix);

// Unicode white space (the White_Space property): ASCII \t \n \v \f \r and
// space, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F,
// U+205F, U+3000.
bool IsSpaceRune(char32_t r);

// The UTF-8 bytes of code point r written at out, which has room for four;
// their count. Any value gets the bit pattern of its length: surrogates and
// values above U+10FFFF too, which are not valid UTF-8 (a caller that must
// write valid text checks r first); past 0x1FFFFF the bits above the 21st
// are dropped, so out never gets more than four bytes. Usable at compile
// time, for tables.
constexpr size_t EncodeUTF8(char32_t r, char* out) {
  if (r < 0x80) {
    out[0] = char(r);
    return 1;
  }
  if (r < 0x800) {
    out[0] = char(0xC0 | (r >> 6));
    out[1] = char(0x80 | (r & 0x3F));
    return 2;
  }
  if (r < 0x10000) {
    out[0] = char(0xE0 | (r >> 12));
    out[1] = char(0x80 | ((r >> 6) & 0x3F));
    out[2] = char(0x80 | (r & 0x3F));
    return 3;
  }
  out[0] = char(0xF0 | ((r >> 18) & 0x07));
  out[1] = char(0x80 | ((r >> 12) & 0x3F));
  out[2] = char(0x80 | ((r >> 6) & 0x3F));
  out[3] = char(0x80 | (r & 0x3F));
  return 4;
}

// The UTF-8 bytes of code point r (as EncodeUTF8 writes them) appended to
// out. Inline: the engine builds cluster text with it.
inline void AppendUTF8(std::string& out, char32_t r) {
  if (r < 0x80) {
    out.push_back(char(r));
    return;
  }
  char b[4];
  out.append(b, EncodeUTF8(r, b));
}

// The UTF-8 bytes of code point r.
inline std::string UTF8(char32_t r) {
  std::string s;
  AppendUTF8(s, r);
  return s;
}

// How many code points UTF-8 text s holds, counted as the bytes that do not
// continue a sequence (10xxxxxx): a stray continuation byte adds none, any
// other malformed byte one.
constexpr size_t RuneCount(std::string_view s) {
  size_t n = 0;
  for (char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

// What DecodeUTF8 consumes of a malformed sequence.
enum class UTF8Errors : unsigned char {
  // Its maximal subpart: the longest start of a well-formed sequence there,
  // or the one byte when none starts there. Each maximal subpart is one
  // U+FFFD, as Unicode recommends ("\xE2\x82A" is U+FFFD then 'A').
  kSubpart,
  // One byte: each byte of it is one U+FFFD ("\xE2\x82A" is two U+FFFD
  // then 'A'), for text whose files, peers or counts take it so.
  kByte,
};

// One code point decoded from the start of s. A well-formed sequence (RFC
// 3629: shortest form, no surrogates, at most U+10FFFF) gives its code
// point and length with ok set. Anything else gives U+FFFD with ok clear
// and len the bytes it takes (see UTF8Errors, never 0 but for an empty s);
// cut is then set when s ends inside a well-formed start ("\xE2\x82"), so
// that a reader of a stream can wait for more bytes.
struct DecodedRune {
  char32_t r;
  unsigned len;
  bool ok;
  bool cut;
};

// Inline: display, search and escape loops call it once a character.
inline DecodedRune DecodeUTF8(std::string_view s, UTF8Errors errors = UTF8Errors::kSubpart) {
  if (s.empty()) return {0xFFFD, 0, false, false};
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const unsigned b = p[0];
  if (b < 0x80) return {b, 1, true, false};
  // The lead byte gives the length and the range of the second byte, which
  // rules out the overlong forms, the surrogates and values past U+10FFFF.
  unsigned need, lo = 0x80, hi = 0xBF;
  char32_t r;
  if (b < 0xC2) {
    return {0xFFFD, 1, false, false};
  } else if (b < 0xE0) {
    need = 2, r = b & 0x1F;
  } else if (b < 0xF0) {
    need = 3, r = b & 0x0F;
    if (b == 0xE0) lo = 0xA0;
    if (b == 0xED) hi = 0x9F;
  } else if (b < 0xF5) {
    need = 4, r = b & 0x07;
    if (b == 0xF0) lo = 0x90;
    if (b == 0xF4) hi = 0x8F;
  } else {
    return {0xFFFD, 1, false, false};
  }
  const size_t have = s.size() < need ? s.size() : need;
  size_t i = 1;
  if (have > 1 && p[1] >= lo && p[1] <= hi) {
    r = r << 6 | (p[1] & 0x3F);
    for (i = 2; i < have && (p[i] & 0xC0) == 0x80; ++i) r = r << 6 | (p[i] & 0x3F);
  }
  if (i == need) return {r, need, true, false};
  return {0xFFFD, errors == UTF8Errors::kByte ? 1u : unsigned(i), false, i == s.size()};
}

}  // namespace base

/*
 * Converts DICOM text bytes to UTF-8 according to the character set values passed with them.
 * decodeText chooses the path: a whole-string conversion for the GB and UTF-8 sets, one pass of
 * decodeRun for a single plain set, or decodeISO2022 where escape sequences may switch sets.
 * decodeISO2022 cuts the bytes into runs that share one pair of sets, G0 for low bytes and G1 for
 * high ones, and gives each run to decodeRun. Bytes that can't be converted don't raise an error;
 * they become replacement characters or go through a more lenient conversion.
 */
#include "rasterkit/dicom/charset.hpp"
#include "pkg/base/text.hpp"

#include <array>
#include <cstdint>
#include <map>

namespace rasterkit::dicom {

namespace {

using platform::Charset;

constexpr std::string_view kReplacement = "\xef\xbf\xbd";

struct Designation {
  std::string_view seq, term;
};
// The escape sequences (bytes after ESC) that designate G0 and G1.
constexpr Designation g0Designations[] = {
    {"(B", "IR 6"}, {"(J", "IR 14"}, {"$B", "IR 87"}, {"$(D", "IR 159"},
};
// No sequence in either table begins another, so decodeISO2022 can try the shortest length first.
constexpr Designation g1Designations[] = {
    {"-A", "IR 100"}, {"-B", "IR 101"}, {"-C", "IR 109"}, {"-D", "IR 110"}, {"-L", "IR 144"},
    {"-G", "IR 127"}, {"-F", "IR 126"}, {"-H", "IR 138"}, {"-M", "IR 148"}, {"-b", "IR 203"},
    {"-T", "IR 166"}, {")I", "IR 13"},  {"$)C", "IR 149"}, {"$)A", "IR 58"},
};

struct SingleByteSet {
  std::string_view term;
  Charset cs;
};
constexpr SingleByteSet singleByteSets[] = {
    {"IR 100", Charset::ISO8859_1}, {"IR 101", Charset::ISO8859_2},  {"IR 109", Charset::ISO8859_3},
    {"IR 110", Charset::ISO8859_4}, {"IR 144", Charset::ISO8859_5},  {"IR 127", Charset::ISO8859_6},
    {"IR 126", Charset::ISO8859_7}, {"IR 138", Charset::ISO8859_8},  {"IR 148", Charset::ISO8859_9},
    {"IR 203", Charset::ISO8859_15}, {"IR 166", Charset::Windows874},
};

// The UTF-8 of bytes 0x80 to 0xFF of one single-byte set, made once.
using HighHalf = std::array<std::string, 128>;
const HighHalf& highHalf(Charset cs) {
  static const std::map<Charset, HighHalf> tables = [] {
    std::map<Charset, HighHalf> m;
    for (const auto& s : singleByteSets) {
      HighHalf h;
      // An int counter, because a uint8_t would wrap from 0xFF to 0 and never end the loop.
      for (int b = 0x80; b <= 0xFF; ++b) {
        char c = char(b);
        auto r = platform::ToUTF8(s.cs, std::string_view(&c, 1));
        h[size_t(b - 0x80)] = r && !r->empty() ? *r : std::string(kReplacement);
      }
      m[s.cs] = std::move(h);
    }
    return m;
  }();
  // at throws for a set outside singleByteSets; singleByte passes only sets from that list. The
  // tables are static, so pointers into them stay valid.
  return tables.at(cs);
}

const HighHalf* singleByte(std::string_view term) {
  for (const auto& s : singleByteSets)
    if (s.term == term) return &highHalf(s.cs);
  // Null also for multi-byte terms, "IR 6" and the empty term; decodeRun then has no table for
  // high bytes.
  return nullptr;
}

bool delimiter(uint8_t b) { return b == '\r' || b == '\n' || b == '\t' || b == '\f' || b == '\\'; }

}  // namespace

// Brings both spellings to the form used in the tables: "ISO 2022 IR 100" and "ISO_IR 100" both
// give "IR 100", and blanks give an empty term.
std::string charsetTerm(std::string_view value) {
  std::string_view v = base::TrimSpace(value);
  if (v.starts_with("ISO 2022 ")) v.remove_prefix(9);
  if (v.starts_with("ISO_")) v.remove_prefix(4);
  return std::string(v);
}

// Used when no set is declared. One invalid sequence makes the whole string read as Latin-1, so
// byte 0xE9 becomes U+00E9; no byte needs more than two in UTF-8, hence the reserve.
std::string fallback(std::string_view bytes) {
  if (platform::ValidUTF8(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char c : bytes) base::AppendUTF8(out, char32_t(uint8_t(c)));
  return out;
}

std::string decodeWith(Charset cs, std::string_view bytes) {
  auto r = platform::ToUTF8(cs, bytes);
  return r ? *r : platform::ToValidUTF8(bytes);
}

std::string decodeRun(std::string_view run, std::string_view g0, std::string_view g1) {
  if (run.empty()) return {};
  // The caller has removed the escapes, so they are put back around the run: the converter needs
  // one to enter the two-byte set and one to return to ASCII.
  if (g0 == "IR 87") return decodeWith(Charset::ISO2022JP, "\x1b$B" + std::string(run) + "\x1b(B");
  if (g0 == "IR 159") return decodeWith(Charset::ISO2022JP, "\x1b$(D" + std::string(run) + "\x1b(B");
  if (g1 == "IR 58") return decodeWith(Charset::GBK, run);
  if (g1 == "IR 149") return decodeWith(Charset::EUCKR, run);
  const HighHalf* set = singleByte(g1);
  const bool roman = g0 == "IR 14", katakana = g1 == "IR 13";
  std::string out;
  out.reserve(run.size());
  for (char ch : run) {
    uint8_t b = uint8_t(ch);
    if (b < 0x80) {
      if (roman && b == 0x5C) {
        base::AppendUTF8(out, char32_t(0xA5));
      } else if (roman && b == 0x7E) {
        base::AppendUTF8(out, char32_t(0x203E));
      } else {
        out.push_back(ch);
      }
    } else if (katakana && b >= 0xA1 && b <= 0xDF) {
      // Halfwidth katakana keep their order in Unicode, so one offset is enough: 0xB1 + 0xFEC0 =
      // U+FF71.
      base::AppendUTF8(out, char32_t(uint32_t(b) + 0xFEC0));
    } else if (set) {
      out += (*set)[size_t(b - 0x80)];
    } else {
      out += kReplacement;
    }
  }
  return out;
}

std::string decodeISO2022(std::string_view bytes, std::string_view initialG1) {
  std::string g0 = "IR 6", g1(initialG1);
  std::string out;
  size_t start = 0, i = 0;
  while (i < bytes.size()) {
    uint8_t b = uint8_t(bytes[i]);
    if (b == 0x1B) {
      // The pending bytes belong to the sets in force before this escape, so they are converted
      // before g0 or g1 changes.
      out += decodeRun(bytes.substr(start, i - start), g0, g1);
      size_t after = i + 1;
      bool hit = false;
      // Tries one, two, then three bytes after ESC: for ESC $ ) C, "$" and "$)" match nothing and
      // "$)C" sets G1 to IR 149.
      for (size_t n = 1; n <= 3 && !hit && after + n <= bytes.size(); ++n) {
        std::string_view seq = bytes.substr(after, n);
        for (const auto& d : g0Designations)
          if (d.seq == seq) {
            g0 = d.term, hit = true;
            break;
          }
        if (hit) {
          i = after + n;
          break;
        }
        for (const auto& d : g1Designations)
          if (d.seq == seq) {
            g1 = d.term, hit = true;
            break;
          }
        if (hit) i = after + n;
      }
      // An unknown escape is dropped with up to three bytes after it, and both sets stay as they
      // were.
      if (!hit) i = std::min(bytes.size(), after + 3);
      start = i;
      continue;
    }
    // Delimiters put the sets back to their initial state. They are looked for only under a
    // single-byte G0, since in a two-byte set 0x5C can be half of a character.
    if ((g0 == "IR 6" || g0 == "IR 14") && delimiter(b)) {
      out += decodeRun(bytes.substr(start, i - start), g0, g1);
      out.push_back(char(b));
      g0 = "IR 6";
      g1 = initialG1;
      start = ++i;
      continue;
    }
    ++i;
  }
  out += decodeRun(bytes.substr(start), g0, g1);
  return out;
}

std::string decodeText(std::string_view bytes, const std::vector<std::string>& charset) {
  // Several values with an empty first one don't count as undeclared: they go on to decodeISO2022
  // with no initial G1.
  if (charset.empty() || (charset.size() == 1 && charsetTerm(charset[0]).empty())) return fallback(bytes);
  std::string_view first = base::TrimSpace(charset[0]);
  if (first == "GB18030") return decodeWith(Charset::GB18030, bytes);
  if (first == "GBK") return decodeWith(Charset::GBK, bytes);
  if (first == "ISO_IR 192") return platform::ToValidUTF8(bytes);
  // A single value without "ISO 2022" allows no switching, so the text is one run with that set as
  // G1 and escapes aren't interpreted.
  if (charset.size() == 1 && !first.starts_with("ISO 2022")) return decodeRun(bytes, "IR 6", charsetTerm(first));
  return decodeISO2022(bytes, charsetTerm(first));
}

}  // namespace rasterkit::dicom

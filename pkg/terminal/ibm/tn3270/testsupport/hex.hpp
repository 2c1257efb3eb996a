// Helpers of the tn3270 tests: bytes written as hex text.
#pragma once

#include <cctype>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace tn3270::testutil {

// "f5 42 11 40 40" or "f5421140" (blanks optional) to bytes.
inline std::vector<uint8_t> hex(std::string_view s) {
  std::vector<uint8_t> out;
  int hi = -1;
  for (char c : s) {
    if (std::isspace(static_cast<unsigned char>(c))) continue;
    int v = std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : std::tolower(c) - 'a' + 10;
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(static_cast<uint8_t>(hi << 4 | v));
      hi = -1;
    }
  }
  return out;
}

inline std::string hexText(const std::vector<uint8_t>& b) {
  std::string s;
  for (size_t i = 0; i < b.size(); ++i) {
    if (i) s += ' ';
    s += fmt::format("{:02x}", b[i]);
  }
  return s;
}

// Concatenation of byte vectors.
inline std::vector<uint8_t> cat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

}  // namespace tn3270::testutil

#include <fstream>
#include <sstream>

#include "pkg/terminal/ibm/tn3270/screen.hpp"

namespace tn3270::testutil {

// One cell as text, the same whether it comes from our Screen or from
// s3270's ReadBuffer(Ebcdic): "SF 20 41=f1 42=f4" for a field attribute
// (low six bits only: s3270 sets the top two), "c1 42=f2" for a character
// with its character attributes, "GE ad" for a graphic escape character.
inline std::string cellText(bool fa, uint8_t b, bool ge, const Attrs& a) {
  std::string s = fa ? fmt::format("SF {:02x}", b & 0x3F) : ge ? fmt::format("GE {:02x}", b) : fmt::format("{:02x}", b);
  if (a.Highlight) s += fmt::format(" 41={:02x}", a.Highlight);
  if (a.Fg) s += fmt::format(" 42={:02x}", a.Fg);
  if (a.Bg) s += fmt::format(" 45={:02x}", a.Bg);
  return s;
}

inline std::vector<std::string> screenCells(const Screen& s) {
  std::vector<std::string> out;
  for (const Cell& c : s.Buf) out.push_back(cellText(c.FA, c.FA ? c.Attr : c.Char, c.GE, c.Attrs));
  return out;
}

// Applies "41=f1,42=f4" pairs to a.
inline void applyPairs(std::string_view pairs, Attrs& a, uint8_t* fieldAttr) {
  std::istringstream in{std::string(pairs)};
  std::string kv;
  while (std::getline(in, kv, ',')) {
    unsigned t = 0, v = 0;
    if (std::sscanf(kv.c_str(), "%x=%x", &t, &v) != 2) continue;
    switch (t) {
      case 0x00: a = Attrs{}; break;
      case 0xC0: if (fieldAttr) *fieldAttr = static_cast<uint8_t>(v); break;
      // s3270 writes the default highlight as F0 (normal) after SA 00.
      case 0x41: a.Highlight = v == 0xF0 ? 0 : static_cast<uint8_t>(v); break;
      case 0x42: a.Fg = static_cast<uint8_t>(v); break;
      case 0x45: a.Bg = static_cast<uint8_t>(v); break;
      default: break;
    }
  }
}

// The cells of s3270's ReadBuffer(Ebcdic) output: its "data: " lines, one a
// row. SA(...) changes the character attributes of the characters after it.
inline std::vector<std::string> s3270Cells(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream lines(text);
  std::string line;
  Attrs sa;
  while (std::getline(lines, line)) {
    if (line.rfind("data: ", 0) != 0) continue;
    std::istringstream toks(line.substr(6));
    std::string t;
    while (toks >> t) {
      auto inner = [&t] { return std::string_view(t).substr(3, t.size() - 4); };
      if (t.rfind("SF(", 0) == 0) {
        Attrs a;
        uint8_t attr = 0;
        applyPairs(inner(), a, &attr);
        out.push_back(cellText(true, attr, false, a));
      } else if (t.rfind("SA(", 0) == 0) {
        applyPairs(inner(), sa, nullptr);
      } else if (t.rfind("GE(", 0) == 0 && t.size() == 6) {
        out.push_back(cellText(false, static_cast<uint8_t>(std::stoul(std::string(inner()), nullptr, 16)), true, sa));
      } else if (t.size() == 2 && std::isxdigit(static_cast<unsigned char>(t[0])) &&
                 std::isxdigit(static_cast<unsigned char>(t[1]))) {
        out.push_back(cellText(false, static_cast<uint8_t>(std::stoul(t, nullptr, 16)), false, sa));
      } else {
        out.push_back("unknown " + t);
      }
    }
  }
  return out;
}

inline std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

}  // namespace tn3270::testutil

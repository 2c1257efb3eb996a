// Text takes two paths through the engine: whole UTF-8 characters within a
// write are decoded and placed a line's stretch at a time, while a character
// cut by the end of a write (every one, fed byte by byte) is joined by the
// parser and placed on its own. Both must leave the same screen.
#include <gtest/gtest.h>

#include <random>
#include <span>
#include <string>
#include <vector>

#include "pkg/base/quote.hpp"
#include "pkg/vt/engine.hpp"
#include "pkg/vt/testsupport/screen.hpp"

namespace vt {
namespace {

// Everything a write can change that the host or the view sees: every cell
// (text, width, style), the cursor, a pending wrap, and the lines scrolled off.
std::string State(const Engine& e) {
  std::string s = std::to_string(e.Cursor().col) + "," + std::to_string(e.Cursor().row) +
                  (e.WrapPending() ? " wrap\n" : "\n");
  for (int y = 0; y < e.Rows(); ++y) {
    for (int x = 0; x < e.Cols(); ++x) {
      const auto c = e.GetCell(x, y);
      s += "[" + c->text + "/" + std::to_string(c->width) + "/" + std::to_string(c->style.fg.bits) + "/" +
           std::to_string(c->style.attrs) + "]";
    }
    s += "\n";
  }
  for (std::size_t i = 0; i < e.ScrollbackLen(); ++i) s += "sb:" + testing::ScrollbackText(e, i) + "\n";
  return s;
}

void WriteParts(Engine& e, std::string_view in, const std::vector<std::size_t>& cuts) {
  std::size_t at = 0;
  for (std::size_t cut : cuts) {
    e.WritePart(std::span(reinterpret_cast<const std::uint8_t*>(in.data()) + at, cut - at));
    at = cut;
  }
  e.WritePart(std::span(reinterpret_cast<const std::uint8_t*>(in.data()) + at, in.size() - at));
  e.EndWrite();
}

// Random text of every kind the placing path tells apart (ASCII, two-, three-
// and four-byte characters, wide ones, marks, joiners, selectors, flags,
// Hangul jamo, C1 controls, malformed and overlong bytes, surrogates), with
// the state it reads (colours, character sets, single shifts, insert mode,
// autowrap off, left and right margins, cursor moves to the margin), on
// narrow screens, written whole, in random parts and byte by byte.
TEST(TextPaths, RandomUTF8AsByteByByte) {
  const std::vector<std::string> bits = {
      "a", "xyz", "hello ", " ", "0123456789abcdefghij", "\xc3\xa9", "\xd0\xb6\xd0\xb8", "\xce\xbb",
      "\xe4\xb8\xad", "\xe6\x96\x87\xe5\xad\x97", "\xe3\x81\x82", "\xea\xb0\x80",  // 中 文字 あ 가
      "\xf0\x9f\x98\x80", "\xf0\x9f\x9a\x80", "\xe2\x9d\xa4", "\xef\xb8\x8f",      // 😀 🚀 ❤ VS16
      "\xe2\x80\x8d", "\xcc\x81", "\xcd\xa3", "\xe0\xa4\x95\xe0\xa5\x8d\xe0\xa4\xb7",  // ZWJ, marks, क्ष
      "\xf0\x9f\x87\xa9\xf0\x9f\x87\xaa", "\xf0\x9f\x87\xa9", "\xe1\x84\x80\xe1\x85\xa1",  // flag, RI, jamo
      "\xe2\x80\x8b", "\xc2\xad", "\xc2\x85", "\xc2\x9b", "\xf0\x9f\x91\xa8\xe2\x80\x8d\xf0\x9f\x92\xbb",
      "\x80", "\xbf", "\xe4\xb8", "\xe0\x80", "\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xf5", "\xff",
      "\xf0\x9f\x98", "\xe2\x82" "A", "\r", "\n", "\r\n", "\t", "\b", "\x1b[31m", "\x1b[0m", "\x1b[1;4m",
      "\x1b[5G", "\x1b[99G", "\x1b[H", "\x1b[3;1H", "\x1b[2@", "\x1b[4h", "\x1b[4l", "\x1b[?7l", "\x1b[?7h",
      "\x1b[?69h\x1b[3;8s", "\x1b[?69l", "\x1b(0", "\x1b(B", "\x1b)0\x0e", "\x0f", "\x1bN", "\x1b(K",
      "\x1b[b", "\x1b" "c",
  };
  std::mt19937 rng(6565);
  for (int round = 0; round < 1500; ++round) {
    std::string in;
    for (int k = int(rng() % 40); k >= 0; --k) {
      // Text far more often than controls, so that lines fill and wrap.
      const std::size_t i = rng() % 3 ? rng() % 42 : rng() % bits.size();
      in += bits[i];
    }
    const int cols = 3 + int(rng() % 12), rows = 2 + int(rng() % 4);
    std::vector<std::size_t> cuts;
    for (std::size_t at = 0; at < in.size();) {
      at += 1 + rng() % 12;
      if (at < in.size()) cuts.push_back(at);
    }
    std::vector<std::size_t> every;
    for (std::size_t at = 1; at < in.size(); ++at) every.push_back(at);

    Engine whole(cols, rows), parts(cols, rows), bytes(cols, rows);
    WriteParts(whole, in, {});
    WriteParts(parts, in, cuts);
    WriteParts(bytes, in, every);
    const std::string want = State(bytes);
    SCOPED_TRACE("round " + std::to_string(round) + ", " + std::to_string(cols) + " columns: " +
                 base::Quote(in));
    ASSERT_EQ(State(whole), want);
    ASSERT_EQ(State(parts), want);
  }
}

}  // namespace
}  // namespace vt

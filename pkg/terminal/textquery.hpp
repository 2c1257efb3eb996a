// Helpers of the session's text queries: a line's text with the column of
// each code point, word characters, and the link pattern.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "pkg/terminal/types.hpp"

namespace terminal {

// The texts of a line's cells of non-zero width, joined in column order, as
// code points with the column each came from and, when asked for, as UTF-8
// with the byte offset where each code point starts. Filled again for each
// line, its storage reused.
struct LineText {
  std::string Text;          // only when filled withText
  std::vector<char32_t> Runes;
  std::vector<int> Cols;     // per code point
  std::vector<size_t> Offs;  // per code point, byte offset in Text (withText)

  // Row r of g.
  void fill(const CellGrid& g, int r, bool withText);
};

// Decodes UTF-8 into code points; a byte that starts no valid sequence
// becomes U+FFFD.
std::vector<char32_t> decodeUTF8(std::string_view s);
// Unicode simple lower case of one code point.
char32_t lowerRune(char32_t r);
// A Unicode letter, a decimal digit or one of "_-./~:@%+=?&#".
bool wordRune(char32_t r);

// A link: http or https (lower case), "://", then one or more characters
// that are none of tab, LF, FF, CR, space, <, >, ", ' and `. Returns the
// leftmost non-overlapping matches as byte ranges [begin, end) of s.
std::vector<std::pair<size_t, size_t>> findLinks(std::string_view s);

}  // namespace terminal

// The text format both videotex fonts are drawn in by hand
// (prestelfont_saa5050_english.txt, minitelfont_ef9345_g0.txt): a line of
// two hex digits names a code, the lines after it are its rows of dots, top
// first, '#' lit and anything else dark; lines are trimmed, and blank lines
// and lines starting with ';' are skipped.
//
// readGlyphText walks the lines and leaves to each font what a complete
// text is (the Prestel set restarts a code given again, the Minitel set
// continues it), so both keep one reader of the format.
#pragma once

#include "pkg/terminal/videotex/family.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string_view>

#include "pkg/base/result.hpp"

namespace terminal::videotex {

struct GlyphTextFormat {
  std::string_view name;  // the message prefix of every error: "NAME: what"
  int firstCode = 0;      // codes outside firstCode..lastCode are "bad code"
  int lastCode = 0;
  int width = 0;  // dots per row; a row of another length is "bad row"
};

// An error of the text: "NAME: what".
base::Error glyphTextError(const GlyphTextFormat& f, std::string_view what);

// Calls code(value) at each code line (an error it returns stops the walk)
// and row(bits) at each row, bit width - 1 the leftmost dot; a row before
// any code, or one that row() refuses (returns false), is "bad row".
base::Result<void> readGlyphText(std::string_view text, const GlyphTextFormat& f,
                                 const std::function<base::Result<void>(int code)>& code,
                                 const std::function<bool(uint16_t bits)>& row);

// The parsed embedded text, or the program stops with the error: the text
// is built into the program, so a failure here is a broken build, not bad
// input.
template <typename T>
T orStop(base::Result<T> parsed) {
  if (!parsed) {
    std::fprintf(stderr, "%s\n", parsed.error().Text().c_str());
    std::abort();
  }
  return *std::move(parsed);
}

}  // namespace terminal::videotex

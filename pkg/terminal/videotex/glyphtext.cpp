/*
 * Reads a font drawn as text line by line, passing codes and rows of dots to the caller's
 * callbacks and stopping at the first error. Length alone tells the two apart: a two-character
 * line is taken as a code, never as a row.
 */
#include "pkg/terminal/videotex/glyphtext.hpp"

#include <fmt/format.h>

#include "pkg/base/text.hpp"

namespace terminal::videotex {
namespace {

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

base::Error glyphTextError(const GlyphTextFormat& f, std::string_view what) {
  return base::Error::New(fmt::format("{}: {}", f.name, what));
}

base::Result<void> readGlyphText(std::string_view text, const GlyphTextFormat& f,
                                 const std::function<base::Result<void>(int code)>& code,
                                 const std::function<bool(uint16_t bits)>& row) {
  bool inCode = false;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    const std::string_view line = base::TrimSpace(text.substr(0, nl));
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    if (line.empty() || line.front() == ';') continue;
    if (line.size() == 2) {
      const int hi = hexDigit(line[0]), lo = hexDigit(line[1]);
      // A non-hex digit gives -1, which the range check rejects as long as firstCode is not
      // negative.
      const int value = hi < 0 || lo < 0 ? -1 : hi * 16 + lo;
      if (value < f.firstCode || value > f.lastCode)
        return base::Fail(glyphTextError(f, fmt::format("bad code {}", line)));
      if (auto r = code(value); !r) return r;
      inCode = true;
      continue;
    }
    uint16_t bits = 0;
    // At width 5, "#...#" sets bits 4 and 0, giving 0x11. The width bound keeps the shift from
    // going negative on an overlong line, which is rejected below.
    for (int i = 0; i < int(line.size()) && i < f.width; ++i)
      if (line[i] == '#') bits |= uint16_t(1u << (f.width - 1 - i));
    if (!inCode || int(line.size()) != f.width || !row(bits))
      return base::Fail(glyphTextError(f, fmt::format("bad row {}", line)));
  }
  return {};
}

}  // namespace terminal::videotex

// SVG export of a Tektronix plot: the strokes joined into paths, the texts
// stretched to their character cells, all in the 4014's green ink on black.
#include <cstdarg>
#include <cstdio>

#include "pkg/base/text.hpp"
#include "pkg/terminal/graphics/tektronix.hpp"

namespace terminal::graphics {

namespace {

// printf-style append; "%.0f" rounds exact halves to even as the SVG's
// numbers are defined to.
void appendf(std::string& out, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Formats into a stack buffer first. vsnprintf returns the length the full text needs, so a result
// of 256 or more means it was cut and is formatted again into a string of the right size.
void appendf(std::string& out, const char* format, ...) {
  char buf[256];
  va_list ap;
  va_start(ap, format);
  int n = std::vsnprintf(buf, sizeof buf, format, ap);
  va_end(ap);
  if (n < 0) return;
  if (static_cast<size_t>(n) < sizeof buf) {
    out.append(buf, static_cast<size_t>(n));
    return;
  }
  std::string big(static_cast<size_t>(n) + 1, '\0');
  // The first pass used up the argument list, so it has to be started again.
  va_start(ap, format);
  std::vsnprintf(big.data(), big.size(), format, ap);
  va_end(ap);
  // Drops the extra byte that held the terminating zero.
  big.resize(static_cast<size_t>(n));
  out += big;
}

// One cell height in plot units: 3120 / 35.
constexpr double cellHeightUnits = 89.14286;

}  // namespace

std::string xmlEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "&quot;"; break;
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        default: out.push_back(static_cast<char>(c));
      }
      i++;
      continue;
    }
    // A well-formed multi-byte sequence is copied; each byte of anything
    // else becomes U+FFFD.
    const auto d = base::DecodeUTF8(s.substr(i), base::UTF8Errors::kByte);
    if (d.ok) out.append(s.substr(i, d.len));
    else out += "\xEF\xBF\xBD";
    // Both outcomes advance by the decoder's length, one byte at a time for malformed input, so
    // "bad\xff" gives a single replacement.
    i += d.len;
  }
  return out;
}

std::string tekSVG(const BlockList<Stroke>& strokes, const BlockList<GraphicText>& texts) {
  char ink[8];
  std::snprintf(ink, sizeof ink, "#%02x%02x%02x", tekInk.R, tekInk.G, tekInk.B);
  std::string out;
  out.reserve(256 + strokes.size() * 12 + texts.size() * 256);
  out += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  appendf(out, "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 %d %d\" width=\"1024\" height=\"%d\">\n",
          tekWidth, tekHeight, 780);
  appendf(out, "<title>Tektronix 4014 plot</title>\n<rect width=\"%d\" height=\"%d\" fill=\"#000\"/>\n", tekWidth,
          tekHeight);

  std::string d;
  size_t i = 0;
  while (i < strokes.size()) {
    const Stroke& first = strokes[i];
    d.clear();
    const Stroke* prev = nullptr;
    size_t j = i;
    // Takes the run of strokes that share width and colour into one path, since a path has a
    // single stroke width and opacity. A move is written only where a stroke does not start
    // exactly at the previous end; connected vectors compare equal because both ends come from the
    // same beam position through the same conversion.
    for (; j < strokes.size(); j++) {
      const Stroke& s = strokes[j];
      if (s.Width != first.Width || !(s.Color == first.Color)) break;
      float x0 = s.X0 * tekWidth, y0 = s.Y0 * tekHeight;
      float x1 = s.X1 * tekWidth, y1 = s.Y1 * tekHeight;
      if (!prev || s.X0 != prev->X1 || s.Y0 != prev->Y1) appendf(d, "M%.0f %.0f", x0, y0);
      appendf(d, "L%.0f %.0f", x1, y1);
      prev = &s;
    }
    std::string opacity;
    // The paint is the fixed ink, so only the alpha of the stroke's colour shows here: 0x99 is 153
    // / 255, written as 0.60.
    if (first.Color.A != 255) appendf(opacity, " stroke-opacity=\"%.2f\"", first.Color.A / 255.0);
    out += "<path d=\"";
    out += d;
    appendf(out,
            "\" fill=\"none\" stroke=\"%s\"%s stroke-width=\"%.0f\" stroke-linecap=\"round\" "
            "stroke-linejoin=\"round\"/>\n",
            ink, opacity.c_str(), first.Width * cellHeightUnits);
    i = j;
  }

  for (const GraphicText& t : texts) {
    float x = t.X * tekWidth;
    // SVG places text by its baseline, set at 0.8 of the cell below its top: a top at 0.5 with an
    // 89-unit cell gives 1560 + 71.2, written as 1631.
    float y = t.Y * tekHeight + 0.8f * (t.CharH * tekHeight);
    float fontSize = t.CharH * tekHeight * 0.95f;
    // Counts code points rather than bytes, so a multi-byte character takes one cell. Seven
    // characters of 55 units stretch to 385.
    float length = t.CharW * tekWidth * static_cast<float>(base::RuneCount(t.S));
    appendf(out,
            "<text x=\"%.0f\" y=\"%.0f\" fill=\"%s\" font-family=\"Menlo, Consolas, monospace\" font-size=\"%.0f\" "
            "textLength=\"%.0f\" lengthAdjust=\"spacingAndGlyphs\" xml:space=\"preserve\">",
            x, y, ink, fontSize, length);
    out += xmlEscape(t.S);
    out += "</text>\n";
  }
  out += "</svg>\n";
  return out;
}

std::optional<std::string> tek::plotSVG() const {
  // The same test hasPlot() gives callers, so an erased page yields no document instead of an
  // empty black one.
  if (!hasPlot()) return std::nullopt;
  return tekSVG(strokes, texts);
}

}  // namespace terminal::graphics

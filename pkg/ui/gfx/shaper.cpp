#include "pkg/ui/gfx/shaper.hpp"

#include <algorithm>
#include <cstdlib>

namespace gfx {

char32_t DecodeRune(std::string_view s, size_t& i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) {
    i++;
    return c;
  }
  int n = c >= 0xF0 && c <= 0xF4 ? 3 : c >= 0xE0 && c < 0xF0 ? 2 : c >= 0xC2 && c < 0xE0 ? 1 : -1;
  if (n < 0 || i + size_t(n) >= s.size()) {
    i++;
    return 0xFFFD;
  }
  char32_t cp = c & (0x3F >> n);
  for (int k = 1; k <= n; k++) {
    unsigned char d = b(i + k);
    if ((d & 0xC0) != 0x80) {
      i++;
      return 0xFFFD;
    }
    cp = (cp << 6) | (d & 0x3F);
  }
  // Overlong forms and surrogates are invalid.
  if ((n == 2 && cp < 0x800) || (n == 3 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF)) {
    i++;
    return 0xFFFD;
  }
  i += n + 1;
  return cp;
}

void AppendRune(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += char(cp);
  } else if (cp < 0x800) {
    out += char(0xC0 | (cp >> 6));
    out += char(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += char(0xE0 | (cp >> 12));
    out += char(0x80 | ((cp >> 6) & 0x3F));
    out += char(0x80 | (cp & 0x3F));
  } else {
    out += char(0xF0 | (cp >> 18));
    out += char(0x80 | ((cp >> 12) & 0x3F));
    out += char(0x80 | ((cp >> 6) & 0x3F));
    out += char(0x80 | (cp & 0x3F));
  }
}

namespace {
bool ignorable(char32_t cp) {
  return (cp >= 0x200B && cp <= 0x200F) || (cp >= 0x2060 && cp <= 0x2064) || (cp >= 0xFE00 && cp <= 0xFE0F) ||
         cp == 0xFEFF || (cp >= 0xE0100 && cp <= 0xE01EF) || cp == 0xAD;
}
}  // namespace

Shaper::Shaper(std::vector<FontFace> collection, bool systemFallback)
    : faces_(std::move(collection)), system_(systemFallback) {}

FaceId Shaper::primary(const Font& font) {
  // Closest face of the typeface: same style first, then nearest weight.
  const FontFace* best = nullptr;
  int bestScore = 1 << 30;
  for (const FontFace& f : faces_) {
    if (f.Font.Typeface != font.Typeface) continue;
    int score = std::abs(f.Font.Weight - font.Weight) + (f.Font.Style == font.Style ? 0 : 10000);
    if (score < bestScore) best = &f, bestScore = score;
  }
  if (!best && !faces_.empty()) best = &faces_.front();
  return best ? best->Face : 0;
}

std::pair<FaceId, uint32_t> Shaper::Resolve(const Font& font, char32_t cp, bool emoji) {
  FaceId p = primary(font);
  bool colour = emoji || EmojiPresentation(cp);
  Key k{p, cp | (colour ? 0x80000000u : 0)};
  if (auto it = cache_.find(k); it != cache_.end()) return it->second;
  std::pair<FaceId, uint32_t> r{p, 0};
  if (colour && system_) {
    // Emoji: a colour face of the system beats our monochrome glyphs.
    if (auto id = SystemFallback(cp, true); id && InfoOf(*id).Color) {
      if (uint32_t g = GlyphIndex(*id, cp)) {
        cache_.emplace(k, std::pair{*id, g});
        return {*id, g};
      }
    }
  }
  if (uint32_t g = GlyphIndex(p, cp)) {
    r = {p, g};
  } else {
    bool done = false;
    // Same typeface first (a bold text missing a glyph takes the regular's).
    for (int pass = 0; pass < 2 && !done; pass++) {
      for (const FontFace& f : faces_) {
        if ((f.Font.Typeface == font.Typeface) != (pass == 0) || f.Face == p) continue;
        if (uint32_t g = GlyphIndex(f.Face, cp)) {
          r = {f.Face, g}, done = true;
          break;
        }
      }
    }
    if (!done && system_ && cp > 0x20) {
      if (auto id = SystemFallback(cp, colour)) {
        if (uint32_t g = GlyphIndex(*id, cp)) r = {*id, g};
      }
    }
  }
  cache_.emplace(k, r);
  return r;
}

ShapedLine Shaper::Shape(std::string_view text, const Font& font, float sizePx, float maxWidth) {
  ShapedLine out;
  FaceId p = primary(font);
  LineMetrics m = MetricsOf(p, sizePx);
  out.Ascent = m.Ascent, out.Descent = m.Descent;
  // An italic asked of a typeface that has no italic face is slanted.
  if (font.Style == FontStyle::Italic) {
    out.Oblique = true;
    for (const FontFace& f : faces_)
      if (f.Font.Typeface == font.Typeface && f.Font.Style == FontStyle::Italic) out.Oblique = false;
  }
  auto adv = [&](FaceId f, uint32_t g) {
    auto& per = advances_[f];
    auto it = per.find(g);
    if (it == per.end()) it = per.emplace(g, Advance(f, g, 1.0f)).first;
    return it->second * sizePx;
  };
  std::vector<size_t> ends;  // byte end of the character of each glyph
  float x = 0;
  for (size_t i = 0; i < text.size();) {
    size_t at = i;
    char32_t cp = DecodeRune(text, i);
    if (ignorable(cp)) continue;
    if (cp == '\n' || cp == '\r' || cp == '\t') cp = ' ';
    // U+FE0F after a character asks for its emoji form.
    bool vs16 = i + 3 <= text.size() && text.compare(i, 3, "\xEF\xB8\x8F") == 0;
    auto [face, glyph] = Resolve(font, cp, vs16);
    out.Glyphs.push_back({face, glyph, x, 0});
    out.Offsets.push_back(uint32_t(at));
    ends.push_back(i);
    x += adv(face, glyph);
  }
  out.Width = x;
  out.Text = std::string(text);
  if (!(x > maxWidth)) return out;

  auto [ef, eg] = Resolve(font, U'\u2026');
  float ew = adv(ef, eg);
  out.Truncated = true;
  size_t keep = 0;
  while (keep < out.Glyphs.size()) {
    float next = keep + 1 < out.Glyphs.size() ? out.Glyphs[keep + 1].X : x;
    if (next + ew > maxWidth) break;
    keep++;
  }
  float w = keep < out.Glyphs.size() ? out.Glyphs[keep].X : x;
  out.Text = std::string(text.substr(0, keep ? ends[keep - 1] : 0));
  out.Glyphs.resize(keep);
  out.Offsets.resize(keep);
  if (w + ew <= maxWidth) {
    out.Glyphs.push_back({ef, eg, w, 0});
    out.Offsets.push_back(uint32_t(out.Text.size()));
    out.Text += "\u2026";
    w += ew;
  }
  out.Width = w;
  return out;
}

}  // namespace gfx

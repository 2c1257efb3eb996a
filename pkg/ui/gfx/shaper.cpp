#include "pkg/ui/gfx/shaper.hpp"

#include <algorithm>
#include <cstdlib>

#include "pkg/base/text.hpp"

namespace gfx {

char32_t DecodeRune(std::string_view s, size_t& i) {
  const auto d = base::DecodeUTF8(s.substr(i), base::UTF8Errors::kByte);
  i += d.len;
  return d.r;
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

bool Shaper::oblique(const Font& font) const {
  // An italic asked of a typeface that has no italic face is slanted.
  if (font.Style != FontStyle::Italic) return false;
  for (const FontFace& f : faces_)
    if (f.Font.Typeface == font.Typeface && f.Font.Style == FontStyle::Italic) return false;
  return true;
}

ShapedLine Shaper::Shape(std::string_view text, const Font& font, float sizePx, float maxWidth) {
  ShapedLine out;
  FaceId p = primary(font);
  LineMetrics m = MetricsOf(p, sizePx);
  out.Ascent = m.Ascent, out.Descent = m.Descent;
  out.Oblique = oblique(font);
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

const ShapedCluster& Shaper::ShapeCluster(std::string_view text, const Font& font, float sizePx, float boxWidth,
                                          bool wide) {
  std::string& key = key_;  // reused: a lookup that hits allocates nothing
  key.clear();
  key.append(text).push_back('\0');
  key.append(font.Typeface).push_back('\0');
  auto put = [&key](auto v) { key.append(reinterpret_cast<const char*>(&v), sizeof v); };
  put(uint8_t(font.Style)), put(font.Weight), put(sizePx), put(boxWidth), put(wide);
  if (auto it = clusters_.find(key); it != clusters_.end()) return it->second;
  // A screen of distinct clusters at a few sizes fits many times over; a
  // cache that outgrows that (zooming through sizes) starts again.
  if (clusters_.size() >= 8192) clusters_.clear();
  return clusters_.emplace(key, shapeCluster(text, font, sizePx, boxWidth, wide)).first->second;
}

ShapedCluster Shaper::shapeCluster(std::string_view text, const Font& font, float sizePx, float boxWidth, bool wide) {
  ShapedCluster out;
  out.Ascent = MetricsOf(primary(font), sizePx).Ascent;
  out.Oblique = oblique(font);
  char32_t first = 0;
  for (size_t i = 0; i < text.size() && !first;) {
    char32_t cp = DecodeRune(text, i);
    if (!ignorable(cp)) first = cp;
  }
  if (!first) return out;
  bool vs16 = text.find("\xEF\xB8\x8F") != std::string_view::npos;
  auto [face, glyph] = Resolve(font, first, vs16);
  if (wide && system_ && glyph != 0 && sizePx > 0 && !InfoOf(face).Color) {
    // A wide character in a face whose glyph is narrow (a fullwidth letter
    // in a Latin face) looks for a face that draws it wide.
    float boxEm = boxWidth / sizePx;
    if (Advance(face, glyph, 1.0f) < 0.75f * boxEm) {
      if (auto w = SystemFallbackWide(first, 0.75f * boxEm)) face = *w;
    }
  }

  float pen = 0, baseL = 0, baseR = 0;  // baseL..baseR: the last spacing glyph
  auto spacing = [&](FaceId f, uint32_t g, float adv, float dx, float dy) {
    out.Glyphs.push_back({f, g, pen + dx, dy});
    if (adv > 0) baseL = pen, baseR = pen + adv;
    pen += adv;
  };
  // A mark that the shaping face lacks, from the face that has it, centred
  // over the spacing glyph before it by its ink.
  auto fallback = [&](char32_t cp) {
    if (ignorable(cp)) return;
    auto [f, g] = Resolve(font, cp);
    if (IsMark(cp) && baseR > baseL) {
      InkSpan ink = InkOf(f, g, sizePx);
      out.Glyphs.push_back({f, g, (baseL + baseR) / 2 - (ink.X0 + ink.X1) / 2, 0});
      return;
    }
    spacing(f, g, Advance(f, g, sizePx), 0, 0);
  };

  std::vector<RunGlyph> run = ShapeRun(face, text, sizePx);
  if (run.empty()) {
    for (size_t i = 0; i < text.size();) fallback(DecodeRune(text, i));
  } else {
    for (const RunGlyph& g : run) {
      if (g.Glyph != 0) {
        spacing(face, g.Glyph, g.XAdvance, g.XOffset, g.YOffset);
        continue;
      }
      size_t at = g.Cluster;
      // HarfBuzz gives one glyph per character it could not map, so the
      // cluster offset names that character.
      if (at < text.size()) fallback(DecodeRune(text, at));
    }
  }
  if (pen > boxWidth + 0.5f && pen > 0) {
    out.Scale = boxWidth / pen;
  } else if (pen < boxWidth) {
    float dx = (boxWidth - pen) / 2;
    for (GlyphPos& g : out.Glyphs) g.X += dx;
  }
  return out;
}

}  // namespace gfx

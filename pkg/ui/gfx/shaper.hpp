// Text shaping for one line: characters to positioned glyphs.
//
// A Shaper knows a collection of faces (each under a typeface key, with a
// style and a weight) and, when asked to, the system's fonts through
// fontconfig for the characters that the collection lacks. Shaping maps each
// code point to the first face that has it: the closest face of the asked
// typeface, then the other faces of the collection, then the system's
// fallback; glyphs advance by their own widths (no ligatures, no kerning, so
// a monospaced face keeps its grid). Default-ignorable characters (U+200B to
// U+200F, U+2060 to U+2064, variation selectors, U+FEFF) produce no glyph.
// Characters nobody has draw the primary face's missing-glyph box.
//
// UI thread only (the caches take no lock).
#pragma once

#include <cmath>
#include <limits>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "pkg/ui/gfx/font.hpp"
#include "pkg/ui/gfx/ops.hpp"

namespace gfx {

struct FontFace {
  gfx::Font Font;
  FaceId Face = 0;
};

// One shaped line. Width is the sum of advances; Ascent and Descent are the
// primary face's, positive. Truncated tells that an ellipsis replaced the end.
struct ShapedLine {
  std::vector<GlyphPos> Glyphs;
  std::vector<uint32_t> Offsets;  // per glyph: byte offset in Text of its character
  std::string Text;  // the text actually shown (with "…" when truncated)
  float Width = 0;
  float Ascent = 0, Descent = 0;
  bool Truncated = false;
  bool Oblique = false;
};

// One grapheme cluster fitted to a box of cells. Glyph positions are
// relative to the box's left end on the baseline. Scale is 1 unless the
// cluster is wider than the box: the caller then draws it squeezed by Scale
// horizontally about the box's left edge, so nothing spills into the next
// cell.
struct ShapedCluster {
  std::vector<GlyphPos> Glyphs;
  float Ascent = 0;
  float Scale = 1;
  bool Oblique = false;
};

class Shaper {
 public:
  explicit Shaper(std::vector<FontFace> collection, bool systemFallback = true);

  // Shapes text (UTF-8; invalid bytes become U+FFFD; line breaks count as
  // spaces) in the font at sizePx. When the result is wider than maxWidth,
  // the end is cut at a character and "…" appended so that it fits (just
  // "…", or nothing, when even that is too wide).
  ShapedLine Shape(std::string_view text, const Font& font, float sizePx,
                   float maxWidth = std::numeric_limits<float>::infinity());

  // The face and glyph that draw cp in font; glyph 0 when no face has it.
  // Emoji (by default presentation, or emoji = true for a character followed
  // by U+FE0F) take a colour face of the system first.
  std::pair<FaceId, uint32_t> Resolve(const Font& font, char32_t cp, bool emoji = false);

  // Shapes one grapheme cluster (a base character and what combines with
  // it, or a wide character) as a unit, with OpenType shaping on the face
  // that Resolve picks for its first character, so marks sit where the
  // font's mark attachment puts them. A mark that face lacks comes from the
  // face that has it, centred over the base. wide asks for a face whose
  // glyph fills two cells when the chosen one is narrow. The cluster is
  // centred in boxWidth when narrower. Results are cached per (cluster,
  // font, size, box).
  const ShapedCluster& ShapeCluster(std::string_view text, const Font& font, float sizePx, float boxWidth,
                                    bool wide = false);

  const std::vector<FontFace>& Collection() const { return faces_; }

 private:
  FaceId primary(const Font& font);
  std::vector<FontFace> faces_;
  bool system_;
  struct Key {
    FaceId Primary;
    char32_t Cp;
    friend bool operator==(Key, Key) = default;
  };
  struct KeyHash {
    size_t operator()(Key k) const { return std::hash<uint64_t>()((uint64_t(k.Primary) << 32) ^ k.Cp); }
  };
  std::unordered_map<Key, std::pair<FaceId, uint32_t>, KeyHash> cache_;
  std::unordered_map<FaceId, std::unordered_map<uint32_t, float>> advances_;  // per face, per glyph, at 1 px
  bool oblique(const Font& font) const;
  ShapedCluster shapeCluster(std::string_view text, const Font& font, float sizePx, float boxWidth, bool wide);
  std::unordered_map<std::string, ShapedCluster> clusters_;
  std::string key_;
};

// Decodes one code point from text at i (advancing i); each byte of a
// malformed sequence is one U+FFFD (base::DecodeUTF8).
char32_t DecodeRune(std::string_view text, size_t& i);

}  // namespace gfx

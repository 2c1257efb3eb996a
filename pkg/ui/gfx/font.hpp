// Font faces: parsed once, kept for the life of the process.
//
// Faces live in one process-wide registry and are named by FaceId, so that a
// TextOp can be drawn by any renderer long after it was shaped. Embedded
// faces are parsed from memory; faces found through fontconfig for
// characters that the embedded ones lack are loaded from their files on
// first use (at most kMaxFallbackFaces of them).
//
// Thread use: all calls take the registry's lock, so they are safe anywhere,
// but they are meant for the UI thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/result.hpp"

namespace gfx {

using FaceId = uint32_t;

enum class FontStyle : uint8_t { Regular, Italic };
enum FontWeight : int { WeightNormal = 400, WeightMedium = 500, WeightBold = 700 };

// What a text asks for: a typeface key, a style and a weight.
struct Font {
  std::string Typeface;
  FontStyle Style = FontStyle::Regular;
  int Weight = WeightNormal;
  friend bool operator==(const Font&, const Font&) = default;
};

// How many faces fontconfig may add for missing characters.
inline constexpr int kMaxFallbackFaces = 48;

// Parses a TrueType/OpenType face from bytes that stay valid for the life of
// the process (embedded data). Fails with a message when FreeType cannot.
base::Result<FaceId> ParseFace(std::span<const unsigned char> data);

struct FaceInfo {
  std::string Family;   // the face's own family name
  std::string Style;    // the face's own style name
  int WeightClass = 0;  // OS/2 usWeightClass, 0 when absent
  bool FixedPitch = false;
  bool Color = false;     // has colour glyphs (emoji)
  bool Scalable = true;   // false for bitmap-only faces
  int UnitsPerEm = 0;
  long NumGlyphs = 0;
};
FaceInfo InfoOf(FaceId face);

// The glyph index of a character in a face, 0 when the face lacks it.
uint32_t GlyphIndex(FaceId face, char32_t cp);

// The face fontconfig offers for a character that none of ours has, or
// nothing. preferColor asks for a colour (emoji) face first. Results (also
// misses) are cached per character and wish.
std::optional<FaceId> SystemFallback(char32_t cp, bool preferColor = false);

// Like SystemFallback, but only a face whose glyph for cp advances at least
// minAdvanceEm ems: the wide form of a character that should fill two cells.
// Cached per character.
std::optional<FaceId> SystemFallbackWide(char32_t cp, float minAdvanceEm);

// True for characters shown as emoji by default (Unicode Emoji_Presentation,
// approximated by its blocks), which take a colour face when there is one.
bool EmojiPresentation(char32_t cp);

// Horizontal advance of a glyph, in pixels at the given pixel size.
float Advance(FaceId face, uint32_t glyph, float sizePx);

// The horizontal extent of a glyph's ink, in pixels from its origin at the
// given pixel size; {0, 0} for a blank glyph.
struct InkSpan {
  float X0 = 0, X1 = 0;
};
InkSpan InkOf(FaceId face, uint32_t glyph, float sizePx);

// One glyph of an OpenType-shaped run, in pixels: Cluster is the byte offset
// in the run's text of the character it came from; Glyph 0 means the face
// lacks that character. YOffset grows downwards.
struct RunGlyph {
  uint32_t Glyph = 0;
  uint32_t Cluster = 0;
  float XAdvance = 0, XOffset = 0, YOffset = 0;
};
// Shapes UTF-8 text left to right on one face (HarfBuzz, the face's own
// OpenType tables: composition, mark attachment). Empty for an unknown face
// or one without units per em.
std::vector<RunGlyph> ShapeRun(FaceId face, std::string_view text, float sizePx);

// True for combining marks (Unicode general categories Mn, Mc and Me).
bool IsMark(char32_t cp);

// Ascent and descent (both positive) and line gap at the given pixel size.
struct LineMetrics {
  float Ascent = 0, Descent = 0, Gap = 0;
};
LineMetrics MetricsOf(FaceId face, float sizePx);

}  // namespace gfx

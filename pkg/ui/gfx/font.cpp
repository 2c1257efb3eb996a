/*
 * Opens font faces with FreeType, measures their glyphs, and finds installed faces through
 * fontconfig for characters that others lack. The faces sit in one process-wide registry, where a
 * FaceId is an index; entries are added but not removed, so an id holds until exit. Functions that
 * use the registry take FontLock once, and the helpers beneath them (add, FaceHandle, search)
 * expect it to be held, since the mutex is not recursive. Fallback answers are remembered,
 * failures included, so a repeated question costs no new search.
 */
#include "pkg/ui/gfx/font.hpp"

#include <memory>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>
#include <fontconfig/fontconfig.h>
#include "pkg/ui/gfx/font_internal.hpp"

#include <freetype/tttables.h>
#include <freetype/ftadvanc.h>

namespace gfx {

namespace {

struct Registry {
  FT_Library lib = nullptr;
  std::vector<FT_Face> faces;  // index = FaceId
  std::unordered_map<std::string, FaceId> byFile;  // "path#index" of fallback faces
  std::vector<FaceId> loaded;                       // fallback faces in the order they came
  // An empty value records that no face was found. Bit 33 marks the wide lookups, so U+4E2D can
  // have three separate entries: 0x4E2D, 0x100004E2D and 0x200004E2D.
  std::unordered_map<uint64_t, std::optional<FaceId>> fallback;  // code point | colour wish << 32
  // Counts the faces opened by search against kMaxFallbackFaces; those from ParseFace are not
  // included.
  int fallbackLoaded = 0;
  bool fcReady = false;

  Registry() { FT_Init_FreeType(&lib); }
};

Registry& reg() {
  // Never destroyed: faces are named by id from anywhere until exit.
  static Registry* r = new Registry();
  return *r;
}

FaceId add(FT_Face f) {
  auto& r = reg();
  r.faces.push_back(f);
  return FaceId(r.faces.size() - 1);
}

}  // namespace

namespace detail {
std::mutex& FontLock() {
  static std::mutex m;
  return m;
}
// Null for an unknown id. The caller keeps FontLock for as long as it uses the face, because
// loading a glyph overwrites the face's single glyph slot.
FT_Face FaceHandle(FaceId face) {
  auto& r = reg();
  return face < r.faces.size() ? r.faces[face] : nullptr;
}
}  // namespace detail

// FreeType reads from data without copying it, so the bytes must stay in place as long as the
// face, which here means until exit.
base::Result<FaceId> ParseFace(std::span<const unsigned char> data) {
  std::lock_guard lk(detail::FontLock());
  auto& r = reg();
  if (!r.lib) return base::Fail("font: freetype did not start");
  FT_Face f = nullptr;
  FT_Error e = FT_New_Memory_Face(r.lib, data.data(), FT_Long(data.size()), 0, &f);
  if (e != 0 || !f) return base::Fail(fmt::format("font: cannot parse face ({} bytes, freetype error {})", data.size(), e));
  FT_Select_Charmap(f, FT_ENCODING_UNICODE);
  return add(f);
}

FaceInfo InfoOf(FaceId id) {
  std::lock_guard lk(detail::FontLock());
  FaceInfo i;
  FT_Face f = detail::FaceHandle(id);
  if (!f) return i;
  i.Family = f->family_name ? f->family_name : "";
  i.Style = f->style_name ? f->style_name : "";
  // A face without an OS/2 table keeps the default weight class.
  if (auto* os2 = static_cast<TT_OS2*>(FT_Get_Sfnt_Table(f, FT_SFNT_OS2))) i.WeightClass = os2->usWeightClass;
  i.FixedPitch = FT_IS_FIXED_WIDTH(f);
  i.Color = FT_HAS_COLOR(f);
  i.Scalable = FT_IS_SCALABLE(f);
  i.UnitsPerEm = f->units_per_EM;
  i.NumGlyphs = f->num_glyphs;
  return i;
}

// 0 is the missing glyph, and also the answer for an unknown id.
uint32_t GlyphIndex(FaceId id, char32_t cp) {
  std::lock_guard lk(detail::FontLock());
  FT_Face f = detail::FaceHandle(id);
  return f ? FT_Get_Char_Index(f, cp) : 0;
}

namespace {
// The advance of cp's glyph in ems; 0 when the face lacks it.
float advanceEm(FT_Face f, char32_t cp) {
  FT_UInt g = FT_Get_Char_Index(f, cp);
  FT_Fixed adv = 0;
  // NO_SCALE gives the advance in font units, with no size to set first: 600 units in a face of
  // 1000 per em make 0.6.
  if (g == 0 || f->units_per_EM == 0 || FT_Get_Advance(f, g, FT_LOAD_NO_SCALE, &adv) != 0) return 0;
  return float(adv) / float(f->units_per_EM);
}

// Asks the faces loaded before, then fontconfig, for a face that has cp and
// that accept takes. Caller holds FontLock.
template <typename Accept>
std::optional<FaceId> search(Registry& r, char32_t cp, bool preferColor, Accept accept) {
  // Faces fontconfig gave earlier cover most of a script: ask them first, so
  // a page of CJK costs one fontconfig query rather than one per character.
  for (FaceId id : r.loaded) {
    FT_Face f = r.faces[id];
    if (preferColor && !FT_HAS_COLOR(f)) continue;
    if (FT_Get_Char_Index(f, cp) != 0 && accept(f)) return id;
  }
  if (!r.fcReady) r.fcReady = FcInit();
  if (!r.fcReady) return std::nullopt;
  FcPattern* pat = FcPatternCreate();
  FcCharSet* cs = FcCharSetCreate();
  FcCharSetAddChar(cs, cp);
  FcPatternAddCharSet(pat, FC_CHARSET, cs);
  // Emoji want the colour face ("emoji" is fontconfig's generic name for
  // it); everything else the monospaced faces first, so grids stay even.
  FcPatternAddString(pat, FC_FAMILY, reinterpret_cast<const FcChar8*>(preferColor ? "emoji" : "monospace"));
  if (preferColor) FcPatternAddBool(pat, FC_COLOR, FcTrue);
  // Both substitutions have to come before the sort: they apply the user's configuration and fill
  // in the defaults that matching relies on.
  FcConfigSubstitute(nullptr, pat, FcMatchPattern);
  FcDefaultSubstitute(pat);
  FcResult res;
  // The result is ordered best match first. Trimming is off, so faces that add no new characters
  // stay in the list; accept may refuse the ones before them.
  FcFontSet* set = FcFontSort(nullptr, pat, FcFalse, nullptr, &res);
  std::optional<FaceId> found;
  // With a colour preference, a first pass takes only colour faces.
  for (int pass = preferColor ? 0 : 1; pass < 2 && !found; pass++) {
    for (int i = 0; set && i < set->nfont && !found; i++) {
      FcCharSet* fcs = nullptr;
      if (FcPatternGetCharSet(set->fonts[i], FC_CHARSET, 0, &fcs) != FcResultMatch || !FcCharSetHasChar(fcs, cp)) continue;
      FcBool color = FcFalse;
      FcPatternGetBool(set->fonts[i], FC_COLOR, 0, &color);
      if (pass == 0 && !color) continue;
      FcChar8* file = nullptr;
      int index = 0;
      if (FcPatternGetString(set->fonts[i], FC_FILE, 0, &file) != FcResultMatch) continue;
      FcPatternGetInteger(set->fonts[i], FC_INDEX, 0, &index);
      // A collection file holds several faces, so the path alone would not tell them apart.
      std::string fkey = fmt::format("{}#{}", reinterpret_cast<const char*>(file), index);
      if (auto it = r.byFile.find(fkey); it != r.byFile.end()) {
        if (accept(r.faces[it->second])) found = it->second;
        continue;
      }
      if (r.fallbackLoaded >= kMaxFallbackFaces) break;
      FT_Face f = nullptr;
      if (FT_New_Face(r.lib, reinterpret_cast<const char*>(file), index, &f) != 0 || !f) continue;
      FT_Select_Charmap(f, FT_ENCODING_UNICODE);
      // The charset fontconfig reports and the face's own charmap can differ. The face may be
      // freed here because it has no id yet; after add it must stay open.
      if (FT_Get_Char_Index(f, cp) == 0) {
        FT_Done_Face(f);
        continue;
      }
      r.fallbackLoaded++;
      FaceId id = add(f);
      r.byFile[fkey] = id;
      // Kept even if accept refuses it below, as it may serve other characters; it counts towards
      // the limit either way.
      r.loaded.push_back(id);
      if (accept(f)) found = id;
    }
  }
  // The file names and charsets read above belong to the set, which is why fkey is a copy.
  if (set) FcFontSetDestroy(set);
  FcCharSetDestroy(cs);
  FcPatternDestroy(pat);
  return found;
}
}  // namespace

std::optional<FaceId> SystemFallback(char32_t cp, bool preferColor) {
  std::lock_guard lk(detail::FontLock());
  auto& r = reg();
  uint64_t key = uint64_t(cp) | (preferColor ? 1ull << 32 : 0);
  if (auto it = r.fallback.find(key); it != r.fallback.end()) return it->second;
  std::optional<FaceId> found = search(r, cp, preferColor, [](FT_Face) { return true; });
  // Failures are stored too, so a character no face has is searched for once.
  r.fallback[key] = found;
  return found;
}

std::optional<FaceId> SystemFallbackWide(char32_t cp, float minAdvanceEm) {
  std::lock_guard lk(detail::FontLock());
  auto& r = reg();
  uint64_t key = uint64_t(cp) | 2ull << 32;
  if (auto it = r.fallback.find(key); it != r.fallback.end()) return it->second;
  std::optional<FaceId> found =
      search(r, cp, false, [&](FT_Face f) { return advanceEm(f, cp) >= minAdvanceEm; });
  r.fallback[key] = found;
  return found;
}

// Reads no face and needs no lock. U+1F600 falls in the second range and gives true; U+2764, not
// listed, gives false.
bool EmojiPresentation(char32_t cp) {
  return (cp >= 0x1F300 && cp <= 0x1F5FF) || (cp >= 0x1F600 && cp <= 0x1F64F) || (cp >= 0x1F680 && cp <= 0x1F6FF) ||
         (cp >= 0x1F900 && cp <= 0x1F9FF) || (cp >= 0x1FA70 && cp <= 0x1FAFF) || (cp >= 0x1F1E6 && cp <= 0x1F1FF) ||
         cp == 0x231A || cp == 0x231B || cp == 0x23F0 || cp == 0x23F3 || (cp >= 0x2614 && cp <= 0x2615) ||
         (cp >= 0x2648 && cp <= 0x2653) || cp == 0x26A1 || cp == 0x26BD || cp == 0x26BE || cp == 0x26C4 ||
         cp == 0x26C5 || cp == 0x26D4 || cp == 0x26EA || cp == 0x26F5 || cp == 0x26FA || cp == 0x26FD ||
         cp == 0x2705 || cp == 0x2728 || cp == 0x274C || cp == 0x2753 || cp == 0x2757 || cp == 0x2B50 || cp == 0x2B55;
}

float Advance(FaceId id, uint32_t glyph, float sizePx) {
  std::lock_guard lk(detail::FontLock());
  FT_Face f = detail::FaceHandle(id);
  if (!f) return 0;
  FT_Fixed adv = 0;
  if (f->units_per_EM > 0 && FT_Get_Advance(f, glyph, FT_LOAD_NO_SCALE, &adv) == 0)
    return float(adv) * sizePx / float(f->units_per_EM);
  // advance.x is in 64ths of a pixel: 8192 is 128 px, which in a strike of 128 px per em comes to
  // 16 px at size 16.
  if (f->num_fixed_sizes > 0) {
    // Bitmap-only face without metrics tables: the strike's own advance.
    if (FT_Select_Size(f, 0) == 0 && FT_Load_Glyph(f, glyph, FT_LOAD_COLOR) == 0 && f->size->metrics.y_ppem > 0)
      return float(f->glyph->advance.x) / 64.0f * sizePx / float(f->size->metrics.y_ppem);
  }
  return sizePx;
}

InkSpan InkOf(FaceId id, uint32_t glyph, float sizePx) {
  std::lock_guard lk(detail::FontLock());
  FT_Face f = detail::FaceHandle(id);
  if (!f || f->units_per_EM == 0 || FT_Load_Glyph(f, glyph, FT_LOAD_NO_SCALE | FT_LOAD_NO_HINTING) != 0) return {};
  const FT_Glyph_Metrics& m = f->glyph->metrics;
  // A glyph without ink, such as a space, gives the empty span. Otherwise, with 1000 units per em
  // at 20 px, a bearing of 50 and a width of 500 span 1 to 11 px.
  if (m.width == 0) return {};
  float s = sizePx / float(f->units_per_EM);
  return {float(m.horiBearingX) * s, float(m.horiBearingX + m.width) * s};
}

LineMetrics MetricsOf(FaceId id, float sizePx) {
  std::lock_guard lk(detail::FontLock());
  FT_Face f = detail::FaceHandle(id);
  LineMetrics m;
  if (!f || f->units_per_EM == 0) {
    m.Ascent = sizePx * 0.8f, m.Descent = sizePx * 0.2f;
    return m;
  }
  float s = sizePx / float(f->units_per_EM);
  m.Ascent = float(f->ascender) * s;
  // FreeType's descender is negative below the baseline, while Descent is a positive distance.
  m.Descent = -float(f->descender) * s;
  // height is the full line distance: 1100 with ascender 800 and descender -200 leaves 100 units,
  // or 2 px at size 20 with 1000 per em. Faces with a smaller height get 0.
  m.Gap = std::max(0.0f, float(f->height - (f->ascender - f->descender)) * s);
  return m;
}

}  // namespace gfx

// OpenType shaping of short runs with HarfBuzz, on the faces of the font
// registry. One HarfBuzz font per face, made on first use and kept, like the
// faces themselves.
#include <unordered_map>

#include <hb-ft.h>
#include <hb.h>

#include "pkg/ui/gfx/font_internal.hpp"

namespace gfx {

namespace {
// Caller holds FontLock. Positions come out in font units (the scale is the
// face's units per em), so one font serves every pixel size.
hb_font_t* hbFont(FaceId id) {
  static auto* fonts = new std::unordered_map<FaceId, hb_font_t*>();
  if (auto it = fonts->find(id); it != fonts->end()) return it->second;
  hb_font_t* font = nullptr;
  FT_Face f = detail::FaceHandle(id);
  if (f) {
    // The units come from the face's own head table: FreeType reports none
    // for faces made only of bitmaps (colour emoji), which still shape.
    hb_face_t* face = hb_ft_face_create_referenced(f);
    if (int upem = int(hb_face_get_upem(face)); upem > 0) {
      font = hb_font_create(face);
      hb_font_set_scale(font, upem, upem);
    }
    hb_face_destroy(face);
  }
  fonts->emplace(id, font);
  return font;
}
}  // namespace

std::vector<RunGlyph> ShapeRun(FaceId id, std::string_view text, float sizePx) {
  std::vector<RunGlyph> out;
  std::lock_guard lk(detail::FontLock());
  hb_font_t* font = hbFont(id);
  if (!font || text.empty()) return out;
  int upem = 0;
  hb_font_get_scale(font, &upem, nullptr);
  float k = sizePx / float(upem);
  hb_buffer_t* buf = hb_buffer_create();
  // Every character keeps its own cluster, so a glyph the face lacks still
  // names the character it stands for.
  hb_buffer_set_cluster_level(buf, HB_BUFFER_CLUSTER_LEVEL_MONOTONE_CHARACTERS);
  hb_buffer_add_utf8(buf, text.data(), int(text.size()), 0, int(text.size()));
  hb_buffer_guess_segment_properties(buf);
  hb_buffer_set_direction(buf, HB_DIRECTION_LTR);
  hb_shape(font, buf, nullptr, 0);
  unsigned n = 0;
  hb_glyph_info_t* info = hb_buffer_get_glyph_infos(buf, &n);
  hb_glyph_position_t* pos = hb_buffer_get_glyph_positions(buf, &n);
  out.reserve(n);
  for (unsigned i = 0; i < n; i++)
    out.push_back({info[i].codepoint, info[i].cluster, float(pos[i].x_advance) * k, float(pos[i].x_offset) * k,
                   -float(pos[i].y_offset) * k});
  hb_buffer_destroy(buf);
  return out;
}

bool IsMark(char32_t cp) {
  switch (hb_unicode_general_category(hb_unicode_funcs_get_default(), cp)) {
    case HB_UNICODE_GENERAL_CATEGORY_NON_SPACING_MARK:
    case HB_UNICODE_GENERAL_CATEGORY_SPACING_MARK:
    case HB_UNICODE_GENERAL_CATEGORY_ENCLOSING_MARK:
      return true;
    default:
      return false;
  }
}

}  // namespace gfx

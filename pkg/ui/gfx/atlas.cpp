#include "pkg/ui/gfx/atlas.hpp"

#include <algorithm>
#include <cmath>

#include "pkg/ui/gfx/font_internal.hpp"

namespace gfx {

void Atlas::Page::ChangedSince(uint64_t seen, int& y0, int& y1) const {
  y0 = y1 = 0;
  if (seen >= Version) return;
  int n = int(RowVersion.size());
  int a = 0;
  while (a < n && RowVersion[size_t(a)] <= seen) a++;
  if (a == n) return;
  int b = n;
  while (RowVersion[size_t(b - 1)] <= seen) b--;
  y0 = a, y1 = b;
}

Atlas& Atlas::Get() {
  static Atlas* a = new Atlas();
  return *a;
}

void Atlas::BeginFrame() {
  if (!full_) return;
  full_ = false;
  pages_.clear();
  glyphs_.clear();
  generation_++;
}

bool Atlas::place(int w, int h, int& page, int& x, int& y) {
  if (w > kAtlasPageSize - 2 || h > kAtlasPageSize - 2) return false;
  for (;;) {
    if (!pages_.empty()) {
      Page& p = pages_.back();
      if (p.ShelfX + w + 1 > kAtlasPageSize) {  // next shelf
        p.ShelfY += p.ShelfH + 1;
        p.ShelfX = 1;
        p.ShelfH = 0;
      }
      if (p.ShelfY + h + 1 <= kAtlasPageSize) {
        page = int(pages_.size()) - 1;
        x = p.ShelfX, y = p.ShelfY;
        p.ShelfX += w + 1;
        p.ShelfH = std::max(p.ShelfH, h);
        return true;
      }
    }
    if (int(pages_.size()) >= kMaxAtlasPages) {
      full_ = true;
      return false;
    }
    Page np;
    np.Pix.assign(size_t(kAtlasPageSize) * kAtlasPageSize * 4, 0);
    np.ShelfX = 1, np.ShelfY = 1;
    // The top-left texel stays opaque white: solid fills may sample it.
    np.Pix[0] = np.Pix[1] = np.Pix[2] = np.Pix[3] = 255;
    np.Version = 1;
    np.RowVersion.assign(size_t(kAtlasPageSize), 1);
    pages_.push_back(std::move(np));
  }
}

std::optional<AtlasGlyph> Atlas::Glyph(FaceId face, uint32_t glyph, float sizePx, bool oblique) {
  int quarter = std::clamp(int(std::lround(sizePx * 4)), 1, int(kMaxGlyphPx * 4));
  Key k{face, glyph, quarter, oblique};
  if (auto it = glyphs_.find(k); it != glyphs_.end()) return it->second;
  if (full_) return std::nullopt;

  std::lock_guard lk(detail::FontLock());
  FT_Face f = detail::FaceHandle(face);
  if (!f) return std::nullopt;
  float px = quarter / 4.0f;
  float scale = 1;
  if (FT_IS_SCALABLE(f)) {
    FT_Set_Char_Size(f, 0, FT_F26Dot6(std::lround(px * 64)), 72, 72);
  } else if (f->num_fixed_sizes > 0) {
    // Bitmap strikes (colour emoji): the smallest strike not below the size,
    // else the largest, scaled when drawn.
    int best = 0;
    for (int i = 0; i < f->num_fixed_sizes; i++) {
      float s = f->available_sizes[i].y_ppem / 64.0f, b = f->available_sizes[best].y_ppem / 64.0f;
      if ((s >= px && (b < px || s < b)) || (b < px && s > b)) best = i;
    }
    FT_Select_Size(f, best);
    float strike = f->available_sizes[best].y_ppem / 64.0f;
    if (strike > 0) scale = px / strike;
  }
  if (oblique) {
    FT_Matrix m{0x10000, FT_Fixed(0.2 * 0x10000), 0, 0x10000};
    FT_Set_Transform(f, &m, nullptr);
  }
  FT_Int32 flags = FT_LOAD_DEFAULT | FT_LOAD_TARGET_LIGHT;
  if (FT_HAS_COLOR(f)) flags |= FT_LOAD_COLOR;
  FT_Error err = FT_Load_Glyph(f, glyph, flags);
  if (!err && f->glyph->format != FT_GLYPH_FORMAT_BITMAP) err = FT_Render_Glyph(f->glyph, FT_RENDER_MODE_NORMAL);
  if (oblique) FT_Set_Transform(f, nullptr, nullptr);
  if (err) {
    glyphs_.emplace(k, std::nullopt);
    return std::nullopt;
  }
  const FT_Bitmap& bm = f->glyph->bitmap;
  int w = int(bm.width), h = int(bm.rows);
  if (w == 0 || h == 0) {
    glyphs_.emplace(k, std::nullopt);
    return std::nullopt;
  }
  bool color = bm.pixel_mode == FT_PIXEL_MODE_BGRA;
  // The glyph's pw × ph texels at (x, y) of page are written: their rows get
  // the page's next version (renderers upload rows newer than they have
  // seen), and the glyph is kept, drawn at the bitmap's own size scaled.
  auto keep = [&](int page, int x, int y, int pw, int ph) {
    Page& p = pages_[page];
    p.Version++;
    std::fill_n(p.RowVersion.begin() + y, ph, p.Version);
    AtlasGlyph g;
    g.Page = page;
    g.Color = color;
    const float inv = 1.0f / kAtlasPageSize;
    g.UV = {{x * inv, y * inv}, {(x + pw) * inv, (y + ph) * inv}};
    float left = float(f->glyph->bitmap_left), top = float(f->glyph->bitmap_top);
    g.Box = {{left * scale, -top * scale}, {(left + w) * scale, (-top + h) * scale}};
    glyphs_.emplace(k, g);
    return g;
  };
  // A colour strike larger than the size drawn (an emoji font's one strike
  // of about 109 pixels) is kept at the drawn size, box-filtered. Kept whole,
  // some 50 emoji filled a page, a screen of emoji and CJK text overflowed
  // the atlas every few frames, and copying each strike to straight alpha
  // (three divisions a pixel) was most of a frame's work.
  if (color && scale < 1) {
    const int dw = std::max(1, int(std::lround(w * scale))), dh = std::max(1, int(std::lround(h * scale)));
    int page, x, y;
    if (!place(dw, dh, page, x, y)) return std::nullopt;
    Page& p = pages_[page];
    for (int r = 0; r < dh; r++) {
      const int y0 = r * h / dh, y1 = std::max(y0 + 1, (r + 1) * h / dh);
      uint8_t* dst = &p.Pix[(size_t(y + r) * kAtlasPageSize + x) * 4];
      for (int c = 0; c < dw; c++, dst += 4) {
        const int x0 = c * w / dw, x1 = std::max(x0 + 1, (c + 1) * w / dw);
        // Premultiplied sums: the average colour is their ratio to alpha's.
        uint32_t sb = 0, sg = 0, sr = 0, sa = 0;
        for (int yy = y0; yy < y1; yy++) {
          const uint8_t* src = bm.buffer + (bm.pitch >= 0 ? yy * bm.pitch : (h - 1 - yy) * -bm.pitch) + x0 * 4;
          for (int xx = x0; xx < x1; xx++, src += 4) sb += src[0], sg += src[1], sr += src[2], sa += src[3];
        }
        const uint32_t n = uint32_t((y1 - y0) * (x1 - x0));
        if (sa == 0) {
          dst[0] = dst[1] = dst[2] = dst[3] = 0;
          continue;
        }
        dst[0] = uint8_t(std::min<uint32_t>(255, sr * 255 / sa));
        dst[1] = uint8_t(std::min<uint32_t>(255, sg * 255 / sa));
        dst[2] = uint8_t(std::min<uint32_t>(255, sb * 255 / sa));
        dst[3] = uint8_t(sa / n);
      }
    }
    return keep(page, x, y, dw, dh);
  }
  int page, x, y;
  if (!place(w, h, page, x, y)) return std::nullopt;
  Page& p = pages_[page];
  for (int r = 0; r < h; r++) {
    const uint8_t* src = bm.buffer + (bm.pitch >= 0 ? r * bm.pitch : (h - 1 - r) * -bm.pitch);
    uint8_t* dst = &p.Pix[(size_t(y + r) * kAtlasPageSize + x) * 4];
    for (int c = 0; c < w; c++, dst += 4) {
      switch (bm.pixel_mode) {
        case FT_PIXEL_MODE_BGRA: {
          // FreeType gives premultiplied BGRA; the atlas keeps straight alpha.
          uint8_t b = src[c * 4], g = src[c * 4 + 1], rr = src[c * 4 + 2], a = src[c * 4 + 3];
          if (a == 0) {
            dst[0] = dst[1] = dst[2] = dst[3] = 0;
          } else {
            dst[0] = uint8_t(std::min(255, rr * 255 / a));
            dst[1] = uint8_t(std::min(255, g * 255 / a));
            dst[2] = uint8_t(std::min(255, b * 255 / a));
            dst[3] = a;
          }
          break;
        }
        case FT_PIXEL_MODE_MONO:
          dst[0] = dst[1] = dst[2] = 255;
          dst[3] = (src[c >> 3] & (0x80 >> (c & 7))) ? 255 : 0;
          break;
        case FT_PIXEL_MODE_GRAY:
        default:
          dst[0] = dst[1] = dst[2] = 255;
          dst[3] = bm.num_grays > 1 && bm.num_grays != 256 ? uint8_t(src[c] * 255 / (bm.num_grays - 1)) : src[c];
          break;
      }
    }
  }
  return keep(page, x, y, w, h);
}

}  // namespace gfx

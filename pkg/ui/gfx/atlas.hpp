// Glyphs rasterised on demand into RGBA atlas pages.
//
// Pages are CPU pictures that renderers upload as textures (Version changes
// whenever a page changes, and each row records the version that last
// changed it, so a renderer sends only the rows it has not seen yet). Monochrome glyphs are stored as white with the
// coverage in alpha, so that a vertex colour tints them; colour glyphs
// (emoji, FT_LOAD_COLOR) are stored as they are, with straight alpha.
// Bitmap-only faces are rasterised at their nearest strike and scaled when
// drawn (Scale); a colour strike above the size drawn is kept reduced to it. When kMaxAtlasPages are full, new glyphs are refused for the
// rest of the frame and the atlas is emptied at the next BeginFrame.
//
// UI thread only.
#pragma once

#include <cstdint>
#include <optional>
#include <unordered_map>
#include <vector>

#include "pkg/ui/gfx/font.hpp"
#include "pkg/ui/gfx/geom.hpp"

namespace gfx {

inline constexpr int kAtlasPageSize = 1024;
inline constexpr int kMaxAtlasPages = 4;
// Glyphs are rasterised at most this many pixels high; bigger text scales.
inline constexpr float kMaxGlyphPx = 256;

struct AtlasGlyph {
  int Page = 0;
  RectF UV;          // texture coordinates 0..1
  RectF Box;         // quad relative to the pen position on the baseline, pixels
  bool Color = false;
};

class Atlas {
 public:
  struct Page {
    std::vector<uint8_t> Pix;  // kAtlasPageSize^2 RGBA
    uint64_t Version = 0;
    std::vector<uint64_t> RowVersion;  // per row of Pix: the Version that last wrote it
    int ShelfX = 0, ShelfY = 0, ShelfH = 0;

    // The band of rows [y0, y1) written since version seen (empty, y0 ==
    // y1, when none was); a renderer that has seen nothing (0) gets all.
    void ChangedSince(uint64_t seen, int& y0, int& y1) const;
  };

  static Atlas& Get();

  // Forgets every glyph when the pages filled up during the last frame.
  void BeginFrame();
  // The glyph at sizePx (quantised to 1/4 px), rasterised when first asked;
  // nothing for empty glyphs (spaces) or when the atlas is full.
  std::optional<AtlasGlyph> Glyph(FaceId face, uint32_t glyph, float sizePx, bool oblique);

  const std::vector<Page>& Pages() const { return pages_; }
  // Changes whenever the atlas is emptied, so renderers drop their textures.
  uint64_t Generation() const { return generation_; }

 private:
  struct Key {
    FaceId Face;
    uint32_t Glyph;
    int Quarter;
    bool Oblique;
    friend bool operator==(const Key&, const Key&) = default;
  };
  struct KeyHash {
    size_t operator()(const Key& k) const {
      return std::hash<uint64_t>()((uint64_t(k.Face) << 40) ^ (uint64_t(k.Glyph) << 12) ^ uint64_t(k.Quarter) ^
                                   (k.Oblique ? 1ull << 63 : 0));
    }
  };
  bool place(int w, int h, int& page, int& x, int& y);
  std::vector<Page> pages_;
  std::unordered_map<Key, std::optional<AtlasGlyph>, KeyHash> glyphs_;
  bool full_ = false;
  uint64_t generation_ = 1;
};

}  // namespace gfx

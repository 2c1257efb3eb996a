#include "pkg/terminal/types.hpp"

namespace terminal {

std::optional<std::span<const uint16_t>> PixelFont::Glyph(std::string_view s) const {
  auto it = glyphs_.find(s);
  if (it == glyphs_.end()) return std::nullopt;
  return std::span<const uint16_t>(it->second);
}

void PixelFont::Add(std::string s, std::vector<uint16_t> rows) { glyphs_[std::move(s)] = std::move(rows); }

void PixelFont::Remove(std::string_view s) {
  auto it = glyphs_.find(s);
  if (it != glyphs_.end()) glyphs_.erase(it);
}

void KeepShownGraphics(std::vector<Graphic>& out, std::vector<Graphic> all, int top, int rows) {
  for (auto& g : all) {
    if (!g.Image) {
      out.push_back(std::move(g));
      continue;
    }
    g.Line -= top;
    if (g.Line + g.Rows > 0 && g.Line < rows) out.push_back(std::move(g));
  }
}

}  // namespace terminal

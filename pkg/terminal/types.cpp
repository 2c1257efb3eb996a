#include "pkg/terminal/types.hpp"

#include <cstring>

#include "pkg/base/text.hpp"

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

// ---- snapshot cells ---------------------------------------------------------

// Surrogates and values above U+10FFFF come back as the bytes they were
// read from (internSlow keeps them inline only when they do).
CellText::CellText(uint32_t cp) { size_ = uint32_t(base::EncodeUTF8(cp, inline_)); }

namespace {

// Eight bytes at a time: a cluster or a link is hashed once per cell of
// every frame.
inline uint64_t hashText(std::string_view s) {
  auto mix = [](uint64_t h, uint64_t w) {
    h = (h ^ w) * 0xFF51AFD7ED558CCDull;
    return h ^ (h >> 32);
  };
  uint64_t h = 0x9E3779B97F4A7C15ull ^ s.size();
  size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    h = mix(h, w);
  }
  if (i < s.size()) {
    uint64_t w = 0;
    for (size_t k = 0; i + k < s.size(); k++) w |= uint64_t(uint8_t(s[i + k])) << (8 * k);
    h = mix(h, w);
  }
  return h;
}

}  // namespace

void TextPool::Clear() {
  bytes_.clear();
  ends_.clear();
  hashes_.clear();
  recent_.fill(0);
}

uint32_t TextPool::Add(std::string_view s) {
  const uint64_t h = hashText(s);
  const size_t slot = size_t(h >> 58);  // recent_ has 64 slots
  if (const uint32_t e = recent_[slot]; e != 0 && hashes_[e - 1] == h && sameBytes(Get(e - 1), s)) return e - 1;
  bytes_.append(s);
  ends_.push_back(uint32_t(bytes_.size()));
  hashes_.push_back(h);
  const uint32_t entry = uint32_t(ends_.size() - 1);
  recent_[slot] = entry + 1;
  return entry;
}

void CellGrid::Reset(int cols, int rows) {
  Prepare(cols, rows);
  std::fill(Cells.begin(), Cells.end(), SnapCell{});
}

void CellGrid::Prepare(int cols, int rows) {
  Cols = std::max(cols, 0);
  Rows = std::max(rows, 0);
  Cells.resize(size_t(Cols) * size_t(Rows));
  Pool.Clear();
}

uint32_t CellGrid::internSlow(std::string_view text) {
  // Exactly one code point in its shortest form is held inline; anything
  // else (several code points, an empty text, malformed bytes) keeps its
  // bytes in the pool, so the text reads back unchanged either way.
  const uint8_t b0 = text.empty() ? 0 : uint8_t(text[0]);
  const size_t n = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC0 ? 2 : 0;
  if (n != 0 && text.size() == n && b0 < 0xF8) {
    uint32_t cp = b0 & (0x7F >> n);
    bool ok = true;
    for (size_t i = 1; i < n; i++) {
      const uint8_t b = uint8_t(text[i]);
      ok = ok && (b & 0xC0) == 0x80;
      cp = cp << 6 | (b & 0x3F);
    }
    char back[4];
    if (ok && base::EncodeUTF8(cp, back) == n && std::string_view(back, n) == text) return cp;
  }
  return SnapCell::kPooled | Pool.Add(text);
}

void CellGrid::Put(int x, int y, const terminal::Cell& c) {
  SnapCell& s = At(x, y);
  s.style() = c.style();
  s.Text = Intern(c.Text);
  s.Link = InternLink(c.Link);
  s.Width = uint8_t(std::clamp(c.Width, 0, 255));
  s.Double = c.Double;
  s.Wide = c.Wide;
}

terminal::Cell CellGrid::CellAt(int x, int y) const {
  terminal::Cell c;
  if (x < 0 || x >= Cols || y < 0 || y >= Rows) return c;
  const SnapCell& s = At(x, y);
  c.style() = s.style();
  CellText t = Text(s);
  c.Text.assign(t.view());
  c.Link.assign(Link(s));
  c.Width = s.Width;
  c.Double = s.Double;
  c.Wide = s.Wide;
  return c;
}

std::string CellGrid::RowText(int r) const {
  std::string out;
  for (const SnapCell& c : Row(r)) {
    CellText t = Text(c);
    out.append(t.view());
  }
  return out;
}

bool CellGrid::RowEqual(int r, const CellGrid& o, int orow) const {
  if (Cols != o.Cols) return false;
  std::span<const SnapCell> a = Row(r), b = o.Row(orow);
  if (std::memcmp(a.data(), b.data(), a.size_bytes()) == 0) {
    // The same bytes: then only pooled texts and links, whose entry numbers
    // mean something inside their own snapshot only, are left to compare.
    for (const SnapCell& p : a) {
      if (p.Pooled() && !Pool.Same(p.Text & ~SnapCell::kPooled, o.Pool, p.Text & ~SnapCell::kPooled)) return false;
      if (p.Link != 0 && !Pool.Same(p.Link - 1, o.Pool, p.Link - 1)) return false;
    }
    return true;
  }
  for (size_t i = 0; i < a.size(); i++) {
    const SnapCell &p = a[i], &q = b[i];
    if (std::memcmp(&p, &q, sizeof p) == 0 && !p.Pooled() && p.Link == 0) continue;
    // Compare what the pool entries hold, and the rest of the cells as bytes.
    if (p.Pooled() != q.Pooled() || (p.Link == 0) != (q.Link == 0)) return false;
    SnapCell x = p, y = q;
    x.Text = y.Text = x.Link = y.Link = 0;
    if (std::memcmp(&x, &y, sizeof x) != 0) return false;
    if (p.Pooled() ? !Pool.Same(p.Text & ~SnapCell::kPooled, o.Pool, q.Text & ~SnapCell::kPooled) : p.Text != q.Text)
      return false;
    if (p.Link != 0 && !Pool.Same(p.Link - 1, o.Pool, q.Link - 1)) return false;
  }
  return true;
}

bool CellGrid::CellsEqual(const CellGrid& o) const {
  if (Cols != o.Cols || Rows != o.Rows) return false;
  for (int r = 0; r < Rows; r++)
    if (!RowEqual(r, o, r)) return false;
  return true;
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

// Cell drawing: rows in runs of one style, colours, text, underline and
// strike, the cursor and the banner shown once the session has ended.
//
// Everything here works in grid coordinates (the frame has shifted the
// drawing to the grid's corner) with the cell size, text scaling, bitmap
// font, pass and blink phase of the current frame.
#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <optional>
#include <unordered_map>

#include <fmt/format.h>

#include "pkg/base/text.hpp"
#include "pkg/ui/gfx/label.hpp"
#include "pkg/ui/gfx/layout.hpp"
#include "pkg/ui/terminalview/glyphs.hpp"
#include "pkg/ui/terminalview/view.hpp"

namespace terminalview {

namespace {
NRGBA toGfx(terminal::NRGBA c) { return {c.R, c.G, c.B, c.A}; }

// Width 1 and one printable ASCII character.
bool plainCell(const terminal::SnapCell& c) { return c.Width == 1 && c.Text >= 0x20 && c.Text <= 0x7E; }

bool blankText(std::string_view s) {
  if (s.empty()) return true;
  for (char ch : s)
    if (ch != ' ' && ch != '\t' && ch != '\n' && ch != '\r' && ch != '\v' && ch != '\f') {
      // Multi-byte white space (U+00A0, U+3000...) is drawn as the font has it.
      return false;
    }
  return true;
}

bool blankCode(uint32_t cp) { return cp == ' ' || (cp >= '\t' && cp <= '\r'); }

// A snapshot cell as four words: its text is the high half of word 2, its
// link the low half of word 3.
using CellWords = std::array<uint64_t, 4>;
constexpr bool wordsAsAssumed() {
  terminal::SnapCell c;
  c.Text = 0x11223344;
  c.Link = 0x55667788;
  const auto w = std::bit_cast<CellWords>(c);
  return w[2] >> 32 == 0x11223344 && uint32_t(w[3]) == 0x55667788;
}
static_assert(wordsAsAssumed());

// A hash of what a row shows; equal rows are then compared cell by cell
// (RowEqual). A cell counts as its four words, its pooled text by the text's
// hash (pool entries are numbered per snapshot) and its link not at all.
// The words are multiplied apart and only the sum waits on the cell before,
// and fields are masked in registers (a write into the cell before reading
// it as words would stall on every cell), so that hashing every row of
// every frame stays cheap.
uint64_t rowHash(const terminal::ScreenSnapshot& snap, int r) {
  uint64_t h = 1469598103934665603ull;
  for (const terminal::SnapCell& c : snap.Row(r)) {
    CellWords w;
    std::memcpy(w.data(), &c, sizeof w);
    w[3] &= ~uint64_t(0xFFFFFFFF);
    uint64_t text = 0;
    if (c.Pooled()) {
      w[2] = uint32_t(w[2]) | uint64_t(terminal::SnapCell::kPooled) << 32;
      text = snap.Pool.Hash(c.Text & ~terminal::SnapCell::kPooled);
    }
    const uint64_t v = (w[0] * 0x9E3779B97F4A7C15ull) ^ (w[1] * 0xC2B2AE3D27D4EB4Full) ^
                       (w[2] * 0x165667B19E3779F9ull) ^ (w[3] * 0xD6E8FEB86659FD93ull) ^ text;
    h = (h + v) * 0xFF51AFD7ED558CCDull;
    h ^= h >> 31;
  }
  return h;
}
}  // namespace

int View::colX(int col) const { return int(std::lround(double(col) * cellW_)); }

gfx::Rect View::cellRect(int col, int count, int row) const {
  return gfx::Rect{{colX(col), row * cellH_}, {colX(col + count), (row + 1) * cellH_}}.Canon();
}

View::Colors View::colors(const terminal::Style& st) {
  if (defBg_.A == 0) defaultColours();
  NRGBA fg = st.FgDefault ? defFg_ : toGfx(st.Fg);
  NRGBA bg = st.BgDefault ? defBg_ : toGfx(st.Bg);
  Colors out{fg, bg, st.BgDefault};
  if (st.Reverse) out = {bg, fg, false};
  if (st.Faint) out.Fg.A = kFaintAlpha;
  return out;
}

void View::drawLine(const theme::Theme& th, const terminal::ScreenSnapshot& snap, int src, int r,
                    const gfx::Context& ctx) {
  std::span<const terminal::SnapCell> row = snap.Row(src);
  size_t n = row.size();
  for (size_t i = 0; i < n;) {
    size_t j = i + 1;
    while (j < n && row[i].SameLook(row[j])) j++;
    drawRun(th, snap, row.data() + i, int(j - i), int(i), r, ctx, row[i].style());
    i = j;
  }
}

void View::drawRows(const theme::Theme& th, const terminal::ScreenSnapshot& snap, const gfx::Context& ctx) {
  gfx::Ops& ops = *ctx.Ops;
  DrawKey key{&th, ctx.Metric, cellW_, textScale_, textX_, fontSize(), cellH_, font_.get(), defFg_, defBg_};
  if (!(key == cache_.Key) || cache_.Ops.size() != size_t(prev_.Rows)) {
    cache_ = RowCache{};
    cache_.Key = key;
  }
  const size_t n = size_t(snap.Rows);
  const int8_t phase = blinkOn_ ? 1 : 0;
  // A cached drawing fits row r when it shows the same cells and, if it
  // holds blinking text, was drawn in this blink phase.
  auto fits = [&](size_t i, size_t r, uint64_t h) {
    return i < cache_.Ops.size() && cache_.Hash[i] == h && (cache_.Blink[i] < 0 || cache_.Blink[i] == phase) &&
           snap.RowEqual(int(r), prev_, int(i));
  };
  std::vector<uint64_t> hash(n);
  bool same = n == cache_.Ops.size() && !cache_.Grid.Empty();
  for (size_t r = 0; r < n; r++) {
    hash[r] = rowHash(snap, int(r));
    same = same && fits(r, r, hash[r]);
  }
  if (same) {
    // Nothing changed: the whole grid's recording is replayed as it is.
    for (int8_t b : cache_.Blink) blinking_ = blinking_ || b >= 0;
    cache_.Grid.Add(ops);
    return;
  }
  // Rows that moved (a scroll) are found by their hash.
  std::unordered_multimap<uint64_t, size_t> byHash;
  byHash.reserve(cache_.Ops.size());
  for (size_t i = 0; i < cache_.Ops.size(); i++) byHash.emplace(cache_.Hash[i], i);
  std::vector<gfx::CallOp> next(n);
  std::vector<int8_t> blink(n, -1);
  gfx::Macro grid = ops.Record();
  for (size_t r = 0; r < n; r++) {
    std::optional<size_t> hit;
    if (fits(r, r, hash[r])) {
      hit = r;
    } else {
      auto [a, b] = byHash.equal_range(hash[r]);
      for (auto it = a; it != b && !hit; ++it)
        if (fits(it->second, r, hash[r])) hit = it->second;
    }
    if (hit) {
      next[r] = cache_.Ops[*hit];
      blink[r] = cache_.Blink[*hit];
    } else {
      bool before = blinking_;
      blinking_ = false;
      gfx::Macro row = ops.Record();
      drawLine(th, snap, int(r), 0, ctx);
      next[r] = row.Stop();
      if (blinking_) blink[r] = phase;
      blinking_ = before;
    }
    blinking_ = blinking_ || blink[r] >= 0;
    // Every row takes its place in the grid's list, a blank one too, so that
    // the window's damage compares row with row.
    gfx::TransformStack at = gfx::PushOffset(ops, {0, int(r) * cellH_});
    next[r].Add(ops);
  }
  cache_.Grid = grid.Stop();
  cache_.Grid.Add(ops);
  cache_.Ops = std::move(next);
  cache_.Hash = std::move(hash);
  cache_.Blink = std::move(blink);
}

void View::drawRun(const theme::Theme& th, const terminal::ScreenSnapshot& snap, const terminal::SnapCell* cells,
                   int n, int c, int r, const gfx::Context& ctx, const terminal::Style& st) {
  gfx::Ops& ops = *ctx.Ops;
  Colors col = colors(st);
  gfx::Rect R = cellRect(c, n, r);
  if (!col.BgDefault && cellPass_ != CellPass::Text) gfx::FillRect(ops, R, col.Bg);
  if (cellPass_ == CellPass::Backgrounds) return;
  terminal::DoubleHeight D = cells[0].Double;
  if (st.Blink) blinking_ = true;
  if (!st.Conceal && !(st.Blink && !blinkOn_)) {
    dots_.clear();
    for (int i = 0; i < n; i++) {
      const terminal::SnapCell& cell = cells[i];
      if (cell.Width == 0 || (!cell.Pooled() && blankCode(cell.Text))) continue;
      const terminal::CellText text = snap.Text(cell);
      if (cell.Pooled() && blankText(text)) continue;
      int G = c + i;
      if (font_ && glyphDots(dots_, G, r, text, cell)) continue;
      if (plainCell(cell)) {
        if (cell.Wide != 0) {
          drawText(th, text, col.Fg, G, ctx, 1, r, D, cell.Wide, st, true);
          continue;
        }
        // A run of plain characters is shaped as one text. A space ends it
        // (blank cells draw nothing), and so does a pair of operator
        // characters, which a font could otherwise join into a ligature.
        runText_.assign(1, char(cell.Text));
        int j = i + 1;
        for (; j < n; j++) {
          const terminal::SnapCell& next = cells[j];
          if (!plainCell(next) || next.Wide != 0 || next.Text == ' ') break;
          if (theme::IsLigaturePunct(char32_t(cells[j - 1].Text)) && theme::IsLigaturePunct(char32_t(next.Text))) break;
          runText_.push_back(char(next.Text));
        }
        drawText(th, runText_, col.Fg, G, ctx, j - i, r, D, 0, st, false);
        i = j - 1;
        continue;
      }
      int w = std::max(int(cell.Width), 1);
      if (drawShape(ops, text, cellRect(G, w, r), D, col.Fg, col.Bg)) continue;
      drawText(th, text, col.Fg, G, ctx, w, r, D, cell.Wide, st, true);
    }
    fillRects(ops, dots_, col.Fg);
  }
  int t = std::max(cellH_ / 14, 1);
  if (st.Underline && D != 1) {
    if (font_ && font_->Height > 0) {
      int u = std::max((D == 2 ? 2 * cellH_ : cellH_) / font_->Height, 1);
      gfx::FillRect(ops, {{R.Min.X, R.Max.Y - u}, R.Max}, col.Fg);
    } else {
      gfx::FillRect(ops, {{R.Min.X, R.Max.Y - 2 * t}, {R.Max.X, R.Max.Y - t}}, col.Fg);
    }
  }
  if (st.Strike) {
    int y = R.Min.Y + cellH_ / 2;
    gfx::FillRect(ops, {{R.Min.X, y}, {R.Max.X, y + t}}, col.Fg);
  }
}

const View::AsciiFace& View::asciiGlyphs(const theme::Theme& th, int variant, float px) {
  AsciiFace& a = ascii_[size_t(variant)];
  if (a.SizePx == px) return a;
  gfx::Font font{theme::TerminalMono, gfx::FontStyle::Regular, variant == 1 ? gfx::WeightBold : gfx::WeightNormal};
  a.Ascent = th.Shaper->Shape("", font, px).Ascent;
  for (int i = 0; i < 95; i++) {
    auto [face, glyph] = th.Shaper->Resolve(font, char32_t(0x20 + i));
    a.Glyph[size_t(i)] = {face, glyph, 0, 0};
    a.Advance[size_t(i)] = gfx::Advance(face, glyph, px);
  }
  a.SizePx = px;
  return a;
}

void View::drawText(const theme::Theme& th, std::string_view text, NRGBA color, int c, const gfx::Context& ctx, int n,
                    int r, terminal::DoubleHeight D, terminal::DoubleWidth W, const terminal::Style& st, bool cell) {
  gfx::Ops& ops = *ctx.Ops;
  float h = std::max(textX_, 0.01f);
  std::optional<gfx::ClipStack> clip;
  if (W != 0 || D != 0) clip.emplace(ops, gfx::RRect::Of(gfx::ToF(cellRect(c, n, r)), 0));
  float vs = D != 0 ? 2.0f : 1.0f;
  int r2 = D == 2 ? r - 1 : r;
  float hs = W != 0 ? 2 * h : h;
  int c2 = W == 2 ? c - 1 : c;
  gfx::PointF at{float(colX(c2)), float(r2 * cellH_)};
  std::optional<gfx::TransformStack> scale;
  if (hs != 1 || vs != 1) {
    scale.emplace(ops, gfx::Affine{hs, vs, at.X, at.Y});
    at = {0, 0};
  }
  float px = ctx.Metric.SpF(fontSize() * std::max(textScale_, 0.1f));
  float maxW = std::floor(float(colX(c2 + n + 2) - colX(c2)) / hs);

  bool ascii = !st.Italic && std::all_of(text.begin(), text.end(), [](char ch) { return ch >= 0x20 && ch <= 0x7E; });
  if (ascii) {
    // Printable ASCII in the monospaced face: glyphs from a table made once
    // per size, placed by their advances, as the shaper would place them.
    const AsciiFace& a = asciiGlyphs(th, st.Bold ? 1 : 0, px);
    gfx::TextOp op{{at.X, at.Y + std::ceil(a.Ascent)}, px, color, {}, std::string(text), false};
    op.Glyphs.reserve(text.size());
    float x = 0;
    for (char ch : text) {
      size_t k = size_t(ch - 0x20);
      float adv = a.Advance[k];
      if (x + adv > maxW) break;
      gfx::GlyphPos g = a.Glyph[k];
      g.X = x;
      op.Glyphs.push_back(g);
      x += adv;
    }
    ops.Add(std::move(op));
    return;
  }
  gfx::Font font{theme::TerminalMono, st.Italic ? gfx::FontStyle::Italic : gfx::FontStyle::Regular,
                 st.Bold ? gfx::WeightBold : gfx::WeightNormal};
  if (cell && (n >= 2 || base::RuneCount(text) > 1)) {
    // One cell's cluster (a letter with its marks, or a wide character):
    // shaped as a unit and kept inside its cells. A run of narrow letters
    // (italic ones come here) is not one: shaped as a wide cluster, its
    // first letter would look for a face that draws it two cells wide.
    float box = float(colX(c2 + (W != 0 ? 2 * n : n)) - colX(c2)) / hs;
    const gfx::ShapedCluster& sc = th.Shaper->ShapeCluster(text, font, px, box, n >= 2);
    if (sc.Glyphs.empty()) return;
    std::optional<gfx::TransformStack> squeeze;
    if (sc.Scale != 1) {
      squeeze.emplace(ops, gfx::Affine::Scale(at, {sc.Scale, 1}));
    }
    ops.Add(gfx::TextOp{{at.X, at.Y + std::ceil(sc.Ascent)}, px, color, sc.Glyphs, std::string(text), sc.Oblique});
    return;
  }
  gfx::ShapedLine l = th.Shaper->Shape(text, font, px, maxW);
  if (l.Glyphs.empty()) return;
  ops.Add(gfx::TextOp{{at.X, at.Y + std::ceil(l.Ascent)}, px, color, std::move(l.Glyphs), std::move(l.Text),
                      l.Oblique});
}

void View::drawCursor(const theme::Theme& th, int x, int y, const gfx::Context& ctx, const terminal::SnapCell& cell,
                      const terminal::ScreenSnapshot& snap) {
  Colors col = colors(cell.style());
  NRGBA K = snap.HasCursorColour ? toGfx(snap.CursorColour) : col.Fg;
  gfx::Rect B = cellRect(x, std::max(int(cell.Width), 1), y);
  if (focused_) {
    gfx::FillRect(*ctx.Ops, B, K);
    const terminal::CellText text = snap.Text(cell);
    if (!blankText(text)) {
      // The character in the cell's background colour on the cursor.
      terminal::SnapCell on = cell;
      on.Fg = {col.Bg.R, col.Bg.G, col.Bg.B, col.Bg.A};
      on.Bg = {K.R, K.G, K.B, K.A};
      on.FgDefault = on.BgDefault = on.Reverse = false;
      drawRun(th, snap, &on, 1, x, y, ctx, on.style());
    }
    return;
  }
  float w = float(std::max(ctx.Dp(1), 1));
  ctx.Ops->Add(gfx::StrokeRRectOp{gfx::RRect::Of(gfx::ToF(B), 0), w, K});
}

void View::drawExitBanner(const theme::Theme& th, int code, const base::Error& err, const gfx::Context& ctx) {
  int W = screenSize_.X, H = screenSize_.Y;
  std::string hint = OnReconnect ? "Enter, or Reconnect, connects again; any other key closes." : "Press any key to close.";
  std::string msg = err ? "The program ended: " + err.Text() + ". " + hint
                        : fmt::format("The program ended with exit code {}. {}", code, hint);
  int b = ctx.Dp(12) + cellH_;
  if (OnReconnect) b = std::max(b, ctx.Dp(48));
  NRGBA colour = code == 0 && !err ? theme::Accent : theme::Warning;
  gfx::Ops& ops = *ctx.Ops;
  gfx::FillRect(ops, {{0, H - b}, {W, H}}, colour);
  float fs = fontSize();
  int btnW = 0;
  if (OnReconnect) {
    btnW = ctx.Dp(120);
    gfx::TransformStack at = gfx::PushOffset(ops, {W - btnW, H - b});
    gfx::Context bc = ctx.With(gfx::Constraints::Exact({btnW, b}));
    reconnectBtn_.Layout(bc, [&](gfx::Context c) {
      gfx::FillRect(*c.Ops, {{0, 0}, {btnW, b}}, theme::Bg);
      return gfx::Align(c, gfx::Direction::Center, [&](gfx::Context c) {
        gfx::Label l = th.Label(fs, colour);
        l.Font = {theme::TerminalMono, gfx::FontStyle::Regular, gfx::WeightBold};
        l.MaxLines = 1;
        return l.Layout(c, "Reconnect");
      });
    });
  }
  gfx::TransformStack at = gfx::PushOffset(ops, {ctx.Dp(10), H - b + (b - cellH_) / 2});
  gfx::Label l = th.Label(fs, theme::Bg);
  l.Font = {theme::TerminalMono, gfx::FontStyle::Regular, gfx::WeightBold};
  l.MaxLines = 1;
  l.Layout(ctx.With({{0, 0}, {std::max(W - btnW - ctx.Dp(10), 0), cellH_}}), msg);
}

}  // namespace terminalview

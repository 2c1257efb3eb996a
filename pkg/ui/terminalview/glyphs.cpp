// Box-drawing, block and mosaic shapes, and the dots of bitmap-font glyphs.
//
// Coordinates are whole pixels of the grid; divisions of whole numbers cut
// toward zero (all sizes are positive). A rectangle runs from Min
// (included) to Max (excluded).
#include "pkg/ui/terminalview/glyphs.hpp"

#include <algorithm>
#include <cmath>
#include <optional>

#include "pkg/base/text.hpp"
#include "pkg/ui/terminalview/view.hpp"

namespace terminalview {

namespace {

// Arms (up, right, down, left) of U+2500..U+256C, one digit each, as the
// characters' Unicode names give them: 0 none, 1 light (or single),
// 2 heavy, 3 double. Dashed lines have the arms of their solid forms.
constexpr std::string_view kArms2500 =
    "0101020210102020010102021010202001010202101020200110021001200220"
    "0011001200210022110012002100220010011002200120021110121021101120"
    "2120221012202220101110122011102120212012102220220111011202110212"
    "0121012202210222110111021201120221012102220122021111111212111212"
    "2111112121212112221111221221221212222122222122220101020210102020"
    "0303303003100130033000130031003313003100330010033001300313103130"
    "3330101330313033031301310333130331013303131331313333";
static_assert(kArms2500.size() == 4 * (0x256C - 0x2500 + 1));

// The half lines and mixed lines U+2574..U+257F.
constexpr uint8_t kArms2574[12][4] = {
    {0, 0, 0, 1}, {1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 2}, {2, 0, 0, 0},
    {0, 2, 0, 0}, {0, 0, 2, 0}, {0, 2, 0, 1}, {1, 0, 2, 0}, {0, 1, 0, 2}, {2, 0, 1, 0},
};

// Quadrants of U+2596..U+259F: 8 upper left, 4 upper right, 2 lower left,
// 1 lower right.
constexpr uint8_t kQuadrants[10] = {0x02, 0x01, 0x08, 0x0B, 0x09, 0x0E, 0x0D, 0x04, 0x06, 0x07};

constexpr char32_t kSeparatedBase = 0xF5100;

// One code point from the whole of s (well-formed UTF-8), or nothing.
std::optional<char32_t> singleRune(std::string_view s) {
  const auto d = base::DecodeUTF8(s);
  if (!d.ok || d.len != s.size()) return std::nullopt;
  return d.r;
}

bool isEdgeLine(char32_t r) { return r >= 0x23B8 && r <= 0x23BD; }
bool isMosaic(char32_t r) {
  return (r >= 0x1FB00 && r <= 0x1FB3B) || (r > kSeparatedBase && r <= kSeparatedBase + 0x3F);
}
bool isDrawn(char32_t r) {
  return isEdgeLine(r) || (r >= 0x2500 && r <= 0x259F) || isMosaic(r);
}

// The width of an arm of weight a (double arms are two light strokes).
int widthOf(int a, const LineMetrics& m) { return a == 2 ? m.H : m.L; }

// How far an arm running in direction dir must pass the centre to cover a
// crossing stroke of width W laid as the arms lay it (from -(W / 2) to
// W - W / 2 about the centre): up and left arms end at its far side, right
// and down arms start at its near side.
int cover(int dir, int W) { return dir == 0 || dir == 3 ? W - W / 2 : W / 2; }

// The rectangles of one box-drawing character: at most eight strokes (four
// double arms) of at most four dashes each.
struct ArmRects {
  std::array<gfx::Rect, 32> R;
  int N = 0;
  void Add(const gfx::Rect& r) {
    if (!r.Empty() && N < int(R.size())) R[size_t(N++)] = r;
  }
};

// One arm: the stroke runs across from the centre plus off for W pixels,
// and along from the cell's edge to the centre moved by ext.
void armRect(ArmRects& out, int dir, const gfx::Rect& r, int cx, int cy, int off, int W, int ext, int dashes) {
  gfx::Rect a;
  switch (dir) {
    case 0:
      a = {{cx + off, r.Min.Y}, {cx + off + W, cy + ext}};
      break;
    case 1:
      a = {{cx - ext, cy + off}, {r.Max.X, cy + off + W}};
      break;
    case 2:
      a = {{cx + off, cy - ext}, {cx + off + W, r.Max.Y}};
      break;
    default:
      a = {{r.Min.X, cy + off}, {cx + ext, cy + off + W}};
      break;
  }
  a = a.Canon();
  if (dashes <= 0) {
    out.Add(a);
    return;
  }
  // n dashes over the whole cell, each followed by a gap of a third of its
  // slot (at least one pixel); each arm shows the part of them it covers.
  bool across = dir == 1 || dir == 3;
  int A = across ? r.Dx() : r.Dy();
  int base = across ? r.Min.X : r.Min.Y;
  for (int k = 0; k < dashes; k++) {
    int B = A * k / dashes, E = A * (k + 1) / dashes;
    int d0 = base + B, d1 = base + E - std::max(1, (E - B) / 3);
    gfx::Rect d = a;
    if (across) {
      d.Min.X = std::max(a.Min.X, d0), d.Max.X = std::min(a.Max.X, d1);
    } else {
      d.Min.Y = std::max(a.Min.Y, d0), d.Max.Y = std::min(a.Max.Y, d1);
    }
    out.Add(d);
  }
}

// Fills r less the rectangles rs[from..k): the arms meet and cross, and a
// translucent colour (faint text) must not grow darker where they do.
void fillOnce(gfx::Ops& ops, const ArmRects& rs, int from, int k, gfx::Rect r, gfx::NRGBA c) {
  for (; from < k; from++) {
    const gfx::Rect& o = rs.R[size_t(from)];
    if (o.Min.X >= r.Max.X || o.Max.X <= r.Min.X || o.Min.Y >= r.Max.Y || o.Max.Y <= r.Min.Y) continue;
    // The parts of r outside o: above, below, then left and right of it.
    int y0 = std::max(r.Min.Y, o.Min.Y), y1 = std::min(r.Max.Y, o.Max.Y);
    if (r.Min.Y < y0) fillOnce(ops, rs, from + 1, k, {r.Min, {r.Max.X, y0}}, c);
    if (y1 < r.Max.Y) fillOnce(ops, rs, from + 1, k, {{r.Min.X, y1}, r.Max}, c);
    if (r.Min.X < o.Min.X) fillOnce(ops, rs, from + 1, k, {{r.Min.X, y0}, {o.Min.X, y1}}, c);
    if (o.Max.X < r.Max.X) fillOnce(ops, rs, from + 1, k, {{o.Max.X, y0}, {r.Max.X, y1}}, c);
    return;
  }
  fill(ops, r, c);
}

void drawArms(gfx::Ops& ops, const BoxArmSet& s, const gfx::Rect& r, const LineMetrics& m, gfx::NRGBA c) {
  const auto& a = s.A;
  ArmRects rs;
  for (int i = 0; i < 4; i++) {
    if (a[i] == 0) continue;
    int prev = a[(i + 3) % 4], next = a[(i + 1) % 4], opp = a[(i + 2) % 4];
    if (a[i] != 3) {
      int W = widthOf(a[i], m);
      int ext;
      if (prev != 3 && next != 3) {
        // A straight line goes on in the opposite arm; a corner or a tee
        // passes the centre to close against the crossing arms.
        ext = 0;
        if (!opp) {
          if (prev) ext = std::max(ext, cover(i, widthOf(prev, m)));
          if (next) ext = std::max(ext, cover(i, widthOf(next, m)));
        }
      } else if (!opp && prev && next) {
        ext = m.Half - m.G;  // a stem ends at the near line of a double bar (╤)
      } else {
        ext = m.G + m.Half;  // reaches the far line of the double arm (╞)
      }
      armRect(rs, i, r, m.Cx, m.Cy, -(W / 2), W, ext, s.Dashes);
      continue;
    }
    // A double arm: one light stroke on the side of each perpendicular.
    for (int d : {(i + 3) % 4, (i + 1) % 4}) {
      int off = d == 1 || d == 2 ? m.G - m.Half : -m.G - m.Half;
      int ext;
      if (a[d] == 3) {
        ext = m.Half - m.G;
      } else if (a[d] != 0) {
        ext = -(widthOf(a[d], m) / 2);
      } else {
        int o = a[(d + 2) % 4];
        ext = o == 3 ? m.G + m.Half : o != 0 ? cover(i, widthOf(o, m)) : 0;
      }
      armRect(rs, i, r, m.Cx, m.Cy, off, m.L, ext, s.Dashes);
    }
  }
  for (int k = 0; k < rs.N; k++) fillOnce(ops, rs, 0, k, rs.R[size_t(k)], c);
}

void drawEdgeLine(gfx::Ops& ops, char32_t cp, const gfx::Rect& r, int L, gfx::NRGBA c) {
  int w = r.Dx(), h = r.Dy();
  if (cp == 0x23B8 || cp == 0x23B9) {
    int V = std::max(L, (w + 4) / 8);
    if (cp == 0x23B8) {
      fill(ops, {r.Min, {r.Min.X + V, r.Max.Y}}, c);
    } else {
      fill(ops, {{r.Max.X - V, r.Min.Y}, r.Max}, c);
    }
    return;
  }
  static constexpr int kScan[4] = {1, 3, 7, 9};
  int s = kScan[cp - 0x23BA];
  int T = std::max(L, (h + 5) / 10);
  int y = r.Min.Y + (s - 1) * (h - T) / 8;
  fill(ops, {{r.Min.X, y}, {r.Max.X, y + T}}, c);
}

void drawArc(gfx::Ops& ops, char32_t cp, const gfx::Rect& r, int L, gfx::NRGBA c) {
  float o = L % 2 == 1 ? 0.5f : 0;
  float cx = float(r.Min.X + r.Dx() / 2) + o, cy = float(r.Min.Y + r.Dy() / 2) + o;
  bool fromBottom = cp == 0x256D || cp == 0x256E;  // ╭ ╮
  bool toRight = cp == 0x256D || cp == 0x2570;     // ╭ ╰
  gfx::Path p;
  p.MoveTo({cx, float(fromBottom ? r.Max.Y : r.Min.Y)})
      .QuadTo({cx, cy}, {float(toRight ? r.Max.X : r.Min.X), cy});
  ops.Add(gfx::StrokePathOp{std::move(p), float(L), c});
}

void drawDiagonal(gfx::Ops& ops, char32_t cp, const gfx::Rect& r, int L, gfx::NRGBA c) {
  gfx::PointF tl = gfx::ToF(r.Min), br = gfx::ToF(r.Max);
  gfx::PointF tr{br.X, tl.Y}, bl{tl.X, br.Y};
  if (cp == 0x2571 || cp == 0x2573) ops.Add(gfx::StrokePathOp{gfx::Path().MoveTo(tr).LineTo(bl), float(L), c});
  if (cp == 0x2572 || cp == 0x2573) ops.Add(gfx::StrokePathOp{gfx::Path().MoveTo(tl).LineTo(br), float(L), c});
}

void drawBlock(gfx::Ops& ops, char32_t cp, const gfx::Rect& r, gfx::NRGBA fg, gfx::NRGBA bg) {
  int x0 = r.Min.X, y0 = r.Min.Y, x1 = r.Max.X, y1 = r.Max.Y, w = r.Dx(), h = r.Dy();
  auto X = [&](int k) { return x0 + w * k / 8; };
  auto Y = [&](int k) { return y0 + h * k / 8; };
  if (cp == 0x2580) {
    fill(ops, {{x0, y0}, {x1, Y(4)}}, fg);
  } else if (cp >= 0x2581 && cp <= 0x2588) {
    int k = int(cp - 0x2580);
    fill(ops, {{x0, Y(8 - k)}, {x1, y1}}, fg);
  } else if (cp >= 0x2589 && cp <= 0x258F) {
    int k = 8 - int(cp - 0x2588);
    fill(ops, {{x0, y0}, {X(k), y1}}, fg);
  } else if (cp == 0x2590) {
    fill(ops, {{X(4), y0}, {x1, y1}}, fg);
  } else if (cp >= 0x2591 && cp <= 0x2593) {
    // Shades are solid mixes of the two colours, not dither patterns.
    fill(ops, r, mix(bg, fg, 0.25f * float(cp - 0x2590)));
  } else if (cp == 0x2594) {
    fill(ops, {{x0, y0}, {x1, Y(1)}}, fg);
  } else if (cp == 0x2595) {
    fill(ops, {{X(7), y0}, {x1, y1}}, fg);
  } else if (cp >= 0x2596 && cp <= 0x259F) {
    uint8_t q = kQuadrants[cp - 0x2596];
    int mx = X(4), my = Y(4);
    if (q & 8) fill(ops, {{x0, y0}, {mx, my}}, fg);
    if (q & 4) fill(ops, {{mx, y0}, {x1, my}}, fg);
    if (q & 2) fill(ops, {{x0, my}, {mx, y1}}, fg);
    if (q & 1) fill(ops, {{mx, my}, {x1, y1}}, fg);
  }
}

// Six blocks in two columns and three rows; separated blocks leave a gap
// on the right of and below each.
void drawMosaic(gfx::Ops& ops, int pattern, bool separated, const gfx::Rect& r, gfx::NRGBA c) {
  int w = r.Dx(), h = r.Dy();
  int gx = separated ? std::max(1, w / 8) : 0;
  int gy = separated ? std::max(1, h / 10) : 0;
  for (int i = 0; i < 6; i++) {
    if (!(pattern & (1 << i))) continue;
    int col = i % 2, row = i / 2;
    fill(ops,
         {{r.Min.X + col * w / 2, r.Min.Y + row * h / 3},
          {r.Min.X + (col + 1) * w / 2 - gx, r.Min.Y + (row + 1) * h / 3 - gy}},
         c);
  }
}

}  // namespace

char32_t drawnRune(std::string_view text) {
  std::optional<char32_t> r = singleRune(text);
  return r && isDrawn(*r) ? *r : 0;
}

LineMetrics boxMetrics(const gfx::Rect& r) {
  int h = r.Dy();
  LineMetrics m;
  m.L = std::max((h + 9) / 18, 1);
  m.H = std::max(m.L + 1, 2 * m.L);
  m.Half = m.L / 2;
  m.G = m.L + m.Half + 1;
  m.Cx = r.Min.X + r.Dx() / 2;
  m.Cy = r.Min.Y + h / 2;
  return m;
}

BoxArmSet boxArms(char32_t r) {
  BoxArmSet s;
  if (r >= 0x2500 && r <= 0x256C) {
    size_t i = size_t(r - 0x2500) * 4;
    for (size_t k = 0; k < 4; k++) s.A[k] = uint8_t(kArms2500[i + k] - '0');
    s.Ok = true;
  } else if (r >= 0x2574 && r <= 0x257F) {
    for (size_t k = 0; k < 4; k++) s.A[k] = kArms2574[r - 0x2574][k];
    s.Ok = true;
  } else {
    return s;
  }
  if (r >= 0x2504 && r <= 0x2507) {
    s.Dashes = 3;
  } else if (r >= 0x2508 && r <= 0x250B) {
    s.Dashes = 4;
  } else if (r >= 0x254C && r <= 0x254F) {
    s.Dashes = 2;
  }
  return s;
}

int sextantPattern(char32_t r) {
  int p = int(r - 0x1FB00) + 1;
  if (p >= 21) p++;
  if (p >= 42) p++;
  return p;
}

gfx::NRGBA mix(gfx::NRGBA a, gfx::NRGBA b, float t) {
  auto ch = [t](uint8_t x, uint8_t y) {
    float v = float(x) + (float(y) - float(x)) * t + 0.5f;
    return uint8_t(std::clamp(std::trunc(v), 0.0f, 255.0f));
  };
  return {ch(a.R, b.R), ch(a.G, b.G), ch(a.B, b.B), ch(a.A, b.A)};
}

void fill(gfx::Ops& ops, const gfx::Rect& r, gfx::NRGBA c) {
  if (r.Min.X >= r.Max.X || r.Min.Y >= r.Max.Y) return;
  gfx::FillRect(ops, r, c);
}

bool drawBox(gfx::Ops& ops, std::string_view text, const gfx::Rect& r, gfx::NRGBA fg, gfx::NRGBA bg) {
  char32_t cp = drawnRune(text);
  if (cp == 0) return false;
  if (cp > kSeparatedBase && cp <= kSeparatedBase + 0x3F) {
    drawMosaic(ops, int(cp - kSeparatedBase), true, r, fg);
  } else if (cp >= 0x1FB00 && cp <= 0x1FB3B) {
    drawMosaic(ops, sextantPattern(cp), false, r, fg);
  } else if (cp >= 0x2580) {
    drawBlock(ops, cp, r, fg, bg);
  } else {
    LineMetrics m = boxMetrics(r);
    if (isEdgeLine(cp)) {
      drawEdgeLine(ops, cp, r, m.L, fg);
    } else if (cp >= 0x256D && cp <= 0x2570) {
      drawArc(ops, cp, r, m.L, fg);
    } else if (cp >= 0x2571 && cp <= 0x2573) {
      drawDiagonal(ops, cp, r, m.L, fg);
    } else {
      drawArms(ops, boxArms(cp), r, m, fg);
    }
  }
  return true;
}

bool drawShape(gfx::Ops& ops, std::string_view text, const gfx::Rect& cell, terminal::DoubleHeight D, gfx::NRGBA fg,
               gfx::NRGBA bg) {
  if (drawnRune(text) == 0) return false;
  if (D != 1 && D != 2) return drawBox(ops, text, cell, fg, bg);
  // Half of the shape of a cell twice as high, cut to this cell.
  int h = cell.Dy();
  gfx::Rect big = D == 1 ? gfx::Rect{cell.Min, {cell.Max.X, cell.Min.Y + 2 * h}}
                         : gfx::Rect{{cell.Min.X, cell.Min.Y - h}, cell.Max};
  gfx::ClipStack clip = gfx::PushClip(ops, cell);
  return drawBox(ops, text, big, fg, bg);
}

bool View::glyphDots(std::vector<Dot>& dots, int col, int row, std::string_view text, const terminal::SnapCell& cell) {
  if (!font_ || font_->Width <= 0 || font_->Height <= 0) return false;
  auto masks = font_->Glyph(text);
  if (!masks) return false;
  int c0 = col, c1 = col + 1, r0 = row, r1 = row + 1;
  if (cell.Wide == 1) c1 = col + 2;
  if (cell.Wide == 2) c0 = col - 1;
  if (cell.Double == 1) r1 = row + 2;
  if (cell.Double == 2) r0 = row - 1;
  int bx = colX(c0), BW = colX(c1) - bx;
  int by = r0 * cellH_, BH = (r1 - r0) * cellH_;
  int FW = font_->Width, FH = font_->Height;
  gfx::Rect own = cellRect(col, 1, row);
  int j = 0;
  for (uint16_t m : *masks) {
    if (j >= FH) break;
    int y0 = by + j * BH / FH, y1 = by + (j + 1) * BH / FH;
    j++;
    if (m == 0 || y0 >= own.Max.Y || y1 <= own.Min.Y) continue;
    // Dot a is bit FW - 1 - a; a mask holds 16 dots at most.
    auto set = [&](int a) { int s = FW - 1 - a; return s < 16 && (m >> s & 1) != 0; };
    for (int a = 0; a < FW;) {
      if (!set(a)) {
        a++;
        continue;
      }
      int b = a + 1;
      while (b < FW && set(b)) b++;
      gfx::Rect d{{std::max(bx + a * BW / FW, own.Min.X), std::max(y0, own.Min.Y)},
                  {std::min(bx + b * BW / FW, own.Max.X), std::min(y1, own.Max.Y)}};
      if (!d.Empty()) dots.push_back({d});
      a = b;
    }
  }
  return true;
}

}  // namespace terminalview

/*
 * Turns host bytes into a bounded list of strokes and texts, and answers status and graphic-input
 * reports. byte() routes each byte: an open control sequence takes it first, then a pending
 * escape, then the mode-changing controls, and the rest goes to the handler of the current mode.
 * The handlers share one beam position in address units, and stroke() turns it into fractions with
 * y flipped. Reports leave either through `reply`, which escape() fills, or as the result of the
 * graphic-input calls.
 */
#include "pkg/terminal/graphics/tektronix.hpp"

#include <algorithm>
#include <cmath>

namespace terminal::graphics {

namespace {

// Line styles as alternating drawn and skipped lengths, starting drawn.
struct DashPattern {
  int n;
  int len[4];
  int total;
};
// Each total must equal the sum of its lengths (96 + 32 + 16 + 32 = 176): line() takes `dash`
// modulo the total and then searches for the run that holds it, which would leave the array if the
// sum fell short.
constexpr DashPattern tekDashes[5] = {
    {0, {}, 0},                    // solid
    {2, {16, 48}, 64},             // dotted
    {4, {96, 32, 16, 32}, 176},    // dash-dot
    {2, {64, 48}, 112},            // short dash
    {2, {192, 48}, 240},           // long dash
};

// Widths are fractions of a character cell's height; the SVG export multiplies them by 89.14, so
// 0.075 becomes about 6.7 units.
constexpr float tekLineWidth = 0.075f;
constexpr float tekDotWidth = 0.12f;
constexpr float tekPointWidth = 0.15f;
constexpr float tekDefocus = 2.2f;

}  // namespace

void tek::reset() {
  zaxis = 0;
  on = false;
  mode = tekMode::alpha;
  esc = false;
  csi.clear();
  inCS = false;
  hiY = hiX = 0;
  nlo60 = 0;
  x = 0;
  // y is the bottom of the character cell, so the top line stands at 3120 - 89 = 3031.
  y = tekHeight - tekCharSizes[0].h;
  dark = pen = false;
  style = 0;
  dash = 0;
  size = 0;
  strokes.clear();
  texts.clear();
  gin = false;
  ginX = ginY = 0;
  reply.clear();
  // No beam position is -1, so the next character has to start a new text.
  runAt = -1;
  runY = runS = 0;
}

void tek::setOn(bool v) {
  on = v;
  // A half-received sequence is dropped, otherwise it would swallow the first bytes after the mode
  // is entered again.
  esc = false;
  inCS = false;
  if (!v) gin = false;
}

bool tek::byte(uint8_t b) {
  if (inCS) {
    if (csi.size() <= tekMaxCSI) csi.push_back(static_cast<char>(b));
    // A byte from 0x40 to 0x7E ends the sequence and is part of csi. Without one, the 33rd byte
    // pushes the size past tekMaxCSI and ends it too, and later bytes are handled normally.
    if ((b >= 0x40 && b <= 0x7E) || csi.size() > tekMaxCSI) {
      inCS = false;
      return csi == "?38l";
    }
    return false;
  }
  if (esc) {
    // Cleared before the call because escape() sets it again for ESC ESC.
    esc = false;
    return escape(b);
  }
  switch (b) {
    case 13:
      mode = tekMode::alpha;
      x = 0;
      runAt = -1;
      return false;
    case 27: esc = true; return false;
    case 28:
      mode = tekMode::point;
      dark = false;
      nlo60 = 0;
      return false;
    case 29:
      mode = tekMode::graph;
      // The next address only moves the beam; coord() clears the flag once it has.
      dark = true;
      nlo60 = 0;
      return false;
    case 30:
      mode = tekMode::incremental;
      pen = false;
      return false;
    case 31:
      mode = tekMode::alpha;
      runAt = -1;
      return false;
    default: break;
  }
  switch (mode) {
    case tekMode::alpha: alpha(b); break;
    case tekMode::graph:
    case tekMode::point: coord(b); break;
    case tekMode::incremental: incremental(b); break;
  }
  return false;
}

bool tek::escape(uint8_t b) {
  switch (b) {
    case 3: return true;
    case 5: reply = statusReport(); return false;
    case 12: page(); return false;
    case 26:
      gin = true;
      ginX = x;
      ginY = y;
      return false;
    case 27: esc = true; return false;
    case '8':
    case '9':
    case ':':
    case ';': size = b - 0x38; return false;
    case '[':
      inCS = true;
      csi.clear();
      return false;
    default: break;
  }
  if (b >= 0x60 && b <= 0x7F) {
    // The low three bits choose the line style and the next two the beam: 'a' (0x61) is style 1
    // with a normal beam, 'h' (0x68) style 0 defocused. Styles 5 to 7 fall back to solid, which
    // keeps `style` inside tekDashes.
    if ((b & 7) <= 4) {
      style = b & 7;
      dash = 0;
    } else {
      style = 0;
    }
    zaxis = (b >> 3) & 3;
    if (zaxis == 3) zaxis = 0;
  }
  return false;
}

void tek::alpha(uint8_t b) {
  const auto [w, h] = tekCharSizes[size];
  const int top = tekHeight - h;
  switch (b) {
    case 8:
      x = std::max(x - w, 0);
      runAt = -1;
      return;
    case 9:
      x = std::min(x + w, tekWidth - w);
      runAt = -1;
      return;
    case 10:
      y -= h;
      if (y < 0) y = top;
      runAt = -1;
      return;
    case 11:
      y += h;
      if (y > top) y = 0;
      runAt = -1;
      return;
    default: break;
  }
  if (b < 0x20 || b > 0x7E) return;
  // The wrap waits for a character that no longer fits: 74 cells end at 4070, and 4070 + 55
  // exceeds 4096, so the 75th moves down. That can take y below 0, hence the check after it.
  if (x + w > tekWidth) {
    x = 0;
    y -= h;
    runAt = -1;
  }
  if (y < 0) y = top;
  NRGBA c = beamColor();
  // The last text grows only if the beam stands exactly at its end with the same line, size and
  // colour. The colour is compared here because a beam change does not reset runAt.
  if (x == runAt && y == runY && size == runS && !texts.empty() && texts.back().Color == c) {
    texts.backForWrite().S.push_back(static_cast<char>(b));
  } else if (texts.size() < tekMaxTexts) {
    texts.push_back(GraphicText{tekX(x), tekY(y + h), static_cast<float>(w) / tekWidth,
                                static_cast<float>(h) / tekHeight, std::string(1, static_cast<char>(b)), c});
    runY = y;
    runS = size;
  } else {
    // The text list is full: the character is dropped, and the next one
    // must not extend the last text kept, which stands elsewhere.
    x += w;
    runAt = -1;
    return;
  }
  x += w;
  runAt = x;
}

void tek::coord(uint8_t b) {
  if (b >= 0x20 && b <= 0x3F) {
    // A high byte means Y until a low byte has arrived, and X after that. Both stay in force, so a
    // later address may leave them out.
    if (nlo60 == 0) hiY = b & 31;
    else hiX = b & 31;
    return;
  }
  if (b >= 0x60 && b <= 0x7F) {
    // Of three or more low bytes the last two count, which also keeps the index inside lo60.
    if (nlo60 == 2) {
      lo60[0] = lo60[1];
      nlo60 = 1;
    }
    lo60[nlo60++] = b & 31;
    return;
  }
  if (b < 0x40 || b > 0x5F) return;
  int loY = 0, extra = 0;
  if (nlo60 == 1) {
    loY = lo60[0];
  } else if (nlo60 == 2) {
    extra = lo60[0];
    loY = lo60[1];
  }
  nlo60 = 0;
  // With high Y 6, extra 15, low Y 3, high X 8 and low X 0, X is 1024 + 0 + 3 = 1027 and Y is 768
  // + 12 + 3 = 783. Y could reach 4095, so it is cut to 3119.
  int X = std::min(hiX * 128 + (b & 31) * 4 + (extra & 3), tekWidth - 1);
  int Y = std::min(hiY * 128 + loY * 4 + ((extra >> 2) & 3), tekHeight - 1);
  if (mode == tekMode::point) {
    point(X, Y);
  } else if (dark) {
    x = X;
    y = Y;
    dash = 0;
    dark = false;
  } else {
    line(X, Y);
  }
}

void tek::incremental(uint8_t b) {
  if (b == ' ') {
    pen = false;
    return;
  }
  if (b == 'P') {
    pen = true;
    return;
  }
  // The low four bits are directions: 'A' (0x41) steps right, 'D' up, 'E' (0x45) right and up, 'J'
  // (0x4A) left and down.
  if (b < 'A' || b > 'J') return;
  int nx = x, ny = y;
  if (b & 0x01) nx += 4;
  if (b & 0x02) nx -= 4;
  if (b & 0x04) ny += 4;
  if (b & 0x08) ny -= 4;
  nx = std::clamp(nx, 0, tekWidth - 1);
  ny = std::clamp(ny, 0, tekHeight - 1);
  if (pen) {
    line(nx, ny);
  } else {
    x = nx;
    y = ny;
  }
}

void tek::line(int X, int Y) {
  const int x0 = x, y0 = y;
  // The beam moves before any return, so it is right even when nothing gets stored.
  x = X;
  y = Y;
  const DashPattern& pat = tekDashes[style];
  if (pat.n == 0) {
    if (X == x0 && Y == y0) {
      stroke(x0, y0, std::min(x0 + 2, tekWidth - 1), y0, tekDotWidth);
    } else {
      stroke(x0, y0, X, Y, tekLineWidth);
    }
    return;
  }
  const double dx = X - x0, dy = Y - y0;
  const double L = std::sqrt(dx * dx + dy * dy);
  if (L == 0) return;
  // Walk the vector through the pattern; the pattern continues across
  // connected vectors because `dash` carries over (kept modulo the
  // pattern's length so that it cannot grow without bound).
  double walked = 0;
  while (walked < L) {
    // Finds the run holding the pattern position. Dotted at 20: the first run ends at 16, the
    // second at 64, so 44 skipped units remain. Even runs are drawn.
    int64_t p = dash % pat.total;
    int i = 0, run = pat.len[0];
    while (run <= p) run += pat.len[++i];
    double r = static_cast<double>(run - p);
    double step = std::min(r, L - walked);
    // The last step lands on L itself, so rounding cannot leave a sliver that keeps the loop
    // going.
    double next = step == L - walked ? L : walked + step;
    if (i % 2 == 0) {
      stroke(x0 + static_cast<int>(walked * dx / L), y0 + static_cast<int>(walked * dy / L),
             x0 + static_cast<int>(next * dx / L), y0 + static_cast<int>(next * dy / L), tekLineWidth);
    }
    // Runs end on whole units, so only a vector's last step can be fractional; it is rounded up to
    // keep `dash` whole.
    dash = (dash + static_cast<int64_t>(std::ceil(step))) % pat.total;
    walked = next;
  }
}

void tek::point(int X, int Y) {
  x = X;
  y = Y;
  stroke(X, Y, std::min(X + 3, tekWidth - 1), Y, tekPointWidth);
}

void tek::stroke(int x0, int y0, int x1, int y1, float width) {
  if (strokes.size() >= tekMaxStrokes) return;
  if (zaxis == 1) width *= tekDefocus;
  strokes.push_back(Stroke{tekX(x0), tekY(y0), tekX(x1), tekY(y1), beamColor(), width});
}

void tek::page() {
  // Swap with empty vectors so a huge plot's memory is returned at once.
  strokes.clear();
  texts.clear();
  runAt = -1;
  x = 0;
  y = tekHeight - tekCharSizes[size].h;
  mode = tekMode::alpha;
}

NRGBA tek::beamColor() const {
  NRGBA c = tekInk;
  if (zaxis == 1) c.A = 0x99;
  else if (zaxis == 2) c.A = 0x80;
  return c;
}

std::pair<uint8_t, uint8_t> tek::address(int v) {
  // Reports carry ten bits, so the lowest two are lost: 3119 / 4 = 779 = 24 * 32 + 11, sent as
  // "8+".
  int a = std::clamp(v, 0, tekWidth - 1) / 4;
  return {static_cast<uint8_t>(0x20 + (a >> 5)), static_cast<uint8_t>(0x20 + (a & 31))};
}

namespace {
void appendAddress(std::string& s, int v) {
  auto [hi, lo] = tek::address(v);
  s.push_back(static_cast<char>(hi));
  s.push_back(static_cast<char>(lo));
}
}  // namespace

std::string tek::statusReport() {
  std::string s;
  // While graphic input waits, the answer has no status byte and ends the request.
  if (gin) {
    gin = false;
    mode = tekMode::alpha;
    appendAddress(s, ginX);
    appendAddress(s, ginY);
  } else {
    s.push_back(mode == tekMode::alpha ? '5' : '9');
    appendAddress(s, x);
    appendAddress(s, y);
  }
  s.push_back('\r');
  return s;
}

std::string tek::ginReport(uint8_t key) {
  std::string s(1, static_cast<char>(key));
  appendAddress(s, ginX);
  appendAddress(s, ginY);
  s.push_back('\r');
  gin = false;
  return s;
}

std::optional<std::string> tek::ginKey(Key k, Mod m) {
  const int step = (m & ModShift) ? 128 : 16;
  switch (k) {
    case KeyEnter: return ginReport('\r');
    case KeyEscape: gin = false; break;
    case KeyUp: ginY = std::min(ginY + step, tekHeight - 1); break;
    case KeyDown: ginY = std::max(ginY - step, 0); break;
    case KeyLeft: ginX = std::max(ginX - step, 0); break;
    case KeyRight: ginX = std::min(ginX + step, tekWidth - 1); break;
    default: break;
  }
  return std::nullopt;
}

std::optional<std::string> tek::ginText(std::string_view s) {
  if (s.empty() || static_cast<uint8_t>(s[0]) >= 128) return std::nullopt;
  return ginReport(static_cast<uint8_t>(s[0]));
}

void tek::ginMove(float fx, float fy) {
  // Compare in floating point before converting: a pointer far outside the
  // plot must not overflow the integer conversion.
  float gx = std::clamp(4096.0f * fx, 0.0f, 4095.0f);
  float gy = std::clamp(3120.0f * (1 - fy), 0.0f, 3119.0f);
  // std::clamp passes NaN through, and converting NaN to int is undefined.
  if (std::isnan(gx)) gx = 0;
  if (std::isnan(gy)) gy = 0;
  ginX = static_cast<int>(gx);
  ginY = static_cast<int>(gy);
}

std::optional<std::string> tek::ginPointer(float fx, float fy, MouseKind kind, int button) {
  ginMove(fx, fy);
  if (kind != MousePress) return std::nullopt;
  return ginReport(button <= 0 ? 'l' : button == 1 ? 'm' : 'r');
}

std::vector<Graphic> tek::graphics() const {
  std::vector<Graphic> out;
  out.reserve(gin ? 2 : 1);
  Graphic plot;
  plot.Strokes = strokes;
  plot.Texts = texts;
  out.push_back(std::move(plot));
  if (gin) {
    Graphic cross;
    cross.Z = 1000;
    float cy = tekY(ginY), cx = tekX(ginX);
    cross.Strokes = {Stroke{0, cy, 1, cy, tekInk, tekLineWidth}, Stroke{cx, 0, cx, 1, tekInk, tekLineWidth}};
    out.push_back(std::move(cross));
  }
  return out;
}

}  // namespace terminal::graphics

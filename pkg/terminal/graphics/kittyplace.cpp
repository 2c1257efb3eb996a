// Kitty Unicode placeholders: cells holding U+10EEEE whose foreground
// colour names the image, whose underline colour names the placement and
// whose combining diacritics name the image cell shown. They are found in
// the screen and (once per line) in the scrollback, grouped into
// rectangles, and drawn as the matching pieces of the image fitted into its
// virtual placement's box.
#include <algorithm>
#include <array>
#include <unordered_map>

#include "pkg/terminal/graphics/kitty.hpp"
#include "pkg/vt/engine.hpp"
#include "pkg/vt/utf8.hpp"

namespace terminal::graphics {

namespace {

// The protocol's row/column diacritics in ascending order as ranges of
// code points; a diacritic's value is its place in the expanded list.
constexpr std::pair<char32_t, char32_t> diacriticRanges[] = {
    {0x305, 0x305},     {0x30D, 0x30E},     {0x310, 0x310},     {0x312, 0x312},     {0x33D, 0x33F},
    {0x346, 0x346},     {0x34A, 0x34C},     {0x350, 0x352},     {0x357, 0x357},     {0x35B, 0x35B},
    {0x363, 0x36F},     {0x483, 0x487},     {0x592, 0x595},     {0x597, 0x599},     {0x59C, 0x5A1},
    {0x5A8, 0x5A9},     {0x5AB, 0x5AC},     {0x5AF, 0x5AF},     {0x5C4, 0x5C4},     {0x610, 0x617},
    {0x657, 0x65B},     {0x65D, 0x65E},     {0x6D6, 0x6DC},     {0x6DF, 0x6E2},     {0x6E4, 0x6E4},
    {0x6E7, 0x6E8},     {0x6EB, 0x6EC},     {0x730, 0x730},     {0x732, 0x733},     {0x735, 0x736},
    {0x73A, 0x73A},     {0x73D, 0x73D},     {0x73F, 0x741},     {0x743, 0x743},     {0x745, 0x745},
    {0x747, 0x747},     {0x749, 0x74A},     {0x7EB, 0x7F1},     {0x7F3, 0x7F3},     {0x816, 0x819},
    {0x81B, 0x823},     {0x825, 0x827},     {0x829, 0x82D},     {0x951, 0x951},     {0x953, 0x954},
    {0xF82, 0xF83},     {0xF86, 0xF87},     {0x135D, 0x135F},   {0x17DD, 0x17DD},   {0x193A, 0x193A},
    {0x1A17, 0x1A17},   {0x1A75, 0x1A7C},   {0x1B6B, 0x1B6B},   {0x1B6D, 0x1B73},   {0x1CD0, 0x1CD2},
    {0x1CDA, 0x1CDB},   {0x1CE0, 0x1CE0},   {0x1DC0, 0x1DC1},   {0x1DC3, 0x1DC9},   {0x1DCB, 0x1DCC},
    {0x1DD1, 0x1DE6},   {0x1DFE, 0x1DFE},   {0x20D0, 0x20D1},   {0x20D4, 0x20D7},   {0x20DB, 0x20DC},
    {0x20E1, 0x20E1},   {0x20E7, 0x20E7},   {0x20E9, 0x20E9},   {0x20F0, 0x20F0},   {0x2CEF, 0x2CF1},
    {0x2DE0, 0x2DFF},   {0xA66F, 0xA66F},   {0xA67C, 0xA67D},   {0xA6F0, 0xA6F1},   {0xA8E0, 0xA8F1},
    {0xAAB0, 0xAAB0},   {0xAAB2, 0xAAB3},   {0xAAB7, 0xAAB8},   {0xAABE, 0xAABF},   {0xAAC1, 0xAAC1},
    {0xFE20, 0xFE26},   {0x10A0F, 0x10A0F}, {0x10A38, 0x10A38}, {0x1D185, 0x1D189}, {0x1D1AA, 0x1D1AD},
    {0x1D242, 0x1D244},
};

constexpr size_t diacriticCount = 297;

constexpr std::array<char32_t, diacriticCount> expandDiacritics() {
  std::array<char32_t, diacriticCount> out{};
  size_t n = 0;
  for (auto [a, b] : diacriticRanges) {
    for (char32_t c = a; c <= b; c++) out[n++] = c;
  }
  return out;
}
constexpr auto diacritics = expandDiacritics();
static_assert(diacritics.back() == 0x1D244, "the protocol's list holds 297 diacritics");

constexpr std::string_view placeholderUTF8 = "\xF4\x8E\xBB\xAE";  // U+10EEEE, the placeholder

// The number a colour carries: 0 for the default colour, the index of a
// basic or palette colour, 24-bit RGB for a direct colour.
uint32_t colorNumber(vt::Color c) {
  switch (c.kind()) {
    case vt::ColorKind::Default: return 0;
    case vt::ColorKind::Basic:
    case vt::ColorKind::Palette: return uint32_t(c.index());
    case vt::ColorKind::RGB: return uint32_t(c.r()) << 16 | uint32_t(c.g()) << 8 | c.b();
  }
  return 0;
}

}  // namespace

int placeholderDiacritic(char32_t cp) {
  auto it = std::lower_bound(diacritics.begin(), diacritics.end(), cp);
  if (it == diacritics.end() || *it != cp) return -1;
  return int(it - diacritics.begin());
}

char32_t placeholderDiacriticFor(int value) {
  return value >= 0 && size_t(value) < diacriticCount ? diacritics[size_t(value)] : 0;
}

std::optional<ph> placeholderOf(const vt::Cell* cell, const ph* prev) {
  if (!cell || !cell->text.starts_with(placeholderUTF8)) return std::nullopt;
  int64_t d[3] = {0, 0, 0};
  int nd = 0;
  std::string_view rest = std::string_view(cell->text).substr(placeholderUTF8.size());
  while (!rest.empty() && nd < 3) {
    auto [cp, len] = vt::DecodeOne(rest);
    rest.remove_prefix(len);
    if (const int v = placeholderDiacritic(cp); v >= 0) d[nd++] = v;
  }
  ph p;
  p.id = colorNumber(cell->style.fg);
  p.place = colorNumber(cell->style.underline_color);
  // Missing diacritics continue the cell to the left when it shows the same
  // image and placement.
  const bool match = prev && prev->id == p.id && prev->place == p.place;
  switch (nd) {
    case 0:
      if (match) {
        p.row = prev->row;
        p.col = prev->col + 1;
        p.msb = prev->msb;
      }
      break;
    case 1:
      p.row = d[0];
      if (match && prev->row == d[0]) {
        p.col = prev->col + 1;
        p.msb = prev->msb;
      }
      break;
    case 2:
      p.row = d[0];
      p.col = d[1];
      if (match && prev->row == d[0] && prev->col == d[1] - 1) p.msb = prev->msb;
      break;
    default:
      p.row = d[0];
      p.col = d[1];
      p.msb = uint32_t(d[2]);
      break;
  }
  return p;
}

std::vector<phCell> KittyGraphics::placeholderLine(const vt::Engine& e, bool scrollback, size_t index, int width) {
  std::vector<phCell> out;
  std::optional<ph> prev;
  for (int x = 0; x < width; x++) {
    const std::optional<vt::Cell> c = scrollback ? e.ScrollbackCell(x, index) : e.GetCell(x, int(index));
    prev = placeholderOf(c ? &*c : nullptr, prev ? &*prev : nullptr);
    if (prev) out.push_back(phCell{x, *prev});
  }
  return out;
}

std::vector<phRun> KittyGraphics::placeholderRuns() {
  std::vector<phRun> result;
  if (state_.virt.empty()) return result;  // sessions without placeholders pay nothing

  // Every cell is read from the engine in one pass under its read lock;
  // the scan calls nothing else of the emulation.
  std::vector<std::pair<int64_t, const std::vector<phCell>*>> rows;
  std::vector<std::vector<phCell>> screenRows;
  const int64_t dropped = layer_.layer().dropped;
  cells_([&](const vt::Engine& e) {
    if (!e.AltScreen()) {
      const int64_t sb = int64_t(e.ScrollbackLen());
      const int64_t end = sb + dropped;
      if (!phHist_ || end < phHist_->scanned) phHist_ = History{{}, dropped};
      History& h = *phHist_;
      for (int64_t abs = std::max(h.scanned, dropped); abs < end; abs++) {
        const size_t i = size_t(abs - dropped);
        auto line = placeholderLine(e, true, i, e.ScrollbackWidth(i));
        if (line.empty()) continue;
        h.cells += line.size();
        h.lines[abs] = std::move(line);
      }
      h.scanned = end;
      // Lines that left the scrollback go, and the oldest beyond the cap.
      while (!h.lines.empty() && (h.lines.begin()->first < dropped || h.cells > kittyMaxHistoryCells)) {
        h.cells -= h.lines.begin()->second.size();
        h.lines.erase(h.lines.begin());
      }
      for (const auto& [abs, cells] : phHist_->lines) rows.emplace_back(abs - dropped - sb, &cells);
    }
    const int width = e.Cols(), height = e.Rows();
    screenRows.reserve(size_t(std::max(height, 0)));  // no reallocation: rows points into it
    for (int y = 0; y < height; y++) {
      screenRows.push_back(placeholderLine(e, false, size_t(y), width));
      if (!screenRows.back().empty()) rows.emplace_back(y, &screenRows.back());
    }
  });

  // The runs of each line: cells that continue the run to their left.
  std::vector<std::vector<phRun>> lineRuns(rows.size());
  for (size_t k = 0; k < rows.size(); k++) {
    const int64_t y = rows[k].first;
    std::vector<phRun>& line = lineRuns[k];
    for (const phCell& c : *rows[k].second) {
      const uint32_t full = c.p.msb << 24 | c.p.id;
      if (!line.empty()) {
        phRun& last = line.back();
        if (last.id == full && last.place == c.p.place && last.row == c.p.row && c.p.col == last.col + last.n &&
            c.x == last.x + last.n) {
          last.n++;
          continue;
        }
      }
      line.push_back(phRun{full, c.p.place, c.p.row, c.p.col, 1, c.x, y, 1});
    }
  }
  // At most kittyMaxPlaceholderRuns runs, the newest lines kept.
  size_t first = rows.size(), total = 0;
  while (first > 0 && total + lineRuns[first - 1].size() <= kittyMaxPlaceholderRuns) total += lineRuns[--first].size();

  // A run continues one that ends on the line just above with the same
  // image, placement, columns and image cells. Only runs ending on the
  // previous line can match, and on one line no two share a column, so a
  // table of those finds the one the whole result would.
  struct OpenKey {
    uint32_t id, place;
    int x;
    int64_t n, col, nextRow;
    bool operator==(const OpenKey&) const = default;
  };
  struct OpenHash {
    size_t operator()(const OpenKey& k) const {
      uint64_t h = k.id * 0x9E3779B97F4A7C15ull;
      for (uint64_t v : {uint64_t(k.place), uint64_t(uint32_t(k.x)), uint64_t(k.n), uint64_t(k.col), uint64_t(k.nextRow)}) {
        h = (h ^ v) * 0x100000001B3ull;
      }
      return size_t(h ^ (h >> 29));
    }
  };
  std::unordered_map<OpenKey, size_t, OpenHash> open, next;
  int64_t openY = INT64_MIN;
  result.reserve(total);
  for (size_t k = first; k < rows.size(); k++) {
    const int64_t y = rows[k].first;
    if (openY != y - 1) open.clear();
    next.clear();
    for (const phRun& r : lineRuns[k]) {
      const OpenKey key{r.id, r.place, r.x, r.n, r.col, r.row};
      size_t at;
      if (auto it = open.find(key); it != open.end()) {
        at = it->second;
        result[at].rows++;
      } else {
        at = result.size();
        result.push_back(r);
      }
      const phRun& e = result[at];
      next.emplace(OpenKey{e.id, e.place, e.x, e.n, e.col, e.row + e.rows}, at);
    }
    std::swap(open, next);
    openY = y;
  }
  return result;
}

void KittyGraphics::placeholderGraphics(std::vector<Graphic>& out) {
  const std::vector<phRun> runs = placeholderRuns();
  if (runs.empty()) return;
  const int64_t sb = screen_.scrollbackLen();
  const int64_t cw = layer_.cellW(), ch = layer_.cellH();
  const auto t = now();
  for (const phRun& run : runs) {
    auto it = state_.images.find(run.id);
    if (it == state_.images.end()) continue;
    const kimage& im = it->second;
    const vplace* vp = nullptr;
    if (run.place != 0) {
      if (auto v = state_.virt.find(vkey{run.id, run.place}); v != state_.virt.end()) vp = &v->second;
    } else {
      for (auto v = state_.virt.lower_bound(vkey{run.id, 0}); v != state_.virt.end() && v->first.image == run.id; ++v) {
        if (!vp || v->second.seq > vp->seq) vp = &v->second;
      }
    }
    if (!vp) continue;

    const size_t idx = im.frames.size() > 1 ? im.at(t).first : 0;
    const RGBA& frame = im.frameImage(int64_t(idx) + 1);
    const int64_t W = frame.Width(), H = frame.Height();
    int64_t cols = vp->cols, rows = vp->rows;
    if (cols <= 0 || rows <= 0) {
      cols = (W + cw - 1) / cw;
      rows = (H + ch - 1) / ch;
    }
    // The box of the virtual placement in pixels, and the image fitted into
    // it keeping its proportions, centred.
    const int64_t B = cols * cw, D = rows * ch;
    int64_t fw = B, fh = B * H / std::max<int64_t>(W, 1);
    if (D < fh) {
      fh = D;
      fw = D * W / std::max<int64_t>(H, 1);
    }
    fw = std::max<int64_t>(fw, 1);
    fh = std::max<int64_t>(fh, 1);
    const int64_t ox = (B - fw) / 2, oy = (D - fh) / 2;

    // The run's cells in the box, cut to the fitted image.
    const int64_t bx = run.col * cw, by = run.row * ch;
    const int64_t tx = std::max(bx, ox), ty = std::max(by, oy);
    const int64_t vx = std::min((run.col + run.n) * cw, ox + fw), vy = std::min((run.row + run.rows) * ch, oy + fh);
    if (tx >= vx || ty >= vy) continue;
    const int64_t sx0 = (tx - ox) * W / fw, sx1 = (vx - ox) * W / fw;
    const int64_t sy0 = (ty - oy) * H / fh, sy1 = (vy - oy) * H / fh;
    if (sx0 >= sx1 || sy0 >= sy1) continue;

    Graphic g;
    g.Image = part(run.id, idx, frame, Rect{int(sx0), int(sy0), int(sx1), int(sy1)});
    g.Col = run.x;
    g.Line = int(sb + run.y);
    g.Cols = int(run.n);
    g.Rows = int(run.rows);
    g.Offset = {int(tx - bx), int(ty - by)};
    g.Size = {int(vx - tx), int(vy - ty)};
    g.CellPx = {int(cw), int(ch)};
    g.Z = 0;
    out.push_back(std::move(g));
  }
}

}  // namespace terminal::graphics

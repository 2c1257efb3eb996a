// The session's text queries: the scrollback and the screen read as one text
// of lines (see types.hpp for the line space).
#include "pkg/terminal/textquery.hpp"

#include <re2/re2.h>
#include <utf8proc.h>

#include <algorithm>

#include "pkg/terminal/term.hpp"

namespace terminal {

std::vector<char32_t> decodeUTF8(std::string_view s) {
  std::vector<char32_t> out;
  out.reserve(s.size());
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(s.data());
  utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(s.size());
  while (left > 0) {
    utf8proc_int32_t cp;
    utf8proc_ssize_t n = utf8proc_iterate(p, left, &cp);
    if (n <= 0) {
      cp = 0xFFFD;
      n = 1;
    }
    out.push_back(static_cast<char32_t>(cp));
    p += n;
    left -= n;
  }
  return out;
}

lineText::lineText(const std::vector<Cell>& cells) {
  for (size_t x = 0; x < cells.size(); x++) {
    const Cell& c = cells[x];
    if (c.Width == 0) continue;
    const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(c.Text.data());
    utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(c.Text.size());
    while (left > 0) {
      utf8proc_int32_t cp;
      utf8proc_ssize_t n = utf8proc_iterate(p, left, &cp);
      if (n <= 0) {
        cp = 0xFFFD;
        n = 1;
      }
      Runes.push_back(static_cast<char32_t>(cp));
      Cols.push_back(static_cast<int>(x));
      Offs.push_back(Text.size());
      Text.append(reinterpret_cast<const char*>(p), static_cast<size_t>(n));
      p += n;
      left -= n;
    }
  }
}

char32_t lowerRune(char32_t r) {
  if (r > 0x10FFFF) return r;
  return static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(r)));
}

bool wordRune(char32_t r) {
  if (r < 0x80) {
    if ((r >= 'a' && r <= 'z') || (r >= 'A' && r <= 'Z') || (r >= '0' && r <= '9')) return true;
    return std::u32string_view(U"_-./~:@%+=?&#").find(r) != std::u32string_view::npos;
  }
  if (r > 0x10FFFF) return false;
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(r))) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_ND:
      return true;
    default:
      return false;
  }
}

std::vector<std::pair<size_t, size_t>> findLinks(std::string_view s) {
  // Built once; RE2 is safe to share between threads.
  static const RE2 linkPattern("(https?://[^\\t\\n\\f\\r <>\"'`]+)");
  std::vector<std::pair<size_t, size_t>> out;
  re2::StringPiece text(s.data(), s.size());
  size_t pos = 0;
  re2::StringPiece m;
  while (pos < s.size() && linkPattern.Match(text, pos, s.size(), RE2::UNANCHORED, &m, 1)) {
    size_t b = static_cast<size_t>(m.data() - s.data());
    size_t e = b + m.size();
    out.emplace_back(b, e);
    pos = e > b ? e : b + 1;
  }
  return out;
}

namespace {

// A line that ends in text (its last cell, or the one before a last cell of
// width 0) was wrapped by the host's output rather than ended by it.
bool spaceRune(char32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ': case 0x85: case 0xA0:
      return true;
    default:
      break;
  }
  if (r < 0x100 || r > 0x10FFFF) return false;
  auto cat = utf8proc_category(static_cast<utf8proc_int32_t>(r));
  return cat == UTF8PROC_CATEGORY_ZS || cat == UTF8PROC_CATEGORY_ZL || cat == UTF8PROC_CATEGORY_ZP;
}

bool full(const std::vector<Cell>& cells) {
  if (cells.empty()) return false;
  const Cell* c = &cells.back();
  if (c->Width == 0 && cells.size() > 1) c = &cells[cells.size() - 2];
  for (char32_t r : decodeUTF8(c->Text))
    if (!spaceRune(r)) return true;
  return false;
}

bool wordCell(const Cell& c) {
  if (c.Text.empty()) return false;
  auto r = decodeUTF8(std::string_view(c.Text).substr(0, std::min<size_t>(c.Text.size(), 4)));
  return !r.empty() && wordRune(r[0]);
}

int floorMod(int a, int m) {
  int r = a % m;
  return r < 0 ? r + m : r;
}

}  // namespace

std::optional<std::vector<Cell>> Term::lineLocked(int i, int S, int R, int cols) {
  if (i < 0 || i >= S + R) return std::nullopt;
  std::vector<terminal::Cell> cells;
  cells.reserve(static_cast<size_t>(std::max(cols, 0)));
  if (i < S) {
    for (int x = 0; x < cols; x++) cells.push_back(emu_->ScrollbackCell(x, i));
  } else {
    for (int x = 0; x < cols; x++) cells.push_back(emu_->Cell(x, i - S));
  }
  return cells;
}

int Term::topLineLocked(int scroll) {
  const int S = emu_->ScrollbackLen();
  return S - SnapshotOffset(scroll, S, emu_->AltScreen());
}

int Term::Lines() {
  std::shared_lock lk(screenMu_);
  return emu_->Size().second + emu_->ScrollbackLen();
}

int Term::TopLine(int scroll) {
  std::shared_lock lk(screenMu_);
  return topLineLocked(scroll);
}

std::optional<std::vector<Cell>> Term::Line(int i) {
  std::shared_lock lk(screenMu_);
  auto [cols, rows] = emu_->Size();
  return lineLocked(i, emu_->ScrollbackLen(), rows, cols);
}

std::pair<Pos, Pos> Term::LineAt(int line) {
  int cols;
  {
    std::shared_lock lk(screenMu_);
    cols = emu_->Size().first;
  }
  return {Pos{line, 0}, Pos{line, cols - 1}};
}

std::string Term::SelectedText(Pos a, Pos b) {
  auto [start, end] = Order(a, b);
  std::string out;
  std::shared_lock lk(screenMu_);
  auto [cols, rows] = emu_->Size();
  int S = emu_->ScrollbackLen();
  for (int i = start.Line; i <= end.Line; i++) {
    auto line = lineLocked(i, S, rows, cols);
    if (!line) continue;
    int first = (i == start.Line && start.Col > 0) ? start.Col : 0;
    int last = (i == end.Line && end.Col < cols - 1) ? end.Col : cols - 1;
    std::string piece;
    for (int x = std::max(first, 0); x <= last && x < cols; x++) {
      const auto& c = (*line)[static_cast<size_t>(x)];
      if (c.Width != 0) piece += c.Text;
    }
    if (i < end.Line && last == cols - 1 && full(*line)) {
      out += piece;  // wrapped: the text continues on the next line
      continue;
    }
    size_t keep = piece.find_last_not_of(' ');
    piece.resize(keep == std::string::npos ? 0 : keep + 1);
    out += piece;
    if (i < end.Line) out += '\n';
  }
  return out;
}

std::pair<Pos, Pos> Term::WordAt(Pos p) {
  auto line = Line(p.Line);
  if (!line || p.Col < 0 || p.Col >= static_cast<int>(line->size())) return {p, p};
  const auto& cells = *line;
  if (!wordCell(cells[static_cast<size_t>(p.Col)])) return {p, p};
  auto joins = [&](int x) {
    const auto& c = cells[static_cast<size_t>(x)];
    return c.Width == 0 || wordCell(c);
  };
  int s = p.Col, e = p.Col;
  while (s > 0 && joins(s - 1)) s--;
  while (e + 1 < static_cast<int>(cells.size()) && joins(e + 1)) e++;
  return {Pos{p.Line, s}, Pos{p.Line, e}};
}

Term::FindResult Term::Find(std::string_view query, Pos from, bool backward) {
  if (query.empty()) return {};
  std::vector<char32_t> q = decodeUTF8(query);
  for (auto& r : q) r = lowerRune(r);
  const size_t n = q.size();

  std::shared_lock lk(screenMu_);
  auto [cols, rows] = emu_->Size();
  int S = emu_->ScrollbackLen();
  int T = rows + S;
  if (T <= 0) return {};
  for (int i = 0; i <= T; i++) {
    int d = backward ? floorMod(from.Line - i, T) : floorMod(from.Line + i, T);
    auto line = lineLocked(d, S, rows, cols);
    if (!line) continue;
    lineText lt(*line);
    for (auto& r : lt.Runes) r = lowerRune(r);
    std::optional<FindResult> taken;
    for (size_t k = 0; k + n <= lt.Runes.size(); k++) {
      if (!std::equal(q.begin(), q.end(), lt.Runes.begin() + static_cast<ptrdiff_t>(k))) continue;
      FindResult m{Pos{d, lt.Cols[k]}, Pos{d, lt.Cols[k + n - 1]}, true};
      if (!backward) {
        if (i == 0 && !from.Before(m.Start)) continue;
        taken = m;
        break;
      }
      if (i == 0 && !m.Start.Before(from)) continue;
      taken = m;  // keep the last one
    }
    if (taken) return *taken;
  }
  return {};
}

std::string Term::LinkAt(Pos p) {
  auto line = Line(p.Line);
  if (!line || p.Col < 0 || p.Col >= static_cast<int>(line->size())) return {};
  const auto& cell = (*line)[static_cast<size_t>(p.Col)];
  if (!cell.Link.empty()) return cell.Link;
  lineText lt(*line);
  for (auto [b, e] : findLinks(lt.Text)) {
    // Code point indexes of the match's first and last code points.
    auto first = std::lower_bound(lt.Offs.begin(), lt.Offs.end(), b) - lt.Offs.begin();
    auto last = (std::lower_bound(lt.Offs.begin(), lt.Offs.end(), e) - lt.Offs.begin()) - 1;
    if (last < first) continue;
    if (lt.Cols[static_cast<size_t>(first)] <= p.Col && lt.Cols[static_cast<size_t>(last)] >= p.Col) {
      std::string link = lt.Text.substr(b, e - b);
      while (!link.empty() && std::string_view(".,;:!?)]}").find(link.back()) != std::string_view::npos)
        link.pop_back();
      return link;
    }
  }
  return {};
}

}  // namespace terminal

// The session's text queries: the scrollback and the screen read as one text
// of lines (see types.hpp for the line space).
#include "pkg/terminal/textquery.hpp"

#include <re2/re2.h>
#include <utf8proc.h>

#include <algorithm>

#include "pkg/base/text.hpp"
#include "pkg/terminal/term.hpp"

namespace terminal {

namespace {

// Calls f(r, bytes) for each code point r of UTF-8 text, bytes its encoding
// in text; each byte of a malformed sequence is U+FFFD on its own.
template <class F>
void eachRune(std::string_view text, F&& f) {
  for (size_t i = 0; i < text.size();) {
    // Each step moves on by d.len, so the loop relies on the decoder consuming at least one byte
    // of non-empty input.
    const auto d = base::DecodeUTF8(text.substr(i), base::UTF8Errors::kByte);
    f(d.r, text.substr(i, d.len));
    i += d.len;
  }
}

// A code point held inline that is not a Unicode scalar value reads as its
// bytes do (each one U+FFFD), as a cell's UTF-8 text always has.
bool scalar(uint32_t cp) { return cp < 0xD800 || (cp > 0xDFFF && cp <= 0x10FFFF); }

// Calls f(r, bytes) for each code point of cell c's text.
template <class F>
void eachRune(const CellGrid& g, const SnapCell& c, F&& f) {
  // The inline case needs no pool lookup. In either case the bytes handed to f may view the local
  // CellText, so f must copy what it wants to keep.
  if (!c.Pooled() && scalar(c.Text)) {
    const CellText t(c.Text);
    f(char32_t(c.Text), t.view());
    return;
  }
  const CellText t = g.Text(c);
  eachRune(t.view(), f);
}

}  // namespace

std::vector<char32_t> decodeUTF8(std::string_view s) {
  std::vector<char32_t> out;
  // Every code point takes at least one byte, so the byte count is an upper bound and the vector
  // never regrows.
  out.reserve(s.size());
  eachRune(s, [&](char32_t r, std::string_view) { out.push_back(r); });
  return out;
}

// Runes and Cols run in parallel, and with withText so does Offs; without it Text and Offs stay
// empty. Width 0 cells are skipped, so cells of width 1, 2, 0, 1 give columns 0, 1, 3. A cell
// holding several code points repeats its column for each.
void LineText::fill(const CellGrid& g, int r, bool withText) {
  Text.clear();
  Runes.clear();
  Cols.clear();
  Offs.clear();
  std::span<const SnapCell> row = g.Row(r);
  for (size_t x = 0; x < row.size(); x++) {
    const SnapCell& c = row[x];
    if (c.Width == 0) continue;
    if (!withText && !c.Pooled() && scalar(c.Text)) {
      Runes.push_back(char32_t(c.Text));
      Cols.push_back(static_cast<int>(x));
      continue;
    }
    eachRune(g, c, [&](char32_t cp, std::string_view bytes) {
      Runes.push_back(cp);
      Cols.push_back(static_cast<int>(x));
      if (!withText) return;
      // Taken before the append, so it is the byte where this code point starts. A malformed byte
      // goes into Text as it was, keeping offsets true to Text even though the rune is U+FFFD.
      Offs.push_back(Text.size());
      Text.append(bytes);
    });
  }
}

// Maps one code point to exactly one, so lowering a line in place keeps it aligned with its
// columns, which Find depends on.
char32_t lowerRune(char32_t r) {
  if (r > 0x10FFFF) return r;
  return static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(r)));
}

bool wordRune(char32_t r) {
  if (r < 0x80) {
    if ((r >= 'a' && r <= 'z') || (r >= 'A' && r <= 'Z') || (r >= '0' && r <= '9')) return true;
    // These marks hold a path or URL such as ~/a-b.txt together as one word; quotes, brackets,
    // commas and semicolons end it.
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

// Returns half-open byte ranges into s, ascending and without overlap. Trailing punctuation is
// still included; LinkAt trims it.
std::vector<std::pair<size_t, size_t>> findLinks(std::string_view s) {
  // Built once; RE2 is safe to share between threads.
  static const RE2 linkPattern("(https?://[^\\t\\n\\f\\r <>\"'`]+)");
  std::vector<std::pair<size_t, size_t>> out;
  re2::StringPiece text(s.data(), s.size());
  size_t pos = 0;
  re2::StringPiece m;
  while (pos < s.size() && linkPattern.Match(text, pos, s.size(), RE2::UNANCHORED, &m, 1)) {
    // The match points into s itself even when the search starts at pos, so the difference is an
    // offset from the start of s.
    size_t b = static_cast<size_t>(m.data() - s.data());
    size_t e = b + m.size();
    out.emplace_back(b, e);
    pos = e > b ? e : b + 1;
  }
  return out;
}

namespace {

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

// A line that ends in text (its last cell, or the one before a last cell of
// width 0) was wrapped by the host's output rather than ended by it.
bool full(const CellGrid& g) {
  if (g.Cols == 0) return false;
  const SnapCell* c = &g.At(g.Cols - 1, 0);
  if (c->Width == 0 && g.Cols > 1) c = &g.At(g.Cols - 2, 0);
  bool text = false;
  eachRune(g, *c, [&](char32_t r, std::string_view) { text = text || !spaceRune(r); });
  return text;
}

bool wordCell(const CellGrid& g, const SnapCell& c) {
  if (!c.Pooled()) return wordRune(scalar(c.Text) ? char32_t(c.Text) : char32_t(0xFFFD));
  const std::string_view t = g.Pool.Get(c.Text & ~SnapCell::kPooled);
  if (t.empty()) return false;
  char32_t first = 0;
  bool seen = false;
  // A UTF-8 code point is at most four bytes, so the prefix always holds the whole first one. A
  // later one may be cut short, but only the first is kept, so a letter with combining marks
  // counts by its letter.
  eachRune(t.substr(0, std::min<size_t>(t.size(), 4)), [&](char32_t r, std::string_view) {
    if (!seen) first = r, seen = true;
  });
  return wordRune(first);
}

// Result is in 0..m-1 for positive m, where % alone would go negative: floorMod(-1, 50) is 49,
// which wraps a backward search to the last line.
int floorMod(int a, int m) {
  int r = a % m;
  return r < 0 ? r + m : r;
}

}  // namespace

// The caller holds screenMu_. Scrollback lines come first, then the screen: with 100 of scrollback
// and 24 rows, 0 to 123 are valid and 100 is the top row. On false, into is left untouched.
bool Term::lineLocked(int i, CellGrid& into) {
  auto [cols, rows] = emu_->Size();
  if (i < 0 || i >= emu_->ScrollbackLen() + rows) return false;
  into.Prepare(cols, 1);
  emu_->FillLines(into, i);
  return true;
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

std::optional<CellGrid> Term::Line(int i) {
  CellGrid g;
  std::shared_lock lk(screenMu_);
  if (!lineLocked(i, g)) return std::nullopt;
  return g;
}

// The end column is inclusive. The line number is not checked against the text; SelectedText skips
// lines that do not exist.
std::pair<Pos, Pos> Term::LineAt(int line) {
  int cols;
  {
    std::shared_lock lk(screenMu_);
    cols = emu_->Size().first;
  }
  return {Pos{line, 0}, Pos{line, cols - 1}};
}

// Takes the ends in either order, both inclusive. One lock spans the whole walk, so all rows are
// numbered against the same scrollback.
std::string Term::SelectedText(Pos a, Pos b) {
  auto [start, end] = Order(a, b);
  std::string out;
  CellGrid line;
  std::string piece;
  std::shared_lock lk(screenMu_);
  for (int i = start.Line; i <= end.Line; i++) {
    if (!lineLocked(i, line)) continue;
    const int cols = line.Cols;
    int first = (i == start.Line && start.Col > 0) ? start.Col : 0;
    int last = (i == end.Line && end.Col < cols - 1) ? end.Col : cols - 1;
    piece.clear();
    for (int x = std::max(first, 0); x <= last && x < cols; x++) {
      const SnapCell& c = line.At(x, 0);
      if (c.Width == 0) continue;
      const CellText t = line.Text(c);
      piece += t.view();
    }
    // On a five-column grid "hello" above "wor" gives "hellowor", while "hell" above "wor" gives
    // "hell\nwor".
    if (i < end.Line && last == cols - 1 && full(line)) {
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
  CellGrid line;
  {
    std::shared_lock lk(screenMu_);
    // The row is copied out, so the scan below runs without the lock.
    if (!lineLocked(p.Line, line)) return {p, p};
  }
  if (p.Col < 0 || p.Col >= line.Cols) return {p, p};
  if (!wordCell(line, line.At(p.Col, 0))) return {p, p};
  auto joins = [&](int x) {
    const SnapCell& c = line.At(x, 0);
    // A width 0 cell joins without a test, so the right half of a wide character does not cut the
    // word in two.
    return c.Width == 0 || wordCell(line, c);
  };
  int s = p.Col, e = p.Col;
  while (s > 0 && joins(s - 1)) s--;
  while (e + 1 < line.Cols && joins(e + 1)) e++;
  return {Pos{p.Line, s}, Pos{p.Line, e}};
}

Term::FindResult Term::Find(std::string_view query, Pos from, bool backward) {
  if (query.empty()) return {};
  std::vector<char32_t> q = decodeUTF8(query);
  for (auto& r : q) r = lowerRune(r);
  const size_t n = q.size();

  CellGrid line;
  LineText lt;
  std::shared_lock lk(screenMu_);
  const int T = emu_->Size().second + emu_->ScrollbackLen();
  if (T <= 0) return {};
  for (int i = 0; i <= T; i++) {
    int d = backward ? floorMod(from.Line - i, T) : floorMod(from.Line + i, T);
    if (!lineLocked(d, line)) continue;
    lt.fill(line, 0, false);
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
  CellGrid line;
  {
    std::shared_lock lk(screenMu_);
    if (!lineLocked(p.Line, line)) return {};
  }
  if (p.Col < 0 || p.Col >= line.Cols) return {};
  // A link carried by the cell itself wins over one recognised in the text.
  if (std::string_view link = line.Link(line.At(p.Col, 0)); !link.empty()) return std::string(link);
  LineText lt;
  lt.fill(line, 0, true);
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

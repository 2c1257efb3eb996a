// Engine core: construction, host output entry, printing of text with
// grapheme clusters and widths, cell access and interning.
#include "pkg/vt/engine.hpp"

#include <utf8proc.h>
#include <xmmintrin.h>

#include <algorithm>
#include <cstring>

#include "pkg/base/text.hpp"
#include "pkg/vt/charset.hpp"
#include "pkg/vt/utf8.hpp"

namespace vt {

Engine::Engine(int cols, int rows)
    : cols_(std::clamp(cols, 1, kMaxColumns)), rows_(std::clamp(rows, 1, kMaxRows)) {
  main_.Reset(cols_, rows_, PackedCell{});
  alt_.Reset(cols_, rows_, PackedCell{});
  bottom_ = rows_ - 1;
  right_ = cols_ - 1;
  ResetTabs(0);
  dec_modes_.assign(2100, false);
  ansi_modes_.assign(32, false);
  dec_modes_[7] = dec_modes_[25] = true;
  sb_.SetCapacity(kDefaultScrollbackLines);
}

void Engine::Write(std::span<const std::uint8_t> bytes) {
  WritePart(bytes);
  // A cluster is complete at the end of each write.
  BreakCluster();
}

void Engine::WritePart(std::span<const std::uint8_t> bytes) {
  const std::uint8_t* p = bytes.data();
  std::size_t n = bytes.size();
  while (n > 0) {
    // The parser stops after a DECANM reset; the VT52 machine after ESC <.
    const std::size_t k = vt52_ ? WriteVT52(std::span(p, n)) : parser_.Feed(p, n, *this);
    p += k;
    n -= k;
  }
}

namespace {

// The pen's cell with the text word replaced (movss).
inline __m128i WithText(__m128i cell, std::uint32_t text) {
  return _mm_castps_si128(_mm_move_ss(_mm_castsi128_ps(cell), _mm_castsi128_ps(_mm_cvtsi32_si128(int(text)))));
}

}  // namespace

PackedCell Engine::Blank() const {
  PackedCell c;
  c.bg = pen_.bg;
  return c;
}

void Engine::FixWide(Line& l, int from, int to) {
  auto& cells = l.cells;
  if (from > 0 && cells[std::size_t(from)].width() == 0) {
    cells[std::size_t(from - 1)].text = 0;
    cells[std::size_t(from - 1)].set_width(1);
  }
  if (to + 1 < int(cells.size()) && cells[std::size_t(to + 1)].width() == 0) {
    cells[std::size_t(to + 1)].text = 0;
    cells[std::size_t(to + 1)].set_width(1);
  }
}

void Engine::Wrap() {
  grid().row(cy_).wrapped = true;
  pending_wrap_ = false;
  cx_ = lrmm_ && cx_ >= left_ ? left_ : 0;
  Index();
}

// Printable ASCII in the set invoked into GL, or the single-shifted set for
// the first byte.
namespace {
// The longest ASCII run PrintAscii places without PrintAsciiRun.
constexpr std::size_t kShortAscii = 16;
}  // namespace

void Engine::PrintAscii(const std::uint8_t* p, std::size_t n) {
  // The common case, without a detour through PrintIn: ASCII in GL, no
  // single shift pending, no insert mode.
  if (ss_ == 0 && gsets_[std::size_t(gl_)] == 'B' && !ansi_modes_[4] && n > 0) {
    // A short run (a few characters after a cursor move) mostly fits where
    // the cursor stands: its cells are written here, from copies of the
    // cursor, without the wrap and margin cases of PrintAsciiRun.
    const int x = cx_, y = cy_;
    const int limit = RightLimit();
    if (n > kShortAscii || pending_wrap_ || n > std::size_t(limit - x + 1)) {
      PrintAsciiRun(p, n);
      return;
    }
    const int k = int(n), end = x + k;
    Line& l = grid().row(y);
    PackedCell* cells = l.cells.data();
    // A wide character cut at either end loses its other half (FixWide).
    if (x > 0 && cells[x].width() == 0) {
      cells[x - 1].text = 0;
      cells[x - 1].set_width(1);
    }
    if (end < int(l.cells.size()) && cells[end].width() == 0) {
      cells[end].text = 0;
      cells[end].set_width(1);
    }
    if (k <= 4) {
      const __m128i pen = CellVec(pen_);
      for (int i = 0; i < k; ++i) PutCell(cells + x + i, WithText(pen, p[i]));
    } else {
      WriteAscii(cells + x, p, k);
    }
    l.dirty = true;
    last_x_ = end - 1;
    last_y_ = y;
    rep_char_ = p[k - 1];
    rep_width_ = 1;
    cluster_open_ = true;
    last_cp_ = p[k - 1];
    gb_state_ = 0;
    if (end > limit) {
      cx_ = limit;
      pending_wrap_ = autowrap_;
    } else {
      cx_ = end;
    }
    return;
  }
  if (ss_ != 0 && n > 0) {
    const CharsetCode set = gsets_[std::size_t(ss_)];
    ss_ = 0;
    PrintIn(set, p, 1);
    ++p;
    --n;
  }
  if (n > 0) PrintIn(gsets_[std::size_t(gl_)], p, n);
}

void Engine::PrintIn(CharsetCode set, const std::uint8_t* p, std::size_t n) {
  const bool insert = ansi_modes_[4] && !vt52_;
  if (set == 'B' && !insert) {
    PrintAsciiRun(p, n);
    return;
  }
  const NrcSet* nrc = set == 'B' || set == '0' ? nullptr : NrcSetOf(set);
  for (std::size_t i = 0; i < n; ++i) {
    char32_t c = p[i];
    if (set == '0') {
      c = DecGraphic(p[i]);
    } else if (nrc && p[i] >= 0x21 && (*nrc)[p[i] - 0x21] != 0) {
      PrintCodepoint((*nrc)[p[i] - 0x21]);
      continue;
    }
    PlaceCell(c, 1);
    rep_char_ = c;
    rep_width_ = 1;
    cluster_open_ = true;
    last_cp_ = c;
    gb_state_ = 0;
  }
}

namespace {

// WriteAscii eight cells at a time, two to a 256-bit register: the eight
// bytes widened at once, each pair of texts moved under its two cells' text
// words by a permute and blended into the pen. Answers the cells written (a
// multiple of eight).
__attribute__((target("avx2"))) int WriteAsciiEights(PackedCell* dst, const std::uint8_t* p, int k, __m128i pen) {
  const __m256i pens = _mm256_broadcastsi128_si256(pen);
  const __m256i pair0 = _mm256_setr_epi32(0, 0, 0, 0, 1, 1, 1, 1), pair1 = _mm256_setr_epi32(2, 2, 2, 2, 3, 3, 3, 3),
                pair2 = _mm256_setr_epi32(4, 4, 4, 4, 5, 5, 5, 5), pair3 = _mm256_setr_epi32(6, 6, 6, 6, 7, 7, 7, 7);
  int i = 0;
  for (; i + 8 <= k; i += 8) {
    const __m256i t = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + i)));
    __m256i* out = reinterpret_cast<__m256i*>(dst + i);
    _mm256_storeu_si256(out, _mm256_blend_epi32(pens, _mm256_permutevar8x32_epi32(t, pair0), 0x11));
    _mm256_storeu_si256(out + 1, _mm256_blend_epi32(pens, _mm256_permutevar8x32_epi32(t, pair1), 0x11));
    _mm256_storeu_si256(out + 2, _mm256_blend_epi32(pens, _mm256_permutevar8x32_epi32(t, pair2), 0x11));
    _mm256_storeu_si256(out + 3, _mm256_blend_epi32(pens, _mm256_permutevar8x32_epi32(t, pair3), 0x11));
  }
  return i;
}

}  // namespace

// The pen's cells with the texts p[0..k): each cell is one store, the pen
// with its text word replaced (movss), four bytes widened at a time (eight
// with AVX2).
void Engine::WriteAscii(PackedCell* dst, const std::uint8_t* p, int k) const {
  const __m128i pen = CellVec(pen_);
  const __m128i zero = _mm_setzero_si128();
  auto with_text = [&](__m128i t) { return _mm_castps_si128(_mm_move_ss(_mm_castsi128_ps(pen), _mm_castsi128_ps(t))); };
  int i = k >= 8 && CellsWithAVX2() ? WriteAsciiEights(dst, p, k, pen) : 0;
  for (; i + 4 <= k; i += 4) {
    std::uint32_t w;
    std::memcpy(&w, p + i, 4);
    const __m128i t = _mm_unpacklo_epi16(_mm_unpacklo_epi8(_mm_cvtsi32_si128(int(w)), zero), zero);
    PutCell(dst + i, with_text(t));
    PutCell(dst + i + 1, with_text(_mm_srli_si128(t, 4)));
    PutCell(dst + i + 2, with_text(_mm_srli_si128(t, 8)));
    PutCell(dst + i + 3, with_text(_mm_srli_si128(t, 12)));
  }
  for (; i < k; ++i) PutCell(dst + i, with_text(_mm_cvtsi32_si128(p[i])));
}

// A run of ASCII without insert mode: whole cells at once.
void Engine::PrintAsciiRun(const std::uint8_t* p, std::size_t n) {
  Grid& g = grid();
  while (n > 0) {
    if (pending_wrap_) {
      if (autowrap_) Wrap();
      pending_wrap_ = false;
    }
    const int limit = RightLimit();
    const int room = limit - cx_ + 1;
    Line& l = g.row(cy_);
    if (!autowrap_ && n > std::size_t(room)) {
      // Without autowrap the text piles up in the last column: only the
      // part that fits and the run's last character remain.
      std::size_t keep = std::size_t(room - 1);
      if (keep) PrintAsciiRun(p, keep);
      const std::uint8_t last = p[n - 1];
      FixWide(l, limit, limit);
      PackedCell c = pen_;
      c.text = last;
      l.cells[std::size_t(limit)] = c;
      l.dirty = true;
      last_x_ = limit;
      last_y_ = cy_;
      cx_ = limit;
      rep_char_ = last;
      break;
    }
    const int k = int(std::min<std::size_t>(n, std::size_t(room)));
    FixWide(l, cx_, cx_ + k - 1);
    WriteAscii(l.cells.data() + cx_, p, k);
    l.dirty = true;
    last_x_ = cx_ + k - 1;
    last_y_ = cy_;
    rep_char_ = p[k - 1];
    cx_ += k;
    p += k;
    n -= std::size_t(k);
    if (cx_ > limit) {
      cx_ = limit;
      pending_wrap_ = autowrap_;
    }
  }
  rep_width_ = 1;
  cluster_open_ = true;
  last_cp_ = rep_char_;
  gb_state_ = 0;
}

namespace {

bool IsMark(char32_t cp) {
  auto cat = utf8proc_category(utf8proc_int32_t(cp));
  return cat == UTF8PROC_CATEGORY_MN || cat == UTF8PROC_CATEGORY_ME || cat == UTF8PROC_CATEGORY_MC;
}

bool IsPictographic(char32_t cp) {
  return utf8proc_get_property(utf8proc_int32_t(cp))->boundclass ==
         UTF8PROC_BOUNDCLASS_EXTENDED_PICTOGRAPHIC;
}

}  // namespace

int CharWidth(char32_t cp) {
  if (cp < 0x300) return cp >= 0xA0 || (cp >= 0x20 && cp < 0x7F) ? 1 : 0;
  int w = utf8proc_charwidth(utf8proc_int32_t(cp));
  if (w == 0 && IsMark(cp)) return -1;  // a mark that starts its own cell
  return w > 2 ? 2 : w;
}

namespace {

// Wide characters that never join a cluster with what comes before them
// unless that is a prepended concatenation mark (all at U+0600 or above) or,
// for the pictographs, a zero-width joiner: most CJK text and emoji take this
// path without the Unicode property tables.
bool SimpleWide(char32_t cp) {
  return (cp >= 0x4E00 && cp <= 0x9FFF) || (cp >= 0x3400 && cp <= 0x4DBF) || (cp >= 0x3041 && cp <= 0x3096) ||
         (cp >= 0x30A1 && cp <= 0x30FA) || (cp >= 0x1F600 && cp <= 0x1F64F);
}

}  // namespace

void Engine::PrintCodepoint(char32_t cp) {
  if (cp >= 0x80 && cp < 0xA0) return;  // C1 controls are not text
  if (SimpleWide(cp) && (!cluster_open_ || last_cp_ < 0x600 || (SimpleWide(last_cp_)))) {
    PlaceCell(cp, 2);
    rep_char_ = cp;
    rep_width_ = 2;
    cluster_open_ = true;
    last_cp_ = cp;
    gb_state_ = 0;  // the next break test starts from this code point's class
    return;
  }
  if (cluster_open_ &&
      !utf8proc_grapheme_break_stateful(utf8proc_int32_t(last_cp_), utf8proc_int32_t(cp), &gb_state_)) {
    AppendToCluster(cp);
    last_cp_ = cp;
    return;
  }
  int w = CharWidth(cp);
  if (w == 0) {  // format characters and the like take no cell
    return;
  }
  if (w < 0) w = 1;
  PlaceCell(cp, w);
  rep_char_ = cp;
  rep_width_ = w;
  if (!cluster_open_) gb_state_ = 0;
  cluster_open_ = true;
  last_cp_ = cp;
}

namespace {

// The width of a character that a grapheme cluster ending in another such
// character never takes in: grapheme break class Other or
// Extended_Pictographic, one or two columns as CharWidth gives them. 0 for
// any other character. Between two of these UAX #29 always breaks (GB9-GB9b
// need an Extend, ZWJ, SpacingMark or Prepend, GB6-GB8 Hangul, GB11 a joiner
// before the pictograph, GB12-GB13 regional indicators), so they take their
// cells without the break test; a mark or joiner after one still joins it.
int SimpleWidthOf(char32_t cp) {
  if (cp < 0x80) return cp >= 0x20 && cp < 0x7F ? 1 : 0;
  const utf8proc_property_t* p = utf8proc_get_property(utf8proc_int32_t(cp));
  if (p->boundclass != UTF8PROC_BOUNDCLASS_OTHER && p->boundclass != UTF8PROC_BOUNDCLASS_EXTENDED_PICTOGRAPHIC)
    return 0;
  if (cp < 0x300) return cp >= 0xA0 ? 1 : 0;
  return std::min(int(p->charwidth), 2);
}

// SimpleWidthOf for planes 0 and 1 (every script in use, the emoji), a byte
// a character, made once from utf8proc's tables: 128 KiB, of which text in
// one script touches a few lines. utf8proc's own lookup (two tables and a
// call through the PLT) was the largest cost of CJK text after the cells; a
// table of two bits a character took four more instructions a character.
class SimpleWidths {
 public:
  static constexpr char32_t kEnd = 0x20000;
  SimpleWidths() {
    for (char32_t cp = 0; cp < kEnd; ++cp) widths_[cp] = std::uint8_t(SimpleWidthOf(cp));
  }
  int operator()(char32_t cp) const {
    if (cp >= kEnd) return SimpleWidthOf(cp);
    return widths_[cp];
  }
  // For a character below U+10000 (one of up to three UTF-8 bytes).
  int Plane0(char32_t cp) const { return widths_[cp & 0xFFFF]; }

 private:
  std::array<std::uint8_t, kEnd> widths_{};
};

const SimpleWidths& simpleWidths() {
  static const SimpleWidths table;
  return table;
}

}  // namespace

// Text straight from the host's UTF-8: whole characters and the printable
// ASCII between them, decoded as they are placed. The characters that need
// no break test (SimpleWidthOf), ASCII while GL holds ASCII and no shift is
// pending, are placed a line's stretch at a time with the same result as one
// PrintAscii or PrintCodepoint each; every other one (marks, joiners,
// selectors, Hangul, regional indicators, insert mode, other sets) takes the
// character path. Stops at a control or a character cut or malformed, which
// the parser takes byte by byte.
const std::uint8_t* Engine::PrintUTF8(const std::uint8_t* p, const std::uint8_t* end) {
  const SimpleWidths& simple_width = simpleWidths();
  const bool insert = ansi_modes_[4] && !vt52_;
  const bool plain_ascii = !insert && ss_ == 0 && gsets_[std::size_t(gl_)] == 'B';
  // Printable ASCII goes on a line's stretch when c - 0x20 is below this:
  // none of it unless GL holds ASCII with no shift or insert mode.
  const unsigned ascii_span = plain_ascii ? 0x5Fu : 0u;
  // From here on fewer than four bytes are left.
  const std::uint8_t* const last_bytes = end - std::min<std::ptrdiff_t>(end - p, 3);
  // Whether the simple character cp starts a cell of its own, as
  // PrintCodepoint decides: the break test runs on the class the last test
  // left (a character that took no cell leaves its class there, not in
  // last_cp_), and the wide characters it knows skip it after a character
  // below U+0600.
  auto starts_cell = [&](char32_t cp) {
    if (!cluster_open_) return true;
    if (SimpleWide(cp) && (last_cp_ < 0x600 || SimpleWide(last_cp_))) return true;
    int last = gb_state_;
    if (last == 0) last = last_cp_ < 0x80 ? int(UTF8PROC_BOUNDCLASS_OTHER) : utf8proc_get_property(utf8proc_int32_t(last_cp_))->boundclass;
    return last == UTF8PROC_BOUNDCLASS_OTHER || last == UTF8PROC_BOUNDCLASS_EXTENDED_PICTOGRAPHIC;
  };
  while (p < end) {
    char32_t cp = *p;
    std::size_t len = 1;
    int w;
    if (cp < 0x80) {
      if (cp - 0x20u >= 0x5Fu) break;  // a control: the parser's
      if (!plain_ascii) {
        PrintAscii(p, 1);
        ++p;
        continue;
      }
      w = 1;
    } else {
      len = DecodeWholeUTF8(p, end, cp);
      if (!len) break;
      w = insert ? 0 : simple_width(cp);
      if (w == 0 || !starts_cell(cp)) {
        PrintCodepoint(cp);
        p += len;
        continue;
      }
    }
    if (pending_wrap_) {
      if (autowrap_) Wrap();
      pending_wrap_ = false;
    }
    const int limit = RightLimit();
    if (cx_ + w - 1 > limit) {
      // A wide character in the last column wraps or is dropped.
      PlaceCell(cp, w);
      rep_char_ = cp;
      rep_width_ = w;
      cluster_open_ = true;
      last_cp_ = cp;
      gb_state_ = 0;
      p += len;
      continue;
    }
    // As many characters as fit on this line: the cells between the first
    // and the last change whole, so only the two ends can cut a wide
    // character (FixWide's two checks).
    Line& l = grid().row(cy_);
    PackedCell* cells = l.cells.data();
    int x = cx_;
    if (x > 0 && cells[x].width() == 0) {
      cells[x - 1].text = 0;
      cells[x - 1].set_width(1);
    }
    PackedCell pen = pen_;
    pen.set_width(1);
    const __m128i narrow = CellVec(pen);
    pen.set_width(2);
    const __m128i wide = CellVec(pen);
    pen.set_width(0);
    const __m128i right_half = CellVec(pen);
    const int end_x = limit + 1;  // a character ends at most here
    for (;;) {
      if (w == 1) {
        PutCell(cells + x, WithText(narrow, cp));
      } else {
        PutCell(cells + x, WithText(wide, cp));
        PutCell(cells + x + 1, right_half);
      }
      x += w;
      p += len;
      // The next character, left unread for the outer loop when it does not
      // simply go on this line. The last three bytes of the input go round
      // the outer loop, which minds the end; before them a character's
      // bytes are read without a test of the end.
      if (p >= last_bytes) break;
      char32_t next = *p;
      std::size_t next_len = 1;
      int next_w = 1;
      if (next >= 0x80) {
        next_len = DecodeWholeUTF8(p, p + 4, next);
        if (!next_len) break;
        next_w = next_len < 4 ? simple_width.Plane0(next) : simple_width(next);
        if (next_w == 0) break;
      } else if (next - 0x20u >= ascii_span) {
        break;
      }
      if (x + next_w > end_x) break;
      cp = next;
      w = next_w;
      len = next_len;
    }
    if (x < int(l.cells.size()) && cells[x].width() == 0) {
      cells[x].text = 0;
      cells[x].set_width(1);
    }
    l.dirty = true;
    last_x_ = x - w;
    last_y_ = cy_;
    rep_char_ = cp;
    rep_width_ = w;
    cluster_open_ = true;
    last_cp_ = cp;
    gb_state_ = 0;
    cx_ = x;
    if (cx_ > limit) {
      cx_ = limit;
      pending_wrap_ = autowrap_;
    }
  }
  return p;
}

void Engine::PlaceCell(std::uint32_t text, int width) {
  // Insert mode (IRM): the rest of the line moves right to make room, as ICH
  // does, before the text overwrites the cells.
  if (ansi_modes_[4] && !vt52_) InsertChars(width);
  Grid& g = grid();
  if (pending_wrap_) {
    if (autowrap_) Wrap();
    pending_wrap_ = false;
  }
  int limit = RightLimit();
  const int start = cx_ <= right_ && lrmm_ ? left_ : 0;
  if (width == 2 && cx_ == limit) {
    // A wide character does not fit in the last column: it goes to the
    // next line, or nowhere when autowrap is off or the line is one cell.
    if (!autowrap_ || limit == start) {
      // Its cluster goes nowhere with it: marks after it are dropped.
      last_x_ = cols_;
      last_y_ = cy_;
      return;
    }
    Wrap();
    limit = RightLimit();
  }
  Line& l = g.row(cy_);
  FixWide(l, cx_, cx_ + width - 1);
  PackedCell c = pen_;
  c.text = text;
  c.set_width(width);
  l.cells[std::size_t(cx_)] = c;
  if (width == 2) {
    c.text = 0;
    c.set_width(0);
    l.cells[std::size_t(cx_ + 1)] = c;
  }
  l.dirty = true;
  last_x_ = cx_;
  last_y_ = cy_;
  cx_ += width;
  if (cx_ > limit) {
    cx_ = limit;
    pending_wrap_ = autowrap_;
  }
}

bool Engine::AfterLastPrinted() const {
  if (last_y_ != cy_) return false;
  if (last_x_ >= cols_) return true;
  if (last_x_ > cx_) return false;
  if (cx_ == last_x_ && !pending_wrap_ && cx_ != RightLimit()) return false;
  const auto printed = GetCell(last_x_, last_y_);
  return printed && printed->width > 0 && !printed->text.empty() && cx_ <= last_x_ + printed->width;
}

void Engine::AppendToCluster(char32_t cp) {
  if (last_y_ >= rows_ || last_x_ >= cols_) return;
  Line& l = grid().row(last_y_);
  PackedCell& cell = l.cells[std::size_t(last_x_)];
  if (cell.empty() || cell.width() == 0) return;
  std::string text = TextOf(cell);
  base::AppendUTF8(text, cp);
  if (text.size() > kMaxGraphemeBytes) return;
  std::uint32_t id = InternGrapheme(text);
  if (id == 0) return;
  cell.text = PackedCell::kGraphemeTag | id;
  l.dirty = true;
  // An emoji presentation selector makes a narrow pictograph wide when the
  // cursor still stands right after it and the next column is free to take.
  // So does a second regional indicator, which makes a flag.
  const bool widen = cp == 0xFE0F || (cp >= 0x1F1E6 && cp <= 0x1F1FF);
  if (widen && cell.width() == 1 && !pending_wrap_ && cy_ == last_y_ && cx_ == last_x_ + 1 &&
      last_x_ + 1 <= RightLimit()) {
    char32_t base = DecodeFirst(text);
    if (cp == 0xFE0F ? IsPictographic(base) : (base >= 0x1F1E6 && base <= 0x1F1FF)) {
      FixWide(l, last_x_, last_x_ + 1);
      cell.set_width(2);
      PackedCell cont = cell;
      cont.text = 0;
      cont.set_width(0);
      l.cells[std::size_t(last_x_ + 1)] = cont;
      cx_ = last_x_ + 2;
      if (cx_ > RightLimit()) {
        cx_ = RightLimit();
        pending_wrap_ = autowrap_;
      }
    }
  }
}

// --- cells ---------------------------------------------------------------

std::string Engine::TextOf(const PackedCell& c) const {
  if (c.is_grapheme()) return std::string(graphemes_.Get(c.text & ~PackedCell::kGraphemeTag));
  std::string s;
  if (c.text) base::AppendUTF8(s, c.text);
  return s;
}

Cell Engine::Unpack(const PackedCell& c) const {
  Cell out;
  out.text = TextOf(c);
  out.width = c.width();
  auto extra = extras_.Get(c.extra);
  out.link = std::string(links_.Get(extra.link));
  out.style.fg = c.fg;
  out.style.bg = c.bg;
  out.style.underline_color = Color{extra.underline_color};
  out.style.attrs = c.flags & PackedCell::kAttrMask;
  out.style.underline = c.underline();
  return out;
}

PackedCell Engine::Pack(const Cell& c) {
  PackedCell p;
  std::string_view text = c.text;
  if (text.size() > kMaxGraphemeBytes) text = text.substr(0, kMaxGraphemeBytes);
  auto [cp, len] = DecodeOne(text);
  if (text.empty()) {
    p.text = 0;
  } else if (len == text.size()) {
    p.text = cp;
  } else {
    std::uint32_t id = InternGrapheme(text);
    p.text = id ? (PackedCell::kGraphemeTag | id) : cp;
  }
  p.set_width(std::clamp(c.width, 0, 2));
  p.fg = c.style.fg;
  p.bg = c.style.bg;
  p.flags = std::uint16_t((p.flags & PackedCell::kWidthMask) | (c.style.attrs & PackedCell::kAttrMask) |
                          (std::uint16_t(c.style.underline) << PackedCell::kUnderlineShift));
  std::uint32_t link = 0;
  if (!c.link.empty() && c.link.size() <= kMaxLinkBytes) link = InternLink(c.link);
  p.extra = InternExtra({link, c.style.underline_color.bits});
  return p;
}

std::optional<Cell> Engine::GetCell(int col, int row) const {
  if (col < 0 || row < 0 || col >= cols_ || row >= rows_) return std::nullopt;
  return Unpack(grid().row(row).cells[std::size_t(col)]);
}

bool Engine::SetCell(int col, int row, const Cell& cell) {
  if (col < 0 || row < 0 || col >= cols_ || row >= rows_) return false;
  PackedCell p = Pack(cell);
  Line& l = grid().row(row);
  l.cells[std::size_t(col)] = p;
  l.dirty = true;
  return true;
}

std::optional<Cell> Engine::ScrollbackCell(int col, std::size_t i) const {
  if (i >= sb_.size() || col < 0) return std::nullopt;
  const StoredLine& l = sb_.at(i);
  if (col >= l.width()) return Cell{};
  return Unpack(l.Cell(col));
}

bool Engine::RowWrapped(int row) const {
  return row >= 0 && row < rows_ && grid().row(row).wrapped;
}

void Engine::SetScrollbackCapacity(std::size_t lines) {
  sb_.SetCapacity(std::min(lines, kMaxScrollbackLines));
}

// --- interning -------------------------------------------------------------

std::uint32_t Engine::InternGrapheme(std::string_view utf8) {
  std::uint32_t id = graphemes_.Intern(utf8);
  if (id == 0 && CollectGarbage()) id = graphemes_.Intern(utf8);
  return id;
}

std::uint32_t Engine::InternLink(std::string_view uri) {
  std::uint32_t id = links_.Intern(uri);
  if (id == 0 && CollectGarbage()) id = links_.Intern(uri);
  return id;
}

std::uint16_t Engine::InternExtra(ExtraTable::Extra e) {
  std::uint16_t id = extras_.Intern(e);
  if (id == 0 && extras_.Full() && CollectGarbage()) id = extras_.Intern(e);
  return id;
}

void Engine::MarkLine(const Line& l) {
  for (const PackedCell& c : l.cells) {
    if (c.is_grapheme()) graphemes_.Mark(c.text & ~PackedCell::kGraphemeTag);
    if (c.extra) extras_.Mark(c.extra);
  }
}

bool Engine::CollectGarbage() {
  if (gc_cooldown_ > 0) {
    --gc_cooldown_;
    return false;
  }
  graphemes_.BeginMark();
  extras_.BeginMark();
  for (const Grid* g : {&main_, &alt_})
    for (int r = 0; r < g->rows(); ++r) MarkLine(g->row(r));
  for (std::size_t i = 0; i < sb_.size(); ++i)
    sb_.at(i).ForEachId([&](std::uint32_t g) { graphemes_.Mark(g); }, [&](std::uint16_t x) { extras_.Mark(x); });
  for (const PackedCell* c : {&pen_, &saved_main_.pen, &saved_alt_.pen}) extras_.Mark(c->extra);
  std::uint32_t freed = graphemes_.Sweep() + extras_.Sweep();
  links_.BeginMark();
  links_.Mark(link_);
  links_.Mark(saved_main_.link);
  links_.Mark(saved_alt_.link);
  // Every live extra keeps its link.
  for (std::uint32_t id = 1; id <= kMaxExtras; ++id) {
    auto e = extras_.Get(std::uint16_t(id));
    if (e.link) links_.Mark(e.link);
  }
  freed += links_.Sweep();
  // A collection that frees little is not repeated at once: the tables are
  // then full of live entries and only later writes can free some.
  gc_cooldown_ = freed >= kMaxExtras / 8 ? 0 : 16384;
  return freed > 0;
}

}  // namespace vt

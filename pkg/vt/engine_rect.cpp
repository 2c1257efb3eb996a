// Rectangular areas (DECCRA, DECERA, DECFRA, DECSERA and the DECRQCRA
// checksum), character protection (DECSCA, SPA and EPA), and the other
// control sequences with an intermediate byte.
#include <fmt/format.h>

#include <algorithm>

#include "pkg/vt/engine.hpp"

namespace vt {

// Pt;Pl;Pb;Pr from parameter first on, 1-based. A missing or zero top or
// left is the first row or column, a missing or zero bottom or right the
// last; in origin mode they count from the margins and stop at them. A
// rectangle whose bottom lies above its top (or right left of its left) is
// no rectangle.
std::optional<Engine::Rect> Engine::RectArg(const Sequence& s, int first) const {
  const int t = std::max(s.Param(first, 1), 1), l = std::max(s.Param(first + 1, 1), 1);
  const int b = s.Param(first + 2, 0), r = s.Param(first + 3, 0);
  const int oy = origin_ ? top_ : 0, ox = origin_ ? left_ : 0;
  const int maxy = origin_ ? bottom_ : rows_ - 1, maxx = origin_ ? right_ : cols_ - 1;
  Rect rc{oy + t - 1, ox + l - 1, b < 1 ? maxy : oy + b - 1, r < 1 ? maxx : ox + r - 1};
  if (rc.bottom < rc.top || rc.right < rc.left) return std::nullopt;
  rc.bottom = std::min(rc.bottom, maxy);
  rc.right = std::min(rc.right, maxx);
  if (rc.top > rc.bottom || rc.left > rc.right) return std::nullopt;
  return rc;
}

// Every cell of r becomes c; with keep, protected cells stay.
void Engine::FillRect(const Rect& r, PackedCell c, bool keep) {
  for (int y = r.top; y <= r.bottom; ++y) {
    Line& l = grid().row(y);
    if (c.empty()) {
      EraseRange(l, r.left, r.right, keep);
      continue;
    }
    FixWide(l, r.left, r.right);
    for (int x = r.left; x <= r.right; ++x) l.cells[std::size_t(x)] = c;
    l.dirty = true;
  }
}

// DECCRA: Pts;Pls;Pbs;Prs;Pps;Ptd;Pld;Ppd. The destination is cut at the
// screen's edge (at the margins in origin mode); the pages are ignored.
// Source and destination may overlap: the source is read whole first.
void Engine::CopyRect(const Sequence& s) {
  const auto src = RectArg(s, 0);
  if (!src) return;
  const int oy = origin_ ? top_ : 0, ox = origin_ ? left_ : 0;
  const int maxy = origin_ ? bottom_ : rows_ - 1, maxx = origin_ ? right_ : cols_ - 1;
  const int dy = oy + std::max(s.Param(5, 1), 1) - 1, dx = ox + std::max(s.Param(6, 1), 1) - 1;
  if (dy > maxy || dx > maxx) return;
  const int h = std::min(src->bottom - src->top, maxy - dy) + 1;
  const int w = std::min(src->right - src->left, maxx - dx) + 1;
  std::vector<PackedCell> copy;
  copy.reserve(std::size_t(w * h));
  for (int y = 0; y < h; ++y) {
    const Line& l = grid().row(src->top + y);
    copy.insert(copy.end(), l.cells.begin() + src->left, l.cells.begin() + src->left + w);
  }
  for (int y = 0; y < h; ++y) {
    Line& l = grid().row(dy + y);
    FixWide(l, dx, dx + w - 1);
    std::copy_n(copy.begin() + std::ptrdiff_t(y * w), w, l.cells.begin() + dx);
    // A wide character cut by the rectangle's edge loses its other half.
    if (l.cells[std::size_t(dx)].width() == 0) l.cells[std::size_t(dx)].set_width(1);
    if (l.cells[std::size_t(dx + w - 1)].width() == 2) l.cells[std::size_t(dx + w - 1)] = Blank();
    l.dirty = true;
  }
}

// DECRQCRA: Pid;Pp;Pt;Pl;Pb;Pr, answered DCS Pid ! ~ xxxx ST with the
// 16-bit two's complement of the sum of the rectangle's characters (an
// empty cell counts as a space, a multi-code-point cluster by its first).
void Engine::ChecksumRect(const Sequence& s) {
  std::uint32_t sum = 0;
  if (const auto r = RectArg(s, 2)) {
    for (int y = r->top; y <= r->bottom; ++y) {
      const Line& l = grid().row(y);
      for (int x = r->left; x <= r->right; ++x) {
        const PackedCell& c = l.cells[std::size_t(x)];
        if (c.width() == 0) continue;
        if (c.empty()) sum += ' ';
        else if (c.is_grapheme()) sum += DecodeFirst(TextOf(c));
        else sum += c.text;
      }
    }
  }
  Reply(fmt::format("\x1bP{}!~{:04X}\x1b\\", std::max(s.Param(0, 0), 0), (0x10000u - (sum & 0xFFFF)) & 0xFFFF));
}

// DECSCA (ps 1 protects, 0 and 2 do not), or SPA with ps -1.
void Engine::SetProtection(int ps) {
  if (ps < 0) {
    protect_ = Protect::Iso;
    pen_.flags |= PackedCell::kProtected;
  } else if (ps == 1) {
    protect_ = Protect::Dec;
    pen_.flags |= PackedCell::kProtected;
  } else if (ps == 0 || ps == 2) {
    protect_ = Protect::Dec;
    pen_.flags &= std::uint16_t(~PackedCell::kProtected);
  }
}

// CSI with one intermediate byte before the final: DECRQM, DECSTR, DECSCA,
// DECSCL, DECSCUSR, DECSACE, the rectangles, DECIC and DECDC.
void Engine::CsiWithIntermediate(const Sequence& s) {
  if (s.ninter != 1) return;
  const int p0 = s.Param(0, 0);
  switch (s.inter[0] << 8 | s.final) {
    case '$' << 8 | 'p':  // DECRQM came with the VT300 level
      if (conformance_ >= 63) ReportMode(p0, false);
      break;
    case '!' << 8 | 'p': SoftReset(); break;
    case '"' << 8 | 'q': SetProtection(p0); break;  // DECSCA
    case '"' << 8 | 'p':  // DECSCL: a level change resets as RIS does
      if (p0 >= 61 && p0 <= 65) {
        FullReset();
        conformance_ = p0;
      }
      break;
    case ' ' << 8 | 'q':  // DECSCUSR
      if (p0 <= 6) cursor_style_ = p0;
      break;
    case '*' << 8 | 'x': attr_extent_ = p0; break;  // DECSACE
    case '*' << 8 | 'y': ChecksumRect(s); break;    // DECRQCRA
    case '$' << 8 | 'x':                           // DECFRA
      if (auto r = RectArg(s, 1)) {
        const int ch = s.Param(0, 0);
        if ((ch >= 32 && ch <= 126) || (ch >= 160 && ch <= 255)) {
          PackedCell c = pen_;
          c.text = std::uint32_t(ch);
          c.set_width(1);
          FillRect(*r, c, false);
        }
      }
      break;
    case '$' << 8 | 'z':  // DECERA
      if (auto r = RectArg(s, 0)) FillRect(*r, Blank(), false);
      break;
    case '$' << 8 | '{':  // DECSERA
      if (auto r = RectArg(s, 0)) FillRect(*r, Blank(), KeepProtected(true));
      break;
    case '$' << 8 | 'v': CopyRect(s); break;  // DECCRA
    case '\'' << 8 | '}': InsertColumns(cx_, s.Count(0)); break;  // DECIC
    case '\'' << 8 | '~': DeleteColumns(cx_, s.Count(0)); break;  // DECDC
    default: break;
  }
}

}  // namespace vt

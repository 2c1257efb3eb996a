// C0 controls, escape sequences and control sequences (ECMA-48 and the DEC
// and xterm additions): dispatch, cursor motion, scrolling and editing.
#include <algorithm>
#include <string_view>

#include "pkg/vt/charset.hpp"
#include "pkg/vt/engine.hpp"

namespace vt {

void Engine::Execute(std::uint8_t c) {
  BreakCluster();
  switch (c) {
    case 0x08:  // BS
      if (pending_wrap_) pending_wrap_ = false;
      if (cx_ > (cx_ >= left_ ? left_ : 0)) --cx_;
      break;
    case 0x09:  // HT
      Tab(1);
      break;
    case 0x0A:  // LF, VT, FF; with new-line mode (LNM) CR first
    case 0x0B:
    case 0x0C:
      if (ansi_modes_[20]) CarriageReturn();
      Index();
      break;
    case 0x0D:
      CarriageReturn();
      break;
    case 0x0E:  // SO: G1 into GL
      gl_ = 1;
      break;
    case 0x0F:  // SI: G0 into GL
      gl_ = 0;
      break;
    default:  // BEL and the rest have no effect on the screen
      break;
  }
}

void Engine::CarriageReturn() {
  cx_ = cx_ >= left_ ? left_ : 0;
  pending_wrap_ = false;
}

void Engine::Index() {
  pending_wrap_ = false;
  if (cy_ == bottom_) {
    ScrollUp(top_, bottom_, 1, true);
  } else if (cy_ < rows_ - 1) {
    ++cy_;
  }
}

void Engine::ReverseIndex() {
  pending_wrap_ = false;
  if (cy_ == top_) {
    ScrollDown(top_, bottom_, 1);
  } else if (cy_ > 0) {
    --cy_;
  }
}

void Engine::MoveTo(int x, int y) {
  cx_ = std::clamp(x, 0, cols_ - 1);
  cy_ = std::clamp(y, 0, rows_ - 1);
  pending_wrap_ = false;
}

// Lines [top, bottom] move up by n; with feed, on the main screen and when the
// region starts at the first row and spans the full width, the lines that
// leave go to the scrollback.
void Engine::ScrollUp(int top, int bottom, int n, bool feed) {
  Grid& g = grid();
  const int height = bottom - top + 1;
  n = std::clamp(n, 0, height);
  if (n == 0) return;
  const PackedCell blank = Blank();
  if (left_ != 0 || right_ != cols_ - 1) {
    for (int y = top; y <= bottom; ++y) {
      Line& dst = g.row(y);
      if (y + n <= bottom) {
        Line& src = g.row(y + n);
        FixWide(dst, left_, right_);
        std::copy(src.cells.begin() + left_, src.cells.begin() + right_ + 1, dst.cells.begin() + left_);
        // A wide character cut by a margin loses its other half.
        if (dst.cells[std::size_t(left_)].width() == 0) dst.cells[std::size_t(left_)].set_width(1);
        if (dst.cells[std::size_t(right_)].width() == 2) dst.cells[std::size_t(right_)] = blank;
        dst.dirty = true;
      } else {
        FixWide(dst, left_, right_);
        dst.Fill(left_, right_ + 1, blank);
      }
    }
    return;
  }
  feed = feed && !alt_active_ && top == 0;
  if (top == 0 && bottom == rows_ - 1) {
    for (int i = 0; i < n; ++i) {
      if (feed) sb_.Push(g.row(0));
      g.Rotate();
      g.row(rows_ - 1).Reset(cols_, blank);
    }
    return;
  }
  for (int i = 0; i < n; ++i) {
    if (feed) sb_.Push(g.row(top + i));
  }
  for (int y = top; y + n <= bottom; ++y) g.SwapRows(y, y + n);
  for (int y = bottom - n + 1; y <= bottom; ++y) g.row(y).Reset(cols_, blank);
}

void Engine::ScrollDown(int top, int bottom, int n) {
  Grid& g = grid();
  const int height = bottom - top + 1;
  n = std::clamp(n, 0, height);
  if (n == 0) return;
  const PackedCell blank = Blank();
  if (left_ != 0 || right_ != cols_ - 1) {
    for (int y = bottom; y >= top; --y) {
      Line& dst = g.row(y);
      FixWide(dst, left_, right_);
      if (y - n >= top) {
        Line& src = g.row(y - n);
        std::copy(src.cells.begin() + left_, src.cells.begin() + right_ + 1, dst.cells.begin() + left_);
        if (dst.cells[std::size_t(left_)].width() == 0) dst.cells[std::size_t(left_)].set_width(1);
        if (dst.cells[std::size_t(right_)].width() == 2) dst.cells[std::size_t(right_)] = blank;
        dst.dirty = true;
      } else {
        dst.Fill(left_, right_ + 1, blank);
      }
    }
    return;
  }
  for (int y = bottom; y - n >= top; --y) g.SwapRows(y, y - n);
  for (int y = top; y < top + n; ++y) g.row(y).Reset(cols_, blank);
}

// IL and DL leave the cursor where it is, as tmux does; the owner's byte
// filter puts it in the first column when it wants the DEC behaviour.
void Engine::InsertLines(int n) {
  if (!InRegion()) return;
  ScrollDown(cy_, bottom_, n);
  pending_wrap_ = false;
}

void Engine::DeleteLines(int n) {
  if (!InRegion()) return;
  ScrollUp(cy_, bottom_, n, false);
  pending_wrap_ = false;
}

void Engine::InsertChars(int n) {
  pending_wrap_ = false;
  if (cx_ < left_ || cx_ > right_) return;
  Line& l = grid().row(cy_);
  auto& c = l.cells;
  n = std::min(n, right_ - cx_ + 1);
  // Inserting inside a wide character splits it: its left half goes. A wide
  // character that starts at the cursor moves right whole.
  if (cx_ > 0 && c[std::size_t(cx_)].width() == 0) {
    c[std::size_t(cx_ - 1)].text = 0;
    c[std::size_t(cx_ - 1)].set_width(1);
    c[std::size_t(cx_)].set_width(1);
  }
  // The character that straddles the right margin after the shift loses its
  // other half.
  FixWide(l, right_ - n + 1, right_ - n);
  std::copy_backward(c.begin() + cx_, c.begin() + right_ + 1 - n, c.begin() + right_ + 1);
  if (c[std::size_t(right_)].width() == 2) c[std::size_t(right_)] = Blank();
  l.Fill(cx_, cx_ + n, Blank());
}

void Engine::DeleteChars(int n) {
  pending_wrap_ = false;
  if (cx_ < left_ || cx_ > right_) return;
  Line& l = grid().row(cy_);
  auto& c = l.cells;
  n = std::min(n, right_ - cx_ + 1);
  FixWide(l, cx_, cx_ + n - 1);
  std::copy(c.begin() + cx_ + n, c.begin() + right_ + 1, c.begin() + cx_);
  if (c[std::size_t(cx_)].width() == 0) c[std::size_t(cx_)].set_width(1);
  l.Fill(right_ - n + 1, right_ + 1, Blank());
}

void Engine::EraseRange(Line& l, int from, int to) {
  from = std::max(from, 0);
  to = std::min(to, cols_ - 1);
  if (from > to) return;
  FixWide(l, from, to);
  l.Fill(from, to + 1, Blank());
}

void Engine::EraseChars(int n) {
  EraseRange(grid().row(cy_), cx_, cx_ + std::min(n, cols_) - 1);
}

void Engine::EraseInLine(int mode) {
  Line& l = grid().row(cy_);
  switch (mode) {
    case 0: EraseRange(l, cx_, cols_ - 1); l.wrapped = false; break;
    case 1: EraseRange(l, 0, cx_); break;
    case 2: EraseRange(l, 0, cols_ - 1); l.wrapped = false; break;
    default: break;
  }
}

void Engine::EraseInDisplay(int mode) {
  Grid& g = grid();
  switch (mode) {
    case 0:
      EraseInLine(0);
      for (int y = cy_ + 1; y < rows_; ++y) g.row(y).Reset(cols_, Blank());
      break;
    case 1:
      for (int y = 0; y < cy_; ++y) g.row(y).Reset(cols_, Blank());
      EraseInLine(1);
      break;
    case 2:
      for (int y = 0; y < rows_; ++y) g.row(y).Reset(cols_, Blank());
      break;
    case 3:
      sb_.Clear();
      break;
    default:
      break;
  }
}

void Engine::ResetTabs(int from) {
  tabs_.resize(std::size_t(cols_), false);
  for (int x = from; x < cols_; ++x) tabs_[std::size_t(x)] = x % 8 == 0 && x != 0;
}

void Engine::Tab(int n) {
  const int limit = cx_ <= right_ ? right_ : cols_ - 1;
  while (n-- > 0 && cx_ < limit) {
    ++cx_;
    while (cx_ < limit && !tabs_[std::size_t(cx_)]) ++cx_;
  }
  pending_wrap_ = false;
}

void Engine::BackTab(int n) {
  const int start = cx_ >= left_ ? left_ : 0;
  while (n-- > 0 && cx_ > start) {
    --cx_;
    while (cx_ > start && !tabs_[std::size_t(cx_)]) --cx_;
  }
  pending_wrap_ = false;
}

void Engine::SetMargins(int top, int bottom) {
  if (top < 1) top = 1;
  if (bottom < 1 || bottom > rows_) bottom = rows_;
  if (top >= bottom) return;
  top_ = top - 1;
  bottom_ = bottom - 1;
  MoveTo(origin_ ? left_ : 0, origin_ ? top_ : 0);
}

void Engine::SetLeftRight(int left, int right) {
  if (left < 1) left = 1;
  if (right < 1 || right > cols_) right = cols_;
  if (left >= right) return;
  left_ = left - 1;
  right_ = right - 1;
  MoveTo(origin_ ? left_ : 0, origin_ ? top_ : 0);
}

void Engine::Repeat(int n) {
  if (rep_char_ == 0) return;
  for (int i = 0; i < n; ++i) PlaceCell(rep_char_, rep_width_);
}

// ESC ( ) * + designate G0-G3 (94-character sets), ESC - . / G1-G3
// (96-character sets, from the same table). A designation with a further
// intermediate, or one whose final names no set, selects ASCII; '0' and '2'
// select DEC Special Graphics.
void Engine::Designate(const Sequence& s) {
  static constexpr std::string_view kTargets = "()*+-./";
  static constexpr int kSet[] = {0, 1, 2, 3, 1, 2, 3};
  const int g = kSet[kTargets.find(char(s.inter[0]))];
  const std::uint8_t final = NrcAlias(s.ninter == 1 ? s.final : std::uint8_t('B'));
  CharsetCode set = 'B';
  if (NrcSetOf(final)) set = final;
  else if (final == '0' || final == '2') set = '0';
  gsets_[std::size_t(g)] = set;
}

void Engine::ResetCharsets() {
  gsets_.fill('B');
  gl_ = 0;
  ss_ = 0;
}

void Engine::EscDispatch(const Sequence& s) {
  BreakCluster();
  if (s.ninter >= 1 && std::string_view("()*+-./").find(char(s.inter[0])) != std::string_view::npos) {
    Designate(s);
    return;
  }
  if (s.ninter == 1) {
    const std::uint8_t i = s.inter[0];
    if (i == '#' && s.final == '8') {  // DECALN
      top_ = 0;
      bottom_ = rows_ - 1;
      left_ = 0;
      right_ = cols_ - 1;
      PackedCell e;
      e.text = 'E';
      for (int y = 0; y < rows_; ++y) {
        grid().row(y).Reset(cols_, e);
      }
      MoveTo(0, 0);
    }
    return;
  }
  if (s.ninter) return;
  switch (s.final) {
    case '7': SaveCursor(); break;
    case '8': RestoreCursor(); break;
    case 'D': Index(); break;
    case 'E': CarriageReturn(); Index(); break;
    case 'H': tabs_[std::size_t(cx_)] = true; break;
    case 'M': ReverseIndex(); break;
    case 'c': FullReset(); break;
    case 'N': ss_ = 2; break;  // SS2, SS3: one character from G2 or G3
    case 'O': ss_ = 3; break;
    case 'n': gl_ = 2; break;  // LS2, LS3: G2 or G3 into GL
    case 'o': gl_ = 3; break;
    case '=': dec_modes_[66] = true; break;   // DECKPAM
    case '>': dec_modes_[66] = false; break;  // DECKPNM
    default: break;
  }
}

void Engine::CsiDispatch(const Sequence& s) {
  BreakCluster();
  const int p0 = s.Param(0, 0);
  if (s.prefix == '?') {
    if (s.NoInter()) {
      switch (s.final) {
        case 'h':
        case 'l':
          for (int i = 0; i < s.nparams; ++i)
            if (s.params[i] >= 0) SetDecMode(s.params[i], s.final == 'h');
          return;
        case 'J': EraseInDisplay(p0); return;  // DECSED: no protected cells here
        case 'K': EraseInLine(p0); return;     // DECSEL
        case 'n':
          if (p0 == 6) Reply(CursorReport(true));
          return;
        case 'W':
          if (p0 == 5) ResetTabs(0);  // DECST8C
          return;
        default: return;
      }
    }
    if (s.Inter('$') && s.final == 'p') ReportMode(p0, true);
    return;
  }
  if (s.prefix == '>') {
    if (s.NoInter() && s.final == 'c' && p0 == 0) Reply("\x1b[>1;10;0c");
    return;
  }
  if (s.prefix) return;
  if (s.ninter) {
    if (s.Inter('$') && s.final == 'p') ReportMode(p0, false);
    else if (s.Inter('!') && s.final == 'p') SoftReset();
    return;
  }
  switch (s.final) {
    case '@': InsertChars(s.Count(0)); break;
    case 'A': cy_ = std::max(cy_ - s.Count(0), cy_ >= top_ ? top_ : 0); pending_wrap_ = false; break;
    case 'B':
    case 'e': cy_ = std::min(cy_ + s.Count(0), cy_ <= bottom_ ? bottom_ : rows_ - 1); pending_wrap_ = false; break;
    case 'C':
    case 'a': cx_ = std::min(cx_ + s.Count(0), cx_ <= right_ ? right_ : cols_ - 1); pending_wrap_ = false; break;
    case 'D': cx_ = std::max(cx_ - s.Count(0), cx_ >= left_ ? left_ : 0); pending_wrap_ = false; break;
    case 'E':
      cy_ = std::min(cy_ + s.Count(0), cy_ <= bottom_ ? bottom_ : rows_ - 1);
      CarriageReturn();
      break;
    case 'F':
      cy_ = std::max(cy_ - s.Count(0), cy_ >= top_ ? top_ : 0);
      CarriageReturn();
      break;
    case 'G':
    case '`': {
      int x = s.Count(0) - 1 + (origin_ ? left_ : 0);
      MoveTo(origin_ ? std::min(x, right_) : x, cy_);
      break;
    }
    case 'H':
    case 'f': {
      int y = s.Count(0) - 1, x = s.Count(1) - 1;
      if (origin_) MoveTo(std::min(left_ + x, right_), std::min(top_ + y, bottom_));
      else MoveTo(x, y);
      break;
    }
    case 'I': Tab(s.Count(0)); break;
    case 'J': EraseInDisplay(p0); break;
    case 'K': EraseInLine(p0); break;
    case 'L': InsertLines(s.Count(0)); break;
    case 'M': DeleteLines(s.Count(0)); break;
    case 'P': DeleteChars(s.Count(0)); break;
    case 'S': ScrollUp(top_, bottom_, s.Count(0), true); break;
    case 'T':
      if (s.nparams <= 1) ScrollDown(top_, bottom_, s.Count(0));  // more: mouse highlight
      break;
    case 'X': EraseChars(s.Count(0)); break;
    case 'Z': BackTab(s.Count(0)); break;
    case 'b': Repeat(s.Count(0)); break;
    case 'd': {
      int y = s.Count(0) - 1;
      MoveTo(cx_, origin_ ? std::min(top_ + y, bottom_) : y);
      break;
    }
    case 'g':
      if (p0 == 0) tabs_[std::size_t(cx_)] = false;
      else if (p0 == 3) std::fill(tabs_.begin(), tabs_.end(), false);
      break;
    case 'h':
    case 'l':
      for (int i = 0; i < s.nparams; ++i)
        if (s.params[i] >= 0) SetAnsiMode(s.params[i], s.final == 'h');
      break;
    case 'm': Sgr(s); break;
    case 'n':
      if (p0 == 5) Reply("\x1b[0n");
      else if (p0 == 6) Reply(CursorReport(false));
      break;
    case 'r': SetMargins(s.Param(0, 1), s.Param(1, rows_)); break;
    case 's':
      if (lrmm_) SetLeftRight(s.Param(0, 1), s.Param(1, cols_));
      else SaveCursor();
      break;
    case 'u': RestoreCursor(); break;
    case 't':
      if (p0 == 22 && title_stack_.size() < kMaxTitleStack) {
        title_stack_.emplace_back(title_, icon_);
      } else if (p0 == 23 && !title_stack_.empty()) {
        auto [t, i] = std::move(title_stack_.back());
        title_stack_.pop_back();
        icon_ = std::move(i);
        SetTitle(t, true, false);
      }
      break;
    default: break;
  }
}

}  // namespace vt

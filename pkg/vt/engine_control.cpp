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
    case 0x08:
      BackSpace();
      break;
    case 0x09:  // HT
      Tab(1);
      break;
    case 0x0A:  // LF, VT, FF; with new-line mode (LNM) CR first
    case 0x0B:
    case 0x0C:
      // As NEL: the index first, so a cursor outside the left and right
      // margins does not scroll the region.
      Index();
      if (ansi_modes_[20]) CarriageReturn();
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

// At the bottom margin the region scrolls only while the cursor stands
// between the left and right margins; outside them it stays put.
void Engine::Index() {
  pending_wrap_ = false;
  if (cy_ == bottom_) {
    if (cx_ >= left_ && cx_ <= right_) ScrollUp(top_, bottom_, 1, true);
  } else if (cy_ < rows_ - 1) {
    ++cy_;
  }
}

void Engine::ReverseIndex() {
  pending_wrap_ = false;
  if (cy_ == top_) {
    if (cx_ >= left_ && cx_ <= right_) ScrollDown(top_, bottom_, 1);
  } else if (cy_ > 0) {
    --cy_;
  }
}

// With reverse wraparound (modes 45 or 1045, only while autowrap is on) a
// backspace at the left margin goes to the right margin of the row above,
// and from the top margin to the bottom one. A pending wrap is only
// cancelled then, so the next character overwrites the last column.
void Engine::BackSpace() {
  const bool reverse = autowrap_ && (dec_modes_[45] || dec_modes_[1045]);
  if (pending_wrap_) {
    pending_wrap_ = false;
    if (reverse) return;
  }
  if (cx_ > (cx_ >= left_ ? left_ : 0)) {
    --cx_;
    return;
  }
  if (!reverse) return;
  cy_ = cy_ == top_ ? bottom_ : cy_ == 0 ? rows_ - 1 : cy_ - 1;
  cx_ = right_;
}

// DECBI and DECFI: the cursor moves one column, or at the margin the
// region's columns shift by one to make room.
void Engine::BackIndex() {
  pending_wrap_ = false;
  if (cx_ == left_) {
    if (cy_ >= top_ && cy_ <= bottom_)
      for (int y = top_; y <= bottom_; ++y) ShiftCells(grid().row(y), left_, right_, 1, true);
  } else if (cx_ > 0) {
    --cx_;
  }
}

void Engine::ForwardIndex() {
  pending_wrap_ = false;
  if (cx_ == right_) {
    if (cy_ >= top_ && cy_ <= bottom_)
      for (int y = top_; y <= bottom_; ++y) ShiftCells(grid().row(y), left_, right_, 1, false);
  } else if (cx_ < cols_ - 1) {
    ++cx_;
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
    // The top row goes to the scrollback and comes back blank as the bottom
    // row.
    for (int i = 0; i < n; ++i) {
      if (feed) sb_.PushAndBlank(g.row(0), cols_, blank);
      else g.row(0).Reset(cols_, blank);
      g.Rotate();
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

// Cells [x, right] of l move n places right (insert) or left (delete);
// the cells that come free are blank.
void Engine::ShiftCells(Line& l, int x, int right, int n, bool insert) {
  auto& c = l.cells;
  n = std::min(n, right - x + 1);
  if (n <= 0) return;
  if (insert) {
    // Inserting inside a wide character splits it: its left half goes. A
    // wide character that starts at x moves right whole.
    if (x > 0 && c[std::size_t(x)].width() == 0) {
      c[std::size_t(x - 1)].text = 0;
      c[std::size_t(x - 1)].set_width(1);
      c[std::size_t(x)].set_width(1);
    }
    // The character that straddles the right margin after the shift loses
    // its other half.
    FixWide(l, right - n + 1, right - n);
    std::copy_backward(c.begin() + x, c.begin() + right + 1 - n, c.begin() + right + 1);
    if (c[std::size_t(right)].width() == 2) c[std::size_t(right)] = Blank();
    l.Fill(x, x + n, Blank());
    return;
  }
  FixWide(l, x, x + n - 1);
  std::copy(c.begin() + x + n, c.begin() + right + 1, c.begin() + x);
  if (c[std::size_t(x)].width() == 0) c[std::size_t(x)].set_width(1);
  l.Fill(right - n + 1, right + 1, Blank());
}

void Engine::InsertChars(int n) {
  pending_wrap_ = false;
  if (cx_ < left_ || cx_ > right_) return;
  ShiftCells(grid().row(cy_), cx_, right_, n, true);
}

void Engine::DeleteChars(int n) {
  pending_wrap_ = false;
  if (cx_ < left_ || cx_ > right_) return;
  ShiftCells(grid().row(cy_), cx_, right_, n, false);
}

// DECIC and DECDC: columns from the cursor's to the right margin, in every
// row of the scroll region; nothing while the cursor is outside the margins.
void Engine::InsertColumns(int x, int n) {
  pending_wrap_ = false;
  if (!InRegion()) return;
  for (int y = top_; y <= bottom_; ++y) ShiftCells(grid().row(y), x, right_, n, true);
}

void Engine::DeleteColumns(int x, int n) {
  pending_wrap_ = false;
  if (!InRegion()) return;
  for (int y = top_; y <= bottom_; ++y) ShiftCells(grid().row(y), x, right_, n, false);
}

void Engine::EraseRange(Line& l, int from, int to, bool keep) {
  from = std::max(from, 0);
  to = std::min(to, cols_ - 1);
  if (from > to) return;
  if (!keep) {
    FixWide(l, from, to);
    l.Fill(from, to + 1, Blank());
    return;
  }
  const PackedCell blank = Blank();
  for (int x = from; x <= to; ++x) {
    if (l.cells[std::size_t(x)].is_protected()) continue;
    FixWide(l, x, x);
    l.cells[std::size_t(x)] = blank;
  }
  l.dirty = true;
}

void Engine::EraseChars(int n) {
  EraseRange(grid().row(cy_), cx_, cx_ + std::min(n, cols_) - 1, KeepProtected(false));
}

// ED and EL, or with selective DECSED and DECSEL.
void Engine::EraseInLine(int mode, bool selective) {
  Line& l = grid().row(cy_);
  const bool keep = KeepProtected(selective);
  switch (mode) {
    case 0: EraseRange(l, cx_, cols_ - 1, keep); l.wrapped = false; break;
    case 1: EraseRange(l, 0, cx_, keep); break;
    case 2: EraseRange(l, 0, cols_ - 1, keep); l.wrapped = false; break;
    default: break;
  }
}

void Engine::EraseInDisplay(int mode, bool selective) {
  Grid& g = grid();
  const bool keep = KeepProtected(selective);
  auto rows = [&](int from, int to) {  // [from, to)
    for (int y = from; y < to; ++y) {
      if (keep) EraseRange(g.row(y), 0, cols_ - 1, true);
      else g.row(y).Reset(cols_, Blank());
    }
  };
  switch (mode) {
    case 0:
      EraseInLine(0, selective);
      rows(cy_ + 1, rows_);
      break;
    case 1:
      rows(0, cy_);
      EraseInLine(1, selective);
      break;
    case 2:
      rows(0, rows_);
      break;
    case 3:
      if (!selective) sb_.Clear();
      break;
    default:
      break;
  }
}

void Engine::ResetTabs(int from) {
  tabs_.resize(std::size_t(cols_), false);
  for (int x = from; x < cols_; ++x) tabs_[std::size_t(x)] = x % 8 == 0 && x != 0;
}

// A tab while a wrap is pending leaves it pending, unless mode 41 (the fix
// for more(1)) wraps first so the tab lands on the next line.
void Engine::Tab(int n) {
  if (pending_wrap_) {
    if (!dec_modes_[41] || !autowrap_) return;
    Wrap();
  }
  const int limit = cx_ <= right_ ? right_ : cols_ - 1;
  while (n-- > 0 && cx_ < limit) {
    ++cx_;
    while (cx_ < limit && !tabs_[std::size_t(cx_)]) ++cx_;
  }
  pending_wrap_ = false;
}

// CBT goes by the tab stops alone: the left margin does not stop it.
void Engine::BackTab(int n) {
  while (n-- > 0 && cx_ > 0) {
    --cx_;
    while (cx_ > 0 && !tabs_[std::size_t(cx_)]) --cx_;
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
    case 'E': Index(); CarriageReturn(); break;
    case 'H': tabs_[std::size_t(cx_)] = true; break;
    case 'M': ReverseIndex(); break;
    case '6': BackIndex(); break;
    case '9': ForwardIndex(); break;
    case 'V': SetProtection(-1); break;  // SPA: a guarded area starts
    case 'W':                            // EPA: it ends
      pen_.flags &= std::uint16_t(~PackedCell::kProtected);
      break;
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
  // The commonest two first, SGR and CUP, plain (no marker, no
  // intermediate, CUP outside origin mode).
  if ((s.prefix | s.ninter) == 0) {
    if (s.final == 'm') return Sgr(s);
    if (s.final == 'H' && !origin_) return MoveTo(s.Count(1) - 1, s.Count(0) - 1);
  }
  const int p0 = s.Param(0, 0);
  if (s.prefix == '?') {
    if (s.NoInter()) {
      switch (s.final) {
        case 'h':
        case 'l':
          for (int i = 0; i < s.nparams; ++i)
            if (s.params[i] >= 0) SetDecMode(s.params[i], s.final == 'h');
          return;
        case 'J': EraseInDisplay(p0, true); return;  // DECSED
        case 'K': EraseInLine(p0, true); return;     // DECSEL
        case 'n': StatusReport(s); return;
        case 's': SaveModes(s); return;     // XTSAVE
        case 'r': RestoreModes(s); return;  // XTRESTORE
        case 'W':
          if (p0 == 5) ResetTabs(0);  // DECST8C
          return;
        default: return;
      }
    }
    if (s.Inter('$') && s.final == 'p' && conformance_ >= 63) ReportMode(p0, true);  // VT300 and up
    return;
  }
  if (s.prefix == '>') {
    if (!s.NoInter()) return;
    if (s.final == 'c' && p0 == 0) Reply("\x1b[>1;10;0c");
    else if (s.final == 't' || s.final == 'T') TitleModes(s, s.final == 't');
    return;
  }
  if (s.prefix) return;
  if (s.ninter) {
    CsiWithIntermediate(s);  // out of line: the common sequences have none
    return;
  }
  switch (s.final) {
    case '@': InsertChars(s.Count(0)); break;
    case 'A': cy_ = std::max(cy_ - s.Count(0), cy_ >= top_ ? top_ : 0); pending_wrap_ = false; break;
    case 'B':
    case 'e': cy_ = std::min(cy_ + s.Count(0), cy_ <= bottom_ ? bottom_ : rows_ - 1); pending_wrap_ = false; break;
    case 'C':
    case 'a': cx_ = std::min(cx_ + s.Count(0), cx_ <= right_ ? right_ : cols_ - 1); pending_wrap_ = false; break;
    case 'D':
      if (autowrap_ && (dec_modes_[45] || dec_modes_[1045])) {
        // CUB wraps backwards as that many backspaces would.
        for (int n = std::min(s.Count(0), cols_ * rows_); n > 0; --n) BackSpace();
        break;
      }
      cx_ = std::max(cx_ - s.Count(0), cx_ >= left_ ? left_ : 0);
      pending_wrap_ = false;
      break;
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
    case 'J': EraseInDisplay(p0, false); break;
    case 'K': EraseInLine(p0, false); break;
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
    case 't': WindowOp(s); break;
    default: break;
  }
}

}  // namespace vt

// Modes (SM/RM, DECSET/DECRST and DECRQM), the alternate screens, saving the
// cursor, soft and full reset, and resizing.
#include <fmt/format.h>

#include <algorithm>

#include "pkg/vt/engine.hpp"

namespace vt {

namespace {

// DEC private modes the engine knows (acts on or records); DECRQM answers 0
// for any other.
bool KnownDecMode(int m) {
  switch (m) {
    case 1: case 3: case 4: case 5: case 6: case 7: case 8: case 9: case 12: case 18: case 19:
    case 25: case 35: case 40: case 41: case 42: case 44: case 45: case 47: case 66: case 67:
    case 69: case 95: case 1000: case 1001: case 1002: case 1003: case 1004: case 1005:
    case 1006: case 1007: case 1015: case 1016: case 1034: case 1035: case 1036: case 1037:
    case 1039: case 1040: case 1041: case 1042: case 1043: case 1045: case 1046: case 1047:
    case 1048: case 1049: case 2004: case 2026: case 2048:
      return true;
    default:
      return false;
  }
}

// ANSI modes: KAM (2), IRM (4), SRM (12) and LNM (20) can be set; the other
// modes of ECMA-48 are known and permanently reset.
bool KnownAnsiMode(int m) { return m == 2 || m == 4 || m == 12 || m == 20; }
bool FixedAnsiMode(int m) { return m == 1 || m == 5 || m == 7 || (m >= 10 && m <= 19 && m != 12); }

}  // namespace

bool Engine::Mode(int mode, bool priv) const {
  if (priv) return mode >= 0 && std::size_t(mode) < dec_modes_.size() && dec_modes_[std::size_t(mode)];
  return mode >= 0 && std::size_t(mode) < ansi_modes_.size() && ansi_modes_[std::size_t(mode)];
}

void Engine::SetAnsiMode(int mode, bool on) {
  // Insert (4) and new-line (20) modes act on printing and line feeds; KAM
  // and SRM are only recorded (the keyboard and echo are the owner's).
  if (KnownAnsiMode(mode)) ansi_modes_[std::size_t(mode)] = on;
}

void Engine::SetCursorVisible(bool on) {
  if (cursor_visible_ == on) return;
  cursor_visible_ = on;
  if (on_cursor_visible_) on_cursor_visible_(on);
}

void Engine::SetDecMode(int mode, bool on) {
  if (mode == 2) {  // DECANM: reset enters VT52 mode; set has no effect
    if (!on) EnterVT52();
    return;
  }
  if (!KnownDecMode(mode)) return;
  if (mode == 69 && on && conformance_ < 64) return;  // left and right margins came with the VT400 level
  switch (mode) {
    case 6:
      origin_ = on;
      MoveTo(on ? left_ : 0, on ? top_ : 0);
      break;
    case 7:
      autowrap_ = on;
      if (!on) pending_wrap_ = false;
      break;
    case 25:
      SetCursorVisible(on);
      break;
    case 47:
      if (on != alt_active_) SwitchScreen(on, false);
      break;
    case 1047:
      if (on != alt_active_) SwitchScreen(on, !on);
      break;
    case 1048:
      if (on) SaveCursor();
      else RestoreCursor();
      return;  // not a state
    case 1049:
      if (on) {
        if (!alt_active_) {
          SaveCursor();
          SwitchScreen(true, false);
        }
        for (int y = 0; y < rows_; ++y) alt_.row(y).Reset(cols_, Blank());
      } else if (alt_active_) {
        SwitchScreen(false, false);
        RestoreCursor();
      }
      break;
    case 69:
      lrmm_ = on;
      if (!on) {
        left_ = 0;
        right_ = cols_ - 1;
      }
      break;
    default:
      break;
  }
  if (mode == 47 || mode == 1047 || mode == 1049) {
    dec_modes_[47] = dec_modes_[1047] = dec_modes_[1049] = false;
  }
  dec_modes_[std::size_t(mode)] = on;
  if (mode == 2048 && on) ReportSize();
}

void Engine::SwitchScreen(bool alt, bool clear_alt_on_leave) {
  if (!alt && clear_alt_on_leave) {
    for (int y = 0; y < rows_; ++y) alt_.row(y).Reset(cols_, Blank());
  }
  alt_active_ = alt;
  grid().DamageAll();
  BreakCluster();
}

void Engine::SaveCursor() {
  Saved& s = alt_active_ ? saved_alt_ : saved_main_;
  s.valid = true;
  s.x = cx_;
  s.y = cy_;
  s.pending_wrap = pending_wrap_;
  s.pen = pen_;
  s.link = link_;
  s.origin = origin_;
  s.gsets = gsets_;
  s.gl = gl_;
}

void Engine::RestoreCursor() {
  Saved& s = alt_active_ ? saved_alt_ : saved_main_;
  if (!s.valid) {
    // Nothing saved: home, default rendition, origin mode off (as VT terminals do).
    pen_ = PackedCell{};
    link_ = 0;
    ul_color_ = Color{};
    origin_ = false;
    ResetCharsets();
    MoveTo(0, 0);
    return;
  }
  pen_ = s.pen;
  link_ = s.link;
  ul_color_ = Color{extras_.Get(pen_.extra).underline_color};
  origin_ = s.origin;
  dec_modes_[6] = origin_;
  // Autowrap is not part of the saved cursor: it stays as it is now.
  gsets_ = s.gsets;
  gl_ = s.gl;
  ss_ = 0;
  MoveTo(s.x, s.y);
  pending_wrap_ = s.pending_wrap && autowrap_ && cx_ == cols_ - 1;
}

// DECSTR: modes and rendition back to their defaults; the screen, the cursor
// position, the scrollback and the alternate-screen choice stay.
void Engine::SoftReset() {
  SetCursorVisible(true);
  dec_modes_[25] = true;
  origin_ = false;
  dec_modes_[6] = false;
  autowrap_ = true;
  dec_modes_[7] = true;
  dec_modes_[1] = false;
  dec_modes_[66] = false;
  ansi_modes_[4] = false;
  lrmm_ = false;
  dec_modes_[69] = false;
  dec_modes_[45] = dec_modes_[1045] = false;  // reverse wraparound
  top_ = 0;
  bottom_ = rows_ - 1;
  left_ = 0;
  right_ = cols_ - 1;
  pen_ = PackedCell{};
  link_ = 0;
  ul_color_ = Color{};
  ResetCharsets();
  pending_wrap_ = false;
  saved_main_ = Saved{};
  saved_alt_ = Saved{};
  // The saved cursor is home with default rendition.
  Saved& s = alt_active_ ? saved_alt_ : saved_main_;
  s.valid = true;
}

// RIS: everything but the scrollback, the title and the host stream.
void Engine::FullReset() {
  SoftReset();
  saved_main_ = Saved{};
  saved_alt_ = Saved{};
  alt_active_ = false;
  vt52_ = vt52_gfx_ = false;
  vt52_step_ = 0;
  std::fill(dec_modes_.begin(), dec_modes_.end(), false);
  std::fill(ansi_modes_.begin(), ansi_modes_.end(), false);
  dec_modes_[7] = dec_modes_[25] = true;
  main_.Reset(cols_, rows_, PackedCell{});
  alt_.Reset(cols_, rows_, PackedCell{});
  ResetTabs(0);
  dyn_colors_ = {};
  title_stack_.clear();
  title_set_hex_ = title_query_hex_ = false;
  protect_ = Protect::Off;
  cursor_style_ = 0;
  attr_extent_ = 0;
  saved_modes_.clear();
  cx_ = cy_ = 0;
  rep_char_ = 0;
  parser_.Reset();
}

void Engine::ResizeGrid(Grid& g, int cols, int rows, bool active) {
  std::vector<Line> lines = g.TakeLines();
  const int old_rows = int(lines.size());
  const bool main = &g == &main_;
  Saved& saved = main ? saved_main_ : saved_alt_;
  int excess = old_rows - rows;
  if (excess > 0) {
    // First drop blank lines below the cursor, then move lines off the top
    // (into the scrollback for the main screen) so the cursor stays in view.
    const int keep_y = active ? cy_ : (saved.valid ? saved.y : 0);
    while (excess > 0 && int(lines.size()) - 1 > keep_y) {
      const Line& last = lines.back();
      bool blank = std::all_of(last.cells.begin(), last.cells.end(), [](const PackedCell& c) { return c.empty(); });
      if (!blank) break;
      lines.pop_back();
      --excess;
    }
    if (excess > 0) {
      for (int i = 0; i < excess; ++i) {
        if (main) sb_.Push(lines[std::size_t(i)]);
      }
      lines.erase(lines.begin(), lines.begin() + excess);
      if (active) cy_ = std::max(0, cy_ - excess);
      if (saved.valid) saved.y = std::max(0, saved.y - excess);
    }
  }
  while (int(lines.size()) < rows) {
    lines.emplace_back();
    lines.back().Reset(cols, PackedCell{});
  }
  for (Line& l : lines) {
    if (int(l.cells.size()) != cols) {
      l.cells.resize(std::size_t(cols), PackedCell{});
      if (l.cells.back().width() == 2) l.cells.back() = PackedCell{};
      l.wrapped = false;
    }
    l.dirty = true;
  }
  g.SetLines(std::move(lines), cols);
}

void Engine::Resize(int cols, int rows) {
  cols = std::clamp(cols, 1, kMaxColumns);
  rows = std::clamp(rows, 1, kMaxRows);
  if (cols == cols_ && rows == rows_) return;
  BreakCluster();
  ResizeGrid(main_, cols, rows, !alt_active_);
  ResizeGrid(alt_, cols, rows, alt_active_);
  const int old_cols = cols_;
  cols_ = cols;
  rows_ = rows;
  tabs_.resize(std::size_t(cols), false);
  if (cols > old_cols) ResetTabs(old_cols);
  top_ = 0;
  bottom_ = rows - 1;
  left_ = 0;
  right_ = cols - 1;
  cx_ = std::min(cx_, cols - 1);
  cy_ = std::min(cy_, rows - 1);
  pending_wrap_ = false;
  for (Saved* s : {&saved_main_, &saved_alt_}) {
    s->x = std::min(s->x, cols - 1);
    s->y = std::min(s->y, rows - 1);
  }
  if (dec_modes_[2048]) ReportSize();
}

// In-band resize report (DEC mode 2048), with no pixel size.
void Engine::ReportSize() { Reply(fmt::format("\x1b[48;{};{};0;0t", rows_, cols_)); }

// DECRQM: 0 not recognised, 1 set, 2 reset, 3 permanently set, 4 permanently reset.
void Engine::ReportMode(int mode, bool priv) {
  int state = 0;
  if (priv) {
    if (KnownDecMode(mode)) state = Mode(mode, true) ? 1 : 2;
    if (mode == 1048) state = 2;
    if (mode == 60) state = 4;  // DECHCCM: one page, the cursor never leaves it
    if (mode == 8) state = 3;   // DECARM: keys repeat as the window system makes them
  } else if (KnownAnsiMode(mode)) {
    state = Mode(mode, false) ? 1 : 2;
  } else if (FixedAnsiMode(mode)) {
    state = 4;
  }
  Reply(fmt::format("\x1b[{}{};{}$y", priv ? "?" : "", std::max(mode, 0), state));
}

// XTSAVE and XTRESTORE: DEC private modes saved one by one and set back.
void Engine::SaveModes(const Sequence& s) {
  if (saved_modes_.empty()) saved_modes_.assign(dec_modes_.size(), -1);
  for (int i = 0; i < s.nparams; ++i) {
    const int m = s.params[i];
    if (KnownDecMode(m) && m != 1048) saved_modes_[std::size_t(m)] = Mode(m, true) ? 1 : 0;
  }
}

void Engine::RestoreModes(const Sequence& s) {
  if (saved_modes_.empty()) return;
  for (int i = 0; i < s.nparams; ++i) {
    const int m = s.params[i];
    if (KnownDecMode(m) && saved_modes_[std::size_t(m)] >= 0) SetDecMode(m, saved_modes_[std::size_t(m)] == 1);
  }
}

std::string Engine::CursorReport(bool extended) const {
  if (extended) return fmt::format("\x1b[?{};{}R", cy_ + 1, cx_ + 1);
  int row = cy_ + 1, col = cx_ + 1;
  if (origin_) {
    row -= top_;
    col -= left_;
  }
  return fmt::format("\x1b[{};{}R", row, col);
}

}  // namespace vt

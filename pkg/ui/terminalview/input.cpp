// The screen's input: the frame's events (paste data, focus, typed text,
// pointer, keys), the wheel and scrollback, pointer reports to the host and
// the selection gestures (drag, double click for words, triple click for
// lines, Shift+click to extend).
//
// Pointer positions arrive in pixels from the top-left corner of the screen
// area; the grid's cell (0, 0) starts at origin_. Selection positions are in
// the session's line space, so they stay on their text while the view
// scrolls back. UI thread only.
#include <algorithm>
#include <cmath>

#include "pkg/ui/terminalview/keys.hpp"
#include "pkg/ui/terminalview/view.hpp"

namespace terminalview {

void View::handleInput(const gfx::Context& ctx, int rows) {
  wireSoftKeys();
  for (gfx::Event& ev : ctx.Events(tag_)) {
    bool ended = Term->Exited().Exited;
    if (auto* p = std::get_if<gfx::PasteEvent>(&ev)) {
      // Paste goes to the host even after the end, as the host may still
      // read it; soft modifiers stay latched (a paste is not a key).
      scroll_ = 0;
      Term->Paste(cutUTF8(p->Text, kMaxPasteBytes));
    } else if (auto* f = std::get_if<gfx::FocusEvent>(&ev)) {
      if (f->Focus != focused_) Term->Focus(f->Focus);
      focused_ = f->Focus;
    } else if (auto* t = std::get_if<gfx::TextEvent>(&ev)) {
      if (ended) {
        closeAfterExit();
      } else {
        scroll_ = 0;
        soft_.SendText(t->Text);
      }
    } else if (auto* pe = std::get_if<gfx::PointerEvent>(&ev)) {
      if (pe->Kind == gfx::PointerKind::Scroll) {
        wheel(*pe);
      } else {
        pointerEvent(*pe, rows, ctx);
      }
    } else if (auto* k = std::get_if<gfx::KeyEvent>(&ev)) {
      if (k->State == gfx::KeyState::Press) {
        keyPress(*k, ctx);
      } else if (k->State == gfx::KeyState::Release) {
        keyRelease(*k);
      }
    }
  }
}

void View::wheel(const gfx::PointerEvent& pe) {
  float D = pe.Scroll.Y;
  if (!std::isfinite(D)) return;
  D = std::clamp(D, -1048576.0f, 1048576.0f);
  int n = int(std::trunc(D)) / std::max(cellH_, 1);
  if (n == 0) n = D < 0 ? -1 : D > 0 ? 1 : 0;
  if (Term->AltScreen()) {
    // The host decides what a wheel does on its full-screen page; at most a
    // few reports per event, so a fast flick does not flood it.
    int T = Term->TopLine(scroll_);
    auto [L, c] = cellAt(T, pe.Position.X, pe.Position.Y);
    int row = std::max(L - T, 0);
    terminal::MouseEvent me;
    me.X = c;
    me.Y = row;
    me.Kind = terminal::MouseWheel;
    me.Button = n >= 0 ? 1 : 0;
    me.Mod = mods(pe.Modifiers);
    for (int i = 0; i < std::min(std::abs(n), kMaxWheelReports); i++) Term->Mouse(me);
    return;
  }
  // TopLine(0) is the scrollback length (it ignores the offset only on the
  // alternate screen, which is handled above).
  int S = Term->TopLine(0);
  scroll_ = std::clamp(scroll_ - n, 0, std::max(S, 0));
}

std::pair<int, int> View::cellAt(int topLine, float x, float y) {
  int cols = Term->Size().first;
  float fc = (x - float(origin_.X)) / (cellW_ > 0 ? cellW_ : 1.0f);
  int col = std::isfinite(fc) ? int(std::clamp(std::trunc(fc), -1e6f, 1e6f)) : 0;
  col = std::clamp(col, 0, std::max(cols - 1, 0));
  int row = -1;
  if (y >= float(origin_.Y)) {
    float dy = std::min(std::trunc(y - float(origin_.Y)), 1e8f);
    row = int(dy) / std::max(cellH_, 1);
  }
  return {topLine + row, col};
}

terminal::MouseEvent View::mouseEvent(const gfx::PointerEvent& pe, int col, int row, terminal::MouseKind kind,
                                      int button) const {
  terminal::MouseEvent me;
  me.X = col;
  me.Y = std::max(row, 0);
  float fx = (pe.Position.X - float(origin_.X)) / (cellW_ > 0 ? cellW_ : 1.0f) - float(col);
  float fy = (pe.Position.Y - float(origin_.Y)) / float(std::max(cellH_, 1)) - float(row);
  me.FX = std::isfinite(fx) ? std::clamp(fx, 0.0f, 1.0f) : 0;
  me.FY = std::isfinite(fy) ? std::clamp(fy, 0.0f, 1.0f) : 0;
  me.Kind = kind;
  me.Button = button;
  me.Mod = mods(pe.Modifiers);
  return me;
}

void View::pointerEvent(const gfx::PointerEvent& pe, int rows, const gfx::Context& ctx) {
  using K = gfx::PointerKind;
  bool press = pe.Kind == K::Press, release = pe.Kind == K::Release;
  bool move = pe.Kind == K::Move, drag = pe.Kind == K::Drag;
  if (pe.Kind == K::Cancel) {
    // The window took the press away (it lost the pointer): the drag ends.
    sel_.dragging = false;
    return;
  }
  if (!press && !release && !move && !drag) return;

  if (Term->GIN()) {
    // Tektronix graphic input: fractions of the grid, beyond 0..1 in the
    // margin around it.
    int cols = cols_ > 0 ? cols_ : Term->Size().first;
    float fx = (pe.Position.X - float(origin_.X)) / std::max(1.0f, std::round(float(cols) * cellW_));
    float fy = (pe.Position.Y - float(origin_.Y)) / float(std::max(1, rows * cellH_));
    if (press) {
      ctx.Focus(tag_);
      Term->Pointer(fx, fy, terminal::MousePress, buttonIndex(pe.Changed));
    } else if (move || drag) {
      Term->Pointer(fx, fy, terminal::MouseMotion, 0);
    }
    return;
  }

  int T = Term->TopLine(scroll_);
  auto [L, c] = cellAt(T, pe.Position.X, pe.Position.Y);
  int r = L - T;
  bool shift = pe.Modifiers & gfx::ModShift;
  // Shift+click always selects, even while the host tracks the mouse.
  bool reporting = !shift && Term->MouseTracking();
  if (reporting && (move || drag) && Term->MouseMotionTracking()) {
    terminal::Pos here{r, c};
    if (here != lastMotion_ || mouseDown_ != lastMotionBtn_) {
      lastMotion_ = here;
      lastMotionBtn_ = mouseDown_;
      Term->Mouse(mouseEvent(pe, c, r, terminal::MouseMotion, mouseDown_));
    }
  }

  if (press) {
    ctx.Focus(tag_);
    if (ctx.Queue) ctx.Queue->ShowTextInput(true);
    if (pe.Modifiers & (gfx::ModCtrl | gfx::ModSuper)) {
      // Ctrl+click (or Super+click) opens a link, also while the host tracks
      // the mouse.
      std::string link = Term->LinkAt({L, c});
      if (!link.empty()) {
        if (OnOpenLink) OnOpenLink(link);
        return;
      }
    }
    if (reporting) {
      sel_.set = false;
      mouseDown_ = buttonIndex(pe.Changed);
      Term->Mouse(mouseEvent(pe, c, r, terminal::MousePress, mouseDown_));
      return;
    }
    if (pe.Changed != gfx::ButtonPrimary || pe.Buttons != gfx::ButtonPrimary) return;
    terminal::Pos at{L, c};
    if (ctx.Now - sel_.lastClick < kMultiClick && ctx.Now >= sel_.lastClick && at == sel_.lastPos) {
      sel_.clicks = sel_.clicks % 3 + 1;
    } else {
      sel_.clicks = 1;
    }
    sel_.lastClick = ctx.Now;
    sel_.lastPos = at;
    if (sel_.clicks == 1 && shift && sel_.started) {
      sel_.head = at;
      sel_.set = sel_.head != sel_.anchor;
    } else if (sel_.clicks == 1) {
      // A click without a drag selects nothing.
      sel_.set = false;
      sel_.started = true;
      sel_.anchor = sel_.head = at;
    } else {
      auto [s, e] = sel_.clicks == 2 ? Term->WordAt(at) : Term->LineAt(L);
      sel_.anchor = s;
      sel_.head = e;
      sel_.unitAnchor[0] = s;
      sel_.unitAnchor[1] = e;
      sel_.set = true;
    }
    sel_.dragging = true;
    return;
  }

  if (release) {
    if (reporting) {
      Term->Mouse(mouseEvent(pe, c, r, terminal::MouseRelease, mouseDown_ < 0 ? 0 : mouseDown_));
      mouseDown_ = -1;
    } else {
      sel_.dragging = false;
    }
    return;
  }

  if (move) {
    hoverLink_.clear();
    if (auto line = Term->Line(L); line && c >= 0 && c < line->Cols) hoverLink_ = line->Link(line->At(c, 0));
    hoverLine_ = L;
    return;
  }

  if (!sel_.dragging) return;
  // One line of auto-scroll per drag event beyond the grid. The alternate
  // screen has no scrollback to move through, and the offset never goes
  // below the live screen.
  if (!Term->AltScreen()) {
    if (r < 0) {
      scroll_ = std::max(std::min(scroll_ + 1, Term->Lines() - rows), 0);
    } else if (r >= rows && scroll_ > 0) {
      scroll_--;
    }
  }
  auto [L2, c2] = cellAt(Term->TopLine(scroll_), pe.Position.X, pe.Position.Y);
  terminal::Pos at{L2, c2};
  if (sel_.clicks < 2) {
    sel_.head = at;
    sel_.set = sel_.head != sel_.anchor;
  } else {
    auto [u0, u1] = sel_.clicks == 2 ? Term->WordAt(at) : Term->LineAt(L2);
    if (at.Before(sel_.unitAnchor[0])) {
      sel_.anchor = sel_.unitAnchor[1];
      sel_.head = u0;
    } else {
      sel_.anchor = sel_.unitAnchor[0];
      sel_.head = u1;
    }
  }
  ctx.Invalidate();
}

}  // namespace terminalview

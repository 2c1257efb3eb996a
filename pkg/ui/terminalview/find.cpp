// The find bar in the top-right corner of the screen area: a query editor
// that searches the scrollback and the screen on Return (backward with
// Shift), steps from match to match, wraps round and scrolls a match outside
// the window to its middle.
#include <algorithm>

#include "pkg/ui/gfx/label.hpp"
#include "pkg/ui/gfx/layout.hpp"
#include "pkg/ui/terminalview/keys.hpp"
#include "pkg/ui/terminalview/view.hpp"

namespace terminalview {

namespace {

NRGBA alphaScaled(NRGBA c, int num) { return {c.R, c.G, c.B, uint8_t(c.A * num / 255)}; }
}  // namespace

void View::openFind() {
  find_.open = true;
  find_.notFound = false;
  find_.focusNext = true;
  // A one-line selection is what the user wants to find; a longer one is not.
  if (sel_.set && sel_.anchor.Line == sel_.head.Line) find_.editor.SetText(Selection());
  // Typing replaces the old query.
  find_.editor.SelectAll();
}

void View::findNext(bool backward, int rows) {
  std::string q = find_.editor.Text();
  int T = Term->TopLine(scroll_);
  // A new search looks above the window (backward) or from its bottom row
  // on (forward); a repeated one steps on from the last match.
  terminal::Pos start = backward ? terminal::Pos{T, 0} : terminal::Pos{T + rows - 1, 0};
  if (find_.matched && q == find_.query) start = find_.from;
  terminal::Term::FindResult r = Term->Find(q, start, backward);
  find_.query = q;
  find_.matched = r.Found;
  find_.notFound = !r.Found && !q.empty();
  if (!r.Found) return;
  find_.from = r.Start;
  find_.to = r.End;
  if (find_.from.Line < T || find_.from.Line >= T + rows) {
    int lines = Term->Lines();
    scroll_ = std::max(std::min(lines - find_.from.Line - rows / 2, lines - rows), 0);
  }
}

void View::handleFindKeys(int rows, const gfx::Context& ctx) {
  for (const gfx::EditorEvent& e : find_.editor.Update(ctx)) {
    if (e.Kind == gfx::EditorEvent::Submit) {
      findNext((e.Key.Modifiers & gfx::ModShift) != 0, rows);
      // The cells of this frame are drawn already: the next frame shows the
      // match (and the scroll that brings it into view).
      ctx.Invalidate();
    } else if (e.Kind == gfx::EditorEvent::UnusedKey) {
      const gfx::KeyEvent& k = e.Key;
      if (k.Code == gfx::KeyEscape) {
        find_.open = false;
        find_.matched = false;
        ctx.Focus(tag_);
        ctx.Invalidate();
        return;
      }
      // The window's keys work while the query has the focus too.
      if (AppKey && AppKey(k)) continue;
      if (shortcut(k, 'F')) find_.editor.SelectAll();
    }
  }
}

void View::layoutFind(const theme::Theme& th, int rows, const gfx::Context& ctx) {
  if (!find_.open) return;
  handleFindKeys(rows, ctx);
  if (!find_.open) return;
  if (find_.focusNext) {
    find_.focusNext = false;
    find_.editor.Focus(ctx);
  }
  // Clicks on the bar outside the editor must not reach the screen below.
  for (gfx::Event& ev : ctx.Events(find_.bar)) (void)ev;

  int W = std::min(ctx.Dp(320), ctx.Constraints.Max.X), H = ctx.Dp(34);
  gfx::Point at{ctx.Constraints.Max.X - ctx.Dp(8) - W, ctx.Dp(6)};
  gfx::TransformStack shift = gfx::PushOffset(*ctx.Ops, at);
  gfx::Context c = ctx.With(gfx::Constraints::Exact({W, H}));
  theme::FillRoundedBox(c, theme::CardBg, theme::RadiusMedium);
  ctx.Input(find_.bar, {{0, 0}, {W, H}}, gfx::MaskPress | gfx::MaskRelease | gfx::MaskDrag | gfx::MaskScroll);

  gfx::EditorStyle st;
  st.Shaper = th.Shaper.get();
  st.Font = gfx::Font{th.Face};
  st.Size = theme::TextBody;
  st.Color = theme::Text;
  st.HintColor = alphaScaled(theme::Text, 187);
  st.SelectionColor = alphaScaled(theme::Accent, 96);
  st.Hint = "Find";
  std::string note = find_.notFound ? "Not found" : "Enter \u2193  Shift+Enter \u2191";
  gfx::Inset{7, 0, 10, 10}.Layout(c, [&](gfx::Context in) {
    in.Constraints.Min.Y = 0;
    return gfx::Flex{gfx::Axis::Horizontal, gfx::Spacing::End, gfx::Alignment::Middle}.Layout(
        in, {gfx::Flexed(1, [&](gfx::Context e) { return find_.editor.Layout(e, st); }),
             gfx::Rigid(gfx::Spacer(8, 0)), gfx::Rigid([&](gfx::Context l) {
               gfx::Label lb = th.Label(theme::TextSmall, theme::TextSecondary);
               lb.MaxLines = 1;
               return lb.Layout(l, note);
             })});
  });
}

}  // namespace terminalview

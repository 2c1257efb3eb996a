/*
 * Draws a row of tabs and turns clicks on it into callbacks. Each Layout call first sizes the
 * click state to Tabs, reads the clicks and runs the callbacks, and only then builds the row, so
 * whatever a callback changes in the strip's fields shows in the same frame. The strip itself
 * never sets Active or edits Tabs: its owner does that in answer to OnSelect, OnClose and OnNew.
 */
#include "pkg/terminalapp/strip.hpp"

#include <algorithm>

#include "pkg/ui/gfx/layout.hpp"
#include "pkg/ui/theme/colors.hpp"

namespace terminalapp {

inline constexpr float kTabMaxWidth = 220;  // dp
inline constexpr float kStripHeight = 34;   // dp

gfx::Dimensions tabStrip::Layout(const theme::Theme& th, const gfx::Context& ctx) {
  // Click state belongs to a position in Tabs, not to a particular tab, and survives between
  // frames for the positions that remain.
  select_.resize(Tabs.size());
  close_.resize(Tabs.size());
  // Clicks first: a click may close or add a tab, so act after reading all.
  int sel = -1, cls = -1;
  for (size_t i = 0; i < Tabs.size(); ++i) {
    if (close_[i].Clicked(ctx)) cls = int(i);
    if (select_[i].Clicked(ctx)) sel = int(i);
  }
  bool add = new_.Clicked(ctx);
  // One close or one selection is reported per frame, and a close wins. The add button is handled
  // independently of both.
  if (cls >= 0 && OnClose) OnClose(cls);
  else if (sel >= 0 && OnSelect) OnSelect(sel);
  if (add && OnNew) OnNew();

  gfx::Context c = responsive::Grow(InputMode, ctx);
  // The height is 34 dp or the larger minimum that Grow left, but never more than the caller's
  // maximum.
  int h = std::max(c.Constraints.Min.Y, c.Dp(kStripHeight));
  c.Constraints.Min.Y = c.Constraints.Max.Y = std::min(h, ctx.Constraints.Max.Y);
  c.Constraints.Min.X = c.Constraints.Max.X;
  std::vector<gfx::FlexChild> kids;
  // A callback may have just changed Tabs, so its length can differ from select_. The smaller
  // count keeps both indexes in range; an added tab is drawn from the next call on.
  int n = int(std::min(Tabs.size(), select_.size()));
  for (int i = 0; i < n; ++i) {
    kids.push_back(gfx::Rigid([&, i](gfx::Context x) {
      // An equal share, less 40 dp split among the tabs for the add button and gaps, kept within
      // 80 to 220 dp. At one pixel per dp and 1000 offered, 4 tabs get 240, cut to 220; 8 get 120;
      // 20 get 48, raised to 80.
      int w = std::min(x.Dp(kTabMaxWidth), std::max(x.Dp(80), x.Constraints.Max.X / std::max(1, n) - x.Dp(40) / n));
      x.Constraints.Min.X = x.Constraints.Max.X = std::min(w, x.Constraints.Max.X);
      bool on = i == Active;
      return gfx::Stack{}.Layout(
          x, {gfx::Expanded([&, on, i](gfx::Context b) {
                gfx::NRGBA bg = on ? theme::Bg : select_[i].Hovered() ? theme::HoverBg : theme::TabBg;
                theme::FillRoundedBox(b, bg, 0);
                return gfx::Dimensions{b.Constraints.Min};
              }),
              gfx::Stacked([&, on, i](gfx::Context b) {
                return gfx::Flex{gfx::Axis::Horizontal, gfx::Spacing::End, gfx::Alignment::Middle}.Layout(
                    b, {gfx::Flexed(1,
                                    [&, on, i](gfx::Context t) {
                                      return select_[i].Layout(t, [&, on, i](gfx::Context l) {
                                        // Filling the whole space makes the area beside a short
                                        // caption clickable too.
                                        l.Constraints.Min = l.Constraints.Max;
                                        return gfx::Inset{0, 0, 10, 4}.Layout(l, [&, on, i](gfx::Context q) {
                                          return gfx::Align(q, gfx::Direction::W, [&, on, i](gfx::Context z) {
                                            std::string t = (Tabs[i].Busy ? "● " : "") + Tabs[i].Title;
                                            gfx::Label lb = th.Label(theme::TextBody, on ? theme::Text : theme::Muted);
                                            lb.MaxLines = 1;
                                            return lb.Layout(z, t);
                                          });
                                        });
                                      });
                                    }),
                        gfx::Rigid([&, i](gfx::Context t) {
                          t.Constraints.Min = {t.Dp(28), t.Constraints.Max.Y};
                          t.Constraints.Max.X = t.Constraints.Min.X;
                          return close_[i].Layout(t, [&, i](gfx::Context z) {
                            return gfx::Align(z, gfx::Direction::Center, [&, i](gfx::Context q) {
                              return th.Label(theme::TextBody, close_[i].Hovered() ? theme::Text : theme::Muted)
                                  .Layout(q, "×");
                            });
                          });
                        })});
              })});
    }));
    kids.push_back(gfx::Rigid(gfx::Spacer(1, 0)));
  }
  kids.push_back(gfx::Rigid([&](gfx::Context x) {
    x.Constraints.Min.X = x.Constraints.Max.X = std::min(x.Dp(36), x.Constraints.Max.X);
    return new_.Layout(x, [&](gfx::Context z) {
      z.Constraints.Min = z.Constraints.Max;
      return gfx::Align(z, gfx::Direction::Center, [&](gfx::Context q) {
        return th.Label(theme::TextTitle, new_.Hovered() ? theme::Text : theme::Muted).Layout(q, "+");
      });
    });
  }));
  return gfx::Stack{}.Layout(c, {gfx::Expanded([](gfx::Context b) {
                                   theme::FillRoundedBox(b, theme::TabBg, 0);
                                   return gfx::Dimensions{b.Constraints.Min};
                                 }),
                                 gfx::Stacked([&](gfx::Context x) {
                                   x.Constraints.Min = x.Constraints.Max;
                                   return gfx::Flex{}.Layout(x, kids);
                                 })});
}

}  // namespace terminalapp

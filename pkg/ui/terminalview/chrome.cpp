// The bars around the screen: title bar, progress strip and status line.
//
// They keep no state but the clickable areas and the measurements the next
// frame's menu click needs (titleH_, menuX_, menuW_, shotW_, closeW_).
#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "pkg/ui/gfx/label.hpp"
#include "pkg/ui/gfx/layout.hpp"
#include "pkg/ui/terminalview/view.hpp"

namespace terminalview {

namespace {
// Application shortcuts are Ctrl+Shift+letter on Linux (Super works too).
constexpr const char* kShortcut = "Ctrl+Shift+";

// Paints exactly the minimum size it is given, so it relies on the stack passing the bar's size as
// that minimum. The colour is captured by value, so the widget may outlive the call.
gfx::Widget fill(NRGBA c) {
  return [c](gfx::Context ctx) {
    gfx::FillRect(*ctx.Ops, {{0, 0}, ctx.Constraints.Min}, c);
    return gfx::Dimensions{ctx.Constraints.Min, 0};
  };
}

// A child that takes the full width offered.
gfx::Context fullWidth(gfx::Context c) {
  // Without the raised minimum, a child could shrink to its content and leave the bar narrower
  // than the window. The context is a copy, so the caller's constraints stay as they were.
  c.Constraints.Min.X = c.Constraints.Max.X;
  return c;
}

// The returned size includes the padding around the icon; layoutTitle keeps its width to work out
// where the menu goes.
gfx::Dimensions iconButton(const theme::Theme& th, const gfx::Context& ctx, responsive::Input in,
                           gfx::Clickable& btn, const char* glyph) {
  return btn.Layout(responsive::Grow(in, ctx), [&](gfx::Context c) {
    return gfx::Inset::Uniform(4).Layout(c, [&](gfx::Context c) {
      return theme::Icon(th, c, glyph, theme::TextSecondary, 20);
    });
  });
}
}  // namespace

// The row's children record menuW_, shotW_ and closeW_ while they are laid out, so titleH_ and
// menuX_ can only be set once the stack's layout has returned. The lambdas capture locals by
// reference, which holds because they run within that call.
gfx::Dimensions View::layoutTitle(const theme::Theme& th, const gfx::Context& ctx) {
  // The session's title as the last snapshot carried it.
  std::string title = SessionTitle();
  if (title.empty()) title = Title;
  // The menu and screenshot buttons are optional. A width left from an earlier frame would shift
  // menuX_ when its button is gone. closeW_ needs no reset, since the close button is added every
  // time.
  menuW_ = 0;
  shotW_ = 0;
  std::vector<Action> acts;
  if (Actions) acts = Actions();
  gfx::Dimensions d = gfx::Stack{}.Layout(
      ctx, {gfx::Expanded(fill(theme::Surface)), gfx::Stacked([&](gfx::Context c) {
              return gfx::Inset{4, 4, 10, 6}.Layout(fullWidth(c), [&](gfx::Context c) {
                std::vector<gfx::FlexChild> row;
                row.push_back(gfx::Flexed(1, [&](gfx::Context c) {
                  gfx::Label l = th.Label(theme::TextBody, theme::Text);
                  l.MaxLines = 1;
                  gfx::Dimensions d = l.Layout(c, theme::Plain(title));
                  // Claims the whole width offered, even for a short title, so that the buttons
                  // stay at the right edge.
                  return gfx::Dimensions{{c.Constraints.Max.X, d.Size.Y}, d.Baseline};
                }));
                // With no callback or an empty list there is no Transfer button, and menuW_ stays
                // 0.
                if (!acts.empty()) {
                  row.push_back(gfx::Rigid([&](gfx::Context c) {
                    gfx::Dimensions b = menuBtn_.Layout(responsive::Grow(InputMode, c), [&](gfx::Context c) {
                      return gfx::Inset::Uniform(4).Layout(c, [&](gfx::Context c) {
                        return gfx::Flex{gfx::Axis::Horizontal, gfx::Spacing::End, gfx::Alignment::Middle}.Layout(
                            c, {gfx::Rigid([&](gfx::Context c) {
                                  return th.Label(theme::TextSmall, theme::Text).Layout(c, "Transfer");
                                }),
                                gfx::Rigid([&](gfx::Context c) {
                                  return theme::Icon(th, c, "\uE5C5", theme::Text, 18);
                                })});
                      });
                    });
                    // The gap to the next button counts as part of the menu's width, so that
                    // menuX_ lands on the button's left edge.
                    menuW_ = b.Size.X + c.Dp(8);
                    return gfx::Dimensions{{menuW_, b.Size.Y}, b.Baseline};
                  }));
                }
                if (OnScreenshot) {
                  row.push_back(gfx::Rigid([&](gfx::Context c) {
                    gfx::Dimensions b = iconButton(th, c, InputMode, shotBtn_, "\uE412");
                    shotW_ = b.Size.X;
                    return b;
                  }));
                }
                row.push_back(gfx::Rigid([&](gfx::Context c) {
                  gfx::Dimensions b = iconButton(th, c, InputMode, closeBtn_, "\uE5CD");
                  closeW_ = b.Size.X;
                  return b;
                }));
                return gfx::Flex{gfx::Axis::Horizontal, gfx::Spacing::End, gfx::Alignment::Middle}.Layout(c, row);
              });
            })});
  titleH_ = d.Size.Y;
  // Counts back from the right edge: the bar's right inset of 6, then the buttons. With a width of
  // 800, one pixel per dp, close and screenshot 32 each and menu 90, the result is 640. A window
  // too narrow for the buttons gives 0 instead of a negative position.
  menuX_ = std::max(ctx.Constraints.Max.X - ctx.Dp(6) - closeW_ - shotW_ - menuW_, 0);
  return d;
}

gfx::Dimensions View::layoutProgress(const theme::Theme& th, const gfx::Context& ctx) {
  // A zero size, here and when nothing is to be shown, means the strip takes no room.
  if (!Progress) return {{0, 0}, 0};
  // Asked once per frame, so that the label and the bar come from the same state.
  ProgressState p = Progress();
  if (!p.Shown) return {{0, 0}, 0};
  return gfx::Stack{}.Layout(
      ctx, {gfx::Expanded(fill(theme::Surface)), gfx::Stacked([&](gfx::Context c) {
              return gfx::Inset{2, 4, 10, 6}.Layout(fullWidth(c), [&](gfx::Context c) {
                return gfx::Flex{gfx::Axis::Vertical}.Layout(
                    c, {gfx::Rigid([&](gfx::Context c) {
                          return gfx::Flex{gfx::Axis::Horizontal, gfx::Spacing::End, gfx::Alignment::Middle}.Layout(
                              fullWidth(c),
                              {gfx::Flexed(1,
                                           [&](gfx::Context c) {
                                             gfx::Label l = th.Label(theme::TextSmall, theme::Text);
                                             l.MaxLines = 1;
                                             gfx::Dimensions d = l.Layout(c, p.Label);
                                             // As in the title bar, taking the full width keeps
                                             // Cancel at the right edge.
                                             return gfx::Dimensions{{c.Constraints.Max.X, d.Size.Y}, d.Baseline};
                                           }),
                               gfx::Rigid([&](gfx::Context c) {
                                 return cancelBtn_.Layout(responsive::Grow(InputMode, c), [&](gfx::Context c) {
                                   return gfx::Inset::Uniform(4).Layout(c, [&](gfx::Context c) {
                                     return th.Label(theme::TextSmall, theme::Text).Layout(c, "Cancel");
                                   });
                                 });
                               })});
                        }),
                        gfx::Rigid([&](gfx::Context c) {
                          int w = c.Constraints.Max.X, h = c.Dp(4);
                          gfx::FillRect(*c.Ops, {{0, 0}, {w, h}}, theme::CardBorder);
                          // A negative fraction leaves the bare track without a filled part.
                          if (p.Fraction >= 0) {
                            // Fractions above 1 are capped so that the fill can't run past the
                            // track. The width is cut down to whole pixels: half of 301 gives 150.
                            int fw = int(std::trunc(double(w) * std::min(p.Fraction, 1.0)));
                            gfx::FillRect(*c.Ops, {{0, 0}, {fw, h}}, theme::Accent);
                          }
                          return gfx::Dimensions{{w, h}, 0};
                        })});
              });
            })});
}

gfx::Dimensions View::layoutStatus(const theme::Theme& th, const gfx::Context& ctx) {
  std::string text = StatusLine();
  return gfx::Stack{}.Layout(
      ctx, {gfx::Expanded(fill(theme::Surface)), gfx::Stacked([&](gfx::Context c) {
              return gfx::Inset{4, 4, 10, 10}.Layout(fullWidth(c), [&](gfx::Context c) {
                gfx::Label l = th.Label(theme::TextSmall, theme::TextSecondary);
                // The line can be longer than a narrow window; one line at most keeps the bar's
                // height steady.
                l.MaxLines = 1;
                return l.Layout(c, text);
              });
            })});
}

// Builds the line afresh from the terminal's size and exit state. An 80 by 24 session that ended
// with code 0 and is scrolled back by 3 gives "80×24 · exited (0) · scrolled back 3", followed by
// the key hints.
std::string View::StatusLine() {
  auto [cols, rows] = Term->Size();
  terminal::ExitState ex = Term->Exited();
  // An error takes precedence over the exit code, which is then not shown.
  std::string state = !ex.Exited ? "running"
                      : ex.Err   ? "ended: " + ex.Err.Text()
                                 : fmt::format("exited ({})", ex.Code);
  std::string s = fmt::format("{}\u00D7{} \u00B7 {}", cols, rows, state);
  if (scroll_ > 0) s += fmt::format(" \u00B7 scrolled back {}", scroll_);
  // The numbered placeholder lets one argument serve all three shortcuts.
  s += fmt::format(" \u00B7 {0}C copy \u00B7 {0}V paste \u00B7 {0}F find \u00B7 wheel scrolls back", kShortcut);
  return s;
}

}  // namespace terminalview

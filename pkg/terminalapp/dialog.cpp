/*
 * Fills the modal dialog with a new question, then reads its input and draws it in Layout(). Input
 * comes first: an action, the close button or an answer closes the dialog and returns without
 * drawing. Callbacks run after the dialog is marked closed, so one that opens it again is not
 * undone.
 */
#include "pkg/terminalapp/dialog.hpp"

#include <algorithm>

#include "pkg/base/log.hpp"
#include "pkg/ui/gfx/layout.hpp"
#include "pkg/ui/responsive/row.hpp"
#include "pkg/ui/theme/colors.hpp"
#include "pkg/terminalapp/button.hpp"
#include "pkg/terminalapp/field.hpp"

namespace terminalapp {

// Puts cancelLabel and warning back to their defaults, so a caller that wants either sets it after
// this call. Fresh Clickables keep presses on the old buttons from counting for the new ones.
void dialog::show(std::string t, std::string m, std::vector<dialogAction> a) {
  title = std::move(t);
  message = std::move(m);
  actions = std::move(a);
  clicks = std::vector<gfx::Clickable>(actions.size());
  cancel = gfx::Clickable{};
  open = true;
  asking = false;
  cancelLabel.clear();
  warning = false;
  // What the user was told, for reading a run back from its log.
  base::log::Debug("terminal: dialog", {{"title", title}, {"message", message}});
}

void dialog::ask(std::string t, std::string m, std::string initial, std::function<void(const std::string&)> f) {
  // Has to come first, since show() clears asking.
  show(std::move(t), std::move(m), {});
  asking = true;
  onAnswer = std::move(f);
  focus = true;
  field.Submit = true;
  setText(field, initial);
  ok = gfx::Clickable{};
}

void dialog::answer() {
  open = false;
  asking = false;
  if (onAnswer) {
    // Calls a copy, since the callback may call ask() again and so replace onAnswer while it runs.
    auto f = onAnswer;
    f(field.Text());
  }
}

float dialog::cardWidth(const theme::Theme& th, const gfx::Context& ctx) const {
  if (!warning) return kDialogWidth;
  float widest = 0;
  size_t from = 0;
  // With <= an empty message still counts as one empty line; from then becomes size + 1, which
  // ends the loop.
  while (from <= message.size()) {
    size_t to = message.find('\n', from);
    if (to == std::string::npos) to = message.size();
    auto line = th.Shaper->Shape(std::string_view(message).substr(from, to - from), gfx::Font{th.Face},
                                 ctx.Metric.SpF(theme::TextBody));
    widest = std::max(widest, line.Width / ctx.Metric.PxPerDp);
    from = to + 1;
  }
  // In dp: a widest line of 1000 px at 2 px per dp is 500, giving 554; one of 600 px gives 354, so
  // the card stays at 460.
  return std::max(kDialogWidth, widest + kWarningSlack);
}

gfx::Dimensions dialog::Layout(const theme::Theme& th, const gfx::Context& ctx) {
  if (!open) return {};
  for (size_t i = 0; i < clicks.size(); ++i) {
    if (clicks[i].Clicked(ctx)) {
      open = false;
      auto run = actions[i].Run;  // Run may replace this dialog
      if (run) run();
      // Leaves the loop at once, because Run may have refilled clicks and actions.
      return {};
    }
  }
  if (cancel.Clicked(ctx)) {
    open = false;
    asking = false;
    return {};
  }
  if (asking) {
    bool submit = ok.Clicked(ctx);
    for (const gfx::EditorEvent& e : field.Update(ctx))
      if (e.Kind == gfx::EditorEvent::Submit) submit = true;
    if (submit) {
      answer();
      return {};
    }
    // Done once per ask(), so later frames leave the focus where the user moved it.
    if (focus) {
      field.Focus(ctx);
      focus = false;
    }
  }
  auto content = [&](gfx::Context c) {
    std::vector<gfx::FlexChild> rows;
    rows.push_back(gfx::Rigid([&](gfx::Context x) { return th.Label(theme::TextTitle, theme::Text).Layout(x, title); }));
    rows.push_back(gfx::Rigid(gfx::Spacer(0, 10)));
    rows.push_back(gfx::Rigid([&](gfx::Context x) {
      return th.Label(theme::TextBody, warning ? theme::Warning : theme::TextSecondary).Layout(x, message);
    }));
    if (asking) {
      rows.push_back(gfx::Rigid(gfx::Spacer(0, 12)));
      rows.push_back(gfx::Rigid([&](gfx::Context x) { return textField(th, input, field, "", x); }));
    }
    rows.push_back(gfx::Rigid(gfx::Spacer(0, 16)));
    rows.push_back(gfx::Rigid([&](gfx::Context x) {
      responsive::Row r;
      r.Gap = 8;
      r.RowGap = 8;
      r.Leading.push_back([&](gfx::Context b) {
        return button(th, input, cancel, cancelLabel.empty() ? "Close" : cancelLabel, theme::ButtonBg, b, theme::Text);
      });
      if (asking)
        r.Trailing.push_back(
            [&](gfx::Context b) { return button(th, input, ok, "OK", theme::Accent, b, theme::White); });
      // Captures i by value, as the buttons are drawn by r.Layout after the loop has ended.
      for (size_t i = 0; i < actions.size(); ++i)
        r.Trailing.push_back([&, i](gfx::Context b) {
          return button(th, input, clicks[i], actions[i].Label, theme::Accent, b, theme::White);
        });
      return r.Layout(x);
    }));
    return gfx::Flex{gfx::Axis::Vertical}.Layout(c, rows);
  };
  return frame.Layout(ctx, cardWidth(th, ctx), gfx::RGBA(0x05070A, 208), theme::CardBg, theme::CardBorder,
                      theme::RadiusLarge, gfx::Inset{18, 18, 20, 20}, content);
}

}  // namespace terminalapp

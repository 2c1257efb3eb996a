/*
 * Each frame the card first turns the input gathered since the last one into state, then draws
 * from that state. A click on Close therefore ends the layout at once, and a finished icon gesture
 * shows the details in the same frame. The icon works in a loop: layoutIcon records its size and
 * asks for pointer events, and iconClicks reads them on the next open frame. The details flag is
 * only ever set here, so closing the card does not clear it.
 */
#include "pkg/ui/aboutview/aboutview.hpp"

#include "pkg/ui/gfx/layout.hpp"
#include "pkg/ui/theme/widgets.hpp"

namespace aboutview {

void Card::iconClicks(const gfx::Context& ctx) {
  for (gfx::Event& ev : ctx.Events(icon_.tag)) {
    auto* p = std::get_if<gfx::PointerEvent>(&ev);
    if (!p) continue;
    switch (p->Kind) {
      case gfx::PointerKind::Press:
        if (p->Changed != gfx::ButtonPrimary) break;
        icon_.pressed = true;
        // The gap is measured from press to press. A press within kMultiClick of the last one
        // raises the count; a later one starts again at 1.
        icon_.count = (icon_.count > 0 && p->Time - icon_.last < gfx::kMultiClick) ? icon_.count + 1 : 1;
        icon_.last = p->Time;
        break;
      case gfx::PointerKind::Release: {
        // A release counts only after a primary press on the icon that was not cancelled.
        if (!icon_.pressed || p->Changed != gfx::ButtonPrimary) break;
        icon_.pressed = false;
        // Positions are relative to the icon's corner, and the far edges are outside: with a size
        // of 64, 63 is in and 64 is out.
        bool inside = p->Position.X >= 0 && p->Position.Y >= 0 && p->Position.X < icon_.size.X &&
                      p->Position.Y < icon_.size.Y;
        // A completed double-click (or more) made with Shift held.
        if (inside && icon_.count >= 2 && (p->Modifiers & gfx::ModShift)) details_ = true;
        break;
      }
      case gfx::PointerKind::Cancel:
        icon_.pressed = false;
        break;
      default:
        break;
    }
  }
}

gfx::Dimensions Card::layoutIcon(const gfx::Context& ctx) {
  int s = ctx.Dp(kIconSize);
  if (img_ && img_->Width() > 0) {
    auto clip = gfx::PushClip(*ctx.Ops, gfx::Rect{{0, 0}, {s, s}});
    ctx.Ops->Add(gfx::ImageOp{img_, gfx::RectF{{0, 0}, {float(s), float(s)}}});
  }
  // The size and the input area are set even with no image to draw, so the gesture works without
  // one.
  icon_.size = {s, s};
  ctx.Input(icon_.tag, gfx::Rect{{0, 0}, {s, s}},
            gfx::MaskPress | gfx::MaskRelease | gfx::MaskDrag | gfx::MaskCancel);
  return {{s, s}, 0};
}

gfx::Dimensions Card::Layout(const theme::Theme& th, const gfx::Context& ctx, const about::Info& info) {
  if (!open_) return {};
  if (closeBtn_.Clicked(ctx)) {
    open_ = false;
    return {};
  }
  // Clicked is asked before details_ is tested, so it runs on each open frame, even while the
  // button is hidden.
  if (copyBtn_.Clicked(ctx) && details_) ctx.WriteClipboard(info.Verbose);
  iconClicks(ctx);
  // A missing or empty icon is asked for again on each open frame until one arrives.
  if (!img_ || img_->Width() == 0) img_ = theme::AppIcon();

  auto centred = [](gfx::Widget w) {
    return gfx::Rigid([w](gfx::Context c) {
      // Filling the width gives Align room to centre the child in.
      c.Constraints.Min.X = c.Constraints.Max.X;
      return gfx::Align(c, gfx::Direction::N, w);
    });
  };
  auto text = [&](float size, gfx::NRGBA col, std::string s, gfx::TextAlign align) {
    // Size, colour, string and alignment are captured by value because the widget runs after this
    // call has returned.
    return [&th, size, col, s, align](gfx::Context c) {
      c.Constraints.Min = {0, 0};
      gfx::Label l = th.Label(size, col);
      l.Align = align;
      return l.Layout(c, s);
    };
  };

  const gfx::NRGBA backdrop{0x05, 0x07, 0x0A, 0xD0};
  return frame_.Layout(ctx, kCardWidth, backdrop, theme::CardBg, theme::CardBorder, theme::RadiusLarge,
                       gfx::Inset{18, 18, 20, 20}, [&](gfx::Context c) {
    std::vector<gfx::FlexChild> col;
    col.push_back(centred([&](gfx::Context c) { return layoutIcon(c); }));
    col.push_back(gfx::Rigid(gfx::Spacer(0, 10)));
    col.push_back(centred(text(theme::TextTitle, theme::Text, info.Name, gfx::TextAlign::Middle)));
    col.push_back(gfx::Rigid(gfx::Spacer(0, 4)));
    col.push_back(
        centred(text(theme::TextBody, theme::TextSecondary, "Version " + info.Version, gfx::TextAlign::Middle)));
    if (details_) {
      col.push_back(gfx::Rigid(gfx::Spacer(0, 10)));
      col.push_back(gfx::Rigid([&](gfx::Context c) {
        c.Constraints.Min = {0, 0};
        gfx::Label l = th.Label(0.85f * theme::TextBody, theme::Text);
        gfx::NRGBA sel = th.Palette.ContrastBg;
        // The product is worked out as an int, so it cannot wrap: an alpha of 255 gives 255 * 96 /
        // 255 = 96.
        sel.A = uint8_t(sel.A * 0x60 / 0xFF);
        return text_.Layout(c, gfx::SelectableStyle{l.Shaper, l.Font, l.Size, l.Color, sel}, info.Verbose);
      }));
    }
    col.push_back(gfx::Rigid(gfx::Spacer(0, 10)));
    col.push_back(centred(text(theme::TextBody, theme::TextSecondary, kLegalNotice, gfx::TextAlign::Middle)));
    col.push_back(gfx::Rigid(gfx::Spacer(0, 16)));
    col.push_back(gfx::Rigid([&](gfx::Context c) {
      // The row must span the card, or there would be no spare width to push the buttons right.
      c.Constraints.Min.X = c.Constraints.Max.X;
      gfx::Flex row{gfx::Axis::Horizontal};
      row.Spacing = gfx::Spacing::Start;  // packed to the right end
      std::vector<gfx::FlexChild> btns;
      if (details_) {
        btns.push_back(gfx::Rigid([&](gfx::Context c) {
          theme::ButtonStyle st;
          st.Background = theme::Accent;
          st.Color = theme::White;
          return theme::Button(th, c, copyBtn_, "Copy", st);
        }));
        btns.push_back(gfx::Rigid(gfx::Spacer(8, 0)));
      }
      btns.push_back(gfx::Rigid([&](gfx::Context c) { return theme::Button(th, c, closeBtn_, "Close"); }));
      return row.Layout(c, btns);
    }));
    gfx::Flex column{gfx::Axis::Vertical};
    // The children capture locals by reference, so they have to be laid out before this lambda
    // returns.
    return column.Layout(c, col);
  });
}

}  // namespace aboutview

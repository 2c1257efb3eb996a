/*
 * Paints the backdrop straight away, then records the card while it is being measured and replays
 * that recording at the offset that centres it. The card is drawn through a recording because its
 * height is known only once the content has been laid out. The scroll position lives in list_, so
 * a caller has to reuse one DialogFrame across frames for scrolling to persist.
 */
#include "pkg/ui/responsive/dialogframe.hpp"

#include <algorithm>

#include "pkg/ui/theme/theme.hpp"

namespace responsive {

gfx::Dimensions DialogFrame::Layout(const gfx::Context& ctx, float cardWidthDp, gfx::NRGBA backdrop,
                                    gfx::NRGBA card, gfx::NRGBA border, float radiusDp, gfx::Inset inset,
                                    const gfx::Widget& content) {
  const gfx::Constraints& cs = ctx.Constraints;
  gfx::Point area{cs.Min.X > 0 ? cs.Min.X : cs.Max.X, cs.Min.Y > 0 ? cs.Min.Y : cs.Max.Y};
  gfx::FillRect(*ctx.Ops, gfx::Rect{{0, 0}, area}, backdrop);

  int m = ctx.Dp(kDialogMargin);
  // With 1 px per dp and a 540 dp card, a maximum of 1000 gives 540, 571 gives 571 - 32 = 539, and
  // 20 gives 0 because the outer max stops a negative width.
  int w = std::max(std::min(cs.Max.X - 2 * m, ctx.Dp(cardWidthDp)), 0);
  gfx::Constraints cardCs{{w, 0}, {w, std::max(cs.Max.Y - 2 * m, 0)}};

  // The card: measured first (background and border take the size the
  // content area takes), then centred in the area.
  gfx::Macro rec = ctx.Ops->Record();
  gfx::Dimensions cd = gfx::Stack{gfx::Direction::Center}.Layout(
      ctx.With(cardCs),
      {gfx::Expanded([&](gfx::Context c) {
         theme::FillRoundedBox(c, card, radiusDp);
         return theme::DrawBorder(c, border, 1, radiusDp);
       }),
       gfx::Stacked([&](gfx::Context c) {
         gfx::List l;
         l.Axis = gfx::Axis::Vertical;
         l.Indicator.Color = theme::Muted;
         l.Indicator.Color.A = 150;
         l.Indicator.HoverColor = theme::Muted;
         l.Indicator.HoverColor.A = 200;
         l.Indicator.MinLength = 38;
         l.Indicator.Thickness = 6;
         l.Indicator.Radius = 3;
         l.Indicator.MarginAlong = 2;
         l.Indicator.MarginAcross = 2;
         return l.Layout(c, list_, 1, [&](gfx::Context c, int) { return inset.Layout(c, content); });
       })});
  gfx::CallOp call = rec.Stop();
  gfx::Place(ctx, {(area.X - cd.Size.X) / 2, (area.Y - cd.Size.Y) / 2}, call);
  return {area, 0};
}

}  // namespace responsive

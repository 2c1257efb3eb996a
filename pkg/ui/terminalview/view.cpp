// The frame, the cell measurement, the grid geometry and the screen area.
#include "pkg/ui/terminalview/view.hpp"

#include <algorithm>
#include <cmath>

#include "pkg/base/log.hpp"
#include "pkg/ui/gfx/label.hpp"
#include "pkg/ui/gfx/layout.hpp"
#include "pkg/ui/terminalview/pointer.hpp"

namespace terminalview {

namespace {
NRGBA toGfx(terminal::NRGBA c) { return {c.R, c.G, c.B, c.A}; }
}  // namespace

std::unique_ptr<View> View::New(std::shared_ptr<terminal::Term> term, std::string title) {
  std::unique_ptr<View> v(new View());
  v->Term = std::move(term);
  v->Title = std::move(title);
  v->askFocus_ = true;
  v->mouseDown_ = -1;
  return v;
}

float View::fontSize() const {
  return FontSize >= kMinFontSize && FontSize <= kMaxFontSize ? FontSize : kDefaultFontSize;
}

int View::layerOf(int64_t z) {
  if (z < terminal::ZBackgroundBoundary) return 0;
  if (z < 0) return 1;
  return 2;
}

bool View::hasLayer(const std::vector<terminal::Graphic>& gs, int layer) {
  return std::any_of(gs.begin(), gs.end(), [&](const terminal::Graphic& g) { return layerOf(g.Z) == layer; });
}

gfx::Dimensions View::Layout(const theme::Theme& th, const gfx::Context& ctx) {
  // Clicks are read before anything is laid out, so a click acts on the
  // layout of the frame that showed the button.
  if (menuBtn_.Clicked(ctx) && OnMenu && Actions) {
    std::vector<Action> acts = Actions();
    if (!acts.empty()) OnMenu({menuX_, titleH_}, std::move(acts));
  }
  takeWindowShot();
  if (shotBtn_.Clicked(ctx) && OnScreenshot) {
    ShotResult shot = Screenshot(th, ctx.Metric.PxPerDp, ctx.Metric.PxPerSp);
    if (shot) {
      OnScreenshot(std::move(*shot), base::Error());
    } else if (startWindowShot()) {
      base::log::Info("terminal screenshot: drawing in a picture failed, taking the window's", {{"err", shot.error()}});
    } else {
      OnScreenshot(std::nullopt, shot.error());
    }
  }
  if (reconnectBtn_.Clicked(ctx) && OnReconnect) OnReconnect();
  if (closeBtn_.Clicked(ctx) && OnClose) OnClose(!Term->Exited().Exited);
  if (cancelBtn_.Clicked(ctx) && OnCancelProgress) OnCancelProgress();

  gfx::Flex col{gfx::Axis::Vertical};
  col.Layout(ctx, {
                      gfx::Rigid([&](gfx::Context c) { return layoutTitle(th, c); }),
                      gfx::Rigid([&](gfx::Context c) { return layoutProgress(th, c); }),
                      gfx::Flexed(1, [&](gfx::Context c) { return layoutScreen(th, c); }),
                      gfx::Rigid([&](gfx::Context c) { return layoutSoftKeys(th, c); }),
                      gfx::Rigid([&](gfx::Context c) { return layoutStatus(th, c); }),
                  });
  return {ctx.Constraints.Max, 0};
}

void View::measure(const theme::Theme& th, const gfx::Context& ctx) {
  if (baseW_ > 0 && ctx.Metric == metric_) return;
  // A recorded label that is thrown away: the cell is the average advance of
  // a long run of "M", so a fractional advance is kept.
  gfx::Ops scratch;
  gfx::Context mc = ctx.WithOps(&scratch).With({{0, 0}, {16777216, 1048576}});
  gfx::Label l = th.Label(fontSize(), theme::Text);
  l.Font = {theme::TerminalMono};
  l.MaxLines = 1;
  gfx::Dimensions d = l.Layout(mc, std::string(500, 'M'));
  baseW_ = std::max(float(d.Size.X) / 500.0f, 1.0f);
  baseH_ = std::max(d.Size.Y, 1);
  metric_ = ctx.Metric;
}

std::pair<int, int> View::geometry(const gfx::Context& ctx, int W, int H) {
  int P = ctx.Dp(4);
  font_.reset();
  fixed_ = false;
  std::optional<terminal::FixedGrid> fg = Term->FixedGrid();
  if (fg && fg->Cols > 0 && fg->Rows > 0) {
    int K = fg->Cols, R = fg->Rows;
    font_ = fg->Font;
    float A = fg->Aspect > 0 ? fg->Aspect : baseW_ / float(baseH_);
    double byH = double(H - 2 * P) / R, byW = double(W - 2 * P) / (K * double(A));
    cellH_ = std::max(int(std::trunc(std::min(byH, byW))), 1);
    cellW_ = A * float(cellH_);
    textScale_ = float(cellH_) / float(baseH_);
    textX_ = cellW_ / (textScale_ * baseW_);
    int gridW = int(std::lround(K * double(cellW_)));
    origin_ = {(W - gridW) / 2, (H - R * cellH_) / 2};
    if (H > W) origin_.Y = P;
    fixed_ = true;
    return {K, R};
  }
  cellW_ = baseW_;
  cellH_ = baseH_;
  textScale_ = textX_ = 1;
  origin_ = {P, P};
  int cols = std::max(int(std::trunc(float(W - 2 * P) / baseW_)), 1);
  int rows = std::max((H - 2 * P) / baseH_, 1);
  Term->SetCellPixels(int(baseW_ + 0.5f), baseH_);
  Term->Resize(cols, rows);
  return {cols, rows};
}

void View::defaultColours() {
  if (auto d = Term->DefaultColours()) {
    defFg_ = toGfx(d->Fg);
    defBg_ = toGfx(d->Bg);
  } else {
    defFg_ = theme::Text;
    defBg_ = theme::TerminalBg;
  }
}

gfx::Dimensions View::layoutScreen(const theme::Theme& th, const gfx::Context& ctx) {
  int W = ctx.Constraints.Max.X, H = ctx.Constraints.Max.Y;
  gfx::Ops& ops = *ctx.Ops;
  measure(th, ctx);
  screenSize_ = {W, H};
  auto [cols, rows] = geometry(ctx, W, H);
  cols_ = cols;
  rows_ = rows;
  defaultColours();

  gfx::Rect area{{0, 0}, {W, H}};
  if (fixed_) {
    gfx::FillRect(ops, area, gfx::RGB(0x000000));
    int gw = int(std::lround(cols * double(cellW_)));
    gfx::FillRect(ops, {origin_, {origin_.X + gw, origin_.Y + rows * cellH_}}, defBg_);
  } else {
    gfx::FillRect(ops, area, defBg_);
  }

  gfx::ClipStack clip = gfx::PushClip(ops, area);
  ctx.Input(tag_, area);

  handleInput(ctx, rows);
  if (askFocus_ && ctx.Queue) {
    askFocus_ = false;
    ctx.Focus(tag_);
  }

  // Everything the screen area draws comes from this one snapshot. The
  // title bar, laid out before it, shows its title: a new one asks for the
  // next frame.
  Term->Snapshot(scroll_, snap_);
  const terminal::ScreenSnapshot& snap = snap_;
  if (snap.Title != snapTitle_) {
    snapTitle_ = snap.Title;
    ctx.Invalidate();
  }
  gfx::Cursor shape = gfx::Cursor::Text;
  if (auto named = cursorNamed(snap.PointerShape)) {
    shape = *named;
  } else if (Term->GIN()) {
    shape = gfx::Cursor::Crosshair;
  } else if (!hoverLink_.empty()) {
    shape = gfx::Cursor::Pointer;
  }
  ctx.SetCursor(area, shape);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(ctx.Now.time_since_epoch()).count();
  blinkOn_ = (ms / 500) % 2 == 0;
  blinking_ = false;

  {
    gfx::TransformStack shift = gfx::PushOffset(ops, origin_);
    drawGraphics(th, 0, ctx, snap);
    if (hasLayer(snap.Graphics, 1)) {
      cellPass_ = CellPass::Backgrounds;
      for (int r = 0; r < snap.Rows; r++) drawLine(th, snap, r, r, ctx);
      drawGraphics(th, 1, ctx, snap);
      cellPass_ = CellPass::Text;
    }
    if (cellPass_ == CellPass::All) {
      drawRows(th, snap, ctx);
    } else {
      // Text over a graphic layer: drawn whole, and the cached rows (one
      // pass each) no longer match what is on screen.
      for (int r = 0; r < snap.Rows; r++) drawLine(th, snap, r, r, ctx);
      cache_ = {};
    }
    cellPass_ = CellPass::All;
    if (blinking_) ctx.InvalidateAt(ctx.Now + std::chrono::milliseconds(250));
    drawGraphics(th, 2, ctx, snap);
    auto anim = Term->Animating();
    if (anim > std::chrono::nanoseconds::zero())
      ctx.InvalidateAt(ctx.Now + std::chrono::duration_cast<std::chrono::system_clock::duration>(anim));
    drawOverlays(ctx, snap);
    if (snap.CursorVisible && scroll_ == 0 && snap.CursorY >= 0 && snap.CursorY < snap.Rows &&
        snap.CursorX >= 0 && snap.CursorX < cols) {
      // The snapshot may be narrower than the grid (a resize in flight):
      // past its width the cursor stands on a blank cell.
      const terminal::SnapCell under =
          snap.CursorX < snap.Cols ? snap.At(snap.CursorX, snap.CursorY) : terminal::SnapCell{};
      drawCursor(th, snap.CursorX, snap.CursorY, ctx, under, snap);
    }
  }
  layoutFind(th, rows, ctx);
  drawShotMarker(ctx);
  terminal::ExitState ex = Term->Exited();
  if (ex.Exited) drawExitBanner(th, ex.Code, ex.Err, ctx);
  // This frame's rows are what the row cache now shows.
  std::swap(snap_, prev_);
  return {{W, H}, 0};
}

}  // namespace terminalview

// Screenshots: the screen area of the last frame laid out again into an
// operation list of its own and drawn off screen.
#include "pkg/ui/gfx/offscreen.hpp"
#include "pkg/ui/terminalview/view.hpp"

namespace terminalview {

ShotResult View::Screenshot(const theme::Theme& th, float pxPerDp, float pxPerSp) {
  if (screenSize_.X <= 0 || screenSize_.Y <= 0) return base::Fail(ErrNotDrawn);
  // A fresh context without a window behind it: no events reach the view,
  // and focus and frame requests go nowhere.
  gfx::Ops ops;
  gfx::Context ctx;
  ctx.Constraints = gfx::Constraints::Exact(screenSize_);
  ctx.Metric = {pxPerDp, pxPerSp};
  ctx.Ops = &ops;
  ctx.Now = std::chrono::system_clock::now();
  ctx.Queue = nullptr;
  gfx::Point size = screenSize_;
  layoutScreen(th, ctx);
  base::Result<gfx::Image> img =
      Offscreen ? Offscreen(ops, size) : gfx::DrawOffscreen(ops, size, gfx::RGB(0x000000));
  if (!img) return base::Fail(img.error());
  if (img->Width() != size.X || img->Height() != size.Y)
    return base::Fail(base::Error::New("the screenshot came back at the wrong size"));
  std::vector<uint8_t>& pix = img->Pix();
  for (size_t i = 3; i < pix.size(); i += 4) pix[i] = 255;
  return std::move(*img);
}

}  // namespace terminalview

// The window-picture fallback of a failed screenshot.
//
// idle -> marking (three frames draw the marker) -> waiting (a timer waits
// 150 ms for the marked frame to reach the screen, then asks the shell's
// ShotWindow for the window's picture) -> idle once takeWindowShot hands
// the result to OnScreenshot. The timer's function and ShotWindow's
// completion touch no view state: they hold copies of the screen size, the
// mailbox and Wake, and the UI thread takes the result from the mailbox.
#include "pkg/ui/terminalview/windowshot.hpp"

#include <algorithm>
#include <cstdlib>

#include "pkg/base/timer.hpp"
#include "pkg/ui/terminalview/view.hpp"

namespace terminalview {

namespace {
constexpr int kMarkerFrames = 3;
constexpr auto kMarkerSettle = std::chrono::milliseconds(150);
}  // namespace

bool isMark(const gfx::Image& pic, int x, int y) {
  if (x < 0 || y < 0 || y >= pic.Height() || x + int(kShotMarker.size()) > pic.Width()) return false;
  for (size_t i = 0; i < kShotMarker.size(); i++) {
    gfx::NRGBA p = pic.At(x + int(i), y), m = kShotMarker[i];
    if (std::abs(p.R - m.R) > kShotMarkerSlack || std::abs(p.G - m.G) > kShotMarkerSlack ||
        std::abs(p.B - m.B) > kShotMarkerSlack)
      return false;
  }
  return true;
}

base::Result<gfx::Image> cutOutScreen(const gfx::Image& pic, int w, int h) {
  int n = int(kShotMarker.size());
  for (int y = 0; y < pic.Height(); y++) {
    for (int x = 0; x + n <= pic.Width(); x++) {
      if (!isMark(pic, x, y)) continue;
      int cw = std::clamp(w, 0, pic.Width() - x), ch = std::clamp(h, 0, pic.Height() - y);
      gfx::Image out(cw, ch);
      for (int j = 0; j < ch; j++) {
        for (int i = 0; i < cw; i++) {
          gfx::NRGBA c = pic.At(x + i, y + j);
          c.A = 255;
          out.Set(i, j, c);
        }
      }
      for (int i = 0; i < n && i < cw && ch > 0; i++) out.Set(i, 0, theme::TerminalBg);
      return out;
    }
  }
  return base::Fail(ErrScreenNotFound);
}

bool View::startWindowShot() {
  if (!ShotWindow || shotFrames_ > 0 || shotBusy_) return false;
  shotFrames_ = kMarkerFrames;
  shotBusy_ = true;
  shotResults_ = std::make_shared<ShotMailbox>();
  if (Wake) Wake();
  return true;
}

void View::takeWindowShot() {
  if (!shotBusy_ || !shotResults_) return;
  std::optional<base::Result<gfx::Image>> r = shotResults_->Take();
  if (!r) return;
  shotBusy_ = false;
  if (!OnScreenshot) return;
  if (*r) {
    OnScreenshot(std::move(**r), base::Error());
  } else {
    OnScreenshot(std::nullopt, r->error());
  }
}

void View::drawShotMarker(const gfx::Context& ctx) {
  // A screenshot's off-screen layout (no window behind its context) must
  // neither show the marker nor use up its frames.
  if (shotFrames_ <= 0 || !ctx.Queue) return;
  for (size_t i = 0; i < kShotMarker.size(); i++)
    gfx::FillRect(*ctx.Ops, {{int(i), 0}, {int(i) + 1, 1}}, kShotMarker[i]);
  if (--shotFrames_ > 0) {
    ctx.Invalidate();
    return;
  }
  auto box = shotResults_;
  gfx::Point size = screenSize_;
  auto shot = ShotWindow;
  auto wake = Wake;
  base::AfterFunc(kMarkerSettle, [box, size, shot, wake] {
    if (!shot || !box) return;
    shot([box, size, wake](std::optional<gfx::Image> pic, base::Error err) {
      if (err) {
        box->Put(base::Fail(err));
      } else if (!pic) {
        box->Put(base::Fail(ErrScreenNotFound));
      } else {
        box->Put(cutOutScreen(*pic, size.X, size.Y));
      }
      if (wake) wake();
    });
  });
}

}  // namespace terminalview

// The window-picture fallback of a failed screenshot.
//
// Not built yet: the marker, the waiting task and the cut-out land with the
// window-shot feature. This system's shell sets no ShotWindow, in which case
// a window shot never starts, which is what startWindowShot answers now for
// every view; a failed screenshot then reports its error to OnScreenshot.
#include "pkg/ui/terminalview/view.hpp"

namespace terminalview {

bool View::startWindowShot() { return false; }

void View::takeWindowShot() {}

void View::drawShotMarker(const gfx::Context& ctx) {}

}  // namespace terminalview

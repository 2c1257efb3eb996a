// Off-screen drawing without a visible window: a hidden window's OpenGL 3.3
// context made on first use and kept for the process (tests, tools,
// screenshots taken before a window exists). UI thread only; with a window
// open, prefer Window::DrawToImage, which uses the window's own context.
#pragma once

#include "pkg/base/result.hpp"
#include "pkg/ui/gfx/image.hpp"
#include "pkg/ui/gfx/ops.hpp"

namespace gfx {

// Draws ops into a size.X x size.Y picture cleared to clear.
base::Result<Image> DrawOffscreen(const Ops& ops, Point size, NRGBA clear);

}  // namespace gfx

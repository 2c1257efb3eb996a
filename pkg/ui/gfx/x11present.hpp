// Presenting part of a frame on X11: the window redraws only its damage, and
// where GLX has GLX_MESA_copy_sub_buffer that part alone goes to the screen.
// A buffer swap presents the whole window, and under Mesa's software
// rasterizers (llvmpipe, swrast: Xvfb, remote desktops, machines without a
// GPU) a swap is a copy of every pixel to the X server, every frame, however
// little changed: a typed character would cost as much as a full screen.
//
// Kept apart from the rest of the layer: Xlib's macros (None, Status, Bool,
// Window...) collide with our names. Only the UI thread uses a presenter.
#pragma once

#include <memory>
#include <string_view>

#include "pkg/ui/gfx/geom.hpp"

struct SDL_Window;

namespace gfx {

// Whether list, a space-separated extension string as GL and GLX give them,
// names ext exactly (not as the prefix of a longer name).
bool HasExtension(std::string_view list, std::string_view ext);

// Copies rectangles of a GLX window's back buffer to the window.
class PartialPresenter {
 public:
  // A presenter for win when it is an X11 window whose context, current on
  // this thread, is a GLX one with GLX_MESA_copy_sub_buffer; nothing
  // otherwise (Wayland, EGL, a GLX without it): the window then swaps.
  static std::unique_ptr<PartialPresenter> For(SDL_Window* win);

  // Copies r (window pixels, top-left origin, within a drawable fbHeight
  // pixels high) from the back buffer to the window, and waits until the
  // X server has done it. False when the server refused the copy: it does
  // when the window changed size since the back buffer was last made (Mesa's
  // software rasterizers answer BadValue), which Xlib's default handler
  // would turn into the end of the process. The back buffer then still
  // holds the frame, and a swap presents it.
  bool Copy(Rect r, int fbHeight);

 private:
  PartialPresenter() = default;
  void* dpy_ = nullptr;            // SDL's Display*
  unsigned long drawable_ = 0;     // the X window
  void (*copy_)(void*, unsigned long, int, int, int, int) = nullptr;
};

}  // namespace gfx
